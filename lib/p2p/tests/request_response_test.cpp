// Request-response between two of our hosts: the connection a request takes, body limits at the
// limit and one over, the whole-exchange timeout, the concurrency bound, the direction-only roles
// and the failure kinds.
#include <p2p/identify.hpp>
#include <p2p/request_response.hpp>
#include <p2p/varint.hpp>

#include "host_fixture.hpp"
#include "udp_link.hpp"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace p2p {
namespace {

using test::Link;
using test::listen_loopback;
using test::make_host;
using test::run_until;
using RrResult = base::Result<base::Bytes, RequestError>;

// A client and a server on one io_context, with the client already told where the server listens,
// so a test can send a request without dialling first. The server is not told the client's
// address. io is declared before the hosts because members are destroyed in reverse order: both
// hosts are gone before the io_context they were built on.
struct Pair {
  asio::io_context io;
  std::unique_ptr<Host> client = make_host(io);
  std::unique_ptr<Host> server = make_host(io);
  Pair() { client->add_address(server->peer_id(), listen_loopback(*server)); }
};

// Both sides of a test take the same protocol string from here, which is how they find each other.
// max_concurrent keeps its default; a test of that bound sets it on the returned copy before
// calling create.
RequestResponseConfig config(size_t req, size_t resp, RequestRole role = RequestRole::both,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  RequestResponseConfig c;
  c.protocol = "/test/rr/1";
  c.max_request = req;
  c.max_response = resp;
  c.timeout = timeout;
  c.role = role;
  return c;
}

// Sends one request from the client and runs the shared io_context until its callback fires, which
// drives both hosts. The result has two layers: an empty optional means that no outcome arrived
// before run_until gave up, while a full one holds either the response body or a RequestError.
std::optional<RrResult> exchange(Pair& p, RequestResponse& rr, base::Bytes body) {
  std::optional<RrResult> out;
  rr.request(p.server->peer_id(), std::move(body), [&](RrResult r) { out = std::move(r); });
  run_until(p.io, [&] { return out.has_value(); });
  return out;
}

// Makes one request that is answered and one that cannot be dialled, and checks the connection id
// that the callback gets beside the result. The callback runs on failure too, and then the id is
// 0.
TEST(RequestResponse, OutcomeNamesTheConnectionThatCarriedIt) {
  Pair p;
  auto server_rr = RequestResponse::create(*p.server, config(100, 100));
  auto client_rr = RequestResponse::create(*p.client, config(100, 100));
  ASSERT_TRUE(server_rr && client_rr);
  (*server_rr)->set_handler([](const PeerId&, ConnectionId, base::Bytes, RequestResponse::Responder r) {
    r.send(base::Bytes{7});
  });
  std::optional<std::pair<ConnectionId, RrResult>> out;
  (*client_rr)->request_on_connection(p.server->peer_id(), base::Bytes{1}, [&](ConnectionId c, RrResult r) {
    out.emplace(c, std::move(r));
  });
  run_until(p.io, [&] { return out.has_value(); });
  ASSERT_TRUE(out && out->second);
  auto conns = p.client->connections();
  // The request itself caused the dial, so exactly one connection must exist, and its id is the
  // one to compare with.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(out->first, conns[0].id);

  // A peer that cannot be reached: no connection carried it.
  out.reset();
  // The client is given no address for this host, so the request ends while dialling, before there
  // is a connection to name.
  auto stranger = make_host(p.io);
  (*client_rr)->request_on_connection(stranger->peer_id(), base::Bytes{1}, [&](ConnectionId c, RrResult r) {
    out.emplace(c, std::move(r));
  });
  run_until(p.io, [&] { return out.has_value(); });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, 0u);
  EXPECT_EQ(out->second.error().kind, RequestFailure::dial);
}

// The server closed the connection the client had made over a link while the link was down, so
// the client never heard, and then dialled the client directly. The client's next request goes
// on the new connection and is answered, instead of waiting out its timeout on the old one.
TEST(RequestResponse, ARequestTakesTheNewestConnectionWhenAnOlderOneWentSilent) {
  asio::io_context io;
  auto server = make_host(io);
  auto client = make_host(io);
  auto server_address = listen_loopback(*server);
  // The client listens as well, because the server dials it later in the test.
  auto client_address = listen_loopback(*client);
  Link link(io, server_address.quic_address()->port);
  auto server_rr = RequestResponse::create(*server, config(100, 100));
  auto client_rr = RequestResponse::create(*client, config(100, 100));
  ASSERT_TRUE(server_rr && client_rr);
  (*server_rr)->set_handler([](const PeerId&, ConnectionId, base::Bytes, RequestResponse::Responder r) {
    r.send(base::Bytes{7});
  });

  // The client learns the address of the link and not the server's own, so its first connection
  // has to run through the link and can be silenced there.
  client->add_address(server->peer_id(), link.address(server->peer_id()));
  std::optional<Result<ConnectionId>> old_one, new_one;
  client->connect(server->peer_id(), DialCondition::always, [&](Result<ConnectionId> r) { old_one = r; });
  // Both sides must have the connection before the test goes on: the client's callback may run
  // before the server lists it, and the server's connections()[0] is read below.
  ASSERT_TRUE(run_until(io, [&] { return old_one.has_value() && server->connections().size() == 1; }));
  ASSERT_TRUE(*old_one) << old_one->error().message();
  // The link is cut before the server closes. In the other order the close could reach the client,
  // which would then drop the old connection, and the test would no longer show a choice between
  // two.
  link.cut();
  server->close_connection(server->connections()[0].id);
  // This is the client's own listening address, so the second connection does not pass through the
  // cut link.
  server->add_address(client->peer_id(), client_address);
  server->connect(client->peer_id(), DialCondition::always, [&](Result<ConnectionId> r) { new_one = r; });
  // A count of 2 shows that the client still holds the silent connection beside the new one, which
  // is the state the request below must cope with.
  ASSERT_TRUE(run_until(io, [&] { return new_one.has_value() && client->connections().size() == 2; }));
  ASSERT_TRUE(*new_one) << new_one->error().message();

  std::optional<std::pair<ConnectionId, RrResult>> out;
  (*client_rr)->request_on_connection(server->peer_id(), base::Bytes{1}, [&](ConnectionId c, RrResult r) {
    out.emplace(c, std::move(r));
  });
  ASSERT_TRUE(run_until(io, [&] { return out.has_value(); }));
  // old_one is an optional around a Result, hence the two dereferences to reach the id. A
  // different id leaves just the new connection, as the client had two.
  EXPECT_NE(out->first, **old_one);
  ASSERT_TRUE(out->second) << out->second.error().message();
  EXPECT_EQ(*out->second, base::Bytes{7});
}

// The limits of the two sides are set one byte apart, so that in each refused case the sender's
// own limit lets the body through and the receiver's limit is the one tested.
TEST(RequestResponse, BodyLimitsAtTheLimitAndOneOver) {
  struct Case {
    size_t request;
    size_t response;
    bool ok;
    const char* what;
  } cases[] = {
      {1000, 500, true, "both bodies at their limits"},
      {1001, 1, false, "request one byte over: the responder refuses"},
      {10, 501, false, "response one byte over: the requester refuses"},
      {0, 0, true, "empty bodies"},
  };
  for (const auto& c : cases) {
    // A fresh pair for each case, so a refused exchange cannot affect the next one.
    Pair p;
    // The server reads up to 1001 bytes of request (a limit one higher than the client's, so
    // the over-long request is written and refused by the server's own limit below).
    auto server_rr = RequestResponse::create(*p.server, config(1000, 501));
    // For responses the gap runs the other way: the server may send 501 bytes and the client
    // accepts 500, so a body of 501 leaves the server and is refused on arrival.
    auto client_rr = RequestResponse::create(*p.client, config(1001, 500));
    ASSERT_TRUE(server_rr && client_rr);
    bool handler_ran = false;
    size_t resp = c.response;
    (*server_rr)->set_handler([&](const PeerId& peer, ConnectionId, base::Bytes req, RequestResponse::Responder r) {
      handler_ran = true;
      EXPECT_EQ(peer, p.client->peer_id());
      EXPECT_EQ(req.size(), c.request);
      r.send(base::Bytes(resp, 0x42));
    });
    auto out = exchange(p, **client_rr, base::Bytes(c.request, 0x41));
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->has_value(), c.ok) << c.what << (out->has_value() ? "" : ": " + out->error().message());
    if (c.ok) {
      EXPECT_EQ((*out)->size(), c.response) << c.what;
    } else {
      // The requester sees the same kind whether the server refused its request or it refused the
      // response itself; handler_ran below tells the two apart.
      EXPECT_EQ(out->error().kind, RequestFailure::io) << c.what;
    }
    // A request of 1001 bytes must be refused before the handler sees it. In the case with the 501
    // byte response the request is 10 bytes, so the handler does run although the exchange fails.
    EXPECT_EQ(handler_ran, c.request <= 1000) << c.what;
  }
}

// The server allows 5000 ms, the handler answers after 1000 ms and the client waits 400 ms, so the
// client's timeout is the first to end the exchange.
TEST(RequestResponse, HandlerPastTheTimeoutFailsWithTimeout) {
  Pair p;
  auto server_rr = RequestResponse::create(*p.server, config(100, 100, RequestRole::both, std::chrono::milliseconds(5000)));
  auto client_rr = RequestResponse::create(*p.client, config(100, 100, RequestRole::both, std::chrono::milliseconds(400)));
  ASSERT_TRUE(server_rr && client_rr);
  asio::steady_timer late(p.io);
  // Keeps the responder alive after the handler returns. Letting it go out of scope would end the
  // exchange at once with an io failure, as DroppedResponderAndClosedConnection shows, and the
  // timeout would not be reached.
  std::optional<RequestResponse::Responder> held;
  (*server_rr)->set_handler([&](const PeerId&, ConnectionId, base::Bytes, RequestResponse::Responder r) {
    held = std::move(r);
    late.expires_after(std::chrono::milliseconds(1000));
    late.async_wait([&](const asio::error_code&) { held->send(base::as_bytes("late")); });
  });
  auto t0 = std::chrono::steady_clock::now();
  auto out = exchange(p, **client_rr, base::Bytes(5, 1));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind, RequestFailure::timeout);
  // The lower bound leaves 10 ms of slack under the 400 ms timeout. The upper bound stays below
  // the handler's 1000 ms, so the late answer cannot be what ended the wait.
  EXPECT_GE(took, std::chrono::milliseconds(390));
  EXPECT_LT(took, std::chrono::milliseconds(900));
  // The connection survives a failed exchange.
  EXPECT_TRUE(p.client->is_connected(p.server->peer_id()));
  // Runs the loop on with a condition that stays false, so that the late answer is really sent:
  // about 400 ms have passed and 700 more reach 1100, beyond the timer's 1000. This exercises a
  // send on an exchange the client has given up, while the timer and the responder still exist.
  run_until(p.io, [&] { return false; }, std::chrono::milliseconds(700));
}

TEST(RequestResponse, ConcurrencyBoundHoldsBackTheExtraExchange) {
  Pair p;
  auto cfg = config(10, 10);
  cfg.max_concurrent = 4;
  auto server_rr = RequestResponse::create(*p.server, cfg);
  auto client_cfg = cfg;
  client_cfg.max_concurrent = 100;  // the client would run them all: the server's bound decides
  auto client_rr = RequestResponse::create(*p.client, client_cfg);
  ASSERT_TRUE(server_rr && client_rr);
  // Holding the responders without answering keeps the exchanges open, which is what fills the
  // server's bound.
  std::vector<RequestResponse::Responder> pending;
  (*server_rr)->set_handler([&](const PeerId&, ConnectionId, base::Bytes, RequestResponse::Responder r) {
    pending.push_back(std::move(r));
  });
  // Sized up front because the callbacks write to their own slot by index, in whatever order the
  // outcomes arrive.
  std::vector<std::optional<RrResult>> results(5);
  for (size_t i = 0; i < 4; ++i)
    (*client_rr)->request(p.server->peer_id(), base::Bytes{1}, [&, i](RrResult r) { results[i] = std::move(r); });
  // Waits until the handler has all four requests. Sent earlier, the fifth could reach the server
  // before one of them and be accepted in its place.
  ASSERT_TRUE(run_until(p.io, [&] { return pending.size() == 4; }));
  // A fifth while four are open on the connection: refused by the server.
  (*client_rr)->request(p.server->peer_id(), base::Bytes{1}, [&](RrResult r) { results[4] = std::move(r); });
  ASSERT_TRUE(run_until(p.io, [&] { return results[4].has_value(); }));
  EXPECT_FALSE(results[4]->has_value());
  // Still four: the refused request did not reach the handler. The four held exchanges are
  // answered next and must succeed, so the refusal did not harm its neighbours on the connection.
  EXPECT_EQ(pending.size(), 4u);
  for (auto& r : pending) r.send(base::as_bytes("ok"));
  ASSERT_TRUE(run_until(p.io, [&] {
    return std::all_of(results.begin(), results.begin() + 4, [](auto& r) { return r.has_value(); });
  }));
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(results[i]->has_value()) << i;
}

// Six requests go out at once through a client that may run two. Unlike the server's bound in the
// test above, which refuses the extra exchange, the client's own bound makes requests wait, so all
// six must succeed.
TEST(RequestResponse, OutboundSideQueuesOverItsOwnBound) {
  Pair p;
  auto cfg = config(10, 10);
  auto server_rr = RequestResponse::create(*p.server, cfg);
  // Changed after the server was created from cfg, so the server keeps the default bound and the
  // client gets 2.
  cfg.max_concurrent = 2;
  auto client_rr = RequestResponse::create(*p.client, cfg);
  ASSERT_TRUE(server_rr && client_rr);
  size_t max_seen = 0;
  (*server_rr)->set_handler([&](const PeerId&, ConnectionId c, base::Bytes, RequestResponse::Responder r) {
    // Sampled on the server inside the handler, while the current exchange is still unanswered.
    // The highest value over the six calls is checked at the end.
    max_seen = std::max(max_seen, (*server_rr)->active(c));
    r.send(base::as_bytes("ok"));
  });
  size_t done = 0;
  for (int i = 0; i < 6; ++i)
    (*client_rr)->request(p.server->peer_id(), base::Bytes{1}, [&](RrResult r) {
      EXPECT_TRUE(r.has_value());
      ++done;
    });
  ASSERT_TRUE(run_until(p.io, [&] { return done == 6; }));
  // An upper limit and not an exact count, because how many exchanges overlap depends on timing.
  EXPECT_LE(max_seen, 2u);
}

// Checks which failure kind the requester gets when a role forbids the exchange on either side, or
// when the peer has no known address.
TEST(RequestResponse, RolesAndFailureKinds) {
  struct Case {
    RequestRole server_role;
    RequestRole client_role;
    // Decides whether the client is given the server's address. The server is not told the
    // client's address in any case.
    bool server_knows_address;
    RequestFailure expected;
    const char* what;
  } cases[] = {
      {RequestRole::outbound_only, RequestRole::both, true, RequestFailure::unsupported,
       "peer that only asks does not offer the protocol"},
      {RequestRole::both, RequestRole::inbound_only, true, RequestFailure::unsupported, "a side that only answers never asks"},
      {RequestRole::both, RequestRole::both, false, RequestFailure::dial, "no address for the peer"},
  };
  for (const auto& c : cases) {
    // The hosts are built here and not with Pair, whose constructor gives the client the server's
    // address in all cases, which would defeat the last row.
    asio::io_context io;
    auto client = make_host(io);
    auto server = make_host(io);
    Multiaddr addr = listen_loopback(*server);
    if (c.server_knows_address) client->add_address(server->peer_id(), addr);
    // The handler is set below for each role, outbound_only included, so the unsupported failure
    // of the first row comes from the role and not from a missing handler.
    auto server_rr = RequestResponse::create(*server, config(10, 10, c.server_role));
    auto client_rr = RequestResponse::create(*client, config(10, 10, c.client_role));
    ASSERT_TRUE(server_rr && client_rr);
    (*server_rr)->set_handler([](const PeerId&, ConnectionId, base::Bytes, RequestResponse::Responder r) {
      r.send(base::as_bytes("x"));
    });
    std::optional<RrResult> out;
    (*client_rr)->request(server->peer_id(), base::Bytes{1}, [&](RrResult r) { out = std::move(r); });
    ASSERT_TRUE(run_until(io, [&] { return out.has_value(); })) << c.what;
    ASSERT_FALSE(out->has_value()) << c.what;
    EXPECT_EQ(out->error().kind, c.expected) << c.what << ": " << out->error().message();
  }
}

// Two ways an exchange can end without an answer, and the kind the client sees: io when the server
// drops the responder, closed when the connection goes away.
TEST(RequestResponse, DroppedResponderAndClosedConnection) {
  Pair p;
  auto server_rr = RequestResponse::create(*p.server, config(10, 10));
  auto client_rr = RequestResponse::create(*p.client, config(10, 10));
  ASSERT_TRUE(server_rr && client_rr);
  bool close_next = false;
  (*server_rr)->set_handler([&](const PeerId& peer, ConnectionId, base::Bytes, RequestResponse::Responder) {
    // The responder parameter lives until the handler returns, so the disconnect comes before the
    // drop and the client must report closed, not io.
    if (close_next) p.server->disconnect(peer);
    // The responder goes out of scope unanswered.
  });
  auto out = exchange(p, **client_rr, base::Bytes{1});
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().kind, RequestFailure::io) << out->error().message();
  close_next = true;
  // Uses the same client object again, which also shows that it still works after the first
  // failure.
  out = exchange(p, **client_rr, base::Bytes{1});
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_EQ(out->error().kind, RequestFailure::closed) << out->error().message();
}

TEST(Identify, HostsLearnEachOther) {
  Pair p;
  IdentifyConfig cfg;
  cfg.protocol_version = "/test/id/1";
  cfg.agent_version = "agent-x";
  auto id_client = Identify::create(*p.client, cfg);
  auto id_server = Identify::create(*p.server, cfg);
  ASSERT_TRUE(id_client && id_server);
  // Registered on the server alone and before connecting, so finding this name in the list below
  // shows that the list describes the server.
  ASSERT_TRUE(p.server->handle("/only/on/server", [](StreamPtr s) { s->reset(); }));
  std::optional<IdentifyInfo> seen;
  (*id_client)->on_identified([&](const PeerId& peer, ConnectionId, const IdentifyInfo& info) {
    EXPECT_EQ(peer, p.server->peer_id());
    seen = info;
  });
  std::optional<Result<ConnectionId>> c;
  p.client->connect(p.server->peer_id(), DialCondition::disconnected, [&](Result<ConnectionId> r) { c = std::move(r); });
  // Waits for the identify callback, not for the connect result: the exchange runs over the
  // connection and so ends after the connection exists.
  ASSERT_TRUE(run_until(p.io, [&] { return seen.has_value(); }));
  EXPECT_EQ(seen->protocol_version, "/test/id/1");
  EXPECT_EQ(seen->agent_version, "agent-x");
  EXPECT_TRUE(seen->listen_addrs.empty());  // listen addresses are not advertised
  // The observed address is the client's own as the server saw it. Only the IP is compared, since
  // the port is not fixed by the test.
  ASSERT_TRUE(seen->observed_addr);
  ASSERT_TRUE(seen->observed_addr->quic_address());
  EXPECT_EQ(ip_text(*seen->observed_addr->quic_address()), "127.0.0.1");
  EXPECT_NE(std::find(seen->protocols.begin(), seen->protocols.end(), "/only/on/server"), seen->protocols.end());
  EXPECT_NE(std::find(seen->protocols.begin(), seen->protocols.end(), kIdentifyProtocol), seen->protocols.end());
  ASSERT_TRUE(seen->public_key);
  // Ties the key in the message to the peer id that the client dialled.
  EXPECT_TRUE(p.server->peer_id().matches(*seen->public_key));
}

// The answer limit is on the message the decoder reads, not on the message with its length
// prefix: answers up to the limit are taken whole, one byte over is refused.
TEST(Identify, AnswersAtTheLimitAreTakenAndOneOverRefused) {
  // A message of 8190 bytes takes a two-byte length prefix, 8192 bytes in all. The other two sizes
  // are the limit itself and one byte over.
  for (size_t size : {size_t{8190}, kMaxIdentifyMessage, kMaxIdentifyMessage + 1}) {
    SCOPED_TRACE(size);
    Pair p;
    IdentifyInfo answer;
    answer.protocol_version = "pv";
    // Pad the agent text until the encoded message is exactly size bytes.
    while (answer.encode().size() < size) answer.agent_version.push_back('a');
    base::Bytes msg = answer.encode();
    // One more letter can add two bytes when the text's own length prefix grows, as from 127 to
    // 128, so the loop could step over size. This check catches that.
    ASSERT_EQ(msg.size(), size);
    base::Bytes framed = encode_uvarint(msg.size());
    framed.insert(framed.end(), msg.begin(), msg.end());
    bool served = false;
    // The server gets no Identify object. This handler answers under the identify protocol name in
    // its place, so the test controls the exact bytes.
    ASSERT_TRUE(p.server->handle(std::string(kIdentifyProtocol), [&](StreamPtr s) {
      served = true;
      s->write(framed);
      s->close_write();
    }));
    auto id_client = Identify::create(*p.client, {});
    ASSERT_TRUE(id_client);
    std::optional<IdentifyInfo> seen;
    (*id_client)->on_identified([&](const PeerId&, ConnectionId, const IdentifyInfo& info) { seen = info; });
    p.client->connect(p.server->peer_id(), DialCondition::disconnected, [](Result<ConnectionId>) {});
    if (size <= kMaxIdentifyMessage) {
      ASSERT_TRUE(run_until(p.io, [&] { return seen.has_value(); }));
      EXPECT_EQ(seen->agent_version, answer.agent_version);
    } else {
      // First makes sure that the answer was sent, then gives the client 500 ms to take it in.
      // Without both steps, an empty seen could just mean that nothing had arrived yet.
      ASSERT_TRUE(run_until(p.io, [&] { return served; }));
      run_until(p.io, [] { return false; }, std::chrono::milliseconds(500));
      EXPECT_FALSE(seen.has_value());
    }
  }
}

TEST(Identify, MessageRoundTripAndMalformedInput) {
  IdentifyInfo info;
  auto kp = Ed25519KeyPair::generate();
  info.public_key = kp->public_key();
  info.listen_addrs.push_back(*Multiaddr::parse("/ip4/1.2.3.4/udp/5/quic-v1"));
  info.protocols = {"/a/1", "/b/2"};
  info.observed_addr = *Multiaddr::parse("/ip6/::1/udp/7/quic-v1");
  info.protocol_version = "pv";
  info.agent_version = "av";
  auto back = IdentifyInfo::decode(info.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->protocols, info.protocols);
  EXPECT_EQ(back->listen_addrs, info.listen_addrs);
  EXPECT_EQ(*back->observed_addr, *info.observed_addr);
  EXPECT_EQ(*back->public_key, *info.public_key);
  EXPECT_EQ(back->agent_version, "av");
  // An unknown varint field is skipped; a truncated field and a bad wire type fail.
  base::Bytes extra = info.encode();
  // The tag 0x50 is 80 = 10 * 8 + 0: field 10 with wire type 0, a varint, whose value is the 0x01
  // after it.
  extra.insert(extra.end(), {0x50, 0x01});
  EXPECT_TRUE(IdentifyInfo::decode(extra));
  base::Bytes cut = info.encode();
  cut.pop_back();
  EXPECT_FALSE(IdentifyInfo::decode(cut));
  // 0x0b is 11 = 1 * 8 + 3: field 1 with wire type 3, which the decoder must refuse.
  EXPECT_FALSE(IdentifyInfo::decode(base::Bytes{0x0b}));
  EXPECT_FALSE(IdentifyInfo::decode(base::Bytes(kMaxIdentifyMessage + 1, 0)));
}

}  // namespace
}  // namespace p2p
