// The runtime's source of time: a clock (wall and monotonic) and sleeping until a monotonic
// instant. The system form uses the steady clock and Asio timers; FakeTime moves only when told,
// so the supervisor's back-off and the services' ticks can be tested without waiting.
#pragma once

#include <base/clock.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane::core {

using Instant = std::chrono::steady_clock::time_point;

class Time {
 public:
  virtual ~Time() = default;
  virtual const base::Clock& clock() const = 0;
  Instant now() const { return clock().monotonic(); }
  // Suspends the calling coroutine until the clock reaches `when`; cancellable like any Asio wait
  // (a cancelled sleep ends with asio::system_error(operation_aborted)).
  virtual asio::awaitable<void> sleep_until(Instant when) = 0;
};

// The system's clock and timers.
Time& system_time();

// A clock that moves only by advance(); sleepers wake when it reaches their instant. Safe to use
// from several threads.
class FakeTime final : public Time {
 public:
  explicit FakeTime(int64_t start_wall_ms = 1'700'000'000'000) : clock_(start_wall_ms) {}
  ~FakeTime() override;

  const base::Clock& clock() const override { return clock_; }
  base::FakeClock& fake_clock() { return clock_; }
  asio::awaitable<void> sleep_until(Instant when) override;

  // Moves the clock forward and wakes every sleeper whose instant has come.
  void advance(std::chrono::milliseconds d);
  // Sets the wall clock only.
  void set_wall_ms(int64_t ms) { clock_.set_wall_ms(ms); }

  // The sleepers that wait now, and their instants (earliest first).
  size_t sleepers() const;
  std::vector<Instant> deadlines() const;

  struct Sleeper;

 private:
  base::FakeClock clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace korvane::core
