#include <korvane/session_agent/duplicate_filter.hpp>

#include <algorithm>

namespace korvane::session_agent {

bool DuplicateFilter::remember_if_new(base::ByteView bytes, uint64_t now_ms) {
  return remember_digest_if_new(crypto::sha256(bytes), now_ms);
}

bool DuplicateFilter::remember_digest_if_new(const crypto::Sha256Digest& digest, uint64_t now_ms) {
  // Age out from the oldest end only; a clock that stepped back keeps older entries until it
  // has passed them again.
  while (!ring_.empty()) {
    uint64_t at = ring_.front().at_ms;
    uint64_t age = now_ms > at ? now_ms - at : 0;
    if (age < kWindowMs) break;
    ring_.pop_front();
  }
  if (std::any_of(ring_.begin(), ring_.end(), [&](const Entry& e) { return e.digest == digest; })) return false;
  if (ring_.size() >= kCapacity) ring_.pop_front();
  ring_.push_back({digest, now_ms});
  return true;
}

}  // namespace korvane::session_agent
