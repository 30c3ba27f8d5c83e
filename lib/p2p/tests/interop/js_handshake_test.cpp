// Our host against js-libp2p over QUIC on 127.0.0.1: the handshake both ways with each side
// checking the other's certificate and peer id, the gate, and multistream-select both ways.
#include <p2p/host.hpp>

#include "js_peer.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

using test::JsPeer;
using test::json;
using test::listen_loopback;
using test::make_host;
using test::run_until;

std::string b64(std::string_view s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

void serve_echo(Host& h, const std::string& proto) {
  ASSERT_TRUE(h.handle(proto, [](StreamPtr s) {
    s->set_reader([s](base::ByteView d) { s->write(d); }, [s](Result<void>) { s->close_write(); });
  }));
}

TEST(JsInterop, JsDialsUsAndNegotiates) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  serve_echo(*ours, "/test/echo/1");
  std::optional<ConnectionInfo> in;
  ours->events().connection_established = [&](const ConnectionInfo& i, size_t) { in = i; };
  JsPeer js(io, {{"listen", false}});

  json r = js.call({{"cmd", "dial"}, {"addr", addr.to_string()}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["peer"], ours->peer_id().to_string());
  ASSERT_TRUE(run_until(io, [&] { return in.has_value(); }));
  EXPECT_EQ(in->peer.to_string(), js.peer_id());
  EXPECT_EQ(in->direction, Direction::inbound);

  // Echo through multistream-select, with js proposing an unknown protocol first.
  r = js.call({{"cmd", "request"}, {"addr", addr.to_string()}, {"protocols", {"/unknown/1", "/test/echo/1"}},
               {"data", b64("hello from js")}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["protocol"], "/test/echo/1");
  EXPECT_EQ(r["data"], b64("hello from js"));

  // Only unknown protocols: "na" to each, and the connection stays.
  r = js.call({{"cmd", "request"}, {"addr", addr.to_string()}, {"protocols", {"/ipfs/ping/1.0.0", "/libp2p/autonat/1.0.0"}},
               {"data", b64("x")}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["name"], "UnsupportedProtocolError") << r.dump();
  EXPECT_TRUE(ours->is_connected(*PeerId::parse(js.peer_id())));
}

TEST(JsInterop, WeDialJsAndNegotiate) {
  asio::io_context io;
  auto ours = make_host(io);
  listen_loopback(*ours);
  JsPeer js(io, {{"listen", true}, {"handlers", {{{"proto", "/test/echo/1"}, {"kind", "echo"}}}}});
  auto addr = Multiaddr::parse(js.address());
  ASSERT_TRUE(addr);

  std::optional<Result<ConnectionInfo>> dialed;
  ours->dial(*addr, [&](Result<ConnectionInfo> r) { dialed = std::move(r); });
  ASSERT_TRUE(run_until(io, [&] { return dialed.has_value(); }));
  ASSERT_TRUE(*dialed) << dialed->error().message();
  EXPECT_EQ((*dialed)->peer.to_string(), js.peer_id());
  // js saw our peer id from our certificate, over the socket we listen on.
  ASSERT_TRUE(js.wait_event("connection-open"));
  const json* open = js.find_event("connection-open");
  EXPECT_EQ((*open)["peer"], ours->peer_id().to_string());
  auto listen_port = ours->listen_addresses().front().quic_address()->port;
  EXPECT_NE((*open)["addr"].get<std::string>().find("/udp/" + std::to_string(listen_port) + "/"), std::string::npos)
      << (*open)["addr"];

  StreamPtr s;
  std::optional<Error> open_err;
  ours->open_stream((*dialed)->id, {"/nope/1", "/test/echo/1"}, [&](Result<StreamPtr> r) {
    if (r) s = *r;
    else open_err = r.error();
  });
  ASSERT_TRUE(run_until(io, [&] { return s || open_err; }));
  ASSERT_TRUE(s) << open_err->message();
  EXPECT_EQ(s->protocol(), "/test/echo/1");
  base::Bytes got;
  bool ended = false;
  s->set_reader([&](base::ByteView d) { got.insert(got.end(), d.begin(), d.end()); }, [&](Result<void>) { ended = true; });
  base::Bytes msg(200'000, 0x33);
  s->write(msg);
  s->close_write();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  EXPECT_EQ(got, msg);

  // js answers "na" to what it does not serve.
  std::optional<Result<StreamPtr>> na;
  ours->open_stream((*dialed)->id, {"/nope/2"}, [&](Result<StreamPtr> r) { na = std::move(r); });
  ASSERT_TRUE(run_until(io, [&] { return na.has_value(); }));
  ASSERT_FALSE(*na);
  EXPECT_EQ(na->error().kind, P2pError::unsupported);
}

TEST(JsInterop, WrongExpectedPeerIdFailsOurDial) {
  asio::io_context io;
  auto ours = make_host(io);
  auto stranger = make_host(io);
  JsPeer js(io, {{"listen", true}});
  auto addr = Multiaddr::parse(js.address())->without_peer_id().with_peer(stranger->peer_id());
  std::optional<Result<ConnectionInfo>> dialed;
  ours->dial(addr, [&](Result<ConnectionInfo> r) { dialed = std::move(r); });
  ASSERT_TRUE(run_until(io, [&] { return dialed.has_value(); }));
  ASSERT_FALSE(*dialed);
  EXPECT_EQ(dialed->error().kind, P2pError::peer_mismatch) << dialed->error().message();
}

TEST(JsInterop, JsWithWrongExpectedPeerIdGivesUp) {
  asio::io_context io;
  auto ours = make_host(io);
  auto stranger = make_host(io);
  Multiaddr addr = listen_loopback(*ours).without_peer_id().with_peer(stranger->peer_id());
  JsPeer js(io, {{"listen", false}});
  json r = js.call({{"cmd", "dial"}, {"addr", addr.to_string()}});
  EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
}

TEST(JsInterop, GateRefusesAnUnknownJsKeyRightAfterTheHandshake) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  serve_echo(*ours, "/test/echo/1");
  std::vector<PeerId> gated;
  ours->set_gate([&](const ConnectionInfo& i) {
    gated.push_back(i.peer);
    return GateVerdict{false, "not a peer this device talks to"};
  });
  bool established = false;
  ours->events().connection_established = [&](const ConnectionInfo&, size_t) { established = true; };
  JsPeer js(io, {{"listen", false}});
  json r = js.call({{"cmd", "request"}, {"addr", addr.to_string()}, {"protocols", {"/test/echo/1"}}, {"data", b64("x")}});
  EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
  ASSERT_EQ(gated.size(), 1u);
  EXPECT_EQ(gated[0].to_string(), js.peer_id());
  EXPECT_FALSE(established);
  EXPECT_FALSE(ours->is_connected(gated[0]));
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

// js's connection monitor pings every 10 s; we do not serve ping, answer "na", and js keeps the
// connection.
TEST(JsInterop, JsPingGetsNaAndTheConnectionStays) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  std::optional<Error> closed;
  ours->events().connection_closed = [&](const ConnectionInfo&, const Error& e, size_t) { closed = e; };
  std::vector<std::string> refused;
  ours->events().protocol_refused = [&](const ConnectionInfo&, const std::string& p) { refused.push_back(p); };
  test::JsPeer js(io, {{"listen", false}, {"monitor", true}});
  ASSERT_TRUE(js.call({{"cmd", "dial"}, {"addr", addr.to_string()}})["ok"].get<bool>());
  ASSERT_TRUE(run_until(io, [&] { return !refused.empty(); }, std::chrono::milliseconds(12000)));
  EXPECT_NE(refused[0].find("/ping/"), std::string::npos) << refused[0];
  run_until(io, [] { return false; }, std::chrono::milliseconds(500));
  EXPECT_FALSE(closed) << closed->message();
  EXPECT_TRUE(ours->is_connected(*PeerId::parse(js.peer_id())));
  test::json c = js.call({{"cmd", "connections"}});
  ASSERT_EQ(c["connections"].size(), 1u) << c.dump();
  EXPECT_EQ(c["connections"][0]["status"], "open");
}

// Several connections from one js key: the ninth is refused.
TEST(JsInterop, NinthConnectionFromOneJsKeyIsRefused) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  test::JsPeer js(io, {{"listen", false}});
  for (int i = 0; i < 9; ++i) {
    test::json r = js.call({{"cmd", "dial"}, {"addr", addr.to_string()}, {"force", true}});
    (void)r;
    run_until(io, [] { return false; }, std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ours->connections().size(), 8u);
}

}  // namespace
}  // namespace p2p
