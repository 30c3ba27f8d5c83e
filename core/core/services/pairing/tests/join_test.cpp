// A join between two account devices over the real transport's join stream (QUIC on loopback),
// each with its own store, messaging worker and the pairing service's engine and wait: C's
// join_account_devices toward A raises pairing_join_requested on A, nothing is stored while the
// words show, and both stores hold the other device once each side confirmed its own list. A
// join stream whose invitation frame is 0 or 2049 bytes long is refused as invalid_invite, and one
// whose invitation was made by another device than the stream's peer as authentication_failed;
// the joining device's stack gone while the words show fails the other side and stores nothing.
// Devices introduced to each other pair with the default lists without asking, the introduction
// is consumed, and the now trusted device's further join stream or introduction changes no row.
#include "../../../../mls/tests/harness.hpp"
#include "../../../../transport-quic/tests/test_loop.hpp"

#include <korvane/pairing_service/circle.hpp>
#include <korvane/pairing_service/join.hpp>
#include <korvane/transport_quic/live.hpp>

#include <gtest/gtest.h>

namespace korvane::pairing_service {
namespace {

using namespace std::chrono_literals;
using mls_testing::Peer;
using mls_testing::wall_ms;
using C = Capability;

// Stands in for the circle's link to other devices: it reports itself running, but nobody is
// connected and each send fails. Introductions therefore never travel between A and C by this
// route; a test that needs one puts it into the store or hands it to the circle itself.
struct NoCircleTransport : CircleTransport {
  bool running() override { return true; }
  asio::awaitable<std::vector<protocol::DeviceId>> connected() override { co_return std::vector<protocol::DeviceId>{}; }
  asio::awaitable<bool> send_introduction(const protocol::DeviceId&, std::string) override { co_return false; }
};

// One account device: store, worker, transport, and the service's ports onto them.
struct Device : Ports {
  // Declaration order matters here: the initializer of circle dereferences peer.owner and
  // peer.identity and takes circle_transport, so both have to be built before it. The transport in
  // rt is declared later and so is destroyed before the identity it was started with.
  Peer peer;
  NoCircleTransport circle_transport;
  StoreCircle circle{*peer.owner, *peer.identity, circle_transport, base::system_clock()};
  // Empty until start_transport succeeds. run_flow dereferences it to open streams, and TearDown
  // skips a device whose rt is empty.
  std::optional<transport_quic::TransportRuntime> rt;
  std::vector<C> decision;
  std::vector<Event> events;
  std::vector<Completed> completed;
  // Sending end of this device's engine queue. run_pair sets it anew on each run, before the
  // engine loops start, because publish dereferences it without a check.
  std::optional<async::mpsc::Sender<Command>> inbox;
  // When true, publish confirms the words at once with decision. When false, the words stay
  // unanswered until the test body sends a Decide itself, which is how a test holds an attempt
  // open.
  bool auto_decide = true;

  PeerId peer_id() const { return *transport_quic::peer_id_from_identity_key(peer.identity->public_key()); }
  SessionDeps session() {
    return SessionDeps{*peer.owner, peer.h(), *peer.identity, pairing_transport::system_sleeper(), base::system_clock()};
  }

  // Called by the engine for each event. The confirmation goes into the engine's own queue rather
  // than being applied here, so the loop takes it up as a later command. s points into e, so it
  // has to be used before e is moved into events.
  void publish(Event e) override {
    if (auto* s = std::get_if<SasReady>(&e))
      if (auto_decide) (void)inbox->try_send(Decide{s->session, {DecisionKind::confirm, decision}});
    events.push_back(std::move(e));
  }
  // Stays true even when a test has stopped this device's transport, so the engine does not learn
  // of the stop through this port.
  bool transport_running() override { return true; }
  bool foreground() override { return true; }
  void pairing_completed(const Uuid&, const Completed& d) override { completed.push_back(d); }
  void request_peer_refresh() override {}
  asio::awaitable<std::vector<PeerId>> unpaired_member_peers() override { return circle.unpaired_member_peers(); }
  asio::awaitable<std::vector<PeerId>> introduced_peers() override { return circle.introduced_peers(); }
  asio::awaitable<std::vector<C>> default_capabilities() override { return circle.default_capabilities(); }
  asio::awaitable<std::string> member_platform(const PeerId& p) override { return circle.member_platform(p); }
  asio::awaitable<void> deliver_notices() override { return circle.deliver_notices(); }
  asio::awaitable<void> introduce_new_device(const PeerId& p) override { return circle.introduce_new_device(p); }
  asio::awaitable<void> consume_introduction(const PeerId& p) override { return circle.consume_introduction(p); }
  asio::awaitable<void> introduction_received(const IncomingIntroduction& i) override {
    return circle.introduction_received(i.sender, i.bytes);
  }
  // Chooses the session for the engine's flow. It awaits the session instead of handing back its
  // awaitable, which keeps deps and flow, and the pointer j into flow, alive in this frame until
  // the session has ended.
  asio::awaitable<Outcome> run_flow(AttemptContext ctx, Flow flow) override {
    // Opens the stream toward the other device for a session. The transport's own error is
    // dropped: whatever went wrong, the session sees the error value 1.
    JoinDeps deps{session(), [this](PeerId to) -> asio::awaitable<base::Result<p2p::StreamPtr, int>> {
                    auto s = co_await transport_quic::open_join_stream(rt->handle, std::move(to));
                    if (!s) co_return base::unexpected(1);
                    co_return std::move(*s);
                  }};
    if (auto* j = std::get_if<JoinInviterFlow>(&flow)) co_return co_await run_join_inviter(std::move(ctx), deps, *j);
    if (auto* j = std::get_if<JoinJoinerFlow>(&flow)) {
      // The engine carries the accepted stream as a shared_ptr<void>, as run_pair's pump wraps it.
      // This cast restores the type and has to name the one that was wrapped there.
      auto stream = std::static_pointer_cast<p2p::Stream>(j->join.stream);
      co_return co_await run_join_joiner(std::move(ctx), deps, std::move(stream), j->join.peer);
    }
    // The TCP invitation flows are not served by this fixture, so they end here.
    co_return Reason::internal;
  }

  // The account lists the other device.
  asio::awaitable<void> member_of_account_with(const Device& other) {
    // One reading of the clock serves both records, so the account and its members list agree in
    // time; the listed device's entry runs to 24 hours (86400000 ms) after it.
    const uint64_t now = uint64_t(wall_ms());
    storage::StoredNetworkAccount account{now, "user@example.org"};
    (void)co_await storage_owner::save_network_account(*peer.owner, account);
    storage::StoredNetworkMembers m;
    m.account_id = "account-1";
    m.server_time_ms = now;
    m.members.push_back({other.peer_id().to_string(), "linux", now + 86400000});
    (void)co_await storage_owner::save_network_members(*peer.owner, m);
  }
  asio::awaitable<size_t> trusted_count() {
    auto l = co_await storage_owner::list_all_trusted_devices(*peer.owner, 16);
    // A failed read counts as 99, so it cannot pass for an empty store where a test expects 0. The
    // tests start their own counters at 99 for the same reason: a step that never ran also fails.
    co_return l ? l->devices.size() : 99;
  }
};

// Both transports run on the one loop, which is declared before the devices so that it outlives
// them. The trust set up here belongs to the transports; the stores hold no trusted device at the
// start, which is what the tests count.
class JoinTest : public ::testing::Test {
 protected:
  transport_quic::test::Loop loop;
  Device a, c;

  // An ASSERT here leaves just this function, with d.rt still empty. Port 0 lets the system pick a
  // free port, so the real address has to be read from the handle afterwards.
  void start_transport(Device& d, std::vector<transport_quic::TrustedDevice> trust) {
    transport_quic::TransportConfig cfg;
    cfg.trusted_keys = std::move(trust);
    cfg.listen_address = *transport_quic::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    cfg.local_discovery = false;
    cfg.identity = d.peer.identity.get();
    cfg.request_timeout = 3s;
    auto r = loop.run(transport_quic::start(loop.io, std::move(cfg)));
    ASSERT_TRUE(r);
    d.rt.emplace(std::move(*r));
  }
  // A starts first because C's connect needs the address A really listens on. The two learn of
  // each other differently: C is given A's key at its start, while A starts with no trusted key
  // and is told C's peer id through update_network_paths.
  void SetUp() override {
    start_transport(a, {});
    start_transport(c, {{a.peer.identity->public_key(), a.peer.id}});
    ASSERT_TRUE(a.rt->handle.update_network_paths({c.peer_id()}));
    ASSERT_TRUE(loop.run(c.rt->handle.ensure_connected(a.peer.id, a.rt->listen_address)));
  }
  // The joining-device test empties c.rt after stopping that transport itself, so the check keeps
  // it from being stopped twice.
  void TearDown() override {
    for (Device* d : {&a, &c})
      if (d->rt) loop.run(d->rt->wait_stopped());
  }
};

// Runs both engines with their waits until both attempts ended.
using Step = std::function<asio::awaitable<void>(Device&, Device&)>;
// Starts both workers, lists each device in the other's account, runs both engine loops, and lets
// drive act as the users. Everything the loops refer to lives in this frame, so they must be
// joined before it ends. It can run repeatedly on the same devices, since it starts and stops
// their workers each time; events and completed carry over between runs.
asio::awaitable<void> run_pair(Device& a, Device& c, Step drive, Step seed = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  co_await a.peer.start();
  co_await c.peer.start();
  co_await a.member_of_account_with(c);
  co_await c.member_of_account_with(a);
  // Runs after the account records are saved and before either engine exists, so whatever it
  // stores is there from the engines' first look.
  if (seed) co_await seed(a, c);
  auto atx_arx = async::mpsc::channel<Command>(16);
  auto& atx = atx_arx.first;
  auto& arx = atx_arx.second;
  auto ctx__crx = async::mpsc::channel<Command>(16);
  auto& ctx_ = ctx__crx.first;
  auto& crx = ctx__crx.second;
  a.inbox.emplace(atx);
  c.inbox.emplace(ctx_);
  // Both watch flags start as true and nothing is sent on them. The sending ends are kept in the
  // frame for the whole run.
  auto fa_tx_fa_rx = async::watch::channel<bool>(true);
  auto& fa_tx = fa_tx_fa_rx.first;
  auto& fa_rx = fa_tx_fa_rx.second;
  auto fc_tx_fc_rx = async::watch::channel<bool>(true);
  auto& fc_tx = fc_tx_fc_rx.first;
  auto& fc_rx = fc_tx_fc_rx.second;
  auto join_tx_join_rx = async::mpsc::channel<IncomingJoin>(8);
  auto& join_tx = join_tx_join_rx.first;
  auto& join_rx = join_tx_join_rx.second;
  Engine ea(ex, a, base::system_clock()), ec(ex, c, base::system_clock());
  async::CancelToken shutdown;
  auto listener = transport_quic::listen_pairing(a.rt->handle);
  // An EXPECT, because the ASSERT macros contain a plain return, which a coroutine may not have.
  // Inside coroutines the tests therefore pair EXPECT with their own co_return.
  EXPECT_TRUE(listener);
  // Feeds A's incoming join streams to its engine until accepting fails or the task is aborted.
  // The coroutine reaches listener and join_tx through this closure, so pump has to stay in scope
  // until pumping is joined below.
  auto pump = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto j = co_await transport_quic::accept_join_stream(*listener);
      if (!j) co_return;
      IncomingJoin in{j->peer, std::shared_ptr<void>(j->stream)};
      (void)join_tx.try_send(std::move(in));
    }
  };
  auto pumping = async::spawn(ex, pump());
  LoopSources sa{arx, fa_rx, &join_rx, shutdown};
  // C gets no source of incoming joins: in these tests streams are accepted on A alone.
  LoopSources sc{crx, fc_rx, nullptr, shutdown};
  auto la_body = run_loop(ea, std::move(sa));
  auto lc_body = run_loop(ec, std::move(sc));
  auto la = async::spawn(ex, std::move(la_body));
  auto lc = async::spawn(ex, std::move(lc_body));
  co_await drive(a, c);
  // Both loops are joined first, while the workers and stores they use are still up. Then the pump
  // is ended, and the workers stop last.
  shutdown.cancel();
  (void)co_await la.join();
  (void)co_await lc.join();
  pumping.abort();
  (void)co_await pumping.join();
  co_await a.peer.stop();
  co_await c.peer.stop();
}

// Polls every 20 ms and returns nothing on a timeout, so a caller has to check its condition again
// afterwards. A condition that is always false turns this into a plain pause of the given length,
// used where the test shows that nothing happens.
asio::awaitable<void> wait_until(std::function<bool()> done, std::chrono::seconds limit = 30s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST_F(JoinTest, AccountJoinAsksTheOtherDeviceAndPairsBothWithTheirOwnLists) {
  a.decision = {C::message, C::clipboard};
  c.decision = {C::message, C::send_file};
  size_t stored_while_shown = 99;
  // C still confirms at once, so for the whole pause below A's answer is the one outstanding.
  a.auto_decide = false;
  loop.run(run_pair(a, c, [&](Device& a, Device& c) -> asio::awaitable<void> {
    (void)c.inbox->try_send(JoinAccountDevices{});
    const SasReady* shown = nullptr;
    co_await wait_until([&] {
      for (const auto& e : a.events)
        if (auto* s = std::get_if<SasReady>(&e)) shown = s;
      return shown != nullptr;
    });
    EXPECT_TRUE(shown);
    if (!shown) co_return;
    // Nothing is stored on either side until A's user decides.
    co_await wait_until([] { return false; }, 1s);
    stored_while_shown = co_await a.trusted_count() + co_await c.trusted_count();
    const auto session = shown->session;
    (void)a.inbox->try_send(Decide{session, {DecisionKind::confirm, a.decision}});
    // The sum could also be 2 with both completions on one side, so each side's count is checked
    // after the run.
    co_await wait_until([&] { return a.completed.size() + c.completed.size() == 2; });
  }));
  bool requested = std::any_of(a.events.begin(), a.events.end(),
                               [](const Event& e) { return std::holds_alternative<JoinRequested>(e); });
  EXPECT_TRUE(requested);
  EXPECT_EQ(stored_while_shown, 0u);
  ASSERT_EQ(a.completed.size(), 1u);
  ASSERT_EQ(c.completed.size(), 1u);
  EXPECT_EQ(a.completed[0].peer, c.peer.id);
  // The lists cross over: A grants message and clipboard, which C must hold as inbound, while C
  // grants message and send_file, which A must hold as inbound. As they differ in one entry,
  // swapped directions would show.
  EXPECT_EQ(a.completed[0].device.outbound_capabilities, a.decision);
  EXPECT_EQ(a.completed[0].device.inbound_capabilities, c.decision);
  EXPECT_EQ(c.completed[0].device.outbound_capabilities, c.decision);
  EXPECT_EQ(c.completed[0].device.inbound_capabilities, a.decision);
}

TEST_F(JoinTest, IntroducedDevicesJoinWithoutAskingAndATrustedOneChangesNoRow) {
  // With no automatic confirmation on either side, an attempt that did ask for one would stay
  // open, and the completion counts below would fail.
  a.auto_decide = false;
  c.auto_decide = false;
  std::optional<storage::StoredTrustedDevice> before, after;
  size_t intro_left = 99;
  bool asked = false;
  loop.run(run_pair(a, c, [&](Device& a, Device& c) -> asio::awaitable<void> {
    // Each was introduced to the other by a device of the circle (after the first ticks, which
    // would otherwise both start a join toward the other at the same moment).
    co_await wait_until([] { return false; }, 1s);
    const uint64_t expires = uint64_t(wall_ms()) + kCircleLifetimeMs;
    // The first of each pair gets the second's peer id in its store: A is told of C, then C of A.
    for (auto pair : {std::pair{&a, &c}, std::pair{&c, &a}}) {
      storage::CircleIntroductions r;
      add_introduced(r, pair.second->peer_id().to_string(), expires);
      (void)co_await storage_owner::save_circle_introductions(*pair.first->peer.owner, r);
    }
    (void)c.inbox->try_send(JoinAccountDevices{});
    co_await wait_until([&] { return a.completed.size() + c.completed.size() == 2; });
    for (const auto& e : a.events) asked = asked || std::holds_alternative<JoinRequested>(e);
    auto stored = co_await storage_owner::get_trusted_device(*a.peer.owner, c.peer.id);
    if (stored && *stored) before = **stored;
    intro_left = (co_await a.circle.introduced_peers()).size();
    // Now trusted: a further join stream and a further introduction of C change nothing.
    auto s = co_await transport_quic::open_join_stream(c.rt->handle, a.peer_id());
    // A two-byte length of 1 and then that one byte: a complete frame, though no invitation.
    if (s) (*s)->write(base::Bytes{0x00, 0x01, 0x00});
    const auto text = c.peer_id().to_string();
    co_await a.circle.introduction_received(c.peer.id, base::as_bytes(text));
    co_await wait_until([] { return false; }, 1s);
    auto again = co_await storage_owner::get_trusted_device(*a.peer.owner, c.peer.id);
    if (again && *again) after = **again;
  }));
  EXPECT_FALSE(asked);
  ASSERT_EQ(a.completed.size(), 1u);
  ASSERT_EQ(c.completed.size(), 1u);
  const auto defaults = default_capabilities(protocol::DevicePlatform::Unspecified);
  EXPECT_EQ(a.completed[0].device.outbound_capabilities, defaults);
  EXPECT_EQ(c.completed[0].device.outbound_capabilities, defaults);
  EXPECT_EQ(intro_left, 0u);  // consumed once C joined
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->grants, after->grants);
  // The grants alone could not show a second pairing, since the same defaults would be stored
  // again. The unchanged pairing time shows that the row was not rewritten.
  EXPECT_EQ(before->paired_at_ms, after->paired_at_ms);
  EXPECT_EQ(a.completed.size(), 1u);
}

TEST_F(JoinTest, JoiningDeviceGoneWhileTheWordsShowFailsTheOtherSideAndStoresNothing) {
  a.auto_decide = false;
  c.auto_decide = false;  // both show the words when C goes away
  a.decision = {C::message};
  c.decision = {C::message};
  std::optional<Reason> failed;
  size_t stored_a = 99, stored_c = 99;
  loop.run(run_pair(a, c, [&](Device& a, Device& c) -> asio::awaitable<void> {
    (void)c.inbox->try_send(JoinAccountDevices{});
    const SasReady* shown = nullptr;
    co_await wait_until([&] {
      for (const auto& e : a.events)
        if (auto* s = std::get_if<SasReady>(&e)) shown = s;
      return shown != nullptr;
    });
    EXPECT_TRUE(shown);
    if (!shown) co_return;
    // Copied before the next wait, because shown points into a.events, which may move its elements
    // when another event is added.
    const auto session = shown->session;
    // Stops C's transport alone. Its engine, worker and store keep running, so C's trusted devices
    // can still be counted below.
    co_await c.rt->wait_stopped();  // C's stack goes away
    (void)a.inbox->try_send(Decide{session, {DecisionKind::confirm, a.decision}});
    co_await wait_until([&] {
      for (const auto& e : a.events)
        if (auto* f = std::get_if<Failed>(&e)) failed = f->reason;
      return failed.has_value();
    });
    stored_a = co_await a.trusted_count();
    stored_c = co_await c.trusted_count();
  }));
  c.rt.reset();
  ASSERT_TRUE(failed);
  // Either reason is accepted; what has to hold is that A's attempt fails although its user
  // confirmed, and that neither store gains a device.
  EXPECT_TRUE(*failed == Reason::authentication_failed || *failed == Reason::timeout) << reason_name(*failed);
  EXPECT_TRUE(a.completed.empty());
  EXPECT_EQ(stored_a, 0u);
  EXPECT_EQ(stored_c, 0u);
}

// What an introduce stream carries: read to its end, at most 128 bytes, within the limit.
TEST_F(JoinTest, StreamReadToItsEndKeepsTheFirstBytesAndGivesUpAtTheLimit) {
  auto listener = transport_quic::listen_pairing(a.rt->handle);
  ASSERT_TRUE(listener);
  // got is the number of bytes read_to_end must return, or none when it has to give up. Of 200
  // bytes the first 128 are kept and the rest is dropped, 20 come back whole, and 10 without an
  // end give nothing at all.
  struct Case {
    const char* what;
    size_t sent;
    bool close;
    std::optional<size_t> got;
  };
  const std::vector<Case> cases = {{"200 bytes, then the end", 200, true, 128},
                                   {"20 bytes, then the end", 20, true, 20},
                                   {"10 bytes and a stall", 10, false, std::nullopt}};
  for (const auto& k : cases) {
    auto got = loop.run([&]() -> asio::awaitable<std::optional<base::Bytes>> {
      auto s = co_await transport_quic::open_join_stream(c.rt->handle, a.peer_id());
      // A failed open or accept returns empty bytes instead of nullopt, so it cannot be mistaken
      // for the stall, whose expected result is nullopt.
      if (!s) co_return base::Bytes{};
      (*s)->write(base::Bytes(k.sent, 'p'));
      // Without this the reader never sees an end. s stays in the frame until the read is over, so
      // the stalled stream is not ended by being dropped.
      if (k.close) (*s)->close_write();
      auto j = co_await transport_quic::accept_join_stream(*listener);
      if (!j) co_return base::Bytes{};
      auto cancel = std::make_shared<pairing_transport::CancelSignal>(co_await asio::this_coro::executor);
      StreamChannel channel(j->stream, pairing_transport::system_sleeper(), cancel);
      co_return co_await channel.read_to_end(kIntroductionLimit, 500ms);
    }());
    EXPECT_EQ(got.has_value(), k.got.has_value()) << k.what;
    if (got && k.got) EXPECT_EQ(got->size(), *k.got) << k.what;
  }
}

TEST_F(JoinTest, HostileInvitationFramesEndWithTheirReasonAndStoreNothing) {
  // A third identity, neither A nor C. Its invitation is well formed, so the refusal has to come
  // from comparing the inviter with the device at the other end of the stream.
  auto stranger = *identity::generate_secret();
  auto foreign = identity::create_pairing_invite(stranger, uint64_t(wall_ms()), {}, {});
  ASSERT_TRUE(foreign);
  auto foreign_frame = invite_frame(foreign->first);
  ASSERT_TRUE(foreign_frame);
  struct Case {
    const char* what;
    base::Bytes bytes;
    Reason reason;
  };
  std::vector<Case> cases = {
      {"a frame of 0 bytes", {0x00, 0x00, 0x01}, Reason::invalid_invite},
      {"a frame of 2049 bytes", base::Bytes(2051, 0x01), Reason::invalid_invite},
      {"an invitation of another device than the stream's peer", *foreign_frame, Reason::authentication_failed},
  };
  // The length prefix is two bytes, high byte first: 0x08 0x01 is 8 * 256 + 1 = 2049, and with the
  // prefix that makes the 2051 bytes built above. In the first case the prefix is 0 and one more
  // byte follows it.
  cases[1].bytes[0] = 0x08;
  cases[1].bytes[1] = 0x01;
  for (auto& k : cases) {
    // Without this, the Failed event of the case before would satisfy the wait at once and its
    // reason would be taken for this one's.
    a.events.clear();
    std::optional<Reason> got;
    size_t stored = 99;
    loop.run(run_pair(a, c, [&](Device& a, Device& c) -> asio::awaitable<void> {
      // The frame is written straight to C's transport, past C's engine, which would send a proper
      // invitation. s stays open while A judges the frame.
      auto s = co_await transport_quic::open_join_stream(c.rt->handle, a.peer_id());
      EXPECT_TRUE(s);
      if (!s) co_return;
      (*s)->write(k.bytes);
      co_await wait_until([&] {
        for (const auto& e : a.events)
          if (auto* f = std::get_if<Failed>(&e)) got = f->reason;
        return got.has_value();
      });
      stored = co_await a.trusted_count();
    }));
    // If A reports no failure within the 30 seconds, got is still empty and differs from every
    // expected reason.
    EXPECT_EQ(got, k.reason) << k.what;
    EXPECT_EQ(stored, 0u) << k.what;
  }
}

}  // namespace
}  // namespace korvane::pairing_service
