// Direct messages: outbound and inbound writers with their repeats and conflicts, delivery
// acknowledgements, and paging.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/direct.hpp>

namespace korvane::storage {
namespace {

using testing::outcome;
using testing::uuid;

// The moment the fixture's pairing took place, used as the current time of each call.
constexpr int64_t kNow = testing::kFixturePairedAt;

class MessagesTest : public testing::RecordsTest {
 protected:
  // The MLS state, a peer granted messages in both directions, and a conversation with that peer
  // are set up in turn. The conversation starts at sender sequence 5 and epoch 3, so the first
  // stored message must bring 5, and the builders below all use epoch 3.
  MessagesTest() {
    seed_mls_state();
    auto o = outcome(1);
    o.grants = {{kInbound, Capability::message}, {kOutbound, Capability::message}};
    // An ASSERT returns from the function it stands in, which a constructor does not allow, so
    // this can only be an EXPECT.
    EXPECT_TRUE(trust::commit_pairing(conn(), o));
    peer_ = o.device_id;
    seed_conversation(uuid(0xc0), protocol::device_id_text(peer_), 2, 5, 3);
    me_ = protocol::device_id_from_key(testing::key_of(0x77));
  }
  StoredOutboxEntry entry(uint8_t id, int64_t created = kNow) {
    return StoredOutboxEntry{uuid(id), base::Bytes(40, id), created, created + 60000, created, 0, false};
  }
  // The message and its outbox entry share one id. The checkpoint holds the letter o and the id,
  // so a test can tell which write was the last to replace it.
  OutboundDirectMessage outbound(uint8_t id, int64_t sequence, std::string body = "hello") {
    return OutboundDirectMessage{uuid(id), uuid(0xc0), kNow, me_, std::move(body), entry(id), sequence, 3,
                                 base::Bytes{'o', id}};
  }
  // Everything is derived from the message number, so building the same message twice gives the
  // same admission, as a true repeat needs. The nonce is shifted by 100 to differ from the message
  // id.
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
  InboundDirectMessage inbound(uint8_t id, int64_t sequence) {
    InboundDirectMessage m;
    m.message_id = uuid(id);
    m.conversation_id = uuid(0xc0);
    m.created_at_ms = kNow - 5;
    m.sender_device_id = peer_;
    m.body = "hi back";
    m.admission = admission(id);
    m.mls_checkpoint = base::Bytes{'i', id};
    // The acknowledgement gets an id of its own, 0x40 above the message: message 1 is answered by
    // 0x41.
    m.ack_envelope = entry(static_cast<uint8_t>(id + 0x40));
    m.envelope_hash.fill(id);
    m.expected_sender_sequence = sequence;
    m.mls_epoch = 3;
    return m;
  }
  // ack_id names the acknowledgement itself and message the one it confirms. Another evidence
  // value with the same ids makes a repeat that contradicts the first.
  DirectDeliveryAck ack(uint8_t ack_id, uint8_t message, uint8_t evidence = 1) {
    DirectDeliveryAck a;
    a.admission = admission(ack_id);
    a.mls_checkpoint = base::Bytes{'k'};
    a.message_id = uuid(message);
    a.conversation_id = uuid(0xc0);
    a.evidence_hash.fill(evidence);
    a.mls_epoch = 3;
    a.peer_device_id = peer_;
    return a;
  }
  // Reads without a WHERE clause, which works because the fixture seeds a single conversation.
  int64_t sequence() { return count("SELECT next_sender_sequence FROM direct_conversations"); }
  DeviceId peer_{}, me_{};
};

TEST_F(MessagesTest, OutboundOnceThenAcknowledged) {
  // False means newly stored and true means already there; the other writers here answer the same
  // way.
  EXPECT_FALSE(*direct::store_outbound_message(conn(), outbound(1, 5), kNow));
  EXPECT_EQ(sequence(), 6);
  EXPECT_EQ(checkpoint(), std::string("o\x01"));
  // The conversation now expects 6, yet the repeat with 5 succeeds: a known message is recognised
  // before its sequence is judged.
  EXPECT_TRUE(*direct::store_outbound_message(conn(), outbound(1, 5), kNow));
  std::string before = dump();
  EXPECT_EQ(direct::store_outbound_message(conn(), outbound(1, 5, "other"), kNow).error(),
            StorageError::DirectMessageConflict);
  EXPECT_EQ(direct::store_outbound_message(conn(), outbound(2, 4), kNow).error(), StorageError::InvalidDirectMessage);
  // The sequence 6 is the right one here, so the sender is the only reason for the refusal.
  auto from_peer = outbound(2, 6);
  from_peer.sender_device_id = peer_;
  EXPECT_EQ(direct::store_outbound_message(conn(), from_peer, kNow).error(), StorageError::InvalidDirectMessage);
  // The acknowledgement bears the id of the message it confirms, which is refused.
  EXPECT_EQ(direct::apply_delivery_ack(conn(), ack(1, 1), kNow).error(), StorageError::InvalidDirectMessage);
  EXPECT_EQ(dump(), before);

  EXPECT_FALSE(*direct::apply_delivery_ack(conn(), ack(0x31, 1), kNow));
  auto m = **direct::get_message(conn(), uuid(1));
  EXPECT_EQ(m.delivery_state, 2);
  EXPECT_EQ(m.received_ack_message_id, uuid(0x31));
  EXPECT_EQ(**direct::find_message_by_ack(conn(), uuid(0x31)), m);
  EXPECT_TRUE(*direct::apply_delivery_ack(conn(), ack(0x31, 1), kNow));
  // The same acknowledgement id with different evidence is a conflict, not a repeat.
  EXPECT_EQ(direct::apply_delivery_ack(conn(), ack(0x31, 1, 2), kNow).error(), StorageError::DirectMessageConflict);

  // A failed message takes no acknowledgement.
  ASSERT_FALSE(*direct::store_outbound_message(conn(), outbound(2, 6), kNow));
  // Sets the failed state directly in the table, so the acknowledgement meets a message that is
  // otherwise fit to receive one.
  exec("UPDATE direct_messages SET delivery_state = 8 WHERE message_id = x'" + base::hex_encode(uuid(2)) + "'");
  before = dump();
  EXPECT_EQ(direct::apply_delivery_ack(conn(), ack(0x32, 2), kNow).error(), StorageError::InvalidDirectMessage);
  EXPECT_EQ(dump(), before);
}

TEST_F(MessagesTest, InboundWithItsAcknowledgement) {
  EXPECT_FALSE(*direct::store_inbound_message(conn(), inbound(1, 5), kNow));
  // Storing an inbound message moves the sender sequence on as well, so inbound and outbound
  // writes draw on one counter.
  EXPECT_EQ(sequence(), 6);
  auto m = **direct::get_message(conn(), uuid(1));
  EXPECT_EQ(m.direction, 1);
  EXPECT_EQ(m.delivery_state, 2);
  EXPECT_EQ(m.generated_ack_message_id, uuid(0x41));
  // The acknowledgement is queued by the same call that stores the message; the message row keeps
  // its id.
  EXPECT_TRUE(*outbox::get_entry(conn(), uuid(0x41)));
  EXPECT_TRUE(*direct::store_inbound_message(conn(), inbound(1, 5), kNow));
  auto changed = inbound(1, 5);
  changed.body = "edited";
  EXPECT_EQ(direct::store_inbound_message(conn(), changed, kNow).error(), StorageError::DirectMessageConflict);

  std::string before = dump();
  auto same_ids = inbound(2, 6);
  same_ids.ack_envelope.message_id = same_ids.message_id;
  EXPECT_EQ(direct::store_inbound_message(conn(), same_ids, kNow).error(), StorageError::InvalidDirectMessage);
  EXPECT_EQ(direct::store_inbound_message(conn(), inbound(2, 5), kNow).error(), StorageError::InvalidDirectMessage);
  EXPECT_EQ(dump(), before);
  // The refused attempts must not use up the replay admission, or the valid delivery of message 2
  // below would be turned away as a repeat.
  EXPECT_FALSE(*replay::was_received(conn(), uuid(2)));  // still fresh afterwards
  EXPECT_FALSE(*direct::store_inbound_message(conn(), inbound(2, 6), kNow));
}

TEST_F(MessagesTest, PagesAreTheNewestOldestFirst) {
  // 250 rows with i from 0 to 249. The integer division gives two rows to each time from 1000 to
  // 1124, and the ids are random, so insertion order can't pass for the right order.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 249) "
       "INSERT INTO direct_messages (message_id, conversation_id, sender_device_id, created_at_ms, body, direction, "
       "delivery_state, mls_epoch, mls_checkpoint_hash) SELECT randomblob(16), x'" +
       base::hex_encode(uuid(0xc0)) + "', '" + protocol::device_id_text(me_) +
       "', 1000 + i / 2, 'm', 0, 0, 0, zeroblob(32) FROM n");
  EXPECT_EQ(direct::list_messages(conn(), uuid(0xc0), 0).error(), StorageError::InvalidDirectMessage);
  EXPECT_EQ(direct::list_messages(conn(), uuid(0xc0), 201).error(), StorageError::InvalidDirectMessage);
  auto page = *direct::list_messages(conn(), uuid(0xc0), 200);
  ASSERT_EQ(page.size(), 200u);
  // The newest 200 rows are i from 50 to 249, and 1000 + 50 / 2 is 1025.
  EXPECT_EQ(page.front().created_at_ms, 1025);
  EXPECT_EQ(page.back().created_at_ms, 1124);
  // The last two rows share time 1124, so their order comes from the id alone.
  EXPECT_LT(page[page.size() - 2].message_id, page.back().message_id);
  // With a limit of 1 the tie at 1124 goes to the greater id, the same row that ends the long
  // page.
  EXPECT_EQ(direct::list_messages(conn(), uuid(0xc0), 1)->front().message_id, page.back().message_id);
}

}  // namespace
}  // namespace korvane::storage
