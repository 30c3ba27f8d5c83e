// Capability updates and states: revisions, repeats, conflicts, the validity window, outbound
// queueing with its compare-and-set, key removal, and reading back.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/capability.hpp>
#include <korvane/storage/links.hpp>

namespace korvane::storage {
namespace {

using protocol::CapabilityAction;
using testing::outcome;
using testing::uuid;

// Drives capability updates and states through the storage calls on a seeded database, then checks
// the return code, the resulting grants and what a refused call leaves behind. The fixture pairs
// one peer and seeds one conversation; its builders turn a plain update into an inbound or
// outbound request that fits this seed, and a test spoils one property to provoke one refusal.
// Steps inside a test build on each other, because an accepted request moves the revision and,
// when outbound, the sender sequence. Refusals are bracketed by two database dumps that must be
// equal. The time here is the fixture's pairing time, so no result depends on the real clock.
constexpr int64_t kNow = testing::kFixturePairedAt;

class CapabilityTest : public testing::RecordsTest {
 protected:
  CapabilityTest() {
    seed_mls_state();
    // EXPECT rather than ASSERT, because the fatal gtest macros return from the function and
    // cannot be used in a constructor. A failed pairing is reported, but the body still runs.
    EXPECT_TRUE(trust::commit_pairing(conn(), outcome(1)));
    peer_ = outcome(1).device_id;
    me_ = protocol::device_id_from_key(testing::key_of(0x77));
    // The 5 and 3 are the next sender sequence and the MLS epoch that the builders below assume.
    // Change them here and the defaults in inbound() and outbound() must follow.
    seed_conversation(uuid(0xc0), protocol::device_id_text(peer_), 2, 5, 3);
  }
  // The direction only decides who is grantor and who is grantee. The expiry is always exactly one
  // lifetime after creation, so a test moves the whole window by passing another creation time.
  CapabilityUpdate update(uint8_t id, uint64_t revision, Capability cap, bool inbound = true,
                          CapabilityAction action = CapabilityAction::grant, int64_t created = kNow) {
    CapabilityUpdate u;
    u.update_id = uuid(id);
    u.conversation_id = uuid(0xc0);
    u.revision = revision;
    u.created_at_ms = static_cast<uint64_t>(created);
    u.expires_at_ms = u.created_at_ms + kCapabilityLifetimeMs;
    u.grantor = inbound ? peer_ : me_;
    u.grantee = inbound ? me_ : peer_;
    u.capability = cap;
    u.action = action;
    return u;
  }
  // Message id, nonce and sequence all come from one small number, so different ids give
  // admissions that do not collide. The offset of 100 keeps the nonce apart from the message id:
  // message 2 gets uuid(2) and uuid(102).
  ReplayAdmission admission(uint8_t message) {
    ReplayAdmission a;
    a.sender_device_id = protocol::device_id_text(peer_);
    a.recipient_scope = base::Bytes(16, 0xc0);
    a.message_id = uuid(message);
    a.nonce = uuid(static_cast<uint8_t>(message + 100));
    a.sequence = message;
    a.expires_at_ms = kNow + 60000;
    return a;
  }
  InboundCapabilityUpdate inbound(const CapabilityUpdate& u, uint8_t envelope_hash = 1) {
    InboundCapabilityUpdate r;
    // The first byte of the update id seeds the admission, so the message id equals the update id.
    // The checkpoint carries the same byte, which lets a test see whose MLS state was stored last.
    r.admission = admission(u.update_id[0]);
    r.mls_checkpoint = base::Bytes{'u', u.update_id[0]};
    r.update = u;
    r.source_envelope_hash.fill(envelope_hash);
    r.mls_epoch = 3;
    r.local_device_id = me_;
    r.sender_device_id = peer_;
    return r;
  }
  OutboundCapabilityUpdate outbound(const CapabilityUpdate& u, int64_t sequence = 5) {
    OutboundCapabilityUpdate r;
    r.mls_checkpoint = base::Bytes{'q', u.update_id[0]};
    // The fields are set by position, so their order must match the struct. The id and the times
    // are copied from the update to keep the entry and the update in agreement.
    r.entry = StoredOutboxEntry{u.update_id, base::Bytes(30, u.update_id[0]), static_cast<int64_t>(u.created_at_ms),
                                static_cast<int64_t>(u.expires_at_ms), static_cast<int64_t>(u.created_at_ms), 0, false};
    r.update = u;
    r.expected_next_sender_sequence = sequence;
    r.expected_mls_epoch = 3;
    r.local_device_id = me_;
    r.peer_device_id = peer_;
    return r;
  }
  // Unwraps the result and then the optional without checking either, so it is only for a peer
  // known to have a readable state. The absent and damaged cases call load_state directly.
  StoredCapabilityState state() { return **capability_update::load_state(conn(), peer_); }

  DeviceId peer_{}, me_{};
};

TEST_F(CapabilityTest, InboundUpdatesFollowTheirRevision) {
  auto first = inbound(update(1, 1, Capability::camera));
  EXPECT_EQ(*capability_update::apply_inbound_update(conn(), first, kNow), 0);
  EXPECT_EQ(state().inbound_revision, 1);
  // Message and clipboard were already granted by the pairing; the update adds only camera.
  EXPECT_EQ(state().inbound_grants,
            (std::vector<Capability>{Capability::message, Capability::clipboard, Capability::camera}));
  EXPECT_EQ(checkpoint(), "u\x01");
  EXPECT_EQ(*capability_update::apply_inbound_update(conn(), first, kNow), 1);  // same envelope again

  // Out of order: nothing but the envelope and the MLS state.
  auto skipped = inbound(update(2, 3, Capability::lock));
  // The stored revision is 1, so 2 must come next and 3 is answered with code 2. Revision 2 stays
  // free, which the refusals below rely on.
  EXPECT_EQ(*capability_update::apply_inbound_update(conn(), skipped, kNow), 2);
  EXPECT_EQ(state().inbound_revision, 1);
  EXPECT_EQ(checkpoint(), "u\x02");
  EXPECT_TRUE(*replay::was_received(conn(), uuid(2)));

  // Every refusal from here on must leave the database exactly as it is now, including the record
  // of received messages. That is why id 3 can be used again and again.
  std::string before = dump();
  // Same update and same admission, but another envelope hash: this counts as a conflict, not as
  // the harmless repeat above.
  auto other_hash = first;
  other_hash.source_envelope_hash.fill(9);
  EXPECT_EQ(capability_update::apply_inbound_update(conn(), other_hash, kNow).error(),
            StorageError::CapabilityUpdateConflict);
  auto again = inbound(update(3, 2, Capability::camera));  // already granted
  EXPECT_EQ(capability_update::apply_inbound_update(conn(), again, kNow).error(),
            StorageError::CapabilityUpdateConflict);
  // Lock was never granted, since the update that carried it was skipped, so there is nothing to
  // revoke.
  auto revoke_missing = inbound(update(3, 2, Capability::lock, true, CapabilityAction::revoke));
  EXPECT_EQ(capability_update::apply_inbound_update(conn(), revoke_missing, kNow).error(),
            StorageError::CapabilityUpdateConflict);
  auto wrong_epoch = inbound(update(3, 2, Capability::lock));
  // The conversation is at epoch 3.
  wrong_epoch.mls_epoch = 4;
  EXPECT_EQ(capability_update::apply_inbound_update(conn(), wrong_epoch, kNow).error(),
            StorageError::InvalidCapabilityUpdate);
  // The update names this device as grantor although the peer sent it.
  auto swapped = inbound(update(3, 2, Capability::lock, false));
  EXPECT_EQ(capability_update::apply_inbound_update(conn(), swapped, kNow).error(),
            StorageError::InvalidCapabilityUpdate);
  EXPECT_EQ(dump(), before);

  auto stored = **capability_update::get_update(conn(), uuid(1));
  EXPECT_EQ(stored.direction, 0);
  EXPECT_EQ(stored.update, first.update);
  EXPECT_EQ(stored.source_envelope_hash, first.source_envelope_hash);
  // An unknown id gives an empty optional, not an error.
  EXPECT_FALSE(*capability_update::get_update(conn(), uuid(9)));
}

TEST_F(CapabilityTest, ValidityWindowByTheLaterOfBothClocks) {
  // Created now: accepted; a week old: expired.
  EXPECT_EQ(*capability_update::apply_inbound_update(conn(), inbound(update(1, 1, Capability::camera)), kNow), 0);
  std::string before = dump();
  // Created one lifetime ago, it expires exactly at kNow and is already refused, so the expiry
  // instant itself lies outside the window.
  auto old = inbound(update(2, 2, Capability::lock, true, CapabilityAction::grant,
                            kNow - static_cast<int64_t>(kCapabilityLifetimeMs)));
  EXPECT_EQ(capability_update::apply_inbound_update(conn(), old, kNow).error(), StorageError::CapabilityUpdateExpired);
  EXPECT_EQ(dump(), before);
  // The caller's clock runs behind the stored floor: the floor counts.
  auto ahead = inbound(update(3, 2, Capability::lock, true, CapabilityAction::grant, kNow));
  // By the caller's clock alone the update would start 1000 ms in the future. Revision 2 is still
  // free because the expired update stored nothing.
  EXPECT_EQ(*capability_update::apply_inbound_update(conn(), ahead, kNow - 1000), 0);
}

TEST_F(CapabilityTest, OutboundUpdatesAreQueuedOnceAndDropKeysThatLostTheirGrant) {
  auto grant = outbound(update(1, 1, Capability::unlock, false));
  EXPECT_EQ(*capability_update::queue_outbound_update(conn(), grant, kNow), 0);
  // Queueing consumes one sender sequence, 5 to 6. The repeat below does not, as the later request
  // that expects 6 is accepted.
  EXPECT_EQ(count("SELECT next_sender_sequence FROM direct_conversations"), 6);
  EXPECT_TRUE(*outbox::get_entry(conn(), uuid(1)));
  EXPECT_EQ(*capability_update::queue_outbound_update(conn(), grant, kNow), 1);
  EXPECT_EQ((**capability_update::get_update(conn(), uuid(1))).direction, 1);

  std::string before = dump();
  // Sequence 6 is right here, so only the jump from revision 1 to 3 can cause the refusal. The
  // next call turns this round, with the right revision and an old sequence.
  EXPECT_EQ(capability_update::queue_outbound_update(conn(), outbound(update(2, 3, Capability::lock, false), 6), kNow)
                .error(),
            StorageError::CapabilityUpdateConflict);  // not the next revision
  EXPECT_EQ(capability_update::queue_outbound_update(conn(), outbound(update(2, 2, Capability::lock, false), 5), kNow)
                .error(),
            StorageError::InvalidCapabilityUpdate);  // stale sender sequence
  EXPECT_EQ(dump(), before);
  // Once a delivery attempt is recorded, the very same request is no longer taken as a repeat.
  ASSERT_TRUE(outbox::record_attempt(conn(), uuid(1), kNow + 1));
  EXPECT_EQ(capability_update::queue_outbound_update(conn(), grant, kNow).error(),
            StorageError::CapabilityUpdateConflict);

  StoredEnrolledKey key{peer_, true, base::Bytes(kEnrolledKeyBytes, 1), 1, 0, 0};
  ASSERT_TRUE(enrolled_key::put_key(conn(), KeyFamily::Unlock, key));
  ASSERT_TRUE(enrolled_key::put_key(conn(), KeyFamily::Coding, key));
  // Revision 2 and sequence 6 are still the next ones because the refused calls consumed neither.
  // The revoke names only unlock, yet the Coding key goes too; send_file is the only outbound
  // grant left afterwards.
  auto revoke = outbound(update(2, 2, Capability::unlock, false, CapabilityAction::revoke), 6);
  EXPECT_EQ(*capability_update::queue_outbound_update(conn(), revoke, kNow), 0);
  EXPECT_TRUE(enrolled_key::list_keys(conn(), KeyFamily::Unlock)->empty());
  EXPECT_TRUE(enrolled_key::list_keys(conn(), KeyFamily::Coding)->empty());
  EXPECT_EQ(state().outbound_revision, 2);
  EXPECT_EQ(state().outbound_grants, std::vector<Capability>{Capability::send_file});
}

TEST_F(CapabilityTest, InboundStatesReplaceTheInboundGrants) {
  auto make = [&](uint8_t id, uint64_t revision, std::vector<Capability> granted) {
    InboundCapabilityState r;
    r.state.state_id = uuid(id);
    r.state.conversation_id = uuid(0xc0);
    r.state.grantor = peer_;
    r.state.grantee = me_;
    r.state.revision = revision;
    r.state.granted = std::move(granted);
    r.state.created_at_ms = static_cast<uint64_t>(kNow);
    r.state.expires_at_ms = r.state.created_at_ms + kCapabilityLifetimeMs;
    r.admission = admission(id);
    r.mls_checkpoint = base::Bytes{'s', id};
    // The epoch follows the id, so each state carries its own and the stored epoch shows which one
    // was processed last.
    r.mls_epoch = static_cast<int64_t>(id);
    r.local_device_id = me_;
    r.sender_device_id = peer_;
    return r;
  };
  // Revision 4 directly follows 0, and epoch 1 is accepted although the conversation was seeded at
  // 3. Unlike updates, states may skip revisions and bring their own epoch; an empty list clears
  // the grants.
  EXPECT_EQ(*capability_update::apply_inbound_state(conn(), make(1, 4, {}), kNow), 0);
  EXPECT_TRUE(state().inbound_grants.empty());
  EXPECT_EQ(state().inbound_revision, 4);
  // The codes differ from those of updates: here 2 means a repeat and 1 a state that was not
  // applied, while for updates 1 is the repeat and 2 the skipped revision.
  EXPECT_EQ(*capability_update::apply_inbound_state(conn(), make(1, 4, {}), kNow), 2);

  struct Case {
    const char* what;
    InboundCapabilityState r;
  };
  auto swapped = make(3, 9, {});
  std::swap(swapped.state.grantor, swapped.state.grantee);
  // Each case has its own id, so none is mistaken for a repeat. Revision 4 is stale because it
  // equals the stored one; the other two use 9 so that only the named defect can stop them.
  Case refused[] = {{"stale revision", make(2, 4, {Capability::message})},
                    {"grantor and grantee swapped", swapped},
                    {"unsorted list", make(4, 9, {Capability::sync, Capability::message})}};
  for (auto& c : refused) {
    EXPECT_EQ(*capability_update::apply_inbound_state(conn(), c.r, kNow), 1) << c.what;
    // A state that is not applied still moves the conversation to its epoch.
    EXPECT_EQ(count("SELECT mls_epoch FROM direct_conversations"), c.r.mls_epoch) << c.what;
  }
  EXPECT_TRUE(state().inbound_grants.empty());
  // Revision 6 is accepted after two refused states with revision 9, so a refused state does not
  // raise the stored revision.
  EXPECT_EQ(*capability_update::apply_inbound_state(conn(), make(5, 6, {Capability::message, Capability::unlock}), kNow),
            0);
  EXPECT_EQ(state().inbound_grants, (std::vector<Capability>{Capability::message, Capability::unlock}));

  EXPECT_FALSE(*capability_update::load_state(conn(), outcome(9).device_id));
  // With one of the two revision rows gone, loading reports an error instead of assuming revision
  // 0.
  exec("DELETE FROM capability_revisions WHERE direction = 1");
  EXPECT_EQ(capability_update::load_state(conn(), peer_).error(), StorageError::InvalidCapabilityUpdate);
}

}  // namespace
}  // namespace korvane::storage
