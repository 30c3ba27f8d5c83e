// The shared clipboard history: one entry per distinct text (keyed by its SHA-256), at most 50,
// each living two hours. Texts marked sensitive are never written. Posts and removals received
// from another device are applied with their envelope's replay admission and the conversation's
// epoch, and only when the sender holds the inbound clipboard grant.
#pragma once

#include <korvane/protocol/types.hpp>
#include <korvane/storage/conversation.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace korvane::storage {

inline constexpr uint64_t kClipboardLifetimeMs = 7200000;
inline constexpr uint64_t kSensitiveClipboardLifetimeMs = 60000;
inline constexpr size_t kMaxClipboardText = 32768;
inline constexpr int64_t kMaxClipboardEntries = 50;

struct ClipboardPost {
  base::Uuid post_id{};
  std::string text;
  protocol::DeviceId origin_device_id{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  bool sensitive = false;
};

struct StoredClipboardPost {
  base::Uuid post_id{};
  std::string text;
  protocol::DeviceId origin_device_id{};
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  bool operator==(const StoredClipboardPost&) const = default;
};

struct InboundClipboardPost {
  ClipboardPost post;
  InboundEnvelopeFacts envelope;
};
struct InboundClipboardRemoval {
  std::array<uint8_t, 32> content_hash{};
  InboundEnvelopeFacts envelope;
};

// PostIdInUse: the post id is already stored for another text, and nothing was written.
enum class ClipboardPostOutcome : uint8_t { Inserted, Refreshed, AlreadySeen, NotStoredSensitive, NotGranted, PostIdInUse };

namespace clipboard {

StoreResult<ClipboardPostOutcome> save_local_post(Connection& conn, const ClipboardPost& post);
StoreResult<ClipboardPostOutcome> apply_inbound_post(Connection& conn, const InboundClipboardPost& request,
                                                     int64_t now_ms);
StoreResult<bool> apply_inbound_removal(Connection& conn, const InboundClipboardRemoval& request, int64_t now_ms);
StoreResult<std::vector<StoredClipboardPost>> list_posts(Connection& conn, int64_t limit, uint64_t now_ms);
StoreResult<std::optional<std::array<uint8_t, 32>>> delete_post(Connection& conn, const base::Uuid& post_id);
StoreResult<int64_t> purge_expired(Connection& conn, uint64_t now_ms);

StoreResult<void> check_post(const ClipboardPost& post);
// A post dated more than five minutes ahead of now starts its lifetime now.
ClipboardPost clamp_post(ClipboardPost post, uint64_t now_ms);

}  // namespace clipboard
}  // namespace korvane::storage
