// The MLS worker: one task owns the device's MLS state and executes requests one at a time.
//
// Clients reach it only through a Handle: every operation builds a request that carries its own
// one-shot reply, offers it to its lane without waiting (a full lane answers Busy at once, a
// closed one Unavailable), and waits for the reply at most the handle's time limit, counted from
// the moment the request was queued (TimedOut; the worker may still run it later and its answer
// is then discarded). A reply sender dropped without an answer reads as Unavailable.
//
// Two lanes: the main lane for every kind but group sends and transfers, which go on the bulk
// lane. The loop is biased: the shutdown token first, then the main lane, then the bulk lane.
// After a Stop (or the main lane closing) the bulk lane is closed and what it still holds is run,
// unless the shutdown token is cancelled meanwhile.
//
// Around every request: a handler runs under the shutdown token (cancelling it abandons the
// handler at its current await without a reply); a handler that fails may have left the
// in-memory state ahead of the store, so, as the request's rebuild rule says, the state is
// rebuilt from the store before the failure is replied (Failure::State when the rebuild fails).
// When that rebuild fails the state is marked unreliable: every later request first retries the
// rebuild, and a state-changing request is refused with Failure::State while it keeps failing.
#pragma once

#include <korvane/mls/error.hpp>

#include <async/cancel.hpp>
#include <async/mpsc.hpp>
#include <async/oneshot.hpp>
#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace korvane::mls_worker {

// The request kinds with their fixed tag values.
enum class Kind : uint8_t {
  Content = 0,
  Complete = 1,
  Join = 2,
  Setup = 3,
  GroupSend = 4,
  Transfer = 5,
  Refused = 6,
  KeyRefresh = 7,
  Forget = 8,
  PairingBootstrap = 9,
  PairingRelease = 10,
  SessionControl = 11,
  Stop = 12,
};

enum class Lane { Main, Bulk };
constexpr Lane lane_of(Kind k) { return (k == Kind::GroupSend || k == Kind::Transfer) ? Lane::Bulk : Lane::Main; }

inline constexpr size_t kLaneCapacity = 32;
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

// Which failures of a request are replied only after the state was rebuilt from the store.
enum class Rebuild {
  Always,            // every failure
  UnlessInputFault,  // all but Invalid, MlsFailed and Snapshot, which left nothing ahead of the store
  Never,             // failures are replied at once
};
constexpr Rebuild rebuild_rule(Kind k) {
  switch (k) {
    case Kind::Setup:
    case Kind::Complete:
    case Kind::Join:
    case Kind::PairingBootstrap: return Rebuild::Always;
    case Kind::Forget:
    case Kind::PairingRelease: return Rebuild::Never;
    default: return Rebuild::UnlessInputFault;
  }
}
constexpr bool rebuilds(Rebuild rule, Failure f) {
  switch (rule) {
    case Rebuild::Always: return true;
    case Rebuild::Never: return false;
    case Rebuild::UnlessInputFault: return f != Failure::Invalid && f != Failure::MlsFailed && f != Failure::Snapshot;
  }
  return true;
}

template <class State>
struct Body {
  virtual ~Body() = default;
  // Runs the handler and replies, except for a failure held back for the rebuild, which it
  // answers instead.
  virtual asio::awaitable<std::optional<Failure>> run(State& state) = 0;
  // Answers the failure (without running the handler, or after the rebuild).
  virtual void refuse(Failure f) = 0;
};

template <class State>
struct Request {
  Kind kind = Kind::Stop;
  bool changes_state = true;
  std::unique_ptr<Body<State>> body;  // empty for Stop
};

// Rebuilds the state from the store: a fresh state, or the failure of the rebuild.
template <class State>
using Reload = std::function<asio::awaitable<Result<State>>()>;

template <class State>
class Handle {
 public:
  Handle(async::mpsc::Sender<Request<State>> main, async::mpsc::Sender<Request<State>> bulk,
         std::chrono::steady_clock::duration timeout)
      : main_(std::move(main)), bulk_(std::move(bulk)), timeout_(timeout) {}

  std::chrono::steady_clock::duration request_timeout() const { return timeout_; }

  // Puts a request of `kind` whose handler is `handler(State&) -> awaitable<Result<T>>` on its
  // lane and waits for the answer.
  // The rebuild rule is the kind's unless given.
  template <class T, class Handler>
  asio::awaitable<Result<T>> call(Kind kind, Handler handler, bool changes_state = true,
                                  std::optional<Rebuild> rule = std::nullopt) const {
    auto [tx, rx] = async::oneshot::channel<Result<T>>();
    auto queued = offer<T>(kind, std::move(handler), std::move(tx), changes_state, rule.value_or(rebuild_rule(kind)));
    if (!queued) co_return base::unexpected(queued.error());
    auto recv = rx.recv();
    auto got = co_await async::with_timeout(std::move(recv), timeout_);
    if (!got) co_return base::unexpected(Failure::TimedOut);
    if (!*got) co_return base::unexpected(Failure::Unavailable);
    co_return std::move(**got);
  }

  // Queues a Stop, waiting for room on the main lane.
  asio::awaitable<Result<void>> send_stop() const {
    Request<State> stop;
    auto sent = co_await main_.send(std::move(stop));
    if (!sent) co_return base::unexpected(Failure::Unavailable);
    co_return Result<void>{};
  }

 private:
  template <class T, class Handler>
  struct Impl final : Body<State> {
    Impl(Handler h, async::oneshot::Sender<Result<T>> r, Rebuild rule)
        : handler(std::move(h)), reply(std::move(r)), rule(rule) {}
    asio::awaitable<std::optional<Failure>> run(State& state) override {
      Result<T> answer = co_await handler(state);
      if (!answer && rebuilds(rule, answer.error())) co_return answer.error();
      (void)reply.send(std::move(answer));
      co_return std::nullopt;
    }
    void refuse(Failure f) override { (void)reply.send(base::unexpected(f)); }
    Handler handler;
    async::oneshot::Sender<Result<T>> reply;
    Rebuild rule;
  };

  template <class T, class Handler>
  Result<void> offer(Kind kind, Handler handler, async::oneshot::Sender<Result<T>> reply, bool changes_state,
                     Rebuild rule) const {
    Request<State> req;
    req.kind = kind;
    req.changes_state = changes_state;
    req.body = std::make_unique<Impl<T, Handler>>(std::move(handler), std::move(reply), rule);
    auto& lane = lane_of(kind) == Lane::Bulk ? bulk_ : main_;
    auto sent = lane.try_send(std::move(req));
    if (sent) return {};
    return base::unexpected(sent.error() == async::ChannelError::Full ? Failure::Busy : Failure::Unavailable);
  }

  mutable async::mpsc::Sender<Request<State>> main_;
  mutable async::mpsc::Sender<Request<State>> bulk_;
  std::chrono::steady_clock::duration timeout_;
};

// The worker's task with the state it owns.
template <class State>
class Loop {
 public:
  Loop(State state, Reload<State> reload, async::mpsc::Receiver<Request<State>> main,
       async::mpsc::Receiver<Request<State>> bulk, async::CancelToken shutdown, async::CancelToken exit)
      : state_(std::move(state)), reload_(std::move(reload)), main_(std::move(main)), bulk_(std::move(bulk)),
        shutdown_(std::move(shutdown)), exit_(std::move(exit)) {}

  asio::awaitable<void> run() {
    struct ExitGuard {
      async::CancelToken token;
      ~ExitGuard() { token.cancel(); }
    } guard{exit_};
    bool bulk_open = true;
    for (;;) {
      auto next = co_await async::select(shutdown_, main_, async::when(bulk_open, bulk_));
      if (next.index() == 0) co_return;  // shutdown: no drain
      if (next.index() == 1) {
        auto& item = std::get<1>(next);
        if (!item) break;  // main lane closed
        if (!co_await dispatch(std::move(*item))) break;
      } else {
        auto& item = std::get<2>(next);
        if (!item) {
          bulk_open = false;
          continue;
        }
        if (!co_await dispatch(std::move(*item))) break;
      }
    }
    // Drain: the bulk lane takes nothing new but what it holds is still run.
    bulk_.close();
    for (;;) {
      auto item = bulk_.try_recv();
      if (!item) co_return;
      if (shutdown_.is_cancelled()) co_return;  // dropping it answers Unavailable
      (void)co_await dispatch(std::move(*item));
    }
  }

  const State& state() const { return state_; }
  bool dirty() const { return dirty_; }

 private:
  // Runs one request; false ends the normal loop.
  asio::awaitable<bool> dispatch(Request<State> req) {
    if (req.kind == Kind::Stop || !req.body) co_return false;
    if (dirty_) co_await rebuild();
    if (dirty_ && req.changes_state) {
      req.body->refuse(Failure::State);
      co_return true;
    }
    auto run = req.body->run(state_);
    auto held = co_await async::with_cancel(shutdown_, std::move(run));
    if (!held) co_return false;  // abandoned: the reply sender goes without an answer
    if (*held) {
      co_await rebuild();
      req.body->refuse(dirty_ ? Failure::State : **held);
    }
    co_return true;
  }

  asio::awaitable<void> rebuild() {
    if (!reload_) co_return;
    auto fresh = co_await reload_();
    if (fresh) {
      state_ = std::move(*fresh);
      dirty_ = false;
    } else {
      dirty_ = true;
    }
  }

  State state_;
  Reload<State> reload_;
  async::mpsc::Receiver<Request<State>> main_;
  async::mpsc::Receiver<Request<State>> bulk_;
  async::CancelToken shutdown_;
  async::CancelToken exit_;
  bool dirty_ = false;
};

template <class State>
struct Worker {
  async::CancelToken shutdown;
  async::CancelToken exit;
  async::JoinHandle<void> task;
  Handle<State> handle;
};

// Creates both lanes (a capacity of 0 counts as 1) and starts the worker task on ex.
template <class State, class Executor>
Worker<State> spawn_worker(const Executor& ex, State state, Reload<State> reload, size_t capacity = kLaneCapacity,
                           std::chrono::steady_clock::duration timeout = kRequestTimeout) {
  if (capacity == 0) capacity = 1;
  auto [main_tx, main_rx] = async::mpsc::channel<Request<State>>(capacity);
  auto [bulk_tx, bulk_rx] = async::mpsc::channel<Request<State>>(capacity);
  async::CancelToken shutdown;
  async::CancelToken exit;
  auto loop = std::make_shared<Loop<State>>(std::move(state), std::move(reload), std::move(main_rx),
                                            std::move(bulk_rx), shutdown, exit);
  auto body = [](std::shared_ptr<Loop<State>> l) -> asio::awaitable<void> { co_await l->run(); };
  auto task = async::spawn(ex, body(std::move(loop)));
  return Worker<State>{shutdown, exit, std::move(task), Handle<State>(std::move(main_tx), std::move(bulk_tx), timeout)};
}

// Queues a Stop (waiting for room) and waits for the worker task to end.
template <class State>
asio::awaitable<void> stop(Worker<State>& worker) {
  (void)co_await worker.handle.send_stop();
  (void)co_await worker.task.join();
}

}  // namespace korvane::mls_worker
