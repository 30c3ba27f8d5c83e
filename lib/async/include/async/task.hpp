// Spawned tasks and their join handles.
//
// spawn(ex, coroutine) starts the coroutine on a strand of ex (so that the task, its wake-ups and
// its cancellations never run at the same time, even on a multi-threaded context) and returns a
// JoinHandle. join() yields the task's value, or JoinError Aborted (abort() was called and the
// task ended at one of its awaits), or JoinError Panicked ("ended by panic", with the text of
// the escaped exception as the cause). Dropping a JoinHandle leaves the task running. A task whose
// context is destroyed before it ended is joined as Aborted ("runtime gone").
//
// abort() may be called from any thread: it raises terminal cancellation in the task, which ends
// the await the task is suspended on, or its next one, with asio::system_error(operation_aborted).
#pragma once

#include <async/detail/wait.hpp>
#include <async/errors.hpp>

#include <base/result.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

namespace async {

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskState {
  explicit TaskState(asio::any_io_executor e) : ex(std::move(e)) {}

  HeldExecutor ex;                      // the task's strand, let go with its context
  asio::cancellation_signal signal;     // emitted only on the strand
  std::optional<Stored<T>> value;       // written on the strand before the end
  bool ended_on_strand = false;         // read and written only on the strand
  std::atomic<bool> abort_requested{false};

  std::mutex mu;
  std::optional<base::Result<T, JoinError>> outcome;
  bool done = false;
  WaitQueue joiners;

  void finish(std::exception_ptr e) {
    ended_on_strand = true;
    std::optional<base::Result<T, JoinError>> out;
    if (!e && value) {
      if constexpr (std::is_void_v<T>) out.emplace();
      else out.emplace(std::move(*value));
    } else if (abort_requested.load()) {
      out.emplace(base::unexpected(JoinError(JoinErrorKind::Aborted)));
    } else {
      std::string text = "unknown exception";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        text = x.what();
      } catch (...) {
      }
      out.emplace(base::unexpected(JoinError(JoinErrorKind::Panicked, std::move(text))));
    }
    std::lock_guard lock(mu);
    outcome = std::move(out);
    done = true;
    joiners.wake_all();
  }

  // The task went away without ending (its context was destroyed first): joiners get Aborted.
  void abandon() {
    std::lock_guard lock(mu);
    if (done) return;
    outcome.emplace(base::unexpected(JoinError(JoinErrorKind::Aborted, "runtime gone")));
    done = true;
    joiners.wake_all();
  }
};

// The task's completion handler. Destroyed without having run, it tells the joiners.
template <class T>
struct TaskEnd {
  std::shared_ptr<TaskState<T>> st;

  explicit TaskEnd(std::shared_ptr<TaskState<T>> s) : st(std::move(s)) {}
  TaskEnd(TaskEnd&&) noexcept = default;
  TaskEnd& operator=(TaskEnd&&) = delete;
  ~TaskEnd() {
    if (st) st->abandon();
  }
  void operator()(std::exception_ptr e) {
    auto s = std::move(st);
    s->finish(std::move(e));
  }
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> st) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    st->value.emplace();
  } else {
    st->value.emplace(co_await std::move(task));
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Waits for the task's end and yields its outcome. Call it once.
  asio::awaitable<base::Result<T, JoinError>> join() {
    auto st = st_;
    co_await detail::wait_until(st, st->mu, st->joiners, [s = st.get()] { return s->done; });
    co_return take();
  }

  // The outcome, if the task has ended (taken: call it, or join(), once).
  std::optional<base::Result<T, JoinError>> try_join() {
    std::lock_guard lock(st_->mu);
    if (!st_->done) return std::nullopt;
    return take_locked();
  }

  // Asks the task to stop at its current or next await. Thread-safe; no effect once it ended or
  // once its context has shut down.
  void abort() {
    st_->abort_requested.store(true);
    st_->ex.post([st = st_] {
      if (!st->ended_on_strand) st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    std::lock_guard lock(st_->mu);
    return st_->done;
  }

  // Completes once the task has ended, taking nothing; select() uses it.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    auto st = st_;
    return detail::async_wait(st, st->mu, st->joiners, [s = st.get()] { return s->done; },
                              std::forward<Token>(token));
  }

 private:
  template <class U, class E>
  friend JoinHandle<U> spawn(const E& ex, asio::awaitable<U> task);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  base::Result<T, JoinError> take() {
    std::lock_guard lock(st_->mu);
    return take_locked();
  }
  base::Result<T, JoinError> take_locked() {
    if (!st_->outcome) return base::unexpected(JoinError(JoinErrorKind::Aborted, "already joined"));
    auto out = std::move(*st_->outcome);
    st_->outcome.reset();
    return out;
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

namespace detail {

// The executor under any strands `ex` is wrapped in. A task spawned from inside another task is
// handed that task's strand; a strand made on top of it would queue the new task behind its
// parent (and behind every other task spawned from there), so the new strand is made on the
// executor beneath.
template <class X>
const X* executor_as(const asio::any_io_executor& ex) {
  // any_io_executor::target() casts without checking the type.
  return ex.target_type() == typeid(X) ? ex.target<X>() : nullptr;
}

inline asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  if (auto* s = executor_as<asio::strand<asio::any_io_executor>>(ex)) return unstranded(s->get_inner_executor());
  if (auto* s = executor_as<asio::strand<asio::io_context::executor_type>>(ex))
    return asio::any_io_executor(s->get_inner_executor());
  return ex;
}

}  // namespace detail

// Starts `task` on a new strand of the executor `ex` (of the executor beneath, when `ex` is itself
// a strand).
template <class T, class E>
JoinHandle<T> spawn(const E& ex, asio::awaitable<T> task) {
  asio::any_io_executor strand = asio::make_strand(detail::unstranded(asio::any_io_executor(ex)));
  auto st = std::make_shared<detail::TaskState<T>>(strand);
  asio::co_spawn(strand, detail::run_task<T>(std::move(task), st),
                 asio::bind_cancellation_slot(st->signal.slot(), detail::TaskEnd<T>(st)));
  return JoinHandle<T>(st);
}

// Starts `task` on a new strand of an execution context such as asio::io_context.
template <class T, class Ctx>
  requires std::is_convertible_v<Ctx&, asio::execution_context&>
JoinHandle<T> spawn(Ctx& ctx, asio::awaitable<T> task) {
  return spawn(ctx.get_executor(), std::move(task));
}

}  // namespace async
