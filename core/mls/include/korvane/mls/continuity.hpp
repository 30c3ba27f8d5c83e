// Continuity content over the direct conversation with one device: clipboard posts and removals,
// device profiles and presence beacons sent and received, received group content applied to the
// store, and received transfer content handed back.
// Every received envelope is admitted into the replay window together with the conversation's new
// MLS epoch and checkpoint in one transaction, whatever its content.
#pragma once

#include <korvane/mls/service.hpp>

namespace korvane::mls_service {

inline constexpr uint64_t kClipboardLifetimeMs = 7200000;
inline constexpr uint64_t kSensitiveClipboardLifetimeMs = 60000;
inline constexpr uint64_t kBeaconLifetimeMs = 600000;
inline constexpr size_t kMaxClipboardText = 32768;

struct PostClipboardEntry {
  base::Uuid conversation_id{};
  base::Uuid nonce{};
  protocol::ClipboardPost post;
};
struct RemoveClipboardEntry {
  base::Uuid conversation_id{};
  base::Uuid nonce{};
  protocol::ClipboardRemoval removal;
};
struct SendDeviceProfile {
  base::Uuid conversation_id{};
  base::Uuid nonce{};
  protocol::DeviceProfile profile;  // its profile_id is the envelope's id, its times the envelope's
};
struct SendPresenceBeacon {
  base::Uuid conversation_id{};
  base::Uuid nonce{};
  base::Uuid message_id{};
  protocol::PresenceBeacon beacon;
};
struct ReceiveContinuity {
  base::Bytes envelope;
  int64_t now_ms = 0;
  DeviceId sender{};
  uint16_t drop_mask = 0;
  bool file_manifest = false;  // accept file_manifest envelopes instead of continuity ones
};

namespace continuity {
struct Applied {
  protocol::ApplicationContent content;
  // The store's outcome: a clipboard post's as its enumeration numbers it; for a removal, a
  // profile or a beacon 1 when it changed what the store holds, else 0.
  uint8_t store_answer = 0;
};
// Group content from a device this one grants `message`, applied to the store.
struct Group {
  enum class What : uint8_t { RecordMerged, MessageStored, HistoryRequested, HistoryApplied };
  What what = What::RecordMerged;
  protocol::ApplicationContent content;
  DeviceId sender{};
  // The store's answer: the merge outcome or the message outcome as their enumerations number
  // them, the number of history messages newly stored; 0 for a history request.
  uint64_t store_answer = 0;
};
// Transfer content: admitted with the conversation's state, handed back with its sender.
struct Transfer {
  protocol::ApplicationContent content;
  DeviceId sender{};
  uint8_t kind = 0;  // 0 offer, 1 chunk request, 2 chunk, 3 control
};
struct NothingDelivered {};
}  // namespace continuity
using ContinuityOutcome =
    std::variant<continuity::Applied, continuity::Group, continuity::Transfer, continuity::NothingDelivered>;

asio::awaitable<Result<SealedConversationEnvelope>> post_clipboard_entry(const Handle& h, const PostClipboardEntry& r);
asio::awaitable<Result<SealedConversationEnvelope>> remove_clipboard_entry(const Handle& h,
                                                                          const RemoveClipboardEntry& r);
asio::awaitable<Result<SealedConversationEnvelope>> send_device_profile(const Handle& h, const SendDeviceProfile& r);
asio::awaitable<Result<SealedConversationEnvelope>> send_presence_beacon(const Handle& h, const SendPresenceBeacon& r);
asio::awaitable<Result<ContinuityOutcome>> receive_continuity(const Handle& h, const ReceiveContinuity& r);
// Envelopes of one sender received one after another, answered in their order as
// receive_continuity answers each. Transfer content (and what is admitted without being delivered)
// is admitted in one transaction with the state after the last of them; a batch holding other
// content, or whose admission fails, is received envelope by envelope instead.
asio::awaitable<std::vector<Result<ContinuityOutcome>>> receive_continuity_batch(const Handle& h,
                                                                                 std::vector<ReceiveContinuity> batch);

}  // namespace korvane::mls_service
