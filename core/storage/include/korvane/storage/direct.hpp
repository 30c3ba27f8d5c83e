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
