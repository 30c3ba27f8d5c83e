// The hole-punching exchange against @libp2p/dcutr on a connection through a js-libp2p relay,
// in both roles: when the js node dials us through the relay we start the exchange, when we
// dial it the js node starts. Either way the peers swap addresses, meet on a direct QUIC
// connection and we close the relayed one. Everything runs in one namespace whose loopback
// holds addresses that count as globally reachable (both sides ignore private ones).
#include "../integration/js_netns.hpp"
#include "../integration/punch_node.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p {
namespace {

using namespace std::chrono_literals;
using nat_test::eventually;
using nat_test::quic_at;
using nlohmann::json;

constexpr const char* kRelayIp = "11.78.0.1";
constexpr const char* kJsIp = "11.78.0.2";
constexpr const char* kOurIp = "11.78.0.3";
constexpr uint16_t kRelayPort = 4101;
constexpr uint16_t kJsPort = 4102;

struct Ours : nat_test::PunchNode {
  explicit Ours(const std::string& ns) : PunchNode(ns, quic_at(kOurIp, 0), true) {}

  // Whether each connection with the peer is relayed.
  std::vector<bool> kinds(const PeerId& peer) {
    std::vector<bool> out;
    for (const auto& c : with(peer)) out.push_back(c.first);
    return out;
  }
};

TEST(HolePunchJs, ExchangeWithLibp2pDcutrEndsDirectInBothRoles) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  struct Case {
    const char* name;
    bool js_dials;  // the js node dials us through the relay, so we start the exchange
  };
  for (const Case& c : {Case{"we start", true}, Case{"js starts", false}}) {
    SCOPED_TRACE(c.name);
    nat_test::FlatNamespace ns({kRelayIp, kJsIp, kOurIp});
    ASSERT_TRUE(ns.ok);
    nat_test::JsNode relay(ns.name, {{"role", "relay"}, {"relayListen", {quic_at(kRelayIp, kRelayPort).to_string()}}});
    ASSERT_TRUE(relay.ok()) << "js relay did not start";
    std::string circuit = quic_at(kRelayIp, kRelayPort).to_string() + "/p2p/" + relay.peer() + "/p2p-circuit";
    nat_test::JsNode js(ns.name, {{"role", "node"},
                                  {"dcutr", true},
                                  {"listen", {quic_at(kJsIp, kJsPort).to_string(), circuit}},
                                  // A node only offers addresses it knows to be reachable.
                                  {"announce", {quic_at(kJsIp, kJsPort).to_string()}}});
    ASSERT_TRUE(js.ok()) << "js node did not start";
    ASSERT_TRUE(js.wait_event("reserved", 15s)) << "js node did not reserve";
    auto js_id = PeerId::parse(js.peer());
    ASSERT_TRUE(js_id);

    Ours ours(ns.name);
    ASSERT_TRUE(ours.ok());
    if (c.js_dials) {
      ASSERT_TRUE(ours.reserve(*Multiaddr::parse(circuit)));
      auto dialled = js.call({{"cmd", "dial"}, {"addr", circuit + "/p2p/" + ours.id.to_string()}});
      ASSERT_TRUE(dialled && (*dialled)["ok"].get<bool>()) << (dialled ? dialled->dump() : "no answer");
      EXPECT_NE((*dialled)["addr"].get<std::string>().find("/p2p-circuit"), std::string::npos)
          << "the js node reached us through the relay";
    } else {
      auto dialled = ours.dial(*Multiaddr::parse(circuit + "/p2p/" + js.peer()));
      ASSERT_TRUE(dialled.has_value());
      ASSERT_TRUE(dialled->has_value()) << dialled->error().message();
    }

    ASSERT_TRUE(ours.thread.wait_for([&] { return !ours.outcomes.empty(); }, 20s));
    auto first = ours.thread.call([&] { return ours.outcomes[0]; });
    EXPECT_TRUE(first.success) << first.reason;
    EXPECT_EQ(first.peer, *js_id);
    // Left: direct connections only, on our side and on the js side.
    EXPECT_TRUE(eventually([&] {
      auto k = ours.kinds(*js_id);
      return !k.empty() && std::find(k.begin(), k.end(), true) == k.end();
    }, 5s)) << "a direct connection, and no relayed one, with the js node";
    EXPECT_TRUE(eventually([&] {
      auto conns = js.call({{"cmd", "connections"}});
      if (!conns) return false;
      bool direct = false;
      for (const auto& cn : (*conns)["connections"]) {
        if (cn["peer"] != ours.id.to_string()) continue;
        if (cn["addr"].get<std::string>().find("/p2p-circuit") != std::string::npos) return false;
        direct = true;
      }
      return direct;
    }, 5s)) << "the js node keeps only direct connections with us";
  }
}

}  // namespace
}  // namespace p2p
