// Blocking work awaited from a coroutine.
//
// run_blocking(pool, f) runs f() on `pool`, an executor whose threads are kept for blocking calls
// (an asio::thread_pool's, say), and resumes the awaiting coroutine on its own executor with f's
// value, or with the exception f threw. The thread the coroutine runs on stays free meanwhile.
// f always runs to its end: cancelling the awaiting coroutine does not interrupt it, the await
// ends once f has returned, and a bound on f's time is f's own business. Without a pool (an empty
// executor) f runs in place, on the awaiting coroutine's thread.
#pragma once

#include <asio.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace async {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F f) {
  using T = std::invoke_result_t<F&>;
  if (!pool) co_return f();
  // The work is named before the await: g++ 12 destroys a closure built inside a co_await
  // expression twice.
  if constexpr (std::is_void_v<T>) {
    auto work = [f = std::move(f)]() mutable -> asio::awaitable<void> {
      f();
      co_return;
    };
    co_await asio::co_spawn(std::move(pool), std::move(work), asio::use_awaitable);
  } else {
    // Asio default-constructs a co_spawn's value before it is set: an optional carries any type.
    auto work = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<T>> { co_return f(); };
    auto value = co_await asio::co_spawn(std::move(pool), std::move(work), asio::use_awaitable);
    co_return std::move(*value);
  }
}

}  // namespace async
