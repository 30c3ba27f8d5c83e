// Test helpers: run a coroutine to completion on an io_context.
#pragma once

#include <asio.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace async_test {

// How long run_on keeps the context running: until it runs out of work, or until the coroutine
// ends (for contexts where open sockets keep waits pending).
enum class Until { out_of_work, done };

// Runs `aw` on `ex`, an executor of `io`, with `threads` threads; returns its value.
template <class T, class Executor>
T run_on(asio::io_context& io, Executor ex, asio::awaitable<T> aw, int threads, Until until) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr failure;
  auto wrapper = [](asio::awaitable<T> a, decltype(out)& o) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      o.emplace(true);
    } else {
      o.emplace(co_await std::move(a));
    }
  };
  asio::co_spawn(ex, wrapper(std::move(aw), out), [&](std::exception_ptr e) {
    failure = e;
    if (until == Until::done) io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  io.restart();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Runs `aw` on `io` (with `threads` threads) until the context runs out of work; returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw, int threads = 1) {
  return run_on(io, io.get_executor(), std::move(aw), threads, Until::out_of_work);
}

}  // namespace async_test
