// Helpers of the tests on a private session bus: a runtime thread with connections to the bus,
// awaitables run to their end from the test thread, and shell commands with their output.
#pragma once

#include <dbus/connection.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace tray_bus_test {

// The output of a shell command, run to its end.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

inline std::string script(const char* name) {
  return std::string(KORVANE_SYSTEM_PYTHON) + " " + KORVANE_TRAY_TESTS_DIR + "/" + name;
}

// An io context on a thread of its own.
struct BusThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};

  ~BusThread() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    work.reset();
    io.stop();
    thread.join();
  }
  std::shared_ptr<dbus::Connection> open() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto c = dbus::Connection::open_address(io.get_executor(), address ? address : "");
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? c.value() : nullptr;
  }
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> aw, std::promise<T>* p) {
    p->set_value(co_await std::move(aw));
  }
  template <class T>
  T wait(asio::awaitable<T> aw) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io, deliver(std::move(aw), &p), asio::detached);
    return f.get();
  }
};

}  // namespace tray_bus_test
