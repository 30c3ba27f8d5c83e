// Two of our nodes behind separate address translators meet through a js-libp2p circuit relay
// in the public segment (tests/peers/p2p/relay.mjs), and with hole punching on they end on a
// direct QUIC connection with the relayed one closed; without it they stay relayed.
#include <p2p/dcutr.hpp>
#include <p2p/host.hpp>
#include <p2p/identify.hpp>

#include "nat_netns.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/wait.h>

#include <optional>

namespace p2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint16_t kPort = 4001;
constexpr uint16_t kRelayPort = 4101;

Multiaddr at(const char* ip, uint16_t port = kPort) {
  return *Multiaddr::parse(std::string("/ip4/") + ip + "/udp/" + std::to_string(port) + "/quic-v1");
}

// The js relay, started inside the public namespace; gone with the object.
class JsRelay {
 public:
  explicit JsRelay(const std::string& ns) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    json opts = {{"role", "relay"}, {"relayListen", {at(nat_test::kRelayIp, kRelayPort).to_string()}}};
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(90);
      dup2(out[1], 1);
      close(out[0]);
      dup2(in[0], 0);  // no commands are sent; the relay stops when this pipe closes
      close(in[1]);
      if (chdir(KORVANE_PEERS_DIR) != 0) _exit(126);
      std::string arg = opts.dump();
      execl(KORVANE_NODE, "node", "--import", "./p2p/polyfill.mjs", "p2p/relay.mjs", arg.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    fd_ = out[0];
    stdin_ = in[1];
    // The first line is {"event":"ready","peer":...}.
    std::string line;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fd_, &c, 1) != 1) break;
      if (c != '\n') {
        line += c;
        continue;
      }
      auto j = json::parse(line, nullptr, false);
      line.clear();
      if (j.is_object() && j.value("event", "") == "ready") {
        peer_ = j["peer"].get<std::string>();
        break;
      }
    }
  }
  ~JsRelay() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    if (stdin_ >= 0) close(stdin_);
  }
  bool ok() const { return !peer_.empty(); }
  // "<relay>/p2p/R/p2p-circuit"
  Multiaddr circuit() const {
    return *Multiaddr::parse(at(nat_test::kRelayIp, kRelayPort).to_string() + "/p2p/" + peer_ + "/p2p-circuit");
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int stdin_ = -1;
  std::string peer_;
};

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
    JsRelay relay(sites.pub);
    ASSERT_TRUE(relay.ok()) << "js relay did not start";
    Node a(sites.ha, hole_punching), b(sites.hb, hole_punching);
    ASSERT_TRUE(a.ok() && b.ok());

    for (Node* n : {&a, &b}) {
      auto r = n->thread.call([&] { return n->host->listen(relay.circuit()); });
      ASSERT_TRUE(r) << r.error().message();
    }
    for (Node* n : {&a, &b})
      ASSERT_TRUE(n->thread.wait_for([&] { return n->reserved || !n->lost_reservation.empty(); }, 10s) && n->reserved)
          << n->thread.call([&] { return n->lost_reservation; });

    // a reaches b through the relay; b, which receives the relayed connection, starts the upgrade.
    std::optional<Result<ConnectionInfo>> dialled;
    a.thread.call([&] {
      a.host->dial(relay.circuit().with_peer(b.id), [&](Result<ConnectionInfo> r) { dialled = std::move(r); });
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
