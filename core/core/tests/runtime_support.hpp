// Support for the runtime's asynchronous tests: an io_context run by background threads, waiting
// for a condition with a generous limit, a fixed random source and event collection.
#pragma once

#include <korvane/core/event.hpp>
#include <korvane/core/time.hpp>

#include <async/broadcast.hpp>
#include <async/task.hpp>

#include <base/random.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace korvane::testing {

// Runs an io_context on `threads` background threads until destroyed.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { stop(); }
  void stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Waits until pred() holds, at most `limit` of real time; true when it held.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lets background work settle: used only to check that nothing more happens.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Every 8-byte draw yields the same value.
class FixedRandom final : public base::RandomSource {
 public:
  explicit FixedRandom(uint64_t value) : value_(value) {}
  base::Result<void, base::RandomError> fill(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(value_ >> (8 * (7 - (i % 8))));
    return {};
  }

 private:
  uint64_t value_;
};

// Takes every event now available from a receiver, without waiting.
inline std::vector<core::CoreEvent> drain(async::broadcast::Receiver<core::CoreEvent>& rx) {
  std::vector<core::CoreEvent> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r) {
      out.push_back(std::move(*r));
      continue;
    }
    if (r.error().kind == async::broadcast::RecvErrorKind::Lagged) continue;
    return out;
  }
}

inline std::vector<core::CoreErrorCode> error_codes(const std::vector<core::CoreEvent>& events) {
  std::vector<core::CoreErrorCode> out;
  for (const auto& e : events)
    if (auto* err = std::get_if<core::events::Error>(&e)) out.push_back(err->code);
  return out;
}

}  // namespace korvane::testing
