// Direct messages between two devices with their acknowledgements, repeats answered from the
// store, and a delivery the store refused that is received again after the rebuild.
#include <korvane/mls/direct.hpp>

#include "harness.hpp"

namespace korvane::mls_testing {
namespace {

using mls_service::Failure;

// Sends direct messages between two paired devices through their workers, carrying the envelopes
// by hand. A send returns an envelope, receiving it stores the message and returns an
// acknowledgement envelope, and applying that updates the sender's stored copy. Requests are
// repeated to show that the store answers them without doing the work twice. The pair must be
// started and a conversation established first. The builder here uses id + 1 for the nonce, so
// callers space their ids, and sets the expiry ten minutes after creation.
mls_service::SendDirectMessage message(const base::Uuid& conversation, uint8_t id, std::string body) {
  mls_service::SendDirectMessage m;
  m.body = std::move(body);
  m.conversation_id = conversation;
  m.message_id = uuid(id);
  m.nonce = uuid(uint8_t(id + 1));
  m.created_at_ms = wall_ms();
  m.expires_at_ms = m.created_at_ms + 600000;
  return m;
}

TEST(MlsDirect, MessagesAcknowledgementsAndTheirRepeats) {
  Pair p;
  // The lambda is called at once and its coroutine reads p through the closure on every resume.
  // The closure lives until this full expression ends, so the call must stay inside run's
  // argument.
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    auto hello = message(conversation, 0x20, std::string(65536, 'h'));
    auto sent = co_await mls_service::send_direct_message(p.a.h(), hello);
    EXPECT_TRUE(sent);
    EXPECT_FALSE(sent->repeated);
    auto again = co_await mls_service::send_direct_message(p.a.h(), hello);
    EXPECT_TRUE(again->repeated);
    EXPECT_EQ(again->envelope, sent->envelope);
    // A known message id with another body is refused, not answered as a repeat.
    auto changed = hello;
    changed.body = "other";
    EXPECT_EQ((co_await mls_service::send_direct_message(p.a.h(), changed)).error(), Failure::Invalid);
    // The body must hold 1 to 65536 bytes: the 65536 above are accepted, while 0 and 65537 are
    // refused.
    for (std::string body : {std::string(), std::string(65537, 'x')}) {
      auto bad = message(conversation, 0x30, body);
      EXPECT_EQ((co_await mls_service::send_direct_message(p.a.h(), bad)).error(), Failure::Invalid);
    }

    // Refused before anything is opened: an ack id equal to the message's, an ack expiring first,
    // another sender.
    auto in = delivery(p.a, sent->envelope, 0x40);
    // Each case alters one field of a copy, so the original stays valid for the real delivery.
    auto same_id = in;
    same_id.ack_message_id = uuid(0x20);
    EXPECT_EQ((co_await mls_service::receive_direct_message(p.b.h(), same_id)).error(), Failure::Invalid);
    auto early = in;
    // One millisecond before the message's own expiry is already too early for the
    // acknowledgement.
    early.ack_expires_at_ms = hello.expires_at_ms - 1;
    EXPECT_EQ((co_await mls_service::receive_direct_message(p.b.h(), early)).error(), Failure::Invalid);
    auto stranger = in;
    stranger.sender_device_id = p.b.id;
    EXPECT_EQ((co_await mls_service::receive_direct_message(p.b.h(), stranger)).error(), Failure::Invalid);

    // Not a repeat, so the refused attempts recorded nothing under this message id.
    auto received = co_await mls_service::receive_direct_message(p.b.h(), in);
    EXPECT_TRUE(received);
    EXPECT_FALSE(received->repeated);
    auto twice = co_await mls_service::receive_direct_message(p.b.h(), in);
    EXPECT_TRUE(twice->repeated);
    EXPECT_EQ(twice->ack_envelope, received->ack_envelope);
    auto stored = co_await storage_owner::get_direct_message(*p.b.owner, uuid(0x20));
    EXPECT_EQ((*stored)->body, hello.body);
    EXPECT_EQ((*stored)->direction, 1);

    // The acknowledgement was made by b, so b is the sender that a has to expect.
    mls_service::ApplyDeliveryAck ack{received->ack_envelope, wall_ms(), p.b.id};
    auto applied = co_await mls_service::apply_delivery_ack(p.a.h(), ack);
    EXPECT_TRUE(applied);
    EXPECT_FALSE(applied->repeated);
    EXPECT_EQ(applied->message_id, uuid(0x20));
    auto repeated = co_await mls_service::apply_delivery_ack(p.a.h(), ack);
    EXPECT_TRUE(repeated->repeated);
    auto outbound = co_await storage_owner::get_direct_message(*p.a.owner, uuid(0x20));
    EXPECT_EQ((*outbound)->delivery_state, 2);

    // The reply goes the other way and advances b's sequence past the acknowledgement.
    auto reply = message(conversation, 0x50, "back");
    auto back = co_await mls_service::send_direct_message(p.b.h(), reply);
    // Decoded only to read the sequence; a still receives the same envelope below.
    auto e = wire::decode_envelope(back->envelope, wall_ms(), wire::kMaxEnvelopeBytes);
    EXPECT_EQ(e->replay.sequence, 2u);  // 0 the setup acknowledgement, 1 the delivery acknowledgement
    auto got = delivery(p.b, back->envelope, 0x60);
    EXPECT_TRUE(co_await mls_service::receive_direct_message(p.a.h(), got));
    co_await p.stop();
  }());
}

TEST(MlsDirect, ADeliveryTheStoreRefusedIsReceivedAgainAfterTheRebuild) {
  Pair p;
  run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto conversation = co_await establish(p);
    auto m = message(conversation, 0x20, "once");
    auto sent = co_await mls_service::send_direct_message(p.a.h(), m);
    auto in = delivery(p.a, sent->envelope, 0x40);
    // Set only after setup and sending are done, so that the failures hit this delivery alone.
    p.b.faults->fail_request = request_index<rq::DirectMessages>();
    p.b.faults->fail_times = 2;  // the lookup reads; the write fails
    auto lookup_ok = co_await mls_service::receive_direct_message(p.b.h(), in);
    // Cleared before the retry, so that no failure left over can hit it.
    p.b.faults->fail_times = 0;
    EXPECT_FALSE(lookup_ok);
    // The opened key came back with the rebuild: the message opens again.
    auto received = co_await mls_service::receive_direct_message(p.b.h(), in);
    EXPECT_TRUE(received);
    // EXPECT_TRUE carries on after a failure, and ASSERT_TRUE can't be used because its plain
    // return isn't allowed in a coroutine.
    if (received) {
      // False shows that the failed attempt stored no message; otherwise this would be answered as
      // a repeat.
      EXPECT_FALSE(received->repeated);
    }
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::mls_testing
