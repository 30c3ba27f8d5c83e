// Request-response, named streams and identify between our host and js-libp2p on 127.0.0.1.
#include <p2p/identify.hpp>
#include <p2p/request_response.hpp>

#include "js_peer.hpp"
#include "../initial_flood.hpp"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace p2p {
namespace {

using test::JsPeer;
using test::json;
using test::listen_loopback;
using test::make_host;
using test::run_until;
using RrResult = base::Result<base::Bytes, RequestError>;

RequestResponseConfig rr_config(size_t req, size_t resp, RequestRole role = RequestRole::both,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  RequestResponseConfig c;
  c.protocol = "/test/rr/1";
  c.max_request = req;
  c.max_response = resp;
  c.timeout = timeout;
  c.role = role;
  return c;
}

std::string fill_b64(size_t n) {
  // n bytes of 'a' in base64 ("YWFh" per three bytes).
  std::string out;
  for (size_t i = 0; i + 3 <= n; i += 3) out += "YWFh";
  if (n % 3 == 1) out += "YQ==";
  if (n % 3 == 2) out += "YWE=";
  return out;
}

// js requests, we answer.
TEST(JsRequestResponse, JsRequestsUnderOurLimits) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  auto rr = RequestResponse::create(*ours, rr_config(4096, 128, RequestRole::both, std::chrono::milliseconds(1500)));
  ASSERT_TRUE(rr);
  size_t handled = 0;
  (*rr)->set_handler([&](const PeerId&, ConnectionId, base::Bytes req, RequestResponse::Responder r) {
    ++handled;
    if (req.size() == 7) return;  // the "sleeping" request: never answered, times out
    r.send(base::Bytes(req.size() == 1 ? 129 : 128, 0x62));  // a one-byte request asks for an over-long answer
  });
  JsPeer js(io, {{"listen", false}});
  struct Case {
    size_t size;
    bool ok;
    const char* what;
  } cases[] = {
      {4096, true, "request at our limit"},
      {4097, false, "request one byte over our limit"},
      {7, false, "our handler never answers: our timeout resets the stream"},
  };
  for (const auto& c : cases) {
    json r = js.call({{"cmd", "request"}, {"addr", addr.to_string()}, {"protocols", {"/test/rr/1"}}, {"size", c.size}});
    EXPECT_EQ(r["ok"].get<bool>() && r.value("size", 0) == 128, c.ok) << c.what << ": " << r.dump();
  }
  EXPECT_EQ(handled, 2u);  // the over-long request never reached the handler
  // We refuse to send an answer over our response limit: js sees the stream reset.
  json r = js.call({{"cmd", "request"}, {"addr", addr.to_string()}, {"protocols", {"/test/rr/1"}}, {"size", 1}});
  EXPECT_FALSE(r["ok"].get<bool>() && r.value("size", 0) > 0) << r.dump();
}

// We request, js answers.
TEST(JsRequestResponse, WeRequestWithLimitsAndTimeout) {
  asio::io_context io;
  auto ours = make_host(io);
  listen_loopback(*ours);
  JsPeer js(io, {{"listen", true},
                 {"handlers",
                  {{{"proto", "/test/rr/1"}, {"kind", "respond"}, {"body", fill_b64(128)}},
                   {{"proto", "/test/rr-long/1"}, {"kind", "respond"}, {"body", fill_b64(129)}},
                   {{"proto", "/test/rr-slow/1"}, {"kind", "respond"}, {"body", fill_b64(3)}, {"sleepMs", 2000}}}}});
  PeerId js_id = *PeerId::parse(js.peer_id());
  ours->add_address(js_id, *Multiaddr::parse(js.address()));
  struct Case {
    const char* proto;
    size_t request;
    bool ok;
    RequestFailure kind;
    const char* what;
  } cases[] = {
      {"/test/rr/1", 4096, true, {}, "answer at our response limit"},
      {"/test/rr-long/1", 10, false, RequestFailure::io, "answer one byte over our limit"},
      {"/test/rr-slow/1", 10, false, RequestFailure::timeout, "js handler sleeps past our timeout"},
      {"/test/absent/1", 10, false, RequestFailure::unsupported, "js does not serve the protocol"},
  };
  for (const auto& c : cases) {
    auto cfg = rr_config(4096, 128, RequestRole::outbound_only, std::chrono::milliseconds(1000));
    cfg.protocol = c.proto;
    auto rr = RequestResponse::create(*ours, cfg);
    ASSERT_TRUE(rr);
    std::optional<RrResult> out;
    (*rr)->request(js_id, base::Bytes(c.request, 0x61), [&](RrResult r) { out = std::move(r); });
    ASSERT_TRUE(run_until(io, [&] { return out.has_value(); })) << c.what;
    EXPECT_EQ(out->has_value(), c.ok) << c.what << (out->has_value() ? "" : ": " + out->error().message());
    if (c.ok) {
      EXPECT_EQ((*out)->size(), 128u);
    } else {
      EXPECT_EQ(out->error().kind, c.kind) << c.what << ": " << out->error().message();
    }
  }
  // js got the full request of the first case.
  ASSERT_TRUE(js.wait_event("request", [](const json& e) { return e["proto"] == "/test/rr/1"; }));
  EXPECT_EQ((*js.find_event("request"))["size"], 4096);
}

TEST(JsRequestResponse, WrongDirectionIsRefusedAtNegotiation) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  // We only ask on this protocol: js cannot open it towards us.
  auto ask_only = RequestResponse::create(*ours, rr_config(64, 64, RequestRole::outbound_only));
  auto answer_only = RequestResponse::create(*ours, [] {
    auto c = rr_config(64, 64, RequestRole::inbound_only);
    c.protocol = "/test/notice/1";
    return c;
  }());
  ASSERT_TRUE(ask_only && answer_only);
  (*answer_only)->set_handler([](const PeerId&, ConnectionId, base::Bytes, RequestResponse::Responder r) {
    r.send(base::as_bytes(""));
  });
  JsPeer js(io, {{"listen", true}, {"handlers", {{{"proto", "/test/notice/1"}, {"kind", "respond"}, {"body", ""}}}}});
  json r = js.call({{"cmd", "request"}, {"addr", addr.to_string()}, {"protocols", {"/test/rr/1"}}, {"size", 3}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["name"], "UnsupportedProtocolError") << r.dump();
  r = js.call({{"cmd", "request"}, {"addr", addr.to_string()}, {"protocols", {"/test/notice/1"}}, {"size", 3}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  // And we never ask on the answer-only protocol, even though js serves it.
  PeerId js_id = *PeerId::parse(js.peer_id());
  std::optional<RrResult> out;
  (*answer_only)->request(js_id, base::Bytes{1}, [&](RrResult res) { out = std::move(res); });
  ASSERT_TRUE(run_until(io, [&] { return out.has_value(); }));
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind, RequestFailure::unsupported);
  EXPECT_EQ(js.count_events("request"), 0u);
}

TEST(JsRequestResponse, HundredAndFirstConcurrentExchangeDoesNotRun) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  auto rr = RequestResponse::create(*ours, rr_config(64, 64, RequestRole::both, std::chrono::milliseconds(8000)));
  ASSERT_TRUE(rr);
  std::vector<RequestResponse::Responder> held;
  (*rr)->set_handler([&](const PeerId&, ConnectionId, base::Bytes, RequestResponse::Responder r) { held.push_back(std::move(r)); });
  JsPeer js(io, {{"listen", false}});
  ASSERT_TRUE(js.call({{"cmd", "dial"}, {"addr", addr.to_string()}})["ok"].get<bool>());
  // 101 requests at once from js: the first 100 wait in our handler, the last is refused.
  js.send({{"cmd", "parallel"}, {"addr", addr.to_string()}, {"protocols", {"/test/rr/1"}}, {"count", 101}, {"size", 1}});
  ASSERT_TRUE(run_until(io, [&] { return held.size() == 100; }, std::chrono::milliseconds(15000)));
  ASSERT_TRUE(js.wait_event("parallel-failed", {}, std::chrono::milliseconds(10000)));
  EXPECT_EQ(held.size(), 100u);
  for (auto& h : held) h.send(base::as_bytes("ok"));
  ASSERT_TRUE(js.wait_event("parallel-done", {}, std::chrono::milliseconds(15000)));
  const json* done = js.find_event("parallel-done");
  EXPECT_EQ((*done)["ok"], 100) << done->dump();
  EXPECT_EQ((*done)["failed"], 1) << done->dump();
}

TEST(JsNamedStreams, BytesBothWaysFromEitherSide) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  // Ours: echoes on "/test/screen/1"; a second registration of the name is busy.
  auto echo = [](StreamPtr s) {
    s->set_reader([s](base::ByteView d) { s->write(d); }, [s](Result<void>) { s->close_write(); });
  };
  ASSERT_TRUE(ours->handle("/test/screen/1", echo));
  auto dup = ours->handle("/test/screen/1", echo);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, P2pError::busy);
  JsPeer js(io, {{"listen", true}, {"handlers", {{{"proto", "/test/mic/1"}, {"kind", "echo"}}}}});
  // js opens to us.
  json r = js.call({{"cmd", "request"}, {"addr", addr.to_string()}, {"protocols", {"/test/screen/1"}}, {"size", 100000}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["size"], 100000);
  // We open to js on the same connection, and js echoes.
  PeerId js_id = *PeerId::parse(js.peer_id());
  ASSERT_TRUE(ours->is_connected(js_id));
  StreamPtr s;
  std::optional<Error> failed;
  ours->open_stream(js_id, {"/test/mic/1"}, [&](Result<StreamPtr> res) {
    if (res) s = *res;
    else failed = res.error();
  });
  ASSERT_TRUE(run_until(io, [&] { return s || failed; }));
  ASSERT_TRUE(s) << failed->message();
  base::Bytes got;
  bool ended = false;
  s->set_reader([&](base::ByteView d) { got.insert(got.end(), d.begin(), d.end()); }, [&](Result<void>) { ended = true; });
  base::Bytes msg(150'000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  s->write(msg);
  s->close_write();
  ASSERT_TRUE(run_until(io, [&] { return ended; }));
  EXPECT_EQ(got, msg);
  // A name js does not serve is refused.
  std::optional<Result<StreamPtr>> refused;
  ours->open_stream(js_id, {"/test/video/1"}, [&](Result<StreamPtr> res) { refused = std::move(res); });
  ASSERT_TRUE(run_until(io, [&] { return refused.has_value(); }));
  EXPECT_FALSE(*refused);
}

// A js-libp2p client keeps being served on its connection while our host is flooded with
// Initial-shaped garbage, and the garbage leaves nothing in our connection table.
TEST(JsUnderFlood, EchoesHoldDuringAnInitialFlood) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  ASSERT_TRUE(ours->handle("/test/screen/1", [](StreamPtr s) {
    s->set_reader([s](base::ByteView d) { s->write(d); }, [s](Result<void>) { s->close_write(); });
  }));
  JsPeer js(io, {{"listen", false}});
  ASSERT_TRUE(js.call({{"cmd", "dial"}, {"addr", addr.to_string()}})["ok"].get<bool>());
  test::InitialFlood flood(addr.quic_address()->port, 3000, 6000);
  size_t echoes = 0, late = 0, max_table = 0;
  while (!flood.done()) {
    auto t0 = std::chrono::steady_clock::now();
    json r = js.call({{"cmd", "request"}, {"addr", addr.to_string()}, {"protocols", {"/test/screen/1"}}, {"size", 1024}});
    ++echoes;
    if (!r.value("ok", false) || std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1)) ++late;
    max_table = std::max(max_table, ours->counters().connections);
    run_until(io, [] { return false; }, std::chrono::milliseconds(250));
  }
  flood.join();
  EXPECT_GE(echoes, 4u);
  EXPECT_EQ(late, 0u) << "js echoes that failed or missed 1 s";
  EXPECT_LE(max_table, 2u);
  EXPECT_EQ(ours->counters().pending_incoming, 0u);
}

TEST(JsIdentify, JsReadsOursAndWeReadJs) {
  asio::io_context io;
  auto ours = make_host(io);
  Multiaddr addr = listen_loopback(*ours);
  IdentifyConfig cfg;
  cfg.protocol_version = "/test/id/1";
  cfg.agent_version = "lib_p2p-test";
  auto id = Identify::create(*ours, cfg);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ours->handle("/test/screen/1", [](StreamPtr s) { s->reset(); }));
  std::optional<IdentifyInfo> theirs;
  (*id)->on_identified([&](const PeerId&, ConnectionId, const IdentifyInfo& info) { theirs = info; });
  JsPeer js(io, {{"listen", true}, {"identify", true}});
  ASSERT_TRUE(js.call({{"cmd", "dial"}, {"addr", addr.to_string()}})["ok"].get<bool>());
  ASSERT_TRUE(js.wait_event("identify"));
  const json* e = js.find_event("identify");
  EXPECT_EQ((*e)["peer"], ours->peer_id().to_string());
  EXPECT_EQ((*e)["protocolVersion"], "/test/id/1");
  EXPECT_EQ((*e)["agentVersion"], "lib_p2p-test");
  EXPECT_TRUE((*e)["listenAddrs"].empty()) << e->dump();
  ASSERT_TRUE((*e)["observedAddr"].is_string()) << e->dump();
  EXPECT_EQ((*e)["observedAddr"].get<std::string>().rfind("/ip4/127.0.0.1/udp/", 0), 0u) << e->dump();
  auto protos = (*e)["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/test/screen/1"), protos.end());
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/id/1.0.0"), protos.end());
  // Our side read js's answer too.
  ASSERT_TRUE(run_until(io, [&] { return theirs.has_value(); }));
  ASSERT_TRUE(theirs->public_key);
  EXPECT_TRUE(PeerId::parse(js.peer_id())->matches(*theirs->public_key));
  EXPECT_NE(std::find(theirs->protocols.begin(), theirs->protocols.end(), "/ipfs/id/1.0.0"), theirs->protocols.end());
  // No push: js opens identify only once; we never open "/ipfs/id/push/1.0.0".
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

// Several js nodes against a lowered incoming limit: those over it are refused, the others stay.
TEST(JsInterop, IncomingLimitAcrossSeveralJsNodes) {
  asio::io_context io;
  HostConfig cfg;
  cfg.limits.max_established_incoming = 3;
  auto ours = test::make_host(io, cfg);
  Multiaddr addr = test::listen_loopback(*ours);
  std::vector<std::unique_ptr<test::JsPeer>> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(std::make_unique<test::JsPeer>(io, test::json{{"listen", false}}));
  size_t ok = 0;
  for (auto& n : nodes) {
    test::json r = n->call({{"cmd", "dial"}, {"addr", addr.to_string()}});
    test::run_until(io, [] { return false; }, std::chrono::milliseconds(100));
    if (r["ok"].get<bool>()) ++ok;
  }
  EXPECT_EQ(ours->connections().size(), 3u);
  for (size_t i = 0; i < nodes.size(); ++i)
    EXPECT_EQ(ours->is_connected(*PeerId::parse(nodes[i]->peer_id())), i < 3) << i;
  EXPECT_GE(ok, 3u);
}

}  // namespace
}  // namespace p2p
