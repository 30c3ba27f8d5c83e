// An io_context run by one background thread, and a way to run a coroutine on it to the end.
#pragma once

// A standard header first: Asio decides on its aligned allocation from the library's
// configuration, and every translation unit must decide alike.
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include <thread>

namespace korvane::transport_quic::test {

class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~Loop() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(io, fulfil(std::move(aw), &done), asio::detached);
    return result.get();
  }

  asio::io_context io;

 private:
  template <class T>
  static asio::awaitable<void> fulfil(asio::awaitable<T> aw, std::promise<T>* done) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      done->set_value();
    } else {
      done->set_value(co_await std::move(aw));
    }
  }

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace korvane::transport_quic::test
