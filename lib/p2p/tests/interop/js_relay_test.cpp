// Circuit relay v2 against a js-libp2p relay (@libp2p/circuit-relay-v2 server over QUIC, Noise
// and yamux from npm) on 127.0.0.1: reservations, js dialling us through the relay, us dialling
// a js node that reserved, two of our nodes meeting through the relay, and the relay's limits.
#include <p2p/request_response.hpp>

#include "js_peer.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

using test::serve_echo;
using test::exchange;
using test::Exchange;
using test::JsPeer;
using test::json;
using test::listen_loopback;
using test::make_host;
using test::run_until;
using namespace std::chrono_literals;

constexpr const char* kScript = "p2p/relay.mjs";

std::string circuit_of(const JsPeer& relay) { return relay.address() + "/p2p-circuit"; }

// Our host with a relay listener, once the relay accepted the reservation.
struct Reserved {
  explicit Reserved(std::unique_ptr<Host> h) : host(std::move(h)) {}
  std::unique_ptr<Host> host;
  ListenerId listener = 0;
  std::optional<Multiaddr> address;
  std::optional<Error> closed;
  size_t accepted = 0;
  std::vector<ConnectionInfo> established;
  std::vector<std::pair<ConnectionInfo, Error>> lost;
  size_t inbound_circuits = 0;
};

void watch(Reserved& r) {
  auto& ev = r.host->events();
  ev.reservation_accepted = [&r](ListenerId, const PeerId&, uint64_t) { ++r.accepted; };
  ev.new_listen_address = [&r](ListenerId id, const Multiaddr& a) {
    if (id == r.listener) r.address = a;
  };
  ev.listener_closed = [&r](ListenerId, const Error& e) { r.closed = e; };
  ev.connection_established = [&r](const ConnectionInfo& i, size_t) { r.established.push_back(i); };
  ev.connection_closed = [&r](const ConnectionInfo& i, const Error& e, size_t) { r.lost.emplace_back(i, e); };
  ev.inbound_circuit_established = [&r](const PeerId&, const PeerId&, const CircuitLimit&) { ++r.inbound_circuits; };
}

void reserve(asio::io_context& io, Reserved& r, const std::string& circuit) {
  watch(r);
  auto id = r.host->listen(*Multiaddr::parse(circuit));
  ASSERT_TRUE(id) << id.error().message();
  r.listener = *id;
  ASSERT_TRUE(run_until(io, [&] { return r.address.has_value() || r.closed.has_value(); }, 15s));
  ASSERT_FALSE(r.closed) << r.closed->message();
  EXPECT_EQ(r.address->to_string(), circuit);
}

base::Bytes pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(JsRelay, WeReserveAndJsDialsUsThroughTheRelay) {
  asio::io_context io;
  JsPeer relay(io, {{"role", "relay"}}, kScript);
  Reserved ours{make_host(io)};
  reserve(io, ours, circuit_of(relay));
  EXPECT_EQ(ours.accepted, 1u);
  EXPECT_EQ(ours.host->listen_addresses().back(), *ours.address);
  json res = relay.call({{"cmd", "reservations"}});
  EXPECT_EQ(res["peers"], json::array({ours.host->peer_id().to_string()})) << res.dump();

  RequestResponseConfig cfg;
  cfg.protocol = "/test/rr/1";
  cfg.max_request = 1 << 20;
  cfg.max_response = 1 << 20;
  auto rr = RequestResponse::create(*ours.host, cfg);
  ASSERT_TRUE(rr);
  (*rr)->set_handler([](const PeerId&, ConnectionId, base::Bytes req, RequestResponse::Responder r) {
    std::reverse(req.begin(), req.end());
    r.send(req);
  });

  JsPeer js(io, {{"role", "node"}, {"handlers", {{{"proto", "/test/echo/1"}, {"kind", "echo"}}}}}, kScript);
  std::string us = ours.address->to_string() + "/p2p/" + ours.host->peer_id().to_string();
  json r = js.call({{"cmd", "request"}, {"addr", us}, {"protocols", {"/test/rr/1"}}, {"data", "AQID"}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["data"], "AwIB");  // 01 02 03 reversed

  // The connection js made is relayed and inbound here; we use it the other way too.
  std::optional<ConnectionInfo> conn;
  for (auto& i : ours.established)
    if (i.peer.to_string() == js.peer_id()) conn = i;
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->relayed);
  EXPECT_EQ(conn->direction, Direction::inbound);
  EXPECT_EQ(conn->remote, *ours.address);
  EXPECT_EQ(ours.inbound_circuits, 1u);
  Exchange ex;
  base::Bytes data = pattern(300'000);  // over one yamux window
  exchange(*ours.host, conn->id, "/test/echo/1", data, ex);
  ASSERT_TRUE(run_until(io, [&] { return ex.end.has_value() || ex.open_error.has_value(); }, 15s));
  ASSERT_FALSE(ex.open_error) << ex.open_error->message();
  EXPECT_TRUE(*ex.end);
  EXPECT_EQ(ex.got, data);
}

TEST(JsRelay, RenewsTheReservationAndReportsItsLoss) {
  asio::io_context io;
  JsPeer relay(io, {{"role", "relay"}, {"relay", {{"ttlMs", 3000}}}}, kScript);
  Reserved ours{make_host(io)};
  reserve(io, ours, circuit_of(relay));
  // Three seconds of reservation: renewed after about one, on the same connection.
  ASSERT_TRUE(run_until(io, [&] { return ours.accepted >= 3 || ours.closed.has_value(); }, 10s));
  EXPECT_FALSE(ours.closed);
  EXPECT_EQ(relay.count_events("connection-open"), 1u);
  // The relay going away ends the listener.
  relay.send({{"cmd", "stop"}});
  ASSERT_TRUE(run_until(io, [&] { return ours.closed.has_value(); }, 10s));
  EXPECT_TRUE(ours.host->listen_addresses().empty());
}

TEST(JsRelay, WeDialAJsNodeThatReserved) {
  asio::io_context io;
  JsPeer relay(io, {{"role", "relay"}}, kScript);
  JsPeer js(io, {{"role", "node"}, {"listen", {circuit_of(relay)}}, {"handlers", {{{"proto", "/test/echo/1"}, {"kind", "echo"}}}}},
            kScript);
  ASSERT_TRUE(js.wait_event("reserved", {}, 15s));
  auto ours = make_host(io);
  std::optional<std::pair<PeerId, CircuitLimit>> circuit;
  ours->events().outbound_circuit_established = [&](const PeerId& relay_peer, const PeerId& target, const CircuitLimit& l) {
    EXPECT_EQ(relay_peer.to_string(), relay.peer_id());
    circuit.emplace(target, l);
  };
  std::optional<Result<ConnectionInfo>> dialed;
  ours->dial(*Multiaddr::parse(circuit_of(relay) + "/p2p/" + js.peer_id()), [&](Result<ConnectionInfo> r) { dialed = r; });
  ASSERT_TRUE(run_until(io, [&] { return dialed.has_value(); }, 15s));
  ASSERT_TRUE(*dialed) << dialed->error().message();
  const ConnectionInfo& info = **dialed;
  EXPECT_TRUE(info.relayed);
  EXPECT_EQ(info.peer.to_string(), js.peer_id());
  EXPECT_EQ(info.remote.to_string(), circuit_of(relay));
  EXPECT_EQ(info.local.components().back().code, proto::p2p_circuit);
  ASSERT_TRUE(circuit);
  EXPECT_EQ(circuit->first.to_string(), js.peer_id());
  EXPECT_FALSE(circuit->second.duration || circuit->second.data);  // this relay sets no limit

  // Several streams at once, each over a window's worth.
  std::vector<Exchange> ex(4);
  std::vector<base::Bytes> data;
  for (size_t i = 0; i < ex.size(); ++i) {
    data.push_back(pattern(200'000 + i * 50'000));
    exchange(*ours, info.id, "/test/echo/1", data.back(), ex[i]);
  }
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& e : ex)
      if (!e.end && !e.open_error) return false;
    return true;
  }, 20s));
  for (size_t i = 0; i < ex.size(); ++i) {
    ASSERT_FALSE(ex[i].open_error) << ex[i].open_error->message();
    EXPECT_TRUE(*ex[i].end);
    EXPECT_EQ(ex[i].got, data[i]) << i;
  }

  // A target without a reservation: the relay refuses and the dial fails.
  auto other = Ed25519KeyPair::generate();
  std::optional<Result<ConnectionInfo>> refused;
  ours->dial(*Multiaddr::parse(circuit_of(relay) + "/p2p/" + PeerId::from_public_key(other->public_key()).to_string()),
             [&](Result<ConnectionInfo> r) { refused = r; });
  ASSERT_TRUE(run_until(io, [&] { return refused.has_value(); }, 15s));
  ASSERT_FALSE(*refused);
  EXPECT_NE(refused->error().message().find("NO_RESERVATION"), std::string::npos) << refused->error().message();
}

TEST(JsRelay, TwoOfOurNodesMeetThroughTheRelay) {
  asio::io_context io;
  JsPeer relay(io, {{"role", "relay"}}, kScript);
  Reserved a{make_host(io)};
  reserve(io, a, circuit_of(relay));
  auto b = make_host(io);

  RequestResponseConfig cfg;
  cfg.protocol = "/test/rr/1";
  cfg.max_request = 1 << 20;
  cfg.max_response = 1 << 20;
  auto rr_a = RequestResponse::create(*a.host, cfg);
  auto rr_b = RequestResponse::create(*b, cfg);
  ASSERT_TRUE(rr_a && rr_b);
  auto answer = [](const PeerId&, ConnectionId, base::Bytes req, RequestResponse::Responder r) {
    req.push_back(0xee);
    r.send(req);
  };
  (*rr_a)->set_handler(answer);
  (*rr_b)->set_handler(answer);

  // B learns A's relayed address and asks it by peer id: the address store dials the circuit.
  b->add_address(a.host->peer_id(), a.address->with_peer(a.host->peer_id()));
  std::optional<base::Result<base::Bytes, RequestError>> from_b, from_a;
  (*rr_b)->request(a.host->peer_id(), pattern(100'000), [&](auto r) { from_b = std::move(r); });
  ASSERT_TRUE(run_until(io, [&] { return from_b.has_value(); }, 15s));
  ASSERT_TRUE(*from_b) << from_b->error().message();
  base::Bytes want = pattern(100'000);
  want.push_back(0xee);
  EXPECT_EQ(**from_b, want);
  ASSERT_EQ(b->connections().size(), 2u);  // the relay and A
  (*rr_a)->request(b->peer_id(), {1, 2}, [&](auto r) { from_a = std::move(r); });
  ASSERT_TRUE(run_until(io, [&] { return from_a.has_value(); }, 15s));
  ASSERT_TRUE(*from_a) << from_a->error().message();
  EXPECT_EQ(**from_a, (base::Bytes{1, 2, 0xee}));

  // A large named-stream transfer both ways at once, with A's reader pausing now and then.
  serve_echo(*a.host, "/test/echo/1");
  std::optional<ConnectionId> conn;
  for (auto& i : b->connections())
    if (i.peer == a.host->peer_id()) conn = i.id;
  ASSERT_TRUE(conn);
  Exchange ex;
  base::Bytes data = pattern(8 << 20);
  exchange(*b, *conn, "/test/echo/1", data, ex);
  ASSERT_TRUE(run_until(io, [&] { return ex.end.has_value() || ex.open_error.has_value(); }, 40s));
  ASSERT_FALSE(ex.open_error) << ex.open_error->message();
  EXPECT_TRUE(*ex.end);
  EXPECT_EQ(ex.got.size(), data.size());
  EXPECT_TRUE(ex.got == data);
}

TEST(JsRelay, TheRelaysLimitsCloseTheCircuit) {
  asio::io_context io;
  // js reads its duration setting in milliseconds and sends the number as the Limit's seconds.
  JsPeer relay(io, {{"role", "relay"}, {"relay", {{"applyLimit", true}, {"dataBytes", 65536}, {"durationMs", 600000}}}},
               kScript);
  Reserved a{make_host(io)};
  reserve(io, a, circuit_of(relay));
  serve_echo(*a.host, "/test/echo/1");
  auto b = make_host(io);
  std::optional<CircuitLimit> limit;
  b->events().outbound_circuit_established = [&](const PeerId&, const PeerId&, const CircuitLimit& l) { limit = l; };
  std::optional<Error> b_closed;
  b->events().connection_closed = [&](const ConnectionInfo& i, const Error& e, size_t) {
    if (i.relayed) b_closed = e;
  };

  auto dial = [&]() -> std::optional<ConnectionInfo> {
    std::optional<Result<ConnectionInfo>> d;
    b->dial(a.address->with_peer(a.host->peer_id()), [&](Result<ConnectionInfo> r) { d = r; });
    EXPECT_TRUE(run_until(io, [&] { return d.has_value(); }, 15s));
    if (!d || !*d) {
      ADD_FAILURE() << (d ? d->error().message() : "no answer");
      return std::nullopt;
    }
    return **d;
  };
  auto info = dial();
  ASSERT_TRUE(info);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->data, 65536u);
  EXPECT_EQ(limit->duration, std::chrono::seconds(600000));

  // Far more than the data limit: the circuit is closed, the stream fails, nothing else breaks.
  Exchange ex;
  exchange(*b, info->id, "/test/echo/1", pattern(1 << 20), ex);
  ASSERT_TRUE(run_until(io, [&] { return b_closed.has_value() && ex.end.has_value(); }, 15s));
  EXPECT_FALSE(*ex.end);
  EXPECT_LT(ex.got.size(), size_t{65536});
  EXPECT_TRUE(run_until(io, [&] {
    for (auto& [i, e] : a.lost)
      if (i.relayed) return true;
    return false;
  }, 10s));

  // The reservation outlives the circuit: a new circuit works within the limit.
  auto again = dial();
  ASSERT_TRUE(again);
  Exchange small;
  exchange(*b, again->id, "/test/echo/1", pattern(1000), small);
  ASSERT_TRUE(run_until(io, [&] { return small.end.has_value() || small.open_error.has_value(); }, 15s));
  EXPECT_EQ(small.got, pattern(1000));
  EXPECT_FALSE(a.closed);
}

TEST(JsRelay, TheRelaysDurationLimitEndsTheCircuit) {
  asio::io_context io;
  JsPeer relay(io, {{"role", "relay"}, {"relay", {{"applyLimit", true}, {"durationMs", 1500}, {"dataBytes", 1 << 30}}}},
               kScript);
  Reserved a{make_host(io)};
  reserve(io, a, circuit_of(relay));
  auto b = make_host(io);
  std::optional<Error> b_closed;
  b->events().connection_closed = [&](const ConnectionInfo& i, const Error& e, size_t) {
    if (i.relayed) b_closed = e;
  };
  std::optional<Result<ConnectionInfo>> d;
  b->dial(a.address->with_peer(a.host->peer_id()), [&](Result<ConnectionInfo> r) { d = r; });
  ASSERT_TRUE(run_until(io, [&] { return d.has_value(); }, 15s));
  ASSERT_TRUE(*d) << d->error().message();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(io, [&] { return b_closed.has_value(); }, 15s));
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_FALSE(b->connection(d->value().id));
  EXPECT_TRUE(b->is_connected(a.host->peer_id()) == false);
}

}  // namespace
}  // namespace p2p
