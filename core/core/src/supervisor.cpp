// The generic run loop of a supervised service.
#include <korvane/core/supervisor.hpp>

#include <async/select.hpp>
#include <async/task.hpp>

#include <asio/this_coro.hpp>

#include <exception>

namespace korvane::supervisor {

namespace {

using services::OpResult;
using services::ServiceContext;
using services::ServiceEvent;

// Shutdown is kept apart from failure because it must end the loop, while a failure goes through
// the restart gate.
enum class OpEnd { ok, failed, shutdown };

// Runs one operation of the service with the shutdown token watched beside it (token first).
// A fault value or an escaping exception is a failure; an abort of the loop's own task ends it.
asio::awaitable<OpEnd> run_op(const async::CancelToken& token, asio::awaitable<OpResult> op) {
  // The exception is stored and dealt with after the handler, because C++ forbids co_await inside
  // a catch block and the cancellation state has to be awaited.
  std::exception_ptr escaped;
  try {
    auto r = co_await async::with_cancel(token, std::move(op));
    // An empty outer result means the token won; a present one holds the operation's own result,
    // which may still be a fault.
    if (!r) co_return OpEnd::shutdown;
    co_return *r ? OpEnd::ok : OpEnd::failed;
  } catch (...) {
    escaped = std::current_exception();
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(escaped);
  co_return OpEnd::failed;
}

// Carries the number of the sleeper that sent it, so the loop can ignore a tick from a sleeper it
// has since replaced.
struct TickFired {
  uint64_t generation;
};

// Runs one service from first build to stop. Each turn waits for one source, acts on it and
// finishes before the next, so calls into the service never overlap and the members need no lock.
// The handlers return false when the loop must end.
class Loop {
 public:
  explicit Loop(RunLoop& l) : l_(l), svc_(*l.service) {}

  asio::awaitable<void> run() {
    ex_ = co_await asio::this_coro::executor;
    auto [tick_tx, tick_rx] = async::mpsc::channel<TickFired>(4);
    tick_tx_.emplace(std::move(tick_tx));
    // Stands in for the events receiver when the context has none or they are switched off. Its
    // sender stays alive here, so the channel doesn't read as closed.
    auto [dummy_tx, dummy_rx] = async::mpsc::channel<ServiceEvent>(1);
    // Already cancelled, so selecting on it completes at once. That turns a pending resume into a
    // source that is ready immediately.
    async::CancelToken ready_now;
    ready_now.cancel();

    ServiceControl control = l_.control.get();
    epoch_ = control.epoch;
    // The first build leaves resume_pending_ false, so resume runs only after a restart or a
    // re-enable, not at the initial start.
    build(!control.disabled);
    publish(ServiceStatus::of(control.disabled ? ServiceStatus::disabled : ServiceStatus::running));

    for (;;) {
      // Fixed for the whole turn, so the choice of sources and the later handling of a message
      // agree on whether the service was running.
      running_at_turn_ = current().code == ServiceStatus::running;
      bool ticking = running_at_turn_ && ctx_->tick.has_value();
      arm_tick(ticking);
      bool events_on = running_at_turn_ && ctx_->events.has_value() && !events_closed_;
      auto& events = events_on ? *ctx_->events : dummy_rx;

      auto sel = co_await async::select(l_.shutdown, async::when(running_at_turn_ && resume_pending_, ready_now),
                                        async::when(control_open_, l_.control), l_.mailbox,
                                        async::when(ticking, tick_rx), async::when(events_on, events));
      bool go_on = true;
      switch (sel.index()) {
        case 0:
          go_on = false;
          break;
        case 1:
          // Cleared before the call, since a failing resume goes through failure(), which sets the
          // flag again for the rebuilt context. Clearing it afterwards would lose that request.
          resume_pending_ = false;
          go_on = co_await operation(svc_.resume(*ctx_));
          break;
        case 2:
          // A closed control source is taken out of the select, and the service carries on with
          // its last settings.
          if (!std::get<2>(sel)) control_open_ = false;
          else go_on = co_await apply_control();
          break;
        case 3: {
          auto& m = std::get<3>(sel);
          if (!m) go_on = false;
          else go_on = co_await take_message(std::move(*m));
          break;
        }
        case 4: {
          auto& fired = std::get<4>(sel);
          // A tick may already sit in the channel when its sleeper is replaced. If sleeper 3 fired
          // but the loop has moved on to 4, the numbers differ and the tick is dropped.
          if (fired && fired->generation == tick_generation_ && ctx_->tick) {
            sleeping_ = false;
            // A failing tick can rebuild the context. Comparing the build count afterwards keeps
            // the old tick from advancing the new context's schedule.
            uint64_t built = builds_;
            go_on = co_await operation(svc_.tick(*ctx_));
            // The schedule moves on only when the context that ticked is still the current one.
            if (go_on && built == builds_ && ctx_->tick) ctx_->tick->taken(l_.env.time->now());
          }
          break;
        }
        case 5: {
          auto& ev = std::get<5>(sel);
          // Closed events are left out of later turns until the next build clears the flag.
          if (!ev) events_closed_ = true;
          else if (ev->fault) go_on = co_await failure();
          else go_on = co_await operation(svc_.on_event(*ctx_, *ev));
          break;
        }
      }
      if (!go_on) break;
    }
    co_await finish();
  }

 private:
  ServiceStatus current() const { return *l_.status.borrow(); }
  void publish(ServiceStatus s) { l_.status.send(s); }

  // The old context is destroyed before the new one is made, so the two never exist together.
  void build(bool enabled) {
    ctx_.reset();
    ctx_.emplace(svc_.build_context(enabled));
    ++builds_;
    events_closed_ = false;
  }

  // Keeps one sleeper task for the tick that is due next, or none.
  void arm_tick(bool ticking) {
    if (!ticking) {
      drop_sleeper();
      return;
    }
    Instant due = ctx_->tick->next_due;
    // Most turns end here: the same due time keeps the running sleeper, so a busy mailbox doesn't
    // restart the wait on every message.
    if (sleeping_ && due == sleeper_due_) return;
    drop_sleeper();
    ++tick_generation_;
    sleeper_due_ = due;
    sleeping_ = true;
    sleeper_.emplace(async::spawn(ex_, sleep_then_fire(l_.env.time, due, *tick_tx_, tick_generation_)));
  }

  // Static, with its own sender and number, so the task holds no pointer to the Loop that spawned
  // it.
  static asio::awaitable<void> sleep_then_fire(core::Time* time, Instant due, async::mpsc::Sender<TickFired> tx,
                                               uint64_t generation) {
    co_await time->sleep_until(due);
    (void)tx.try_send(TickFired{generation});
  }

  void drop_sleeper() {
    if (sleeper_) sleeper_->abort();
    sleeper_.reset();
    sleeping_ = false;
  }

  // Runs resume, tick or on_event; false when the loop must stop.
  asio::awaitable<bool> operation(asio::awaitable<OpResult> op) {
    auto end = co_await run_op(l_.shutdown, std::move(op));
    if (end == OpEnd::shutdown) co_return false;
    if (end == OpEnd::failed) co_return co_await failure();
    co_return true;
  }

  asio::awaitable<bool> take_message(router::ServiceInbox message) {
    if (!running_at_turn_) {
      svc_.reject(*ctx_, std::move(message));
      co_return true;
    }
    std::optional<LaneKey> key;
    if (auto lane = router::lane_name(message)) {
      // A lane name exists only for a peer message, so the get cannot fail. The key is built
      // before the message is moved into the handler and is still needed if that handler fails.
      // Limits apply per sender and lane, so one peer's failures don't block another's.
      key = LaneKey{std::get<router::PeerMessage>(message).sender, std::string(*lane)};
      if (lane_limited(limiter_, *key, l_.env.time->now())) {
        svc_.reject(*ctx_, std::move(message));
        co_return true;
      }
    }
    auto end = co_await run_op(l_.shutdown, svc_.handle(*ctx_, std::move(message)));
    if (end == OpEnd::shutdown) co_return false;
    if (end == OpEnd::failed) {
      // Recorded before failure(), whose backoff wait would otherwise push the recorded time
      // later.
      if (key) record_lane_failure(limiter_, *key, l_.env.time->now());
      co_return co_await failure();
    }
    co_return true;
  }

  // Compares the wanted state with the current one, so a repeated setting does nothing. A failed
  // service is revived only by a new epoch: going from 4 to 5 restarts it, while an unchanged 4
  // leaves it failed.
  asio::awaitable<bool> apply_control() {
    ServiceControl c = l_.control.get();
    uint64_t before = epoch_;
    epoch_ = c.epoch;
    auto s = current().code;
    if (c.disabled) {
      if (s != ServiceStatus::disabled) co_return co_await reset(ServiceStatus::disabled);
    } else if (s == ServiceStatus::disabled) {
      co_return co_await reset(ServiceStatus::running);
    } else if (s == ServiceStatus::failed && c.epoch != before) {
      co_return co_await reset(ServiceStatus::running);
    }
    co_return true;
  }

  // Unlike a restart after failure, this is a requested change: a running service is stopped
  // first, a fault in that stop is ignored, and the failure history is emptied so the service gets
  // its full number of restarts again.
  asio::awaitable<bool> reset(ServiceStatus::Code target) {
    if (running_at_turn_) {
      auto end = co_await run_op(l_.shutdown, svc_.stop(*ctx_));
      if (end == OpEnd::shutdown) co_return false;
    }
    build(target == ServiceStatus::running);
    history_.clear();
    resume_pending_ = target == ServiceStatus::running;
    publish(ServiceStatus::of(target));
    co_return true;
  }

  // The old context stays in place during the backoff, and no message is read until the gate
  // returns. After giving up, a disabled context is built so that later messages can still be
  // rejected.
  asio::awaitable<bool> failure() {
    auto outcome = co_await restart_gate(history_, l_.status, l_.shutdown, l_.env);
    switch (outcome) {
      case GateOutcome::restart:
        build(true);
        resume_pending_ = true;
        publish(ServiceStatus::of(ServiceStatus::running));
        co_return true;
      case GateOutcome::gave_up:
        build(false);
        resume_pending_ = false;
        co_return true;
      case GateOutcome::shutdown:
        co_return false;
    }
    co_return false;
  }

  // Calls stop directly and not through run_op, whose token may already be cancelled and would cut
  // the stop short. A fault or exception from stop is ignored, unless this task itself was
  // cancelled.
  asio::awaitable<void> finish() {
    drop_sleeper();
    if (current().code == ServiceStatus::running) {
      std::exception_ptr ignored;
      try {
        (void)co_await svc_.stop(*ctx_);
      } catch (...) {
        ignored = std::current_exception();
      }
      if (ignored) {
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(ignored);
      }
    }
    publish(ServiceStatus::of(ServiceStatus::stopped));
    ctx_.reset();
  }

  RunLoop& l_;
  services::Service& svc_;
  asio::any_io_executor ex_;
  std::optional<ServiceContext> ctx_;
  FailureHistory history_;
  LaneLimiter limiter_;
  uint64_t epoch_ = 0;
  bool control_open_ = true;
  bool resume_pending_ = false;
  bool running_at_turn_ = false;
  bool events_closed_ = false;
  std::optional<async::mpsc::Sender<TickFired>> tick_tx_;
  std::optional<async::JoinHandle<void>> sleeper_;
  bool sleeping_ = false;
  Instant sleeper_due_{};
  uint64_t tick_generation_ = 0;
  uint64_t builds_ = 0;
};

}  // namespace

// Counts the failure, then either gives up or waits. Failures up to max_restarts lead to a
// restart; the next one publishes failed. The published restarting status carries the count, so a
// second counted failure shows 2.
asio::awaitable<GateOutcome> restart_gate(FailureHistory& history, async::watch::Sender<ServiceStatus>& status,
                                          const async::CancelToken& shutdown, const core::Environment& env) {
  uint32_t n = record_failure(history, env.time->now());
  if (n > max_restarts) {
    status.send(ServiceStatus::of(ServiceStatus::failed));
    co_return GateOutcome::gave_up;
  }
  status.send(ServiceStatus::of(ServiceStatus::restarting, n));
  auto delay = backoff_delay(n);
  auto wait = delay + backoff_jitter(delay, random_u64(*env.random));
  // The wait is watched by the token, so shutdown doesn't have to sit out a long backoff.
  auto slept = co_await async::with_cancel(shutdown, env.time->sleep_until(env.time->now() + wait));
  co_return slept ? GateOutcome::restart : GateOutcome::shutdown;
}

// The RunLoop is taken by value and lives in this coroutine's frame, because Loop keeps only
// references into it.
asio::awaitable<void> run_service(RunLoop loop) {
  Loop l(loop);
  co_await l.run();
}

}  // namespace korvane::supervisor
