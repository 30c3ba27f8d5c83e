// Two of our nodes behind separate address translators meet through a js-libp2p circuit relay
// in the public segment (tests/peers/p2p/relay.mjs), and with hole punching on they end on a
// direct QUIC connection with the relayed one closed; without it they stay relayed.
#include "js_netns.hpp"
#include "punch_node.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace p2p {
namespace {

using namespace std::chrono_literals;
using nat_test::eventually;

constexpr uint16_t kPort = 4001;
constexpr uint16_t kRelayPort = 4101;

Multiaddr at(const char* ip, uint16_t port = kPort) { return nat_test::quic_at(ip, port); }

// "<relay>/p2p/R/p2p-circuit" of the js relay in the public segment.
Multiaddr circuit_of(const nat_test::JsNode& relay) {
  return *Multiaddr::parse(at(nat_test::kRelayIp, kRelayPort).to_string() + "/p2p/" + relay.peer() + "/p2p-circuit");
}

// One of our nodes: QUIC on 0.0.0.0:4001, identify, and hole punching when switched on.
struct Node : nat_test::PunchNode {
  Node(const std::string& ns, bool hole_punching) : PunchNode(ns, at("0.0.0.0"), hole_punching) {}
};

TEST(HolePunchThroughRelay, NodesBehindTranslatorsEndDirectOnlyWithHolePunching) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  for (bool hole_punching : {true, false}) {
    SCOPED_TRACE(hole_punching ? "hole punching on" : "hole punching off");
    nat_test::NatSites sites;
    ASSERT_TRUE(sites.ok) << sites.failed_step;
    nat_test::JsNode relay(sites.pub, {{"role", "relay"}, {"relayListen", {at(nat_test::kRelayIp, kRelayPort).to_string()}}});
    ASSERT_TRUE(relay.ok()) << "js relay did not start";
    Node a(sites.ha, hole_punching), b(sites.hb, hole_punching);
    ASSERT_TRUE(a.ok() && b.ok());

    for (Node* n : {&a, &b}) ASSERT_TRUE(n->reserve(circuit_of(relay)));

    // a reaches b through the relay; b, which receives the relayed connection, starts the upgrade.
    auto dialled = a.dial(circuit_of(relay).with_peer(b.id));
    ASSERT_TRUE(dialled.has_value());
    ASSERT_TRUE(dialled->has_value()) << dialled->error().message();
    EXPECT_TRUE(dcutr::is_relayed(**dialled));

    const std::string a_direct = at(nat_test::kRouterAIp).to_string(), b_direct = at(nat_test::kRouterBIp).to_string();
    if (hole_punching) {
      ASSERT_TRUE(b.thread.wait_for([&] { return !b.outcomes.empty(); }, 20s));
      ASSERT_TRUE(a.thread.wait_for([&] { return !a.outcomes.empty(); }, 5s));
      EXPECT_TRUE(b.thread.call([&] { return b.outcomes[0].success; })) << b.outcomes[0].reason;
      EXPECT_TRUE(a.thread.call([&] { return a.outcomes[0].success; })) << a.outcomes[0].reason;
      using Conns = std::vector<std::pair<bool, std::string>>;
      EXPECT_TRUE(eventually([&] { return a.with(b.id) == Conns{{false, b_direct}}; }, 5s))
          << "a: only a direct connection to b's translated address";
      EXPECT_TRUE(eventually([&] { return b.with(a.id) == Conns{{false, a_direct}}; }, 5s))
          << "b: only a direct connection to a's translated address";
    } else {
      std::this_thread::sleep_for(3s);
      auto ca = a.with(b.id), cb = b.with(a.id);
      ASSERT_EQ(ca.size(), 1u);
      ASSERT_EQ(cb.size(), 1u);
      EXPECT_TRUE(ca[0].first && cb[0].first) << "the connection stays relayed";
    }
  }
}

}  // namespace
}  // namespace p2p
