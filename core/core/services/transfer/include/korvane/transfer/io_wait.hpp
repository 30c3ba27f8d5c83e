// Waiting, on an engine's own thread, for a request that must run on the components' executor
// (the messaging worker's and the transport's requests are awaited there).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

namespace korvane::transfer {

inline constexpr std::chrono::seconds kIoWaitLimit{30};

// Runs the request on io and waits for its result; none when it has not finished within the
// limit (the executor no longer runs) or ended with an exception. The request must own what it
// uses: it may outlive the wait.
template <class T>
std::optional<T> wait_on(const asio::any_io_executor& io, std::function<asio::awaitable<T>()> request) {
  auto done = asio::co_spawn(
      io, [request = std::move(request)]() -> asio::awaitable<T> { co_return co_await request(); }, asio::use_future);
  if (done.wait_for(kIoWaitLimit) != std::future_status::ready) return std::nullopt;
  try {
    return done.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace korvane::transfer
