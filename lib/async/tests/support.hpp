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

// Runs `aw` on `io` (with `threads` threads) until the context runs out of work; returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw, int threads = 1) {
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
  asio::co_spawn(io, wrapper(std::move(aw), out), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  io.restart();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace async_test
