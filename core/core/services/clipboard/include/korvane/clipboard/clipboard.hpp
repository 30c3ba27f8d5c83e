// The shared clipboard's steps, as an engine apart from I/O: posting copied text (stored, listed,
// sent to every paired device that may receive it, each copy with its own post id; a text longer
// than a copy can carry on the wire is refused before it is stored), deleting an
// entry (propagated by its content hash), inbound posts (listed, and handed to the desktop when
// fresh), the snapshot within its size budget, and the expiry purge. The store, the recipients,
// the server clock and the sends are reached through ClipboardPorts; the wall clock and the
// monotonic clock come in with every call. The only state is the echo record: the BLAKE3 digest
// of the last text handed to the desktop and when, so that the desktop's own copy of it, posted
// back within 30 s, is not sent around again.
#pragma once

#include <korvane/storage/clipboard.hpp>
#include <korvane/storage/error.hpp>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::clipboard {

inline constexpr uint64_t kEchoWindowMs = 30000;
inline constexpr uint64_t kFreshnessMs = 120000;
inline constexpr uint64_t kSkewSensitiveMs = 360000;
inline constexpr uint64_t kSkewMs = 7500000;
inline constexpr uint64_t kRemovalLifetimeMs = 7200000;
inline constexpr int64_t kHistoryListed = 50;
inline constexpr uint64_t kSnapshotBudget = 786432;
inline constexpr uint64_t kEntryOverhead = 514;

using ContentHash = std::array<uint8_t, 32>;

// A post as it travels: the stored fields plus the server clock at posting, when known.
struct Post {
  storage::ClipboardPost post;
  std::optional<uint64_t> made_at_server_ms;
};

struct Removal {
  base::Uuid removal_id{};
  protocol::DeviceId origin_device_id{};
  ContentHash content_hash{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
};

class ClipboardPorts {
 public:
  virtual ~ClipboardPorts() = default;
  virtual storage::FailureResult<storage::ClipboardPostOutcome> save_post(const storage::ClipboardPost& post) = 0;
  virtual storage::FailureResult<std::vector<storage::StoredClipboardPost>> list_posts(int64_t limit,
                                                                                       uint64_t now_ms) = 0;
  virtual storage::FailureResult<std::optional<ContentHash>> delete_post(const base::Uuid& post_id) = 0;
  virtual storage::FailureResult<int64_t> purge(uint64_t now_ms) = 0;
  // Direct conversations of paired devices with the outbound clipboard grant, in listing order.
  virtual storage::FailureResult<std::vector<base::Uuid>> recipient_conversations() = 0;
  // Conversations of the devices that read the server clock as this one does; none on failure.
  virtual std::vector<base::Uuid> round_peer_conversations() = 0;
  virtual std::optional<uint64_t> server_time_ms() = 0;
  // Each returns the core error code of a failed send, or nothing.
  virtual std::optional<std::string> send_post(const base::Uuid& conversation, const Post& post) = 0;
  virtual std::optional<std::string> send_removal(const base::Uuid& conversation, const Removal& removal) = 0;
  virtual base::Uuid new_id() = 0;
};

struct EntryView {
  base::Uuid post_id{};
  std::string text;
  protocol::DeviceId origin_device_id{};
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  bool is_local = false;
  bool operator==(const EntryView&) const = default;
};
struct Snapshot {
  std::vector<EntryView> entries;
  bool operator==(const Snapshot&) const = default;
};
struct Received {
  EntryView entry;
  bool sensitive = false;
  bool operator==(const Received&) const = default;
};
struct Error {
  std::string code;
  bool operator==(const Error&) const = default;
};
using Event = std::variant<Snapshot, Received, Error>;

// The budget's estimate of one entry: 514 plus its text's escaped length.
uint64_t entry_estimate(std::string_view text);

class Clipboard {
 public:
  Clipboard(ClipboardPorts& ports, const protocol::DeviceId& self) : ports_(ports), self_(self) {}

  std::vector<Event> post(const std::string& text, bool sensitive, uint64_t now_ms, uint64_t mono_ms);
  std::vector<Event> remove(const base::Uuid& post_id, uint64_t now_ms);
  // A post the messaging worker has accepted and stored.
  std::vector<Event> inbound(const Post& post, uint64_t now_ms, uint64_t mono_ms);
  std::vector<Event> list(uint64_t now_ms);
  std::vector<Event> tick(uint64_t now_ms);

  bool is_echo(std::string_view text, uint64_t mono_ms) const;

 private:
  void snapshot(uint64_t now_ms, std::vector<Event>& out);

  ClipboardPorts& ports_;
  protocol::DeviceId self_;
  std::optional<std::pair<ContentHash, uint64_t>> echo_;
};

}  // namespace korvane::clipboard
