// An io_context run by one background thread, and a way to run a coroutine on it to the end.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <future>
#include <optional>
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

// A value the loop's thread hands to the test's thread: written once, then published, so the
// test may read it as soon as has_value() answers true.
template <class T>
class Handoff {
 public:
  Handoff& operator=(T v) {
    value_ = std::move(v);
    ready_.store(true, std::memory_order_release);
    return *this;
  }
  bool has_value() const { return ready_.load(std::memory_order_acquire); }
  void reset() {
    ready_.store(false, std::memory_order_relaxed);
    value_.reset();
  }
  T& operator*() { return *value_; }
  T& value() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace korvane::transport_quic::test
