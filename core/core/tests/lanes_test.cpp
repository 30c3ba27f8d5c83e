// Per-sender lane blocking: strikes, blocks, expiry and eviction.
#include <korvane/core/lanes.hpp>

#include "fakes.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using supervisor::LaneKey;
using supervisor::LaneLimiter;
using testing::device;

// Checks how failures of a sender on a lane turn into blocks, and how strikes and blocks expire or
// are evicted. Each test records strikes at instants counted from t0 and then asks lane_limited at
// a chosen later instant, so nothing waits. Some tests also read the limiter's maps, to see that
// entries are removed and that their number stays bounded.
const supervisor::Instant t0{std::chrono::hours(1)};

LaneKey key(uint8_t sender, const char* lane) { return {device(sender), lane}; }

TEST(LaneLimiter, StrikesOnOneLaneBlockThatLaneOnly) {
  LaneLimiter l;
  record_lane_failure(l, key(1, "transfer.offer"), t0);
  EXPECT_FALSE(lane_limited(l, key(1, "transfer.offer"), t0 + 1s));
  record_lane_failure(l, key(1, "transfer.offer"), t0 + 10s);
  EXPECT_TRUE(lane_limited(l, key(1, "transfer.offer"), t0 + 11s));
  EXPECT_FALSE(lane_limited(l, key(1, "transfer.frame"), t0 + 11s));
  EXPECT_FALSE(lane_limited(l, key(2, "transfer.offer"), t0 + 11s));
  EXPECT_TRUE(l.lane_strikes.empty());  // the strike entry is gone once it blocked
}

TEST(LaneLimiter, ThreeStrikesOverLanesBlockTheSender) {
  LaneLimiter l;
  // One strike on each of three lanes: no lane reaches the two that would block it alone, so the
  // block can only come from the count over the sender's lanes.
  record_lane_failure(l, key(1, "speaker.step"), t0);
  record_lane_failure(l, key(1, "webcam.step"), t0 + 1s);
  EXPECT_FALSE(lane_limited(l, key(1, "coding.step"), t0 + 2s));
  record_lane_failure(l, key(1, "mirror.step"), t0 + 2s);
  // Of these lanes only the first has a strike; the others show that the block covers the whole
  // sender.
  for (const char* lane : {"speaker.step", "coding.step", "transfer.frame"})
    EXPECT_TRUE(lane_limited(l, key(1, lane), t0 + 3s)) << lane;
  EXPECT_FALSE(lane_limited(l, key(2, "coding.step"), t0 + 3s));
}

TEST(LaneLimiter, StrikeAndBlockExpiry) {
  struct Case {
    const char* name;
    std::chrono::milliseconds second_strike;  // after the first
    bool blocked;
  };
  // The first strike counts for less than 600 s. At 599.9 s the second one makes two and blocks;
  // at exactly 600 s it is a first strike again.
  const Case cases[] = {
      {"second strike at 599.9 s", 599'900ms, true},
      {"second strike at 600 s starts afresh", 600'000ms, false},
      {"second strike at 601 s starts afresh", 601'000ms, false},
  };
  for (const auto& c : cases) {
    LaneLimiter l;
    record_lane_failure(l, key(1, "unlock.step"), t0);
    record_lane_failure(l, key(1, "unlock.step"), t0 + c.second_strike);
    EXPECT_EQ(lane_limited(l, key(1, "unlock.step"), t0 + c.second_strike), c.blocked) << c.name;
  }
  // A block recorded at t lasts until t + 600 s exactly.
  LaneLimiter l;
  record_lane_failure(l, key(1, "lock.step"), t0);
  // Two strikes at the same instant still count as two.
  record_lane_failure(l, key(1, "lock.step"), t0);
  EXPECT_TRUE(lane_limited(l, key(1, "lock.step"), t0 + 599'900ms));
  EXPECT_FALSE(lane_limited(l, key(1, "lock.step"), t0 + 600s));
  // The query above, made at the moment of expiry, also removed the block.
  EXPECT_TRUE(l.lane_blocks.empty());
}

TEST(LaneLimiter, FullBlockMapLosesItsSmallestKey) {
  LaneLimiter l;
  // 257 senders, each blocked on every lane by three strikes.
  for (int s = 0; s < 257; ++s) {
    wire::DeviceId d{};
    // The number is spread over the last two bytes with the high one first, so the identifiers
    // sort like the numbers: sender 256 becomes 1, 0 and comes last.
    d[32] = static_cast<uint8_t>(s >> 8);
    d[33] = static_cast<uint8_t>(s);
    for (const char* lane : {"speaker.step", "webcam.step", "mirror.step"})
      record_lane_failure(l, LaneKey{d, lane}, t0);
  }
  EXPECT_EQ(l.sender_blocks.size(), 256u);
  wire::DeviceId smallest{};
  wire::DeviceId largest{};
  largest[32] = 1;
  // Sender 0 has the smallest key and made room for the 257th, so its block is gone 599 s before
  // it would have expired.
  EXPECT_FALSE(lane_limited(l, LaneKey{smallest, "coding.step"}, t0 + 1s));
  EXPECT_TRUE(lane_limited(l, LaneKey{largest, "coding.step"}, t0 + 1s));
  EXPECT_LE(l.sender_strikes.size(), 256u);
  EXPECT_LE(l.lane_strikes.size(), 256u);
}

TEST(LaneLimiter, KeyOrderIsIdentifierThenNameShorterFirst) {
  EXPECT_LT(key(1, "lock"), key(1, "lock.step"));
  // The identifier decides before the name: z of sender 1 comes before a of sender 2.
  EXPECT_LT(key(1, "z"), key(2, "a"));
  EXPECT_LT(key(1, "coding.step"), key(1, "lock.step"));
}

}  // namespace
}  // namespace korvane
