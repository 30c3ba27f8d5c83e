// The durable queue of outbound envelopes: one row per encoded envelope with its lifetime, retry
// schedule and sent flag, bounded by a 32 MiB budget over all stored envelopes. When an insert
// would exceed the budget, sent rows go first, then expired rows, then the oldest queued rows that
// carry neither a conversation's setup message nor a capability update; the queued outbound direct
// messages of dropped envelopes are marked (5 expired, 8 evicted).
#pragma once

#include <korvane/storage/db.hpp>

#include <base/bytes.hpp>
#include <base/text.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace korvane::storage {

inline constexpr uint64_t kOutboxBudgetBytes = 33554432;
inline constexpr size_t kMaxOutboxEnvelopeBytes = 2097152;
inline constexpr int kOutboxEvictionBatch = 16;

// Delivery states the outbox writes into queued outbound direct messages.
inline constexpr int64_t kDeliverySent = 1;
inline constexpr int64_t kDeliveryDeviceForgotten = 4;
inline constexpr int64_t kDeliveryExpired = 5;
inline constexpr int64_t kDeliveryEvicted = 8;

struct StoredOutboxEntry {
  base::Uuid message_id{};
  base::Bytes envelope;
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
  int64_t next_attempt_ms = 0;
  uint32_t attempt_count = 0;
  bool sent = false;
  bool operator==(const StoredOutboxEntry&) const = default;
};

// A send into an established direct conversation: the envelope to queue (or only the number of
// sender sequences used) and the compare-and-set of the conversation's sequence and epoch.
struct ConversationEnvelope {
  base::Bytes envelope;
  base::Uuid message_id{};
  int64_t created_at_ms = 0;
  int64_t expires_at_ms = 0;
};
struct SequenceOnly {
  int64_t updated_at_ms = 0;
  uint64_t sequence_count = 0;
};
// Envelopes sealed together under consecutive sequences, from the expected one on: all are
// queued or none, and the sequence moves past the last.
struct EnvelopeBatch {
  std::vector<ConversationEnvelope> envelopes;
};
struct ConversationSendRequest {
  base::Bytes mls_checkpoint;
  std::variant<ConversationEnvelope, SequenceOnly, EnvelopeBatch> payload;
  base::Uuid conversation_id{};
  int64_t expected_next_sender_sequence = 0;
  int64_t mls_epoch = 0;
};

enum class EnqueueOutcome : uint8_t { Queued = 0, AlreadyQueued = 2 };

namespace outbox {

// The request operations.
StoreResult<bool> insert_entry(Connection& conn, const StoredOutboxEntry& entry, int64_t now_ms);
StoreResult<std::optional<StoredOutboxEntry>> get_entry(Connection& conn, const base::Uuid& message_id);
StoreResult<std::vector<StoredOutboxEntry>> list_due(Connection& conn, int64_t now_ms, int64_t limit);
StoreResult<std::vector<StoredOutboxEntry>> list_pending(Connection& conn, int64_t now_ms, int64_t limit);
StoreResult<void> mark_sent(Connection& conn, const base::Uuid& message_id);
StoreResult<bool> record_attempt(Connection& conn, const base::Uuid& message_id, int64_t next_attempt_ms);
StoreResult<int64_t> reschedule_entries(Connection& conn, const std::vector<base::Uuid>& ids, int64_t at_ms);
StoreResult<int64_t> expedite_pending(Connection& conn, int64_t now_ms);
StoreResult<int64_t> purge_expired(Connection& conn, int64_t now_ms);
StoreResult<uint64_t> total_envelope_bytes(Connection& conn);
StoreResult<uint64_t> count_pending(Connection& conn, int64_t now_ms);

// Building blocks other writers call inside their own transactions.
StoreResult<void> check_entry(const StoredOutboxEntry& entry, int64_t now_ms);
StoreResult<void> make_room(Connection& conn, size_t new_envelope_len, int64_t now_ms);
StoreResult<void> fail_message(Connection& conn, const std::vector<base::Uuid>& ids, int64_t delivery_state);
StoreResult<void> fail_expired_messages(Connection& conn, int64_t now_ms);
StoreResult<uint64_t> sum_envelope_bytes(Connection& conn);
// Queues the envelope (or counts the sequences), saves the checkpoint and advances the
// conversation by compare-and-set. A message id already queued with the same envelope is
// AlreadyQueued and touches nothing; queued with other bytes it is OutboxConflict, so that the
// sender rebuilds from its stored state instead of reusing a sending generation. Every other
// refusal is InvalidClipboardPost.
StoreResult<EnqueueOutcome> enqueue_conversation_envelope(Connection& conn, const ConversationSendRequest& request);

// The stored envelope of a message id; no row is Database.
StoreResult<base::Bytes> query_envelope(Connection& conn, const base::Uuid& message_id);
// True when the entry's id, envelope, creation and expiry are stored exactly so.
StoreResult<bool> query_same_entry(Connection& conn, const StoredOutboxEntry& entry);

}  // namespace outbox
}  // namespace korvane::storage
