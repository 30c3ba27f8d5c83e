#include <base/clock.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

namespace {

TEST(SystemClock, ReadsTheWallAndAMonotonicClock) {
  auto& clock = base::system_clock();
  // time() reads the coarse clock, which can trail the precise one by a tick,
  // so the bounds come from the precise wall clock itself.
  auto wall_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  int64_t before = wall_ms();
  int64_t now = clock.now_ms();
  int64_t after = wall_ms();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  auto m1 = clock.monotonic();
  auto m2 = clock.monotonic();
  EXPECT_LE(m1, m2);
  EXPECT_EQ(&base::system_clock(), &clock);
}

TEST(FakeClock, MovesOnlyWhenTold) {
  base::FakeClock clock(5000);
  auto m0 = clock.monotonic();
  EXPECT_EQ(clock.now_ms(), 5000);
  EXPECT_EQ(clock.monotonic(), m0);

  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(clock.now_ms(), 5250);
  EXPECT_EQ(clock.monotonic() - m0, std::chrono::milliseconds(250));

  // Setting the wall time (a clock jump) leaves monotonic time alone.
  clock.set_wall_ms(1000);
  EXPECT_EQ(clock.now_ms(), 1000);
  EXPECT_EQ(clock.monotonic() - m0, std::chrono::milliseconds(250));
}

TEST(FakeClock, AdvancesFromSeveralThreads) {
  base::FakeClock clock(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.advance(std::chrono::milliseconds(1));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now_ms(), 4000);
  EXPECT_EQ(clock.monotonic().time_since_epoch(), std::chrono::milliseconds(4000));
}

}  // namespace
