// The handle's request procedure against a command queue that the test answers (or does not).
#include "test_loop.hpp"

#include <korvane/transport_quic/transport.hpp>

#include <gtest/gtest.h>

namespace korvane::transport_quic {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  test::Loop loop;
  std::optional<async::mpsc::Receiver<TransportCommand>> rx;
  std::optional<TransportHandle> handle;
  std::optional<async::watch::Sender<uint64_t>> w1, w2, w3;

  explicit Fixture(size_t capacity, Duration timeout = 200ms) {
    auto [tx, r] = async::mpsc::channel<TransportCommand>(capacity);
    rx.emplace(std::move(r));
    auto [a, ar] = async::watch::channel<uint64_t>(0);
    auto [b, br] = async::watch::channel<uint64_t>(0);
    auto [c, cr] = async::watch::channel<uint64_t>(0);
    w1.emplace(std::move(a));
    w2.emplace(std::move(b));
    w3.emplace(std::move(c));
    handle.emplace(TransportHandle{std::move(ar), std::move(br), std::move(cr), std::move(tx), timeout});
  }
};

TEST(Handle, FullQueueGivesBusyAndUnansweredGivesTimedOut) {
  Fixture f(1);
  // Nobody answers: the first query times out and leaves its command queued, the next finds
  // the queue full.
  auto first = f.loop.run(f.handle->listen_addresses());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), TransportError::TimedOut);
  auto second = f.loop.run(f.handle->connection_info());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), TransportError::Busy);
  EXPECT_EQ(f.handle->set_network_flag(true).error(), TransportError::Busy);

  // The queued command's reply slot is still there; answering it late is harmless.
  auto cmd = f.rx->try_recv();
  ASSERT_TRUE(cmd);
  auto& la = std::get<command::ListenAddresses>(*cmd);
  EXPECT_FALSE(la.reply.send({}));  // the waiter has gone
  // With the queue free again the fire-and-forget command is sent.
  EXPECT_TRUE(f.handle->set_network_flag(true));
}

TEST(Handle, DroppedReplyAndClosedQueueGiveStopped) {
  Fixture f(4, 5s);
  // A driver that drops the command without answering.
  std::thread dropper([&] { (void)f.rx->blocking_recv(); });
  auto r = f.loop.run(f.handle->is_connected(PeerId{}));
  dropper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::Stopped);

  f.rx->close();
  TransportHandle clone = *f.handle;
  auto q = f.loop.run(clone.connecting_devices());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), TransportError::Stopped);
  EXPECT_EQ(clone.dial_member(PeerId{}).error(), TransportError::Stopped);
}

TEST(Handle, ReplacePeerTableChecksBeforeSending) {
  Fixture f(4);
  std::vector<TrustedDevice> many(kMaxTrustedDevices + 1);
  auto r = f.loop.run(f.handle->replace_peer_table(many));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::Config);
  auto key = identity::generate_secret();
  TrustedDevice wrong{key->public_key(), {}};
  r = f.loop.run(f.handle->replace_peer_table({wrong}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::UnknownPeer);
  EXPECT_EQ(f.rx->try_recv().error(), async::ChannelError::Empty);
}

TEST(Handle, DroppedArmedAckRejectsAndAcknowledgedAckDoesNot) {
  Fixture f(4);
  { InboundAck ack(1s, f.handle->commands, 7, MessageId{}); }
  auto cmd = f.rx->try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(std::get<command::RejectInbound>(*cmd).inbound_id, 7u);

  {
    InboundAck ack(100ms, f.handle->commands, 8, MessageId{1});
    InboundAck moved(std::move(ack));
    auto r = f.loop.run(moved.acknowledge());
    EXPECT_EQ(r.error(), TransportError::TimedOut);
  }
  cmd = f.rx->try_recv();
  ASSERT_TRUE(cmd);
  auto& a = std::get<command::AckInbound>(*cmd);
  EXPECT_EQ(a.inbound_id, 8u);
  EXPECT_EQ(a.message_id, MessageId{1});
  EXPECT_EQ(f.rx->try_recv().error(), async::ChannelError::Empty);
}

}  // namespace
}  // namespace korvane::transport_quic
