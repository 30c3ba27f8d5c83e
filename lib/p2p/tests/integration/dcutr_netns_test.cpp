// Hole punching through two address translators that drop unsolicited packets (namespaces made
// by the test, see nat_netns.hpp). A dial from one site reaches the other only when the other
// side sends its random packets from its listening socket toward the dialler at the same time.
#include <p2p/dcutr.hpp>
#include <p2p/host.hpp>

#include "nat_netns.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace p2p {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 4001;

// A node on its own thread inside a host namespace, listening on 0.0.0.0:4001.
struct Node {
  nat_test::NsThread thread;
  std::unique_ptr<Host> host;
  std::unique_ptr<dcutr::Service> service;
  PeerId id;

  Node(const std::string& ns, HostConfig cfg) : thread(ns) {
    if (!thread.ok()) return;
    thread.call([&] {
      auto key = Ed25519KeyPair::generate();
      if (!key) return;
      auto h = Host::create(thread.io(), std::move(*key), cfg);
      if (!h) return;
      if (!(*h)->listen(*Multiaddr::parse("/ip4/0.0.0.0/udp/" + std::to_string(kPort) + "/quic-v1"))) return;
      host = std::move(*h);
      id = host->peer_id();
    });
  }
  ~Node() {
    if (thread.ok()) thread.call([&] {
      service.reset();
      host.reset();
    });
    thread.stop();
  }
  bool ok() const { return host != nullptr; }
};

Multiaddr at(const char* ip) { return *Multiaddr::parse(std::string("/ip4/") + ip + "/udp/" + std::to_string(kPort) + "/quic-v1"); }

TEST(HolePunchThroughTranslators, ADialGetsThroughOnlyWhileThePeerPunches) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  struct Case {
    const char* name;
    bool punch;
  };
  for (const Case& c : {Case{"dial and punch at once", true}, Case{"dial alone", false}}) {
    SCOPED_TRACE(c.name);
    nat_test::NatSites sites;
    ASSERT_TRUE(sites.ok) << sites.failed_step;
    HostConfig cfg;
    cfg.handshake_timeout = 3000ms;
    cfg.setup_timeout = 4000ms;
    Node a(sites.ha, cfg), b(sites.hb, cfg);
    ASSERT_TRUE(a.ok() && b.ok());
    size_t b_inbound = 0;
    std::optional<Multiaddr> b_saw;
    b.thread.call([&] {
      b.host->add_established_hook([&](const ConnectionInfo& ci) {
        ++b_inbound;
        b_saw = ci.remote;
      });
      auto svc = dcutr::Service::create(*b.host);
      ASSERT_TRUE(svc);
      b.service = std::move(*svc);
    });
    // Each side does its half at the same moment: b sends random packets toward a's translated
    // address (the port survives translation), a dials b's translated address.
    std::optional<Result<ConnectionInfo>> dialled;
    if (c.punch) {
      asio::post(b.thread.io(), [&] { b.service->punch(a.id, {at(nat_test::kRouterAIp)}, 5000ms); });
    }
    asio::post(a.thread.io(), [&] {
      a.host->dial(at(nat_test::kRouterBIp), [&](Result<ConnectionInfo> r) { dialled = std::move(r); }, b.id);
    });
    ASSERT_TRUE(a.thread.wait_for([&] { return dialled.has_value(); }, 8000ms));
    bool up = a.thread.call([&] { return dialled->has_value(); });
    EXPECT_EQ(up, c.punch) << (up ? "" : dialled->error().message());
    if (c.punch) {
      ASSERT_TRUE(b.thread.wait_for([&] { return b_inbound == 1; }, 3000ms));
      EXPECT_EQ(b.thread.call([&] { return b_saw->to_string(); }), at(nat_test::kRouterAIp).to_string())
          << "b sees a at its translated address";
    } else {
      EXPECT_EQ(b.thread.call([&] { return b_inbound; }), 0u) << "b's translator let an unsolicited dial in";
    }
  }
}

}  // namespace
}  // namespace p2p
