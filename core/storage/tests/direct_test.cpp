// Direct conversations: the setup state machine on both sides, repeats, refusals that change
// nothing, closing and reviving, and the validity of stored rows.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/direct.hpp>
#include <korvane/storage/records.hpp>

namespace korvane::storage {
namespace {

using testing::outcome;
using testing::uuid;

constexpr int64_t kNow = testing::kFixturePairedAt;

class DirectTest : public testing::RecordsTest {
 protected:
  // The pairing grants messages in both directions. begin_setup refuses to work once the grants of
  // direction 0 are gone, as a later test shows by deleting them.
  DirectTest() {
    seed_mls_state();
    auto o = outcome(1);
    o.grants = {{kInbound, Capability::message}, {kOutbound, Capability::message}};
    EXPECT_TRUE(trust::commit_pairing(conn(), o));
    peer_ = o.device_id;
    peer_text_ = protocol::device_id_text(peer_);
  }
  // The envelope bytes are just the id repeated 40 times; these tests don't need them to decode.
  // The expiry is 60 seconds after the creation time.
  StoredOutboxEntry entry(uint8_t id, int64_t created = kNow) {
    return StoredOutboxEntry{uuid(id), base::Bytes(40, id), created, created + 60000, created, 0, false};
  }
  // The three ids can be set one by one, so a test can vary a single one. Two calls with the same
  // arguments describe the same setup and count as a repeat while its envelope is queued.
  DirectSetupBegin begin(uint8_t conversation = 0xc0, uint8_t setup = 0x51, uint8_t group = 0x61) {
    DirectSetupBegin b;
    b.conversation_id = uuid(conversation);
    b.group_id = uuid(group);
    b.peer_device_id = peer_;
    b.created_at_ms = kNow;
    b.setup_envelope = entry(setup);
    b.mls_checkpoint = base::Bytes{'b'};
    return b;
  }
  // The scope is built from the conversation number, which is what lets closing a conversation
  // remove its replay entries. Calling this twice with the same numbers gives the same admission,
  // as a resent message would.
  ReplayAdmission admission(uint8_t message, uint8_t conversation = 0xc0) {
    ReplayAdmission a;
    a.sender_device_id = peer_text_;
    a.recipient_scope = base::Bytes(16, conversation);
    a.message_id = uuid(message);
    a.nonce = uuid(static_cast<uint8_t>(message + 100));
    a.sequence = message;
    a.expires_at_ms = kNow + 60000;
    return a;
  }
  // The defaults answer the setup that begin() queues by default, conversation 0xc0 with setup
  // message 0x51. The evidence byte fills the whole hash, so evidence 2 stands for a different
  // acknowledgement.
  DirectSetupCompletion completion(uint8_t ack = 0x71, uint8_t evidence = 1) {
    DirectSetupCompletion c;
    c.admission = admission(ack);
    c.mls_checkpoint = base::Bytes{'c'};
    c.conversation_id = uuid(0xc0);
    c.setup_message_id = uuid(0x51);
    c.evidence_hash.fill(evidence);
    c.mls_epoch = 1;
    c.updated_at_ms = kNow + 10;
    c.peer_device_id = peer_;
    return c;
  }
  // The acknowledgement id is 0x80 plus the setup number, 0xd2 for setup 0x52, because an
  // acknowledgement with the same id as the admitted message is refused. The setup number must
  // stay below 0x80 or the sum no longer fits in a byte.
  DirectSetupAccept accept(uint8_t conversation = 0xc0, uint8_t setup = 0x52, uint8_t group = 0x62) {
    DirectSetupAccept a;
    a.admission = admission(setup, conversation);
    a.ack_envelope = entry(0x80 + setup, kNow + 5);
    a.conversation_id = uuid(conversation);
    a.group_id = uuid(group);
    a.mls_epoch = 1;
    a.next_sender_sequence = 1;
    a.created_at_ms = kNow;
    a.peer_device_id = peer_;
    a.mls_checkpoint = base::Bytes{'a'};
    a.bootstrap_metadata = base::Bytes{'m'};
    return a;
  }
  // The conversation must exist, since the optional is dereferenced without a check.
  SetupState state() { return (*direct::get_conversation(conn(), uuid(0xc0)))->setup_state; }

  DeviceId peer_{};
  std::string peer_text_;
};

TEST_F(DirectTest, InitiatorSetsUpThenCompletesOnce) {
  // The returned flag tells a repeat from new work: false means the call wrote the setup, true
  // means it found the same one already there. complete_setup and accept_setup use the flag in the
  // same way.
  EXPECT_FALSE(*direct::begin_setup(conn(), begin(), kNow));
  EXPECT_EQ(state(), SetupState::SettingUp);
  EXPECT_EQ(checkpoint(), "b");
  EXPECT_TRUE(*direct::begin_setup(conn(), begin(), kNow));  // repeat while queued

  std::string before = dump();
  // The conversation is the same but the setup envelope has id 0x53 where 0x51 is queued, so this
  // is a conflict and not a repeat.
  EXPECT_EQ(direct::begin_setup(conn(), begin(0xc0, 0x53), kNow).error(), StorageError::DirectConversationConflict);
  // Here the acknowledgement carries the id of the setup message itself, which makes the input
  // invalid whatever is stored. The next case is well formed but names setup 0x59, which was not
  // begun, and so conflicts with the stored row.
  EXPECT_EQ(direct::complete_setup(conn(), completion(0x51), kNow).error(), StorageError::InvalidDirectConversation);
  auto wrong_setup = completion();
  wrong_setup.setup_message_id = uuid(0x59);
  EXPECT_EQ(direct::complete_setup(conn(), wrong_setup, kNow).error(), StorageError::DirectConversationConflict);
  EXPECT_EQ(dump(), before);

  EXPECT_FALSE(*direct::complete_setup(conn(), completion(), kNow));
  auto c = **direct::get_conversation(conn(), uuid(0xc0));
  EXPECT_EQ(c.setup_state, SetupState::Established);
  EXPECT_EQ(c.mls_epoch, 1);
  // The evidence hash is kept as a record of its own, 32 bytes of value 1 here. A later completion
  // with the same acknowledgement id but other evidence is thereby a conflict, while the identical
  // one is a repeat.
  EXPECT_EQ(*records::get(conn(), direct::setup_ack_key(uuid(0xc0))), base::Bytes(32, 1));
  EXPECT_TRUE(*direct::complete_setup(conn(), completion(), kNow));
  EXPECT_EQ(direct::complete_setup(conn(), completion(0x71, 2), kNow).error(), StorageError::DirectConversationConflict);
  EXPECT_EQ(**direct::find_conversation_by_peer(conn(), peer_), c);
}

TEST_F(DirectTest, ResponderEstablishesAndRevivesUnderANewId) {
  EXPECT_FALSE(*direct::accept_setup(conn(), accept(), kNow));
  EXPECT_EQ(state(), SetupState::Established);
  EXPECT_TRUE(*direct::accept_setup(conn(), accept(), kNow));
  // The message is inserted directly so that there is a child row to follow when the conversation
  // changes its id further down.
  exec("INSERT INTO direct_messages (message_id, conversation_id, sender_device_id, created_at_ms, body, direction, "
       "delivery_state, mls_epoch, mls_checkpoint_hash) VALUES (x'" + base::hex_encode(uuid(9)) + "', x'" +
       base::hex_encode(uuid(0xc0)) + "', 'me', 1, 'kept', 0, 1, 0, zeroblob(32))");

  std::string before = dump();
  EXPECT_EQ(direct::accept_setup(conn(), accept(0xc0, 0x53, 0x63), kNow).error(),
            StorageError::DirectConversationConflict);  // open conversation
  auto same_ids = accept();
  same_ids.ack_envelope.message_id = same_ids.admission.message_id;
  EXPECT_EQ(direct::accept_setup(conn(), same_ids, kNow).error(), StorageError::InvalidDirectConversation);
  EXPECT_EQ(dump(), before);

  // The first close reports a change, the second reports none, and an unknown id is an error.
  // Closing also deletes the replay entries scoped to the conversation.
  EXPECT_TRUE(*direct::close_conversation(conn(), uuid(0xc0), kNow + 20));
  EXPECT_FALSE(*direct::close_conversation(conn(), uuid(0xc0), kNow + 30));
  EXPECT_EQ(count("SELECT count(*) FROM replay_entries WHERE recipient_scope = x'" + base::hex_encode(uuid(0xc0)) + "'"),
            0);
  EXPECT_EQ(direct::close_conversation(conn(), uuid(0xee), kNow).error(), StorageError::Database);

  // Joined again under another id: the closed conversation moves there with its messages.
  EXPECT_FALSE(*direct::accept_setup(conn(), accept(0xd0, 0x54, 0x64), kNow));
  EXPECT_FALSE(*direct::get_conversation(conn(), uuid(0xc0)));
  EXPECT_EQ((*direct::get_conversation(conn(), uuid(0xd0)))->setup_role, SetupRole::Responder);
  EXPECT_EQ(count("SELECT count(*) FROM direct_messages WHERE conversation_id = x'" + base::hex_encode(uuid(0xd0)) +
                  "'"),
            1);
  // The conversation id is also referenced from the message table, so a move that missed a child
  // row would leave a dangling reference and print a line here.
  EXPECT_EQ(cli_query("PRAGMA foreign_key_check;"), "");
}

// The joiner's own pending setup is closed inside the acceptance: a refused acceptance leaves it
// open with its queued setup envelope; an accepted one closes it and revives it under the new id.
TEST_F(DirectTest, AcceptanceClosesThePendingConversationInItsOwnTransaction) {
  ASSERT_FALSE(*direct::begin_setup(conn(), begin(0xc0, 0x51), kNow));
  std::string before = dump();
  auto refused = accept(0xd0, 0x54, 0x64);
  refused.close_first = {uuid(0xc0)};
  // The acknowledgement expires one millisecond before now. The failure has to undo the close of
  // 0xc0 as well, which the dump comparison below confirms.
  refused.ack_envelope.expires_at_ms = kNow - 1;  // the outbox entry fails its check
  EXPECT_EQ(direct::accept_setup(conn(), refused, kNow).error(), StorageError::InvalidDirectConversation);
  auto expired = accept(0xd0, 0x54, 0x64);
  expired.close_first = {uuid(0xc0)};
  expired.admission.expires_at_ms = kNow - 400000;
  EXPECT_EQ(direct::accept_setup(conn(), expired, kNow).error(), StorageError::ReplayExpired);
  // The expired admission's own writes stay.
  exec("DELETE FROM replay_entries; DELETE FROM runtime_metadata WHERE key = 'clock_floor_ms'");
  EXPECT_EQ(dump(), before);

  auto ok = accept(0xd0, 0x54, 0x64);
  ok.close_first = {uuid(0xc0)};
  EXPECT_FALSE(*direct::accept_setup(conn(), ok, kNow));
  EXPECT_FALSE(*direct::get_conversation(conn(), uuid(0xc0)));
  EXPECT_EQ((*direct::get_conversation(conn(), uuid(0xd0)))->setup_state, SetupState::Established);
  // One row remains: the old conversation was revived under the new id, not kept beside a second
  // one. The checkpoint is now the acceptance's "a" in place of the "b" saved by begin_setup.
  EXPECT_EQ(count("SELECT count(*) FROM direct_conversations"), 1);
  EXPECT_EQ(checkpoint(), "a");
}

TEST_F(DirectTest, BeginRevivesOnlyAClosedConversationWithTheSameId) {
  ASSERT_FALSE(*direct::begin_setup(conn(), begin(), kNow));
  ASSERT_TRUE(direct::close_conversation(conn(), uuid(0xc0), kNow + 1));
  // An initiator cannot move its closed conversation to another id; only an acceptance does that.
  // The same id with a new setup envelope is allowed and returns false, as new work.
  EXPECT_EQ(direct::begin_setup(conn(), begin(0xc1, 0x55), kNow).error(), StorageError::DirectConversationConflict);
  EXPECT_FALSE(*direct::begin_setup(conn(), begin(0xc0, 0x57), kNow));
  EXPECT_EQ(state(), SetupState::SettingUp);
  // The repeat after the envelope left the outbox is no repeat.
  exec("DELETE FROM outbox");
  EXPECT_EQ(direct::begin_setup(conn(), begin(0xc0, 0x57), kNow).error(), StorageError::DirectConversationConflict);

  // Without the grant nothing happens.
  exec("DELETE FROM pairing_capability_grants WHERE direction = 0");
  // The peer still has conversation 0xc0, yet the error is the one for invalid input and not the
  // conflict seen above.
  EXPECT_EQ(direct::begin_setup(conn(), begin(0xc2, 0x56, 0x66), kNow).error(), StorageError::InvalidDirectConversation);
}

TEST_F(DirectTest, ListsAndRowValidity) {
  ASSERT_FALSE(*direct::begin_setup(conn(), begin(), kNow));
  // Limits from 1 to 4096 are accepted. Others are an error and are not clamped.
  EXPECT_EQ(direct::list_conversations(conn(), 0).error(), StorageError::InvalidDirectConversation);
  EXPECT_EQ(direct::list_conversations(conn(), 4097).error(), StorageError::InvalidDirectConversation);
  EXPECT_EQ(direct::list_conversations(conn(), 4096)->size(), 1u);
  for (const char* broken : {"setup_state = 0", "setup_state = 3", "setup_message_id = NULL"}) {
    // Each damaged row lives inside a savepoint, so the next case starts from the good row again.
    // ROLLBACK TO undoes the change but leaves the savepoint open, hence the RELEASE after it. One
    // bad row makes the whole list fail; it is not skipped.
    exec(std::string("SAVEPOINT s; UPDATE direct_conversations SET ") + broken);
    EXPECT_EQ(direct::get_conversation(conn(), uuid(0xc0)).error(), StorageError::InvalidDirectConversation) << broken;
    EXPECT_EQ(direct::list_conversations(conn(), 10).error(), StorageError::InvalidDirectConversation) << broken;
    exec("ROLLBACK TO s; RELEASE s;");
  }
}

}  // namespace
}  // namespace korvane::storage
