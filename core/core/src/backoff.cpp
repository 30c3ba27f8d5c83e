// Failure window, back-off and tick schedule.
#include <korvane/core/backoff.hpp>

#include <array>
#include <limits>

namespace korvane::supervisor {

uint32_t record_failure(FailureHistory& history, Instant now) {
  while (!history.empty() &&
         std::chrono::duration_cast<std::chrono::seconds>(now - history.front()) >= failure_window)
    history.pop_front();
  history.push_back(now);
  return history.size() > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                 : static_cast<uint32_t>(history.size());
}

milliseconds backoff_delay(uint32_t n) {
  if (n == 0) n = 1;
  if (n > max_restarts) n = max_restarts;
  return milliseconds(250LL << (n - 1));
}

milliseconds backoff_jitter(milliseconds delay, uint64_t random) {
  uint64_t quarter = static_cast<uint64_t>(delay.count()) / 4;
  if (quarter == 0) quarter = 1;
  return milliseconds(static_cast<int64_t>(random % quarter));
}

uint64_t random_u64(base::RandomSource& source) {
  std::array<uint8_t, 8> b{};
  if (!source.fill(b)) return 0;
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace korvane::supervisor

namespace korvane::services {

void TickInterval::taken(Instant at) {
  if (at - next_due <= phase_slack) next_due += period;
  else next_due = at + period;
}

}  // namespace korvane::services
