// Two of our hosts on loopback: handshake and peer ids, the expected-peer check, the gate,
// multistream-select both ways, stream data with flow control, limits and misbehaving peers.
#include <p2p/host.hpp>
#include <p2p/multistream.hpp>

#include "host_fixture.hpp"

#include <asio/post.hpp>

#include <gtest/gtest.h>

namespace p2p {
namespace {

using test::listen_loopback;
using test::make_host;
using test::run_until;

// Serves protocol "/echo/1": echoes every byte and closes when the peer closes.
void serve_echo(Host& h, const std::string& proto = "/echo/1") {
  ASSERT_TRUE(h.handle(proto, [](StreamPtr s) {
    s->set_reader([s](base::ByteView d) { s->write(d); }, [s](Result<void>) { s->close_write(); });
  }));
}

struct Collected {
  base::Bytes data;
  bool ended = false;
  std::optional<Error> error;
};

void collect(const StreamPtr& s, std::shared_ptr<Collected> out) {
  s->set_reader([out](base::ByteView d) { out->data.insert(out->data.end(), d.begin(), d.end()); },
                [out](Result<void> r) {
                  out->ended = true;
                  if (!r) out->error = r.error();
                });
}

TEST(Host, DialsAndChecksPeerIdsBothSides) {
  asio::io_context io;
  auto a = make_host(io);
  auto b = make_host(io);
  Multiaddr addr = listen_loopback(*a);
  std::optional<ConnectionInfo> at_a;
  a->events().connection_established = [&](const ConnectionInfo& i, size_t n) {
    at_a = i;
    EXPECT_EQ(n, 1u);
  };
  std::optional<Result<ConnectionInfo>> dialed;
  b->dial(addr, [&](Result<ConnectionInfo> r) { dialed = std::move(r); });
  ASSERT_TRUE(run_until(io, [&] { return dialed.has_value() && at_a.has_value(); }));
  ASSERT_TRUE(*dialed) << dialed->error().message();
  EXPECT_EQ((*dialed)->peer, a->peer_id());
  EXPECT_EQ((*dialed)->direction, Direction::outbound);
  EXPECT_EQ(at_a->peer, b->peer_id());
  EXPECT_EQ(at_a->direction, Direction::inbound);
  EXPECT_TRUE(b->is_connected(a->peer_id()));
  EXPECT_TRUE(a->is_connected(b->peer_id()));
}

TEST(Host, WrongExpectedPeerFailsTheDial) {
  asio::io_context io;
  auto a = make_host(io);
  auto b = make_host(io);
  auto other = make_host(io);
  Multiaddr addr = listen_loopback(*a).without_peer_id().with_peer(other->peer_id());
  std::optional<Result<ConnectionInfo>> dialed;
  b->dial(addr, [&](Result<ConnectionInfo> r) { dialed = std::move(r); });
  ASSERT_TRUE(run_until(io, [&] { return dialed.has_value(); }));
  ASSERT_FALSE(*dialed);
  EXPECT_EQ(dialed->error().kind, P2pError::peer_mismatch) << dialed->error().message();
  EXPECT_FALSE(b->is_connected(a->peer_id()));
  EXPECT_FALSE(b->is_connected(other->peer_id()));
}

TEST(Host, GateClosesRefusedPeersBeforeAnyProtocol) {
  asio::io_context io;
  auto a = make_host(io);
  auto b = make_host(io);
  Multiaddr addr = listen_loopback(*a);
  serve_echo(*a);
  int gate_calls = 0;
  a->set_gate([&](const ConnectionInfo& i) {
    ++gate_calls;
    EXPECT_EQ(i.peer, b->peer_id());
    return GateVerdict{false, "not a peer this device talks to"};
  });
  bool a_established = false;
  a->events().connection_established = [&](const ConnectionInfo&, size_t) { a_established = true; };
  std::optional<Error> b_closed;
  b->events().connection_closed = [&](const ConnectionInfo&, const Error& e, size_t) { b_closed = e; };
  std::optional<Result<ConnectionInfo>> dialed;
  b->dial(addr, [&](Result<ConnectionInfo> r) { dialed = std::move(r); });
  // The dialler completes its side first and then learns of the refusal.
  ASSERT_TRUE(run_until(io, [&] { return dialed.has_value() && (!*dialed || b_closed.has_value()); }));
  EXPECT_EQ(gate_calls, 1);
  EXPECT_FALSE(a_established);
  EXPECT_FALSE(a->is_connected(b->peer_id()));
  ASSERT_TRUE(run_until(io, [&] { return !b->is_connected(a->peer_id()); }));
  if (b_closed) {
    EXPECT_NE(b_closed->cause.find("not a peer this device talks to"), std::string::npos) << b_closed->message();
  }
}

TEST(Host, NegotiatesProtocolsAndEchoesBothWays) {
  asio::io_context io;
  auto a = make_host(io);
  auto b = make_host(io);
  Multiaddr addr = listen_loopback(*a);
  serve_echo(*a, "/echo/2");
  serve_echo(*b, "/echo/1");
  std::optional<ConnectionInfo> conn;
  b->dial(addr, [&](Result<ConnectionInfo> r) {
    ASSERT_TRUE(r) << r.error().message();
    conn = *r;
  });
  ASSERT_TRUE(run_until(io, [&] { return conn.has_value() && a->is_connected(b->peer_id()); }));

  // b proposes an unknown protocol first: a answers "na", the second proposal wins.
  StreamPtr s;
  b->open_stream(conn->id, {"/nothing/1", "/echo/2"}, [&](Result<StreamPtr> r) {
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
  });
  ASSERT_TRUE(run_until(io, [&] { return s != nullptr; }));
  EXPECT_EQ(s->protocol(), "/echo/2");
  auto got = std::make_shared<Collected>();
  collect(s, got);
  base::Bytes msg(300'000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(s->write(msg));
  s->close_write();
  ASSERT_TRUE(run_until(io, [&] { return got->ended; }));
  EXPECT_FALSE(got->error);
  EXPECT_EQ(got->data, msg);

  // The other direction, on the same connection: a opens towards b.
  auto conns = a->connections();
  ASSERT_EQ(conns.size(), 1u);
  StreamPtr t;
  a->open_stream(conns[0].id, {"/echo/1"}, [&](Result<StreamPtr> r) {
    ASSERT_TRUE(r);
    t = *r;
  });
  ASSERT_TRUE(run_until(io, [&] { return t != nullptr; }));
  auto got2 = std::make_shared<Collected>();
  collect(t, got2);
  t->write(base::as_bytes("ping"));
  t->close_write();
  ASSERT_TRUE(run_until(io, [&] { return got2->ended; }));
  EXPECT_EQ(base::as_text(got2->data), "ping");

  // Nothing the peer supports.
  std::optional<Result<StreamPtr>> refused;
  b->open_stream(conn->id, {"/x/1", "/y/1"}, [&](Result<StreamPtr> r) { refused = std::move(r); });
  ASSERT_TRUE(run_until(io, [&] { return refused.has_value(); }));
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind, P2pError::unsupported);
  EXPECT_TRUE(b->is_connected(a->peer_id()));
}

TEST(Host, BulkTransferOverTheWindowsWithPausedReader) {
  asio::io_context io;
  HostConfig cfg;
  cfg.stream_window = 256 * 1024;
  cfg.connection_window = 384 * 1024;
  auto a = make_host(io, cfg);
  auto b = make_host(io, cfg);
  Multiaddr addr = listen_loopback(*a);
  // a's handler reads slowly: it pauses after each chunk and resumes on the next loop turn.
  size_t received = 0;
  bool ended = false;
  ASSERT_TRUE(a->handle("/sink/1", [&](StreamPtr s) {
    s->set_reader(
        [&, s](base::ByteView d) {
          received += d.size();
          s->pause_reading();
          asio::post(io, [s] { s->resume_reading(); });
        },
        [&](Result<void> r) {
          EXPECT_TRUE(r);
          ended = true;
        });
  }));
  StreamPtr s;
  b->add_address(a->peer_id(), addr);
  b->open_stream(a->peer_id(), {"/sink/1"}, [&](Result<StreamPtr> r) {
    ASSERT_TRUE(r) << r.error().message();
    s = *r;
  });
  ASSERT_TRUE(run_until(io, [&] { return s != nullptr; }));
  const size_t total = 8 << 20;
  size_t written = 0;
  base::Bytes chunk(64 * 1024, 0x5a);
  std::function<void()> pump = [&] {
    while (written < total && s->buffered() < 1 << 20) {
      s->write(chunk);
      written += chunk.size();
    }
    if (written < total)
      s->on_drain(512 * 1024, pump);
    else
      s->close_write();
  };
  pump();
  ASSERT_TRUE(run_until(io, [&] { return ended; }, std::chrono::milliseconds(30000)));
  EXPECT_EQ(received, total);
}

}  // namespace
}  // namespace p2p
