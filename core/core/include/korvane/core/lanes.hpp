// Per-sender lane blocking: each failed handling of a peer message is a strike against its sender
// on the message's lane; two strikes on one lane block that lane, three of one sender block the
// sender on every lane, each for 600 s. Owned by one run loop; no lock.
#pragma once

#include <korvane/core/deps/identifiers.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::supervisor {

using Instant = std::chrono::steady_clock::time_point;

// (sender, lane name); ordered by the identifier bytes, then the name bytes.
struct LaneKey {
  wire::DeviceId sender;
  std::string lane;
  friend bool operator==(const LaneKey&, const LaneKey&) = default;
  friend auto operator<=>(const LaneKey& a, const LaneKey& b) {
    if (auto c = a.sender <=> b.sender; c != 0) return c;
    return a.lane.compare(b.lane) <=> 0;
  }
};

struct Strikes {
  uint32_t count = 0;
  Instant first;
};

struct LaneLimiter {
  static constexpr std::chrono::seconds strike_life{600};
  static constexpr std::chrono::seconds block_length{600};
  static constexpr uint32_t lane_strikes_to_block = 2;
  static constexpr uint32_t sender_strikes_to_block = 3;
  static constexpr size_t max_entries = 256;

  std::map<LaneKey, Strikes> lane_strikes;
  std::map<LaneKey, Instant> lane_blocks;
  std::map<wire::DeviceId, Strikes> sender_strikes;
  std::map<wire::DeviceId, Instant> sender_blocks;
};

// True when the sender is blocked on that lane or altogether; drops blocks that have ended.
bool lane_limited(LaneLimiter& limiter, const LaneKey& key, Instant now);

// Counts one strike on the lane and one on the sender.
void record_lane_failure(LaneLimiter& limiter, const LaneKey& key, Instant now);

}  // namespace korvane::supervisor
