// The relay client against a scripted relay made of one of our hosts serving the hop protocol:
// a well-behaved relay that joins a hop stream to a stop stream, and relays that refuse, lie,
// send garbage, go silent, close mid-circuit or flood stop requests.
#include <p2p/relay.hpp>
#include <p2p/yamux.hpp>

#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace p2p {
namespace {

using test::Exchange;
using test::listen_loopback;
using test::make_host;
using test::run_until;
using namespace std::chrono_literals;

// Builds a framed STATUS answer. Without expire the message has no reservation at all, which lets
// a test send an OK that grants nothing.
base::Bytes hop_status(relay::Status st, std::optional<uint64_t> expire = std::nullopt,
                       std::optional<relay::Limit> limit = std::nullopt) {
  relay::HopMessage m;
  m.type = relay::HopMessage::Type::status;
  m.status = st;
  if (expire) m.reservation = relay::Reservation{*expire, {}, {}};
  m.limit = limit;
  return relay::frame(m.encode());
}

uint64_t unix_now() { return static_cast<uint64_t>(std::time(nullptr)); }

// The i / 253 term keeps the bytes from repeating every 256 positions: byte 0 is 0, while byte 256
// is 1280 + 1, cut to 1. Data shifted or lost by such a step therefore fails the comparison.
base::Bytes pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 5 + i / 253);
  return b;
}

// A relay whose answers the test chooses. Streams it holds live in `held` (the callbacks refer
// to them by plain pointer), so nothing outlives the fixture.
class FakeRelay {
 public:
  // What reply does with a request: answer writes the bytes and ends the write side, close ends it
  // without a byte, and silent leaves the stream open with nothing sent.
  enum class Reply { answer, close, silent };

  // The hop handler captures this, so a FakeRelay must stay where it was built for as long as its
  // host runs.
  explicit FakeRelay(asio::io_context& io) : io_(io), host(make_host(io)) {
    addr = listen_loopback(*host);
    EXPECT_TRUE(host->handle(std::string(relay::kHopProtocol), [this](StreamPtr s) { on_hop(std::move(s)); }));
  }

  std::string circuit() const { return addr.to_string() + "/p2p-circuit"; }
  Multiaddr circuit_to(const PeerId& target) const {
    return Multiaddr::parse(circuit()).value().with_peer(target);
  }

  // Reservation answers in turn (the last one repeats).
  std::deque<std::pair<Reply, base::Bytes>> reserve_replies{{Reply::answer, hop_status(relay::Status::ok, unix_now() + 3600)}};
  // Counts RESERVE requests, renewals and refused ones included.
  size_t reserves = 0;
  // CONNECT: answered with these bytes when set, else by opening a stop stream to the target.
  std::optional<std::pair<Reply, base::Bytes>> connect_reply;
  // Sent to the dialler with STATUS OK and, unless the next flag is set, to the listener in the
  // stop request.
  std::optional<relay::Limit> limit;
  bool limit_to_dialler_only = false;  // the listener is told of no limit
  std::optional<PeerId> announce;  // the source named in the stop request (default: the dialler)
  base::Bytes after_ok;            // bytes sent to the dialler right after STATUS OK (then no joining)
  // Filled on each RESERVE before the answer is picked, so a refused client is listed too. A later
  // request by the same peer replaces its connection.
  std::map<PeerId, ConnectionId> reserved;
  std::vector<StreamPtr> joined;   // the two ends of each circuit
  // One entry per stop stream tried: the status received, malformed_message for an answer that
  // cannot be decoded or has no status, or nullopt if the stream did not open.
  std::vector<std::optional<relay::Status>> stop_answers;

  // Opens a stop stream to a reserved peer and sends CONNECT naming source.
  void send_stop(const PeerId& to, const PeerId& source, std::function<void(StreamPtr, relay::Status)> done) {
    // The stop stream must go over the connection on which the peer reserved, so a peer without an
    // entry fails the test here.
    auto it = reserved.find(to);
    ASSERT_NE(it, reserved.end());
    host->open_stream(it->second, {std::string(relay::kStopProtocol)}, [this, source, done](Result<StreamPtr> r) {
      if (!r) {
        stop_answers.push_back(std::nullopt);
        return;
      }
      Stream* s = hold(*r);
      relay::StopMessage m;
      m.type = relay::StopMessage::Type::connect;
      m.peer = relay::Peer{source.bytes(), {}};
      if (limit && !limit_to_dialler_only) m.limit = limit;
      read_one(s, [this, s, done](base::Bytes msg, base::Bytes rest) {
        auto a = relay::StopMessage::decode(msg);
        relay::Status st = a && a->status ? *a->status : relay::Status::malformed_message;
        stop_answers.push_back(st);
        // done is not given these bytes, so anything sent right behind the answer would be missing
        // from the circuit.
        EXPECT_TRUE(rest.empty());
        // An empty done leaves the stream held but idle, which the flood test uses to stall the
        // listener.
        if (done) done(find_held(s), st);
      });
      s->write(relay::frame(m.encode()));
    });
  }

  void reset_circuits() {
    for (auto& s : joined) s->reset();
  }

 private:
  // Keeps the stream alive for the relay's lifetime and returns the plain pointer the callbacks
  // use. Growth of the vector moves the handles, not the streams, so the pointer stays valid.
  Stream* hold(StreamPtr s) {
    held_.push_back(std::move(s));
    return held_.back().get();
  }
  // Turns a plain pointer back into an owning handle, or null if the stream was never held.
  StreamPtr find_held(Stream* s) {
    for (auto& h : held_)
      if (h.get() == s) return h;
    return nullptr;
  }

  // Reads one framed message; what follows it is handed over too.
  void read_one(Stream* s, std::function<void(base::Bytes, base::Bytes)> fn) {
    // Shared because the reader callback outlives this call and a frame may take several chunks to
    // arrive.
    auto reader = std::make_shared<relay::FrameReader>();
    auto done = std::make_shared<bool>(false);
    s->set_reader(
        [reader, done, fn](base::ByteView d) {
          // Makes fn run at most once, though the callback stays installed until join sets
          // another.
          if (*done) return;
          reader->feed(d);
          base::Bytes msg;
          if (reader->next(msg) != relay::FrameReader::Status::message) return;
          *done = true;
          fn(std::move(msg), reader->take_rest());
        },
        [](Result<void>) {});
  }

  // For Reply::close the bytes in r are ignored.
  void reply(Stream* s, const std::pair<Reply, base::Bytes>& r) {
    if (r.first == Reply::silent) return;
    if (r.first == Reply::answer) s->write(r.second);
    s->close_write();
  }

  // Serves one hop stream with a single request. RESERVE is answered from reserve_replies; CONNECT
  // gets connect_reply if set, or else leads to a stop stream, whose status decides between
  // joining the two streams and reporting connection_failed.
  void on_hop(StreamPtr sp) {
    Stream* s = hold(std::move(sp));
    read_one(s, [this, s](base::Bytes msg, base::Bytes) {
      auto m = relay::HopMessage::decode(msg);
      ASSERT_TRUE(m) << m.error().message();
      if (m->type == relay::HopMessage::Type::reserve) {
        ++reserves;
        reserved[s->peer()] = s->connection();
        auto r = reserve_replies.front();
        // The last answer is never popped, so front() stays valid however often a client renews.
        if (reserve_replies.size() > 1) reserve_replies.pop_front();
        reply(s, r);
        return;
      }
      ASSERT_EQ(m->type, relay::HopMessage::Type::connect);
      if (connect_reply) return reply(s, *connect_reply);
      auto target = PeerId::from_bytes(m->peer->id).value();
      if (!reserved.count(target)) return reply(s, {Reply::answer, hop_status(relay::Status::no_reservation)});
      send_stop(target, announce.value_or(s->peer()), [this, s](StreamPtr stop, relay::Status st) {
        if (st != relay::Status::ok) return reply(s, {Reply::answer, hop_status(relay::Status::connection_failed)});
        s->write(hop_status(relay::Status::ok, std::nullopt, limit));
        // The dialler takes these bytes for the target's first ones. Without join, nothing real
        // from the listener can mix with them.
        if (!after_ok.empty()) {
          s->write(after_ok);
          return;
        }
        join(s, stop.get());
      });
    });
  }

  // Forwards bytes both ways by replacing the readers that read_one installed. The handles also go
  // into joined, so that reset_circuits can break the circuit later.
  void join(Stream* a, Stream* b) {
    joined.push_back(find_held(a));
    joined.push_back(find_held(b));
    auto pipe = [](Stream* from, Stream* to) {
      from->set_reader([to](base::ByteView d) { to->write(d); },
                       [to](Result<void> r) {
                         // A clean end is passed on as a half-close, so the other direction keeps
                         // flowing; an error is passed on as a reset.
                         if (r) to->close_write();
                         else to->reset();
                       });
    };
    pipe(a, b);
    pipe(b, a);
  }

  asio::io_context& io_;
  std::vector<StreamPtr> held_;

 public:
  // Declared after held_ and so destroyed before it: the streams that callbacks point to are still
  // there while the host is torn down.
  std::unique_ptr<Host> host;
  Multiaddr addr;
};

// A host with the relay events recorded.
struct Client {
  // The event callbacks capture this, so a Client must not be moved. Connections are recorded only
  // if relayed; the direct one to the relay leaves no trace in relayed_up or relayed_down.
  explicit Client(asio::io_context& io, HostConfig cfg = {}) : host(make_host(io, cfg)) {
    auto& ev = host->events();
    ev.reservation_accepted = [this](ListenerId, const PeerId&, uint64_t) { ++accepted; };
    ev.new_listen_address = [this](ListenerId, const Multiaddr& a) { addresses.push_back(a); };
    ev.expired_listen_address = [this](ListenerId, const Multiaddr& a) { expired.push_back(a); };
    ev.listener_closed = [this](ListenerId, const Error& e) { closed = e; };
    ev.connection_established = [this](const ConnectionInfo& i, size_t) {
      if (i.relayed) relayed_up.push_back(i);
    };
    ev.connection_closed = [this](const ConnectionInfo& i, const Error& e, size_t) {
      if (i.relayed) relayed_down.emplace_back(i, e);
    };
    ev.incoming_failed = [this](const Multiaddr&, const Error& e) { incoming_failed.push_back(e); };
  }
  std::unique_ptr<Host> host;
  size_t accepted = 0;
  std::vector<Multiaddr> addresses, expired;
  std::optional<Error> closed;
  std::vector<ConnectionInfo> relayed_up;
  std::vector<std::pair<ConnectionInfo, Error>> relayed_down;
  std::vector<Error> incoming_failed;
};

// Brings the set-up timeout well below the 5 and 10 second waits, so a peer that stays silent
// yields an error before the test gives up.
HostConfig quick() {
  HostConfig c;
  c.setup_timeout = 1500ms;
  return c;
}

void echo(Host& h) { test::serve_echo(h, "/test/echo/1"); }

// With close false the stream is left open, which the test that breaks a running circuit needs.
void send_echo(Host& h, ConnectionId conn, base::Bytes data, Exchange& ex, bool close = true) {
  test::exchange(h, conn, "/test/echo/1", std::move(data), ex, close);
}

// The outer optional is empty if no answer came within ten seconds; the inner Result is the dial's
// own outcome. Tests therefore check d before *d.
std::optional<Result<ConnectionInfo>> dial_wait(asio::io_context& io, Host& h, const Multiaddr& a) {
  std::optional<Result<ConnectionInfo>> r;
  h.dial(a, [&](Result<ConnectionInfo> x) { r = std::move(x); });
  EXPECT_TRUE(run_until(io, [&] { return r.has_value(); }, 10s));
  return r;
}

// Asks for a reservation and waits for either outcome. True means that an address was reported and
// the listener is still open.
bool reserve(asio::io_context& io, Client& c, const FakeRelay& relay) {
  EXPECT_TRUE(c.host->listen(*Multiaddr::parse(relay.circuit())));
  return run_until(io, [&] { return !c.addresses.empty() || c.closed.has_value(); }, 10s) && !c.closed;
}

TEST(Circuit, TwoNodesMeetThroughARelayAndStreamBothWays) {
  asio::io_context io;
  FakeRelay relay(io);
  Client a(io), b(io);
  ASSERT_TRUE(reserve(io, a, relay));
  EXPECT_EQ(a.addresses, std::vector<Multiaddr>{*Multiaddr::parse(relay.circuit())});
  echo(*a.host);
  echo(*b.host);
  auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
  ASSERT_TRUE(d && *d) << (d ? d->error().message() : "");
  // The dialler may finish first, so the listener's own event has to be waited for before
  // relayed_up is read.
  ASSERT_TRUE(run_until(io, [&] { return !a.relayed_up.empty(); }));
  const ConnectionInfo& at_a = a.relayed_up[0];
  EXPECT_EQ(at_a.peer, b.host->peer_id());
  EXPECT_EQ(at_a.direction, Direction::inbound);
  EXPECT_EQ((*d)->direction, Direction::outbound);

  Exchange from_b, from_a;
  // Both directions run at once with unequal lengths, 1,048,576 and 70,000 bytes, so mixed-up or
  // cut streams would show.
  base::Bytes big = pattern(1 << 20), small = pattern(70'000);
  send_echo(*b.host, (*d)->id, big, from_b);
  send_echo(*a.host, at_a.id, small, from_a);
  ASSERT_TRUE(run_until(io, [&] { return from_b.done() && from_a.done(); }, 20s));
  ASSERT_FALSE(from_b.open_error);
  ASSERT_FALSE(from_a.open_error);
  EXPECT_TRUE(*from_b.end);
  EXPECT_TRUE(*from_a.end);
  EXPECT_TRUE(from_b.got == big);
  EXPECT_TRUE(from_a.got == small);

  // Closing from one side reaches the other.
  b.host->close_connection((*d)->id, "done");
  EXPECT_TRUE(run_until(io, [&] { return !a.relayed_down.empty(); }, 5s));
}

// A circuit that comes up while the two peers already hold a direct connection (dialled through
// the relay while the peer was being sought on the local network, say) does not take their
// streams from the direct one, on either side: it is the newer of the two, but carries the
// relay's limits. Once no direct connection is left, the circuit takes them.
TEST(Circuit, StreamsToAPeerTakeTheDirectConnectionOverANewerCircuit) {
  asio::io_context io;
  FakeRelay relay(io);
  Client a(io), b(io);
  ASSERT_TRUE(reserve(io, a, relay));
  echo(*a.host);
  echo(*b.host);
  // Dialled before the circuit, so that the circuit is the newer connection and choosing the
  // latest one would fail the checks below.
  auto direct = dial_wait(io, *b.host, listen_loopback(*a.host));
  ASSERT_TRUE(direct && *direct) << (direct ? direct->error().message() : "");
  auto circuit = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
  ASSERT_TRUE(circuit && *circuit) << (circuit ? circuit->error().message() : "");
  ASSERT_TRUE(run_until(io, [&] { return !a.relayed_up.empty(); }));
  // The dial result gives the id as b knows it. The id on a's side has to be looked up among a's
  // connections to b that are not relayed.
  std::optional<ConnectionId> direct_at_a;
  for (const auto& c : a.host->connections())
    if (c.peer == b.host->peer_id() && !c.relayed) direct_at_a = c.id;
  ASSERT_TRUE(direct_at_a);

  // The connection a stream opened by peer id goes on.
  auto taken = [&](Host& from, const PeerId& to) -> std::optional<ConnectionId> {
    StreamPtr st;
    std::optional<Error> failed;
    from.open_stream(to, {"/test/echo/1"}, [&](Result<StreamPtr> r) {
      if (r) st = *r;
      else failed = r.error();
    });
    if (!run_until(io, [&] { return st || failed; }) || !st) return std::nullopt;
    // The stream was opened just to see its connection, so it is dropped at once.
    st->reset();
    return st->connection();
  };
  EXPECT_EQ(taken(*b.host, a.host->peer_id()), (*direct)->id);
  EXPECT_EQ(taken(*a.host, b.host->peer_id()), *direct_at_a);

  b.host->close_connection((*direct)->id, "done");
  ASSERT_TRUE(run_until(io, [&] { return a.host->connections().size() == 2; }, 5s));  // the relay and the circuit
  EXPECT_EQ(taken(*b.host, a.host->peer_id()), (*circuit)->id);
  EXPECT_EQ(taken(*a.host, b.host->peer_id()), a.relayed_up[0].id);
}

TEST(Circuit, APausedReaderHoldsTheSenderAtTheStreamWindow) {
  asio::io_context io;
  FakeRelay relay(io);
  Client a(io), b(io);
  ASSERT_TRUE(reserve(io, a, relay));
  StreamPtr at_a;
  base::Bytes got;
  bool ended = false;
  ASSERT_TRUE(a.host->handle("/test/sink/1", [&](StreamPtr s) {
    at_a = s;
    // Paused before the reader is set, so that no chunk can slip through first.
    s->pause_reading();
    s->set_reader([&](base::ByteView d) { got.insert(got.end(), d.begin(), d.end()); }, [&](Result<void>) { ended = true; });
  }));
  auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
  ASSERT_TRUE(d && *d);
  StreamPtr st;
  b.host->open_stream((*d)->id, {"/test/sink/1"}, [&](Result<StreamPtr> r) { st = r.value(); });
  ASSERT_TRUE(run_until(io, [&] { return st != nullptr; }));
  base::Bytes data = pattern(2 << 20);
  st->write(data);
  st->close_write();
  ASSERT_TRUE(run_until(io, [&] { return at_a != nullptr; }));
  // The condition is never true, so this simply runs the event loop for half a second, time enough
  // for data to arrive if the pause did not hold.
  run_until(io, [] { return false; }, 500ms);
  // Nothing is delivered while paused, and the sender holds what the window does not take.
  EXPECT_TRUE(got.empty());
  // Of the 2,097,152 bytes written, up to two windows' worth may have left the sender's buffer;
  // the rest must still be there.
  EXPECT_GT(st->buffered(), data.size() - 2 * yamux::kInitialWindow);
  at_a->resume_reading();
  // close_write was called before the pause ended, so the end may show up only once the whole
  // backlog has been delivered.
  ASSERT_TRUE(run_until(io, [&] { return ended; }, 10s));
  EXPECT_TRUE(got == data);
  EXPECT_EQ(st->buffered(), 0u);
}

TEST(Circuit, TheGateDecidesOnRelayedConnectionsToo) {
  asio::io_context io;
  FakeRelay relay(io);
  Client a(io), b(io);
  // Direct connections still pass the gate, as a needs one to the relay for its reservation.
  a.host->set_gate([](const ConnectionInfo& i) { return GateVerdict{!i.relayed, "no relayed connections"}; });
  ASSERT_TRUE(reserve(io, a, relay));
  auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
  // Checks merely that the dial was answered, not how: b may see the connection come up before a's
  // refusal reaches it. The wait further down covers both outcomes.
  ASSERT_TRUE(d);
  ASSERT_TRUE(run_until(io, [&] { return !a.incoming_failed.empty(); }));
  EXPECT_EQ(a.incoming_failed[0].kind, P2pError::refused);
  EXPECT_TRUE(a.relayed_up.empty());
  EXPECT_TRUE(run_until(io, [&] { return !b.host->is_connected(a.host->peer_id()); }));
  EXPECT_TRUE(a.host->is_connected(relay.host->peer_id()));
}

// Runs one listener per kind of relay answer. A good answer must yield an address; the others must
// close the listener with a message that contains cause, while the connection to the relay stays
// up.
TEST(Circuit, ReservationAnswers) {
  using R = FakeRelay::Reply;
  struct Case {
    const char* name;
    R reply;
    base::Bytes bytes;
    const char* cause;  // null: accepted
  };
  base::Bytes undecodable = relay::frame(base::Bytes{0x08, 0x09});
  relay::HopMessage connect;
  connect.type = relay::HopMessage::Type::connect;
  const Case cases[] = {
      {"accepted", R::answer, hop_status(relay::Status::ok, unix_now() + 3600), nullptr},
      {"refused", R::answer, hop_status(relay::Status::reservation_refused), "RESERVATION_REFUSED"},
      {"OK without a reservation", R::answer, hop_status(relay::Status::ok), "without a reservation"},
      {"already expired", R::answer, hop_status(relay::Status::ok, unix_now() - 10), "expired"},
      {"not a status", R::answer, relay::frame(connect.encode()), "not a status"},
      {"undecodable", R::answer, undecodable, "relay answer"},
      {"bad framing", R::answer, base::Bytes{0x00, 0x01}, "framing"},
      {"closed without an answer", R::close, {}, "without an answer"},
      {"silent", R::silent, {}, "did not answer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loop and new hosts for each case keep a late event of one from being counted in the
    // next.
    asio::io_context io;
    FakeRelay relay(io);
    relay.reserve_replies = {{c.reply, c.bytes}};
    // The short set-up timeout of 1.5 seconds lets the silent case fail inside the 5 second wait.
    Client a(io, quick());
    auto id = a.host->listen(*Multiaddr::parse(relay.circuit()));
    ASSERT_TRUE(id);
    ASSERT_TRUE(run_until(io, [&] { return a.accepted > 0 || a.closed.has_value(); }, 5s));
    if (!c.cause) {
      EXPECT_FALSE(a.closed);
      EXPECT_EQ(a.addresses.size(), 1u);
      continue;
    }
    ASSERT_TRUE(a.closed);
    EXPECT_NE(a.closed->message().find(c.cause), std::string::npos) << a.closed->message();
    EXPECT_TRUE(a.addresses.empty());
    EXPECT_TRUE(a.host->listen_addresses().empty());
    EXPECT_TRUE(a.host->is_connected(relay.host->peer_id()));  // only the listener is lost
  }
}

TEST(Circuit, ListenerOnAPeerThatIsNoRelayCloses) {
  asio::io_context io;
  Client a(io), plain(io);
  Multiaddr addr = listen_loopback(*plain.host);
  // plain listens on a real address but never registers the hop protocol, so the connection
  // succeeds and the protocol request is what fails.
  ASSERT_TRUE(a.host->listen(addr.with(proto::p2p_circuit)));
  ASSERT_TRUE(run_until(io, [&] { return a.closed.has_value(); }));
  EXPECT_EQ(a.closed->kind, P2pError::unsupported) << a.closed->message();
}

TEST(Circuit, RenewsBeforeExpiryAndReportsTheLoss) {
  asio::io_context io;
  FakeRelay relay(io);
  // Three seconds left: renewed after one; the renewal is accepted, the next one refused.
  relay.reserve_replies = {{FakeRelay::Reply::answer, hop_status(relay::Status::ok, unix_now() + 3)},
                           {FakeRelay::Reply::answer, hop_status(relay::Status::ok, unix_now() + 3)},
                           {FakeRelay::Reply::answer, hop_status(relay::Status::reservation_refused)}};
  Client a(io);
  ASSERT_TRUE(reserve(io, a, relay));
  // Both expiry times were fixed when the answers were built, so the second grant has only about
  // two seconds left when the first renewal receives it. That puts the refused request well inside
  // this wait.
  ASSERT_TRUE(run_until(io, [&] { return a.closed.has_value(); }, 8s));
  // The first request, the renewal that is granted and the one that is refused; the first two make
  // up accepted.
  EXPECT_EQ(relay.reserves, 3u);
  EXPECT_EQ(a.accepted, 2u);
  EXPECT_EQ(a.addresses.size(), 1u);  // reported once, not again on renewal
  EXPECT_EQ(a.expired, a.addresses);
  EXPECT_NE(a.closed->message().find("RESERVATION_REFUSED"), std::string::npos);
}

TEST(Circuit, ReservationEndsWithItsRelayConnection) {
  asio::io_context io;
  FakeRelay relay(io);
  Client a(io);
  ASSERT_TRUE(reserve(io, a, relay));
  // The relay drops the connection from its side, so a learns of the loss without having asked for
  // it.
  relay.host->disconnect(a.host->peer_id());
  ASSERT_TRUE(run_until(io, [&] { return a.closed.has_value(); }));
  EXPECT_EQ(a.expired.size(), 1u);
}

TEST(Circuit, AReservationKeepsItsRelayConnectionOutOfTheIdleTimeout) {
  asio::io_context io;
  FakeRelay relay(io);
  HostConfig cfg;
  // Short enough for an unused connection to be closed within the test, on both a and b.
  cfg.connection_idle_timeout = 300ms;
  Client a(io, cfg), b(io, cfg);
  ASSERT_TRUE(reserve(io, a, relay));
  auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
  ASSERT_TRUE(d && *d);
  // The idle relayed connection goes; the relay connection holding the reservation stays.
  ASSERT_TRUE(run_until(io, [&] { return !a.relayed_down.empty() && !b.relayed_down.empty(); }, 3s));
  // Runs on for more than two further idle periods of 300 ms, so a relay connection that was
  // merely slower to time out would be gone by the checks.
  run_until(io, [] { return false; }, 800ms);
  EXPECT_FALSE(a.closed);
  EXPECT_TRUE(a.host->is_connected(relay.host->peer_id()));
}

// Makes the circuit fail at successive stages: the relay's answer to CONNECT, then the bytes that
// follow an OK. In each case the dial must report the matching cause and leave b connected to the
// relay.
TEST(Circuit, CircuitAnswersThatFailTheDial) {
  using R = FakeRelay::Reply;
  struct Case {
    const char* name;
    std::optional<std::pair<R, base::Bytes>> connect_reply;
    // Reached only when connect_reply is unset, because a scripted answer ends the request before
    // any stop stream is opened.
    base::Bytes after_ok;
    const char* cause;
  };
  relay::HopMessage reserve_msg;
  reserve_msg.type = relay::HopMessage::Type::reserve;
  const Case cases[] = {
      {"refused", std::pair{R::answer, hop_status(relay::Status::no_reservation)}, {}, "NO_RESERVATION"},
      {"not a status", std::pair{R::answer, relay::frame(reserve_msg.encode())}, {}, "not a status"},
      {"garbage", std::pair{R::answer, base::Bytes{0x00, 0xff}}, {}, "framing"},
      {"closed before answering", std::pair{R::close, base::Bytes{}}, {}, "closed"},
      {"silent", std::pair{R::silent, base::Bytes{}}, {}, "set-up"},
      {"garbage instead of multistream-select", std::nullopt, base::Bytes{0x05, 0x41, 0x41, 0x41, 0x41, 0x41}, "multistream"},
      {"another protocol than Noise", std::nullopt,
       [] {
         // Each multistream-select message starts with its length, newline included: 0x13 is 19
         // for the header line and 0x03 is 3 for "na". The header is thus accepted and the
         // protocol proposed next is turned down.
         base::Bytes b = base::Bytes{0x13};
         auto t = base::as_bytes("/multistream/1.0.0\n");
         b.insert(b.end(), t.begin(), t.end());
         b.push_back(0x03);
         t = base::as_bytes("na\n");
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }(),
       "refused /noise"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeRelay relay(io);
    // Just the dialler gets the short set-up timeout, as it is the side that waits in the silent
    // case.
    Client a(io), b(io, quick());
    ASSERT_TRUE(reserve(io, a, relay));
    // Set after the reservation, which takes its answers from reserve_replies and is not affected.
    relay.connect_reply = c.connect_reply;
    relay.after_ok = c.after_ok;
    auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
    ASSERT_TRUE(d);
    ASSERT_FALSE(*d);
    EXPECT_NE(d->error().message().find(c.cause), std::string::npos) << d->error().message();
    EXPECT_TRUE(b.host->is_connected(relay.host->peer_id()));
    EXPECT_TRUE(b.relayed_up.empty());
  }
}

TEST(Circuit, AStopRequestNamingAnotherPeerFailsNoise) {
  asio::io_context io;
  FakeRelay relay(io);
  Client a(io), b(io);
  ASSERT_TRUE(reserve(io, a, relay));
  // A freshly made id that belongs to neither host. The listener is told to expect it, but Noise
  // proves b's key, so the two cannot match.
  relay.announce = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key());
  auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  // The listener's failure is an event of its own and may come after the dial has returned.
  ASSERT_TRUE(run_until(io, [&] { return !a.incoming_failed.empty(); }));
  EXPECT_EQ(a.incoming_failed[0].kind, P2pError::peer_mismatch) << a.incoming_failed[0].message();
  EXPECT_TRUE(a.relayed_up.empty());
}

TEST(Circuit, RelayClosingMidCircuitCostsOnlyTheCircuit) {
  asio::io_context io;
  FakeRelay relay(io);
  Client a(io), b(io);
  ASSERT_TRUE(reserve(io, a, relay));
  echo(*a.host);
  auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
  ASSERT_TRUE(d && *d);
  Exchange ex;
  // The stream stays open after the 1000 bytes have come back, so the end seen later can only stem
  // from the broken circuit.
  send_echo(*b.host, (*d)->id, pattern(1000), ex, false);
  ASSERT_TRUE(run_until(io, [&] { return ex.got.size() == 1000; }));
  relay.reset_circuits();
  ASSERT_TRUE(run_until(io, [&] { return ex.end.has_value() && !a.relayed_down.empty() && !b.relayed_down.empty(); }));
  // A false end means the stream was cut off; a clean finish would be true.
  EXPECT_FALSE(*ex.end);
  EXPECT_TRUE(b.host->is_connected(relay.host->peer_id()));
  EXPECT_FALSE(a.closed);  // the reservation stays
  // And the next circuit works.
  auto again = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
  ASSERT_TRUE(again && *again) << (again ? again->error().message() : "");
}

// Checks that the dialler itself closes a circuit when its data or its time runs out, and that the
// limit is announced through the event with the values the relay gave.
TEST(Circuit, LimitsCloseTheCircuit) {
  struct Case {
    const char* name;
    relay::Limit limit;
    // Zero sends nothing, so that in the duration case time alone ends the circuit.
    size_t send;
  };
  const Case cases[] = {
      {"data", relay::Limit{std::nullopt, 20'000}, 100'000},
      {"duration", relay::Limit{1, std::nullopt}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeRelay relay(io);
    relay.limit = c.limit;
    // Only the dialler hears of the limit, so its own close is the one seen, not the listener's
    // close racing it through the relay.
    relay.limit_to_dialler_only = true;
    Client a(io), b(io);
    std::optional<CircuitLimit> seen;
    // Installed before the dial, as the event fires while the circuit is being set up.
    b.host->events().outbound_circuit_established = [&](const PeerId&, const PeerId&, const CircuitLimit& l) { seen = l; };
    ASSERT_TRUE(reserve(io, a, relay));
    echo(*a.host);
    auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
    ASSERT_TRUE(d && *d) << (d ? d->error().message() : "");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->data, c.limit.data);
    // For the duration just its presence is compared; the timing check below tests the length.
    EXPECT_EQ(seen->duration.has_value(), c.limit.duration.has_value());
    auto t0 = std::chrono::steady_clock::now();
    Exchange ex;
    if (c.send) send_echo(*b.host, (*d)->id, pattern(c.send), ex);
    ASSERT_TRUE(run_until(io, [&] { return !b.relayed_down.empty(); }, 5s));
    EXPECT_NE(b.relayed_down[0].second.message().find("limit"), std::string::npos) << b.relayed_down[0].second.message();
    if (c.limit.duration) {
      // The clock for the one-second limit may have started before t0, which is taken after the
      // dial returned, so 900 ms is enough.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    }
    if (c.send) {
      ASSERT_TRUE(run_until(io, [&] { return ex.done(); }));
      // 100,000 bytes were sent for echoing, but the 20,000 limit must stop the circuit before
      // that many come back.
      EXPECT_LT(ex.got.size(), size_t{20'000});
    }
    EXPECT_TRUE(run_until(io, [&] { return !a.relayed_down.empty(); }, 5s));
  }
}

// Here the data flows from listener to dialler. A relay that forwards more than it announced must
// cost the circuit, while limits of zero must not restrict it.
TEST(Circuit, LimitsARelayMisstates) {
  struct Case {
    const char* name;
    relay::Limit limit;
    bool dialler_only;
    bool closes;
  };
  const Case cases[] = {
      // The relay passes on more than the limit it gave the dialler: the dialler closes.
      {"relay forwards beyond its data limit", relay::Limit{std::nullopt, 20'000}, true, true},
      // Zero values are read as no limit, as relays do.
      {"zero limits", relay::Limit{0, 0}, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeRelay relay(io);
    relay.limit = c.limit;
    relay.limit_to_dialler_only = c.dialler_only;
    Client a(io), b(io);
    ASSERT_TRUE(reserve(io, a, relay));
    // 100,000 bytes are five times the limit in the first case, so the dialler is bound to notice.
    ASSERT_TRUE(a.host->handle("/test/blob/1", [](StreamPtr s) {
      s->write(pattern(100'000));
      s->close_write();
    }));
    auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
    ASSERT_TRUE(d && *d) << (d ? d->error().message() : "");
    Exchange ex;
    b.host->open_stream((*d)->id, {"/test/blob/1"}, [&](Result<StreamPtr> s) {
      if (!s) {
        ex.open_error = s.error();  // the circuit may already be gone when the answer comes
        return;
      }
      ex.stream = *s;
      ex.stream->set_reader([&](base::ByteView x) { ex.got.insert(ex.got.end(), x.begin(), x.end()); },
                            [&](Result<void> r) { ex.end = r; });
      ex.stream->close_write();
    });
    ASSERT_TRUE(run_until(io, [&] { return ex.done(); }, 5s));
    if (c.closes) {
      // Passes if the stream never opened, as well as if it ended with an error; what must not
      // happen is a clean end.
      EXPECT_FALSE(ex.end && *ex.end);
      ASSERT_TRUE(run_until(io, [&] { return !b.relayed_down.empty(); }));
      EXPECT_NE(b.relayed_down[0].second.message().find("beyond its data limit"), std::string::npos)
          << b.relayed_down[0].second.message();
    } else {
      ASSERT_TRUE(ex.end);
      EXPECT_TRUE(*ex.end);
      // With zero limits the whole blob has to arrive and the circuit has to stay up.
      EXPECT_EQ(ex.got.size(), 100'000u);
      EXPECT_TRUE(b.relayed_down.empty());
    }
  }
}

TEST(Circuit, StopRequestFloodIsBounded) {
  asio::io_context io;
  FakeRelay relay(io);
  HostConfig cfg = quick();
  // Four stalled requests fill the quota; the set-up timeout from quick() is what frees it again.
  cfg.limits.max_pending_incoming = 4;
  Client a(io, cfg), b(io);
  ASSERT_TRUE(reserve(io, a, relay));
  // Stop requests that never go on to Noise.
  for (int i = 0; i < 10; ++i) relay.send_stop(a.host->peer_id(), b.host->peer_id(), {});
  ASSERT_TRUE(run_until(io, [&] { return relay.stop_answers.size() == 10; }));
  size_t ok = 0, over = 0;
  for (auto& s : relay.stop_answers) {
    if (s == relay::Status::ok) ++ok;
    if (s == relay::Status::resource_limit_exceeded) ++over;
  }
  // Ten requests against four places: four are accepted and the other six are told of the limit.
  EXPECT_EQ(ok, 4u);
  EXPECT_EQ(over, 6u);
  // The stalled ones time out; afterwards a real circuit gets through.
  ASSERT_TRUE(run_until(io, [&] { return a.incoming_failed.size() >= 10; }, 5s));
  echo(*a.host);
  auto d = dial_wait(io, *b.host, relay.circuit_to(a.host->peer_id()));
  ASSERT_TRUE(d && *d) << (d ? d->error().message() : "");
  EXPECT_TRUE(a.host->is_connected(relay.host->peer_id()));
}

// Here the relay dials a, which has made no reservation. Being connected must not be enough to
// open a stop stream: the protocol has to look unsupported.
TEST(Circuit, StopStreamsNeedAReservationWithThatPeer) {
  asio::io_context io;
  FakeRelay relay(io);
  Client a(io);
  auto d = dial_wait(io, *relay.host, listen_loopback(*a.host));
  ASSERT_TRUE(d && *d);
  std::optional<Result<StreamPtr>> opened;
  relay.host->open_stream((*d)->id, {std::string(relay::kStopProtocol)}, [&](Result<StreamPtr> r) { opened = r; });
  ASSERT_TRUE(run_until(io, [&] { return opened.has_value(); }));
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().kind, P2pError::unsupported);
}

// Checks malformed or pointless circuit addresses that still parse as multiaddrs. Listening and
// dialling are tested apart because the address without a target is valid for the first and not
// for the second.
TEST(Circuit, AddressesThatAreRefused) {
  asio::io_context io;
  Client a(io);
  // Both ids come from newly made keys, so they match neither each other nor a's own id.
  auto relay_id = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key()).to_string();
  auto other = PeerId::from_public_key(Ed25519KeyPair::generate()->public_key()).to_string();
  std::string base = "/ip4/127.0.0.1/udp/4001/quic-v1";
  struct Case {
    const char* name;
    std::string addr;
    bool listen_ok, dial_ok;
  };
  const Case cases[] = {
      {"no relay peer id", base + "/p2p-circuit/p2p/" + other, false, false},
      {"relay not at a QUIC address", "/ip4/127.0.0.1/tcp/4001/p2p/" + relay_id + "/p2p-circuit/p2p/" + other, false, false},
      {"more after the target", base + "/p2p/" + relay_id + "/p2p-circuit/p2p/" + other + "/p2p-circuit", false, false},
      {"no target", base + "/p2p/" + relay_id + "/p2p-circuit", true, false},
      {"relay is the target", base + "/p2p/" + relay_id + "/p2p-circuit/p2p/" + relay_id, false, false},
      {"target is ourselves", base + "/p2p/" + relay_id + "/p2p-circuit/p2p/" + a.host->peer_id().to_string(), false, false},
      {"we are the relay", base + "/p2p/" + a.host->peer_id().to_string() + "/p2p-circuit", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto addr = Multiaddr::parse(c.addr);
    ASSERT_TRUE(addr) << addr.error().message();
    auto l = a.host->listen(*addr);
    EXPECT_EQ(l.has_value(), c.listen_ok);
    // Closed before the loop runs again, so the accepted listener does not linger into the next
    // case.
    if (l) a.host->close_listener(*l);
    std::optional<Result<ConnectionInfo>> r;
    a.host->dial(*addr, [&](Result<ConnectionInfo> x) { r = std::move(x); });
    // Even a refused address must lead to a call of the handler, and within two seconds; a dial
    // that just hangs fails here.
    ASSERT_TRUE(run_until(io, [&] { return r.has_value(); }, 2s));
    EXPECT_EQ(r->has_value(), c.dial_ok);
  }
  EXPECT_FALSE(a.closed);  // a listener closed locally reports no loss
}

}  // namespace
}  // namespace p2p
