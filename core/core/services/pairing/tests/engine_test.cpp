// The pairing service's engine on an injected clock, with flows that the test drives: the command
// gates and errors, the phase table of the report source, cancellation, outcomes, the background
// deadline, incoming joins with their hold-back and recent tables, account joins, the tick's
// automatic join and its 600 s retry, and switching the service off while an attempt runs.
#include <korvane/pairing_service/engine.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane::pairing_service {
namespace {

using namespace std::chrono_literals;
using C = Capability;

// Builds a peer id from a 32-byte key filled with n, so equal numbers name the same peer and
// different numbers name different keys. No private key is needed because no real handshake takes
// place in these tests.
PeerId peer(uint8_t n) {
  p2p::PublicKey key;
  key.type = p2p::KeyType::ed25519;
  key.data.assign(32, n);
  return PeerId::from_public_key(key);
}

// A flow the test finishes by hand; it ends as cancelled when its signal is raised.
struct RunningFlow {
  AttemptContext ctx;
  Flow flow;
  // Empty until run_flow stores the sender. Sending through it wakes the parked flow with the
  // outcome the test chose.
  std::optional<async::oneshot::Sender<Outcome>> finish;
  // Looked at only after the flow has woken, so a test that sets it must still call finish or
  // raise the cancel signal before the exception appears.
  bool throw_instead = false;
  // Set as soon as the wait is over, before any throw or return, so it shows that the flow has
  // woken whichever way it ends.
  bool ended = false;
};

// The engine's whole outside world. A port records its call, or answers with a fixed value or from
// a field that the test sets beforehand, while run_flow parks the attempt until the test or a
// cancellation ends it. Fields are read at the time of the call, so a test can change them between
// two commands.
struct FakePorts : Ports {
  std::vector<Event> events;
  bool running = true;
  bool fg = true;
  std::vector<std::pair<Uuid, Completed>> completed;
  int refreshes = 0;
  int member_reads = 0;
  int deliveries = 0;
  // The first two are inputs that the engine reads through the ports; the last two are records of
  // what it asked for after a completed join.
  std::vector<PeerId> unpaired, introduced, introduced_new, consumed;
  std::vector<std::shared_ptr<RunningFlow>> flows;

  void publish(Event e) override { events.push_back(std::move(e)); }
  bool transport_running() override { return running; }
  bool foreground() override { return fg; }
  void pairing_completed(const Uuid& s, const Completed& d) override { completed.emplace_back(s, d); }
  void request_peer_refresh() override { ++refreshes; }
  // Counts the read even when the transport is down, when the answer is an empty list whatever the
  // test has put in unpaired.
  asio::awaitable<std::vector<PeerId>> unpaired_member_peers() override {
    ++member_reads;
    co_return running ? unpaired : std::vector<PeerId>{};
  }
  asio::awaitable<std::vector<PeerId>> introduced_peers() override { co_return introduced; }
  asio::awaitable<std::vector<C>> default_capabilities() override {
    co_return pairing_service::default_capabilities(protocol::DevicePlatform::Linux);
  }
  asio::awaitable<std::string> member_platform(const PeerId&) override { co_return "android"; }
  asio::awaitable<void> deliver_notices() override {
    ++deliveries;
    co_return;
  }
  asio::awaitable<void> introduce_new_device(const PeerId& p) override {
    introduced_new.push_back(p);
    co_return;
  }
  asio::awaitable<void> consume_introduction(const PeerId& p) override {
    consumed.push_back(p);
    co_return;
  }
  std::vector<IncomingIntroduction> introductions;
  asio::awaitable<void> introduction_received(const IncomingIntroduction& i) override {
    introductions.push_back(i);
    co_return;
  }
  // Parks an attempt in place of a real pairing. It puts the context and the flow where the test
  // can reach them, then waits for either a hand-sent outcome or the cancel signal. The shared
  // pointer lives both here and in flows, so a test can still inspect the flow after this
  // coroutine has finished.
  asio::awaitable<Outcome> run_flow(AttemptContext ctx, Flow flow) override {
    using namespace asio::experimental::awaitable_operators;
    auto tx_rx = async::oneshot::channel<Outcome>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    auto f = std::make_shared<RunningFlow>();
    f->ctx = std::move(ctx);
    f->flow = std::move(flow);
    f->finish.emplace(std::move(tx));
    flows.push_back(f);
    auto cancel = f->ctx.cancel;
    // The operator resumes with whichever side completes first and cancels the other. Index 0
    // holds the outcome from the test, index 1 means the cancel signal was raised.
    auto got = co_await (rx.recv() || cancel->wait());
    f->ended = true;
    // Stands before the cancellation check, so a flow marked to throw does so even when it was
    // woken by its cancel signal.
    if (f->throw_instead) throw std::runtime_error("flow failed");
    if (got.index() == 1) co_return Outcome{Reason::cancelled};
    auto& value = std::get<0>(got);
    // An empty value means that the receiver woke without an outcome; it is reported as internal
    // instead of being dereferenced.
    co_return value ? std::move(*value) : Outcome{Reason::internal};
  }
};

// Drives the engine by hand on one thread. A command or a report is spawned on the io_context,
// pump runs what is ready, and settle_all plays the part of the service loop by taking reports off
// the channel. Time moves only when a test advances the fake clock, so deadlines can be checked to
// the second without sleeping.
class EngineTest : public ::testing::Test {
 protected:
  // Declared first because the engine takes its executor. Members are destroyed in reverse order,
  // so the io_context goes last, after the engine and the ports.
  asio::io_context io;
  base::FakeClock clock;
  FakePorts ports;
  Engine engine{io.get_executor(), ports, clock};

  // Runs ready handlers until a poll finds none. The restart is needed because an io_context that
  // ran out of work counts as stopped and would run nothing more. The limit of 50 rounds keeps
  // handlers that go on posting work from hanging the test.
  void pump() {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }
  // Runs an awaitable to its end and hands back its result. The lambda refers to op and out on
  // this stack frame, which is why the loop pumps until out is filled. An exception inside op is
  // swallowed by the detached completion and shows up as a missing result.
  template <class T>
  T drive(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    for (int i = 0; i < 1000 && !out; ++i) pump();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  // The same for an awaitable without a result, with a flag in place of the value. It does not
  // settle reports, so an outcome that a command brings about stays queued until settle_all.
  void drive(asio::awaitable<void> op) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await std::move(op);
      done = true;
    }, asio::detached);
    for (int i = 0; i < 1000 && !done; ++i) pump();
    EXPECT_TRUE(done);
  }
  void command(Command c) { drive(engine.command(std::move(c))); }
  // Takes what is on the report channel through the report source and the event handling.
  void settle_all() {
    pump();
    // Two stages for each report: settle checks it against the current attempt and may return
    // something to handle, and handle then acts on it. The pump afterwards lets a flow or a
    // waiting reporter react, which can queue a further report, so the loop goes on until the
    // channel is empty.
    while (auto r = engine.reports().try_recv()) {
      auto s = drive(engine.settle(std::move(*r)));
      if (s) drive(engine.handle(std::move(*s)));
      pump();
    }
  }
  // The most recently started flow. The pump comes first because a flow enters the list only once
  // its coroutine has begun to run. At least one flow must have been started.
  RunningFlow& flow() {
    pump();
    return *ports.flows.back();
  }
  // Sends a progress report as the current flow would and returns the engine's answer. The
  // reporter waits for that answer, so it is spawned first, then settle_all answers it, and only
  // then can it be joined.
  Answer report(Phase p) {
    auto h = async::spawn(io, report_progress(flow().ctx, p));
    settle_all();
    auto a = h.try_join();
    // Two layers are checked: the outer one says that the task has finished, the inner one that it
    // produced a value.
    EXPECT_TRUE(a && *a);
    return a && *a ? **a : Answer::closed;
  }
  Answer sas() {
    // The words come from a fixed number so that a test can rebuild the same words and compare
    // them with the published event.
    auto h = async::spawn(io, report_sas(flow().ctx, pairing_wire::sas_words(12345)));
    settle_all();
    auto a = h.try_join();
    return a && *a ? **a : Answer::closed;
  }
  Answer invite_ready() {
    auto h = async::spawn(io, report_invite_ready(flow().ctx, "korvane:pair:v1:x", 99));
    settle_all();
    auto a = h.try_join();
    return a && *a ? **a : Answer::closed;
  }
  // Ends the current flow with the given outcome and settles it, so on return the engine has
  // already dealt with the end of the attempt.
  void finish(Outcome o) {
    (void)flow().finish->send(std::move(o));
    settle_all();
  }
  // An attempt of an accepted invitation brought to awaiting_decision.
  Uuid to_decision() {
    // Walks the steps in the one order that the phase table accepts for an accepted invitation.
    // The events published on the way stay in the list, so callers that compare events clear them
    // first or look only at the last one.
    command(AcceptInvite{"text"});
    EXPECT_EQ(report(Phase::opening), Answer::proceed);
    EXPECT_EQ(report(Phase::channel_established), Answer::proceed);
    EXPECT_EQ(report(Phase::sas_ready), Answer::proceed);
    EXPECT_EQ(sas(), Answer::proceed);
    return engine.attempt()->session;
  }
  // Hands over the recorded events and leaves the list empty, so each check covers just what
  // happened since the previous call.
  std::vector<Event> take_events() { return std::exchange(ports.events, {}); }
  static Event error(CoreErrorCode c) { return Error{c}; }
};

// Each row sets the three switches, sends one command and expects exactly the listed events. No
// row may leave an attempt behind, since it would turn the following rows into busy errors.
TEST_F(EngineTest, CommandGatesAndErrors) {
  struct Case {
    const char* what;
    bool running, fg, enabled;
    Command c;
    std::vector<Event> events;
  };
  // No attempt runs in this test, so whatever session id is used belongs to none. That is why
  // cancel in the background gets past the foreground gate and ends as invalid input.
  const Uuid any{};
  std::vector<Case> cases = {
      {"create in the background", true, false, true, CreateInvite{}, {error(CoreErrorCode::permission_denied)}},
      {"accept in the background", true, false, true, AcceptInvite{"x"}, {error(CoreErrorCode::permission_denied)}},
      {"decide in the background", true, false, true, Decide{any, {}}, {error(CoreErrorCode::permission_denied)}},
      {"join in the background", true, false, true, JoinAccountDevices{}, {error(CoreErrorCode::permission_denied)}},
      {"cancel is never gated", true, false, true, Cancel{any}, {error(CoreErrorCode::invalid_input)}},
      {"create without transport", false, true, true, CreateInvite{}, {error(CoreErrorCode::not_initialized)}},
      {"accept without transport", false, true, true, AcceptInvite{"x"}, {error(CoreErrorCode::not_initialized)}},
      {"decide without transport", false, true, true, Decide{any, {}}, {error(CoreErrorCode::not_initialized)}},
      {"cancel without transport", false, true, true, Cancel{any}, {error(CoreErrorCode::not_initialized)}},
      {"join without transport publishes nothing", false, true, true, JoinAccountDevices{}, {}},
      {"join without unpaired devices publishes nothing", true, true, true, JoinAccountDevices{}, {}},
      {"switched off", true, true, false, CreateInvite{}, {error(CoreErrorCode::feature_unavailable)}},
      {"switched off, cancel too", true, true, false, Cancel{any}, {error(CoreErrorCode::feature_unavailable)}},
  };
  for (auto& c : cases) {
    ports.running = c.running;
    ports.fg = c.fg;
    // Set again for every row, so a row that switches the service off has no effect on the next
    // one.
    drive(engine.set_enabled(c.enabled));
    command(c.c);
    EXPECT_EQ(take_events(), c.events) << c.what;
    EXPECT_FALSE(engine.attempt()) << c.what;
  }
}

// While an attempt runs, each command that would start another gets a busy error and leaves the
// running attempt, its session and its flow as they were.
TEST_F(EngineTest, OneAttemptAtATime) {
  command(CreateInvite{});
  ASSERT_TRUE(engine.attempt());
  const auto session = engine.attempt()->session;
  EXPECT_TRUE(base::uuid_is_v4(session));
  EXPECT_TRUE(take_events().empty());
  // A join without unpaired members publishes nothing, so one member is supplied to make the join
  // a real request that has to be turned down.
  ports.unpaired = {peer(1)};
  for (Command c : std::vector<Command>{CreateInvite{}, AcceptInvite{"x"}, JoinAccountDevices{}}) {
    command(c);
    EXPECT_EQ(take_events(), std::vector<Event>{error(CoreErrorCode::busy)});
  }
  EXPECT_EQ(engine.attempt()->session, session);
  EXPECT_EQ(ports.flows.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TcpInviterFlow>(flow().flow));
}

TEST_F(EngineTest, ReportSourcePhaseTable) {
  // An invitation attempt: created only through the invitation-ready report.
  command(CreateInvite{});
  // Refused reports do not end the attempt: the same attempt takes the invitation-ready report two
  // lines further on.
  EXPECT_EQ(report(Phase::opening), Answer::refused);
  EXPECT_EQ(report(Phase::channel_established), Answer::refused);
  EXPECT_EQ(invite_ready(), Answer::proceed);
  EXPECT_EQ(engine.attempt()->phase, Phase::created);
  EXPECT_EQ(invite_ready(), Answer::refused);
  EXPECT_EQ(sas(), Answer::refused);
  EXPECT_EQ(report(Phase::sas_ready), Answer::refused);  // skips a step
  EXPECT_EQ(engine.attempt()->phase, Phase::created);
  EXPECT_EQ(report(Phase::channel_established), Answer::proceed);
  EXPECT_EQ(report(Phase::sas_ready), Answer::proceed);
  // The words arrive in a report of their own, after the sas_ready phase, and it is this report
  // that moves the attempt to awaiting_decision.
  EXPECT_EQ(sas(), Answer::proceed);
  EXPECT_EQ(engine.attempt()->phase, Phase::awaiting_decision);
  EXPECT_EQ(report(Phase::committing), Answer::proceed);
  EXPECT_EQ(report(Phase::cancelling), Answer::proceed);
  EXPECT_EQ(report(Phase::cancelling), Answer::refused);
  const auto s = engine.attempt()->session;
  auto events = take_events();
  // Six reports were answered with proceed but only five events came out: cancelling is accepted
  // without an event, and the refused reports left none either.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], (Event{InviteReady{s, "korvane:pair:v1:x", 99}}));
  EXPECT_EQ(events[1], (Event{StateChanged{s, State::channel_established}}));
  EXPECT_EQ(events[2], (Event{StateChanged{s, State::awaiting_sas}}));
  EXPECT_EQ(events[3], (Event{SasReady{s, pairing_wire::sas_words(12345)}}));
  EXPECT_EQ(events[4], (Event{StateChanged{s, State::committing}}));
}

// An accepted invitation starts at opening and can neither become created nor skip ahead. A report
// that carries a foreign session id is answered as unknown, not as refused.
TEST_F(EngineTest, ReportsForOtherAttemptsAndOtherStarts) {
  command(AcceptInvite{"x"});
  EXPECT_EQ(invite_ready(), Answer::refused);  // not an invitation attempt
  EXPECT_EQ(report(Phase::created), Answer::refused);
  EXPECT_EQ(report(Phase::channel_established), Answer::refused);
  EXPECT_EQ(report(Phase::opening), Answer::proceed);
  EXPECT_TRUE(take_events().empty());  // opening publishes nothing
  // A report of another session is unknown.
  AttemptContext other;
  other.session = flow().ctx.session;
  // The foreign context shares the real report channel, so its report does reach this engine and
  // is turned away by its session id alone.
  other.reports = flow().ctx.reports;
  // Flipping one bit gives an id that is certain to differ from the running session.
  other.session[0] ^= 1;
  auto h = async::spawn(io, report_progress(other, Phase::channel_established));
  settle_all();
  auto a = h.try_join();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, Answer::unknown);
  EXPECT_EQ(engine.attempt()->phase, Phase::opening);
}

TEST_F(EngineTest, ReplyRuleAndReportChannelOfThirtyTwo) {
  const std::vector<std::pair<Answer, std::optional<Reason>>> rule = {
      {Answer::proceed, std::nullopt},       {Answer::queue_full, Reason::backpressure},
      {Answer::busy, Reason::busy},          {Answer::closed, Reason::internal},
      {Answer::refused, Reason::internal},   {Answer::unknown, Reason::internal}};
  // Proceed is the only answer without a failure reason; with any other answer the flow gets a
  // reason to end with.
  for (auto [a, r] : rule) EXPECT_EQ(reason_for_answer(a), r) << int(a);

  command(AcceptInvite{"x"});
  auto& ctx = flow().ctx;
  std::vector<async::JoinHandle<Answer>> waiting;
  // Each reporter puts its report on the channel and then waits for an answer. Nothing settles
  // reports here, so the channel is exactly full after kReportCapacity of them.
  for (size_t i = 0; i < kReportCapacity; ++i) waiting.push_back(async::spawn(io, report_progress(ctx, Phase::opening)));
  pump();
  // One report more than the channel holds. It is answered at once with queue_full instead of
  // waiting for room.
  auto full = async::spawn(io, report_progress(ctx, Phase::opening));
  pump();
  auto full_answer = full.try_join();
  ASSERT_TRUE(full_answer && *full_answer);
  EXPECT_EQ(**full_answer, Answer::queue_full);
  // The service gone: the answers are closed.
  drive(engine.set_enabled(false));
  pump();
  for (auto& w : waiting) {
    auto a = w.try_join();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, Answer::closed);
  }
}

// A decision must name the current session, carry a strictly ascending capability list, and carry
// a list only when it confirms. A malformed decision does not use up the attempt's single
// decision: the valid one that follows is still delivered.
TEST_F(EngineTest, DecideChecks) {
  const auto s = to_decision();
  take_events();
  Uuid other = s;
  other[3] ^= 1;
  struct Case {
    const char* what;
    Decide d;
  };
  std::vector<Case> refused = {
      {"not ascending", {s, {DecisionKind::confirm, {C::screen_view, C::message}}}},
      {"duplicate", {s, {DecisionKind::confirm, {C::message, C::message}}}},
      {"reject with a list", {s, {DecisionKind::reject, {C::message}}}},
      {"mismatch with a list", {s, {DecisionKind::mismatch, {C::message}}}},
      {"another session", {other, {DecisionKind::confirm, {C::message}}}},
  };
  for (auto& c : refused) {
    command(c.d);
    EXPECT_EQ(take_events(), std::vector<Event>{error(CoreErrorCode::invalid_input)}) << c.what;
  }
  // Takes the receiver out of the context as a real flow would and keeps it alive, because the
  // decision can be delivered only while a receiver exists.
  auto rx = std::move(*flow().ctx.decision);
  command(Decide{s, {DecisionKind::confirm, {C::message, C::clipboard}}});
  EXPECT_TRUE(take_events().empty());
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->capabilities, (std::vector<C>{C::message, C::clipboard}));
  // This decision is well formed, so it is turned down only because the attempt has already
  // received one.
  command(Decide{s, {DecisionKind::reject, {}}});  // already given
  EXPECT_EQ(take_events(), std::vector<Event>{error(CoreErrorCode::invalid_input)});
}

TEST_F(EngineTest, DecisionToAGoneFlowIsNotInitialized) {
  const auto s = to_decision();
  flow().ctx.decision.reset();  // the flow dropped its receiver
  take_events();
  // An empty list is valid for a mismatch and the session is right, so the missing receiver is the
  // only thing left that can fail.
  command(Decide{s, {DecisionKind::mismatch, {}}});
  EXPECT_EQ(take_events(), std::vector<Event>{error(CoreErrorCode::not_initialized)});
}

// Cancel needs the id of the running session, may be repeated without effect, and is refused once
// the attempt is committing.
TEST_F(EngineTest, CancelRules) {
  command(AcceptInvite{"x"});
  const auto s = engine.attempt()->session;
  Uuid other = s;
  other[0] ^= 1;
  command(Cancel{other});
  EXPECT_EQ(take_events(), std::vector<Event>{error(CoreErrorCode::invalid_input)});
  EXPECT_FALSE(flow().ctx.cancel->raised());
  command(Cancel{s});
  command(Cancel{s});  // already cancelling: nothing
  EXPECT_TRUE(take_events().empty());
  // The flow's outcome has not been settled yet, so the attempt still exists in its cancelling
  // phase. The Failed event and the removal come with settle_all, and the event appears once
  // despite the two cancels.
  EXPECT_EQ(engine.attempt()->phase, Phase::cancelling);
  settle_all();
  EXPECT_FALSE(engine.attempt());
  EXPECT_EQ(take_events(), (std::vector<Event>{Failed{s, Reason::cancelled}}));

  // Committing is protected.
  const auto t = to_decision();
  EXPECT_EQ(report(Phase::committing), Answer::proceed);
  take_events();
  command(Cancel{t});
  EXPECT_EQ(take_events(), std::vector<Event>{error(CoreErrorCode::invalid_input)});
  EXPECT_FALSE(flow().ctx.cancel->raised());
}

// What an outcome leads to depends on the phase and the session. Success counts only at
// committing, an exception becomes an internal failure, and an outcome for another session leaves
// the current attempt alone.
TEST_F(EngineTest, OutcomesAreSettled) {
  Completed device;
  device.peer[0] = 0x12;
  // Completed before committing: internal.
  auto s = to_decision();
  finish(device);
  EXPECT_EQ(take_events().back(), (Event{Failed{s, Reason::internal}}));
  EXPECT_TRUE(ports.completed.empty());
  // A flow that throws: internal.
  command(AcceptInvite{"x"});
  s = engine.attempt()->session;
  flow().throw_instead = true;
  // The timeout only wakes the flow, which then throws; the expected internal reason shows that
  // the sent value was discarded.
  finish(Reason::timeout);
  EXPECT_EQ(take_events(), (std::vector<Event>{Failed{s, Reason::internal}}));
  // Completed at committing: handed to the kernel, no event of the service's own.
  s = to_decision();
  EXPECT_EQ(report(Phase::committing), Answer::proceed);
  take_events();
  finish(device);
  EXPECT_TRUE(take_events().empty());
  ASSERT_EQ(ports.completed.size(), 1u);
  EXPECT_EQ(ports.completed[0].first, s);
  EXPECT_FALSE(engine.attempt());
  // An outcome for a session that is not the current one is dropped.
  command(AcceptInvite{"x"});
  auto current = engine.attempt()->session;
  Uuid stale = current;
  stale[1] ^= 1;
  // An empty result from settle means there is nothing to pass on to handle.
  auto dropped = drive(engine.settle(OutcomeReport{stale, Reason::timeout}));
  EXPECT_FALSE(dropped);
  ASSERT_TRUE(engine.attempt());
  EXPECT_EQ(engine.attempt()->session, current);
}

// Neither the code nor the reason decides alone. The Channel reason leads to three different
// results depending on the code, and kDecisionTimedOut becomes a timeout or a cancellation
// depending on whether the decision timed out or was dropped.
TEST_F(EngineTest, WorkflowFailuresMapByWhatHappened) {
  using pairing::FailureReason;
  using pairing::PairingFailureCode;
  struct Case {
    PairingFailureCode code;
    FailureReason reason;
    Reason expected;
  };
  std::vector<Case> cases = {
      {pairing::kStoreFailed, FailureReason::StoreFailed, Reason::storage},
      {PairingFailureCode::ChannelReadFailed, FailureReason::Channel, Reason::authentication_failed},
      {PairingFailureCode::ChannelBadLength, FailureReason::Channel, Reason::authentication_failed},
      {PairingFailureCode::Protocol, FailureReason::Protocol, Reason::authentication_failed},
      {PairingFailureCode::ChannelTimedOut, FailureReason::Channel, Reason::timeout},
      {PairingFailureCode::ChannelCancelled, FailureReason::Channel, Reason::cancelled},
      {pairing::kDecisionTimedOut, FailureReason::DecisionTimedOut, Reason::timeout},
      {pairing::kDecisionTimedOut, FailureReason::DecisionDropped, Reason::cancelled},
      {PairingFailureCode::Rejected, FailureReason::Rejected, Reason::cancelled},
      {PairingFailureCode::SasMismatch, FailureReason::SasMismatch, Reason::sas_mismatch},
      {PairingFailureCode::Incompatible, FailureReason::Incompatible, Reason::incompatible_peer},
  };
  for (auto& c : cases)
    EXPECT_EQ(reason_for_workflow(pairing::PairingFailed{c.code, c.reason, std::nullopt}), c.expected) << int(c.reason);
}

// Leaving the foreground arms a deadline 30 s ahead, coming back clears it, and its passing
// cancels the attempt.
TEST_F(EngineTest, BackgroundDeadline) {
  command(AcceptInvite{"x"});
  ports.fg = false;
  engine.foreground_changed();
  ASSERT_TRUE(engine.background_deadline());
  EXPECT_EQ(*engine.background_deadline(), clock.monotonic() + 30s);
  const auto first = *engine.background_deadline();
  clock.advance(10s);
  engine.foreground_changed();  // still in the background: the earlier deadline stays
  EXPECT_EQ(engine.background_deadline(), first);
  ports.fg = true;
  engine.foreground_changed();
  EXPECT_FALSE(engine.background_deadline());
  ports.fg = false;
  engine.foreground_changed();
  // A return to the foreground starts the count afresh: with the clock 10 s on, the new deadline
  // is 40 s after the start of the test, not 30 s.
  EXPECT_EQ(engine.background_deadline(), clock.monotonic() + 30s);
  const auto s = engine.attempt()->session;
  // Called directly, without moving the clock: the engine only offers the deadline, and its caller
  // says when it has passed.
  engine.background_deadline_passed();
  EXPECT_FALSE(engine.background_deadline());
  settle_all();
  EXPECT_EQ(take_events(), (std::vector<Event>{Failed{s, Reason::cancelled}}));
  // Without an attempt nothing is armed.
  engine.foreground_changed();
  EXPECT_FALSE(engine.background_deadline());
}

// An incoming join from the first unpaired member, then its outcome.
struct JoinCase {
  const char* what;
  Reason reason;
  // Time between the end of the first attempt and the second join from the same peer. The rows sit
  // right on the limits: 119 s is too early after a timeout and 120 s is enough, as are 3599 s and
  // 3600 s after a rejection.
  std::chrono::seconds later;
  bool admitted_again;
};

TEST_F(EngineTest, IncomingJoinsAskTheUserAndHoldBack) {
  const auto c = peer(3);
  ports.unpaired = {c};
  // A peer that is not an unpaired member (trusted, unknown) is dropped without an event.
  drive(engine.incoming_join({peer(9), nullptr}));
  EXPECT_FALSE(engine.attempt());
  EXPECT_TRUE(take_events().empty());

  std::vector<JoinCase> cases = {
      {"timeout: recent for 120 s only", Reason::timeout, 119s, false},
      {"timeout at 120 s", Reason::timeout, 120s, true},
      {"reject holds back", Reason::cancelled, 3599s, false},
      {"reject released at 3600 s", Reason::cancelled, 3600s, true},
      {"mismatch holds back", Reason::sas_mismatch, 3599s, false},
  };
  for (auto& k : cases) {
    drive(engine.set_enabled(true));  // fresh tables
    drive(engine.incoming_join({c, nullptr}));
    ASSERT_TRUE(engine.attempt()) << k.what;
    const auto s = engine.attempt()->session;
    EXPECT_EQ(take_events(), (std::vector<Event>{JoinRequested{s, "android"}})) << k.what;
    ASSERT_TRUE(engine.join_target());
    EXPECT_EQ(engine.join_target()->state, JoinState::needs_approval);
    EXPECT_FALSE(flow().ctx.decision_in_advance) << k.what;  // the user decides
    EXPECT_TRUE(flow().ctx.decision) << k.what;
    // The attempt ends before any phase report; the reason alone decides how long the peer is kept
    // out.
    finish(k.reason);
    EXPECT_FALSE(engine.join_target());
    take_events();
    clock.advance(k.later);
    drive(engine.incoming_join({c, nullptr}));
    EXPECT_EQ(engine.attempt().has_value(), k.admitted_again) << k.what;
    // A second attempt that was let in has to end here, otherwise the join of the next row would
    // be dropped because an attempt is running.
    if (engine.attempt()) finish(Reason::timeout);
    take_events();
  }
}

// A member that has been introduced joins without a question: the decision is already in the
// context, and completion uses up the introduction.
TEST_F(EngineTest, IntroducedJoinGoesOnWithTheDefaultList) {
  const auto b = peer(4);
  ports.unpaired = {b};
  ports.introduced = {b};
  drive(engine.incoming_join({b, nullptr}));
  ASSERT_TRUE(engine.attempt());
  EXPECT_TRUE(take_events().empty());  // nobody is asked
  EXPECT_EQ(engine.join_target()->state, JoinState::introduced);
  // The Linux list is expected because the fake port returns the Linux defaults for this device.
  EXPECT_EQ(*flow().ctx.decision_in_advance, default_capabilities(protocol::DevicePlatform::Linux));
  // While an attempt runs every join stream is dropped.
  const auto s = engine.attempt()->session;
  drive(engine.incoming_join({b, nullptr}));
  EXPECT_EQ(engine.attempt()->session, s);
  EXPECT_EQ(ports.flows.size(), 1u);
  // Completed: the introduction is consumed.
  EXPECT_EQ(report(Phase::opening), Answer::proceed);
  EXPECT_EQ(report(Phase::channel_established), Answer::proceed);
  EXPECT_EQ(report(Phase::sas_ready), Answer::proceed);
  EXPECT_EQ(sas(), Answer::proceed);
  EXPECT_EQ(report(Phase::committing), Answer::proceed);
  finish(Completed{});
  EXPECT_EQ(ports.consumed, std::vector<PeerId>{b});
  // The introduction is not passed on; only a join that the user approved makes the engine
  // introduce the new device.
  EXPECT_TRUE(ports.introduced_new.empty());
  // An introduced peer is admitted even while it is held back.
  ports.unpaired = {b};
  drive(engine.incoming_join({b, nullptr}));
  EXPECT_TRUE(engine.attempt());
}

// Here the user confirms a join from a member that nobody introduced, and its completion makes the
// engine introduce that device, in addition to the usual report of the completed pairing.
TEST_F(EngineTest, ApprovedIncomingJoinIntroducesTheNewDevice) {
  const auto c = peer(5);
  ports.unpaired = {c};
  drive(engine.incoming_join({c, nullptr}));
  const auto s = engine.attempt()->session;
  EXPECT_EQ(report(Phase::opening), Answer::proceed);
  EXPECT_EQ(report(Phase::channel_established), Answer::proceed);
  EXPECT_EQ(report(Phase::sas_ready), Answer::proceed);
  EXPECT_EQ(sas(), Answer::proceed);
  // Comes after the words have been reported, since a decision is taken while the attempt awaits
  // one. The fake flow does not read it, so the test reports committing itself.
  command(Decide{s, {DecisionKind::confirm, {C::message}}});
  EXPECT_EQ(report(Phase::committing), Answer::proceed);
  finish(Completed{});
  EXPECT_EQ(ports.introduced_new, std::vector<PeerId>{c});
  EXPECT_EQ(ports.completed.size(), 1u);
}

// One command covers all unpaired members in a single flow, with the first of them as the target.
// After a completed join the engine plans another run 2 s later for those that remain.
TEST_F(EngineTest, AccountJoins) {
  const auto a = peer(6), b = peer(7);
  ports.unpaired = {a, b};
  ports.introduced = {b};
  command(JoinAccountDevices{});
  ASSERT_TRUE(engine.attempt());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(engine.join_target()->peer, a);
  EXPECT_EQ(engine.join_target()->state, JoinState::account);
  auto& f = std::get<JoinInviterFlow>(flow().flow);
  EXPECT_EQ(f.candidates, (std::vector<PeerId>{a, b}));
  EXPECT_EQ(f.introduced, std::vector<PeerId>{b});  // only b is confirmed in advance
  // A decision channel is still needed, because a was not introduced and has to be confirmed by
  // the user.
  EXPECT_TRUE(flow().ctx.decision);
  EXPECT_EQ(report(Phase::opening), Answer::proceed);
  EXPECT_EQ(report(Phase::channel_established), Answer::proceed);
  EXPECT_EQ(report(Phase::sas_ready), Answer::proceed);
  EXPECT_EQ(sas(), Answer::proceed);
  EXPECT_EQ(report(Phase::committing), Answer::proceed);
  finish(Completed{});
  ASSERT_TRUE(engine.account_join_at());
  EXPECT_EQ(*engine.account_join_at(), clock.monotonic() + 2s);
  // Due: it runs again toward the members still unpaired.
  ports.unpaired = {b};
  // The clock has not moved: account_join_due runs when it is called, and keeping to the planned
  // time is up to the caller. It clears that time and starts a new attempt for b alone.
  drive(engine.account_join_due());
  EXPECT_FALSE(engine.account_join_at());
  ASSERT_TRUE(engine.attempt());
  EXPECT_EQ(engine.join_target()->peer, b);
}

// The tick joins peers that are both introduced and unpaired members. Introduced peers that are
// missing from the members make it ask for a refresh, at most once in 60 s.
TEST_F(EngineTest, TickJoinsIntroducedDevicesAndRetriesAfter600s) {
  const auto b = peer(8), stranger = peer(10);
  ports.introduced = {stranger, b};
  drive(engine.tick());
  EXPECT_EQ(ports.deliveries, 1);
  EXPECT_FALSE(engine.attempt());  // b is not an unpaired member yet
  EXPECT_EQ(ports.refreshes, 1);
  clock.advance(10s);
  drive(engine.tick());
  EXPECT_EQ(ports.refreshes, 1);  // throttled for 60 s
  clock.advance(50s);
  ports.unpaired = {b};
  // The clock is now 60 s past the first refresh. The stranger is still not a member, so a second
  // refresh goes out although b can already be joined.
  drive(engine.tick());
  EXPECT_EQ(ports.refreshes, 2);
  ASSERT_TRUE(engine.attempt());
  EXPECT_EQ(engine.join_target()->state, JoinState::automatic);
  EXPECT_EQ(std::get<JoinInviterFlow>(flow().flow).candidates, std::vector<PeerId>{b});
  EXPECT_TRUE(flow().ctx.decision_in_advance);
  // While it runs the tick only delivers notices.
  const int reads = ports.member_reads;
  drive(engine.tick());
  EXPECT_EQ(ports.member_reads, reads);
  // Four ticks so far and four deliveries: notices go out on each tick, with or without an
  // attempt.
  EXPECT_EQ(ports.deliveries, 4);
  finish(Reason::unreachable);
  take_events();
  // The clock stood still between the start of the attempt and its failure, so the 600 s are the
  // same counted from either. At 599 s nothing starts, one second later the join is tried again.
  clock.advance(599s);
  drive(engine.tick());
  EXPECT_FALSE(engine.attempt());
  clock.advance(1s);
  drive(engine.tick());
  EXPECT_TRUE(engine.attempt());
}

TEST_F(EngineTest, SwitchOffCancelsAndAwaitsTheAttempt) {
  const auto s = to_decision();
  (void)s;
  // The reference stays valid after the attempt is gone, because ports.flows still owns the flow.
  auto& f = flow();
  EXPECT_FALSE(f.ended);
  drive(engine.set_enabled(false));
  EXPECT_TRUE(f.ended);  // waited for before the switch-off completed
  EXPECT_TRUE(f.ctx.cancel->raised());
  EXPECT_FALSE(engine.attempt());
  take_events();
  settle_all();
  EXPECT_TRUE(take_events().empty());  // the discarded outcome publishes nothing
  command(CreateInvite{});
  EXPECT_EQ(take_events(), std::vector<Event>{error(CoreErrorCode::feature_unavailable)});
  drive(engine.set_enabled(true));
  command(CreateInvite{});
  EXPECT_TRUE(engine.attempt());
}

// Every platform shares a base list and adds its own entries at the end. Vectors are compared
// element by element, so the order is checked as well as the contents.
TEST_F(EngineTest, DefaultCapabilities) {
  using P = protocol::DevicePlatform;
  const std::vector<C> base = {C::message, C::send_file, C::clipboard, C::audio_output, C::camera, C::screen_share,
                               C::remote_control};
  EXPECT_EQ(default_capabilities(P::Unspecified), base);
  auto android = base;
  android.insert(android.end(), {C::hotspot, C::microphone});
  EXPECT_EQ(default_capabilities(P::Android), android);
  auto desktop = base;
  desktop.insert(desktop.end(), {C::unlock, C::lock, C::coding_sessions});
  EXPECT_EQ(default_capabilities(P::Linux), desktop);
  EXPECT_EQ(default_capabilities(P::Windows), desktop);
}

// The service's own wait on real time: the first tick at once, a command, a report answered by the
// report source, a foreground change, and the stop hook when the inbox closes.
TEST(RunLoopTest, TicksTakesCommandsAnswersReportsAndStopsTheAttemptAtTheEnd) {
  asio::io_context io;
  FakePorts ports;
  Engine engine(io.get_executor(), ports, base::system_clock());
  auto [tx, rx] = async::mpsc::channel<Command>(8);
  auto [fg_tx, fg_rx] = async::watch::channel<bool>(true);
  auto [intro_tx, intro_rx] = async::mpsc::channel<IncomingIntroduction>(4);
  async::CancelToken shutdown;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The shutdown token is never raised in this test, so the loop can end only through its closed
    // command inbox.
    LoopSources sources{rx, fg_rx, nullptr, shutdown, &intro_rx};
    co_await run_loop(engine, std::move(sources));
    ended = true;
  }, asio::detached);
  // Gives the loop 50 ms of real time per step. A waiting loop keeps the io_context busy, so an
  // unbounded run would not return.
  auto run = [&] {
    io.restart();
    io.run_for(50ms);
  };
  run();
  EXPECT_EQ(ports.deliveries, 1);
  // The introduction goes through its own channel and comes out at the introduction_received port
  // with its bytes unchanged.
  ASSERT_TRUE(intro_tx.try_send(IncomingIntroduction{{}, base::Bytes{'x'}}));
  run();
  ASSERT_EQ(ports.introductions.size(), 1u);
  EXPECT_EQ(ports.introductions[0].bytes, base::Bytes{'x'});
  ASSERT_TRUE(tx.try_send(AcceptInvite{"x"}));
  run();
  ASSERT_EQ(ports.flows.size(), 1u);
  auto f = ports.flows[0];
  // Nothing calls settle here, unlike in the engine tests; the answer proves that the loop itself
  // takes reports off the channel.
  auto answer = async::spawn(io, report_progress(f->ctx, Phase::opening));
  run();
  auto a = answer.try_join();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, Answer::proceed);
  // The port is changed before the signal is sent, because the engine reads the state from
  // foreground() when it is told of a change.
  ports.fg = false;
  fg_tx.send(false);
  run();
  EXPECT_TRUE(engine.background_deadline());
  EXPECT_FALSE(ended);
  { auto gone = std::move(tx); }
  // The only command sender was moved into the block above and destroyed there, which closes the
  // inbox. The loop then has to cancel the running attempt and return within this step.
  run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(f->ended);
  EXPECT_TRUE(f->ctx.cancel->raised());
}

}  // namespace
}  // namespace korvane::pairing_service
