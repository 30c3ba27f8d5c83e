#include <korvane/video/pacing.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace korvane::video {
namespace {

TEST(LagEstimate, AgainstTheSmallestRecentOffset) {
  struct Frame {
    int64_t arrival_ms;
    int64_t offset_ms;  // arrival - timestamp
    uint32_t lag_ms;
  };
  struct Script {
    const char* name;
    std::vector<Frame> frames;
  };
  const Script scripts[] = {
      {"one window", {{0, 40, 0}, {16, 10, 0}, {33, 25, 15}}},
      // A new window at 5 s keeps the closing window's minimum, which began less than 10 s before.
      {"kept across a window", {{0, 10, 0}, {5000, 30, 20}, {6000, 25, 15}}},
      // Two windows on, the first window's minimum is gone.
      {"forgotten after two windows", {{0, 10, 0}, {5000, 30, 20}, {10'000, 40, 10}, {11'000, 45, 15}}},
      // A gap of 10 s or more drops the closing window's minimum at once.
      {"dropped after a long gap", {{0, 10, 0}, {10'000, 50, 0}}},
  };
  // The sender's clock reads far ahead of the reader's time base: offsets are negative.
  constexpr int64_t kSenderClock = 1'700'000'000'000'000;
  for (const auto& s : scripts) {
    LagEstimator lag;
    int n = 0;
    for (const auto& f : s.frames) {
      const int64_t arrival_us = f.arrival_ms * 1000;
      EXPECT_EQ(lag.on_frame(arrival_us, static_cast<uint64_t>(kSenderClock + arrival_us - f.offset_ms * 1000)), f.lag_ms)
          << s.name << " frame " << n++;
    }
  }
  // A timestamp from far in the sender's past gives a lag too large for 32 bits.
  LagEstimator far;
  far.on_frame(0, 0);
  EXPECT_EQ(far.on_frame(1000, 0), 1u);
  LagEstimator huge;
  huge.on_frame(0, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(huge.on_frame(1, 0), std::numeric_limits<uint32_t>::max());
}

TEST(KeyFrameWaitTest, OneRequestPerWait) {
  KeyFrameWait w;
  auto first = w.on_frame(false, false);
  EXPECT_FALSE(first.pass);
  EXPECT_TRUE(first.request);
  auto second = w.on_frame(false, false);
  EXPECT_FALSE(second.pass);
  EXPECT_FALSE(second.request);
  // An IDR picture without its parameter sets does not end the wait.
  EXPECT_FALSE(w.on_frame(true, false).pass);
  EXPECT_TRUE(w.on_frame(true, true).pass);
  EXPECT_TRUE(w.on_frame(false, false).pass);
  // A busy window starts a new wait, which may request again.
  w.restart();
  auto again = w.on_frame(false, false);
  EXPECT_FALSE(again.pass);
  EXPECT_TRUE(again.request);
}

TEST(KeyFramePacing, AtMostOneKeyFrameASecondOnRequest) {
  KeyFramePacer pacer;
  EXPECT_FALSE(pacer.check(0));  // nothing asked
  pacer.request();
  EXPECT_TRUE(pacer.check(0));
  pacer.request();  // 400 ms later: stays pending
  EXPECT_FALSE(pacer.check(400));
  pacer.request();  // merges into the pending one
  EXPECT_FALSE(pacer.check(999));
  EXPECT_TRUE(pacer.check(1000));
  EXPECT_FALSE(pacer.check(1000));
  EXPECT_FALSE(pacer.check(5000));
  pacer.request();
  EXPECT_TRUE(pacer.check(5000));
}

TEST(ReceiverReports, CountersSaturate) {
  EXPECT_EQ(make_report(uint64_t{1} << 40, 7, 70'000), (ReceiverReport{0xFFFFFFFF, 7, 0, 65535}));
  EXPECT_EQ(make_report(12, uint64_t{1} << 33, 65'534), (ReceiverReport{12, 0xFFFFFFFF, 0, 65534}));
}

}  // namespace
}  // namespace korvane::video
