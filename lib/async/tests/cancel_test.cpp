#include <async/cancel.hpp>
#include <async/mpsc.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support.hpp"

namespace {

using async::CancelError;
using async::CancelToken;
using namespace std::chrono_literals;

TEST(Cancel, ParentsCancelChildrenNotTheReverse) {
  // root -> a -> a1, root -> b
  struct Case {
    const char* cancel;
    std::string expect;  // cancelled ones among root, a, a1, b
  };
  const Case cases[] = {
      {"root", "1111"},
      {"a", "0110"},
      {"a1", "0010"},
      {"b", "0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel);
    CancelToken root;
    auto a = root.child();
    auto a1 = a.child();
    auto b = root.child();
    std::string which(c.cancel);
    (which == "root" ? root : which == "a" ? a : which == "a1" ? a1 : b).cancel();
    std::string got;
    for (auto* t : {&root, &a, &a1, &b}) got += t->is_cancelled() ? '1' : '0';
    EXPECT_EQ(got, c.expect);
  }
  CancelToken gone;
  gone.cancel();
  gone.cancel();  // idempotent
  EXPECT_TRUE(gone.child().is_cancelled());
  EXPECT_TRUE(gone.child().child().is_cancelled());
}

TEST(Cancel, CallbacksRunOnceUnlessDeregistered) {
  CancelToken t;
  int ran = 0, dropped = 0;
  auto keep = t.on_cancel([&] { ++ran; });
  {
    auto r = t.on_cancel([&] { ++dropped; });
  }
  auto child = t.child();
  auto via_child = child.on_cancel([&] { ++ran; });
  t.cancel();
  t.cancel();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(dropped, 0);
  auto late = t.on_cancel([&] { ++ran; });  // already cancelled: runs at once
  EXPECT_EQ(ran, 3);
}

// Many coroutines wait on children of one token; one cancel from a plain thread wakes them all.
TEST(Cancel, CancelledWakesWaitersAcrossThreads) {
  asio::io_context io;
  CancelToken root;
  std::vector<async::JoinHandle<void>> waiters;
  for (int i = 0; i < 20; ++i) {
    waiters.push_back(async::spawn(io, [](CancelToken t) -> asio::awaitable<void> {
      co_await t.cancelled();
    }(i % 2 ? root.child() : root)));
  }
  std::thread canceller([root] {
    std::this_thread::sleep_for(10ms);
    root.cancel();
  });
  int ok = async_test::run(io, [](std::vector<async::JoinHandle<void>>& ws) -> asio::awaitable<int> {
    int n = 0;
    for (auto& w : ws) n += (co_await w.join()).has_value() ? 1 : 0;
    co_return n;
  }(waiters), 2);
  canceller.join();
  EXPECT_EQ(ok, 20);
}

TEST(Cancel, WithCancelCutsAwaitShort) {
  asio::io_context io;
  auto [tx, rx] = async::mpsc::channel<int>(1);
  CancelToken token;
  std::atomic<bool> started{false};
  auto out = async_test::run(io, [](async::mpsc::Receiver<int>& rx, async::mpsc::Sender<int>& tx, CancelToken token,
                                    std::atomic<bool>& started) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    auto ex = co_await asio::this_coro::executor;
    // A value arriving first is returned.
    (void)tx.try_send(1);
    auto v = co_await async::with_cancel(token, rx.recv());
    out.push_back(v && *v && **v == 1);
    // Cancelled while waiting: Cancelled, and the item sent later is still there.
    asio::post(ex, [token] { token.cancel(); });
    auto c = co_await async::with_cancel(token, rx.recv());
    out.push_back(!c && c.error() == CancelError::Cancelled);
    (void)tx.try_send(2);
    out.push_back(rx.try_recv().value_or(0) == 2);
    // Already cancelled: the awaitable is never started.
    auto never = co_await async::with_cancel(token, [](std::atomic<bool>& s) -> asio::awaitable<void> {
      s = true;
      co_return;
    }(started));
    out.push_back(!never);
    co_return out;
  }(rx, tx, token, started));
  EXPECT_EQ(out, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_FALSE(started);
}

// A service loop under a token: cancelling the token ends it cleanly; aborting the task instead
// ends it as aborted even though it was inside with_cancel.
TEST(Cancel, TokenVersusAbort) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "token");
    asio::io_context io;
    CancelToken token;
    auto h = async::spawn(io, [](CancelToken token) -> asio::awaitable<std::string> {
      auto r = co_await async::with_cancel(token, async::sleep_for(1h));
      co_return r ? "slept" : "cancelled";
    }(token.child()));
    auto r = async_test::run(io, [](async::JoinHandle<std::string> h, CancelToken token, bool abort)
                                     -> asio::awaitable<base::Result<std::string, async::JoinError>> {
      co_await async::sleep_for(2ms);
      if (abort) h.abort(); else token.cancel();
      co_return co_await h.join();
    }(std::move(h), token, abort));
    if (abort) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, async::JoinErrorKind::Aborted);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "cancelled");
    }
  }
}

}  // namespace
