// Connection bookkeeping of the driver on loopback: a connection closed after two envelope
// exchanges in a row fail on it, member peers admitted and dropped, the relay's back-off
// between dials and a device's wait between relayed dials measured on an injected clock, and
// member dials through the relay.
#include "test_loop.hpp"

#include <korvane/transport_quic/transport.hpp>
#include "test_envelope.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace korvane::transport_quic {
namespace {

using namespace std::chrono_literals;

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
    c.listen_address = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    c.local_discovery = false;
    c.identity = &key;
    c.request_timeout = request_timeout;
    return c;
  }
};

base::Bytes envelope(const Node& from, uint8_t id) { return test::small_envelope(from.key.device_id(), id); }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class Bookkeeping : public ::testing::Test {
 protected:
  void TearDown() override {
    held.clear();
    for (Node* n : {&a, &b})
      if (n->rt) loop.run(n->rt->wait_stopped());
    if (bare) {
      std::promise<void> gone;
      asio::post(loop.io, [&] {
        bare.reset();
        gone.set_value();
      });
      gone.get_future().get();
    }
  }
  void start(Node& n, TransportConfig c) {
    auto r = loop.run(transport_quic::start(loop.io, std::move(c)));
    ASSERT_TRUE(r) << error_text(r.error());
    n.rt.emplace(std::move(*r));
  }
  template <class F>
  void on_loop(F f) {
    std::promise<void> done;
    asio::post(loop.io, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }
  bool connected(Node& from, const PeerId& to) {
    auto r = loop.run(from.h().is_connected(to));
    return r && *r;
  }

  test::Loop loop;
  Node a, b;
  std::unique_ptr<p2p::Host> bare;
  std::vector<InboundEnvelopeRecord> held;
};

TEST_F(Bookkeeping, TwoEnvelopeTimeoutsInARowCloseTheConnection) {
  // A gives up on an exchange after 1 s; B holds every envelope longer than that.
  start(a, a.config({b.trusted()}, 1s));
  start(b, b.config({a.trusted()}, 10s));
  auto send = [&](uint8_t id) {
    auto sent = std::make_shared<transport_quic::test::Handoff<TransportResult<MessageId>>>();
    asio::co_spawn(loop.io, [&, sent, id]() -> asio::awaitable<void> {
      auto r = co_await a.h().send_envelope(envelope(a, id), b.rt->listen_address, wall_ms(), b.key.device_id());
      *sent = std::move(r);
    }, asio::detached);
    auto got = loop.run(b.rt->next_inbound());
    EXPECT_TRUE(got);
    if (got) held.push_back(std::move(*got));
    EXPECT_TRUE(eventually([&] { return sent->has_value(); }, 5s));
    return sent;
  };
  auto first = send(1);
  // A's reply limit and its exchange limit are the same second: either may answer first.
  auto not_delivered = [](const TransportResult<MessageId>& r) {
    return !r && (r.error() == TransportError::Failed || r.error() == TransportError::TimedOut);
  };
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(not_delivered(**first));
  // One failure leaves the connection up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(connected(a, b.peer()));

  auto second = send(2);
  ASSERT_TRUE(second->has_value());
  EXPECT_TRUE(not_delivered(**second));
  EXPECT_TRUE(eventually([&] { return !connected(a, b.peer()); }, 3s));
  EXPECT_TRUE(eventually([&] { return loop.run(b.h().connection_info())->empty(); }, 3s));
}

TEST_F(Bookkeeping, MemberPeersAreAdmittedUntilTheListDropsThem) {
  start(a, a.config({b.trusted()}));
  on_loop([&] { bare = std::move(*p2p::Host::create(loop.io, *p2p::Ed25519KeyPair::generate())); });
  PeerId member = bare->peer_id();
  auto dial = [&] {
    auto done = std::make_shared<transport_quic::test::Handoff<bool>>();
    on_loop([&] {
      bare->dial(a.rt->listen_address.with_peer(a.peer()), [done](p2p::Result<p2p::ConnectionInfo> r) { *done = r.has_value(); });
    });
    EXPECT_TRUE(eventually([&] { return done->has_value(); }));
  };

  // Not a member yet: the gate refuses the connection.
  dial();
  EXPECT_TRUE(eventually([&] { return !connected(a, member); }));
  EXPECT_FALSE(*loop.run(a.h().is_member_peer(member)));

  // A trusted device named in the list does not become a member.
  ASSERT_TRUE(a.h().update_network_paths({member, b.peer()}));
  EXPECT_TRUE(*loop.run(a.h().is_member_peer(member)));
  EXPECT_FALSE(*loop.run(a.h().is_member_peer(b.peer())));
  dial();
  EXPECT_TRUE(eventually([&] { return connected(a, member); }));
  // A member is no device: nothing about it shows among the devices.
  EXPECT_TRUE(loop.run(a.h().connection_info())->empty());

  // Dropped from the list: disconnected, and no longer admitted.
  ASSERT_TRUE(a.h().update_network_paths({}));
  EXPECT_FALSE(*loop.run(a.h().is_member_peer(member)));
  EXPECT_TRUE(eventually([&] { return !connected(a, member); }));
  dial();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(connected(a, member));
}

// A UDP socket on loopback that only counts what arrives: a relay that never answers.
class SilentRelay {
 public:
  SilentRelay() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentRelay() { ::close(fd_); }
  Multiaddr address() const { return *Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port_) + "/quic-v1"); }
  // Datagrams received so far.
  size_t count() {
    uint8_t buf[2048];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) ++count_;
    return count_;
  }
  // Waits until nothing has arrived for `quiet`.
  void wait_quiet(std::chrono::milliseconds quiet) {
    size_t last = count();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < quiet) {
      std::this_thread::sleep_for(20ms);
      if (count() != last) {
        last = count_;
        since = std::chrono::steady_clock::now();
      }
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  size_t count_ = 0;
};

TEST_F(Bookkeeping, RelayDialsBackOffFiveThenTenSeconds) {
  base::FakeClock clock;
  SilentRelay relay;
  auto cfg = a.config({});
  cfg.clock = &clock;
  cfg.relay_tick = 50ms;
  cfg.host.handshake_timeout = 300ms;
  cfg.host.setup_timeout = 300ms;
  start(a, std::move(cfg));
  ASSERT_TRUE(a.h().configure_relay(RelayConfig{{relay.address()}, b.peer()}));
  // Relay use not allowed yet: no dial.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.count(), 0u);

  ASSERT_TRUE(a.h().set_network_preference({}, true));
  ASSERT_TRUE(eventually([&] { return relay.count() > 0; }, 2s));
  relay.wait_quiet(800ms);

  // Each wait: nothing shortly before it ends, a new dial once it has.
  for (auto wait : {5000ms, 10000ms}) {
    size_t before = relay.count();
    clock.advance(wait - 200ms);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(relay.count(), before) << "dialled again before " << wait.count() << " ms";
    clock.advance(200ms);
    EXPECT_TRUE(eventually([&] { return relay.count() > before; }, 2s)) << "no dial after " << wait.count() << " ms";
    relay.wait_quiet(800ms);
  }
  auto flags = loop.run(a.h().reachability_flags());
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->relay_connected);
  EXPECT_FALSE(flags->reachable_via_relay);
}

// A transport whose relay never answers, with relay use allowed for device b; the relay upkeep
// timer is held off so that every datagram the relay sees comes from a relayed dial.
class RelayedDials : public Bookkeeping {
 protected:
  void SetUp() override {
    auto cfg = a.config({b.trusted()});
    cfg.clock = &clock;
    cfg.relay_tick = 1h;
    cfg.host.handshake_timeout = 300ms;
    cfg.host.setup_timeout = 300ms;
    start(a, std::move(cfg));
    ASSERT_TRUE(a.h().configure_relay(RelayConfig{{relay.address()}, relay_peer}));
    ASSERT_TRUE(a.h().set_network_preference({b.key.device_id()}, true));
    // Turning relay use on dials the relay once.
    ASSERT_TRUE(eventually([&] { return relay.count() > 0; }, 2s));
    relay.wait_quiet(800ms);
  }
  // Whether the relay saw a dial after `act`.
  bool dials(const std::function<void()>& act) {
    size_t before = relay.count();
    act();
    bool seen = eventually([&] { return relay.count() > before; }, 600ms);
    relay.wait_quiet(800ms);
    return seen;
  }

  base::FakeClock clock;
  SilentRelay relay;
  PeerId relay_peer = p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key());
};

TEST_F(RelayedDials, WaitBetweenRelayedDialsDoublesFromThirtySecondsToTenMinutes) {
  auto want = [&] { ASSERT_TRUE(loop.run(a.h().ensure_connected(b.key.device_id(), std::nullopt))); };
  // No local way to the device: the relay is tried at once, and not again right after.
  EXPECT_TRUE(dials(want));
  EXPECT_FALSE(dials(want));
  // The first wait is 30 s, doubled by the failure; each later failure doubles it up to 600 s.
  for (auto wait : {60s, 120s, 240s, 480s, 600s, 600s}) {
    clock.advance(wait - 1s);
    EXPECT_FALSE(dials(want)) << "dialled before " << wait.count() << " s";
    clock.advance(1s);
    EXPECT_TRUE(dials(want)) << "no dial after " << wait.count() << " s";
  }
}

TEST_F(RelayedDials, MemberIsDialledThroughTheRelayOnlyWhileAMemberAndNotConnected) {
  on_loop([&] { bare = std::move(*p2p::Host::create(loop.io, *p2p::Ed25519KeyPair::generate())); });
  PeerId member = bare->peer_id();
  // Not a member: nothing is dialled.
  EXPECT_FALSE(dials([&] { ASSERT_TRUE(a.h().dial_member(member)); }));
  ASSERT_TRUE(a.h().update_network_paths({member}));
  ASSERT_TRUE(eventually([&] { return *loop.run(a.h().is_member_peer(member)); }));
  EXPECT_TRUE(dials([&] { ASSERT_TRUE(a.h().dial_member(member)); }));
  // The member's relayed wait holds the next one back.
  EXPECT_FALSE(dials([&] { ASSERT_TRUE(a.h().dial_member(member)); }));
  clock.advance(60s);
  // Once the member is connected, nothing more is dialled.
  auto done = std::make_shared<transport_quic::test::Handoff<bool>>();
  on_loop([&] {
    bare->dial(a.rt->listen_address.with_peer(a.peer()), [done](p2p::Result<p2p::ConnectionInfo> r) { *done = r.has_value(); });
  });
  ASSERT_TRUE(eventually([&] { return done->has_value() && connected(a, member); }));
  EXPECT_FALSE(dials([&] { ASSERT_TRUE(a.h().dial_member(member)); }));
}

}  // namespace
}  // namespace korvane::transport_quic
