/*
 * Applies grant and revoke updates between this device and a paired peer, and replaces the peer's
 * whole inbound grant set when a state message arrives. The inbound and outbound update paths both
 * run apply_update inside their own immediate transaction, so grants, revision, stored record, MLS
 * checkpoint and any outbox row change together. Each direction has a revision counter that orders
 * the changes: an update must carry exactly the next number, while a state may jump ahead.
 * Redelivered or retried updates are recognised by comparing stored bytes. load_state and
 * get_update read the results back and refuse rows that break the rules the writers keep.
 */
#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/capability.hpp>
#include <korvane/storage/conversation.hpp>
#include <korvane/storage/links.hpp>
#include <korvane/storage/records.hpp>

#include "sql.hpp"

#include <crypto/crypto.hpp>

namespace korvane::storage::capability_update {
namespace {

using protocol::device_id_text;

base::Unexpected<StorageError> invalid() { return base::unexpected(StorageError::InvalidCapabilityUpdate); }
base::Unexpected<StorageError> conflict() { return base::unexpected(StorageError::CapabilityUpdateConflict); }
base::Unexpected<StorageError> expired() { return base::unexpected(StorageError::CapabilityUpdateExpired); }

// Times and revisions arrive unsigned but are stored and compared as int64_t, so anything above
// this bound must be refused before the casts below, or it would turn negative.
constexpr uint64_t kSignedMax = static_cast<uint64_t>(INT64_MAX);

// The protocol check yields a value when something is wrong, hence the negation. The extra bounds
// make every later static_cast<int64_t> of these fields lossless.
bool update_valid(const CapabilityUpdate& u) {
  return !protocol::check_capability_update(u) && u.created_at_ms >= 1 && u.created_at_ms <= kSignedMax &&
         u.expires_at_ms <= kSignedMax && u.revision <= kSignedMax;
}

base::Bytes scope_of(const base::Uuid& id) { return base::Bytes(id.begin(), id.end()); }

// The encoded content is the identity of an update: it is stored, hashed and compared byte for
// byte, so two updates sharing an id but differing in any encoded field do not count as the same.
StoreResult<base::Bytes> record_of(const CapabilityUpdate& u) {
  auto record = application_wire::encode_content(protocol::ApplicationContent(u));
  if (!record) return invalid();
  return std::move(*record);
}

// Must run after the grant rows have changed, because whether a key goes depends on the grants
// that remain. Both key families are tried for the one direction that was touched.
StoreResult<void> drop_ungranted_keys(Connection& conn, std::string_view peer, uint8_t direction) {
  BASE_TRY(enrolled_key::delete_if_ungranted(conn, KeyFamily::Unlock, peer, direction == 1));
  return enrolled_key::delete_if_ungranted(conn, KeyFamily::Coding, peer, direction == 1);
}

struct Context {
  DeviceId local;
  DeviceId peer;
  int64_t now_ms;
  // Set for inbound updates and empty for outbound ones; get_update relies on this pairing with
  // the direction.
  std::optional<std::array<uint8_t, 32>> source_envelope_hash;
  uint8_t direction;
};

// Checks one update and writes it, for either direction. Callers hold the transaction, since
// several statements here must stand or fall together. Gives 0 when applied, 1 when the identical
// record is already stored, and 2 when an inbound revision is not the next one; other refusals are
// errors. The caller decides what 1 and 2 mean for its message.
StoreResult<CapabilityOutcome> apply_update(Connection& conn, const CapabilityUpdate& u, const Context& c) {
  if (!update_valid(u)) return invalid();
  bool outbound = c.direction == 1;
  // The granting side must match the direction: outbound means local grants to peer, inbound means
  // peer grants to local. Without this, a peer could send an update that changes what this device
  // has granted.
  if (outbound ? (u.grantor != c.local || u.grantee != c.peer) : (u.grantor != c.peer || u.grantee != c.local))
    return invalid();
  auto record = BASE_TRY(record_of(u));
  auto record_hash = crypto::sha256(record);
  if (c.now_ms < 0) return invalid();
  int64_t trusted = BASE_TRY(clock::advance_floor(conn, c.now_ms));
  // The later of the stored floor and the caller's clock counts, so setting the clock back does
  // not revive an update. With expiry 2000, a caller time of 1500 and a floor of 2100, t is 2100
  // and the update is expired.
  int64_t t = std::max(trusted, c.now_ms);
  // The start is inclusive and the end exclusive: for a lifetime of 1000 to 2000, t = 1000 passes
  // and t = 2000 does not. An update from the future gets the same error.
  if (t < static_cast<int64_t>(u.created_at_ms) || t >= static_cast<int64_t>(u.expires_at_ms)) return expired();
  std::string peer = device_id_text(c.peer);
  {
    auto st = BASE_TRY(sql::prepare(
        conn, "SELECT peer_device_id, setup_state FROM direct_conversations WHERE conversation_id = ?1", u.conversation_id));
    if (!BASE_TRY(st.step()) || BASE_TRY(st.column_text(0)) != peer || BASE_TRY(st.column_int(1)) != 2) return invalid();
  }
  {
    // Has to precede the revision check: once an update is stored, its revision is no longer the
    // next one, so a retry would otherwise look out of order. The same id with different bytes is
    // a conflict.
    auto st = BASE_TRY(sql::prepare(conn, "SELECT record FROM capability_updates WHERE update_id = ?1", u.update_id));
    if (BASE_TRY(st.step())) {
      if (BASE_TRY(st.column_blob(0)) == record) return CapabilityOutcome{1};
      return conflict();
    }
  }
  int64_t stored;
  {
    auto st = BASE_TRY(sql::prepare(conn, "SELECT revision FROM capability_revisions WHERE device_id = ?1 AND direction = ?2",
                                    peer, static_cast<int64_t>(c.direction)));
    // The revision row must already exist; it is not created here, so a device without one cannot
    // take updates.
    if (!BASE_TRY(st.step())) return invalid();
    stored = BASE_TRY(st.column_int(0));
  }
  // Keeps stored + 1 from overflowing.
  if (stored == INT64_MAX) return conflict();
  int64_t next = stored + 1;
  // With 4 stored, only revision 5 is accepted. A 7 from the peer gives outcome 2, whereas a 7
  // produced locally is a conflict, since the local side numbers its own updates and should know
  // the current value.
  if (static_cast<int64_t>(u.revision) != next) {
    if (outbound) return conflict();
    return CapabilityOutcome{2};  // out of order: nothing written
  }
  int64_t code = protocol::capability_code(u.capability);
  // Every accepted update must change something: granting what is already granted, or revoking
  // what is absent, is a conflict and uses up no revision.
  bool present = BASE_TRY(sql::exists(
      conn, "SELECT 1 FROM pairing_capability_grants WHERE device_id = ?1 AND direction = ?2 AND capability = ?3", peer,
      static_cast<int64_t>(c.direction), code));
  if (u.action == protocol::CapabilityAction::grant) {
    if (present) return conflict();
    BASE_TRY(sql::run(conn, "INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES (?1, ?2, ?3)",
                      peer, static_cast<int64_t>(c.direction), code));
  } else {
    if (!present) return conflict();
    BASE_TRY(sql::run(conn, "DELETE FROM pairing_capability_grants WHERE device_id = ?1 AND direction = ?2 AND capability = ?3",
                      peer, static_cast<int64_t>(c.direction), code));
  }
  BASE_TRY(drop_ungranted_keys(conn, peer, c.direction));
  BASE_TRY(sql::run(conn, "UPDATE capability_revisions SET revision = ?3 WHERE device_id = ?1 AND direction = ?2", peer,
                    static_cast<int64_t>(c.direction), next));
  // Kept so that a repeat can be matched byte for byte and get_update can return the update. The
  // hash lets the reader detect a record that changed after it was written.
  BASE_TRY(sql::run(conn,
                    "INSERT INTO capability_updates ( update_id, device_id, direction, revision, record, record_hash, "
                    "source_envelope_hash, created_at_ms, expires_at_ms ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                    u.update_id, peer, static_cast<int64_t>(c.direction), next, record, record_hash,
                    c.source_envelope_hash, static_cast<int64_t>(u.created_at_ms),
                    static_cast<int64_t>(u.expires_at_ms)));
  return CapabilityOutcome{0};
}

}  // namespace

// Takes an update received from the peer. The admission must describe this very message (same id,
// sender and conversation scope), otherwise the replay window would record something other than
// what is applied.
StoreResult<CapabilityOutcome> apply_inbound_update(Connection& conn, const InboundCapabilityUpdate& r, int64_t now_ms) {
  const auto& u = r.update;
  std::string sender = device_id_text(r.sender_device_id);
  if (!update_valid(u) || u.grantor != r.sender_device_id || u.grantee != r.local_device_id ||
      r.admission.message_id != u.update_id || r.admission.sender_device_id != sender ||
      r.admission.recipient_scope != scope_of(u.conversation_id) || r.mls_checkpoint.empty() || r.mls_epoch < 0)
    return invalid();
  // Expiry is carried out of the transaction in this flag. Returning the error from inside would
  // discard the deletions made by replay::admit, so the lambda reports success, commits, and the
  // error is given afterwards.
  bool was_expired = false;
  auto result = sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<CapabilityOutcome> {
    {
      auto st = BASE_TRY(sql::prepare(conn,
                                      "SELECT mls_epoch FROM direct_conversations WHERE conversation_id = ?1 AND "
                                      "peer_device_id = ?2 AND setup_state = 2",
                                      u.conversation_id, sender));
      // The conversation must be with this sender, be in setup state 2 and still be at the epoch
      // the message was read under.
      if (!BASE_TRY(st.step()) || BASE_TRY(st.column_int(0)) != r.mls_epoch) return invalid();
    }
    auto admitted = BASE_TRY(replay::admit(conn, r.admission, now_ms));
    if (admitted == AdmissionOutcome::Duplicate) {
      // A duplicate is confirmed only if both traces of the first delivery match in full: the
      // stored update with its source envelope, and the replay entry with its sequence, nonce and
      // expiry. A reused id with other contents ends as a conflict.
      auto record = BASE_TRY(record_of(u));
      bool update_stored = BASE_TRY(sql::exists(conn,
                                                "SELECT 1 FROM capability_updates WHERE update_id = ?1 AND device_id = "
                                                "?2 AND direction = 0 AND revision = ?3 AND record = ?4 AND "
                                                "source_envelope_hash = ?5",
                                                u.update_id, sender, static_cast<int64_t>(u.revision), record,
                                                r.source_envelope_hash));
      if (r.admission.sequence < 0 || r.admission.expires_at_ms < 0) return invalid();
      bool replay_stored = BASE_TRY(sql::exists(conn,
                                                "SELECT 1 FROM replay_entries WHERE sender_device_id = ?1 AND "
                                                "recipient_scope = ?2 AND sequence = ?3 AND nonce = ?4 AND "
                                                "expires_at_ms = ?5",
                                                r.admission.sender_device_id, r.admission.recipient_scope,
                                                r.admission.sequence, r.admission.nonce, r.admission.expires_at_ms));
      if (!update_stored || !replay_stored) return conflict();
      return CapabilityOutcome{1};
    }
    if (admitted == AdmissionOutcome::Expired) {
      was_expired = true;
      return CapabilityOutcome{0};  // commits the window's expiry deletions
    }
    auto outcome = BASE_TRY(apply_update(conn, u, Context{r.local_device_id, r.sender_device_id, now_ms,
                                                          r.source_envelope_hash, 0}));
    // The replay window has just called this message new, so finding its update already stored
    // means the two records disagree.
    if (outcome == 1) return conflict();
    // Also reached with outcome 2: the grants stay as they were, but the checkpoint that came with
    // the message is still saved.
    BASE_TRY(mls_checkpoint::save(conn, r.mls_checkpoint));
    if (now_ms < 0) return invalid();
    // The condition keeps updated_at_ms from moving backwards when now_ms is behind the stored
    // time.
    BASE_TRY(sql::run(conn,
                      "UPDATE direct_conversations SET updated_at_ms = ?2 WHERE conversation_id = ?1 AND updated_at_ms "
                      "<= ?2",
                      u.conversation_id, now_ms));
    return outcome;
  });
  if (result && was_expired) return expired();
  return result;
}

// Applies a local grant or revoke and queues its envelope in one transaction, so the peer's copy
// is never queued without the local change, nor the change made without the envelope.
StoreResult<CapabilityOutcome> queue_outbound_update(Connection& conn, const OutboundCapabilityUpdate& r,
                                                     int64_t now_ms) {
  const auto& u = r.update;
  const auto& e = r.entry;
  // The outbox entry must mirror the update's id and lifetime and be untouched: no attempts, not
  // sent, first attempt due at creation. The insert and the retry lookup below depend on that,
  // using one parameter for both created_at_ms and next_attempt_ms.
  if (!update_valid(u) || u.grantor != r.local_device_id || u.grantee != r.peer_device_id ||
      e.message_id != u.update_id || e.created_at_ms != static_cast<int64_t>(u.created_at_ms) ||
      e.expires_at_ms != static_cast<int64_t>(u.expires_at_ms) || e.attempt_count != 0 ||
      e.next_attempt_ms != e.created_at_ms || e.sent || r.mls_checkpoint.empty() || !outbox::check_entry(e, now_ms) ||
      r.expected_next_sender_sequence < 0 || r.expected_mls_epoch < 0)
    return invalid();
  std::string peer = device_id_text(r.peer_device_id);
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<CapabilityOutcome> {
    // Read now but compared only after the retry branch. A first successful call already advanced
    // the sequence, so a repeat with the same expected values would fail if they were checked up
    // front.
    std::optional<std::pair<int64_t, int64_t>> conversation;
    {
      auto st = BASE_TRY(sql::prepare(conn,
                                      "SELECT mls_epoch, next_sender_sequence FROM direct_conversations WHERE "
                                      "conversation_id = ?1 AND peer_device_id = ?2 AND setup_state = 2",
                                      u.conversation_id, peer));
      if (BASE_TRY(st.step())) conversation = std::pair(BASE_TRY(st.column_int(0)), BASE_TRY(st.column_int(1)));
    }
    auto outcome =
        BASE_TRY(apply_update(conn, u, Context{r.local_device_id, r.peer_device_id, now_ms, std::nullopt, 1}));
    if (outcome == 1) {
      // A retry succeeds only while the same envelope still waits unattempted in the outbox; after
      // an attempt has been counted, the repeat is a conflict.
      if (BASE_TRY(sql::exists(conn,
                               "SELECT 1 FROM outbox WHERE message_id = ?1 AND envelope = ?2 AND created_at_ms = ?3 AND "
                               "expires_at_ms = ?4 AND attempt_count = 0 AND next_attempt_ms = ?3 AND state = 0",
                               e.message_id, e.envelope, e.created_at_ms, e.expires_at_ms)))
        return CapabilityOutcome{1};
      return conflict();
    }
    if (!conversation || conversation->first != r.expected_mls_epoch ||
        conversation->second != r.expected_next_sender_sequence)
      return invalid();
    BASE_TRY(sql::run(conn,
                      "INSERT INTO outbox ( message_id, envelope, created_at_ms, expires_at_ms, attempt_count, "
                      "next_attempt_ms, state ) VALUES (?1, ?2, ?3, ?4, 0, ?3, 0)",
                      e.message_id, e.envelope, e.created_at_ms, e.expires_at_ms));
    BASE_TRY(mls_checkpoint::save(conn, r.mls_checkpoint));
    if (r.expected_next_sender_sequence == INT64_MAX) return invalid();
    // Advances the sequence only if epoch and sequence still hold the expected values, for example
    // 7 becomes 8. Any other row count fails the call, so one sender sequence is not used for two
    // envelopes.
    int64_t changed = BASE_TRY(sql::run(conn,
                                        "UPDATE direct_conversations SET next_sender_sequence = ?2, updated_at_ms = ?3 "
                                        "WHERE conversation_id = ?1 AND peer_device_id = ?4 AND setup_state = 2 AND "
                                        "mls_epoch = ?5 AND next_sender_sequence = ?6",
                                        u.conversation_id, r.expected_next_sender_sequence + 1,
                                        static_cast<int64_t>(u.created_at_ms), peer, r.expected_mls_epoch,
                                        r.expected_next_sender_sequence));
    if (changed != 1) return invalid();
    return CapabilityOutcome{0};
  });
}

// Replaces all inbound grants with the set the peer states. Gives 0 when applied, 1 when the state
// does not apply (wrong conversation or parties, failed check, or not newer) and 2 for a replayed
// message.
StoreResult<CapabilityOutcome> apply_inbound_state(Connection& conn, const InboundCapabilityState& r, int64_t now_ms) {
  std::string sender = device_id_text(r.sender_device_id);
  const auto& s = r.state;
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<CapabilityOutcome> {
    auto admitted = BASE_TRY(replay::admit(conn, r.admission, now_ms));
    if (admitted == AdmissionOutcome::Duplicate) return CapabilityOutcome{2};
    if (admitted == AdmissionOutcome::Expired) return base::unexpected(StorageError::ReplayExpired);
    CapabilityOutcome outcome = 1;
    bool applicable =
        BASE_TRY(sql::exists(conn,
                             "SELECT 1 FROM direct_conversations WHERE conversation_id = ?1 AND peer_device_id = ?2 AND "
                             "setup_state = 2",
                             s.conversation_id, sender)) &&
        !protocol::check_capability_state(s) && s.grantor == r.sender_device_id && s.grantee == r.local_device_id;
    if (applicable) {
      auto st = BASE_TRY(sql::prepare(
          conn, "SELECT revision FROM capability_revisions WHERE device_id = ?1 AND direction = ?2", sender, int64_t{0}));
      bool row = BASE_TRY(st.step());
      int64_t stored = row ? BASE_TRY(st.column_int(0)) : 0;
      // Checked before the cast in the next comparison, where a huge revision would become
      // negative and look old.
      if (s.revision > kSignedMax) return invalid();
      // Unlike an update, a state may skip revisions because it carries the full set: with 4
      // stored, 9 applies and 4 is ignored.
      applicable = row && stored < static_cast<int64_t>(s.revision);
    }
    if (applicable) {
      BASE_TRY(sql::run(conn, "DELETE FROM pairing_capability_grants WHERE device_id = ?1 AND direction = ?2", sender,
                        int64_t{0}));
      for (auto c : s.granted)
        BASE_TRY(sql::run(conn,
                          "INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES (?1, ?2, ?3)",
                          sender, int64_t{0}, static_cast<int64_t>(protocol::capability_code(c))));
      BASE_TRY(drop_ungranted_keys(conn, sender, 0));
      BASE_TRY(sql::run(conn, "UPDATE capability_revisions SET revision = ?3 WHERE device_id = ?1 AND direction = ?2",
                        sender, int64_t{0}, static_cast<int64_t>(s.revision)));
      outcome = 0;
    }
    // Runs for ignored states too, since the epoch and checkpoint belong to the received message
    // and not to the grants.
    BASE_TRY(direct::store_epoch(conn, r.admission.recipient_scope, r.mls_epoch, r.mls_checkpoint, now_ms));
    return outcome;
  });
}

// Gives nothing for a device that is not trusted, and an error when a trusted one has damaged
// rows, so callers can tell the two apart.
StoreResult<std::optional<StoredCapabilityState>> load_state(Connection& conn, const DeviceId& device) {
  using Result = std::optional<StoredCapabilityState>;
  std::string text = device_id_text(device);
  if (!BASE_TRY(sql::exists(conn, "SELECT 1 FROM trusted_devices WHERE device_id = ?1", text))) return Result();
  StoredCapabilityState s;
  bool seen[2] = {false, false};
  {
    auto st = BASE_TRY(sql::prepare(conn, "SELECT direction, revision FROM capability_revisions WHERE device_id = ?1", text));
    while (BASE_TRY(st.step())) {
      int64_t direction = BASE_TRY(st.column_int(0));
      int64_t revision = BASE_TRY(st.column_int(1));
      // Also guards the index into seen below, which has just two slots.
      if ((direction != 0 && direction != 1) || revision < 0) return invalid();
      (direction == 0 ? s.inbound_revision : s.outbound_revision) = revision;
      seen[direction] = true;
    }
  }
  // Both directions need a revision row; a missing one is reported as an error instead of passing
  // as revision 0.
  if (!seen[0] || !seen[1]) return invalid();
  auto st = BASE_TRY(sql::prepare(
      conn, "SELECT direction, capability FROM pairing_capability_grants WHERE device_id = ?1 ORDER BY direction, capability",
      text));
  while (BASE_TRY(st.step())) {
    int64_t direction = BASE_TRY(st.column_int(0));
    auto cap = protocol::capability_from_code(BASE_TRY(st.column_int(1)));
    // One unknown capability code fails the whole read, so a partial grant list is not returned.
    if (!cap || (direction != 0 && direction != 1)) return invalid();
    (direction == 0 ? s.inbound_grants : s.outbound_grants).push_back(*cap);
  }
  return Result(std::move(s));
}

// Returns a stored update only after its bytes match the stored hash, decode as a capability
// update and carry the id asked for; an unknown id gives nothing.
StoreResult<std::optional<StoredCapabilityUpdate>> get_update(Connection& conn, const base::Uuid& update_id) {
  using Result = std::optional<StoredCapabilityUpdate>;
  auto st = BASE_TRY(sql::prepare(conn,
                                  "SELECT record, record_hash, direction, source_envelope_hash FROM capability_updates "
                                  "WHERE update_id = ?1",
                                  update_id));
  if (!BASE_TRY(st.step())) return Result();
  auto record = BASE_TRY(st.column_blob(0));
  auto hash = BASE_TRY(st.column_blob(1));
  auto digest = crypto::sha256(record);
  if (hash != base::Bytes(digest.begin(), digest.end())) return invalid();
  auto content = application_wire::decode_content(record);
  if (!content) return invalid();
  auto* u = std::get_if<CapabilityUpdate>(&*content);
  if (!u || u->update_id != update_id) return invalid();
  StoredCapabilityUpdate out;
  out.update = *u;
  int64_t direction = BASE_TRY(st.column_int(2));
  // Inbound rows must name a 32-byte source envelope hash and outbound rows must have none, as
  // apply_update writes them. Any other direction or combination is refused.
  if (direction == 0) {
    if (st.column_is_null(3)) return invalid();
    auto source = BASE_TRY(st.column_blob(3));
    if (source.size() != 32) return invalid();
    std::array<uint8_t, 32> h{};
    std::copy(source.begin(), source.end(), h.begin());
    out.source_envelope_hash = h;
  } else if (direction != 1 || !st.column_is_null(3)) {
    return invalid();
  }
  out.direction = static_cast<uint8_t>(direction);
  return Result(std::move(out));
}

}  // namespace korvane::storage::capability_update
