// Sleeping and awaiting with a time limit (steady clock).
#pragma once

#include <async/detail/guarded.hpp>
#include <async/errors.hpp>

#include <base/result.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace async {

using Clock = std::chrono::steady_clock;

// Suspends the calling coroutine until `when`; cancellable like any Asio wait.
inline asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(Clock::duration d) {
  co_await sleep_until(Clock::now() + d);
}

// A point in time as a select() source: ready once it has passed.
struct Deadline {
  Clock::time_point when;
};

inline Deadline after(Clock::duration d) { return Deadline{Clock::now() + d}; }

// Runs `aw` with a time limit: its value, or TimedOut once `limit` has passed (the awaitable is
// then cancelled and waited for). A value produced before the cancellation took effect is kept.
// Cancelling the caller cancels `aw` and ends the caller with operation_aborted.
template <class T>
asio::awaitable<base::Result<T, TimeoutError>> with_timeout(asio::awaitable<T> aw, Clock::duration limit) {
  auto arm = [limit](const asio::any_io_executor& ex, const std::shared_ptr<detail::Guarded<T>>& g) {
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    timer->async_wait([g, timer](std::error_code ec) {
      if (!ec) g->fire();
    });
    struct Disarm {
      std::shared_ptr<asio::steady_timer> timer;
      ~Disarm() { timer->cancel(); }
    };
    return Disarm{std::move(timer)};
  };
  auto r = co_await detail::run_guarded<T>(std::move(aw), arm);
  if (!r) co_return base::unexpected(TimeoutError::TimedOut);
  if constexpr (std::is_void_v<T>) {
    co_return base::Result<void, TimeoutError>{};
  } else {
    co_return std::move(*r);
  }
}

}  // namespace async
