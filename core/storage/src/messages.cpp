#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/records.hpp>

#include "sql.hpp"

#include <crypto/crypto.hpp>

#include <algorithm>

namespace korvane::storage::direct {
namespace {

using protocol::device_id_text;

base::Unexpected<StorageError> invalid() { return base::unexpected(StorageError::InvalidDirectMessage); }
base::Unexpected<StorageError> conflict() { return base::unexpected(StorageError::DirectMessageConflict); }

constexpr size_t kMaxBody = 65536;
constexpr size_t kMaxCheckpoint = 67108864;

constexpr std::string_view kColumns =
    "message_id, conversation_id, sender_device_id, created_at_ms, body, direction, delivery_state, mls_epoch, "
    "envelope_hash, generated_ack_message_id, received_ack_message_id, delivery_evidence_hash";

bool body_ok(const std::string& b) { return !b.empty() && b.size() <= kMaxBody; }
bool checkpoint_ok(const base::Bytes& cp) { return !cp.empty() && cp.size() <= kMaxCheckpoint; }
bool queued_fresh(const StoredOutboxEntry& e) {
  return e.attempt_count == 0 && !e.sent && e.next_attempt_ms == e.created_at_ms;
}
base::Bytes scope_of(const base::Uuid& id) { return base::Bytes(id.begin(), id.end()); }

template <size_t N>
StoreResult<std::optional<std::array<uint8_t, N>>> optional_array(const Statement& st, int i) {
  using Out = std::optional<std::array<uint8_t, N>>;
  if (st.column_is_null(i)) return Out();
  auto b = st.column_blob(i);
  if (!b || b->size() != N) return invalid();
  std::array<uint8_t, N> a{};
  std::copy(b->begin(), b->end(), a.begin());
  return Out(a);
}

StoreResult<StoredDirectMessage> decode(const Statement& st) {
  StoredDirectMessage m;
  auto id = BASE_TRY(optional_array<16>(st, 0));
  auto conversation = BASE_TRY(optional_array<16>(st, 1));
  if (!id || !conversation) return invalid();
  m.message_id = *id;
  m.conversation_id = *conversation;
  auto sender = st.column_text(2);
  if (!sender) return invalid();
  auto device = protocol::parse_device_id(*sender);
  if (!device) return invalid();
  m.sender_device_id = *device;
  auto created = st.column_int(3);
  auto body = st.column_text(4);
  auto direction = st.column_int(5);
  auto state = st.column_int(6);
  auto epoch = st.column_int(7);
  if (!created || !body || !direction || !state || !epoch || *created < 0 || !body_ok(*body) ||
      (*direction != 0 && *direction != 1) || *state < 0 || *state > 8 || *epoch < 0)
    return invalid();
  m.created_at_ms = *created;
  m.body = std::move(*body);
  m.direction = static_cast<uint8_t>(*direction);
  m.delivery_state = static_cast<uint8_t>(*state);
  m.mls_epoch = *epoch;
  m.envelope_hash = BASE_TRY(optional_array<32>(st, 8));
  m.generated_ack_message_id = BASE_TRY(optional_array<16>(st, 9));
  m.received_ack_message_id = BASE_TRY(optional_array<16>(st, 10));
  m.delivery_evidence_hash = BASE_TRY(optional_array<32>(st, 11));
  return m;
}

template <class... Args>
StoreResult<std::optional<StoredDirectMessage>> one(Connection& conn, std::string_view where, const Args&... args) {
  auto st = BASE_TRY(sql::prepare(conn, "SELECT " + std::string(kColumns) + " FROM direct_messages " + std::string(where),
                                  args...));
  if (!BASE_TRY(st.step())) return std::optional<StoredDirectMessage>();
  return std::optional<StoredDirectMessage>(BASE_TRY(decode(st)));
}

StoreResult<StoredDirectConversation> established_conversation(Connection& conn, const base::Uuid& id) {
  auto c = BASE_TRY(get_conversation(conn, id));
  if (!c) return invalid();
  return std::move(*c);
}

}  // namespace

StoreResult<std::vector<StoredDirectMessage>> list_messages(Connection& conn, const base::Uuid& conversation_id,
                                                            uint64_t limit) {
  if (limit < 1 || limit > 200) return invalid();
  auto st = BASE_TRY(sql::prepare(conn,
                                  "SELECT " + std::string(kColumns) +
                                      " FROM direct_messages WHERE conversation_id = ?1 ORDER BY created_at_ms DESC, "
                                      "message_id DESC LIMIT ?2",
                                  conversation_id, static_cast<int64_t>(limit)));
  std::vector<StoredDirectMessage> out;
  while (BASE_TRY(st.step())) out.push_back(BASE_TRY(decode(st)));
  std::reverse(out.begin(), out.end());
  return out;
}

StoreResult<std::optional<StoredDirectMessage>> get_message(Connection& conn, const base::Uuid& message_id) {
  return one(conn, "WHERE message_id = ?1", message_id);
}

StoreResult<std::optional<StoredDirectMessage>> find_message_by_ack(Connection& conn, const base::Uuid& ack) {
  return one(conn, "WHERE received_ack_message_id = ?1", ack);
}

StoreResult<bool> store_outbound_message(Connection& conn, const OutboundDirectMessage& m, int64_t now_ms) {
  const auto& e = m.envelope;
  if (!body_ok(m.body) || !checkpoint_ok(m.mls_checkpoint) || m.message_id != e.message_id ||
      m.created_at_ms != e.created_at_ms || !queued_fresh(e) || e.envelope.empty() ||
      e.envelope.size() > kMaxOutboxEnvelopeBytes || e.expires_at_ms <= m.created_at_ms || e.expires_at_ms < now_ms ||
      m.created_at_ms < 0 || e.expires_at_ms < 0 || m.expected_sender_sequence < 0 || m.mls_epoch < 0)
    return invalid();
  auto checkpoint_hash = crypto::sha256(m.mls_checkpoint);
  auto envelope_hash = crypto::sha256(e.envelope);
  std::string sender = device_id_text(m.sender_device_id);
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    auto c = BASE_TRY(established_conversation(conn, m.conversation_id));
    std::string peer = device_id_text(c.peer_device_id);
    if (!BASE_TRY(trust::grant_exists(conn, peer, kInbound, Capability::message)))
      return base::unexpected(StorageError::InvalidDirectConversation);
    if (c.setup_state != SetupState::Established || c.mls_epoch != m.mls_epoch || sender == peer) return invalid();
    {
      auto st = BASE_TRY(sql::prepare(conn,
                                      "SELECT d.conversation_id, d.sender_device_id, d.created_at_ms, d.body, "
                                      "d.mls_epoch, d.mls_checkpoint_hash, o.envelope FROM direct_messages d JOIN "
                                      "outbox o ON o.message_id = d.message_id WHERE d.message_id = ?1 AND "
                                      "d.direction = 0",
                                      m.message_id));
      if (BASE_TRY(st.step())) {
        bool same = BASE_TRY(st.column_blob(0)) == scope_of(m.conversation_id) &&
                    BASE_TRY(st.column_text(1)) == sender && BASE_TRY(st.column_int(2)) == m.created_at_ms &&
                    BASE_TRY(st.column_text(3)) == m.body && BASE_TRY(st.column_int(4)) == m.mls_epoch &&
                    BASE_TRY(st.column_blob(5)) == base::Bytes(checkpoint_hash.begin(), checkpoint_hash.end()) &&
                    BASE_TRY(st.column_blob(6)) == e.envelope;
        if (same) return true;
        return conflict();
      }
    }
    if (c.next_sender_sequence != m.expected_sender_sequence) return invalid();
    BASE_TRY(sql::run(conn,
                      "INSERT INTO direct_messages (message_id, conversation_id, sender_device_id, created_at_ms, body, "
                      "direction, delivery_state, mls_epoch, mls_checkpoint_hash, envelope_hash) VALUES (?1, ?2, ?3, "
                      "?4, ?5, 0, 0, ?6, ?7, ?8)",
                      m.message_id, m.conversation_id, sender, m.created_at_ms, m.body, m.mls_epoch, checkpoint_hash,
                      envelope_hash));
    BASE_TRY(outbox::insert_conversation_entry(conn, e));
    BASE_TRY(mls_checkpoint::save(conn, m.mls_checkpoint));
    if (m.expected_sender_sequence == INT64_MAX) return invalid();
    int64_t changed = BASE_TRY(sql::run(conn,
                                        "UPDATE direct_conversations SET mls_epoch = ?2, next_sender_sequence = ?3, "
                                        "updated_at_ms = ?4 WHERE conversation_id = ?1 AND next_sender_sequence = ?5",
                                        m.conversation_id, m.mls_epoch, m.expected_sender_sequence + 1,
                                        m.created_at_ms, m.expected_sender_sequence));
    if (changed != 1) return invalid();
    return false;
  });
}

StoreResult<bool> store_inbound_message(Connection& conn, const InboundDirectMessage& m, int64_t now_ms) {
  const auto& ack = m.ack_envelope;
  std::string sender = device_id_text(m.sender_device_id);
  if (!body_ok(m.body) || !checkpoint_ok(m.mls_checkpoint) || m.message_id != m.admission.message_id ||
      m.admission.sender_device_id != sender || m.admission.recipient_scope != scope_of(m.conversation_id) ||
      ack.message_id == m.message_id || !queued_fresh(ack) || !outbox::check_entry(ack, now_ms) ||
      m.expected_sender_sequence < 0 || m.admission.sequence < 0 || m.mls_epoch < 0)
    return invalid();
  auto checkpoint_hash = crypto::sha256(m.mls_checkpoint);
  bool expired = false;
  auto result = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    if (!BASE_TRY(trust::grant_exists(conn, sender, kOutbound, Capability::message)))
      return base::unexpected(StorageError::InvalidDirectConversation);
    auto c = BASE_TRY(established_conversation(conn, m.conversation_id));
    auto admitted = BASE_TRY(replay::admit(conn, m.admission, now_ms));
    if (admitted == AdmissionOutcome::Duplicate) {
      bool same = BASE_TRY(sql::exists(conn,
                                       "SELECT 1 FROM direct_messages WHERE message_id = ?1 AND conversation_id = ?2 "
                                       "AND sender_device_id = ?3 AND created_at_ms = ?4 AND body = ?5 AND direction "
                                       "= 1 AND delivery_state = 2 AND mls_epoch = ?6 AND mls_checkpoint_hash = ?7 "
                                       "AND envelope_hash = ?8 AND generated_ack_message_id = ?9",
                                       m.message_id, m.conversation_id, sender, m.created_at_ms, m.body, m.mls_epoch,
                                       checkpoint_hash, m.envelope_hash, ack.message_id)) &&
                  BASE_TRY(replay::query_same_admission(conn, m.admission)) &&
                  BASE_TRY(outbox::query_same_entry(conn, ack));
      if (same) return true;
      return conflict();
    }
    if (admitted == AdmissionOutcome::Expired) {
      expired = true;
      return false;
    }
    if (c.setup_state != SetupState::Established || c.peer_device_id != m.sender_device_id ||
        c.next_sender_sequence != m.expected_sender_sequence || c.mls_epoch != m.mls_epoch || m.created_at_ms < 0)
      return invalid();
    BASE_TRY(sql::run(conn,
                      "INSERT INTO direct_messages (message_id, conversation_id, sender_device_id, created_at_ms, body, "
                      "direction, delivery_state, mls_epoch, mls_checkpoint_hash, envelope_hash, "
                      "generated_ack_message_id) VALUES (?1, ?2, ?3, ?4, ?5, 1, 2, ?6, ?7, ?8, ?9)",
                      m.message_id, m.conversation_id, sender, m.created_at_ms, m.body, m.mls_epoch, checkpoint_hash,
                      m.envelope_hash, ack.message_id));
    BASE_TRY(outbox::insert_conversation_entry(conn, ack));
    BASE_TRY(mls_checkpoint::save(conn, m.mls_checkpoint));
    if (m.expected_sender_sequence == INT64_MAX) return invalid();
    int64_t changed = BASE_TRY(sql::run(conn,
                                        "UPDATE direct_conversations SET next_sender_sequence = ?5, updated_at_ms = ?6 "
                                        "WHERE conversation_id = ?1 AND peer_device_id = ?2 AND setup_state = 2 AND "
                                        "mls_epoch = ?3 AND next_sender_sequence = ?4",
                                        m.conversation_id, sender, m.mls_epoch, m.expected_sender_sequence,
                                        m.expected_sender_sequence + 1, ack.created_at_ms));
    if (changed != 1) return invalid();
    return false;
  });
  if (result && expired) return base::unexpected(StorageError::ReplayExpired);
  return result;
}

StoreResult<bool> apply_delivery_ack(Connection& conn, const DirectDeliveryAck& a, int64_t now_ms) {
  std::string peer = device_id_text(a.peer_device_id);
  if (a.admission.message_id == a.message_id || a.admission.sender_device_id != peer ||
      a.admission.recipient_scope != scope_of(a.conversation_id) || a.admission.sequence < 0 ||
      a.admission.expires_at_ms < 0 || a.mls_epoch < 0 || !checkpoint_ok(a.mls_checkpoint))
    return invalid();
  bool expired = false;
  auto result = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    auto c = BASE_TRY(established_conversation(conn, a.conversation_id));
    if (c.setup_state != SetupState::Established || c.peer_device_id != a.peer_device_id || c.mls_epoch != a.mls_epoch)
      return invalid();
    auto admitted = BASE_TRY(replay::admit(conn, a.admission, now_ms));
    if (admitted == AdmissionOutcome::Duplicate) {
      bool same = BASE_TRY(sql::exists(conn,
                                       "SELECT 1 FROM direct_messages WHERE message_id = ?1 AND conversation_id = ?2 "
                                       "AND direction = 0 AND delivery_state = 2 AND mls_epoch = ?3 AND "
                                       "received_ack_message_id = ?4 AND delivery_evidence_hash = ?5",
                                       a.message_id, a.conversation_id, a.mls_epoch, a.admission.message_id,
                                       a.evidence_hash)) &&
                  BASE_TRY(replay::query_same_admission(conn, a.admission));
      if (same) return true;
      return conflict();
    }
    if (admitted == AdmissionOutcome::Expired) {
      expired = true;
      return false;
    }
    if (now_ms < 0) return invalid();
    int64_t changed = BASE_TRY(sql::run(conn,
                                        "UPDATE direct_messages SET delivery_state = 2, received_ack_message_id = ?3, "
                                        "delivery_evidence_hash = ?4 WHERE message_id = ?1 AND conversation_id = ?2 "
                                        "AND direction = 0 AND delivery_state IN (0, 1) AND mls_epoch = ?5 AND "
                                        "created_at_ms <= ?6",
                                        a.message_id, a.conversation_id, a.admission.message_id, a.evidence_hash,
                                        a.mls_epoch, now_ms));
    if (changed != 1) return invalid();
    BASE_TRY(mls_checkpoint::save(conn, a.mls_checkpoint));
    BASE_TRY(sql::run(conn,
                      "UPDATE direct_conversations SET updated_at_ms = ?2 WHERE conversation_id = ?1 AND updated_at_ms "
                      "<= ?2",
                      a.conversation_id, now_ms));
    return false;
  });
  if (result && expired) return base::unexpected(StorageError::ReplayExpired);
  return result;
}

}  // namespace korvane::storage::direct
