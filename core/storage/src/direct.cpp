/*
 * Runs the life cycle of a direct conversation: begin_setup writes the initiator's row and queues
 * its setup message, accept_setup writes the responder's row and queues an ack, complete_setup
 * marks the initiator's row established once the ack is in, and close_conversation ends it. A
 * setup step changes the row, the MLS checkpoint and its outbox entry or ack record in one
 * transaction, so an error leaves none of them changed. The setup calls can be repeated: true
 * means the very same step was stored before, false that it was stored now.
 */
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/forget.hpp>
#include <korvane/storage/records.hpp>

#include "sql.hpp"

namespace korvane::storage {
namespace {

using protocol::device_id_text;

base::Unexpected<StorageError> invalid() { return base::unexpected(StorageError::InvalidDirectConversation); }
base::Unexpected<StorageError> conflict() { return base::unexpected(StorageError::DirectConversationConflict); }

// Both limits are in bytes: 64 MiB for a checkpoint and 128 KiB for the bootstrap metadata.
constexpr size_t kMaxCheckpoint = 67108864;
constexpr size_t kMaxMetadata = 131072;

// The order is a contract: decode reads these columns by index, and the INSERTs list their values
// in the same order.
constexpr std::string_view kColumns =
    "conversation_id, group_id, peer_device_id, setup_role, setup_state, setup_message_id, mls_epoch, "
    "next_sender_sequence, created_at_ms, updated_at_ms";

bool checkpoint_ok(const base::Bytes& cp) { return !cp.empty() && cp.size() <= kMaxCheckpoint; }

// Refuses a row that breaks the table's rules rather than passing on a half-valid conversation:
// ids are 16 bytes, the role is 1 or 2, the state 1 to 4, and updated_at_ms is not before
// created_at_ms.
StoreResult<StoredDirectConversation> decode(const Statement& st) {
  StoredDirectConversation c;
  auto id = st.column_blob(0);
  auto group = st.column_blob(1);
  auto peer = st.column_text(2);
  auto role = st.column_int(3);
  auto state = st.column_int(4);
  if (!id || id->size() != 16 || !group || group->size() != 16 || !peer || !role || !state) return invalid();
  std::copy(id->begin(), id->end(), c.conversation_id.begin());
  std::copy(group->begin(), group->end(), c.group_id.begin());
  auto device = protocol::parse_device_id(*peer);
  if (!device || (*role != 1 && *role != 2) || *state < 1 || *state > 4) return invalid();
  c.peer_device_id = *device;
  c.setup_role = static_cast<SetupRole>(*role);
  c.setup_state = static_cast<SetupState>(*state);
  if (!st.column_is_null(5)) {
    auto m = st.column_blob(5);
    if (!m || m->size() != 16) return invalid();
    base::Uuid u;
    std::copy(m->begin(), m->end(), u.begin());
    c.setup_message_id = u;
  }
  auto epoch = st.column_int(6), seq = st.column_int(7), created = st.column_int(8), updated = st.column_int(9);
  if (!epoch || !seq || !created || !updated || *epoch < 0 || *seq < 0 || *created < 0 || *updated < *created)
    return invalid();
  c.mls_epoch = *epoch;
  c.next_sender_sequence = *seq;
  c.created_at_ms = *created;
  c.updated_at_ms = *updated;
  // SettingUp and Established need the setup message id, EstablishedUntracked must lack it, and a
  // Closed row may have it or not.
  bool has_setup = c.setup_message_id.has_value();
  if ((c.setup_state == SetupState::SettingUp || c.setup_state == SetupState::Established) && !has_setup)
    return invalid();
  if (c.setup_state == SetupState::EstablishedUntracked && has_setup) return invalid();
  return c;
}

StoreResult<void> peer_has_grant(Connection& conn, std::string_view peer, uint8_t direction) {
  // A missing grant becomes an error, which makes the enclosing transaction roll back.
  if (!BASE_TRY(trust::grant_exists(conn, peer, direction, Capability::message))) return invalid();
  return {};
}

// One shared id is enough for a match, so the result may have another group or peer than the one
// asked for. Callers must compare the fields they rely on.
StoreResult<std::optional<StoredDirectConversation>> find_related(Connection& conn, const base::Uuid& id,
                                                                  const base::Uuid& group, std::string_view peer) {
  // Lives outside the inner block, whose end returns the SELECT's statement before the full row is
  // read.
  base::Bytes found;
  {
    auto st = BASE_TRY(sql::prepare(conn,
                                    "SELECT conversation_id FROM direct_conversations WHERE conversation_id = ?1 OR "
                                    "group_id = ?2 OR peer_device_id = ?3",
                                    id, group, peer));
    if (!BASE_TRY(st.step())) return std::optional<StoredDirectConversation>();
    found = BASE_TRY(st.column_blob(0));
  }
  if (found.size() != 16) return invalid();
  base::Uuid u;
  std::copy(found.begin(), found.end(), u.begin());
  return direct::get_conversation(conn, u);
}

// insert_conversation_entry writes these fields as fixed values, with 0 attempts and the first try
// at the creation time. An entry that says otherwise would be stored differently from what the
// caller passed.
bool queued_fresh(const StoredOutboxEntry& e) { return e.attempt_count == 0 && !e.sent && e.next_attempt_ms == e.created_at_ms; }

}  // namespace

namespace outbox {
StoreResult<void> insert_conversation_entry(Connection& conn, const StoredOutboxEntry& e) {
  if (e.created_at_ms < 0 || e.expires_at_ms < 0) return invalid();
  // ?3 fills both created_at_ms and next_attempt_ms, which makes the entry due from its creation
  // on.
  BASE_TRY(sql::run(conn,
                    "INSERT INTO outbox ( message_id, envelope, created_at_ms, expires_at_ms, attempt_count, "
                    "next_attempt_ms, state ) VALUES (?1, ?2, ?3, ?4, 0, ?3, 0)",
                    e.message_id, e.envelope, e.created_at_ms, e.expires_at_ms));
  return {};
}
}  // namespace outbox

namespace direct {

// Names the record where complete_setup keeps the evidence hash, and where it looks when the same
// ack arrives again. close_open removes it, so a later setup under the same id starts without an
// old ack.
std::string setup_ack_key(const base::Uuid& conversation_id) {
  return "direct/setup-ack/" + base::uuid_text(conversation_id);
}

StoreResult<std::optional<StoredDirectConversation>> get_conversation(Connection& conn, const base::Uuid& id) {
  auto st = BASE_TRY(sql::prepare(
      conn, "SELECT " + std::string(kColumns) + " FROM direct_conversations WHERE conversation_id = ?1", id));
  if (!BASE_TRY(st.step())) return std::optional<StoredDirectConversation>();
  return std::optional<StoredDirectConversation>(BASE_TRY(decode(st)));
}

StoreResult<std::optional<StoredDirectConversation>> find_conversation_by_peer(Connection& conn, const DeviceId& peer) {
  base::Bytes found;
  {
    auto st = BASE_TRY(sql::prepare(conn, "SELECT conversation_id FROM direct_conversations WHERE peer_device_id = ?1",
                                    device_id_text(peer)));
    if (!BASE_TRY(st.step())) return std::optional<StoredDirectConversation>();
    found = BASE_TRY(st.column_blob(0));
  }
  if (found.size() != 16) return invalid();
  base::Uuid u;
  std::copy(found.begin(), found.end(), u.begin());
  auto c = BASE_TRY(get_conversation(conn, u));
  // The id was just read from this table, so an empty answer is an error rather than "no
  // conversation".
  if (!c) return invalid();
  return c;
}

// Gathers the ids first, then loads the rows through get_conversation. One row that cannot be
// loaded fails the whole list with InvalidDirectConversation, whatever the underlying error was.
StoreResult<std::vector<StoredDirectConversation>> list_conversations(Connection& conn, uint64_t limit) {
  if (limit < 1 || limit > 4096) return invalid();
  std::vector<base::Uuid> ids;
  {
    auto st = BASE_TRY(sql::prepare(
        conn, "SELECT conversation_id FROM direct_conversations ORDER BY conversation_id LIMIT ?1", static_cast<int64_t>(limit)));
    while (BASE_TRY(st.step())) {
      auto b = BASE_TRY(st.column_blob(0));
      if (b.size() != 16) return invalid();
      base::Uuid u;
      std::copy(b.begin(), b.end(), u.begin());
      ids.push_back(u);
    }
  }
  std::vector<StoredDirectConversation> out;
  for (const auto& id : ids) {
    auto c = get_conversation(conn, id);
    if (!c || !*c) return invalid();
    out.push_back(std::move(**c));
  }
  return out;
}

namespace {
// Closes an open conversation inside the caller's transaction; false when it was closed already.
StoreResult<bool> close_open(Connection& conn, const base::Uuid& id, int64_t now_ms) {
  std::string peer_text;
  {
    auto st = BASE_TRY(sql::prepare(conn, "SELECT peer_device_id FROM direct_conversations WHERE conversation_id = ?1", id));
    // An unknown id is an error, which keeps false free to mean that the conversation was closed
    // already.
    if (!BASE_TRY(st.step())) return base::unexpected(StorageError::Database);
    peer_text = BASE_TRY(st.column_text(0));
  }
  auto peer = protocol::parse_device_id(peer_text);
  if (!peer || now_ms < 0) return invalid();
  // updated_at_ms must not fall below created_at_ms, or decode would refuse the row. Closing at
  // 900 a conversation created at 1000 therefore stores 1000.
  int64_t changed = BASE_TRY(sql::run(conn,
                                      "UPDATE direct_conversations SET setup_state = 4, updated_at_ms = max(?2, "
                                      "created_at_ms) WHERE conversation_id = ?1 AND setup_state != 4",
                                      id, now_ms));
  if (changed == 0) return false;
  BASE_TRY(records::remove(conn, setup_ack_key(id)));
  BASE_TRY(sql::run(conn, "DELETE FROM replay_entries WHERE recipient_scope = ?1", id));
  BASE_TRY(forget::purge_outbox_for_device(conn, *peer, id));
  return true;
}
}  // namespace

StoreResult<bool> begin_setup(Connection& conn, const DirectSetupBegin& r, int64_t now_ms) {
  const auto& e = r.setup_envelope;
  // These checks need the request alone and so run before the write lock is taken. The envelope
  // must be unsent, share the request's creation time and expire after it; one that expires
  // exactly at now_ms still passes.
  if (r.setup_role != SetupRole::Initiator || !checkpoint_ok(r.mls_checkpoint) || e.created_at_ms != r.created_at_ms ||
      !queued_fresh(e) || e.envelope.empty() || e.envelope.size() > kMaxOutboxEnvelopeBytes ||
      e.expires_at_ms <= r.created_at_ms || e.expires_at_ms < now_ms || r.created_at_ms < 0 || e.expires_at_ms < 0 ||
      r.mls_epoch < 0 || r.next_sender_sequence < 0)
    return invalid();
  std::string peer = device_id_text(r.peer_device_id);
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    BASE_TRY(peer_has_grant(conn, peer, kInbound));
    auto related = BASE_TRY(find_related(conn, r.conversation_id, r.group_id, peer));
    if (!related) {
      BASE_TRY(sql::run(conn,
                        "INSERT INTO direct_conversations (" + std::string(kColumns) +
                            ") VALUES (?1, ?2, ?3, 1, 1, ?4, ?5, ?6, ?7, ?7)",
                        r.conversation_id, r.group_id, peer, e.message_id, r.mls_epoch, r.next_sender_sequence,
                        r.created_at_ms));
    } else {
      const auto& s = *related;
      // A repeat counts as the same when the row still looks just as this call would write it,
      // with updated_at_ms equal to created_at_ms, and the queued envelope matches too. Nothing is
      // written then, and the stored checkpoint is left alone.
      bool same = s.conversation_id == r.conversation_id && s.group_id == r.group_id &&
                  s.peer_device_id == r.peer_device_id && s.setup_role == SetupRole::Initiator &&
                  s.setup_state == SetupState::SettingUp && s.setup_message_id == e.message_id &&
                  s.mls_epoch == r.mls_epoch && s.next_sender_sequence == r.next_sender_sequence &&
                  s.created_at_ms == r.created_at_ms && s.updated_at_ms == s.created_at_ms;
      if (same && BASE_TRY(outbox::query_same_entry(conn, e))) return true;
      // A row can be reused if it is closed and has the same conversation id and peer; it is then
      // rewritten in place for the new group. accept_setup goes further and also takes over a
      // closed row under another conversation id.
      if (s.setup_state != SetupState::Closed || s.conversation_id != r.conversation_id ||
          s.peer_device_id != r.peer_device_id)
        return conflict();
      BASE_TRY(sql::run(conn,
                        "UPDATE direct_conversations SET group_id = ?3, setup_role = 1, setup_state = 1, "
                        "setup_message_id = ?4, mls_epoch = ?5, next_sender_sequence = ?6, created_at_ms = ?7, "
                        "updated_at_ms = ?7 WHERE conversation_id = ?1 AND peer_device_id = ?2",
                        r.conversation_id, peer, r.group_id, e.message_id, r.mls_epoch, r.next_sender_sequence,
                        r.created_at_ms));
    }
    BASE_TRY(outbox::insert_conversation_entry(conn, e));
    BASE_TRY(mls_checkpoint::save(conn, r.mls_checkpoint));
    return false;
  });
}

StoreResult<bool> accept_setup(Connection& conn, const DirectSetupAccept& r, int64_t now_ms) {
  const auto& ack = r.ack_envelope;
  std::string peer = device_id_text(r.peer_device_id);
  // The admission's scope must be the conversation id itself, because close_open deletes replay
  // entries by that id. The ack may not predate the conversation, as its creation time becomes
  // updated_at_ms.
  if (!checkpoint_ok(r.mls_checkpoint) || r.bootstrap_metadata.empty() || r.bootstrap_metadata.size() > kMaxMetadata ||
      r.admission.message_id == ack.message_id || r.admission.sender_device_id != peer ||
      r.admission.recipient_scope != base::Bytes(r.conversation_id.begin(), r.conversation_id.end()) ||
      ack.created_at_ms < r.created_at_ms || !queued_fresh(ack) || r.next_sender_sequence == 0 ||
      !outbox::check_entry(ack, now_ms) || r.created_at_ms < 0 || r.mls_epoch < 0 || r.next_sender_sequence < 0)
    return invalid();
  // Carries the verdict out of the transaction, which may have to succeed for the admission's
  // writes to stay although the caller gets an error.
  bool expired = false;
  auto result = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    BASE_TRY(peer_has_grant(conn, peer, kOutbound));
    // The closes come before find_related so that it sees those rows as closed. They come before
    // replay::admit because closing deletes a conversation's replay entries and could otherwise
    // wipe out the admission just made.
    for (const auto& id : r.close_first) BASE_TRY(close_open(conn, id, now_ms));
    auto related = BASE_TRY(find_related(conn, r.conversation_id, r.group_id, peer));
    auto admitted = BASE_TRY(replay::admit(conn, r.admission, now_ms));
    if (admitted == AdmissionOutcome::Expired) {
      expired = true;
      // The admission's own writes are committed, the closes are not.
      if (!r.close_first.empty()) return base::unexpected(StorageError::ReplayExpired);
      return false;
    }
    if (!related) {
      if (admitted == AdmissionOutcome::Duplicate) return conflict();
    } else {
      const auto& s = *related;
      // A duplicate is answered as done when the stored row, the admission and the queued ack
      // match the request.
      if (admitted == AdmissionOutcome::Duplicate && s.conversation_id == r.conversation_id &&
          s.group_id == r.group_id && s.peer_device_id == r.peer_device_id && s.setup_role == SetupRole::Responder &&
          s.setup_state == SetupState::Established && s.setup_message_id == r.admission.message_id &&
          s.mls_epoch == r.mls_epoch && s.next_sender_sequence == r.next_sender_sequence &&
          s.created_at_ms == r.created_at_ms && s.updated_at_ms == ack.created_at_ms &&
          BASE_TRY(replay::query_same_admission(conn, r.admission)) && BASE_TRY(outbox::query_same_entry(conn, ack)))
        return true;
      if (s.setup_state != SetupState::Closed || s.peer_device_id != r.peer_device_id) return conflict();
      if (s.conversation_id != r.conversation_id) {
        BASE_TRY(conn.exec("PRAGMA defer_foreign_keys = ON"));
        BASE_TRY(sql::run(conn, "UPDATE direct_messages SET conversation_id = ?2 WHERE conversation_id = ?1",
                          s.conversation_id, r.conversation_id));
        BASE_TRY(sql::run(conn, "UPDATE direct_conversations SET conversation_id = ?2 WHERE conversation_id = ?1",
                          s.conversation_id, r.conversation_id));
      }
    }
    // Reuses a closed row, which by now is under the requested id. If there is none, no row
    // changes and the INSERT below makes one. State 2 is written at once, as the responder has no
    // further setup step to wait for.
    int64_t changed = BASE_TRY(sql::run(
        conn,
        "UPDATE direct_conversations SET group_id = ?3, setup_role = 2, setup_state = 2, setup_message_id = ?4, "
        "mls_epoch = ?5, next_sender_sequence = ?6, created_at_ms = ?7, updated_at_ms = ?8 WHERE conversation_id = ?1 "
        "AND peer_device_id = ?2 AND setup_state = 4",
        r.conversation_id, peer, r.group_id, r.admission.message_id, r.mls_epoch, r.next_sender_sequence,
        r.created_at_ms, ack.created_at_ms));
    if (changed == 0)
      BASE_TRY(sql::run(conn,
                        "INSERT INTO direct_conversations (" + std::string(kColumns) +
                            ") VALUES (?1, ?2, ?3, 2, 2, ?4, ?5, ?6, ?7, ?8)",
                        r.conversation_id, r.group_id, peer, r.admission.message_id, r.mls_epoch,
                        r.next_sender_sequence, r.created_at_ms, ack.created_at_ms));
    BASE_TRY(outbox::insert_conversation_entry(conn, ack));
    BASE_TRY(mls_checkpoint::save_with_metadata(conn, r.mls_checkpoint, r.bootstrap_metadata));
    return false;
  });
  // The error return above undid the admission's writes along with the closes. Admitting once more
  // in a separate transaction brings back the former without the latter.
  if (!result && expired) {
    auto admitted = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<AdmissionOutcome> {
      return replay::admit(conn, r.admission, now_ms);
    });
    if (!admitted) return base::unexpected(admitted.error());
  }
  if (expired) return base::unexpected(StorageError::ReplayExpired);
  return result;
}

StoreResult<bool> complete_setup(Connection& conn, const DirectSetupCompletion& r, int64_t now_ms) {
  std::string peer = device_id_text(r.peer_device_id);
  if (r.admission.message_id == r.setup_message_id || r.admission.sender_device_id != peer ||
      r.admission.recipient_scope != base::Bytes(r.conversation_id.begin(), r.conversation_id.end()) ||
      !checkpoint_ok(r.mls_checkpoint) || r.mls_epoch < 0 || r.updated_at_ms < 0)
    return invalid();
  bool expired = false;
  auto result = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    BASE_TRY(peer_has_grant(conn, peer, kOutbound));
    auto stored = BASE_TRY(get_conversation(conn, r.conversation_id));
    if (!stored) return invalid();
    const auto& s = *stored;
    auto admitted = BASE_TRY(replay::admit(conn, r.admission, now_ms));
    if (admitted == AdmissionOutcome::Duplicate) {
      // For a repeated ack the hash kept under setup_ack_key must equal the one offered now, so
      // the same message with other evidence is a conflict.
      auto ack = BASE_TRY(records::get(conn, setup_ack_key(r.conversation_id)));
      bool same = s.peer_device_id == r.peer_device_id && s.setup_role == SetupRole::Initiator &&
                  s.setup_state == SetupState::Established && s.setup_message_id == r.setup_message_id &&
                  s.mls_epoch == r.mls_epoch && s.updated_at_ms == r.updated_at_ms &&
                  BASE_TRY(replay::query_same_admission(conn, r.admission)) && ack &&
                  *ack == base::Bytes(r.evidence_hash.begin(), r.evidence_hash.end());
      if (same) return true;
      return conflict();
    }
    if (admitted == AdmissionOutcome::Expired) {
      // Returning false lets the transaction commit what the admission wrote; the flag turns the
      // outcome into ReplayExpired afterwards.
      expired = true;
      return false;
    }
    // A conflict from here on rolls the fresh admission back as well, so the ack does not count as
    // seen. The time test keeps updated_at_ms from falling below created_at_ms.
    if (s.peer_device_id != r.peer_device_id || s.setup_role != SetupRole::Initiator ||
        s.setup_state != SetupState::SettingUp || s.setup_message_id != r.setup_message_id ||
        s.created_at_ms > r.updated_at_ms)
      return conflict();
    BASE_TRY(mls_checkpoint::save(conn, r.mls_checkpoint));
    BASE_TRY(sql::run(conn, "INSERT INTO records (id, value) VALUES (?1, ?2)", setup_ack_key(r.conversation_id),
                      r.evidence_hash));
    // The WHERE clause repeats the conditions, so the move from state 1 to state 2 starts from the
    // expected row or fails, taking the checkpoint and the ack record with it.
    int64_t changed = BASE_TRY(sql::run(conn,
                                        "UPDATE direct_conversations SET setup_state = 2, mls_epoch = ?4, "
                                        "updated_at_ms = ?5 WHERE conversation_id = ?1 AND peer_device_id = ?2 AND "
                                        "setup_role = 1 AND setup_state = 1 AND setup_message_id = ?3",
                                        r.conversation_id, peer, r.setup_message_id, r.mls_epoch, r.updated_at_ms));
    if (changed != 1) return conflict();
    return false;
  });
  // If the transaction itself failed, its own error is passed on instead, as the admission's
  // writes were then not kept.
  if (result && expired) return base::unexpected(StorageError::ReplayExpired);
  return result;
}

StoreResult<bool> close_conversation(Connection& conn, const base::Uuid& id, int64_t now_ms) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> { return close_open(conn, id, now_ms); });
}

}  // namespace direct
}  // namespace korvane::storage
