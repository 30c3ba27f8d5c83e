/*
 * Tests of the one-shot channel, which carries a single value from one sender to one receiver. The
 * first two check, without waiting, which error each side gets once the other is gone or the value
 * is used up. The last two pair a plain thread with a coroutine, once with the coroutine waiting
 * and once with the thread waiting.
 */
#include <async/oneshot.hpp>
#include <async/task.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support.hpp"

namespace {

using async::ChannelError;

TEST(Oneshot, TryRecvStates) {
  enum class Step { Nothing, Send, DropSender, SendThenTake };
  struct Case {
    const char* name;
    Step step;
    std::optional<std::string> value;
    ChannelError err;
  };
  // err is compared only in rows without a value, so the one in the "sent" row has no effect.
  const Case cases[] = {
      {"not yet sent", Step::Nothing, std::nullopt, ChannelError::Empty},
      {"sent", Step::Send, "hi", ChannelError::Empty},
      {"sender dropped unsent", Step::DropSender, std::nullopt, ChannelError::Closed},
      {"already taken", Step::SendThenTake, std::nullopt, ChannelError::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx_, rx] = async::oneshot::channel<std::string>();
    // Held in an optional so that a step can destroy the sender while the receiver lives on.
    std::optional<async::oneshot::Sender<std::string>> tx(std::move(tx_));
    switch (c.step) {
      case Step::Nothing: break;
      case Step::Send: ASSERT_TRUE(tx->send("hi")); break;
      case Step::DropSender: tx.reset(); break;
      case Step::SendThenTake:
        ASSERT_TRUE(tx->send("hi"));
        // This takes the value, so the try_recv() after the switch finds the channel spent and
        // must report Closed rather than Empty.
        ASSERT_TRUE(rx.try_recv());
        break;
    }
    auto r = rx.try_recv();
    if (c.value) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.err);
    }
  }
}

TEST(Oneshot, SendAfterReceiverGoneIsClosed) {
  auto [tx, rx_] = async::oneshot::channel<int>();
  auto rx = std::make_unique<async::oneshot::Receiver<int>>(std::move(rx_));
  EXPECT_FALSE(tx.is_closed());
  rx.reset();
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ChannelError::Closed);
  // A used sender cannot send twice.
  auto [tx2, rx2] = async::oneshot::channel<int>();
  ASSERT_TRUE(tx2.send(1));
  // The receiver is still alive here, so Closed comes from the sender being used up, not from a
  // missing peer.
  EXPECT_EQ(tx2.send(2).error(), ChannelError::Closed);
}

// A plain thread answers (or drops the sender) while a coroutine waits.
TEST(Oneshot, ReplyFromPlainThread) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered" : "dropped");
    asio::io_context io;
    auto [tx, rx] = async::oneshot::channel<std::string>();
    std::thread worker([tx = std::move(tx), answer]() mutable {
      // The pause gives the coroutine time to be waiting already, so the reply or the drop has to
      // wake it.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (answer) (void)tx.send("done");
      // otherwise tx is dropped unsent when the thread ends
    });
    auto r = async_test::run(io, [](async::oneshot::Receiver<std::string>& rx) -> asio::awaitable<base::Result<std::string, ChannelError>> {
      co_return co_await rx.recv();
    }(rx));
    worker.join();
    if (answer) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "done");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ChannelError::Closed);
    }
  }
}

// A plain thread waits while a coroutine answers.
TEST(Oneshot, BlockingRecvOnThread) {
  asio::io_context io;
  auto [tx, rx] = async::oneshot::channel<int>();
  // Written by the waiter thread and read only after join(), which orders the two accesses without
  // a lock. The optional is needed because there is no result until blocking_recv() returns.
  std::optional<base::Result<int, ChannelError>> got;
  std::thread waiter([&, rx = std::move(rx)]() mutable { got.emplace(rx.blocking_recv()); });
  async_test::run(io, [](async::oneshot::Sender<int> tx) -> asio::awaitable<void> {
    // Goes through the executor once before sending, so the value comes from a resumed coroutine
    // rather than from its first step.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    (void)tx.send(42);
  }(std::move(tx)));
  waiter.join();
  // The outer check is that the thread stored a result, the inner one that the result is a value
  // and not an error.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 42);
}

}  // namespace
