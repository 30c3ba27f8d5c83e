#include <async/blocking.hpp>
#include <async/mpsc.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support.hpp"

namespace {

using async::JoinError;
using async::JoinErrorKind;
using namespace std::chrono_literals;

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<int> boom() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}
asio::awaitable<void> nothing() { co_return; }

TEST(Task, JoinYieldsValueOrPanic) {
  asio::io_context io;
  auto ok = async::spawn(io, answer());
  auto bad = async::spawn(io, boom());
  auto v = async::spawn(io, nothing());
  auto [a, b, c] = async_test::run(io, [](auto ok, auto bad, auto v) -> asio::awaitable<std::tuple<base::Result<int, JoinError>, base::Result<int, JoinError>, base::Result<void, JoinError>>> {
    auto a = co_await ok.join();
    auto b = co_await bad.join();
    auto c = co_await v.join();
    co_return std::tuple{std::move(a), std::move(b), std::move(c)};
  }(std::move(ok), std::move(bad), std::move(v)));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 42);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, JoinErrorKind::Panicked);
  EXPECT_EQ(b.error().cause, "boom");
  EXPECT_EQ(b.error().message(), "ended by panic: boom");
  EXPECT_TRUE(c);
}

// abort() ends the task at the await it is suspended on, or at its next one, wherever it is
// called from; after the task has ended it changes nothing.
TEST(Task, AbortReportsAborted) {
  enum class Where { SuspendedOnRecv, BusyBetweenAwaits, FromOtherThread, AfterEnd };
  for (auto where : {Where::SuspendedOnRecv, Where::BusyBetweenAwaits, Where::FromOtherThread, Where::AfterEnd}) {
    SCOPED_TRACE(static_cast<int>(where));
    asio::io_context io;
    auto [tx, rx] = async::mpsc::channel<int>(1);
    std::atomic<bool> reached_end{false};
    std::atomic<bool> started{false};
    auto task = [](async::mpsc::Receiver<int> rx, Where where, std::atomic<bool>& started,
                   std::atomic<bool>& reached_end) -> asio::awaitable<int> {
      started = true;
      if (where == Where::AfterEnd) co_return 7;
      if (where == Where::BusyBetweenAwaits) {
        // keeps yielding without a cancellable wait until the abort has been raised
        for (int i = 0; i < 100; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      auto v = co_await rx.recv();
      reached_end = true;
      co_return v.value_or(-1);
    };
    auto h = async::spawn(io, task(std::move(rx), where, started, reached_end));
    auto r = async_test::run(io, [](async::JoinHandle<int> h, Where where, std::atomic<bool>& started) -> asio::awaitable<base::Result<int, JoinError>> {
      auto ex = co_await asio::this_coro::executor;
      while (!started) co_await asio::post(ex, asio::use_awaitable);
      if (where == Where::AfterEnd) {
        while (!h.is_finished()) co_await asio::post(ex, asio::use_awaitable);
      }
      if (where == Where::FromOtherThread) {
        std::thread([&h] { h.abort(); }).join();
      } else {
        h.abort();
      }
      co_return co_await h.join();
    }(std::move(h), where, started));
    if (where == Where::AfterEnd) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, JoinErrorKind::Aborted);
      EXPECT_FALSE(reached_end);
    }
  }
}

// The shutdown shape: wait for a task with a deadline, abort it when the deadline passes, then
// join it. A join cut short by the deadline leaves the outcome to a later join.
TEST(Task, JoinWithDeadlineThenAbort) {
  asio::io_context io;
  auto h = async::spawn(io, []() -> asio::awaitable<int> {
    co_await async::sleep_for(1h);
    co_return 1;
  }());
  auto out = async_test::run(io, [](async::JoinHandle<int> h) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    auto first = co_await async::with_timeout(h.join(), 5ms);
    out.push_back(!first && first.error() == async::TimeoutError::TimedOut);
    out.push_back(h.is_finished());
    h.abort();
    auto second = co_await h.join();
    out.push_back(!second && second.error().kind == JoinErrorKind::Aborted);
    co_return out;
  }(std::move(h)));
  EXPECT_EQ(out, (std::vector<int>{1, 0, 1}));
}

// Tasks spawned on a context run by several threads still see their aborts and panics.
TEST(Task, ManyTasksOnThreadPool) {
  asio::io_context io;
  auto [tx, rx] = async::mpsc::channel<int>(1);
  std::vector<async::JoinHandle<int>> waiting;
  std::vector<async::JoinHandle<int>> panicking;
  auto forever = [](async::mpsc::Sender<int>) -> asio::awaitable<int> {
    co_await async::sleep_for(1h);
    co_return 0;
  };
  for (int i = 0; i < 50; ++i) waiting.push_back(async::spawn(io, forever(tx)));
  for (int i = 0; i < 50; ++i) panicking.push_back(async::spawn(io, boom()));
  auto outcome = async_test::run(io, [](std::vector<async::JoinHandle<int>>& waiting,
                                        std::vector<async::JoinHandle<int>>& panicking) -> asio::awaitable<std::pair<int, int>> {
    for (auto& h : waiting) h.abort();
    int aborted = 0, panicked = 0;
    for (auto& h : waiting) aborted += !(co_await h.join()) ? 1 : 0;
    for (auto& h : panicking) {
      auto r = co_await h.join();
      panicked += (!r && r.error().kind == JoinErrorKind::Panicked) ? 1 : 0;
    }
    co_return std::pair{aborted, panicked};
  }(waiting, panicking), 4);
  EXPECT_EQ(outcome, std::make_pair(50, 50));
}

// Tasks spawned from inside a task get strands of their own: on a pool of threads two of them can
// run at the same moment instead of queueing behind their parent's strand.
TEST(Task, TasksSpawnedFromATaskRunSideBySide) {
  asio::io_context io;
  std::atomic<int> arrived{0};
  // Each child lets its parent go on, then waits without yielding its thread until the other one
  // has started too.
  auto child = [](std::atomic<int>* arrived) -> asio::awaitable<bool> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    arrived->fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (arrived->load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    co_return arrived->load() == 2;
  };
  auto parent = [](std::atomic<int>* arrived, auto child) -> asio::awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto a = async::spawn(ex, child(arrived));
    auto b = async::spawn(ex, child(arrived));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair{ra && *ra, rb && *rb};
  };
  auto task = async::spawn(io, parent(&arrived, child));
  auto both = async_test::run(io, [](async::JoinHandle<std::pair<bool, bool>>& t) -> asio::awaitable<std::pair<bool, bool>> {
    auto r = co_await t.join();
    co_return r ? *r : std::pair{false, false};
  }(task), 4);
  EXPECT_EQ(both, std::make_pair(true, true));
}

// Blocking work on a pool while the caller's one thread goes on: a ticker beside the await keeps
// its pace, and the value or the exception of the work arrives back on the caller's executor.
TEST(RunBlocking, TheCallersThreadRunsOnAndTheOutcomeComesBack) {
  asio::io_context io;
  asio::thread_pool pool{1};
  auto [value, failure, ticks, longest] = async_test::run(io, [](asio::any_io_executor blocking)
      -> asio::awaitable<std::tuple<int, std::string, int, std::chrono::steady_clock::duration>> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> done{false};
    auto ticker = async::spawn(ex, [](std::atomic<bool>& d) -> asio::awaitable<std::pair<int, std::chrono::steady_clock::duration>> {
      int n = 0;
      std::chrono::steady_clock::duration longest{};
      auto last = std::chrono::steady_clock::now();
      while (!d.load()) {
        co_await async::sleep_for(10ms);
        auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - last);
        last = now;
        ++n;
      }
      co_return std::pair{n, longest};
    }(done));
    const auto caller = std::this_thread::get_id();
    int v = co_await async::run_blocking(blocking, [caller] {
      std::this_thread::sleep_for(300ms);
      return std::this_thread::get_id() == caller ? -1 : 7;
    });
    EXPECT_TRUE(ex == co_await asio::this_coro::executor);
    std::string what;
    try {
      co_await async::run_blocking(blocking, []() -> void { throw std::runtime_error("gone"); });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    done = true;
    auto [n, longest] = (co_await ticker.join()).value();
    co_return std::tuple{v, what, n, longest};
  }(pool.get_executor()));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(failure, "gone");
  EXPECT_GE(ticks, 10);
  EXPECT_LT(longest, 100ms);
}

// Without a pool the work runs in place, on the caller's thread, and its value or exception comes
// back the same way.
TEST(RunBlocking, WithoutAPoolTheWorkRunsOnTheCallersThread) {
  asio::io_context io;
  auto [same, failure] = async_test::run(io, []() -> asio::awaitable<std::pair<bool, std::string>> {
    const auto caller = std::this_thread::get_id();
    bool here = co_await async::run_blocking({}, [caller] { return std::this_thread::get_id() == caller; });
    std::string what;
    try {
      co_await async::run_blocking({}, []() -> void { throw std::runtime_error("gone"); });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    co_return std::pair{here, what};
  }());
  EXPECT_TRUE(same);
  EXPECT_EQ(failure, "gone");
}

}  // namespace
