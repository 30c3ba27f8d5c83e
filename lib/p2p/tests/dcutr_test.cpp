// Hole punching: the HolePunch message codec and its framing, the address filter, the exchange
// state machine on an injected clock, and the service between two hosts on loopback, where the
// first connection between them stands in for a relayed one.
#include <p2p/dcutr.hpp>
#include <p2p/varint.hpp>

#include "host_fixture.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <set>

namespace p2p::dcutr {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::unhex;

Multiaddr ma(const char* text) {
  auto a = Multiaddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : Multiaddr{};
}

bool loopback_quic(const Multiaddr& a) {
  auto q = a.quic_address();
  return q && !q->v6 && q->ip[0] == 127 && q->port != 0;
}

// --- message codec ------------------------------------------------------------------------------

TEST(HolePunchMessage, EncodesKnownBytesAndRoundTrips) {
  struct Case {
    Message m;
    std::string bytes;
  };
  Case cases[] = {
      {{MessageType::sync, {}}, "08ac02"},
      {{MessageType::connect, {}}, "0864"},
      {{MessageType::connect, {ma("/ip4/1.2.3.4/udp/4001/quic-v1")}}, "0864" "120b" "0401020304" "91020fa1" "cd03"},
      {{MessageType::connect,
        {ma("/ip4/1.2.3.4/udp/4001/quic-v1"), ma("/ip6/2001:db8::1/udp/5/quic-v1"),
         ma("/ip4/1.2.3.4/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA")}},
       ""},
  };
  for (const auto& c : cases) {
    auto bytes = c.m.encode();
    if (!c.bytes.empty()) {
      EXPECT_EQ(hex(bytes), c.bytes);
    }
    auto back = Message::decode(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->type, c.m.type);
    EXPECT_EQ(back->addrs, c.m.addrs);
  }
}

TEST(HolePunchMessage, SkipsUnknownFieldsAndDropsAddressesItCannotRead) {
  // type CONNECT; field 3 varint; an address with an unknown protocol code; a good address;
  // field 9 fixed32; field 10 fixed64; a second good address.
  std::string in = std::string("0864") + "1805" + "1203" "ff7f00" + "120b" "0401020304" "91020fa1" "cd03" +
                   "4d01020304" + "510102030405060708" + "120b" "0405060708" "91020001" "cd03";
  auto m = Message::decode(unhex(in));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, MessageType::connect);
  ASSERT_EQ(m->addrs.size(), 2u);
  EXPECT_EQ(m->addrs[0].to_string(), "/ip4/1.2.3.4/udp/4001/quic-v1");
  EXPECT_EQ(m->addrs[1].to_string(), "/ip4/5.6.7.8/udp/1/quic-v1");
}

TEST(HolePunchMessage, RefusesMalformedInput) {
  struct Case {
    const char* name;
    base::Bytes in;
  };
  base::Bytes oversized = unhex("0864");
  oversized.push_back(0x1a);  // field 3, length-delimited, filling the message past the limit
  append_uvarint(oversized, kMaxMessage);
  oversized.resize(oversized.size() + kMaxMessage, 0);
  Case cases[] = {
      {"empty (no type)", {}},
      {"addresses but no type", unhex("1200")},
      {"unknown type 200", unhex("08c801")},
      {"type 0", unhex("0800")},
      {"type as bytes", unhex("0a0164")},
      {"type twice", unhex("0864" "08ac02")},
      {"truncated type varint", unhex("08ac")},
      {"non-minimal type varint", unhex("08e400")},
      {"truncated address", unhex("0864" "1205" "0401")},
      {"address length past the end", unhex("0864" "12ff01")},
      {"field number 0", unhex("0864" "0000")},
      {"group wire type", unhex("0864" "1b")},
      {"wire type 6", unhex("0864" "1e")},
      {"truncated fixed64", unhex("0864" "190102")},
      {"truncated fixed32", unhex("0864" "1d01")},
      {"over the size limit", oversized},
  };
  for (const auto& c : cases) EXPECT_FALSE(Message::decode(c.in)) << c.name;
}

TEST(HolePunchFraming, CutsMessagesFedInPieces) {
  Message a{MessageType::connect, {ma("/ip4/1.2.3.4/udp/4001/quic-v1")}};
  Message b{MessageType::sync, {}};
  base::Bytes both = frame(a);
  auto fb = frame(b);
  both.insert(both.end(), fb.begin(), fb.end());
  for (size_t piece : {size_t(1), size_t(3), both.size()}) {
    FrameReader r;
    std::vector<Message> got;
    for (size_t pos = 0; pos < both.size(); pos += piece) {
      auto out = r.feed(base::ByteView(both).subspan(pos, std::min(piece, both.size() - pos)));
      ASSERT_TRUE(out) << out.error().message();
      got.insert(got.end(), out->begin(), out->end());
    }
    ASSERT_EQ(got.size(), 2u) << "piece " << piece;
    EXPECT_EQ(got[0].addrs, a.addrs);
    EXPECT_EQ(got[1].type, MessageType::sync);
  }
}

TEST(HolePunchFraming, RefusesBadPrefixesAtOnceAndStaysFailed) {
  struct Case {
    const char* name;
    base::Bytes in;
  };
  base::Bytes too_long;
  append_uvarint(too_long, kMaxMessage + 1);  // refused before any body byte arrives
  Case cases[] = {
      {"length over the limit", too_long},
      {"ten-byte length", unhex("80808080808080808001")},
      {"non-minimal length", unhex("8000")},
      {"body that does not decode", unhex("02" "08c8")},
  };
  for (const auto& c : cases) {
    FrameReader r;
    EXPECT_FALSE(r.feed(c.in)) << c.name;
    EXPECT_FALSE(r.feed(frame(Message{MessageType::sync, {}}))) << c.name << ": a good frame after a failure";
  }
}

TEST(HolePunchAddresses, OnlyPublicDirectQuicTakesPart) {
  struct Case {
    const char* addr;
    bool usable;
  };
  Case cases[] = {
      {"/ip4/11.77.0.7/udp/4001/quic-v1", true},
      {"/ip4/8.8.8.8/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", true},
      {"/ip6/2a00:1450::1/udp/4001/quic-v1", true},
      {"/ip6/::ffff:8.8.4.4/udp/4001/quic-v1", true},
      {"/ip4/11.77.0.7/udp/0/quic-v1", false},
      {"/ip4/203.0.113.7/udp/4001/quic-v1", false},
      {"/ip4/198.51.100.7/udp/4001/quic-v1", false},
      {"/ip4/192.0.2.7/udp/4001/quic-v1", false},
      {"/ip4/198.19.0.7/udp/4001/quic-v1", false},
      {"/ip4/198.20.0.7/udp/4001/quic-v1", true},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", false},
      {"/ip4/10.1.2.3/udp/4001/quic-v1", false},
      {"/ip4/172.16.0.1/udp/4001/quic-v1", false},
      {"/ip4/172.31.255.1/udp/4001/quic-v1", false},
      {"/ip4/172.32.0.1/udp/4001/quic-v1", true},
      {"/ip4/192.168.1.1/udp/4001/quic-v1", false},
      {"/ip4/100.64.0.1/udp/4001/quic-v1", false},
      {"/ip4/100.128.0.1/udp/4001/quic-v1", true},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
      {"/ip4/169.254.3.4/udp/4001/quic-v1", false},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", false},
      {"/ip4/224.0.0.251/udp/4001/quic-v1", false},
      {"/ip4/255.255.255.255/udp/4001/quic-v1", false},
      {"/ip6/::/udp/4001/quic-v1", false},
      {"/ip6/::1/udp/4001/quic-v1", false},
      {"/ip6/fe80::1/udp/4001/quic-v1", false},
      {"/ip6/fd00::1/udp/4001/quic-v1", false},
      {"/ip6/ff02::fb/udp/4001/quic-v1", false},
      {"/ip6/::ffff:10.0.0.1/udp/4001/quic-v1", false},
      {"/ip4/8.8.8.8/tcp/4001", false},
      {"/ip4/8.8.8.8/udp/4001/quic", false},
      {"/ip4/8.8.8.8/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_quic(ma(c.addr)), c.usable) << c.addr;

  ConnectionInfo relayed;
  relayed.remote = ma("/ip4/8.8.8.8/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit");
  EXPECT_TRUE(is_relayed(relayed));
  ConnectionInfo inbound_relayed;
  inbound_relayed.local = relayed.remote;
  inbound_relayed.remote = ma("/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_TRUE(is_relayed(inbound_relayed));
  ConnectionInfo direct;
  direct.remote = ma("/ip4/8.8.8.8/udp/4001/quic-v1");
  direct.local = ma("/ip4/10.0.0.2/udp/4001/quic-v1");
  EXPECT_FALSE(is_relayed(direct));
}

// --- exchange -------------------------------------------------------------------------------------

TEST(HolePunchExchange, TimesThePunchFromTheRelayedRoundTrip) {
  auto t0 = std::chrono::steady_clock::time_point(1000s);
  Exchange init(Exchange::Role::initiator,
                {ma("/ip4/11.77.0.1/udp/4001/quic-v1"), ma("/ip6/2a00:1450::1/udp/4001/quic-v1")});
  Exchange resp(Exchange::Role::responder, {ma("/ip4/11.77.0.9/udp/5005/quic-v1")});

  auto s1 = init.start(t0);
  ASSERT_TRUE(s1);
  EXPECT_FALSE(s1->done);
  // The responder gets the CONNECT in two pieces and answers at once.
  auto half = s1->send.size() / 2;
  auto r1 = resp.on_bytes(base::ByteView(s1->send).first(half), t0 + 5ms);
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->send.empty());
  auto r2 = resp.on_bytes(base::ByteView(s1->send).subspan(half), t0 + 10ms);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->dial);
  EXPECT_FALSE(r2->done);
  EXPECT_EQ(resp.peer_addresses().size(), 2u);

  auto s2 = init.on_bytes(r2->send, t0 + 40ms);
  ASSERT_TRUE(s2) << s2.error().message();
  EXPECT_EQ(init.rtt(), 40ms);
  EXPECT_EQ(s2->punch, 20ms);
  EXPECT_TRUE(s2->done);
  EXPECT_FALSE(s2->dial);
  ASSERT_EQ(init.peer_addresses().size(), 1u);
  EXPECT_EQ(init.peer_addresses()[0].to_string(), "/ip4/11.77.0.9/udp/5005/quic-v1");

  auto r3 = resp.on_bytes(s2->send, t0 + 60ms);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->dial);
  EXPECT_TRUE(r3->done);
  EXPECT_FALSE(r3->punch);
  EXPECT_TRUE(r3->send.empty());
}

TEST(HolePunchExchange, KeepsOnlyUsableDistinctPeerAddressesUpToTheCap) {
  Message connect{MessageType::connect, {}};
  connect.addrs.push_back(ma("/ip4/10.0.0.1/udp/4001/quic-v1"));  // private
  connect.addrs.push_back(ma("/ip4/8.8.8.8/tcp/4001"));           // not QUIC
  connect.addrs.push_back(ma("/ip4/8.8.8.8/udp/4001/quic-v1"));
  connect.addrs.push_back(ma("/ip4/8.8.8.8/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"));
  for (int i = 0; i < 20; ++i)
    connect.addrs.push_back(ma(("/ip4/9.9.9.9/udp/" + std::to_string(1000 + i) + "/quic-v1").c_str()));
  Exchange resp(Exchange::Role::responder, {});
  auto r = resp.on_bytes(frame(connect), {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(resp.peer_addresses().size(), kMaxPeerAddresses);
  EXPECT_EQ(resp.peer_addresses()[0].to_string(), "/ip4/8.8.8.8/udp/4001/quic-v1");
  EXPECT_EQ(resp.peer_addresses()[1].to_string(), "/ip4/9.9.9.9/udp/1000/quic-v1");
  // A responder without addresses of its own still answers; the initiator then gives up.
  Message reply = *Message::decode(base::ByteView(r->send).subspan(1));
  EXPECT_TRUE(reply.addrs.empty());
}

TEST(HolePunchExchange, RefusesMessagesOutOfOrderAndBadInput) {
  auto connect = frame(Message{MessageType::connect, {ma("/ip4/8.8.8.8/udp/4001/quic-v1")}});
  auto connect_private = frame(Message{MessageType::connect, {ma("/ip4/192.168.0.2/udp/4001/quic-v1")}});
  auto sync = frame(Message{MessageType::sync, {}});
  auto cat = [](std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Exchange::Role role;
    bool started;
    base::Bytes in;
  };
  using R = Exchange::Role;
  Case cases[] = {
      {"initiator gets SYNC for CONNECT", R::initiator, true, sync},
      {"initiator gets bytes before it started", R::initiator, false, connect},
      {"initiator gets a reply without usable addresses", R::initiator, true, connect_private},
      {"initiator gets more after the reply", R::initiator, true, cat({connect, sync})},
      {"responder gets SYNC first", R::responder, false, sync},
      {"responder gets CONNECT twice", R::responder, false, cat({connect, connect})},
      {"responder gets more after SYNC", R::responder, false, cat({connect, sync, sync})},
      {"responder gets a CONNECT without usable addresses", R::responder, false, connect_private},
      {"garbage", R::responder, false, unhex("0508c80100ff")},
      {"oversized length", R::responder, false, unhex("818001")},
  };
  for (const auto& c : cases) {
    Exchange ex(c.role, {ma("/ip4/11.77.0.1/udp/4001/quic-v1")});
    if (c.started) {
      ASSERT_TRUE(ex.start({}));
    }
    auto r = ex.on_bytes(c.in, {});
    EXPECT_FALSE(r) << c.name;
    EXPECT_FALSE(ex.on_bytes(sync, {})) << c.name << ": the exchange stays failed";
  }
  Exchange none(Exchange::Role::initiator, {});
  EXPECT_FALSE(none.start({})) << "no address of ours to offer";
}

// --- service between two hosts on loopback ----------------------------------------------------------

// The first connection a host sees stands in for the relayed one.
struct FirstIsRelayed {
  std::shared_ptr<std::optional<ConnectionId>> first = std::make_shared<std::optional<ConnectionId>>();
  std::function<bool(const ConnectionInfo&)> fn() const {
    auto f = first;
    return [f](const ConnectionInfo& c) {
      if (!*f) *f = c.id;
      return c.id == **f;
    };
  }
};

Config loopback_config(const FirstIsRelayed& relayed, const Host& host) {
  Config cfg;
  cfg.usable = loopback_quic;
  cfg.relayed = relayed.fn();
  cfg.exchange_timeout = 1500ms;
  cfg.punch_timeout = 1500ms;
  const Host* h = &host;
  cfg.candidates = [h] { return h->listen_addresses(); };
  return cfg;
}

// A service on the host whose outcomes go to out (which must outlive it); null when it could
// not be made.
std::unique_ptr<Service> recording(Host& host, Config cfg, std::vector<Outcome>& out) {
  auto s = Service::create(host, std::move(cfg));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  (*s)->on_outcome([&out](const Outcome& o) { out.push_back(o); });
  return std::move(*s);
}

struct Pair {
  asio::io_context io;
  std::unique_ptr<Host> a = test::make_host(io);  // dials the stand-in relayed connection
  std::unique_ptr<Host> b = test::make_host(io);  // receives it and starts the upgrade
  Multiaddr b_addr = test::listen_loopback(*b);
  Multiaddr a_addr = test::listen_loopback(*a);
  FirstIsRelayed a_relayed, b_relayed;

  std::optional<ConnectionId> connect() {
    std::optional<ConnectionId> id;
    a->dial(b_addr, [&](Result<ConnectionInfo> r) {
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      if (r) id = r->id;
    });
    test::run_until(io, [&] { return id.has_value(); });
    return id;
  }
};

TEST(HolePunchService, UpgradesToADirectConnectionAndClosesTheRelayedOne) {
  Pair p;
  std::vector<Outcome> a_out, b_out;
  auto sa = recording(*p.a, loopback_config(p.a_relayed, *p.a), a_out);
  auto sb = recording(*p.b, loopback_config(p.b_relayed, *p.b), b_out);
  ASSERT_TRUE(sa && sb);
  auto relayed = p.connect();
  ASSERT_TRUE(relayed);

  ASSERT_TRUE(test::run_until(p.io, [&] { return !a_out.empty() && !b_out.empty(); }, 5000ms));
  EXPECT_TRUE(a_out[0].success) << a_out[0].reason;
  EXPECT_TRUE(b_out[0].success) << b_out[0].reason;
  EXPECT_EQ(a_out[0].peer, p.b->peer_id());
  EXPECT_EQ(b_out[0].peer, p.a->peer_id());
  // Only the direct connection is left, on both sides, and it carries streams.
  ASSERT_TRUE(test::run_until(p.io, [&] { return p.a->connections().size() == 1 && p.b->connections().size() == 1; }, 3000ms));
  EXPECT_NE(p.a->connections()[0].id, *relayed);
  EXPECT_EQ(p.a->connections()[0].direction, Direction::outbound);
  ASSERT_TRUE(p.b->handle("/echo", [](StreamPtr s) { s->write(base::as_bytes("ok")); s->close_write(); }));
  std::string got;
  bool ended = false;
  p.a->open_stream(p.b->peer_id(), {"/echo"}, [&](Result<StreamPtr> r) {
    ASSERT_TRUE(r);
    auto s = *r;
    s->set_reader([&, s](base::ByteView d) { got.append(base::as_text(d)); }, [&](Result<void>) { ended = true; });
    s->close_write();
  });
  ASSERT_TRUE(test::run_until(p.io, [&] { return ended; }, 3000ms));
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(a_out.size(), 1u);
  EXPECT_EQ(b_out.size(), 1u);
}

// Both peers start at once (as when each received a relayed connection from the other): one
// gives way and answers (the other's stream may be refused before that, which only costs a
// silent retry), and each side reports one outcome, a success.
TEST(HolePunchService, BothStartingAtOnceStillUpgrades) {
  Pair p;
  auto relayed = p.connect();
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(test::run_until(p.io, [&] { return p.b->connections().size() == 1; }, 3000ms));
  std::vector<Outcome> a_out, b_out;
  auto sa = recording(*p.a, loopback_config(p.a_relayed, *p.a), a_out);
  auto sb = recording(*p.b, loopback_config(p.b_relayed, *p.b), b_out);
  ASSERT_TRUE(sa && sb);
  // Both open their streams before either arrives.
  sa->upgrade(*relayed);
  sb->upgrade(p.b->connections()[0].id);
  ASSERT_TRUE(test::run_until(p.io, [&] { return !a_out.empty() && !b_out.empty(); }, 5000ms));
  EXPECT_TRUE(a_out[0].success) << a_out[0].reason;
  EXPECT_TRUE(b_out[0].success) << b_out[0].reason;
  EXPECT_TRUE(test::run_until(p.io, [&] { return !p.a->connection(*relayed).has_value(); }, 3000ms));
  test::run_until(p.io, [] { return false; }, 200ms);
  EXPECT_EQ(a_out.size(), 1u);
  EXPECT_EQ(b_out.size(), 1u);
}

// A misbehaving peer on the other end of the relayed connection costs each attempt, never the
// host: the initiator tries three times, then reports one failure; the connection stays.
TEST(HolePunchService, InitiatorGivesUpAfterThreeAttemptsWithABadPeer) {
  auto good_reply = [](const Multiaddr& addr) { return frame(Message{MessageType::connect, {addr}}); };
  struct Case {
    const char* name;
    std::function<void(StreamPtr, const Multiaddr& a_addr)> peer;
    const char* reason;
  };
  Case cases[] = {
      {"garbage", [](StreamPtr s, const Multiaddr&) { s->write(unhex("05ffffffffff")); }, "ends inside"},
      {"oversized message", [](StreamPtr s, const Multiaddr&) { s->write(unhex("ffff03")); }, "size limit"},
      {"SYNC instead of CONNECT", [](StreamPtr s, const Multiaddr&) { s->write(frame(Message{MessageType::sync, {}})); }, "unexpected SYNC"},
      {"closes at once", [](StreamPtr s, const Multiaddr&) { s->close_write(); }, "closed early"},
      {"resets", [](StreamPtr s, const Multiaddr&) { s->reset(); }, "hole punch stream"},
      {"never answers", [](StreamPtr, const Multiaddr&) {}, "timed out"},
      {"answers but never dials", [good_reply](StreamPtr s, const Multiaddr& a) { s->write(good_reply(a)); }, "no direct connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<StreamPtr> streams;
    Multiaddr a_listen = p.a_addr.without_peer_id();
    ASSERT_TRUE(p.a->handle(kProtocol, [&](StreamPtr s) {
      streams.push_back(s);
      s->set_reader([](base::ByteView) {}, [](Result<void>) {});
      c.peer(s, a_listen);
    }));
    Config cfg = loopback_config(p.b_relayed, *p.b);
    cfg.exchange_timeout = 300ms;
    cfg.punch_timeout = 300ms;
    std::vector<Outcome> out;
    auto sb = recording(*p.b, cfg, out);
    ASSERT_TRUE(sb);
    auto relayed = p.connect();
    ASSERT_TRUE(relayed);
    ASSERT_TRUE(test::run_until(p.io, [&] { return !out.empty(); }, 5000ms));
    EXPECT_FALSE(out[0].success);
    EXPECT_NE(out[0].reason.find(c.reason), std::string::npos) << out[0].reason;
    EXPECT_EQ(streams.size(), 3u);
    test::run_until(p.io, [] { return false; }, 100ms);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(p.a->connection(*relayed).has_value()) << "the relayed connection stays";
  }
}

// The responder side: a bad initiator costs the stream and gives a failure outcome.
TEST(HolePunchService, ResponderDropsABadInitiator) {
  struct Case {
    const char* name;
    base::Bytes send;
    bool close = false;
  };
  Case cases[] = {
      {"garbage", unhex("03ffff01")},
      {"SYNC first", frame(Message{MessageType::sync, {}})},
      {"CONNECT without usable address", frame(Message{MessageType::connect, {ma("/ip4/10.0.0.1/udp/1/quic-v1")}})},
      {"CONNECT then closes", frame(Message{MessageType::connect, {ma("/ip4/127.0.0.1/udp/9/quic-v1")}}), true},
      {"CONNECT then nothing", frame(Message{MessageType::connect, {ma("/ip4/127.0.0.1/udp/9/quic-v1")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // a dials the stand-in relayed connection, so it answers; the test plays the initiator on b.
    Config cfg = loopback_config(p.a_relayed, *p.a);
    cfg.exchange_timeout = 300ms;
    std::vector<Outcome> out;
    auto sa = recording(*p.a, cfg, out);
    ASSERT_TRUE(sa);
    auto relayed = p.connect();
    ASSERT_TRUE(relayed);
    ASSERT_TRUE(test::run_until(p.io, [&] { return p.b->connections().size() == 1; }, 3000ms));
    auto conn_b = p.b->connections();
    bool ended = false;
    StreamPtr stream;
    p.b->open_stream(conn_b[0].id, {kProtocol}, [&](Result<StreamPtr> r) {
      ASSERT_TRUE(r) << r.error().message();
      stream = *r;
      stream->set_reader([](base::ByteView) {}, [&](Result<void>) { ended = true; });
      stream->write(c.send);
      if (c.close) stream->close_write();
    });
    ASSERT_TRUE(test::run_until(p.io, [&] { return !out.empty() && ended; }, 3000ms));
    EXPECT_FALSE(out[0].success);
    EXPECT_TRUE(p.a->connection(*relayed).has_value());
  }
}

// The packets that open the translator leave from the listening socket, at the configured pace,
// and stop when asked; random bytes arriving at a host do not disturb it.
TEST(HolePunchService, PunchesFromTheListeningSocket) {
  Pair p;
  auto sb = Service::create(*p.b, loopback_config(p.b_relayed, *p.b));
  ASSERT_TRUE(sb);
  asio::ip::udp::socket sink(p.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sink.non_blocking(true);
  uint16_t sink_port = sink.local_endpoint().port();
  auto target = ma(("/ip4/127.0.0.1/udp/" + std::to_string(sink_port) + "/quic-v1").c_str());
  (*sb)->punch(p.a->peer_id(), {target, p.a_addr.without_peer_id()}, 400ms);
  std::set<uint16_t> sources;
  size_t packets = 0;
  auto drain = [&] {
    uint8_t buf[2048];
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    for (;;) {
      size_t n = sink.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      EXPECT_EQ(n, 64u);
      sources.insert(from.port());
      ++packets;
    }
  };
  test::run_until(p.io, [&] { drain(); return false; }, 600ms);
  // 400 ms at one packet every 10..200 ms.
  EXPECT_GE(packets, 2u);
  EXPECT_LE(packets, 41u);
  EXPECT_EQ(sources, std::set<uint16_t>{p.b_addr.quic_address()->port});
  size_t seen = packets;
  test::run_until(p.io, [&] { drain(); return false; }, 300ms);
  EXPECT_EQ(packets, seen) << "punching ends after its duration";
  // The host that got random packets still connects.
  EXPECT_TRUE(p.connect());
}

}  // namespace
}  // namespace p2p::dcutr
