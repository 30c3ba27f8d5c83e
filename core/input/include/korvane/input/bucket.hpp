// Admission token buckets, counted in thousandths of a unit so that fractional rates stay whole
// numbers: a bucket refills by rate x elapsed milliseconds up to its capacity, and each admitted
// item is charged its cost. Receivers charge before they spend any work on an item (reading its
// body, decrypting it), so a flood costs no more than the buckets allow.
//
// Times are milliseconds on the monotonic clock (monotonic_ms). A bucket that refilled by the
// wall clock would stop refilling after the clock steps back, until it caught up again, and a
// live stream would then be refused for that long; the monotonic clock never steps back. The
// bucket still treats an earlier time as no time passed, and keeps its later refill mark.
#pragma once

#include <base/clock.hpp>

#include <cstdint>

namespace korvane::input {

struct TokenBucket {
  bool started = false;
  uint64_t last_refill_ms = 0;
  uint64_t rate = 0;      // units per millisecond
  uint64_t capacity = 0;  // units
  uint64_t tokens = 0;

  // A bucket that starts full and not started.
  static TokenBucket full(uint64_t rate, uint64_t capacity) { return {false, 0, rate, capacity, capacity}; }

  // Refills to now, then charges cost: false (nothing charged, the refill stands) when fewer
  // than cost units are left.
  bool charge(uint64_t now_ms, uint64_t cost);
};

// Milliseconds of the clock's monotonic time, for the buckets.
uint64_t monotonic_ms(const base::Clock& clock);

}  // namespace korvane::input
