/*
 * Keeps the queue of outgoing envelopes in the outbox table and the delivery state of the matching
 * direct_messages rows in step with it. An entry enters through insert_entry or
 * enqueue_conversation_envelope, both of which call make_room first to hold the stored bytes near
 * a budget. It is then read back by the list functions, moved in time by the attempt and
 * reschedule functions, and ends as sent, expired or evicted. State 0 marks a waiting row and
 * state 1 a sent one; a sent row stays until a cleanup deletes it. Where a waiting row is deleted,
 * its message is updated first, because that update looks the row up in outbox.
 */
#include <korvane/storage/outbox.hpp>
#include <korvane/storage/records.hpp>

#include "sql.hpp"

namespace korvane::storage::outbox {
namespace {

// The order is a contract with decode, which reads these columns by index 0 to 6. A column added
// or moved here needs the same change there.
constexpr std::string_view kColumns =
    "message_id, envelope, created_at_ms, expires_at_ms, attempt_count, next_attempt_ms, state";

// Turns the current row into an entry and treats values outside the expected ranges as a Database
// error instead of passing them on. The statement must already stand on a row, so list calls this
// after a successful step.
StoreResult<StoredOutboxEntry> decode(const Statement& st) {
  StoredOutboxEntry e;
  e.message_id = BASE_TRY(sql::column_uuid(st, 0));
  e.envelope = BASE_TRY(st.column_blob(1));
  e.created_at_ms = BASE_TRY(st.column_int(2));
  e.expires_at_ms = BASE_TRY(st.column_int(3));
  int64_t attempts = BASE_TRY(st.column_int(4));
  e.next_attempt_ms = BASE_TRY(st.column_int(5));
  int64_t state = BASE_TRY(st.column_int(6));
  // The columns come back as signed 64-bit values. The upper bound is the largest uint32_t, so the
  // cast of the attempt count below loses nothing: 4294967295 passes, 4294967296 is rejected. A
  // state other than 0 or 1 is rejected too, since the sent flag could not represent it.
  if (e.created_at_ms < 0 || e.expires_at_ms < 0 || e.next_attempt_ms < 0 || attempts < 0 ||
      attempts > 4294967295LL || (state != 0 && state != 1))
    return base::unexpected(StorageError::Database);
  e.attempt_count = static_cast<uint32_t>(attempts);
  e.sent = state == 1;
  return e;
}

// The where text is pasted into the SQL as it stands, so it must be fixed text from this code,
// with ids, times and limits passed as bound args. One row that decode rejects fails the whole
// list; no partial result is returned.
template <class... Args>
StoreResult<std::vector<StoredOutboxEntry>> list(Connection& conn, std::string_view where, const Args&... args) {
  auto st = BASE_TRY(sql::prepare(conn, "SELECT " + std::string(kColumns) + " FROM outbox " + std::string(where), args...));
  std::vector<StoredOutboxEntry> out;
  while (BASE_TRY(st.step())) out.push_back(BASE_TRY(decode(st)));
  return out;
}

base::Unexpected<StorageError> invalid() { return base::unexpected(StorageError::InvalidOutbox); }
// Used by enqueue_conversation_envelope for its own refusals, apart from an id that is already
// queued, which gives OutboxConflict.
base::Unexpected<StorageError> refused_send() { return base::unexpected(StorageError::InvalidClipboardPost); }

// Unsigned addition wraps, and a wrapped sum is smaller than either operand. With a = UINT64_MAX -
// 1 and b = 3 the sum wraps to 1, so the result is UINT64_MAX and a budget comparison still sees a
// huge total.
uint64_t sat_add_u(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

// Validates an entry before insert_entry stores it. Expiry must lie strictly after creation, but
// an entry expiring exactly now is still accepted: created 1000 and expiring 2000 passes at now =
// 2000 and fails at 2001. The first attempt may fall on the creation time but not before it.
StoreResult<void> check_entry(const StoredOutboxEntry& e, int64_t now_ms) {
  if (e.envelope.empty() || e.envelope.size() > kMaxOutboxEnvelopeBytes || e.expires_at_ms <= e.created_at_ms ||
      e.expires_at_ms < now_ms || e.next_attempt_ms < e.created_at_ms || e.created_at_ms < 0 ||
      e.expires_at_ms < 0 || e.next_attempt_ms < 0)
    return invalid();
  return {};
}

// SUM over an empty table yields NULL, which COALESCE turns into 0. Sent and expired rows count as
// well until they are deleted, which is why make_room clears those first.
StoreResult<uint64_t> sum_envelope_bytes(Connection& conn) {
  int64_t total = BASE_TRY(sql::one_int(conn, "SELECT COALESCE(SUM(LENGTH(envelope)), 0) FROM outbox"));
  return total < 0 ? uint64_t{0} : static_cast<uint64_t>(total);
}

StoreResult<uint64_t> total_envelope_bytes(Connection& conn) { return sum_envelope_bytes(conn); }

// Marks outgoing messages as expired while their waiting outbox rows still exist. It must run
// before those rows are deleted; afterwards the subquery would find nothing and the messages would
// stay at state 0. Messages whose delivery state has already left 0 are not touched.
StoreResult<void> fail_expired_messages(Connection& conn, int64_t now_ms) {
  if (now_ms < 0) return invalid();
  BASE_TRY(sql::run(conn,
                    "UPDATE direct_messages SET delivery_state = ?2 WHERE direction = 0 AND delivery_state = 0 AND "
                    "message_id IN ( SELECT message_id FROM outbox WHERE state = 0 AND expires_at_ms < ?1 )",
                    now_ms, kDeliveryExpired));
  return {};
}

// Gives the listed messages a final delivery state, but just those that are outgoing, still at
// state 0 and backed by a waiting outbox row. Like fail_expired_messages, it has to precede the
// delete. An empty list does nothing.
StoreResult<void> fail_message(Connection& conn, const std::vector<base::Uuid>& ids, int64_t delivery_state) {
  for (const auto& id : ids)
    BASE_TRY(sql::run(conn,
                      "UPDATE direct_messages SET delivery_state = ?2 WHERE message_id = ?1 AND direction = 0 AND "
                      "delivery_state = 0 AND EXISTS (SELECT 1 FROM outbox WHERE message_id = ?1 AND state = 0)",
                      id, delivery_state));
  return {};
}

// Frees space in order of least loss: sent rows, then expired ones, then the oldest waiting ones.
// A total that exactly meets the budget with the new envelope is allowed, and in that case nothing
// is deleted. Success does not promise that the envelope fits, because protected rows may hold the
// space.
StoreResult<void> make_room(Connection& conn, size_t new_len, int64_t now_ms) {
  uint64_t total = BASE_TRY(sum_envelope_bytes(conn));
  if (sat_add_u(total, new_len) <= kOutboxBudgetBytes) return {};
  BASE_TRY(sql::run(conn, "DELETE FROM outbox WHERE state = 1"));
  BASE_TRY(fail_expired_messages(conn, now_ms));
  BASE_TRY(sql::run(conn, "DELETE FROM outbox WHERE expires_at_ms < ?1", now_ms));
  total = BASE_TRY(sum_envelope_bytes(conn));
  while (sat_add_u(total, new_len) > kOutboxBudgetBytes) {
    std::vector<base::Uuid> ids;
    {
      // Setup messages and capability updates are exempt from eviction. The IS NOT NULL filter
      // matters: a single NULL in a NOT IN list makes the test unknown for rows that do not match,
      // and no candidate would be found. Each pass takes up to 16 rows and deletes them all before
      // measuring again, so with 40 candidates and the budget still exceeded the passes take 16,
      // 16 and 8, and a fourth finds none.
      auto st = BASE_TRY(conn.prepare(
          "SELECT message_id FROM outbox WHERE message_id NOT IN ( SELECT setup_message_id FROM direct_conversations "
          "WHERE setup_message_id IS NOT NULL ) AND message_id NOT IN (SELECT update_id FROM capability_updates) "
          "ORDER BY created_at_ms, message_id LIMIT 16"));
      while (BASE_TRY(st.step())) ids.push_back(BASE_TRY(sql::column_uuid(st, 0)));
    }
    BASE_TRY(fail_message(conn, ids, kDeliveryEvicted));
    if (ids.empty()) return {};  // nothing evictable: the envelope is admitted above the budget
    int64_t deleted = 0;
    for (const auto& id : ids) deleted += BASE_TRY(sql::run(conn, "DELETE FROM outbox WHERE message_id = ?1", id));
    // Without progress the same ids would be selected again and the loop would not end.
    if (deleted == 0) return {};
    total = BASE_TRY(sum_envelope_bytes(conn));
  }
  return {};
}

// A missing row is an error here, not an empty result, so callers use it where the row is known to
// exist: after an existence check or after an insert hit a conflict.
StoreResult<base::Bytes> query_envelope(Connection& conn, const base::Uuid& message_id) {
  auto st = BASE_TRY(sql::prepare(conn, "SELECT envelope FROM outbox WHERE message_id = ?1", message_id));
  if (!BASE_TRY(st.step())) return base::unexpected(StorageError::Database);
  return st.column_blob(0);
}

// Stricter than the repeat test in insert_entry, since both times must match along with the bytes.
// Attempt count, next attempt and state are left out, because they change while the entry is
// queued.
StoreResult<bool> query_same_entry(Connection& conn, const StoredOutboxEntry& e) {
  if (e.created_at_ms < 0 || e.expires_at_ms < 0) return base::unexpected(StorageError::InvalidDirectConversation);
  return sql::exists(conn,
                     "SELECT 1 FROM outbox WHERE message_id = ?1 AND envelope = ?2 AND created_at_ms = ?3 AND "
                     "expires_at_ms = ?4",
                     e.message_id, e.envelope, e.created_at_ms, e.expires_at_ms);
}

// Returns false for a newly stored entry and true for a repeat with the same bytes. A repeat may
// carry other times; the stored ones stay in force. Other bytes under the same id give
// OutboxConflict.
StoreResult<bool> insert_entry(Connection& conn, const StoredOutboxEntry& e, int64_t now_ms) {
  BASE_TRY(check_entry(e, now_ms));
  return sql::transaction(conn, "BEGIN DEFERRED", [&]() -> StoreResult<bool> {
    BASE_TRY(make_room(conn, e.envelope.size(), now_ms));
    int64_t inserted = BASE_TRY(sql::run(
        conn,
        "INSERT INTO outbox ( message_id, envelope, created_at_ms, expires_at_ms, attempt_count, next_attempt_ms, "
        "state ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(message_id) DO NOTHING",
        e.message_id, e.envelope, e.created_at_ms, e.expires_at_ms, static_cast<int64_t>(e.attempt_count),
        e.next_attempt_ms, e.sent ? 1 : 0));
    if (inserted == 1) return false;
    auto stored = BASE_TRY(query_envelope(conn, e.message_id));
    if (stored != e.envelope) return base::unexpected(StorageError::OutboxConflict);
    return true;
  });
}

// At most one row can match, since the ON CONFLICT(message_id) clause used for inserts requires
// that column to be unique.
StoreResult<std::optional<StoredOutboxEntry>> get_entry(Connection& conn, const base::Uuid& message_id) {
  auto rows = BASE_TRY(list(conn, "WHERE message_id = ?1", message_id));
  if (rows.empty()) return std::optional<StoredOutboxEntry>();
  return std::optional<StoredOutboxEntry>(std::move(rows.front()));
}

// Both time limits are inclusive. At now = 5000, a row with next attempt 5000 and expiry 5000 is
// due, while one with expiry 4999 is not. Creation time and id break ties, which keeps the order
// stable between calls.
StoreResult<std::vector<StoredOutboxEntry>> list_due(Connection& conn, int64_t now_ms, int64_t limit) {
  if (now_ms < 0 || limit < 0) return invalid();
  return list(conn,
              "WHERE state = 0 AND next_attempt_ms <= ?1 AND expires_at_ms >= ?1 ORDER BY next_attempt_ms, "
              "created_at_ms, message_id LIMIT ?2",
              now_ms, limit);
}

// Unlike list_due, this ignores next_attempt_ms and so includes entries still waiting for a later
// retry, oldest first.
StoreResult<std::vector<StoredOutboxEntry>> list_pending(Connection& conn, int64_t now_ms, int64_t limit) {
  if (now_ms < 0 || limit < 0) return invalid();
  return list(conn, "WHERE state = 0 AND expires_at_ms >= ?1 ORDER BY created_at_ms, message_id LIMIT ?2", now_ms,
              limit);
}

// The outbox update does not ask for state 0, so marking an entry twice succeeds; MissingRecord
// means the row is gone. The count of the message update is ignored, because an entry need not
// have an outgoing message still at state 0.
StoreResult<void> mark_sent(Connection& conn, const base::Uuid& message_id) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<void> {
    if (BASE_TRY(sql::run(conn, "UPDATE outbox SET state = 1 WHERE message_id = ?1", message_id)) != 1)
      return base::unexpected(StorageError::MissingRecord);
    BASE_TRY(sql::run(conn,
                      "UPDATE direct_messages SET delivery_state = 1 WHERE message_id = ?1 AND direction = 0 AND "
                      "delivery_state = 0",
                      message_id));
    return {};
  });
}

// Counts an attempt and sets the next one in a single update, provided the entry will still be
// valid then. With expiry 9000, a next attempt at 9000 is recorded; 9001 changes nothing, not even
// the count, and returns false. False also covers an entry that is missing or already sent.
StoreResult<bool> record_attempt(Connection& conn, const base::Uuid& message_id, int64_t next_attempt_ms) {
  if (next_attempt_ms < 0) return invalid();
  int64_t changed = BASE_TRY(sql::run(conn,
                                      "UPDATE outbox SET attempt_count = attempt_count + 1, next_attempt_ms = ?2 "
                                      "WHERE message_id = ?1 AND state = 0 AND expires_at_ms >= ?2",
                                      message_id, next_attempt_ms));
  return changed == 1;
}

// Moves entries without counting an attempt. Ids that are unknown, sent or expired before at_ms
// are skipped and add nothing to the sum, while an id listed twice is counted twice.
StoreResult<int64_t> reschedule_entries(Connection& conn, const std::vector<base::Uuid>& ids, int64_t at_ms) {
  if (at_ms < 0) return invalid();
  return sql::transaction(conn, "BEGIN DEFERRED", [&]() -> StoreResult<int64_t> {
    int64_t sum = 0;
    for (const auto& id : ids)
      sum += BASE_TRY(sql::run(conn,
                               "UPDATE outbox SET next_attempt_ms = ?2 WHERE message_id = ?1 AND state = 0 AND "
                               "expires_at_ms >= ?2",
                               id, at_ms));
    return sum;
  });
}

// Pulls entries forward but does not push any back. At now = 5000, an entry due at 8000 and
// expiring at 9000 moves to 5000, while one due at 4000 keeps its time and is not counted.
StoreResult<int64_t> expedite_pending(Connection& conn, int64_t now_ms) {
  if (now_ms < 0) return invalid();
  return sql::run(conn,
                  "UPDATE outbox SET next_attempt_ms = ?1 WHERE state = 0 AND next_attempt_ms > ?1 AND expires_at_ms "
                  "> ?1",
                  now_ms);
}

// The returned count covers deleted rows in either state, so it can exceed the number of messages
// marked expired.
StoreResult<int64_t> purge_expired(Connection& conn, int64_t now_ms) {
  if (now_ms < 0) return invalid();
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<int64_t> {
    BASE_TRY(fail_expired_messages(conn, now_ms));
    return sql::run(conn, "DELETE FROM outbox WHERE expires_at_ms < ?1", now_ms);
  });
}

StoreResult<uint64_t> count_pending(Connection& conn, int64_t now_ms) {
  if (now_ms < 0) return invalid();
  int64_t n = BASE_TRY(sql::one_int(conn, "SELECT COUNT(*) FROM outbox WHERE state = 0 AND expires_at_ms >= ?1", now_ms));
  return static_cast<uint64_t>(n);
}

// Queues what a conversation send produced, then stores the MLS checkpoint and advances the sender
// sequence. It opens no transaction of its own, so these writes form one unit just when the caller
// wraps them in one. AlreadyQueued returns early and leaves checkpoint and sequence as they are.
StoreResult<EnqueueOutcome> enqueue_conversation_envelope(Connection& conn, const ConversationSendRequest& r) {
  uint64_t count = 0;
  int64_t updated_at = 0;
  if (const auto* env = std::get_if<ConversationEnvelope>(&r.payload)) {
    if (BASE_TRY(sql::exists(conn, "SELECT 1 FROM outbox WHERE message_id = ?1", env->message_id))) {
      // Only the very same bytes are a repeat; other bytes under a queued id mean the sender's state
      // ran ahead of the store, and it must rebuild rather than send a second generation.
      auto stored = BASE_TRY(query_envelope(conn, env->message_id));
      if (stored != env->envelope) return base::unexpected(StorageError::OutboxConflict);
      return EnqueueOutcome::AlreadyQueued;
    }
    // The creation time of the envelope serves as the current time when expired rows are cleared.
    BASE_TRY(make_room(conn, env->envelope.size(), env->created_at_ms));
    if (env->created_at_ms < 0 || env->expires_at_ms < 0) return refused_send();
    // Parameter 3 fills both the creation time and the next attempt, so the entry is due from the
    // moment it was created.
    BASE_TRY(sql::run(conn,
                      "INSERT INTO outbox ( message_id, envelope, created_at_ms, expires_at_ms, attempt_count, "
                      "next_attempt_ms, state ) VALUES (?1, ?2, ?3, ?4, 0, ?3, 0)",
                      env->message_id, env->envelope, env->created_at_ms, env->expires_at_ms));
    count = 1;
    updated_at = env->created_at_ms;
  } else if (const auto* batch = std::get_if<EnvelopeBatch>(&r.payload)) {
    if (batch->envelopes.empty()) return refused_send();
    // A batch is new as a whole: an id already queued means the sender's state ran ahead of the
    // store, as for a single envelope with other bytes.
    for (const auto& e : batch->envelopes) {
      if (e.created_at_ms < 0 || e.expires_at_ms < 0) return refused_send();
      if (BASE_TRY(sql::exists(conn, "SELECT 1 FROM outbox WHERE message_id = ?1", e.message_id)))
        return base::unexpected(StorageError::OutboxConflict);
      BASE_TRY(make_room(conn, e.envelope.size(), e.created_at_ms));
      int64_t inserted = BASE_TRY(sql::run(conn,
                                           "INSERT INTO outbox ( message_id, envelope, created_at_ms, expires_at_ms, "
                                           "attempt_count, next_attempt_ms, state ) VALUES (?1, ?2, ?3, ?4, 0, ?3, 0) "
                                           "ON CONFLICT(message_id) DO NOTHING",
                                           e.message_id, e.envelope, e.created_at_ms, e.expires_at_ms));
      if (inserted != 1) return base::unexpected(StorageError::OutboxConflict);  // the same id twice in the batch
    }
    count = batch->envelopes.size();
    updated_at = batch->envelopes.front().created_at_ms;
  } else {
    const auto& seq = std::get<SequenceOnly>(r.payload);
    // A payload without envelopes still has to use up at least one sequence number.
    if (seq.sequence_count == 0) return refused_send();
    count = seq.sequence_count;
    updated_at = seq.updated_at_ms;
  }
  // The sum is unsigned so that overflow can be detected by the wrap. Expecting 5 with a count of
  // 3 gives 8; an expected value of -1 with a count of 1 wraps to 0, which is below the count and
  // is refused.
  uint64_t new_sequence = static_cast<uint64_t>(r.expected_next_sender_sequence) + count;
  if (new_sequence < count) return refused_send();
  BASE_TRY(mls_checkpoint::save(conn, r.mls_checkpoint));
  // Catches what the wrap test lets through. Expecting INT64_MAX with a count of 1 gives 2^63,
  // which does not wrap but turns negative as a signed column value.
  if (r.mls_epoch < 0 || static_cast<int64_t>(new_sequence) < 0 || updated_at < 0 ||
      r.expected_next_sender_sequence < 0)
    return refused_send();
  // Compares and sets in one statement. If the stored sequence is 7, a send expecting 7 with a
  // count of 2 moves it to 9, and a second send that also expected 7 then matches no row and is
  // refused.
  int64_t changed = BASE_TRY(sql::run(conn,
                                      "UPDATE direct_conversations SET mls_epoch = ?2, next_sender_sequence = ?3, "
                                      "updated_at_ms = ?4 WHERE conversation_id = ?1 AND setup_state = 2 AND "
                                      "next_sender_sequence = ?5",
                                      r.conversation_id, r.mls_epoch, static_cast<int64_t>(new_sequence), updated_at,
                                      r.expected_next_sender_sequence));
  if (changed != 1) return refused_send();
  return EnqueueOutcome::Queued;
}

}  // namespace korvane::storage::outbox
