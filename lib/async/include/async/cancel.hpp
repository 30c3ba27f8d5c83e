// Cancellation tokens arranged in a tree.
//
// A CancelToken is a cheap, copyable handle; copies share one state. cancel() is thread-safe and
// idempotent and also cancels every child made with child() (at any depth); cancelling a child
// leaves its parent alone. A child of an already cancelled token starts cancelled.
//
// Coroutines meet a token in three ways: co_await token.cancelled() (returns once cancelled),
// with_cancel(token, awaitable) (runs the awaitable and cuts it short at whatever it awaits when
// the token is cancelled, yielding Cancelled), and select(), where a token is one of the sources.
#pragma once

#include <async/detail/guarded.hpp>
#include <async/detail/wait.hpp>
#include <async/errors.hpp>

#include <base/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace async {

namespace detail {

struct CancelState {
  std::mutex mu;
  bool cancelled = false;
  std::vector<std::weak_ptr<CancelState>> children;
  std::size_t prune_at = 16;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_callback = 1;
  WaitQueue waiters;
};

}  // namespace detail

class CancelToken {
 public:
  // Removes its callback from the token when destroyed (unless the callback already ran).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancelToken;
    Registration(std::weak_ptr<detail::CancelState> st, std::uint64_t id) : st_(std::move(st)), id_(id) {}
    std::weak_ptr<detail::CancelState> st_;
    std::uint64_t id_ = 0;
  };

  // A new root token.
  CancelToken();

  // A token that is cancelled together with this one (and can be cancelled on its own).
  CancelToken child() const;

  void cancel() const;
  bool is_cancelled() const;

  // Runs f once, when the token is cancelled, on the thread that cancels it; at once (on this
  // thread) when it already is. f must not block.
  [[nodiscard]] Registration on_cancel(std::function<void()> f) const;

  // Returns once the token is cancelled.
  asio::awaitable<void> cancelled() const {
    auto st = st_;
    co_await detail::wait_until(st, st->mu, st->waiters, [s = st.get()] { return s->cancelled; });
  }

  // Completes once the token is cancelled; select() uses it.
  template <class Token>
  auto async_wait_ready(Token&& token) const {
    auto st = st_;
    return detail::async_wait(st, st->mu, st->waiters, [s = st.get()] { return s->cancelled; },
                              std::forward<Token>(token));
  }

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::CancelState> st_;
};

// Runs `aw`; when `token` is cancelled first, cancels it (its current await ends with
// operation_aborted) and yields Cancelled. A value it produced before that took effect is kept.
// A token cancelled beforehand gives Cancelled without starting `aw`.
template <class T>
asio::awaitable<base::Result<T, CancelError>> with_cancel(const CancelToken& token, asio::awaitable<T> aw) {
  if (token.is_cancelled()) co_return base::unexpected(CancelError::Cancelled);
  CancelToken tok = token;
  auto arm = [tok](const asio::any_io_executor& ex, const std::shared_ptr<detail::Guarded<T>>& g) {
    auto held = std::make_shared<detail::HeldExecutor>(ex);
    return tok.on_cancel([held, g] { held->post([g] { g->fire(); }); });
  };
  auto r = co_await detail::run_guarded<T>(std::move(aw), arm);
  if (!r) co_return base::unexpected(CancelError::Cancelled);
  if constexpr (std::is_void_v<T>) {
    co_return base::Result<void, CancelError>{};
  } else {
    co_return std::move(*r);
  }
}

}  // namespace async
