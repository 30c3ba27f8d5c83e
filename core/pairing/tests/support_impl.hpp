/*
 * Runs one coroutine on an io_context until it ends, handing back its value or its exception.
 */
#pragma once

#include <asio/co_spawn.hpp>

#include <exception>

namespace pairing_test {

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, store_into(std::move(op), out), [&](std::exception_ptr e) { failure = e; });
  // An earlier run leaves io stopped, and run would then return at once.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace pairing_test
