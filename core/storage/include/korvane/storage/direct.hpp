// Direct conversations: the MLS group shared with one paired peer, its setup state machine
// (initiator: setting up, then established on the peer's acknowledgement; responder: established
// on joining; either: closed, and revived by a later setup), and the setup-acknowledgement record.
// Every write also stores the MLS checkpoint in the same transaction.
#pragma once

#include <korvane/storage/outbox.hpp>
#include <korvane/storage/replay.hpp>
#include <korvane/storage/trust.hpp>

#include <optional>
#include <vector>

namespace korvane::storage {

enum class SetupRole : uint8_t { Initiator = 1, Responder = 2 };
enum class SetupState : uint8_t { SettingUp = 1, Established = 2, EstablishedUntracked = 3, Closed = 4 };

// Whether a conversation in this state carries messages: established, tracked or not.
inline bool is_established(SetupState state) {
  return state == SetupState::Established || state == SetupState::EstablishedUntracked;
}

struct StoredDirectConversation {
  base::Uuid conversation_id{};
  base::Uuid group_id{};
  DeviceId peer_device_id{};
  SetupRole setup_role = SetupRole::Initiator;
  SetupState setup_state = SetupState::SettingUp;
  std::optional<base::Uuid> setup_message_id;
  int64_t mls_epoch = 0;
  int64_t next_sender_sequence = 0;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  bool operator==(const StoredDirectConversation&) const = default;
};

struct DirectSetupBegin {
  base::Uuid conversation_id{};
  base::Uuid group_id{};
  DeviceId peer_device_id{};
  SetupRole setup_role = SetupRole::Initiator;
  int64_t mls_epoch = 0;
  int64_t next_sender_sequence = 0;
  int64_t created_at_ms = 0;
  StoredOutboxEntry setup_envelope;
  base::Bytes mls_checkpoint;
};

struct DirectSetupAccept {
  ReplayAdmission admission;
  StoredOutboxEntry ack_envelope;
  base::Uuid conversation_id{};
  base::Uuid group_id{};
  int64_t mls_epoch = 0;
  int64_t next_sender_sequence = 0;
  int64_t created_at_ms = 0;
  DeviceId peer_device_id{};
  base::Bytes mls_checkpoint;
  base::Bytes bootstrap_metadata;
  // Open conversations closed inside the acceptance's transaction before it is recorded (the
  // joiner's own pending setup with the peer, a conversation under the same id), so that a
  // refused acceptance leaves them and their queued envelopes as they were.
  std::vector<base::Uuid> close_first;
};

struct DirectSetupCompletion {
  ReplayAdmission admission;
  base::Bytes mls_checkpoint;
  base::Uuid conversation_id{};
  base::Uuid setup_message_id{};
  std::array<uint8_t, 32> evidence_hash{};
  int64_t mls_epoch = 0;
  int64_t updated_at_ms = 0;
  DeviceId peer_device_id{};
};

namespace direct {
StoreResult<std::optional<StoredDirectConversation>> get_conversation(Connection& conn, const base::Uuid& id);
StoreResult<std::optional<StoredDirectConversation>> find_conversation_by_peer(Connection& conn, const DeviceId& peer);
StoreResult<std::vector<StoredDirectConversation>> list_conversations(Connection& conn, uint64_t limit);
// Each answers true when the same step had already been recorded (nothing written).
StoreResult<bool> begin_setup(Connection& conn, const DirectSetupBegin& request, int64_t now_ms);
StoreResult<bool> accept_setup(Connection& conn, const DirectSetupAccept& request, int64_t now_ms);
StoreResult<bool> complete_setup(Connection& conn, const DirectSetupCompletion& request, int64_t now_ms);
// True when an open conversation was closed; its envelopes and replay rows go.
StoreResult<bool> close_conversation(Connection& conn, const base::Uuid& id, int64_t now_ms);
// "direct/setup-ack/<uuid>".
std::string setup_ack_key(const base::Uuid& conversation_id);
}  // namespace direct

}  // namespace korvane::storage

namespace korvane::storage {

// Direct messages in either direction, and the acknowledgements between the two devices.
struct StoredDirectMessage {
  base::Uuid message_id{};
  base::Uuid conversation_id{};
  DeviceId sender_device_id{};
  int64_t created_at_ms = 0;
  std::string body;
  uint8_t direction = 0;       // 0 outbound, 1 inbound
  uint8_t delivery_state = 0;  // 0 queued, 1 sent, 2 delivered or received, 4/5/8 failed
  int64_t mls_epoch = 0;
  std::optional<std::array<uint8_t, 32>> envelope_hash;
  std::optional<base::Uuid> generated_ack_message_id;
  std::optional<base::Uuid> received_ack_message_id;
  std::optional<std::array<uint8_t, 32>> delivery_evidence_hash;
  bool operator==(const StoredDirectMessage&) const = default;
};

struct OutboundDirectMessage {
  base::Uuid message_id{};
  base::Uuid conversation_id{};
  int64_t created_at_ms = 0;
  DeviceId sender_device_id{};
  std::string body;
  StoredOutboxEntry envelope;
  int64_t expected_sender_sequence = 0;
  int64_t mls_epoch = 0;
  base::Bytes mls_checkpoint;
};

struct InboundDirectMessage {
  base::Uuid message_id{};
  base::Uuid conversation_id{};
  int64_t created_at_ms = 0;
  DeviceId sender_device_id{};
  std::string body;
  ReplayAdmission admission;
  base::Bytes mls_checkpoint;
  StoredOutboxEntry ack_envelope;
  std::array<uint8_t, 32> envelope_hash{};
  int64_t expected_sender_sequence = 0;
  int64_t mls_epoch = 0;
};

struct DirectDeliveryAck {
  ReplayAdmission admission;
  base::Bytes mls_checkpoint;
  base::Uuid message_id{};
  base::Uuid conversation_id{};
  std::array<uint8_t, 32> evidence_hash{};
  int64_t mls_epoch = 0;
  DeviceId peer_device_id{};
};

namespace direct {
// The newest `limit` (1..200) messages, oldest first.
StoreResult<std::vector<StoredDirectMessage>> list_messages(Connection& conn, const base::Uuid& conversation_id,
                                                            uint64_t limit);
StoreResult<std::optional<StoredDirectMessage>> get_message(Connection& conn, const base::Uuid& message_id);
StoreResult<std::optional<StoredDirectMessage>> find_message_by_ack(Connection& conn, const base::Uuid& ack_message_id);
// Each answers true when the same content had already been recorded (nothing written).
StoreResult<bool> store_outbound_message(Connection& conn, const OutboundDirectMessage& message, int64_t now_ms);
StoreResult<bool> store_inbound_message(Connection& conn, const InboundDirectMessage& message, int64_t now_ms);
StoreResult<bool> apply_delivery_ack(Connection& conn, const DirectDeliveryAck& ack, int64_t now_ms);
}  // namespace direct

namespace outbox {
// A conversation's own envelope: queued, due at creation, outside the byte budget; an existing id
// fails.
StoreResult<void> insert_conversation_entry(Connection& conn, const StoredOutboxEntry& entry);
}  // namespace outbox

}  // namespace korvane::storage
