/*
 * Moves a conversation's MLS epoch and checkpoint forward together with their cause: an inbound
 * envelope, a batch of them, or a key refresh. The inbound paths admit envelopes against the
 * replay window, then save checkpoint and epoch in the same transaction, so a failure leaves
 * neither half behind. The key refresh part keeps one record per conversation, holding either the
 * id of a queued refresh message or the time of the last refresh.
 */
#include <korvane/storage/conversation.hpp>
#include <korvane/storage/records.hpp>

#include "sql.hpp"

namespace korvane::storage {
namespace {

// Most significant byte first, as load_state reads it back: 258 becomes six zero bytes, then 1 and
// 2.
std::array<uint8_t, 8> be64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

base::Unexpected<StorageError> refused_send() { return base::unexpected(StorageError::InvalidClipboardPost); }

// Sets the epoch of an established conversation; an absent or unestablished one is left as it is.
StoreResult<void> set_epoch(Connection& conn, base::ByteView conversation_id, int64_t mls_epoch,
                            int64_t updated_at_ms) {
  // Negative values are refused before they reach the row, since reading a conversation back
  // treats them as invalid.
  if (mls_epoch < 0 || updated_at_ms < 0) return refused_send();
  BASE_TRY(sql::run(conn,
                    "UPDATE direct_conversations SET mls_epoch = ?2, updated_at_ms = ?3 WHERE conversation_id = ?1 AND "
                    "setup_state = 2",
                    conversation_id, mls_epoch, updated_at_ms));
  return {};
}

}  // namespace

namespace direct {

// Makes two writes, so it relies on the caller's transaction. The checkpoint is saved even where
// set_epoch finds no established conversation and changes nothing.
StoreResult<void> store_epoch(Connection& conn, base::ByteView conversation_id, int64_t mls_epoch,
                              base::ByteView mls_checkpoint, int64_t updated_at_ms) {
  BASE_TRY(mls_checkpoint::save(conn, mls_checkpoint));
  return set_epoch(conn, conversation_id, mls_epoch, updated_at_ms);
}

StoreResult<bool> accept_inbound_envelope(Connection& conn, const InboundConversationEnvelope& r, int64_t now_ms) {
  auto fresh = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    auto outcome = BASE_TRY(replay::admit(conn, r.admission, now_ms));
    if (outcome == AdmissionOutcome::Expired) {
      return base::unexpected(StorageError::ReplayExpired);  // rolls the cutoff deletions back too
    }
    if (outcome == AdmissionOutcome::Duplicate) return false;
    BASE_TRY(store_epoch(conn, r.admission.recipient_scope, r.mls_epoch, r.mls_checkpoint, now_ms));
    return true;
  });
  return fresh;
}

// The batch stands or falls as one: a single expired envelope undoes the admissions before it. The
// result has one flag per admission in input order, true for a fresh one and false for a
// duplicate.
StoreResult<std::vector<bool>> accept_inbound_envelopes(Connection& conn, const InboundEnvelopeBatch& batch,
                                                        int64_t now_ms) {
  // The window's size carries over from the last batch, which saves counting it anew each time.
  replay::AdmissionRun run;
  auto fresh = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<std::vector<bool>> {
    replay::resume_run(conn, run);
    std::vector<bool> fresh;
    fresh.reserve(batch.admissions.size());
    for (const auto& a : batch.admissions) {
      auto outcome = BASE_TRY(replay::admit(conn, a, now_ms, run));
      if (outcome == AdmissionOutcome::Expired) return base::unexpected(StorageError::ReplayExpired);
      fresh.push_back(outcome == AdmissionOutcome::Fresh);
    }
    // Without a checkpoint the epochs are not written either, so the stored epochs do not run
    // ahead of the saved MLS state.
    if (batch.mls_checkpoint.empty()) return fresh;
    BASE_TRY(mls_checkpoint::save(conn, batch.mls_checkpoint));
    for (const auto& [conversation, epoch] : batch.epochs) BASE_TRY(set_epoch(conn, conversation, epoch, now_ms));
    return fresh;
  });
  // The run is kept on the connection once the transaction has succeeded. After a rollback the
  // admissions it counted are gone, so the remembered window is dropped rather than reused.
  if (fresh) {
    replay::keep_run(conn, run);
  } else {
    conn.replay_window().reset();
  }
  return fresh;
}

}  // namespace direct

namespace outbox {
StoreResult<EnqueueOutcome> queue_conversation_envelope(Connection& conn, const ConversationSendRequest& r) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&] { return enqueue_conversation_envelope(conn, r); });
}
}  // namespace outbox

namespace key_refresh {

std::string format_key(const base::Uuid& conversation_id) {
  return "mls/key-refresh/v1/" + base::hex_encode(conversation_id);
}

StoreResult<void> queue_refresh_envelope(Connection& conn, const ConversationSendRequest& r) {
  const auto* env = std::get_if<ConversationEnvelope>(&r.payload);
  if (env == nullptr) return refused_send();
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<void> {
    auto outcome = BASE_TRY(outbox::enqueue_conversation_envelope(conn, r));
    // A message that was queued before is an error here, and the refresh record stays as it was.
    if (outcome == EnqueueOutcome::AlreadyQueued) return refused_send();
    return records::put(conn, format_key(r.conversation_id), env->message_id);
  });
}

// The length of the record tells its kind: 8 bytes are a time, 16 are the id of a pending message.
// Another length is an error, and a missing record gives an empty optional.
StoreResult<std::optional<KeyRefreshState>> load_state(Connection& conn, const base::Uuid& conversation_id) {
  auto value = BASE_TRY(records::get(conn, format_key(conversation_id)));
  if (!value) return std::optional<KeyRefreshState>();
  if (value->size() == 8) {
    uint64_t v = 0;
    for (uint8_t b : *value) v = (v << 8) | b;
    return std::optional<KeyRefreshState>(RefreshedAt{v});
  }
  if (value->size() == 16) {
    RefreshPending p;
    std::copy(value->begin(), value->end(), p.message_id.begin());
    return std::optional<KeyRefreshState>(p);
  }
  return base::unexpected(StorageError::InvalidOutbox);
}

StoreResult<void> save_state(Connection& conn, const base::Uuid& conversation_id, uint64_t at_ms) {
  return sql::transaction(conn, "BEGIN IMMEDIATE",
                          [&] { return records::put(conn, format_key(conversation_id), be64(at_ms)); });
}

StoreResult<void> commit_epoch(Connection& conn, const base::Uuid& conversation_id, int64_t expected_epoch,
                               int64_t new_epoch, base::ByteView mls_checkpoint, int64_t at_ms) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<void> {
    if (expected_epoch < 0 || new_epoch < 0 || at_ms < 0) return refused_send();
    // Works as compare-and-set: the row changes if its epoch is still expected_epoch. When the
    // stored epoch is 7 and the caller expects 6, no row changes, the call fails and the
    // checkpoint is not saved.
    int64_t changed = BASE_TRY(sql::run(conn,
                                        "UPDATE direct_conversations SET mls_epoch = ?3, updated_at_ms = ?4 WHERE "
                                        "conversation_id = ?1 AND setup_state = 2 AND mls_epoch = ?2",
                                        conversation_id, expected_epoch, new_epoch, at_ms));
    if (changed != 1) return base::unexpected(StorageError::InvalidMlsBootstrap);
    BASE_TRY(mls_checkpoint::save(conn, mls_checkpoint));
    return records::put(conn, format_key(conversation_id), be64(static_cast<uint64_t>(at_ms)));
  });
}

}  // namespace key_refresh
}  // namespace korvane::storage
