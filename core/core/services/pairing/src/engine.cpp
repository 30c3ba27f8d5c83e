/*
 * Runs one pairing attempt at a time and decides who may start it, which steps it may take and
 * what follows its end. run_loop waits on all sources and finishes one engine call before it waits
 * again. start puts the flow in a task of its own, which sends reports through a channel; settle
 * checks each against the attempt's phase and answers it, then handle publishes the result and
 * does the follow-up. join_target_ remembers why a join was started, since that decides the
 * follow-up. Methods that suspend must look at attempt_ again before calling start.
 */
#include <korvane/pairing_service/engine.hpp>

#include <async/select.hpp>

#include <algorithm>

namespace korvane::pairing_service {

namespace {

bool contains(const std::vector<PeerId>& list, const PeerId& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// The phases that may follow the slot's phase.
bool follows(StartKind start, Phase current, Phase reported) {
  // Allowed from each phase but cancelling itself, committing included; it is cancel_attempt that
  // refuses to interrupt a commit.
  if (reported == Phase::cancelling) return current != Phase::cancelling;
  // Apart from cancelling, a phase has one successor at most, so no step can be skipped or
  // repeated: sas_ready reported while the slot is still at opening is refused, because
  // channel_established has to come first.
  switch (current) {
    case Phase::none: return reported == (start == StartKind::created ? Phase::created : Phase::opening);
    case Phase::created:
    case Phase::opening: return reported == Phase::channel_established;
    case Phase::channel_established: return reported == Phase::sas_ready;
    case Phase::sas_ready: return reported == Phase::awaiting_decision;
    case Phase::awaiting_decision: return reported == Phase::committing;
    // Nothing follows these two; the attempt then ends with an outcome, not with a further phase.
    case Phase::committing:
    case Phase::cancelling: return false;
  }
  return false;
}

// Runs the flow as a task of its own, so that a flow that throws or is aborted still ends the
// attempt (internal), and hands its outcome to the service, waiting for room.
asio::awaitable<void> run_attempt(Ports& ports, AttemptContext ctx, Flow flow, async::mpsc::Sender<AttemptReport> reports,
                                  Uuid session) {
  auto ex = co_await asio::this_coro::executor;
  auto body = ports.run_flow(std::move(ctx), std::move(flow));
  auto task = async::spawn(ex, std::move(body));
  auto ended = co_await task.join();
  Outcome outcome = ended ? std::move(*ended) : Outcome{Reason::internal};
  AttemptReport report = OutcomeReport{session, std::move(outcome)};
  (void)co_await reports.send(std::move(report));
}

}  // namespace

Engine::Engine(asio::any_io_executor ex, Ports& ports, const base::Clock& clock, base::RandomSource& random)
    : ex_(std::move(ex)), ports_(ports), clock_(clock), random_(random) {
  reset_state();
}

// Drops the attempt without cancelling it or waiting for its runner, so a running one has to go
// through stop_attempt first. The new channel also discards reports nobody has read yet.
void Engine::reset_state() {
  attempt_.reset();
  auto [tx, rx] = async::mpsc::channel<AttemptReport>(kReportCapacity);
  reports_tx_.emplace(std::move(tx));
  reports_rx_.emplace(std::move(rx));
  background_deadline_.reset();
  last_refresh_.reset();
  account_join_at_.reset();
  join_target_.reset();
  join_hold_back_.clear();
  recent_joins_.clear();
  auto_join_tried_.clear();
}

// Empty when the random source fails; no attempt is started then.
std::optional<Uuid> Engine::new_session() {
  auto id = base::uuid_v4(random_);
  if (!id) return std::nullopt;
  return *id;
}

// The caller must have found attempt_ empty, as the slot is overwritten here. Capabilities given
// in advance and a decision channel do not exclude each other: joins started from this device
// carry both, while an introduced peer's incoming join has only the former.
void Engine::start(const Uuid& session, StartKind kind, Flow flow, std::optional<std::vector<Capability>> in_advance,
                   bool with_decision) {
  AttemptContext ctx;
  ctx.session = session;
  ctx.cancel = std::make_shared<pairing_transport::CancelSignal>(ex_);
  ctx.reports = reports_tx_;
  ctx.decision_in_advance = std::move(in_advance);
  std::optional<async::oneshot::Sender<Decision>> decision;
  if (with_decision) {
    auto [tx, rx] = async::oneshot::channel<Decision>();
    decision.emplace(std::move(tx));
    ctx.decision.emplace(std::move(rx));
  }
  // Taken before ctx is moved away. The flow and the slot share one signal, which is how
  // cancel_attempt and stop_attempt reach the flow.
  auto cancel = ctx.cancel;
  auto body = run_attempt(ports_, std::move(ctx), std::move(flow), *reports_tx_, session);
  auto runner = async::spawn(ex_, std::move(body));
  // The runner may already be under way, but its reports wait in the channel until the loop reads
  // them, and this method does not suspend. The slot is therefore filled before the first report
  // is settled, and so is the join target that callers set right after.
  attempt_.emplace(Attempt{session, kind, Phase::none, std::move(cancel), std::move(decision), std::move(runner)});
}

// ---- commands ----

asio::awaitable<void> Engine::command(Command c) {
  if (!enabled_) {
    publish_error(CoreErrorCode::feature_unavailable);
    co_return;
  }
  // Cancel is the one command accepted in the background. While the service is disabled even that
  // is turned away above.
  const bool gated = !std::holds_alternative<Cancel>(c);
  if (gated && !ports_.foreground()) {
    publish_error(CoreErrorCode::permission_denied);
    co_return;
  }
  if (auto* d = std::get_if<Decide>(&c)) {
    co_await decide(*d);
  } else if (auto* x = std::get_if<Cancel>(&c)) {
    cancel_command(*x);
  } else if (std::holds_alternative<JoinAccountDevices>(c)) {
    co_await join_account_devices();
  } else {
    co_await start_command(std::move(c));
  }
}

asio::awaitable<void> Engine::start_command(Command c) {
  if (!ports_.transport_running()) {
    publish_error(CoreErrorCode::not_initialized);
    co_return;
  }
  if (attempt_) {
    publish_error(CoreErrorCode::busy);
    co_return;
  }
  auto session = new_session();
  if (!session) {
    publish_error(CoreErrorCode::internal);
    co_return;
  }
  if (std::holds_alternative<CreateInvite>(c)) {
    start(*session, StartKind::created, TcpInviterFlow{}, std::nullopt, true);
  } else {
    // command has routed the other kinds elsewhere, so what is not CreateInvite must be
    // AcceptInvite here.
    start(*session, StartKind::opening, TcpJoinerFlow{std::move(std::get<AcceptInvite>(c).qr_token)}, std::nullopt,
          true);
  }
}

asio::awaitable<void> Engine::decide(const Decide& d) {
  if (!ports_.transport_running()) {
    publish_error(CoreErrorCode::not_initialized);
    co_return;
  }
  const auto& caps = d.decision.capabilities;
  // Capabilities must come sorted and without repeats, and only a confirmation may carry any.
  if (!strictly_ascending(caps) || (d.decision.kind != DecisionKind::confirm && !caps.empty())) {
    publish_error(CoreErrorCode::invalid_input);
    co_return;
  }
  // The phase gets to awaiting_decision only when settle accepts the SAS report, so a decision
  // cannot arrive before there is something to compare.
  if (!attempt_ || attempt_->session != d.session || attempt_->phase != Phase::awaiting_decision ||
      !attempt_->decision) {
    publish_error(CoreErrorCode::invalid_input);
    co_return;
  }
  // The sender is taken out of the slot, so one attempt gets one decision; a second for the same
  // session is answered with invalid_input.
  auto sender = std::move(*attempt_->decision);
  attempt_->decision.reset();
  // Fails when the flow has already let go of its receiving end.
  if (!sender.send(d.decision)) publish_error(CoreErrorCode::not_initialized);
}

void Engine::cancel_command(const Cancel& c) {
  if (!ports_.transport_running()) return publish_error(CoreErrorCode::not_initialized);
  // A commit can no longer be cancelled, and that is reported as an error. Cancelling twice is
  // not: the second call reaches cancel_attempt, which returns quietly.
  if (!attempt_ || attempt_->session != c.session || attempt_->phase == Phase::committing)
    return publish_error(CoreErrorCode::invalid_input);
  cancel_attempt(c.session);
}

void Engine::cancel_attempt(const Uuid& session) {
  if (!attempt_ || attempt_->session != session) return;
  if (attempt_->phase == Phase::committing || attempt_->phase == Phase::cancelling) return;
  // Set before the signal is raised, so whatever phase the flow reports from now on is refused.
  // The slot stays taken until the flow's outcome arrives, and a new start gets busy until then.
  attempt_->phase = Phase::cancelling;
  attempt_->cancel->raise();
}

// ---- account joins ----

asio::awaitable<void> Engine::join_account_devices() {
  auto unpaired = co_await ports_.unpaired_member_peers();
  if (unpaired.empty()) co_return;
  if (!ports_.transport_running()) {
    publish_error(CoreErrorCode::not_initialized);
    co_return;
  }
  auto caps = co_await ports_.default_capabilities();
  if (attempt_) {
    publish_error(CoreErrorCode::busy);
    co_return;
  }
  auto introduced = co_await ports_.introduced_peers();
  std::vector<PeerId> confirmed;
  // Keeps the order of unpaired: with unpaired A, B, C and introduced B, D the result is B alone.
  for (const auto& p : unpaired)
    if (contains(introduced, p)) confirmed.push_back(p);
  auto session = new_session();
  // Looked at again because the slot may have been filled while the calls above were suspended.
  // From here to the join target nothing suspends.
  if (!session || attempt_) co_return;
  // Copied before the list is moved into the flow. The target names just this first peer although
  // the flow gets them all; for an account join, handle goes by the state and does not use the
  // peer.
  auto first = unpaired.front();
  start(*session, StartKind::opening, JoinInviterFlow{std::move(unpaired), std::move(confirmed)}, std::move(caps),
        true);
  join_target_ = JoinTarget{*session, std::move(first), JoinState::account};
}

void Engine::throttled_refresh(Instant now) {
  // The middle test lets a refresh through if the clock reads earlier than last time, instead of
  // comparing a negative distance.
  if (last_refresh_ && now >= *last_refresh_ && now - *last_refresh_ < kRefreshThrottle) return;
  last_refresh_ = now;
  ports_.request_peer_refresh();
}

asio::awaitable<void> Engine::automatic_join() {
  if (attempt_ || join_target_) co_return;
  const auto now = clock_.monotonic();
  // Forgets a try once kAutoJoinRetry has passed, which makes that peer eligible again.
  std::erase_if(auto_join_tried_, [&](const auto& e) { return e.second <= now && now - e.second >= kAutoJoinRetry; });
  auto unpaired = co_await ports_.unpaired_member_peers();
  auto introduced = co_await ports_.introduced_peers();
  bool unknown = false;
  // An introduced peer missing from the unpaired members may mean that the member list is behind,
  // so a refresh is requested, at a limited rate.
  for (const auto& p : introduced) unknown = unknown || !contains(unpaired, p);
  if (unknown) throttled_refresh(now);
  const PeerId* chosen = nullptr;
  for (const auto& p : introduced)
    if (contains(unpaired, p) && !auto_join_tried_.count(p)) {
      chosen = &p;
      break;
    }
  if (!chosen || !ports_.transport_running()) co_return;
  const PeerId peer = *chosen;
  // Noted before the attempt begins, so a peer that cannot be reached is not tried again on each
  // tick and the next introduced one gets its turn.
  auto_join_tried_[peer] = now;
  auto caps = co_await ports_.default_capabilities();
  auto session = new_session();
  if (!session || attempt_ || join_target_) co_return;
  // The one peer is listed both as the target and as confirmed, because it was picked from the
  // introduced ones.
  start(*session, StartKind::opening, JoinInviterFlow{{peer}, {peer}}, std::move(caps), true);
  join_target_ = JoinTarget{*session, peer, JoinState::automatic};
}

asio::awaitable<void> Engine::account_join_due() {
  // Cleared first, or the loop would find the same deadline due again at once. If an attempt is
  // running, this join is dropped, not postponed.
  account_join_at_.reset();
  if (!attempt_) co_await join_account_devices();
}

asio::awaitable<void> Engine::tick() {
  co_await ports_.deliver_notices();
  co_await automatic_join();
}

// ---- incoming joins ----

void Engine::drop_expired(Instant now) {
  // The two maps hold different moments: here the value is when the hold ends, in recent_joins_ it
  // is when the join was requested, hence the different tests.
  std::erase_if(join_hold_back_, [&](const auto& e) { return e.second <= now; });
  std::erase_if(recent_joins_, [&](const auto& e) { return e.second <= now && now - e.second >= kRecentJoin; });
}

// Returning early lets go of the join, and with it this side's hold on the stream. A peer must be
// an unpaired member in either case; an introduced one then goes ahead with default capabilities,
// while another waits for the user's decision.
asio::awaitable<void> Engine::incoming_join(IncomingJoin join) {
  const auto now = clock_.monotonic();
  drop_expired(now);
  if (attempt_ || !enabled_) co_return;
  auto unpaired = co_await ports_.unpaired_member_peers();
  if (!contains(unpaired, join.peer)) co_return;
  auto introduced = co_await ports_.introduced_peers();
  const bool is_introduced = contains(introduced, join.peer);
  // An introduction outweighs both limits. Without one, a peer that was lately turned down or has
  // lately asked is ignored, so it cannot keep prompting the user.
  if (!is_introduced && (join_hold_back_.count(join.peer) || recent_joins_.count(join.peer))) co_return;
  std::optional<std::vector<Capability>> caps;
  std::string platform;
  if (is_introduced) {
    caps = co_await ports_.default_capabilities();
  } else {
    platform = co_await ports_.member_platform(join.peer);
  }
  auto session = new_session();
  if (!session || attempt_) co_return;
  const PeerId peer = join.peer;
  // The last argument withholds the decision channel from an introduced peer, whose capabilities
  // were settled above.
  start(*session, StartKind::opening, JoinJoinerFlow{std::move(join)}, std::move(caps), !is_introduced);
  if (is_introduced) {
    join_target_ = JoinTarget{*session, peer, JoinState::introduced};
  } else {
    join_target_ = JoinTarget{*session, peer, JoinState::needs_approval};
    // Counted from the request, whatever becomes of it.
    recent_joins_[peer] = now;
    ports_.publish(JoinRequested{*session, std::move(platform)});
  }
}

asio::awaitable<void> Engine::incoming_introduction(IncomingIntroduction introduction) {
  drop_expired(clock_.monotonic());
  if (!enabled_) co_return;
  co_await ports_.introduction_received(introduction);
}

// ---- foreground and deadlines ----

void Engine::foreground_changed() {
  // Coming back clears the deadline. Going to the background sets it only while an attempt runs
  // and none is set, so repeated notices do not extend the grace period.
  if (ports_.foreground()) {
    background_deadline_.reset();
  } else if (attempt_ && !background_deadline_) {
    background_deadline_ = clock_.monotonic() + kBackgroundGrace;
  }
}

void Engine::background_deadline_passed() {
  background_deadline_.reset();
  // cancel_attempt leaves an attempt that is already committing to finish.
  if (attempt_) cancel_attempt(attempt_->session);
}

// ---- the report source and the event handling ----

asio::awaitable<std::optional<Settled>> Engine::settle(AttemptReport report) {
  if (auto* out = std::get_if<OutcomeReport>(&report)) {
    // The outcome of an attempt that has since been replaced or stopped is dropped.
    if (!attempt_ || attempt_->session != out->session) co_return std::nullopt;
    Attempt a = std::move(*attempt_);
    attempt_.reset();
    // Sending the outcome is the runner's last step, so this wait is short.
    auto ended = co_await a.runner.join();
    Outcome outcome = std::move(out->outcome);
    if (!ended) outcome = Reason::internal;
    // Success counts only after the flow was allowed into committing; a flow that claims it from
    // an earlier phase ends as internal.
    if (std::holds_alternative<Completed>(outcome) && a.phase != Phase::committing) outcome = Reason::internal;
    co_return Settled{out->session, std::move(outcome)};
  }
  auto session_of = [](const AttemptReport& x) {
    return std::visit([](const auto& v) { return v.session; }, x);
  };
  auto reply_of = [](AttemptReport& x) -> async::oneshot::Sender<Answer>* {
    if (auto* p = std::get_if<ProgressReport>(&x)) return &p->reply;
    if (auto* p = std::get_if<InviteReadyReport>(&x)) return &p->reply;
    if (auto* p = std::get_if<SasReport>(&x)) return &p->reply;
    return nullptr;
  };
  auto* reply = reply_of(report);
  const Uuid session = session_of(report);
  // A flow that is no longer the current one is still answered, so it does not wait for a reply in
  // vain.
  if (!attempt_ || attempt_->session != session) {
    (void)reply->send(Answer::unknown);
    co_return std::nullopt;
  }
  auto& a = *attempt_;
  // Doubles as the verdict: left empty, the report is refused and nothing is published. The phase
  // is moved on before the reply goes out, so the flow never runs ahead of the slot.
  std::optional<Settled> out;
  if (auto* p = std::get_if<ProgressReport>(&report)) {
    if (follows(a.start, a.phase, p->phase)) {
      a.phase = p->phase;
      out = Settled{session, p->phase};
    }
  } else if (auto* i = std::get_if<InviteReadyReport>(&report)) {
    // The invite itself takes the slot from none to created, without a separate progress report.
    if (a.phase == Phase::none && a.start == StartKind::created) {
      a.phase = Phase::created;
      out = Settled{session, InviteText{std::move(i->qr_token), i->expires_at_ms}};
    }
  } else if (auto* d = std::get_if<SasReport>(&report)) {
    if (a.phase == Phase::sas_ready) {
      a.phase = Phase::awaiting_decision;
      out = Settled{session, std::move(d->display)};
    }
  }
  (void)reply->send(out ? Answer::proceed : Answer::refused);
  co_return out;
}

asio::awaitable<void> Engine::handle(Settled s) {
  const auto now = clock_.monotonic();
  drop_expired(now);
  if (auto* phase = std::get_if<Phase>(&s.what)) {
    // Some phases have no public state and pass without an event.
    if (auto state = published_state(*phase)) ports_.publish(StateChanged{s.session, *state});
    co_return;
  }
  if (auto* ready = std::get_if<InviteText>(&s.what)) {
    ports_.publish(InviteReady{s.session, std::move(ready->qr_token), ready->expires_at_ms});
    co_return;
  }
  if (auto* display = std::get_if<RawDisplay>(&s.what)) {
    ports_.publish(SasReady{s.session, std::move(*display)});
    co_return;
  }
  auto& outcome = std::get<Outcome>(s.what);
  std::optional<JoinTarget> target;
  // Taken only when it belongs to this session, and cleared at once so that automatic_join is free
  // to start another.
  if (join_target_ && join_target_->session == s.session) {
    target = std::move(join_target_);
    join_target_.reset();
  }
  if (auto* reason = std::get_if<Reason>(&outcome)) {
    // Only a mismatch or a cancellation of a join that needed approval holds the peer back. After
    // other failures it is limited by recent_joins_ alone.
    if (target && target->state == JoinState::needs_approval &&
        (*reason == Reason::sas_mismatch || *reason == Reason::cancelled))
      join_hold_back_[target->peer] = now + kHoldBack;
    ports_.publish(Failed{s.session, *reason});
    co_return;
  }
  ports_.pairing_completed(s.session, std::get<Completed>(outcome));
  if (!target) co_return;
  switch (target->state) {
    // Schedules another round for the members still unpaired. The chain goes on after each success
    // and stops when none are left or an attempt fails.
    case JoinState::account: account_join_at_ = now + kAccountJoinSettle; break;
    // The user approved this device here, so the others have yet to hear of it.
    case JoinState::needs_approval: co_await ports_.introduce_new_device(target->peer); break;
    case JoinState::introduced:
    // The introduction has served its purpose. Left in place, the peer would count as introduced
    // but no longer unpaired, and automatic_join would keep asking for a refresh until it expired.
    case JoinState::automatic: co_await ports_.consume_introduction(target->peer); break;
  }
}

// ---- stop and switch ----

asio::awaitable<void> Engine::stop_attempt() {
  if (!attempt_) co_return;
  Attempt a = std::move(*attempt_);
  attempt_.reset();
  a.cancel->raise();
  // Its reports are discarded: a fresh channel takes the old one's place, so that the runner's
  // outcome never waits for room that nobody makes.
  auto tx_rx = async::mpsc::channel<AttemptReport>(kReportCapacity);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  reports_tx_.emplace(std::move(tx));
  reports_rx_.emplace(std::move(rx));
  (void)co_await a.runner.join();
  // Kept until the runner has ended, so that the flow is stopped by the cancel signal and not by a
  // decision channel closing under it.
  a.decision.reset();
}

// Switching off ends the attempt properly before reset_state empties the slot. Held back, recent
// and tried peers are forgotten with each switch.
asio::awaitable<void> Engine::set_enabled(bool enabled) {
  if (!enabled && enabled_) co_await stop_attempt();
  reset_state();
  enabled_ = enabled;
}

// ---- the wait ----

asio::awaitable<void> run_loop(Engine& engine, LoopSources src) {
  using Clock = std::chrono::steady_clock;
  // Already due, so the first tick comes without a wait once the engine is enabled.
  auto next_tick = Clock::now();
  bool foreground_open = true;
  // A source that was not supplied gets an empty channel, because select_fair needs an object in
  // each place; its branch is switched off below.
  auto no_join_tx_no_joins = async::mpsc::channel<IncomingJoin>(1);
  auto& no_joins = no_join_tx_no_joins.second;
  auto& joins = src.joins ? *src.joins : no_joins;
  auto no_intro_tx_no_introductions = async::mpsc::channel<IncomingIntroduction>(1);
  auto& no_introductions = no_intro_tx_no_introductions.second;
  auto& introductions = src.introductions ? *src.introductions : no_introductions;
  for (;;) {
    if (src.shutdown.is_cancelled()) break;
    // While disabled, only the shutdown and the inbox take part in the wait.
    const bool on = engine.enabled();
    // The shutdown, the inbox and the tick come first; without one of them ready, every source
    // takes part in a wait that starts at a random one, so that no event source starves.
    auto first = co_await async::select(src.shutdown, src.inbox, async::when(on, async::Deadline{next_tick}),
                                        async::Deadline{Clock::time_point{}});
    std::optional<std::optional<Command>> command;
    bool tick = false;
    if (first.index() == 0) break;
    if (first.index() == 1) command.emplace(std::move(std::get<1>(first)));
    if (first.index() == 2) tick = true;
    // The fourth entry is a deadline at the clock's epoch, long past, so the first select does not
    // block. Reaching it means that none of the three before it was ready.
    if (first.index() == 3) {
      // Used only when there is no joins channel: the wait then ends after this time and the loop
      // starts over.
      auto idle = async::Deadline{Clock::now() + kListenerRetry};
      // Both deadlines are read afresh on each turn, since the calls made below set and clear
      // them.
      auto join_at = engine.account_join_at();
      auto background = engine.background_deadline();
      auto r = co_await async::select_fair(
          src.shutdown, src.inbox, async::when(on, async::Deadline{next_tick}), async::when(on, engine.reports()),
          async::when(on && src.joins != nullptr, joins), async::when(on && !src.joins, idle),
          async::when(on && src.introductions != nullptr, introductions),
          async::when(on && join_at.has_value(), async::Deadline{join_at.value_or(Clock::time_point{})}),
          async::when(on && foreground_open, src.foreground),
          async::when(on && background.has_value(), async::Deadline{background.value_or(Clock::time_point{})}));
      switch (r.index()) {
        case 0: co_await engine.stop_attempt(); co_return;
        case 1: command.emplace(std::move(std::get<1>(r))); break;
        case 2: tick = true; break;
        case 3: {
          auto& report = std::get<3>(r);
          if (!report) continue;
          auto settled = co_await engine.settle(std::move(*report));
          // Published before another source is read, so events keep the order in which the reports
          // were settled.
          if (settled) co_await engine.handle(std::move(*settled));
          continue;
        }
        case 4: {
          auto& join = std::get<4>(r);
          if (join) co_await engine.incoming_join(std::move(*join));
          continue;
        }
        case 5: continue;
        case 6: {
          auto& intro = std::get<6>(r);
          if (intro) co_await engine.incoming_introduction(std::move(*intro));
          continue;
        }
        case 7: co_await engine.account_join_due(); continue;
        case 8:
          if (!std::get<8>(r)) {
            // The source has ended and would be ready on each turn, so its branch is taken out of
            // the wait.
            foreground_open = false;
          } else {
            engine.foreground_changed();
          }
          continue;
        case 9: engine.background_deadline_passed(); continue;
      }
    }
    if (command) {
      // An empty command means the inbox was closed, which ends the loop like a shutdown does.
      if (!*command) break;
      co_await engine.command(std::move(**command));
    } else if (tick) {
      // Counted from now and not from the missed deadline, so a long handler is followed by one
      // tick and not by a burst of them.
      next_tick = Clock::now() + kTickPeriod;
      co_await engine.tick();
    }
  }
  co_await engine.stop_attempt();
}

}  // namespace korvane::pairing_service
