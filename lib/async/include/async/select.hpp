// Select: wait for the first of several sources. select() is biased (the order given decides
// among ready sources); select_fair() checks them from a starting point chosen at random on every
// check, so that no source can starve the others.
//
//   auto r = co_await async::select(commands, events, token, async::after(1s));
//   switch (r.index()) { case 0: ... std::get<0>(r) ... }
//
// Sources and what their alternative holds:
//   mpsc::Receiver<T>&       std::optional<T> (nullopt: closed and drained)
//   broadcast::Receiver<T>&  base::Result<T, broadcast::RecvError>
//   watch::Receiver<T>&      base::Result<void, ChannelError> (a newer version, now seen; or Closed)
//   oneshot::Receiver<T>&    base::Result<T, ChannelError>
//   JoinHandle<T>&           base::Result<T, JoinError>
//   CancelToken              std::monostate (cancelled)
//   Deadline                 std::monostate (passed)
//   when(cond, source)       as the source; when cond is false the source is left out of this
//                            select (a closed channel, say, or a timer that is not wanted now)
//   a source of one's own S& anything with `std::optional<V> poll()` (ready now: take it) and
//                            `void wait(handler)` (calls handler(std::error_code) once poll() may
//                            succeed, or when cancelled through the handler's cancellation slot);
//                            its alternative holds V
//
// Every source is first checked in order without waiting; the first one ready wins, so an earlier
// source always beats a later one that is ready too. When none is ready the select waits for any
// of them to become ready, cancels the other waits, and checks again in order. Waiting takes
// nothing from a source, so a source that loses keeps its item for the next call: nothing is
// lost. Cancelling the caller ends the select with operation_aborted and takes nothing.
//
// The caller should run on a strand or a single-threaded context (spawn() gives a strand).
#pragma once

#include <async/broadcast.hpp>
#include <async/cancel.hpp>
#include <async/mpsc.hpp>
#include <async/oneshot.hpp>
#include <async/task.hpp>
#include <async/time.hpp>
#include <async/watch.hpp>

#include <array>
#include <cstddef>
#include <concepts>
#include <random>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace async {

namespace detail {

template <class T>
struct MpscSource {
  mpsc::Receiver<T>* rx;
  std::optional<std::optional<T>> poll() {
    auto r = rx->try_recv();
    if (r) return std::optional<T>(std::move(r).value());
    if (r.error() == ChannelError::Closed) return std::optional<T>();
    return std::nullopt;
  }
  template <class H>
  void wait(H&& h) { rx->async_wait_ready(std::forward<H>(h)); }
};

template <class T>
struct BroadcastSource {
  broadcast::Receiver<T>* rx;
  std::optional<base::Result<T, broadcast::RecvError>> poll() {
    auto r = rx->try_recv();
    if (!r && r.error().kind == broadcast::RecvErrorKind::Empty) return std::nullopt;
    return r;
  }
  template <class H>
  void wait(H&& h) { rx->async_wait_ready(std::forward<H>(h)); }
};

template <class T>
struct WatchSource {
  watch::Receiver<T>* rx;
  std::optional<base::Result<void, ChannelError>> poll() {
    auto r = rx->try_changed();
    if (!r && r.error() == ChannelError::Empty) return std::nullopt;
    return r;
  }
  template <class H>
  void wait(H&& h) { rx->async_wait_ready(std::forward<H>(h)); }
};

template <class T>
struct OneshotSource {
  oneshot::Receiver<T>* rx;
  std::optional<base::Result<T, ChannelError>> poll() {
    auto r = rx->try_recv();
    if (!r && r.error() == ChannelError::Empty) return std::nullopt;
    return r;
  }
  template <class H>
  void wait(H&& h) { rx->async_wait_ready(std::forward<H>(h)); }
};

template <class T>
struct JoinSource {
  JoinHandle<T>* h;
  std::optional<base::Result<T, JoinError>> poll() { return h->try_join(); }
  template <class H>
  void wait(H&& handler) { h->async_wait_ready(std::forward<H>(handler)); }
};

struct CancelSource {
  CancelToken token;
  std::optional<std::monostate> poll() {
    if (token.is_cancelled()) return std::monostate{};
    return std::nullopt;
  }
  template <class H>
  void wait(H&& h) { token.async_wait_ready(std::forward<H>(h)); }
};

struct DeadlineSource {
  Clock::time_point when;
  std::optional<asio::steady_timer> timer;
  std::optional<std::monostate> poll() {
    if (Clock::now() >= when) return std::monostate{};
    return std::nullopt;
  }
  template <class H>
  void wait(H&& h) {
    timer.emplace(asio::get_associated_executor(h), when);
    timer->async_wait(std::forward<H>(h));
  }
};

// A source that is switched off: never ready; its wait ends only by cancellation.
template <class S>
struct WhenSource {
  struct Never {
    std::mutex mu;
    WaitQueue q;
  };
  bool enabled;
  S inner;
  std::shared_ptr<Never> never = std::make_shared<Never>();

  decltype(std::declval<S&>().poll()) poll() {
    if (!enabled) return std::nullopt;
    return inner.poll();
  }
  template <class H>
  void wait(H&& h) {
    if (enabled) inner.wait(std::forward<H>(h));
    else start_wait(never, never->mu, never->q, [] { return false; }, std::forward<H>(h));
  }
};

}  // namespace detail

template <class A>
struct When {
  bool enabled;
  A arg;  // a reference for receivers, a copy for tokens and deadlines
};

// A select() source that takes part only when `enabled` is true.
template <class A>
When<A> when(bool enabled, A&& arg) {
  return When<A>{enabled, std::forward<A>(arg)};
}

namespace detail {

template <class T> MpscSource<T> make_source(mpsc::Receiver<T>& rx) { return {&rx}; }
template <class T> BroadcastSource<T> make_source(broadcast::Receiver<T>& rx) { return {&rx}; }
template <class T> WatchSource<T> make_source(watch::Receiver<T>& rx) { return {&rx}; }
template <class T> OneshotSource<T> make_source(oneshot::Receiver<T>& rx) { return {&rx}; }
template <class T> JoinSource<T> make_source(JoinHandle<T>& h) { return {&h}; }
inline CancelSource make_source(const CancelToken& t) { return {t}; }
inline DeadlineSource make_source(Deadline d) { return {d.when, std::nullopt}; }
// A source of the caller's own, referred to.
template <class S>
concept OwnSource = requires(S& s) {
  { s.poll().has_value() } -> std::convertible_to<bool>;
};

template <class S>
struct RefSource {
  S* s;
  auto poll() { return s->poll(); }
  template <class H>
  void wait(H&& h) { s->wait(std::forward<H>(h)); }
};

template <class S>
  requires OwnSource<S>
RefSource<S> make_source(S& s) { return {&s}; }
template <class A>
auto make_source(When<A>& w) {
  using Inner = decltype(make_source(w.arg));
  return WhenSource<Inner>{w.enabled, make_source(w.arg)};
}

template <class S>
using source_value_t = typename decltype(std::declval<S&>().poll())::value_type;

// Waits, on the caller's executor, until one of several readiness waits completes, then
// cancels the others and completes once all of them have ended.
template <std::size_t N, class Handler>
class AnyReady : public std::enable_shared_from_this<AnyReady<N, Handler>> {
 public:
  explicit AnyReady(Handler h) : handler_(std::move(h)) {}

  template <class Sources, std::size_t... Is>
  void start(const asio::any_io_executor& ex, Sources& sources, std::index_sequence<Is...>) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<Forward>(this);
    auto self = this->shared_from_this();
    (std::get<Is>(sources).wait(asio::bind_cancellation_slot(
         signals_[Is].slot(), asio::bind_executor(ex, [self](std::error_code) { self->done(Is); }))),
     ...);
  }

 private:
  struct Forward {
    AnyReady* op;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      op->outer_cancelled_ = true;
      op->cancel_all_but(N);
    }
  };

  void cancel_all_but(std::size_t keep) {
    if (decided_) return;
    decided_ = true;
    for (std::size_t j = 0; j < N; ++j)
      if (j != keep) signals_[j].emit(asio::cancellation_type::terminal);
  }

  void done(std::size_t i) {
    cancel_all_but(i);
    if (--pending_ != 0) return;
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    Handler h(std::move(handler_));
    std::error_code ec;
    if (outer_cancelled_) ec = asio::error::operation_aborted;
    std::move(h)(ec);
  }

  Handler handler_;
  std::array<asio::cancellation_signal, N> signals_;
  std::size_t pending_ = N;
  bool decided_ = false;
  bool outer_cancelled_ = false;
};

template <class Sources, std::size_t... Is>
asio::awaitable<void> wait_any_ready(Sources& sources, std::index_sequence<Is...> seq) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&ex, &sources, seq](auto handler) {
        using Op = AnyReady<sizeof...(Is), decltype(handler)>;
        std::make_shared<Op>(std::move(handler))->start(ex, sources, seq);
      },
      asio::use_awaitable);
}

template <class Variant, std::size_t I, class Sources>
bool poll_one(Sources& sources, std::optional<Variant>& out) {
  auto v = std::get<I>(sources).poll();
  if (!v) return false;
  out.emplace(std::in_place_index<I>, std::move(*v));
  return true;
}

// Polls the sources in order, beginning with source `start` and wrapping around.
template <class Variant, class Sources, std::size_t... Is>
void poll_from(Sources& sources, std::size_t start, std::optional<Variant>& out, std::index_sequence<Is...>) {
  constexpr std::size_t n = sizeof...(Is);
  // First pass: the sources from `start` on; second pass: those before it.
  ((Is >= start && !out && poll_one<Variant, Is>(sources, out)), ...);
  ((Is < start && !out && poll_one<Variant, Is>(sources, out)), ...);
  (void)n;
}

inline std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

template <class Variant, bool Fair, class... Sources>
asio::awaitable<Variant> select_loop(std::tuple<Sources...> sources) {
  constexpr auto seq = std::index_sequence_for<Sources...>{};
  for (;;) {
    std::optional<Variant> out;
    poll_from<Variant>(sources, Fair ? random_start(sizeof...(Sources)) : 0, out, seq);
    if (out) co_return std::move(*out);
    co_await wait_any_ready(sources, seq);
  }
}

}  // namespace detail

// Receivers and join handles are referred to, and must outlive the select; tokens and deadlines
// are copied.
template <class... Args>
auto select(Args&&... args) {
  using Variant = std::variant<detail::source_value_t<decltype(detail::make_source(args))>...>;
  return detail::select_loop<Variant, false>(std::make_tuple(detail::make_source(args)...));
}

// As select(), but every check begins at a source chosen at random: among sources that are ready
// together each wins about equally often.
template <class... Args>
auto select_fair(Args&&... args) {
  using Variant = std::variant<detail::source_value_t<decltype(detail::make_source(args))>...>;
  return detail::select_loop<Variant, true>(std::make_tuple(detail::make_source(args)...));
}

}  // namespace async
