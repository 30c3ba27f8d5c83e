// Two of our transports behind separate address translators, with a js-libp2p circuit relay in
// the public segment as their configured relay. One wants the other without any local way to
// it, so the transport dials through the relay; with hole punching on, the relayed connection is
// upgraded and the devices end on a direct path that carries envelopes. With it off they stay
// relayed. Two transports on one local network, whose relay circuit completes after the direct
// connection that discovery brought, close the circuit and keep envelopes on the direct one.
// Forged discovery answers for a device reached through the relay draw about one direct dial a
// second, wherever they point.
#include <korvane/transport_quic/transport.hpp>
#include "link_watch.hpp"
#include "test_envelope.hpp"

#include "../../../lib/p2p/tests/integration/js_netns.hpp"
#include "../../../lib/p2p/tests/integration/mdns_netns.hpp"
#include "../../../lib/p2p/tests/integration/nat_netns.hpp"
#include "../../../lib/p2p/tests/udp_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <vector>

namespace korvane::transport_quic {
namespace {

using namespace std::chrono_literals;
namespace nat = p2p::nat_test;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> aw) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      done.set_value();
    } else {
      done.set_value(co_await std::move(aw));
    }
  }, asio::detached);
  return result.get();
}

Multiaddr quic_at(const char* ip, uint16_t port) {
  return *Multiaddr::parse(std::string("/ip4/") + ip + "/udp/" + std::to_string(port) + "/quic-v1");
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

uint64_t wall_ms() { return static_cast<uint64_t>(base::system_clock().now_ms()); }

base::Bytes envelope(const identity::IdentityKeyPair& from, uint8_t id) { return test::small_envelope(from.device_id(), id); }

// One transport on a thread inside a host namespace, listening on 0.0.0.0:4001.
struct Side {
  identity::IdentityKeyPair key = *identity::generate_secret();
  nat::NsThread thread;
  std::optional<TransportRuntime> rt;

  explicit Side(const std::string& ns) : thread(ns) {}
  ~Side() {
    if (rt) run_on(thread.io(), rt->wait_stopped());
    thread.stop();
  }
  TransportHandle& h() { return rt->handle; }

  bool start(const identity::IdentityKeyPair& peer, bool hole_punching, bool local_discovery = false) {
    if (!thread.ok()) return false;
    TransportConfig c;
    c.trusted_keys = {{peer.public_key(), peer.device_id()}};
    c.listen_address = quic_at("0.0.0.0", 4001);
    c.local_discovery = local_discovery;
    c.hole_punching = hole_punching;
    c.identity = &key;
    auto r = run_on(thread.io(), transport_quic::start(thread.io(), std::move(c)));
    if (!r) return false;
    rt.emplace(std::move(*r));
    // Every envelope that arrives is accepted.
    asio::co_spawn(thread.io(), [this]() -> asio::awaitable<void> {
      for (;;) {
        auto next = rt->next_inbound();
        auto got = co_await std::move(next);
        if (!got) co_return;
        arrived.push_back(got->connection);
        auto ack = got->ack.acknowledge();
        (void)co_await std::move(ack);
      }
    }, asio::detached);
    return true;
  }
  std::optional<PathKind> path() {
    auto info = run_on(thread.io(), h().connection_info());
    if (!info || info->size() != 1) return std::nullopt;
    return (*info)[0].second;
  }
  bool reserved() {
    auto flags = run_on(thread.io(), h().reachability_flags());
    return flags && flags->reachable_via_relay;
  }
  // The connection record of each envelope that arrived (none for a relayed connection).
  std::vector<std::optional<ConnectionRecord>> received() {
    return thread.call([this] { return arrived; });
  }

 private:
  std::vector<std::optional<ConnectionRecord>> arrived;  // on the thread
};

TEST(TransportHolePunching, RelayedDialBecomesDirectOnlyWithHolePunching) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  for (bool hole_punching : {true, false}) {
    SCOPED_TRACE(hole_punching ? "hole punching on" : "hole punching off");
    nat::NatSites sites;
    ASSERT_TRUE(sites.ok) << sites.failed_step;
    auto relay_address = quic_at(nat::kRelayIp, 4101);
    nat::JsNode relay(sites.pub, {{"role", "relay"}, {"relayListen", {relay_address.to_string()}}});
    ASSERT_TRUE(relay.ok()) << "js relay did not start";
    auto relay_peer = p2p::PeerId::parse(relay.peer());
    ASSERT_TRUE(relay_peer);

    Side a(sites.ha), b(sites.hb);
    ASSERT_TRUE(a.start(b.key, hole_punching));
    ASSERT_TRUE(b.start(a.key, hole_punching));
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      ASSERT_TRUE(self->h().configure_relay(RelayConfig{{relay_address}, *relay_peer}));
      ASSERT_TRUE(self->h().set_network_preference({other->key.device_id()}, true));
    }
    ASSERT_TRUE(eventually([&] { return a.reserved() && b.reserved(); }, 20s)) << "no reservation on the relay";

    // No hint and nothing seen locally: the transport goes through the relay at once.
    ASSERT_TRUE(run_on(a.thread.io(), a.h().ensure_connected(b.key.device_id(), std::nullopt)));
    ASSERT_TRUE(eventually([&] { return a.path().has_value(); }, 15s)) << "no connection through the relay";
    if (hole_punching) {
      EXPECT_TRUE(eventually([&] { return a.path() == PathKind::Direct && b.path() == PathKind::Direct; }, 20s));
      auto sent = run_on(a.thread.io(), a.h().send_envelope(envelope(a.key, 1), std::nullopt, wall_ms(), b.key.device_id()));
      ASSERT_TRUE(sent) << error_text(sent.error());
      EXPECT_EQ(*sent, (MessageId{1, 2, 3}));
      auto records = run_on(a.thread.io(), a.h().connected_devices());
      ASSERT_TRUE(records);
      ASSERT_EQ(records->size(), 1u);
      EXPECT_EQ(p2p::ip_text(records->front().remote_ip), nat::kRouterBIp);
    } else {
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(a.path(), PathKind::Relayed);
      EXPECT_EQ(b.path(), PathKind::Relayed);
      auto sent = run_on(a.thread.io(), a.h().send_envelope(envelope(a.key, 2), std::nullopt, wall_ms(), b.key.device_id()));
      EXPECT_TRUE(sent) << error_text(sent.error());
    }
  }
}

// Two transports on one link, both reserved on a relay in A's namespace; B reaches the relay
// over a slow path (each datagram held 400 ms each way), and A does not hear discovery on the
// link. A is asked to connect to B, of which it knows no address, so it dials through the relay;
// B pairs with A just then (trusts it from now on) and dials it at the address discovery saw.
// The direct connection comes up first, the circuit completes later: it is closed, and the
// envelopes of both go over the direct connection.
TEST(TransportPaths, ACircuitThatCompletesAfterADirectConnectionIsClosedAndEnvelopesStayDirect) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  p2p::mdns::test::NamespacePair ns;
  const std::string nft = "ip netns exec " + ns.a + " nft ";
  ASSERT_TRUE(ns.ok && nat::sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb) &&
              nat::sh(nft + "add table inet kvdeaf") &&
              nat::sh(nft + "'add chain inet kvdeaf in { type filter hook input priority 0; }'") &&
              nat::sh(nft + "add rule inet kvdeaf in udp dport 5353 drop"));
  auto relay_address = quic_at("10.77.0.1", 4101);
  nat::JsNode relay(ns.a, {{"role", "relay"}, {"relayListen", {relay_address.to_string()}}});
  ASSERT_TRUE(relay.ok()) << "js relay did not start";
  auto relay_peer = p2p::PeerId::parse(relay.peer());
  ASSERT_TRUE(relay_peer);
  // Circuits the relay holds open (a hop stream each).
  auto circuits = [&] {
    auto c = relay.call({{"cmd", "connections"}});
    if (!c) return -1;
    int n = 0;
    for (const auto& conn : (*c)["connections"])
      for (const auto& s : conn["streams"]) n += s == "/libp2p/circuit/relay/0.2.0/hop";
    return n;
  };

  Side a(ns.a), b(ns.b);
  // The slow path lives on B's thread, and goes there before the transports stop.
  struct SlowPath {
    Side& side;
    std::optional<p2p::test::Link> link;
    ~SlowPath() { side.thread.call([this] { link.reset(); }); }
  } slow{b, std::nullopt};
  b.thread.call([&] {
    slow.link.emplace(b.thread.io(), asio::ip::udp::endpoint(asio::ip::make_address_v4("10.77.0.1"), 4101), 400ms);
  });
  ASSERT_TRUE(a.start(b.key, false, true));
  ASSERT_TRUE(b.start(a.key, false, true));
  ASSERT_TRUE(run_on(b.thread.io(), b.h().replace_peer_table({})));  // not paired yet
  ASSERT_TRUE(a.h().configure_relay(RelayConfig{{relay_address}, *relay_peer}));
  ASSERT_TRUE(b.h().configure_relay(RelayConfig{{slow.link->address()}, *relay_peer}));
  ASSERT_TRUE(a.h().set_network_preference({b.key.device_id()}, true));
  ASSERT_TRUE(b.h().set_network_preference({}, true));
  ASSERT_TRUE(eventually([&] { return a.reserved() && b.reserved(); }, 20s)) << "no reservation on the relay";
  ASSERT_EQ(a.path(), std::nullopt);

  ASSERT_TRUE(run_on(a.thread.io(), a.h().ensure_connected(b.key.device_id(), std::nullopt)));
  ASSERT_TRUE(run_on(b.thread.io(), b.h().replace_peer_table({TrustedDevice{a.key.public_key(), a.key.device_id()}})));
  ASSERT_TRUE(eventually([&] { return a.path() == PathKind::LocalNetwork && b.path() == PathKind::LocalNetwork; }, 5s))
      << "no direct connection";
  ASSERT_GT(circuits(), 0) << "no circuit through the relay, or one over before the direct connection came";
  // The circuit completes over the slow path (a few of its round trips), and is closed then.
  EXPECT_TRUE(eventually([&] { return circuits() == 0; }, 8s)) << "the circuit stayed open";

  for (uint8_t id = 1; id <= 2; ++id) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto sent = run_on(from->thread.io(),
                         from->h().send_envelope(envelope(from->key, id), std::nullopt, wall_ms(), to->key.device_id()));
      ASSERT_TRUE(sent) << error_text(sent.error());
    }
  }
  for (auto [side, from_ip] : {std::pair{&a, "10.77.0.2"}, std::pair{&b, "10.77.0.1"}}) {
    auto got = side->received();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& record : got) {
      EXPECT_TRUE(record.has_value()) << "an envelope from " << from_ip << " came over the relay";
      if (record) {
        EXPECT_EQ(p2p::ip_text(record->remote_ip), from_ip);
      }
    }
  }
}

// A device reached only through the relay, named by forged discovery answers on A's link (32
// addresses that last a second, once a second, each found anew at every answer), all of them off
// the link (router A's outer address, a subnet A has no address in): A dials it directly at about
// one of those addresses a second, and less often once several dials have gone unanswered, and
// the device stays on the relay.
TEST(TransportPaths, ForgedAnswersForADeviceReachedThroughTheRelayDrawAboutOneDialASecondOffTheLinkToo) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  nat::NatSites sites;
  ASSERT_TRUE(sites.ok) << sites.failed_step;
  auto relay_address = quic_at(nat::kRelayIp, 4101);
  nat::JsNode relay(sites.pub, {{"role", "relay"}, {"relayListen", {relay_address.to_string()}}});
  ASSERT_TRUE(relay.ok()) << "js relay did not start";
  auto relay_peer = p2p::PeerId::parse(relay.peer());
  ASSERT_TRUE(relay_peer);
  Side a(sites.ha), b(sites.hb);
  ASSERT_TRUE(a.start(b.key, false, true));
  ASSERT_TRUE(b.start(a.key, false));
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    ASSERT_TRUE(self->h().configure_relay(RelayConfig{{relay_address}, *relay_peer}));
    ASSERT_TRUE(self->h().set_network_preference({other->key.device_id()}, true));
  }
  ASSERT_TRUE(eventually([&] { return a.reserved() && b.reserved(); }, 20s)) << "no reservation on the relay";
  ASSERT_TRUE(run_on(a.thread.io(), a.h().ensure_connected(b.key.device_id(), std::nullopt)));
  ASSERT_TRUE(eventually([&] { return a.path() == PathKind::Relayed; }, 15s)) << "no connection through the relay";

  // Where the answers point: router A's outer address.
  std::vector<std::pair<std::string, uint16_t>> at;
  std::vector<Multiaddr> announced;
  for (uint16_t k = 0; k < 32; ++k) {
    at.emplace_back(nat::kRouterAIp, 46000 + k);
    announced.push_back(quic_at(nat::kRouterAIp, 46000 + k));
  }
  nat::NsThread router(sites.ra);
  ASSERT_TRUE(router.ok());
  auto targets = router.call([&] { return std::make_unique<test::DialsArriving>(at); });
  ASSERT_TRUE(targets->ok());
  auto answer = p2p::mdns::build_response(*peer_id_from_identity_key(b.key.public_key()), "forged", announced, 1s);
  ASSERT_TRUE(answer);
  const auto first = std::chrono::steady_clock::now();
  auto forger = std::make_unique<test::QueriesOnTheLink>(sites.ra, "192.168.1.1", nat::kHostIp, *answer, 1000ms);
  ASSERT_TRUE(forger->ok());
  // Answers for 10 s, then 2 s for what they started to show.
  for (auto end = first + 10s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms))
    (void)targets->dials();
  forger.reset();
  for (auto end = first + 12s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms))
    (void)targets->dials();
  size_t dials = 0;
  for (size_t n : targets->dials()) dials += n;
  std::fprintf(stderr, "direct dials drawn by 10 s of forged answers off the link, in 12 s: %zu\n", dials);
  EXPECT_GE(dials, 1u) << "a device reached through the relay is no longer dialled where discovery found it";
  EXPECT_LE(dials, 12u);
  EXPECT_EQ(a.path(), PathKind::Relayed);
}

}  // namespace
}  // namespace korvane::transport_quic
