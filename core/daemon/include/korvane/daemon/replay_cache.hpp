// The per-connection replay cache: the answers of the most recent requests by request id, so that
// a request sent again gets its earlier answer instead of a second execution, and an id reused
// for another request is refused. An entry keeps the request's operation and its payload's length
// and SHA-256 digest (not the payload itself, which may be up to 1 MiB), and the complete answer.
#pragma once

#include <korvane/daemon/answer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace korvane::daemon {

inline constexpr size_t kReplayCapacity = 256;
inline constexpr std::chrono::seconds kReplayLifetime{120};

class ReplayCache {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit ReplayCache(size_t capacity = kReplayCapacity) : capacity_(capacity) {}

  // What the session does with a request: the stored answer, a refusal of the reused id (not to
  // be stored), or none (execute it).
  enum class Verdict : uint8_t { execute, replay, reused_id };
  struct Lookup {
    Verdict verdict = Verdict::execute;
    const Answer* answer = nullptr;  // replay only
  };

  // Drops every entry 120 s old or older.
  void prune(Time now);
  // Prunes, then looks the request up.
  Lookup lookup(const local_ipc::RequestId& id, LocalIpcOperation operation, base::ByteView payload, Time now);
  // Keeps the answer of one executed request, evicting the oldest entries beyond the capacity.
  void store(const local_ipc::RequestId& id, LocalIpcOperation operation, base::ByteView payload, Answer answer,
             Time now);

  size_t size() const { return map_.size(); }
  // The bytes the cache holds on the heap (entries, queue and answers), for accounting.
  size_t held_bytes() const;

 private:
  struct IdHash {
    size_t operator()(const local_ipc::RequestId& id) const noexcept;
  };
  struct Entry {
    LocalIpcOperation operation = 0;
    size_t payload_length = 0;
    std::array<uint8_t, 32> payload_digest{};
    Answer answer;
    uint64_t serial = 0;  // of its queue entry
  };
  struct Queued {
    Time stored_at;
    local_ipc::RequestId id;
    uint64_t serial;
  };
  void pop_oldest();
  size_t capacity_;
  uint64_t next_serial_ = 0;
  std::deque<Queued> queue_;
  std::unordered_map<local_ipc::RequestId, Entry, IdHash> map_;
};

}  // namespace korvane::daemon
