// Test helpers: run a coroutine to its end on an io_context with several threads, and open
// connections to the private system bus that the test wrapper started.
#pragma once

#include <dbus/connection.hpp>

#include <asio.hpp>

#include <gtest/gtest.h>

#include "../../async/tests/support.hpp"

#include <cstdlib>

namespace dbus_test {

// Open connections keep waits on their sockets, so the context is stopped when the coroutine ends
// rather than left to run out of work.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw, int threads = 4) {
  return async_test::run_on(io, asio::make_strand(io), std::move(aw), threads, async_test::Until::done);
}

// Lets closed connections finish their clean-up on the context.
inline void drain(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  io.restart();
}

inline std::shared_ptr<dbus::Connection> system_bus(asio::io_context& io) {
  auto c = dbus::Connection::open_system(io.get_executor());
  if (!c) {
    ADD_FAILURE() << "no system bus: " << c.error().text();
    return nullptr;
  }
  return c.value();
}

}  // namespace dbus_test

// Fatal checks inside coroutines (gtest's ASSERT_* return void).
#define CO_ASSERT_TRUE(x)                    \
  do {                                       \
    if (!(x)) {                              \
      ADD_FAILURE() << "expected true: " #x; \
      co_return;                             \
    }                                        \
  } while (0)
#define CO_ASSERT_FALSE(x)                    \
  do {                                        \
    if (x) {                                  \
      ADD_FAILURE() << "expected false: " #x; \
      co_return;                              \
    }                                         \
  } while (0)
