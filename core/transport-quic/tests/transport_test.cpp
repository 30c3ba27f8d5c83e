// Two (or three) of our transports on loopback: start, the gate, envelopes with their
// acknowledgements, refusals and expiry, local envelopes, and the table and connection commands.
#include "test_loop.hpp"

#include <korvane/transport_quic/transport.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace korvane::transport_quic {
namespace {

using namespace std::chrono_literals;

Multiaddr loopback() { return *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"); }

uint64_t wall_ms() { return static_cast<uint64_t>(base::system_clock().now_ms()); }

struct Node {
  identity::IdentityKeyPair key = *identity::generate_secret();
  TrustedDevice trusted() const { return {key.public_key(), key.device_id()}; }
  PeerId peer() const { return *peer_id_from_identity_key(key.public_key()); }
  std::optional<TransportRuntime> rt;
  TransportHandle& h() { return rt->handle; }

  TransportConfig config(std::vector<TrustedDevice> trust, Duration request_timeout = 5s) const {
    TransportConfig c;
    c.trusted_keys = std::move(trust);
    c.listen_address = loopback();
    c.local_discovery = false;
    c.identity = &key;
    c.request_timeout = request_timeout;
    return c;
  }
};

base::Bytes envelope(const Node& from, wire::ContentType type = wire::ContentType::mls_application,
                     wire::RouteClass route = wire::RouteClass::async_small,
                     protocol::Recipient to = protocol::Recipient::to_conversation({7}), size_t size = 64,
                     uint8_t id = 1) {
  wire::EnvelopeV1 e;
  e.id = {id, 2, 3};
  e.sender = from.key.device_id();
  e.recipient = to;
  e.route_class = route;
  e.content_type = type;
  e.ciphertext = base::Bytes(size, 0xee);
  e.created_at_ms = wall_ms();
  e.expires_at_ms = e.created_at_ms + 3'600'000;
  return *wire::encode_envelope_from_slice(e);
}

MessageId id_of(uint8_t id) { return MessageId{id, 2, 3}; }

class TwoTransports : public ::testing::Test {
 protected:
  void start_pair(Duration a_timeout = 5s, Duration b_timeout = 5s) {
    auto ra = loop.run(start(loop.io, a.config({b.trusted()}, a_timeout)));
    ASSERT_TRUE(ra) << error_text(ra.error());
    a.rt.emplace(std::move(*ra));
    auto rb = loop.run(start(loop.io, b.config({a.trusted()}, b_timeout)));
    ASSERT_TRUE(rb) << error_text(rb.error());
    b.rt.emplace(std::move(*rb));
  }
  void TearDown() override {
    for (Node* n : {&a, &b, &c})
      if (n->rt) loop.run(n->rt->wait_stopped());
  }
  // B's address, given to A as a hint.
  Multiaddr b_address() { return b.rt->listen_address; }

  asio::awaitable<TransportResult<MessageId>> send_a_to_b(base::Bytes env) {
    co_return co_await a.h().send_envelope(std::move(env), b_address(), wall_ms(), b.key.device_id());
  }

  test::Loop loop;
  Node a, b, c;
};

TEST_F(TwoTransports, StartChecksItsConfiguration) {
  struct Case {
    const char* name;
    std::function<void(TransportConfig&)> change;
    TransportError want;
  } cases[] = {
      {"zero start timeout", [](auto& c) { c.start_timeout = 0s; }, TransportError::Config},
      {"request timeout over 60 s", [](auto& c) { c.request_timeout = 60s + 1ns; }, TransportError::Config},
      {"no command places", [](auto& c) { c.command_capacity = 0; }, TransportError::Config},
      {"inbound queue too long", [](auto& c) { c.inbound_capacity = 4097; }, TransportError::Config},
      {"too many devices", [](auto& c) { c.trusted_keys.resize(4097); }, TransportError::Config},
      {"key and device differ", [&](auto& c) { c.trusted_keys = {{a.key.public_key(), b.key.device_id()}}; },
       TransportError::UnknownPeer},
      {"no address to listen on", [](auto& c) { c.listen_address = *Multiaddr::parse("/ip4/192.0.2.1/udp/0/quic-v1"); },
       TransportError::ListenFailed},
  };
  for (const auto& k : cases) {
    auto cfg = a.config({});
    k.change(cfg);
    auto r = loop.run(start(loop.io, std::move(cfg)));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.want) << k.name;
  }
  // 60 s exactly is accepted; the listen address is a concrete one on the bound port.
  auto cfg = a.config({}, 60s);
  auto r = loop.run(start(loop.io, std::move(cfg)));
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_TRUE(r->listen_address.quic_address().has_value());
  EXPECT_NE(r->listen_address.quic_address()->port, 0);
  EXPECT_TRUE(r->ephemeral_port);
  EXPECT_EQ(r->mdns_state, MdnsState::Off);
  loop.run(r->wait_stopped());
}

// Start and stop many times in a row, on loopback and on the wildcard address (IPv6 second
// listener included): the set-up, the first listen address and the shut-down never meet the
// node's callbacks half-way, each start reports its address once and answers, and each stop
// ends the driver.
TEST(StartAndStop, ManyTimesInARow) {
  for (const char* address : {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/0.0.0.0/udp/0/quic-v1"}) {
    SCOPED_TRACE(address);
    test::Loop loop;
    Node n;
    for (int i = 0; i < 50; ++i) {
      auto cfg = n.config({});
      cfg.listen_address = *Multiaddr::parse(address);
      auto r = loop.run(start(loop.io, std::move(cfg)));
      ASSERT_TRUE(r) << i << ": " << error_text(r.error());
      ASSERT_TRUE(r->listen_address.quic_address().has_value());
      EXPECT_NE(r->listen_address.quic_address()->port, 0);
      auto addrs = loop.run(r->handle.listen_addresses());
      ASSERT_TRUE(addrs) << i;
      EXPECT_NE(std::find(addrs->begin(), addrs->end(), r->listen_address), addrs->end()) << i;
      loop.run(r->wait_stopped());
      auto after = loop.run(r->handle.listen_addresses());
      ASSERT_FALSE(after) << i;
      EXPECT_EQ(after.error(), TransportError::Stopped) << i;
    }
  }
}

TEST_F(TwoTransports, EnvelopeIsAcknowledgedOnceTheKernelTakesIt) {
  start_pair();
  auto sent = std::make_shared<transport_quic::test::Handoff<TransportResult<MessageId>>>();
  asio::co_spawn(loop.io, [&, sent]() -> asio::awaitable<void> {
    auto r = co_await send_a_to_b(envelope(a));
    *sent = std::move(r);
  }, asio::detached);

  auto got = loop.run(b.rt->next_inbound());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender_device, a.key.device_id());
  EXPECT_EQ(got->envelope.id, id_of(1));
  ASSERT_TRUE(got->connection);
  EXPECT_EQ(got->connection->device, a.key.device_id());
  EXPECT_EQ(got->connection->remote_ip.ip[0], 127);
  EXPECT_FALSE(sent->has_value());  // the sender waits for the kernel's answer
  auto ack = loop.run(got->ack.acknowledge());
  EXPECT_TRUE(ack);
  // A second acknowledgement of the same envelope finds nothing.
  auto again = loop.run([&]() -> asio::awaitable<TransportResult<void>> {
    using R = TransportResult<void>;
    auto [tx, rx] = async::oneshot::channel<R>();
    command::AckInbound cmd{got->ack.message_id(), got->ack.inbound_id(), std::move(tx)};
    (void)b.h().try_send_command(std::move(cmd));
    auto w = rx.recv();
    auto r = co_await std::move(w);
    co_return r ? *r : R(base::unexpected(TransportError::Stopped));
  }());
  EXPECT_EQ(again.error(), TransportError::Stopped);

  for (int i = 0; i < 500 && !sent->has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent->has_value());
  ASSERT_TRUE(**sent) << error_text((**sent).error());
  EXPECT_EQ(***sent, id_of(1));

  // The connection is known on both sides, by its path and its record.
  auto info = loop.run(a.h().connection_info());
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ((*info)[0], std::make_pair(b.key.device_id(), PathKind::LocalNetwork));
  auto recs = loop.run(b.h().connected_devices());
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].device, a.key.device_id());
  EXPECT_EQ(*loop.run(a.h().peer_of_device(b.key.device_id())), b.peer());
  EXPECT_EQ(*loop.run(a.h().device_of_peer(b.peer())), b.key.device_id());
  EXPECT_EQ(*loop.run(a.h().is_connected(b.peer())), true);
  EXPECT_FALSE(loop.run(a.h().listen_addresses())->empty());
}

TEST_F(TwoTransports, RefusedAndExpiredEnvelopesAnswerBusy) {
  // B's kernel answer deadline is 1 s; A waits up to 5 s.
  start_pair(5s, 1s);
  auto sent = std::make_shared<transport_quic::test::Handoff<TransportResult<MessageId>>>();
  asio::co_spawn(loop.io, [&, sent]() -> asio::awaitable<void> {
    auto r = co_await send_a_to_b(envelope(a));
    *sent = std::move(r);
  }, asio::detached);
  {
    auto got = loop.run(b.rt->next_inbound());
    ASSERT_TRUE(got);
    // Dropped unanswered: the armed guard refuses it.
  }
  for (int i = 0; i < 500 && !sent->has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ((**sent).error(), TransportError::Busy);

  // Held but never answered: the expiry sweep refuses it after B's request timeout.
  sent->reset();
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(loop.io, [&, sent]() -> asio::awaitable<void> {
    auto r = co_await send_a_to_b(envelope(a, wire::ContentType::mls_application, wire::RouteClass::async_small,
                                           protocol::Recipient::to_conversation({7}), 64, 2));
    *sent = std::move(r);
  }, asio::detached);
  auto held = loop.run(b.rt->next_inbound());
  ASSERT_TRUE(held);
  for (int i = 0; i < 500 && !sent->has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent->has_value());
  // Not delivered: the sweep refuses it, or B's exchange time limit (the same 1 s) ends the
  // exchange first.
  ASSERT_FALSE(**sent);
  EXPECT_TRUE((**sent).error() == TransportError::Busy || (**sent).error() == TransportError::Failed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // Once the sweep has run, the kernel's late answer finds the envelope gone.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(loop.run(held->ack.acknowledge()).error(), TransportError::Stopped);
}

TEST_F(TwoTransports, AFullInboundQueueRefusesAtOnce) {
  auto ra = loop.run(start(loop.io, a.config({b.trusted()})));
  ASSERT_TRUE(ra);
  a.rt.emplace(std::move(*ra));
  auto cfg = b.config({a.trusted()});
  cfg.inbound_capacity = 1;
  auto rb = loop.run(start(loop.io, std::move(cfg)));
  ASSERT_TRUE(rb);
  b.rt.emplace(std::move(*rb));

  auto first = std::make_shared<transport_quic::test::Handoff<TransportResult<MessageId>>>();
  asio::co_spawn(loop.io, [&, first]() -> asio::awaitable<void> {
    auto r = co_await send_a_to_b(envelope(a));
    *first = std::move(r);
  }, asio::detached);
  // The kernel has not taken the first one: the second finds the queue full and is refused
  // well before any time limit.
  bool queued = false;
  for (int i = 0; i < 500 && !queued; ++i) {
    auto info = loop.run(b.h().connection_info());
    queued = info && !info->empty();
    if (!queued) std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto second = loop.run(send_a_to_b(envelope(a, wire::ContentType::mls_application, wire::RouteClass::async_small,
                                              protocol::Recipient::to_conversation({7}), 64, 2)));
  EXPECT_EQ(second.error(), TransportError::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto got = loop.run(b.rt->next_inbound());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->envelope.id, id_of(1));
  EXPECT_TRUE(loop.run(got->ack.acknowledge()));
  for (int i = 0; i < 500 && !first->has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(***first, id_of(1));
}

TEST_F(TwoTransports, SenderSideChecksRefuseAtOnce) {
  start_pair();
  struct Case {
    const char* name;
    base::Bytes env;
    DeviceId to;
    TransportError want;
  } cases[] = {
      {"unknown recipient", envelope(a), c.key.device_id(), TransportError::UnknownPeer},
      {"not an envelope", base::Bytes{1, 2, 3}, b.key.device_id(), TransportError::InvalidEnvelope},
      {"another device's envelope", envelope(c), b.key.device_id(), TransportError::InvalidEnvelope},
      {"device recipient",
       envelope(a, wire::ContentType::mls_application, wire::RouteClass::async_small,
                protocol::Recipient::to_device(b.key.device_id())),
       b.key.device_id(), TransportError::InvalidEnvelope},
      {"pairing content", envelope(a, wire::ContentType::pairing), b.key.device_id(), TransportError::InvalidEnvelope},
      {"interactive route, not session control",
       envelope(a, wire::ContentType::mls_application, wire::RouteClass::interactive_reliable), b.key.device_id(),
       TransportError::InvalidEnvelope},
      // 1.2 MB of bytes above 23 take 2.4 MB as the request's array of integers.
      {"request over the receiver's limit",
       envelope(a, wire::ContentType::mls_application, wire::RouteClass::async_small,
                protocol::Recipient::to_conversation({7}), 1'200'000),
       b.key.device_id(), TransportError::InvalidEnvelope},
  };
  for (auto& k : cases) {
    auto r = loop.run(a.h().send_envelope(k.env, std::nullopt, wall_ms(), k.to));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.want) << k.name;
  }
  // Session control on the interactive route goes through; so does a 700 kB envelope.
  auto sent = std::make_shared<transport_quic::test::Handoff<TransportResult<MessageId>>>();
  asio::co_spawn(loop.io, [&, sent]() -> asio::awaitable<void> {
    auto r = co_await send_a_to_b(envelope(a, wire::ContentType::session_control, wire::RouteClass::interactive_reliable,
                                           protocol::Recipient::to_conversation({7}), 700'000, 9));
    *sent = std::move(r);
  }, asio::detached);
  auto got = loop.run(b.rt->next_inbound());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->envelope.ciphertext.size(), 700'000u);
  EXPECT_TRUE(loop.run(got->ack.acknowledge()));
  for (int i = 0; i < 500 && !sent->has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ(***sent, id_of(9));
}

TEST_F(TwoTransports, GateKeepsUntrustedPeersOff) {
  start_pair();
  // C trusts B, but B does not trust C.
  auto rc = loop.run(start(loop.io, c.config({b.trusted()})));
  ASSERT_TRUE(rc);
  c.rt.emplace(std::move(*rc));
  auto r = loop.run(c.h().send_envelope(envelope(c), b_address(), wall_ms(), b.key.device_id()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::Failed);
  EXPECT_TRUE(loop.run(b.h().connected_devices())->empty());

  // A bare node sees the gate's refusal text.
  transport_quic::test::Handoff<p2p::Result<p2p::ConnectionInfo>> dialled;
  std::unique_ptr<p2p::Host> bare;
  asio::post(loop.io, [&] {
    bare = std::move(*p2p::Host::create(loop.io, *p2p::Ed25519KeyPair::generate()));
    bare->dial(b_address().with_peer(b.peer()), [&](p2p::Result<p2p::ConnectionInfo> d) { dialled = std::move(d); });
  });
  for (int i = 0; i < 1000 && !dialled.has_value(); ++i) std::this_thread::sleep_for(10ms);
  bool closed_with_text = false;
  if (dialled.has_value() && *dialled) {
    // The dial may complete before the refusal arrives; the connection is then closed.
    for (int i = 0; i < 500; ++i) {
      bool gone = loop.run([&]() -> asio::awaitable<bool> { co_return bare->connections().empty(); }());
      if (gone) {
        closed_with_text = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  } else if (dialled.has_value()) {
    closed_with_text = true;
  }
  EXPECT_TRUE(closed_with_text);
  loop.run([&]() -> asio::awaitable<void> {
    bare.reset();
    co_return;
  }());
}

TEST_F(TwoTransports, LocalEnvelopesNeedALocalConnectionAndTheReceiversRules) {
  start_pair();
  // No connection yet: refused at once.
  auto none = loop.run(a.h().send_local_envelope(envelope(a, wire::ContentType::session_control), std::nullopt,
                                                 wall_ms(), b.key.device_id()));
  EXPECT_EQ(none.error(), TransportError::Failed);
  ASSERT_TRUE(loop.run(a.h().ensure_connected(b.key.device_id(), b_address())));
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    auto info = loop.run(a.h().connection_info());
    up = info && !info->empty();
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up);
  // Not session control, or to a device rather than a conversation: the receiver would refuse it.
  EXPECT_EQ(loop.run(a.h().send_local_envelope(envelope(a), std::nullopt, wall_ms(), b.key.device_id())).error(),
            TransportError::Failed);
  EXPECT_EQ(loop.run(a.h().send_local_envelope(envelope(a, wire::ContentType::session_control, wire::RouteClass::async_small,
                                                        protocol::Recipient::to_device(b.key.device_id())),
                                               std::nullopt, wall_ms(), b.key.device_id()))
                .error(),
            TransportError::Failed);

  auto sent = std::make_shared<transport_quic::test::Handoff<TransportResult<MessageId>>>();
  asio::co_spawn(loop.io, [&, sent]() -> asio::awaitable<void> {
    auto r = co_await a.h().send_local_envelope(envelope(a, wire::ContentType::session_control), std::nullopt,
                                                wall_ms(), b.key.device_id());
    *sent = std::move(r);
  }, asio::detached);
  auto got = loop.run(b.rt->next_inbound());
  ASSERT_TRUE(got);
  EXPECT_TRUE(loop.run(got->ack.acknowledge()));
  for (int i = 0; i < 500 && !sent->has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ(***sent, id_of(1));
}

TEST_F(TwoTransports, ReplacingThePeerTableAndStopping) {
  start_pair();
  ASSERT_TRUE(loop.run(a.h().replace_peer_table({})));
  EXPECT_EQ(loop.run(a.h().send_envelope(envelope(a), b_address(), wall_ms(), b.key.device_id())).error(),
            TransportError::UnknownPeer);
  EXPECT_EQ(*loop.run(a.h().peer_of_device(b.key.device_id())), std::nullopt);
  ASSERT_TRUE(loop.run(a.h().replace_peer_table({b.trusted()})));
  EXPECT_EQ(*loop.run(a.h().peer_of_device(b.key.device_id())), b.peer());

  // After the driver has stopped, a kept clone reports Stopped everywhere.
  TransportHandle kept = a.h();
  loop.run(a.rt->wait_stopped());
  a.rt.reset();
  EXPECT_EQ(loop.run(kept.connection_info()).error(), TransportError::Stopped);
  EXPECT_EQ(loop.run(kept.send_envelope(envelope(a), std::nullopt, wall_ms(), b.key.device_id())).error(),
            TransportError::Stopped);
  EXPECT_EQ(kept.set_network_flag(true).error(), TransportError::Stopped);
  auto flags = loop.run(b.h().reachability_flags());
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->relay_connected);
}

// On the node's thread the driver takes an awaited command as soon as it is queued, behind what
// was queued before it: a flag queued without waiting is set by the time the query behind it is
// answered, and the last of several settings wins.
TEST_F(TwoTransports, CommandsAwaitedOnTheNodesThreadKeepTheQueueOrder) {
  start_pair();
  for (bool restrict : {true, false, true}) {
    auto flags = loop.run([&]() -> asio::awaitable<TransportResult<ReachabilityFlags>> {
      if (!a.h().set_network_flag(!restrict) || !a.h().set_network_flag(restrict))
        co_return base::unexpected(TransportError::Busy);
      co_return co_await a.h().reachability_flags();
    }());
    ASSERT_TRUE(flags) << restrict;
    EXPECT_EQ(flags->restrict_paths, restrict);
  }
}

}  // namespace
}  // namespace korvane::transport_quic
