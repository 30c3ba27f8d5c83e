// The failure window, the back-off with jitter and the tick schedule.
#include <korvane/core/backoff.hpp>

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using supervisor::FailureHistory;
using supervisor::Instant;

// Checks the supervisor's failure count, back-off delay and jitter, and the tick schedule, against
// tables of fixed instants and values. Times are offsets from t0 passed in as arguments, so no
// test sleeps or reads a clock. Randomness is replaced too: the jitter takes its random number as
// a parameter, and FixedRandom fills buffers with one chosen byte.
const Instant t0{std::chrono::hours(2)};

TEST(FailureWindow, CountsFailuresOfTheLastMinute) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> at;  // failure instants after t0
    std::vector<uint32_t> counts;
  };
  // The count includes the failure being recorded. In the last row the failure at 65 s drops the
  // one at 0 s and keeps the one at 30 s, which gives 2; at 70 s the one at 30 s is 40 s old and
  // still counts, which gives 3.
  const Case cases[] = {
      {"five quick failures", {0ms, 1ms, 2ms, 3ms, 4ms, 5ms}, {1, 2, 3, 4, 5, 6}},
      {"one every 61 s stays at one", {0s, 61s, 122s, 183s}, {1, 1, 1, 1}},
      {"59.9 s later still counts", {0ms, 59'900ms}, {1, 2}},
      {"60 s later is dropped", {0s, 60s}, {1, 1}},
      {"60.9 s in whole seconds is 60, dropped", {0ms, 60'900ms}, {1, 1}},
      {"only the old ones drop", {0s, 30s, 65s, 70s}, {1, 2, 2, 3}},
  };
  for (const auto& c : cases) {
    FailureHistory h;
    for (size_t i = 0; i < c.at.size(); ++i)
      EXPECT_EQ(supervisor::record_failure(h, t0 + c.at[i]), c.counts[i]) << c.name << " #" << i;
  }
}

TEST(Backoff, DelayDoublesAndJitterStaysBelowAQuarter) {
  // The delay is 250 ms times 2 to the power n - 1, so the fifth failure waits 250 * 16 = 4000 ms.
  const std::vector<std::pair<uint32_t, int64_t>> delays = {{1, 250}, {2, 500}, {3, 1000}, {4, 2000}, {5, 4000}};
  for (auto [n, ms] : delays) {
    auto d = supervisor::backoff_delay(n);
    EXPECT_EQ(d.count(), ms) << n;
    // The random number is taken modulo this quarter. For 250 ms it is 62, rounded down, so 61
    // gives 61 ms of jitter and 62 wraps to 0.
    int64_t quarter = ms / 4;
    EXPECT_EQ(supervisor::backoff_jitter(d, 0).count(), 0);
    EXPECT_EQ(supervisor::backoff_jitter(d, static_cast<uint64_t>(quarter - 1)).count(), quarter - 1);
    EXPECT_EQ(supervisor::backoff_jitter(d, static_cast<uint64_t>(quarter)).count(), 0);
    EXPECT_EQ(supervisor::backoff_jitter(d, UINT64_MAX).count(), static_cast<int64_t>(UINT64_MAX % quarter));
  }
  EXPECT_EQ(supervisor::backoff_jitter(3ms, 12345).count(), 0);  // a quarter below 1 ms: modulo 1
}

class FixedRandom final : public base::RandomSource {
 public:
  explicit FixedRandom(uint8_t fill) : fill_(fill) {}
  base::Result<void, base::RandomError> fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = fill_;
    return {};
  }

 private:
  uint8_t fill_;
};

TEST(Backoff, RandomValueIsReadBigEndianFromTheSource) {
  FixedRandom r(0x01);
  EXPECT_EQ(supervisor::random_u64(r), 0x0101010101010101ull);
}

TEST(TickInterval, PhaseIsKeptWithinFiveMillisecondsOtherwiseRestarted) {
  using services::TickInterval;
  struct Case {
    const char* name;
    std::chrono::milliseconds late;  // taken this long after the due instant
    std::chrono::milliseconds next;  // next due, after the first due instant
  };
  // Up to 5 ms late, the next due instant is counted from the missed one: 0 + 3000. From 6 ms on
  // it is counted from the moment the tick was taken: 6 + 3000 = 3006.
  const Case cases[] = {
      {"on time", 0ms, 3000ms},
      {"5 ms late keeps the phase", 5ms, 3000ms},
      {"6 ms late restarts", 6ms, 3006ms},
      {"5 s of work: 3 s after the work", 5000ms, 8000ms},
  };
  for (const auto& c : cases) {
    auto t = TickInterval::starting_at(t0, 3000ms);
    EXPECT_TRUE(t.due(t0)) << "the first tick is due at once";
    t.taken(t0 + c.late);
    EXPECT_EQ(t.next_due, t0 + c.next) << c.name;
    // The due instant itself already counts as due; one millisecond earlier does not.
    EXPECT_FALSE(t.due(t0 + c.next - 1ms));
    EXPECT_TRUE(t.due(t0 + c.next));
  }
  // An idle 60 s interval ticks at t, t + 60 s, t + 120 s.
  auto t = TickInterval::starting_at(t0, 60s);
  t.taken(t0);
  // Due at t0 + 60 s and taken 1 ms late, which is within the tolerance, so the extra millisecond
  // does not carry into the next due instant.
  t.taken(t0 + 60s + 1ms);
  EXPECT_EQ(t.next_due, t0 + 120s);
}

}  // namespace
}  // namespace korvane
