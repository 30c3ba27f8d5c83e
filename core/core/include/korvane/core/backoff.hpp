// The restart policy's arithmetic: the failure window, the back-off and its jitter, and the tick
// schedule of a service context.
#pragma once

#include <base/random.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace korvane::supervisor {

using Instant = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

inline constexpr std::chrono::seconds failure_window{60};
inline constexpr uint32_t max_restarts = 5;

// Counted failures, oldest first.
using FailureHistory = std::deque<Instant>;

// Drops every failure 60 s or more old (whole seconds), appends now and returns the count,
// saturated at the largest u32.
uint32_t record_failure(FailureHistory& history, Instant now);

// 250 ms x 2^(n-1) for the n-th failure in the window (n from 1 to 5).
milliseconds backoff_delay(uint32_t n);

// A jitter below a quarter of the delay: random modulo max(1, floor(delay / 4)).
milliseconds backoff_jitter(milliseconds delay, uint64_t random);

// One 64-bit value from a random source (0 when the source fails).
uint64_t random_u64(base::RandomSource& source);

}  // namespace korvane::supervisor

namespace korvane::services {

using Instant = std::chrono::steady_clock::time_point;

// A context's tick schedule. The first tick is due at the build; a tick taken at most 5 ms after
// its due instant keeps the phase, a later one restarts the period from the moment it was taken.
struct TickInterval {
  static constexpr std::chrono::milliseconds phase_slack{5};

  std::chrono::milliseconds period{1000};
  Instant next_due;

  static TickInterval starting_at(Instant now, std::chrono::milliseconds period) { return {period, now}; }
  bool due(Instant now) const { return now >= next_due; }
  // Records a tick taken at `taken`.
  void taken(Instant taken);
};

}  // namespace korvane::services
