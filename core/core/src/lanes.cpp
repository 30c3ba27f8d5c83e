// Per-sender lane blocking.
#include <korvane/core/lanes.hpp>

namespace korvane::supervisor {

namespace {

template <class Map>
void drop_ended_blocks(Map& blocks, Instant now) {
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (it->second <= now) it = blocks.erase(it);
    else ++it;
  }
}

template <class Map>
void drop_old_strikes(Map& strikes, Instant now) {
  for (auto it = strikes.begin(); it != strikes.end();) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.first);
    if (age >= LaneLimiter::strike_life) it = strikes.erase(it);
    else ++it;
  }
}

// Blocks `key` until now + 600 s, making room by dropping the smallest key of a full map.
template <class Map, class Key>
void block(Map& blocks, const Key& key, Instant now) {
  if (blocks.find(key) == blocks.end() && blocks.size() >= LaneLimiter::max_entries) blocks.erase(blocks.begin());
  blocks[key] = now + LaneLimiter::block_length;
}

// Adds a strike; true when it reached `limit` (the entry is then removed).
template <class Map, class Key>
bool strike(Map& strikes, const Key& key, Instant now, uint32_t limit) {
  auto [it, fresh] = strikes.try_emplace(key, Strikes{0, now});
  ++it->second.count;
  if (it->second.count >= limit) {
    strikes.erase(it);
    return true;
  }
  return false;
}

template <class Map>
void trim(Map& m) {
  while (m.size() > LaneLimiter::max_entries) m.erase(m.begin());
}

}  // namespace

bool lane_limited(LaneLimiter& limiter, const LaneKey& key, Instant now) {
  drop_ended_blocks(limiter.lane_blocks, now);
  drop_ended_blocks(limiter.sender_blocks, now);
  return limiter.lane_blocks.count(key) != 0 || limiter.sender_blocks.count(key.sender) != 0;
}

void record_lane_failure(LaneLimiter& limiter, const LaneKey& key, Instant now) {
  drop_old_strikes(limiter.lane_strikes, now);
  drop_old_strikes(limiter.sender_strikes, now);
  if (strike(limiter.sender_strikes, key.sender, now, LaneLimiter::sender_strikes_to_block))
    block(limiter.sender_blocks, key.sender, now);
  if (strike(limiter.lane_strikes, key, now, LaneLimiter::lane_strikes_to_block))
    block(limiter.lane_blocks, key, now);
  trim(limiter.lane_strikes);
  trim(limiter.sender_strikes);
}

}  // namespace korvane::supervisor
