#include <korvane/input/bucket.hpp>

#include <chrono>
#include <limits>

namespace korvane::input {

bool TokenBucket::charge(uint64_t now_ms, uint64_t cost) {
  if (started) {
    const uint64_t elapsed = now_ms > last_refill_ms ? now_ms - last_refill_ms : 0;
    uint64_t added = 0;
    if (elapsed != 0 && rate > std::numeric_limits<uint64_t>::max() / elapsed) {
      added = std::numeric_limits<uint64_t>::max();
    } else {
      added = rate * elapsed;
    }
    const uint64_t room = tokens < capacity ? capacity - tokens : 0;
    tokens = added >= room ? capacity : tokens + added;
  }
  if (!started || now_ms >= last_refill_ms) last_refill_ms = now_ms;
  started = true;
  if (tokens < cost) return false;
  tokens -= cost;
  return true;
}

uint64_t monotonic_ms(const base::Clock& clock) {
  const auto since = clock.monotonic().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace korvane::input
