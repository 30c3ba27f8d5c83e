// Two of our nodes behind separate address translators meet through a js-libp2p circuit relay
// in the public segment (tests/peers/p2p/relay.mjs), and with hole punching on they end on a
// direct QUIC connection with the relayed one closed; without it they stay relayed.
#include <p2p/dcutr.hpp>
#include <p2p/host.hpp>
#include <p2p/identify.hpp>

#include "js_netns.hpp"
#include "nat_netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace p2p {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 4001;
constexpr uint16_t kRelayPort = 4101;

Multiaddr at(const char* ip, uint16_t port = kPort) {
  return *Multiaddr::parse(std::string("/ip4/") + ip + "/udp/" + std::to_string(port) + "/quic-v1");
}

// "<relay>/p2p/R/p2p-circuit" of the js relay in the public segment.
Multiaddr circuit_of(const nat_test::JsNode& relay) {
  return *Multiaddr::parse(at(nat_test::kRelayIp, kRelayPort).to_string() + "/p2p/" + relay.peer() + "/p2p-circuit");
}

// One of our nodes: QUIC on 0.0.0.0:4001, identify, and hole punching when switched on.
struct Node {
  nat_test::NsThread thread;
  std::unique_ptr<Host> host;
  std::unique_ptr<Identify> identify;
  std::unique_ptr<dcutr::Service> service;
  std::vector<dcutr::Outcome> outcomes;
  bool reserved = false;
  std::string lost_reservation;
  PeerId id;

  Node(const std::string& ns, bool hole_punching) : thread(ns) {
    if (!thread.ok()) return;
    thread.call([&] {
      auto key = Ed25519KeyPair::generate();
      if (!key) return;
      auto h = Host::create(thread.io(), std::move(*key));
      if (!h || !(*h)->listen(at("0.0.0.0"))) return;
      auto idf = Identify::create(**h);
      if (!idf) return;
      identify = std::move(*idf);
      if (hole_punching) {
        auto svc = dcutr::Service::create(**h, {}, identify.get());
        if (!svc) return;
        service = std::move(*svc);
        service->on_outcome([this](const dcutr::Outcome& o) { outcomes.push_back(o); });
      }
      (*h)->events().new_listen_address = [this](ListenerId, const Multiaddr& a) {
        for (const auto& c : a.components())
          if (c.code == proto::p2p_circuit) reserved = true;
      };
      (*h)->events().listener_closed = [this](ListenerId, const Error& e) { lost_reservation = e.message(); };
      host = std::move(*h);
      id = host->peer_id();
    });
  }
  ~Node() {
    if (thread.ok()) thread.call([&] {
      service.reset();
      identify.reset();
      host.reset();
    });
    thread.stop();
  }
  bool ok() const { return host != nullptr; }

  // Connections with a peer: (relayed, remote address).
  std::vector<std::pair<bool, std::string>> with(const PeerId& peer) {
    return thread.call([&] {
      std::vector<std::pair<bool, std::string>> out;
      for (const auto& c : host->connections())
        if (c.peer == peer) out.emplace_back(dcutr::is_relayed(c), c.remote.to_string());
      return out;
    });
  }
};

// Polls from the test thread (pred may call into the nodes' threads).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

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

    for (Node* n : {&a, &b}) {
      auto r = n->thread.call([&] { return n->host->listen(circuit_of(relay)); });
      ASSERT_TRUE(r) << r.error().message();
    }
    for (Node* n : {&a, &b})
      ASSERT_TRUE(n->thread.wait_for([&] { return n->reserved || !n->lost_reservation.empty(); }, 10s) && n->reserved)
          << n->thread.call([&] { return n->lost_reservation; });

    // a reaches b through the relay; b, which receives the relayed connection, starts the upgrade.
    std::optional<Result<ConnectionInfo>> dialled;
    a.thread.call([&] {
      a.host->dial(circuit_of(relay).with_peer(b.id), [&](Result<ConnectionInfo> r) { dialled = std::move(r); });
    });
    ASSERT_TRUE(a.thread.wait_for([&] { return dialled.has_value(); }, 10s));
    ASSERT_TRUE(a.thread.call([&] { return dialled->has_value(); })) << dialled->error().message();
    EXPECT_TRUE(dcutr::is_relayed(a.thread.call([&] { return **dialled; })));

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
