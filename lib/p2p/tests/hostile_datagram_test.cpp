// Our host against hostile datagrams: a flood of Initial-shaped garbage while connected peers
// exchange data, a burst of real new clients, a copied packet from another address, and a real
// change of the client's address mid-connection.
#include "host_fixture.hpp"
#include "initial_flood.hpp"

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace p2p {
namespace {

using namespace std::chrono_literals;
using test::make_host;
using test::run_until;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A connected pair with an echo protocol, exchanging 1 KiB on one connection.
struct EchoPair {
  asio::io_context io;
  std::unique_ptr<Host> server = make_host(io);
  std::unique_ptr<Host> client = make_host(io);
  Multiaddr addr = test::listen_loopback(*server);
  ConnectionId conn = 0;

  EchoPair() {
    test::serve_echo(*server, "/test/echo/1");
    dial(addr);
  }
  void dial(const Multiaddr& to) {
    std::optional<Result<ConnectionInfo>> r;
    client->dial(to, [&](Result<ConnectionInfo> x) { r = std::move(x); }, server->peer_id());
    ASSERT_TRUE(run_until(io, [&] { return r.has_value(); }));
    ASSERT_TRUE(*r) << r->error().message();
    conn = (*r)->id;
  }
  // One echo; the time it took, or nothing when it failed or took longer than limit.
  std::optional<std::chrono::steady_clock::duration> echo(std::chrono::milliseconds limit = 1000ms) {
    test::Exchange ex;
    base::Bytes data(1024, 0x5a);
    auto start = std::chrono::steady_clock::now();
    test::exchange(*client, conn, "/test/echo/1", data, ex);
    bool done = run_until(io, [&] { return ex.done(); }, limit);
    if (!done || !ex.end || !*ex.end || ex.got != data) return std::nullopt;
    return std::chrono::steady_clock::now() - start;
  }
};

TEST(HostileDatagrams, InitialFloodLeavesNoStateWhileExchangesHold) {
  EchoPair p;
  ASSERT_TRUE(p.echo());
  size_t rss_before = test::resident_bytes();
  const size_t rate = 3000, count = 6000;  // two seconds
  HostCounters before = p.server->counters();
  test::InitialFlood flood(p.addr.quic_address()->port, rate, count);
  size_t max_table = 0, max_pending = 0, max_closing = 0, echoes = 0, late = 0;
  size_t rss_peak = rss_before;
  auto next_echo = std::chrono::steady_clock::now();
  while (!flood.done()) {
    run_until(p.io, [] { return false; }, 5ms);
    HostCounters c = p.server->counters();
    max_table = std::max(max_table, c.connections);
    max_pending = std::max(max_pending, c.pending_incoming);
    max_closing = std::max(max_closing, c.closing);
    rss_peak = std::max(rss_peak, test::resident_bytes());
    if (std::chrono::steady_clock::now() >= next_echo) {
      ++echoes;
      if (!p.echo()) ++late;
      next_echo = std::chrono::steady_clock::now() + 100ms;
    }
  }
  flood.join();
  run_until(p.io, [] { return false; }, 100ms);
  HostCounters after = p.server->counters();
  EXPECT_GE(echoes, 10u);
  EXPECT_EQ(late, 0u) << "echoes that missed 1 s";
  // Garbage never holds a slot: the table has the one good connection, and at most the few
  // the flood got through before each failed on its first packet (dropped on the spot).
  EXPECT_LE(max_table, 2u);
  EXPECT_LE(max_pending, 1u);
  EXPECT_EQ(max_closing, 0u);
  EXPECT_EQ(after.connections, 1u);
  // The host read what arrived (the kernel dropped little) and kept none of it.
  uint64_t read = after.datagrams_read - before.datagrams_read;
  uint64_t discarded = after.datagrams_discarded - before.datagrams_discarded;
  EXPECT_GE(read, flood.sent() * 9 / 10);
  EXPECT_GE(discarded + 10, flood.sent() * 9 / 10);
  if (!kSanitized) EXPECT_LT(rss_peak - rss_before, size_t{20} << 20) << "peak RSS growth";
  // New clients still get in afterwards.
  auto other = make_host(p.io);
  std::optional<Result<ConnectionInfo>> r;
  other->dial(p.addr, [&](Result<ConnectionInfo> x) { r = std::move(x); });
  ASSERT_TRUE(run_until(p.io, [&] { return r.has_value(); }));
  EXPECT_TRUE(*r) << r->error().message();
}

// A burst of honest clients beyond the unvalidated set-up rate is served through a Retry: each
// comes back with our token and gets its connection.
TEST(HostileDatagrams, BurstOfNewClientsIsServedThroughRetry) {
  asio::io_context io;
  auto server = make_host(io);
  Multiaddr addr = test::listen_loopback(*server);
  std::vector<std::unique_ptr<Host>> clients;
  size_t answered = 0, connected = 0;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(make_host(io));
    clients.back()->dial(addr, [&](Result<ConnectionInfo> r) {
      ++answered;
      if (r) ++connected;
    });
  }
  ASSERT_TRUE(run_until(io, [&] { return answered == clients.size(); }, 20s));
  EXPECT_EQ(connected, clients.size());
  // A client's handshake completes before the server has read its last flight: wait for the
  // server's side of every connection too.
  EXPECT_TRUE(run_until(io, [&] {
    return server->counters().pending_incoming == 0 && server->connections().size() == clients.size();
  }, 10s)) << server->counters().pending_incoming << " pending, " << server->connections().size() << " established";
}

// A UDP relay between a client and the server: the client talks to its front socket, and it
// forwards to the server from an upstream socket, A at first. It can copy the client's last
// short-header packet out of B, or move all upstream traffic to B (the client's address
// changing, as behind a NAT that rebinds).
class Rebinder {
 public:
  Rebinder(asio::io_context& io, uint16_t server_port)
      : front_(io, {asio::ip::address_v4::loopback(), 0}), up_a_(io, {asio::ip::address_v4::loopback(), 0}),
        up_b_(io, {asio::ip::address_v4::loopback(), 0}), server_(asio::ip::address_v4::loopback(), server_port) {
    read_front();
    read_up(up_a_, a_bytes_);
    read_up(up_b_, b_bytes_);
  }
  Multiaddr address(const PeerId& peer) const {
    IpPort a;
    a.ip[0] = 127, a.ip[3] = 1;
    a.port = front_.local_endpoint().port();
    return Multiaddr::quic(a).with_peer(peer);
  }
  // Sends a copy of the client's last short-header packet to the server from B.
  size_t replay_from_b() {
    up_b_.send_to(asio::buffer(last_short_), server_);
    return last_short_.size();
  }
  void rebind() { use_b_ = true; }
  size_t a_bytes() const { return a_bytes_; }
  size_t b_bytes() const { return b_bytes_; }

 private:
  void read_front() {
    front_.async_receive_from(asio::buffer(fbuf_), client_, [this](const asio::error_code& ec, size_t n) {
      if (ec) return;
      if (n && !(fbuf_[0] & 0x80)) last_short_.assign(fbuf_.begin(), fbuf_.begin() + n);
      (use_b_ ? up_b_ : up_a_).send_to(asio::buffer(fbuf_.data(), n), server_);
      read_front();
    });
  }
  void read_up(asio::ip::udp::socket& s, size_t& bytes) {
    auto buf = std::make_shared<std::array<uint8_t, 65536>>();
    auto from = std::make_shared<asio::ip::udp::endpoint>();
    s.async_receive_from(asio::buffer(*buf), *from, [this, &s, &bytes, buf, from](const asio::error_code& ec, size_t n) {
      if (ec) return;
      bytes += n;
      front_.send_to(asio::buffer(buf->data(), n), client_);
      read_up(s, bytes);
    });
  }

  asio::ip::udp::socket front_, up_a_, up_b_;
  asio::ip::udp::endpoint server_, client_;
  std::array<uint8_t, 65536> fbuf_{};
  std::vector<uint8_t> last_short_;
  bool use_b_ = false;
  size_t a_bytes_ = 0, b_bytes_ = 0;
};

// An echo server reached through a Rebinder, and a client connected through it.
struct RelayedEcho {
  asio::io_context io;
  std::unique_ptr<Host> server = make_host(io);
  Multiaddr addr = test::listen_loopback(*server);
  Rebinder relay{io, serve_echo()};
  std::unique_ptr<Host> client = make_host(io);
  std::optional<Result<ConnectionInfo>> r;

  uint16_t serve_echo() {
    test::serve_echo(*server, "/test/echo/1");
    return addr.quic_address()->port;
  }
  void connect() {
    client->dial(relay.address(server->peer_id()), [&](Result<ConnectionInfo> x) { r = std::move(x); });
    ASSERT_TRUE(run_until(io, [&] { return r.has_value(); }));
    ASSERT_TRUE(*r) << r->error().message();
  }
  // One 1 KiB echo on the connection, answered within a second.
  bool echo(uint8_t fill) {
    test::Exchange ex;
    base::Bytes data(1024, fill);
    test::exchange(*client, (*r)->id, "/test/echo/1", data, ex);
    return run_until(io, [&] { return ex.done(); }, 1000ms) && ex.end && *ex.end && ex.got == data;
  }
};

TEST(HostileDatagrams, CopiedPacketFromAnotherAddressDoesNotMoveTheConnection) {
  RelayedEcho t;
  ASSERT_NO_FATAL_FAILURE(t.connect());
  auto& io = t.io;
  auto& relay = t.relay;
  auto echo = [&] { return t.echo(0x33); };
  ASSERT_TRUE(echo());
  size_t copied = 0;
  for (int i = 0; i < 3; ++i) copied += relay.replay_from_b();
  ASSERT_GT(copied, 0u);
  run_until(io, [] { return false; }, 50ms);
  size_t a_before = relay.a_bytes();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(echo()) << "echo " << i << " after the copies";
  EXPECT_GT(relay.a_bytes(), a_before) << "the server kept answering the real address";
  // The copies' address gets no more than ngtcp2's anti-amplification allowance.
  EXPECT_LE(relay.b_bytes(), 3 * copied);
}

TEST(HostileDatagrams, RealRebindingMovesTheConnection) {
  RelayedEcho t;
  ASSERT_NO_FATAL_FAILURE(t.connect());
  auto& io = t.io;
  auto& relay = t.relay;
  auto& server = t.server;
  auto echo = [&] { return t.echo(0x44); };
  ASSERT_TRUE(echo());
  relay.rebind();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(echo()) << "echo " << i << " after the rebinding";
  run_until(io, [] { return false; }, 100ms);
  size_t a_after = relay.a_bytes();
  EXPECT_GT(relay.b_bytes(), 3 * 1024u) << "the server answers the new address";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(echo());
  EXPECT_EQ(relay.a_bytes(), a_after) << "nothing more to the old address";
  EXPECT_EQ(server->connections().size(), 1u);
}

}  // namespace
}  // namespace p2p
