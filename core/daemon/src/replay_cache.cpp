#include <korvane/daemon/replay_cache.hpp>

#include <crypto/crypto.hpp>

#include <cstring>

namespace korvane::daemon {

size_t ReplayCache::IdHash::operator()(const local_ipc::RequestId& id) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
}

void ReplayCache::pop_oldest() {
  auto it = map_.find(queue_.front().id);
  // An id stored again is kept by its newest queue entry only.
  if (it != map_.end() && it->second.serial == queue_.front().serial) map_.erase(it);
  queue_.pop_front();
}

void ReplayCache::prune(Time now) {
  while (!queue_.empty() && now - queue_.front().stored_at >= kReplayLifetime) pop_oldest();
}

ReplayCache::Lookup ReplayCache::lookup(const local_ipc::RequestId& id, LocalIpcOperation operation,
                                        base::ByteView payload, Time now) {
  prune(now);
  auto it = map_.find(id);
  if (it == map_.end()) return {};
  const Entry& e = it->second;
  if (e.operation == operation && e.payload_length == payload.size() && e.payload_digest == crypto::sha256(payload))
    return {Verdict::replay, &e.answer};
  return {Verdict::reused_id, nullptr};
}

void ReplayCache::store(const local_ipc::RequestId& id, LocalIpcOperation operation, base::ByteView payload,
                        Answer answer, Time now) {
  if (capacity_ == 0) return;
  prune(now);
  while (map_.size() >= capacity_ && !queue_.empty()) pop_oldest();
  uint64_t serial = next_serial_++;
  queue_.push_back({now, id, serial});
  map_.insert_or_assign(id, Entry{operation, payload.size(), crypto::sha256(payload), std::move(answer), serial});
}

size_t ReplayCache::held_bytes() const {
  // Node, bucket and queue slot per entry, plus each answer's payload.
  size_t bytes = map_.bucket_count() * sizeof(void*) + queue_.size() * sizeof(queue_.front());
  for (const auto& [id, e] : map_) bytes += sizeof(std::pair<const local_ipc::RequestId, Entry>) + 2 * sizeof(void*) + e.answer.payload.capacity();
  return bytes;
}

}  // namespace korvane::daemon
