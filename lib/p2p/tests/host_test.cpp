// Two of our hosts on loopback: handshake and peer ids, the expected-peer check, the gate (and a
// stream on a connection it refuses), multistream-select both ways, stream data with flow
// control, limits and misbehaving peers.
#include <p2p/host.hpp>
#include <p2p/multistream.hpp>

#include "host_fixture.hpp"
#include "udp_link.hpp"

#include <asio/post.hpp>
#include <p2p/varint.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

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

// The dialler counts its connection set up before the server's gate has refused it, and a stream
// to the server opened in that time (the server admitting the dialler by then) goes on a fresh
// connection once the refused one has ended, rather than failing with it. The server's refusal is
// held on the way back so that the stream is opened on the connection it closes.
TEST(Host, AStreamOnAConnectionTheGateRefusedGoesOnAFreshOne) {
  asio::io_context io;
  auto server = make_host(io);
  auto client = make_host(io);
  Multiaddr addr = listen_loopback(*server);
  serve_echo(*server);
  bool admit = false;
  int refused = 0;
  server->set_gate([&](const ConnectionInfo&) {
    if (admit) return GateVerdict{true, {}};
    ++refused;
    return GateVerdict{false, "not a peer this device talks to"};
  });
  test::Link link(io, addr.quic_address()->port);
  client->add_address(server->peer_id(), link.address());
  std::optional<Result<ConnectionId>> first;
  client->connect(server->peer_id(), DialCondition::not_dialing, [&](Result<ConnectionId> r) {
    first = r;
    link.hold_answers();
  });
  ASSERT_TRUE(run_until(io, [&] { return first.has_value() && refused == 1; }));
  ASSERT_TRUE(*first) << first->error().message();
  ASSERT_TRUE(client->is_connected(server->peer_id()));

  admit = true;
  std::optional<Result<StreamPtr>> opened;
  client->open_stream(server->peer_id(), {"/echo/1"}, [&](Result<StreamPtr> s) { opened = std::move(s); });
  // The connection is handed to the open from the loop's queue; queued after it, the release lets
  // the refusal through only once the stream has started on the refused connection.
  asio::post(io, [&] { link.release_answers(); });
  ASSERT_TRUE(run_until(io, [&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened) << opened->error().message();
  StreamPtr s = **opened;
  EXPECT_NE(s->connection(), **first);
  EXPECT_EQ(refused, 1);
  auto got = std::make_shared<Collected>();
  collect(s, got);
  s->write(base::Bytes{1, 2, 3});
  s->close_write();
  ASSERT_TRUE(run_until(io, [&] { return got->ended; }));
  EXPECT_FALSE(got->error);
  EXPECT_EQ(got->data, (base::Bytes{1, 2, 3}));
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

// The peer's stream credit comes back as its streams close: a connection outlives many times
// the number of streams it may have open at once.
TEST(Host, StreamCreditReturnsAsStreamsClose) {
  asio::io_context io;
  HostConfig cfg;
  cfg.max_streams_bidi = 8;
  auto server = test::make_host(io, cfg);
  auto client = test::make_host(io, cfg);
  Multiaddr addr = test::listen_loopback(*server);
  test::serve_echo(*server, "/test/echo/1");
  std::optional<Result<ConnectionInfo>> r;
  client->dial(addr, [&](Result<ConnectionInfo> x) { r = std::move(x); });
  ASSERT_TRUE(test::run_until(io, [&] { return r.has_value(); }));
  ASSERT_TRUE(*r);
  for (int i = 0; i < 30; ++i) {
    test::Exchange ex;
    test::exchange(*client, (*r)->id, "/test/echo/1", base::Bytes{1, 2, 3}, ex);
    ASSERT_TRUE(test::run_until(io, [&] { return ex.done(); }, std::chrono::milliseconds(2000))) << "stream " << i;
    ASSERT_TRUE(ex.end && *ex.end) << "stream " << i;
  }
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

namespace p2p {
namespace {

// A connected pair where the server has short negotiation limits.
struct BadPeerFixture {
  asio::io_context io;
  std::unique_ptr<Host> server;
  std::unique_ptr<Host> client;
  ConnectionId conn = 0;
  std::optional<Error> server_closed;

  explicit BadPeerFixture(HostConfig server_cfg) {
    server = test::make_host(io, server_cfg);
    client = test::make_host(io);
    Multiaddr addr = test::listen_loopback(*server);
    server->events().connection_closed = [this](const ConnectionInfo&, const Error& e, size_t) { server_closed = e; };
    std::optional<Result<ConnectionInfo>> r;
    client->dial(addr, [&](Result<ConnectionInfo> x) { r = std::move(x); });
    EXPECT_TRUE(test::run_until(io, [&] { return r.has_value() && server->is_connected(client->peer_id()); }));
    if (r && *r) conn = (*r)->id;
  }

  StreamPtr raw() {
    StreamPtr s;
    client->open_raw_stream(conn, [&](Result<StreamPtr> r) {
      ASSERT_TRUE(r);
      s = *r;
    });
    test::run_until(io, [&] { return s != nullptr; });
    return s;
  }
};

TEST(HostBadInput, ViolationsCostThePeerItsConnection) {
  struct Case {
    const char* what;
    std::function<void(BadPeerFixture&)> act;
  } cases[] = {
      {"garbage instead of a multistream message",
       [](BadPeerFixture& f) { f.raw()->write(base::Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}); }},
      {"message over 1024 bytes",
       [](BadPeerFixture& f) {
         base::Bytes m;
         append_uvarint(m, 2000);
         m.resize(m.size() + 2000, 'a');
         f.raw()->write(m);
       }},
      {"wrong protocol id", [](BadPeerFixture& f) { f.raw()->write(multistream::encode_message("/multistream/2.0.0")); }},
      {"stalls after the header",
       [](BadPeerFixture& f) { f.raw()->write(multistream::encode_message(multistream::kProtocolId)); }},
      {"seventeen unknown proposals",
       [](BadPeerFixture& f) {
         base::Bytes m = multistream::encode_message(multistream::kProtocolId);
         for (int i = 0; i < 17; ++i) multistream::append_message(m, "/nope/" + std::to_string(i));
         f.raw()->write(m);
       }},
      {"floods streams in negotiation",
       [](BadPeerFixture& f) {
         for (int i = 0; i < 40; ++i) f.raw()->write(multistream::encode_message(multistream::kProtocolId));
       }},
  };
  for (const auto& c : cases) {
    HostConfig cfg;
    cfg.negotiation_timeout = std::chrono::milliseconds(300);
    cfg.max_negotiating_streams = 32;
    BadPeerFixture f(cfg);
    ASSERT_NE(f.conn, 0u) << c.what;
    c.act(f);
    ASSERT_TRUE(test::run_until(f.io, [&] { return f.server_closed.has_value(); }, std::chrono::milliseconds(5000)))
        << c.what;
    EXPECT_FALSE(f.server->is_connected(f.client->peer_id())) << c.what;
    // The server goes on serving others.
    auto other = test::make_host(f.io);
    std::optional<Result<ConnectionInfo>> r;
    other->dial(f.server->listen_addresses()[0].with_peer(f.server->peer_id()), [&](Result<ConnectionInfo> x) { r = std::move(x); });
    ASSERT_TRUE(test::run_until(f.io, [&] { return r.has_value(); })) << c.what;
    EXPECT_TRUE(*r) << c.what;
  }
}

TEST(HostBadInput, GarbageDatagramsAreDropped) {
  asio::io_context io;
  auto server = test::make_host(io);
  Multiaddr addr = test::listen_loopback(*server);
  auto qa = *addr.quic_address();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(qa.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    size_t n = rng() % 1400 + 1;
    base::Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    if (i % 3 == 0) b[0] = 0xc0;  // long header, version 1, as an Initial would start
    if (i % 3 == 0 && n > 5) b[1] = b[2] = b[3] = 0, b[4] = 1;
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % 100 == 0) test::run_until(io, [] { return false; }, std::chrono::milliseconds(5));
  }
  close(fd);
  test::run_until(io, [] { return false; }, std::chrono::milliseconds(100));
  auto client = test::make_host(io);
  std::optional<Result<ConnectionInfo>> r;
  client->dial(addr, [&](Result<ConnectionInfo> x) { r = std::move(x); });
  ASSERT_TRUE(test::run_until(io, [&] { return r.has_value(); }));
  EXPECT_TRUE(*r) << r->error().message();
}

TEST(HostLimits, IncomingAndPerPeerLimits) {
  asio::io_context io;
  HostConfig cfg;
  cfg.limits.max_established_incoming = 6;
  cfg.limits.max_established_per_peer = 3;
  cfg.limits.max_pending_incoming = 4;
  auto server = test::make_host(io, cfg);
  Multiaddr addr = test::listen_loopback(*server);
  // Per peer: the fourth connection from one peer is refused.
  auto one = test::make_host(io);
  int ok = 0, failed = 0;
  for (int i = 0; i < 4; ++i) {
    std::optional<Result<ConnectionInfo>> r;
    one->dial(addr, [&](Result<ConnectionInfo> x) { r = std::move(x); });
    ASSERT_TRUE(test::run_until(io, [&] { return r.has_value(); }));
    // Settle so that a refusal has arrived.
    test::run_until(io, [] { return false; }, std::chrono::milliseconds(50));
  }
  auto conns = server->connections();
  EXPECT_EQ(conns.size(), 3u);
  // Established incoming: three more peers fill it to 6; a further one is refused.
  std::vector<std::unique_ptr<Host>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(test::make_host(io));
    std::optional<Result<ConnectionInfo>> r;
    others.back()->dial(addr, [&](Result<ConnectionInfo> x) { r = std::move(x); });
    ASSERT_TRUE(test::run_until(io, [&] { return r.has_value(); }));
    test::run_until(io, [] { return false; }, std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server->connections().size(), 6u);
  EXPECT_FALSE(server->is_connected(others.back()->peer_id()));
  (void)ok;
  (void)failed;
}

TEST(HostLimits, PendingIncomingOverTheLimitIsRefusedAtOnce) {
  asio::io_context io;
  HostConfig cfg;
  cfg.limits.max_pending_incoming = 4;
  auto server = test::make_host(io, cfg);
  Multiaddr addr = test::listen_loopback(*server);
  size_t refused = 0;
  server->events().incoming_failed = [&](const Multiaddr&, const Error& e) {
    if (e.kind == P2pError::refused) ++refused;
  };
  // Ten Initials reach the server before it reads any: four are taken, six refused.
  std::vector<std::unique_ptr<Host>> clients;
  size_t answered = 0, connected = 0;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(test::make_host(io));
    clients.back()->dial(addr, [&](Result<ConnectionInfo> r) {
      ++answered;
      if (r) ++connected;
    });
  }
  ASSERT_TRUE(test::run_until(io, [&] { return answered == 10; }));
  EXPECT_EQ(refused, 6u);
  EXPECT_EQ(connected, 4u);
}

}  // namespace
}  // namespace p2p
