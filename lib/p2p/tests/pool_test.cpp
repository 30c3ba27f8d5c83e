// Connection pool behaviour: idle connections close while a stream keeps one open, set-up
// must finish within its limit, dial conditions, IPv6 and an IPv4/IPv6 listener pair on one port.
#include <p2p/host.hpp>

#include "host_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace p2p {
namespace {

using test::listen_loopback;
using test::make_host;
using test::run_until;

TEST(Pool, IdleConnectionClosesUnlessAStreamIsOpen) {
  asio::io_context io;
  HostConfig cfg;
  cfg.connection_idle_timeout = std::chrono::milliseconds(600);
  auto a = make_host(io, cfg);
  auto b = make_host(io, cfg);
  Multiaddr addr = listen_loopback(*a);
  ASSERT_TRUE(a->handle("/hold/1", [](StreamPtr s) { s->set_reader([](base::ByteView) {}, [](Result<void>) {}); }));
  std::optional<ConnectionInfo> conn;
  b->dial(addr, [&](Result<ConnectionInfo> r) { conn = *r; });
  ASSERT_TRUE(run_until(io, [&] { return conn.has_value(); }));
  StreamPtr s;
  b->open_stream(conn->id, {"/hold/1"}, [&](Result<StreamPtr> r) { s = *r; });
  ASSERT_TRUE(run_until(io, [&] { return s != nullptr; }));
  // An open stream keeps the connection past the idle limit.
  run_until(io, [] { return false; }, std::chrono::milliseconds(1200));
  EXPECT_TRUE(b->is_connected(a->peer_id()));
  s->reset();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(io, [&] { return !b->is_connected(a->peer_id()); }, std::chrono::milliseconds(3000)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(Pool, SetUpLimitEndsADialToASilentPeer) {
  asio::io_context io;
  HostConfig cfg;
  cfg.setup_timeout = std::chrono::milliseconds(400);
  cfg.handshake_timeout = std::chrono::milliseconds(5000);
  auto b = make_host(io, cfg);
  auto silent = make_host(io);
  // A UDP socket that swallows everything.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto addr = Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(ntohs(sa.sin_port)) + "/quic-v1/p2p/" +
                               silent->peer_id().to_string());
  std::optional<Result<ConnectionInfo>> r;
  auto t0 = std::chrono::steady_clock::now();
  b->dial(*addr, [&](Result<ConnectionInfo> x) { r = std::move(x); });
  ASSERT_TRUE(run_until(io, [&] { return r.has_value(); }, std::chrono::milliseconds(3000)));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, P2pError::timed_out) << r->error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  close(fd);
}

TEST(Pool, DialConditions) {
  asio::io_context io;
  auto a = make_host(io);
  auto b = make_host(io);
  b->add_address(a->peer_id(), listen_loopback(*a));
  struct Step {
    DialCondition cond;
    size_t connections_after;
    const char* what;
  } steps[] = {
      {DialCondition::disconnected, 1, "first connect dials"},
      {DialCondition::disconnected, 1, "connected: disconnected does not dial"},
      {DialCondition::not_dialing, 1, "connected: not_dialing does not dial"},
      {DialCondition::always, 2, "always dials again"},
  };
  for (const auto& st : steps) {
    std::optional<Result<ConnectionId>> r;
    b->connect(a->peer_id(), st.cond, [&](Result<ConnectionId> x) { r = std::move(x); });
    ASSERT_TRUE(run_until(io, [&] { return r.has_value(); })) << st.what;
    ASSERT_TRUE(*r) << st.what;
    run_until(io, [] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(b->connections().size(), st.connections_after) << st.what;
  }
  // Two not_dialing connects while no connection exists share one dial.
  b->disconnect(a->peer_id());
  ASSERT_TRUE(run_until(io, [&] { return !b->is_connected(a->peer_id()); }));
  run_until(io, [] { return false; }, std::chrono::milliseconds(50));
  std::optional<Result<ConnectionId>> r1, r2;
  b->connect(a->peer_id(), DialCondition::not_dialing, [&](Result<ConnectionId> x) { r1 = std::move(x); });
  EXPECT_TRUE(b->is_dialing(a->peer_id()));
  b->connect(a->peer_id(), DialCondition::not_dialing, [&](Result<ConnectionId> x) { r2 = std::move(x); });
  ASSERT_TRUE(run_until(io, [&] { return r1.has_value() && r2.has_value(); }));
  ASSERT_TRUE(*r1 && *r2);
  EXPECT_EQ(**r1, **r2);
  EXPECT_EQ(b->connections().size(), 1u);
}

TEST(Pool, Ipv6AndAnIpv4Ipv6PairOnOnePort) {
  asio::io_context io;
  auto a = make_host(io);
  auto v4 = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  ASSERT_TRUE(v4);
  uint16_t port = a->bound_address(*v4)->quic_address()->port;
  auto v6 = a->listen(*Multiaddr::parse("/ip6/::1/udp/" + std::to_string(port) + "/quic-v1"));
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().message();
  EXPECT_EQ(a->bound_address(*v6)->quic_address()->port, port);
  auto b = make_host(io);
  std::optional<Result<ConnectionInfo>> r;
  b->dial(a->bound_address(*v6)->with_peer(a->peer_id()), [&](Result<ConnectionInfo> x) { r = std::move(x); });
  ASSERT_TRUE(run_until(io, [&] { return r.has_value(); }));
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_TRUE((*r)->remote.quic_address()->v6);
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

TEST(Pool, DestroyedHostClosesItsConnections) {
  asio::io_context io;
  auto a = test::make_host(io);
  auto b = test::make_host(io);
  Multiaddr addr = test::listen_loopback(*a);
  std::optional<Error> closed;
  b->events().connection_closed = [&](const ConnectionInfo&, const Error& e, size_t) { closed = e; };
  std::optional<Result<ConnectionInfo>> r;
  b->dial(addr, [&](Result<ConnectionInfo> x) { r = std::move(x); });
  ASSERT_TRUE(test::run_until(io, [&] { return r.has_value() && a->is_connected(b->peer_id()); }));
  a.reset();
  ASSERT_TRUE(test::run_until(io, [&] { return closed.has_value(); }, std::chrono::milliseconds(2000)));
  EXPECT_EQ(closed->kind, P2pError::closed) << closed->message();
}

}  // namespace
}  // namespace p2p
