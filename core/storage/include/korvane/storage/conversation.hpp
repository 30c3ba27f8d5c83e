// The epoch and sender sequence of a direct conversation, moved together with the MLS checkpoint
// (and, for a send, the queued envelope), and the per-conversation key-refresh record.
#pragma once

#include <korvane/storage/outbox.hpp>
#include <korvane/storage/replay.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::storage {

// The key-refresh record: the time of the last refresh, or the id of a queued refresh envelope.
struct RefreshedAt {
  uint64_t at_ms = 0;
  bool operator==(const RefreshedAt&) const = default;
};
struct RefreshPending {
  base::Uuid message_id{};
  bool operator==(const RefreshPending&) const = default;
};
using KeyRefreshState = std::variant<RefreshedAt, RefreshPending>;

// An inbound envelope of a conversation: its replay facts (scope = the conversation id) and the
// MLS state after opening it.
struct InboundConversationEnvelope {
  ReplayAdmission admission;
  base::Bytes mls_checkpoint;
  int64_t mls_epoch = 0;
};

// Inbound envelopes of conversations admitted together: their replay facts in the order they
// were opened, and, when opening moved the MLS state on, the state after the last of them with
// the epoch each conversation reached (its last envelope's).
struct InboundEnvelopeBatch {
  std::vector<ReplayAdmission> admissions;
  base::Bytes mls_checkpoint;  // empty: the state did not move, nothing but the admissions is written
  std::vector<std::pair<base::Bytes, int64_t>> epochs;  // conversation id, epoch
};

// The envelope facts that come with a received post, removal, profile or beacon: its replay
// admission (sender and conversation) and the conversation's MLS state after opening it.
struct InboundEnvelopeFacts {
  ReplayAdmission admission;
  int64_t mls_epoch = 0;
  base::Bytes mls_checkpoint;
};

namespace direct {
// Saves the checkpoint and the epoch of an established conversation inside the caller's
// transaction; an absent or unestablished conversation is left as it is.
StoreResult<void> store_epoch(Connection& conn, base::ByteView conversation_id, int64_t mls_epoch,
                              base::ByteView mls_checkpoint, int64_t updated_at_ms);
// Admits the envelope and stores its epoch; false for a duplicate (nothing written).
StoreResult<bool> accept_inbound_envelope(Connection& conn, const InboundConversationEnvelope& request,
                                          int64_t now_ms);
// Admits every envelope of the batch and stores the state and epochs, all in one transaction;
// for each envelope whether it was fresh. An expired or refused admission rolls the whole batch
// back and is the failure.
StoreResult<std::vector<bool>> accept_inbound_envelopes(Connection& conn, const InboundEnvelopeBatch& batch,
                                                        int64_t now_ms);
}  // namespace direct

namespace outbox {
// enqueue_conversation_envelope in a transaction of its own.
StoreResult<EnqueueOutcome> queue_conversation_envelope(Connection& conn, const ConversationSendRequest& request);
}  // namespace outbox

namespace key_refresh {
// "mls/key-refresh/v1/" and the id in 32 lower-case hexadecimal digits.
std::string format_key(const base::Uuid& conversation_id);
// Queues a refresh envelope and records it as pending; an id already queued is refused.
StoreResult<void> queue_refresh_envelope(Connection& conn, const ConversationSendRequest& request);
StoreResult<std::optional<KeyRefreshState>> load_state(Connection& conn, const base::Uuid& conversation_id);
StoreResult<void> save_state(Connection& conn, const base::Uuid& conversation_id, uint64_t at_ms);
// Moves the epoch from expected_epoch by compare-and-set (else InvalidMlsBootstrap), saves the
// checkpoint and records the refresh time.
StoreResult<void> commit_epoch(Connection& conn, const base::Uuid& conversation_id, int64_t expected_epoch,
                               int64_t new_epoch, base::ByteView mls_checkpoint, int64_t at_ms);
}  // namespace key_refresh

}  // namespace korvane::storage
