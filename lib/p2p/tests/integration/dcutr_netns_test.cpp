// Hole punching through two address translators that drop unsolicited packets (namespaces made
// by the test, see nat_netns.hpp). A dial from one site reaches the other only when the other
// side sends its random packets from its listening socket toward the dialler at the same time.
#include <p2p/dcutr.hpp>
#include <p2p/host.hpp>

#include "nat_netns.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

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

// A plain datagram forwarder in the public segment, standing in for a relay: it passes packets
// between the first two addresses that write to it, so a QUIC connection between the two sites
// can run through it once both have written to it (which opens their translators toward it).
class Forwarder {
 public:
  explicit Forwarder(const std::string& ns) : thread_(ns) {
    if (!thread_.ok()) return;
    thread_.call([&] {
      asio::error_code ec;
      sock_.emplace(thread_.io());
      sock_->open(asio::ip::udp::v4(), ec);
      sock_->bind(asio::ip::udp::endpoint(asio::ip::make_address(nat_test::kRelayIp), kForwarderPort), ec);
      ok_ = !ec;
      if (ok_) receive();
    });
  }
  ~Forwarder() {
    if (thread_.ok()) thread_.call([&] { sock_.reset(); });
    thread_.stop();
  }
  bool ok() const { return ok_; }
  static constexpr uint16_t kForwarderPort = 9000;

 private:
  void receive() {
    sock_->async_receive_from(asio::buffer(buf_), from_, [this](const asio::error_code& ec, size_t n) {
      if (ec) return;
      if (std::find(peers_.begin(), peers_.end(), from_) == peers_.end() && peers_.size() < 2) peers_.push_back(from_);
      for (const auto& p : peers_) {
        asio::error_code ignored;
        if (p != from_ && std::find(peers_.begin(), peers_.end(), from_) != peers_.end())
          sock_->send_to(asio::buffer(buf_.data(), n), p, 0, ignored);
      }
      receive();
    });
  }

  nat_test::NsThread thread_;
  std::optional<asio::ip::udp::socket> sock_;
  std::array<uint8_t, 2048> buf_{};
  asio::ip::udp::endpoint from_;
  std::vector<asio::ip::udp::endpoint> peers_;
  bool ok_ = false;
};

// The whole upgrade through the translators: a connection that runs through the forwarder
// (counted as relayed) carries the exchange; b, which received it, punches after half the
// measured round trip while a dials, and both end on a direct connection between the two
// translated addresses, with the forwarded one closed on both sides.
TEST(HolePunchThroughTranslators, UpgradesAForwardedConnectionToADirectOne) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  nat_test::NatSites sites;
  ASSERT_TRUE(sites.ok) << sites.failed_step;
  Forwarder fwd(sites.pub);
  ASSERT_TRUE(fwd.ok());
  HostConfig cfg;
  Node a(sites.ha, cfg), b(sites.hb, cfg);
  ASSERT_TRUE(a.ok() && b.ok());
  Multiaddr via = *Multiaddr::parse(std::string("/ip4/") + nat_test::kRelayIp + "/udp/" +
                                    std::to_string(Forwarder::kForwarderPort) + "/quic-v1");
  auto through_forwarder = [via](const ConnectionInfo& c) { return c.remote == via; };
  std::vector<dcutr::Outcome> a_out, b_out;
  auto start = [&](Node& n, const char* wan_ip, std::vector<dcutr::Outcome>& out) {
    n.thread.call([&] {
      dcutr::Config dc;
      dc.relayed = through_forwarder;
      dc.candidates = [wan_ip] { return std::vector<Multiaddr>{at(wan_ip)}; };
      auto svc = dcutr::Service::create(*n.host, dc);
      ASSERT_TRUE(svc);
      n.service = std::move(*svc);
      n.service->on_outcome([&](const dcutr::Outcome& o) { out.push_back(o); });
    });
  };
  start(a, nat_test::kRouterAIp, a_out);
  start(b, nat_test::kRouterBIp, b_out);
  // b writes to the forwarder first, from its listening socket; then a connects through it.
  b.thread.call([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.host->send_datagram(*via.quic_address(), base::as_bytes("hello")));
  });
  std::this_thread::sleep_for(100ms);
  std::optional<Result<ConnectionInfo>> dialled;
  a.thread.call([&] { a.host->dial(via, [&](Result<ConnectionInfo> r) { dialled = std::move(r); }, b.id); });
  ASSERT_TRUE(a.thread.wait_for([&] { return dialled.has_value(); }, 8000ms));
  ASSERT_TRUE(a.thread.call([&] { return dialled->has_value(); })) << dialled->error().message();

  ASSERT_TRUE(b.thread.wait_for([&] { return !b_out.empty(); }, 15000ms));
  ASSERT_TRUE(a.thread.wait_for([&] { return !a_out.empty(); }, 5000ms));
  EXPECT_TRUE(b.thread.call([&] { return b_out[0].success; })) << b_out[0].reason;
  EXPECT_TRUE(a.thread.call([&] { return a_out[0].success; })) << a_out[0].reason;
  auto only_direct = [](Node& n, const char* peer_wan) {
    return n.thread.wait_for([&] {
      auto cs = n.host->connections();
      return cs.size() == 1 && cs[0].remote == at(peer_wan);
    }, 5000ms);
  };
  EXPECT_TRUE(only_direct(a, nat_test::kRouterBIp)) << "a keeps only the direct connection to b's translated address";
  EXPECT_TRUE(only_direct(b, nat_test::kRouterAIp)) << "b keeps only the direct connection to a's translated address";
}

}  // namespace
}  // namespace p2p
