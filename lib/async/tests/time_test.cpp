#include <async/mpsc.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "support.hpp"

namespace {

using async::TimeoutError;
using namespace std::chrono_literals;

TEST(Timeout, ValueOrTimedOut) {
  asio::io_context io;
  auto [tx, rx] = async::mpsc::channel<int>(1);
  auto out = async_test::run(io, [](async::mpsc::Receiver<int>& rx, async::mpsc::Sender<int>& tx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    auto start = async::Clock::now();
    auto r = co_await async::with_timeout(rx.recv(), 20ms);
    out.push_back(!r && r.error() == TimeoutError::TimedOut);
    out.push_back(async::Clock::now() - start >= 20ms);
    // The cancelled recv took nothing: an item sent now is the next one received.
    (void)tx.try_send(5);
    auto again = co_await async::with_timeout(rx.recv(), 10s);
    out.push_back(again && *again && **again == 5);
    auto v = co_await async::with_timeout(async::sleep_for(1ms), 10s);
    out.push_back(v.has_value());
    co_return out;
  }(rx, tx));
  EXPECT_EQ(out, (std::vector<int>{1, 1, 1, 1}));
}

// A value the awaitable produced is returned even when the limit ran out meanwhile.
TEST(Timeout, ValueProducedDespiteCancellationIsKept) {
  asio::io_context io;
  auto r = async_test::run(io, []() -> asio::awaitable<base::Result<int, TimeoutError>> {
    co_return co_await async::with_timeout([]() -> asio::awaitable<int> {
      try {
        co_await async::sleep_for(1h);
      } catch (const std::system_error&) {
      }
      co_return 7;
    }(), 5ms);
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

// An exception inside the limited awaitable is not a timeout: it reaches the task's join.
TEST(Timeout, PanicInsidePropagates) {
  asio::io_context io;
  auto h = async::spawn(io, []() -> asio::awaitable<int> {
    auto r = co_await async::with_timeout([]() -> asio::awaitable<int> {
      co_await async::sleep_for(1ms);
      throw std::logic_error("bad state");
    }(), 10s);
    co_return r.value();
  }());
  auto r = async_test::run(io, [](async::JoinHandle<int> h) -> asio::awaitable<base::Result<int, async::JoinError>> {
    co_return co_await h.join();
  }(std::move(h)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ended by panic: bad state");
}

// Aborting a task cancels the awaitable it waits on under a time limit, and the task ends as
// aborted rather than timed out.
TEST(Timeout, AbortReachesLimitedAwait) {
  asio::io_context io;
  auto [tx, rx] = async::mpsc::channel<int>(1);
  auto h = async::spawn(io, [](async::mpsc::Receiver<int> rx) -> asio::awaitable<int> {
    auto r = co_await async::with_timeout(rx.recv(), 1h);
    co_return r ? 1 : 2;
  }(std::move(rx)));
  auto r = async_test::run(io, [](async::JoinHandle<int> h) -> asio::awaitable<base::Result<int, async::JoinError>> {
    co_await async::sleep_for(5ms);
    h.abort();
    co_return co_await h.join();
  }(std::move(h)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, async::JoinErrorKind::Aborted);
}

}  // namespace
