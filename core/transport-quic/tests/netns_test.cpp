// Two of our transports in a pair of network namespaces joined by a veth link, each in a process
// of its own: local discovery finds the peer, in this side's subnet or another one of the link,
// and dials it, and envelopes then travel both ways of the exchange; over addresses of the
// Tailnet range the connection's path is Tailnet and goes away while paths are restricted. A listener whose socket the system aborts is opened
// again on its port; an address that appears on an interface dials the devices remembered on that
// network, and its removal closes the connections that used it. Each address discovery sees
// counts on its own: the device counts as on the local network until the last one expires. A
// device that stays away is asked for on the link on the probing schedule, not at every envelope,
// and one whose last connection drops is sought at once, on a schedule started afresh. Forged
// answers for devices that are away draw about one dial a second each, wherever they point.
#include "test_loop.hpp"

#include <async/time.hpp>
#include <korvane/transport_quic/transport.hpp>
#include "link_watch.hpp"
#include "test_envelope.hpp"

#include "../../../lib/p2p/tests/integration/mdns_netns.hpp"

#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace korvane::transport_quic {
namespace {

using namespace std::chrono_literals;
using p2p::mdns::test::NamespacePair;
using p2p::mdns::test::sh;
using p2p::mdns::test::spawn_in;
using p2p::mdns::test::wait_exit;
using test::DialsArriving;
using test::QueriesOnTheLink;

uint64_t wall_ms() { return static_cast<uint64_t>(base::system_clock().now_ms()); }

base::Bytes envelope(const identity::IdentityKeyPair& from, uint8_t id, wire::ContentType type) {
  return test::small_envelope(from.device_id(), id, type);
}

TransportConfig config(const identity::IdentityKeyPair& self, const identity::IdentityKeyPair& peer,
                       const char* listen, bool discovery) {
  TransportConfig c;
  c.trusted_keys = {{peer.public_key(), peer.device_id()}};
  c.listen_address = *Multiaddr::parse(listen);
  c.local_discovery = discovery;
  c.identity = &self;
  return c;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Answers every envelope that arrives until the process is told to stop.
int acknowledge_everything(const identity::IdentityKeyPair& self, const identity::IdentityKeyPair& peer,
                           const char* listen, bool discovery, bool fixed_port) {
  test::Loop loop;
  auto r = loop.run(start(loop.io, config(self, peer, listen, discovery)));
  if (!r) return 20;
  if (fixed_port && r->ephemeral_port) return 21;
  if (discovery && r->mdns_state != MdnsState::Running) return 22;
  for (;;) {
    auto got = loop.run([&]() -> asio::awaitable<std::optional<InboundEnvelopeRecord>> {
      auto next = r->next_inbound();
      auto w = co_await async::with_timeout(std::move(next), std::chrono::seconds(60));
      if (!w) co_return std::nullopt;
      co_return std::move(*w);
    }());
    if (!got) break;
    if (!loop.run(got->ack.acknowledge())) return 23;
  }
  loop.run(r->wait_stopped());
  return 0;
}

// Starts with local discovery on a port the system chooses, waits until discovery has seen the
// peer, then acknowledges envelopes until the one with the given first id byte, and stops.
int discover_then_acknowledge(const identity::IdentityKeyPair& self, const identity::IdentityKeyPair& peer,
                              uint8_t last) {
  test::Loop loop;
  auto r = loop.run(start(loop.io, config(self, peer, "/ip4/0.0.0.0/udp/0/quic-v1", true)));
  if (!r) return 30;
  if (r->mdns_state != MdnsState::Running) return 31;
  if (!eventually([&] { return *r->handle.peers_changed.borrow() > 0; }, 8s)) return 32;
  for (;;) {
    auto got = loop.run([&]() -> asio::awaitable<std::optional<InboundEnvelopeRecord>> {
      auto next = r->next_inbound();
      auto w = co_await async::with_timeout(std::move(next), std::chrono::seconds(30));
      if (!w) co_return std::nullopt;
      co_return std::move(*w);
    }());
    if (!got) return 33;
    bool done = got->envelope.id[0] == last;
    if (!loop.run(got->ack.acknowledge())) return 34;
    if (done) break;
  }
  // Time for the acknowledgement to leave before the connection closes.
  std::this_thread::sleep_for(300ms);
  loop.run(r->wait_stopped());
  return 0;
}

class TransportNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!ns.ok) GTEST_SKIP() << "could not create network namespaces";
  }
  void TearDown() override {
    if (peer_pid > 0) {
      kill(peer_pid, SIGKILL);
      wait_exit(peer_pid);
    }
  }
  NamespacePair ns;
  identity::IdentityKeyPair ka = *identity::generate_secret(), kb = *identity::generate_secret();
  pid_t peer_pid = -1;
};

// A device that discovery finds is dialled and takes envelopes, in this side's subnet or in
// another subnet of the link (two subnets on one wire, or VLANs joined by an mDNS reflector, with
// routes both ways); only one in a local subnet takes the envelopes kept to the local network.
TEST_F(TransportNetns, DiscoveredPeerIsDialledAndTakesEnvelopes) {
  struct Case {
    const char* name;
    const char* b_address;
    uint8_t b_subnet;  // the address's second byte
    bool routes;
  };
  const Case cases[] = {
      {"in this side's subnet", "10.77.0.2/24", 77, false},
      {"in another subnet of the link", "10.78.0.2/24", 78, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sh("ip -n " + ns.b + " addr flush dev " + ns.vb));
    ASSERT_TRUE(sh("ip -n " + ns.b + " addr add " + c.b_address + " dev " + ns.vb));
    if (c.routes) {
      ASSERT_TRUE(sh("ip -n " + ns.a + " route add 10.78.0.0/24 dev " + ns.va));
      ASSERT_TRUE(sh("ip -n " + ns.b + " route add 10.77.0.0/24 dev " + ns.vb));
    }
    peer_pid =
        spawn_in(ns.b, [&] { return acknowledge_everything(kb, ka, "/ip4/0.0.0.0/udp/0/quic-v1", true, false); });
    const bool local_subnet = !c.routes;
    pid_t a = spawn_in(ns.a, [&] {
      // A multicast answer goes out at most once a second: B's answer to its own first query must
      // not be the one that A's query finds it had just given.
      std::this_thread::sleep_for(1500ms);
      test::Loop loop;
      auto r = loop.run(start(loop.io, config(ka, kb, "/ip4/0.0.0.0/udp/0/quic-v1", true)));
      if (!r) return 10;
      if (r->mdns_state != MdnsState::Running) return 11;
      auto& h = r->handle;
      // Both families listen on the wildcard address: the IPv6 twin brings ::1 along.
      auto listening = loop.run(h.listen_addresses());
      if (!listening) return 12;
      bool v6 = false;
      for (const auto& l : *listening)
        if (auto ip = l.quic_address(); ip && ip->v6) v6 = true;
      if (!v6) return 13;
      // Discovery sees the peer and dials it, with nothing sent yet.
      if (!eventually([&] { return *h.peers_changed.borrow() > 0; }, 20s)) return 14;
      if (!eventually([&] {
            auto info = loop.run(h.connection_info());
            return info && info->size() == 1 && (*info)[0].second == PathKind::LocalNetwork;
          }, 10s))
        return 16;
      auto records = loop.run(h.connected_devices());
      if (!records || records->size() != 1 || (*records)[0].remote_ip.ip[1] != c.b_subnet ||
          (*records)[0].remote_ip.ip[3] != 2)
        return 17;
      if (local_subnet) {
        auto local = loop.run(h.send_local_envelope(envelope(ka, 2, wire::ContentType::session_control),
                                                    std::nullopt, wall_ms(), kb.device_id()));
        if (!local || *local != MessageId{2, 2, 3}) return 18;
      }
      auto sent = loop.run(h.send_envelope(envelope(ka, 3, wire::ContentType::mls_application), std::nullopt,
                                           wall_ms(), kb.device_id()));
      if (!sent || *sent != MessageId{3, 2, 3}) return 19;
      loop.run(r->wait_stopped());
      return 0;
    });
    EXPECT_EQ(wait_exit(a), 0);
    kill(peer_pid, SIGKILL);
    wait_exit(peer_pid);
    peer_pid = -1;
  }
}

TEST_F(TransportNetns, TailnetConnectionsCloseWhilePathsAreRestricted) {
  ASSERT_TRUE(sh("ip -n " + ns.a + " addr add 100.64.7.1/24 dev " + ns.va));
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 100.64.7.2/24 dev " + ns.vb));
  peer_pid = spawn_in(ns.b, [&] { return acknowledge_everything(kb, ka, "/ip4/0.0.0.0/udp/45817/quic-v1", false, true); });
  pid_t a = spawn_in(ns.a, [&] {
    test::Loop loop;
    auto r = loop.run(start(loop.io, config(ka, kb, "/ip4/0.0.0.0/udp/45817/quic-v1", false)));
    if (!r) return 10;
    if (r->ephemeral_port) return 11;
    auto& h = r->handle;
    auto hint = *Multiaddr::parse("/ip4/100.64.7.2/udp/45817/quic-v1");
    auto path_is = [&](std::optional<PathKind> want) {
      auto info = loop.run(h.connection_info());
      if (!info) return false;
      if (!want) return info->empty();
      return info->size() == 1 && (*info)[0].second == *want;
    };
    // The peer's listener may take a moment to come up.
    if (!eventually([&] {
          (void)loop.run(h.ensure_connected(kb.device_id(), hint));
          return path_is(PathKind::Tailnet);
        }, 10s))
      return 12;
    auto sent = loop.run(h.send_envelope(envelope(ka, 1, wire::ContentType::mls_application), std::nullopt, wall_ms(),
                                         kb.device_id()));
    if (!sent) return 13;

    if (!h.set_network_flag(true)) return 14;
    if (!eventually([&] { return path_is(std::nullopt); }, 5s)) return 15;
    // A new Tailnet connection does not stay either.
    (void)loop.run(h.ensure_connected(kb.device_id(), hint));
    std::this_thread::sleep_for(1500ms);
    if (!path_is(std::nullopt)) return 16;
    auto flags = loop.run(h.reachability_flags());
    if (!flags || !flags->restrict_paths) return 17;

    if (!h.set_network_flag(false)) return 18;
    if (!eventually([&] {
          (void)loop.run(h.ensure_connected(kb.device_id(), hint));
          return path_is(PathKind::Tailnet);
        }, 10s))
      return 19;
    loop.run(r->wait_stopped());
    return 0;
  });
  EXPECT_EQ(wait_exit(a), 0);
}

// Accepts every envelope that reaches the runtime, on the runtime's loop, until the driver ends.
void acknowledge_in_background(test::Loop& loop, TransportRuntime& rt) {
  asio::co_spawn(loop.io, [&rt]() -> asio::awaitable<void> {
    for (;;) {
      auto next = rt.next_inbound();
      auto got = co_await std::move(next);
      if (!got) co_return;
      auto ack = got->ack.acknowledge();
      (void)co_await std::move(ack);
    }
  }, asio::detached);
}

TEST_F(TransportNetns, ListenerWhoseSocketIsAbortedIsOpenedAgainOnItsPort) {
  pid_t a = spawn_in(ns.a, [&] {
    test::Loop loop;
    auto ra = loop.run(start(loop.io, config(ka, kb, "/ip4/0.0.0.0/udp/45817/quic-v1", false)));
    auto rb = loop.run(start(loop.io, config(kb, ka, "/ip4/0.0.0.0/udp/0/quic-v1", false)));
    if (!ra || !rb) return 10;
    if (ra->ephemeral_port) return 11;
    acknowledge_in_background(loop, *ra);
    auto hint = *Multiaddr::parse("/ip4/10.77.0.1/udp/45817/quic-v1");
    auto send = [&](uint8_t id) {
      return loop.run(rb->handle.send_envelope(envelope(kb, id, wire::ContentType::mls_application), hint,
                                               wall_ms(), ka.device_id()));
    };
    auto first = send(1);
    if (!first) return 12;
    auto connected = [&] {
      auto info = loop.run(ra->handle.connection_info());
      return info && !info->empty();
    };
    if (!connected()) return 13;

    // The system aborts both sockets on the port (IPv4 and its IPv6 twin).
    if (!sh("ss -K -u -a 'sport = :45817'")) return 14;
    // The connection on the aborted socket goes with it.
    if (!eventually([&] { return !connected(); }, 5s)) return 15;
    // Both listeners are back on the configured port, and take a new connection.
    auto listening = loop.run(ra->handle.listen_addresses());
    if (!listening) return 16;
    bool v4 = false, v6 = false;
    for (const auto& l : *listening)
      if (auto ip = l.quic_address(); ip && ip->port == 45817) (ip->v6 ? v6 : v4) = true;
    if (!v4 || !v6) return 17;
    auto again = send(2);
    if (!again || *again != MessageId{2, 2, 3}) return 18;
    if (!connected()) return 19;
    loop.run(rb->wait_stopped());
    loop.run(ra->wait_stopped());
    return 0;
  });
  EXPECT_EQ(wait_exit(a), 0);
}

TEST_F(TransportNetns, AddressThatAppearsDialsTheDeviceRememberedOnItsNetwork) {
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb));
  // Side A starts without an address on the link.
  ASSERT_TRUE(sh("ip -n " + ns.a + " addr del 10.77.0.1/24 dev " + ns.va));
  peer_pid = spawn_in(ns.b, [&] { return acknowledge_everything(kb, ka, "/ip4/0.0.0.0/udp/45817/quic-v1", false, true); });
  const std::string add = "ip addr add 10.77.0.1/24 dev " + ns.va, del = "ip addr del 10.77.0.1/24 dev " + ns.va;
  pid_t a = spawn_in(ns.a, [&] {
    test::Loop loop;
    auto r = loop.run(start(loop.io, config(ka, kb, "/ip4/0.0.0.0/udp/0/quic-v1", false)));
    if (!r) return 10;
    auto& h = r->handle;
    auto connected = [&] {
      auto info = loop.run(h.connection_info());
      return info && info->size() == 1 && (*info)[0].second != PathKind::Relayed;
    };
    // The device's address is known, but nothing on this side reaches its network.
    if (!h.set_device_addresses(kb.device_id(), {*Multiaddr::parse("/ip4/10.77.0.2/udp/45817/quic-v1")})) return 11;
    std::this_thread::sleep_for(500ms);
    if (connected()) return 12;

    // The address appears: the device is dialled on it without being asked.
    if (!sh(add)) return 13;
    if (!eventually(connected, 10s)) return 14;
    auto records = loop.run(h.connected_devices());
    if (!records || records->size() != 1 || records->front().remote_ip.ip[3] != 2) return 15;

    // It goes: the connection over it is closed.
    if (!sh(del)) return 16;
    if (!eventually([&] { return !connected(); }, 5s)) return 17;

    // Back again: dialled again.
    if (!sh(add)) return 18;
    if (!eventually(connected, 10s)) return 19;
    loop.run(r->wait_stopped());
    return 0;
  });
  EXPECT_EQ(wait_exit(a), 0);
}

TEST_F(TransportNetns, DeviceStaysOnTheLocalNetworkUntilItsLastDiscoveredAddressExpires) {
  // B is also reachable at an address outside every local subnet, routed over the link: a
  // connection there is Direct unless discovery sees the device.
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb));
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 198.51.100.2/32 dev " + ns.vb));
  ASSERT_TRUE(sh("ip -n " + ns.a + " route add 198.51.100.0/24 via 10.77.0.2"));
  // B: a bare node with B's key, and two announcers of it, each with one address and its own
  // record lifetime (3 s and 9 s). They answer A's first queries only: they stop 1.5 s after A
  // starts, before its probing asks again (without a goodbye, as a node that vanishes).
  peer_pid = spawn_in(ns.b, [&] {
    asio::io_context io;
    auto key = p2p::Ed25519KeyPair::from_seed(kb.seed());
    if (!key) return 30;
    auto host = p2p::Host::create(io, std::move(*key));
    // Bound to that address, so that its answers leave from it.
    if (!host || !(*host)->listen(*Multiaddr::parse("/ip4/198.51.100.2/udp/45817/quic-v1"))) return 31;
    std::vector<std::unique_ptr<p2p::mdns::MdnsService>> announcers;
    for (auto [port, ttl] : {std::pair{45818, 3}, std::pair{45819, 9}}) {
      p2p::mdns::MdnsService::Options o;
      o.config.ttl = std::chrono::seconds(ttl);
      auto address = *Multiaddr::parse("/ip4/10.77.0.2/udp/" + std::to_string(port) + "/quic-v1");
      auto made = p2p::mdns::MdnsService::create(io, (*host)->peer_id(), [address] { return std::vector{address}; },
                                                 [](const p2p::mdns::Event&) {}, o);
      if (!made) return 32;
      announcers.push_back(std::move(*made));
    }
    io.run_for(3s);
    announcers.clear();
    io.run_for(60s);
    return 0;
  });
  pid_t a = spawn_in(ns.a, [&] {
    std::this_thread::sleep_for(1500ms);
    test::Loop loop;
    auto r = loop.run(start(loop.io, config(ka, kb, "/ip4/0.0.0.0/udp/0/quic-v1", true)));
    if (!r) return 10;
    auto started = std::chrono::steady_clock::now();
    auto& h = r->handle;
    if (!eventually([&] { return *h.peers_changed.borrow() > 0; }, 2s)) return 11;
    auto path = [&]() -> std::optional<PathKind> {
      auto info = loop.run(h.connection_info());
      if (!info || info->size() != 1) return std::nullopt;
      return (*info)[0].second;
    };
    auto hint = *Multiaddr::parse("/ip4/198.51.100.2/udp/45817/quic-v1");
    if (!eventually([&] {
          (void)loop.run(h.ensure_connected(kb.device_id(), hint));
          return path() == PathKind::LocalNetwork;
        }, 2s))
      return 12;
    auto records = loop.run(h.connected_devices());
    if (!records || records->size() != 1 || records->front().remote_ip.ip[0] != 198) return 13;
    // The first address has expired, the second not yet.
    std::this_thread::sleep_until(started + 5s);
    if (path() != PathKind::LocalNetwork) return 14;
    // Both gone: the same connection is Direct.
    if (!eventually([&] { return path() == PathKind::Direct; }, 8s)) return 15;
    if (std::chrono::steady_clock::now() - started < 8s) return 16;
    loop.run(r->wait_stopped());
    return 0;
  });
  EXPECT_EQ(wait_exit(a), 0);
}

// Two transports that found each other on the link before either trusted the other (as two
// devices do before they pair) connect as soon as both trust each other: what discovery already
// knew is dialled, without waiting for the peer's next answer.
TEST_F(TransportNetns, PeersFoundBeforeTheyWereTrustedConnectOnceTheyAre) {
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb));
  // Each side trusts the other 3 s after it started, long after the answers to its first queries.
  auto side = [&](const identity::IdentityKeyPair& self, const identity::IdentityKeyPair& peer) {
    test::Loop loop;
    auto c = config(self, peer, "/ip4/0.0.0.0/udp/0/quic-v1", true);
    c.trusted_keys.clear();
    auto r = loop.run(start(loop.io, std::move(c)));
    if (!r) return 10;
    std::this_thread::sleep_for(3s);
    auto trusted = loop.run(r->handle.replace_peer_table({TrustedDevice{peer.public_key(), peer.device_id()}}));
    if (!trusted) return 11;
    const auto since = std::chrono::steady_clock::now();
    if (!eventually([&] {
          auto info = loop.run(r->handle.connection_info());
          return info && info->size() == 1 && (*info)[0].second == PathKind::LocalNetwork;
        }, 5s))
      return 12;
    if (std::chrono::steady_clock::now() - since > 2s) return 13;
    std::this_thread::sleep_for(1s);  // the other side's check
    loop.run(r->wait_stopped());
    return 0;
  };
  peer_pid = spawn_in(ns.b, [&] { return side(kb, ka); });
  pid_t a = spawn_in(ns.a, [&] { return side(ka, kb); });
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(peer_pid), 0);
  peer_pid = -1;
}

// Two transports started together on one network find each other through discovery alone, and
// when one comes back on another port, the envelope the other still has for it goes out there.
TEST_F(TransportNetns, TransportsStartedTogetherFindEachOtherAndAgainAfterARestartOnANewPort) {
  // Both in one namespace, on one address, each on a port the system chooses.
  pid_t first_b = spawn_in(ns.a, [&] { return discover_then_acknowledge(kb, ka, 1); });
  peer_pid = first_b;
  pid_t a = spawn_in(ns.a, [&] {
    test::Loop loop;
    auto r = loop.run(start(loop.io, config(ka, kb, "/ip4/0.0.0.0/udp/0/quic-v1", true)));
    if (!r) return 10;
    auto& h = r->handle;
    if (!eventually([&] { return *h.peers_changed.borrow() > 0; }, 8s)) return 11;
    // Sent again and again, as the outbox does, until the peer takes it.
    auto deliver = [&](uint8_t id, std::chrono::milliseconds limit) {
      return eventually([&] {
        auto sent = loop.run(h.send_envelope(envelope(ka, id, wire::ContentType::mls_application), std::nullopt,
                                             wall_ms(), kb.device_id()));
        if (!sent) std::this_thread::sleep_for(480ms);
        return sent && *sent == MessageId{id, 2, 3};
      }, limit);
    };
    if (!deliver(1, 10s)) return 12;
    if (!deliver(2, 25s)) return 13;
    loop.run(r->wait_stopped());
    return 0;
  });
  EXPECT_EQ(wait_exit(first_b), 0);
  // The same device again, on a new port.
  peer_pid = spawn_in(ns.a, [&] { return discover_then_acknowledge(kb, ka, 2); });
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(peer_pid), 0);
  peer_pid = -1;
}

// Envelopes for a device as the outbox sends them while it gets no answer: from construction
// until destruction, one every 100 ms on the transport's loop, none waiting for the one before;
// it counts them and the ones the device accepted.
class Outbox {
 public:
  Outbox(test::Loop& loop, const TransportHandle& h, const identity::IdentityKeyPair& from, const DeviceId& to)
      : state_(std::make_shared<State>(h, from, to)) {
    asio::co_spawn(loop.io, keep_sending(state_), asio::detached);
  }
  ~Outbox() { state_->stop = true; }
  int sent() const { return state_->sent; }
  int accepted() const { return state_->accepted; }

 private:
  struct State {
    State(const TransportHandle& h_, const identity::IdentityKeyPair& from_, const DeviceId& to_)
        : h(h_), from(from_), to(to_) {}
    TransportHandle h;
    const identity::IdentityKeyPair& from;
    DeviceId to;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, accepted{0};
    uint8_t id = 0;
  };
  static asio::awaitable<void> send_one(std::shared_ptr<State> st, uint8_t id) {
    auto r = co_await st->h.send_envelope(envelope(st->from, id, wire::ContentType::mls_application), std::nullopt,
                                          wall_ms(), st->to);
    if (r) ++st->accepted;
  }
  static asio::awaitable<void> keep_sending(std::shared_ptr<State> st) {
    while (!st->stop) {
      ++st->sent;
      asio::co_spawn(co_await asio::this_coro::executor, send_one(st, ++st->id), asio::detached);
      co_await async::sleep_for(100ms);
    }
  }
  std::shared_ptr<State> state_;
};

// The queries seen in [from, to), in ms after `from` (one seen up to 50 ms early counts as at 0).
std::vector<long> query_times(QueriesOnTheLink& link, std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to) {
  std::vector<long> out;
  for (auto t : link.seen())
    if (t >= from - 50ms && t < to) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - from).count());
  return out;
}

// Whether the queries are the ones the schedule gives, each within 400 ms; prints them.
bool keep_to(const std::vector<long>& got, const std::vector<long>& want, const char* what) {
  bool ok = got.size() == want.size();
  for (size_t i = 0; ok && i < got.size(); ++i) ok = std::abs(got[i] - want[i]) <= 400;
  std::string text;
  for (long t : got) text += " " + std::to_string(t);
  std::fprintf(stderr, "queries %s (ms):%s\n", what, text.c_str());
  return ok;
}

// A trusted device that stays away while envelopes for it keep coming (the outbox retrying every
// 100 ms) is asked for on the link on the probing schedule of a start, 1 s, 2 s, 4 s ... apart,
// not at every envelope; asking to be connected to it starts the schedule over from a query at
// once.
TEST_F(TransportNetns, QueriesForAnAbsentDeviceKeepToTheProbingScheduleWhateverIsSentToIt) {
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb));
  pid_t a = spawn_in(ns.a, [&] {
    QueriesOnTheLink link(ns.b, "10.77.0.2");
    if (!link.ok()) return 10;
    test::Loop loop;
    auto r = loop.run(start(loop.io, config(ka, kb, "/ip4/0.0.0.0/udp/0/quic-v1", true)));
    if (!r) return 11;
    auto& h = r->handle;
    if (!eventually([&] { return !link.seen().empty(); }, 5s)) return 12;
    const auto first = link.seen().front();
    {
      Outbox outbox(loop, h, ka, kb.device_id());
      std::this_thread::sleep_until(first + 8500ms);
      if (outbox.accepted() != 0 || outbox.sent() < 70) return 13;
    }
    if (!keep_to(query_times(link, first, first + 8500ms), {0, 1000, 3000, 7000}, "from the start")) return 14;
    const auto asked = std::chrono::steady_clock::now();
    if (!loop.run(h.ensure_connected(kb.device_id(), std::nullopt))) return 15;
    {
      Outbox outbox(loop, h, ka, kb.device_id());
      std::this_thread::sleep_until(asked + 4500ms);
      if (outbox.accepted() != 0 || outbox.sent() < 40) return 16;
    }
    if (!keep_to(query_times(link, asked, asked + 4500ms), {0, 1000, 3000}, "after asking to connect")) return 17;
    loop.run(r->wait_stopped());
    return 0;
  });
  EXPECT_EQ(wait_exit(a), 0);
}

// A paired device on the other side of the link that roams and then keeps dropping: its
// transport, without discovery of its own, on a fixed port, and beside it an answer to the other
// side's queries on the link, never an announcement (as when multicast on a wireless link loses
// the device's own). What it does comes from the control pipe: 'r' roams (the transport stops,
// the address 10.77.0.2 on the link gives way to 10.77.0.3, a new transport starts there, and
// queries are answered with the new address from 1.5 s later on); 'f' keeps dropping until the
// next command (the transport stops, starts again 150 ms later, dials the other side at its
// fixed address and keeps the connection a quarter of a second); 'q' ends.
int roaming_device(const std::string& ns, const identity::IdentityKeyPair& self, const identity::IdentityKeyPair& peer,
                   int control, const std::string& link) {
  auto key = p2p::Ed25519KeyPair::from_seed(self.seed());
  if (!key) return 40;
  const auto id = p2p::PeerId::from_public_key(key->public_key());
  auto answering = [&](const std::string& address) {
    auto at = *Multiaddr::parse("/ip4/" + address + "/udp/45817/quic-v1");
    auto answer = p2p::mdns::build_response(id, "roaming", {at}, std::chrono::seconds(360));
    return std::make_unique<QueriesOnTheLink>(ns, address, "10.77.0.1", answer ? *answer : base::Bytes{});
  };
  auto answers = answering("10.77.0.2");
  if (!answers->ok()) return 41;
  test::Loop loop;
  // Every transport started stays in the list: the acknowledging task may still hold the last one.
  std::vector<std::unique_ptr<TransportRuntime>> runs;
  auto start_one = [&] {
    auto r = loop.run(start(loop.io, config(self, peer, "/ip4/0.0.0.0/udp/45817/quic-v1", false)));
    if (!r) return false;
    runs.push_back(std::make_unique<TransportRuntime>(std::move(*r)));
    acknowledge_in_background(loop, *runs.back());
    return true;
  };
  auto connected = [&] {
    auto info = loop.run(runs.back()->handle.connection_info());
    return info && !info->empty();
  };
  if (!start_one()) return 42;
  int status = 0;
  for (char c = 0; status == 0 && read(control, &c, 1) == 1 && c != 'q';) {
    if (c == 'r') {
      answers.reset();
      loop.run(runs.back()->wait_stopped());
      if (!sh("ip addr del 10.77.0.2/24 dev " + link) || !sh("ip addr add 10.77.0.3/24 dev " + link)) status = 43;
      else if (!start_one()) status = 44;
      std::this_thread::sleep_for(1500ms);
      answers = answering("10.77.0.3");
      if (!answers->ok()) status = 45;
    } else if (c == 'f') {
      const auto other_side = *Multiaddr::parse("/ip4/10.77.0.1/udp/45817/quic-v1");
      pollfd p{control, POLLIN, 0};
      while (status == 0 && poll(&p, 1, 0) == 0) {
        loop.run(runs.back()->wait_stopped());
        std::this_thread::sleep_for(150ms);
        if (!start_one()) status = 46;
        else (void)loop.run(runs.back()->handle.ensure_connected(peer.device_id(), other_side));
        (void)eventually(connected, 1s);
        std::this_thread::sleep_for(250ms);
      }
    }
  }
  loop.run(runs.back()->wait_stopped());
  return status;
}

// A paired device whose connection drops as it roams to another address, with the announcement
// of that address lost, is sought on the link at once: its last connection going starts the
// probing schedule over, and the answer to one of those queries finds it within seconds, while
// the envelopes for it that the outbox keeps sending add no query of their own. A device that
// then keeps dropping does not start the schedule over at every drop: the link keeps to the one
// schedule the roam started.
TEST_F(TransportNetns, ADeviceThatRoamsIsSoughtAgainAtOnceAndOneThatKeepsDroppingOnlyOnTheSchedule) {
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb));
  int control[2];
  ASSERT_EQ(pipe(control), 0);
  peer_pid = spawn_in(ns.b, [&] {
    close(control[1]);
    return roaming_device(ns.b, kb, ka, control[0], ns.vb);
  });
  pid_t a = spawn_in(ns.a, [&] {
    close(control[0]);
    auto tell = [&](char c) { return write(control[1], &c, 1) == 1; };
    QueriesOnTheLink link(ns.a, "10.77.0.1", "10.77.0.1");
    if (!link.ok()) return 10;
    test::Loop loop;
    auto r = loop.run(start(loop.io, config(ka, kb, "/ip4/0.0.0.0/udp/45817/quic-v1", true)));
    if (!r) return 11;
    auto& h = r->handle;
    auto connected = [&] {
      auto info = loop.run(h.connection_info());
      return info && !info->empty();
    };
    auto ms = [](auto d) {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    if (!eventually([&] { return !link.seen().empty(); }, 5s)) return 12;
    const auto first = link.seen().front();
    // Found by the answer to a first query.
    if (!eventually(connected, 5s)) return 13;

    // It roams 1.5 s after the start's query at 7 s, long before the one at 15 s.
    std::this_thread::sleep_until(first + 8500ms);
    if (!tell('r')) return 14;
    if (!eventually([&] { return !connected(); }, 3s)) return 15;
    const auto dropped = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> found;
    {
      Outbox outbox(loop, h, ka, kb.device_id());
      if (eventually(connected, 12s)) found = std::chrono::steady_clock::now();
      std::fprintf(stderr, "connected again after the drop (ms): %ld, envelopes sent meanwhile: %d\n",
                   found ? ms(*found - dropped) : -1L, outbox.sent());
    }
    bool kept =
        keep_to(query_times(link, dropped, found ? *found : dropped + 12s), {0, 1000, 3000}, "while it was away");
    if (!found || *found - dropped > 4s) return 16;
    if (!kept) return 17;
    auto sent = loop.run(h.send_envelope(envelope(ka, 1, wire::ContentType::mls_application), std::nullopt, wall_ms(),
                                         kb.device_id()));
    if (!sent || *sent != MessageId{1, 2, 3}) return 18;

    // It keeps dropping.
    if (!tell('f')) return 19;
    int drops = 0;
    for (bool was = true; std::chrono::steady_clock::now() < dropped + 8500ms; std::this_thread::sleep_for(20ms)) {
      bool is = connected();
      if (was && !is) ++drops;
      was = is;
    }
    std::fprintf(stderr, "drops while it kept dropping: %d\n", drops);
    if (!tell('q')) return 20;
    if (drops < 5) return 21;
    if (!keep_to(query_times(link, dropped, dropped + 8500ms), {0, 1000, 3000, 7000}, "from the drop on")) return 22;
    loop.run(r->wait_stopped());
    return 0;
  });
  close(control[0]);
  close(control[1]);
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(peer_pid), 0);
  peer_pid = -1;
}

// Discovery answers are not authenticated: a host on the link may name trusted devices that are
// away, with 32 addresses each that last a second, once a second, so that every address counts as
// found anew at each answer. The dials these answers draw keep to each device's pace, about one a
// second and then less often, wherever the addresses point: on the link, off it (routed over the
// link to the same host), or both, where an address on the link goes first.
TEST_F(TransportNetns, ForgedAnswersForAbsentDevicesDrawAboutOneDialASecondWhereverTheyPoint) {
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb));
  ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 198.51.100.2/32 dev " + ns.vb));
  ASSERT_TRUE(sh("ip -n " + ns.a + " route add 198.51.100.0/24 via 10.77.0.2"));
  struct Case {
    const char* name;
    std::vector<std::string> ips;  // each announced at 16 ports, or at 32 when alone
    bool on_link_first;
  };
  const std::vector<Case> cases = {
      {"on the link", {"10.77.0.2"}, false},
      {"off the link", {"198.51.100.2"}, false},
      {"both, half on the link", {"198.51.100.2", "10.77.0.2"}, true},
  };
  std::vector<identity::IdentityKeyPair> keys;
  for (size_t i = 0; i < cases.size(); ++i) keys.push_back(*identity::generate_secret());
  peer_pid = spawn_in(ns.a, [&] {
    test::Loop loop;
    auto c = config(ka, kb, "/ip4/0.0.0.0/udp/45817/quic-v1", true);
    c.trusted_keys.clear();
    for (const auto& k : keys) c.trusted_keys.push_back({k.public_key(), k.device_id()});
    auto r = loop.run(start(loop.io, std::move(c)));
    if (!r) return 10;
    if (r->mdns_state != MdnsState::Running) return 11;
    std::this_thread::sleep_for(17s);
    loop.run(r->wait_stopped());
    return 0;
  });
  pid_t b = spawn_in(ns.b, [&] {
    // Per device, where its answers point, and a target at each of those addresses.
    std::vector<std::pair<std::string, uint16_t>> at;
    std::vector<size_t> device_of;
    std::vector<base::Bytes> answers;
    for (size_t d = 0; d < cases.size(); ++d) {
      std::vector<Multiaddr> announced;
      const uint16_t ports = 32 / cases[d].ips.size();
      for (uint16_t k = 0; k < ports; ++k) {
        for (const auto& ip : cases[d].ips) {
          const uint16_t port = 46000 + 100 * d + k;
          at.emplace_back(ip, port);
          device_of.push_back(d);
          announced.push_back(*Multiaddr::parse("/ip4/" + ip + "/udp/" + std::to_string(port) + "/quic-v1"));
        }
      }
      auto answer = p2p::mdns::build_response(*peer_id_from_identity_key(keys[d].public_key()), "forged", announced, 1s);
      if (!answer) return 31;
      answers.push_back(std::move(*answer));
    }
    DialsArriving targets(at);
    if (!targets.ok()) return 30;
    std::vector<std::unique_ptr<QueriesOnTheLink>> forgers;
    for (const auto& answer : answers) {
      forgers.push_back(std::make_unique<QueriesOnTheLink>(ns.b, "10.77.0.2", "10.77.0.1", answer, 1000ms));
      if (!forgers.back()->ok()) return 32;
    }
    // The other side's first query: its discovery is up.
    if (!eventually([&] { return !forgers.front()->seen().empty(); }, 5s)) return 33;
    const auto first = forgers.front()->seen().front();
    // Answers for 10 s, then 2 s for what they started to show.
    for (auto end = first + 10s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms))
      (void)targets.dials();
    forgers.clear();
    for (auto end = first + 12s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms))
      (void)targets.dials();
    std::vector<size_t> on(cases.size()), off(cases.size());
    auto got = targets.dials();
    for (size_t i = 0; i < got.size(); ++i) (at[i].first == "10.77.0.2" ? on : off)[device_of[i]] += got[i];
    int status = 0;
    for (size_t d = 0; d < cases.size(); ++d) {
      std::fprintf(stderr, "dials drawn by 10 s of forged answers %s, in 12 s: %zu on the link, %zu off it\n",
                   cases[d].name, on[d], off[d]);
      // Each device is still dialled where discovery found it, at most about once a second.
      const size_t all = on[d] + off[d];
      if (all < 1 || all > 12) status = status ? status : 40 + static_cast<int>(d);
      if (cases[d].on_link_first && on[d] < 1) status = status ? status : 50 + static_cast<int>(d);
    }
    return status;
  });
  EXPECT_EQ(wait_exit(b), 0);
  EXPECT_EQ(wait_exit(peer_pid), 0);
  peer_pid = -1;
}

}  // namespace
}  // namespace korvane::transport_quic
