// Waits whose runtime goes away first: the io_context is stopped and destroyed while coroutines are
// suspended in a wait, and only then are the channel ends, tokens and handles woken or dropped.
// Nothing may be posted into the destroyed context (run under the asan preset), and the suspended
// frames must be released with the context, not leaked.
#include <async/async.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Held by a suspended frame: expired once that frame is destroyed.
struct Probe {
  std::shared_ptr<int> held = std::make_shared<int>(0);
  std::weak_ptr<int> watch() const { return held; }
};

// One kind of wait: `start` spawns a task suspended in it and returns what wakes or drops it
// once the context is gone.
struct WaitCase {
  std::string name;
  std::function<std::function<void()>(asio::io_context&, std::shared_ptr<int>)> start;
};

std::vector<WaitCase> wait_cases() {
  std::vector<WaitCase> cases;
  cases.push_back({"MpscRecv", [](asio::io_context& io, std::shared_ptr<int> probe) {
    auto [tx, rx] = async::mpsc::channel<int>(1);
    async::spawn(io, [](async::mpsc::Receiver<int> rx, std::shared_ptr<int>) -> asio::awaitable<void> {
      (void)co_await rx.recv();
    }(std::move(rx), probe));
    auto keep = std::make_shared<async::mpsc::Sender<int>>(std::move(tx));
    return std::function<void()>([keep]() mutable {
      (void)keep->try_send(1);
      keep.reset();  // the last sender: closes the channel
    });
  }});
  cases.push_back({"MpscSendToAFullChannel", [](asio::io_context& io, std::shared_ptr<int> probe) {
    auto [tx, rx] = async::mpsc::channel<int>(1);
    (void)tx.try_send(1);
    async::spawn(io, [](async::mpsc::Sender<int> tx, std::shared_ptr<int>) -> asio::awaitable<void> {
      (void)co_await tx.send(2);
    }(std::move(tx), probe));
    auto keep = std::make_shared<async::mpsc::Receiver<int>>(std::move(rx));
    return std::function<void()>([keep]() mutable {
      (void)keep->try_recv();  // frees a slot
      keep.reset();
    });
  }});
  cases.push_back({"OneshotRecv", [](asio::io_context& io, std::shared_ptr<int> probe) {
    auto [tx, rx] = async::oneshot::channel<int>();
    async::spawn(io, [](async::oneshot::Receiver<int> rx, std::shared_ptr<int>) -> asio::awaitable<void> {
      (void)co_await rx.recv();
    }(std::move(rx), probe));
    auto keep = std::make_shared<async::oneshot::Sender<int>>(std::move(tx));
    return std::function<void()>([keep] { (void)keep->send(1); });
  }});
  cases.push_back({"WatchChanged", [](asio::io_context& io, std::shared_ptr<int> probe) {
    auto [tx, rx] = async::watch::channel<int>(0);
    async::spawn(io, [](async::watch::Receiver<int> rx, std::shared_ptr<int>) -> asio::awaitable<void> {
      (void)co_await rx.changed();
    }(std::move(rx), probe));
    auto keep = std::make_shared<async::watch::Sender<int>>(std::move(tx));
    return std::function<void()>([keep]() mutable {
      keep->send(1);
      keep.reset();
    });
  }});
  cases.push_back({"BroadcastRecv", [](asio::io_context& io, std::shared_ptr<int> probe) {
    auto [tx, rx] = async::broadcast::channel<int>(4);
    async::spawn(io, [](async::broadcast::Receiver<int> rx, std::shared_ptr<int>) -> asio::awaitable<void> {
      (void)co_await rx.recv();
    }(std::move(rx), probe));
    auto keep = std::make_shared<async::broadcast::Sender<int>>(std::move(tx));
    return std::function<void()>([keep]() mutable {
      keep->send(1);
      keep.reset();
    });
  }});
  cases.push_back({"CancelTokenCancelled", [](asio::io_context& io, std::shared_ptr<int> probe) {
    async::CancelToken token;
    async::spawn(io, [](async::CancelToken t, std::shared_ptr<int>) -> asio::awaitable<void> {
      co_await t.cancelled();
    }(token, probe));
    return std::function<void()>([token] { token.cancel(); });
  }});
  cases.push_back({"JoinHandleJoin", [](asio::io_context& io, std::shared_ptr<int> probe) {
    auto [tx, rx] = async::oneshot::channel<int>();
    auto inner = std::make_shared<async::JoinHandle<int>>(
        async::spawn(io, [](async::oneshot::Receiver<int> rx) -> asio::awaitable<int> {
          auto r = co_await rx.recv();
          co_return r ? *r : -1;
        }(std::move(rx))));
    async::spawn(io, [](std::shared_ptr<async::JoinHandle<int>> h, std::shared_ptr<int>) -> asio::awaitable<void> {
      (void)co_await h->join();
    }(inner, probe));
    auto keep = std::make_shared<async::oneshot::Sender<int>>(std::move(tx));
    return std::function<void()>([keep, inner]() mutable {
      (void)keep->send(1);
      inner->abort();
      keep.reset();
      inner.reset();
    });
  }});
  cases.push_back({"SelectOverSeveralSources", [](asio::io_context& io, std::shared_ptr<int> probe) {
    auto [tx, rx] = async::mpsc::channel<int>(1);
    auto [wtx, wrx] = async::watch::channel<int>(0);
    async::CancelToken token;
    async::spawn(io, [](async::mpsc::Receiver<int> rx, async::watch::Receiver<int> wrx, async::CancelToken t,
                        std::shared_ptr<int>) -> asio::awaitable<void> {
      (void)co_await async::select(rx, async::when(false, wrx), t, async::after(1h));
    }(std::move(rx), std::move(wrx), token, probe));
    auto keep = std::make_shared<async::mpsc::Sender<int>>(std::move(tx));
    auto wkeep = std::make_shared<async::watch::Sender<int>>(std::move(wtx));
    return std::function<void()>([keep, wkeep, token]() mutable {
      token.cancel();
      wkeep->send(1);
      (void)keep->try_send(1);
      keep.reset();
      wkeep.reset();
    });
  }});
  cases.push_back({"WithCancelAndWithTimeout", [](asio::io_context& io, std::shared_ptr<int> probe) {
    auto [tx, rx] = async::oneshot::channel<int>();
    async::CancelToken token;
    async::spawn(io, [](async::oneshot::Receiver<int> rx, async::CancelToken t,
                        std::shared_ptr<int>) -> asio::awaitable<void> {
      (void)co_await async::with_cancel(t, async::with_timeout(rx.recv(), 1h));
    }(std::move(rx), token, probe));
    auto keep = std::make_shared<async::oneshot::Sender<int>>(std::move(tx));
    return std::function<void()>([keep, token] {
      token.cancel();
      (void)keep->send(1);
    });
  }});
  return cases;
}

TEST(WaitShutdown, AReceiverWokenAfterItsContextWasDestroyedPostsNothing) {
  // The reported sequence: run, stop, join, destroy the context, then drop the last sender. The
  // receiver is shared with the test, so its wait is still queued when the sender goes.
  Probe probe;
  auto watch = probe.watch();
  std::optional<async::mpsc::Sender<int>> tx;
  std::shared_ptr<async::mpsc::Receiver<int>> rx;
  {
    asio::io_context io;
    auto [s, r] = async::mpsc::channel<int>(4);
    tx.emplace(std::move(s));
    rx = std::make_shared<async::mpsc::Receiver<int>>(std::move(r));
    std::atomic<bool> waiting{false};
    async::spawn(io, [](std::shared_ptr<async::mpsc::Receiver<int>> rx, std::shared_ptr<int>,
                        std::atomic<bool>& waiting) -> asio::awaitable<void> {
      waiting = true;
      while (co_await rx->recv()) {
      }
    }(rx, std::move(probe.held), waiting));
    std::thread runner([&] { io.run(); });
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);  // into the wait
    io.stop();
    runner.join();
  }
  EXPECT_TRUE(watch.expired()) << "the suspended frame was not released with its context";
  ASSERT_TRUE(tx->try_send(1).has_value());  // wakes the queued wait: nothing is posted
  tx.reset();                                // closes the channel: the same
  EXPECT_EQ(rx.use_count(), 1);
  EXPECT_EQ(rx->try_recv().value(), 1);
}

TEST(WaitShutdown, EveryKindOfWaitIsReleasedWithItsContextAndMayBeWokenAfterwards) {
  for (const auto& c : wait_cases()) {
    SCOPED_TRACE(c.name);
    Probe probe;
    auto watch = probe.watch();
    std::function<void()> afterwards;
    {
      asio::io_context io;
      afterwards = c.start(io, std::move(probe.held));
      io.poll();  // runs the task into its wait
      ASSERT_FALSE(watch.expired()) << "the task should be suspended";
      ASSERT_FALSE(io.stopped()) << "a pending wait keeps its context busy";
    }
    EXPECT_TRUE(watch.expired()) << "the suspended frame was not released with its context";
    afterwards();
    afterwards = nullptr;
  }
}

TEST(WaitShutdown, WaitsStillWorkOnAContextThatOutlivesAnother) {
  // Two contexts share a channel: destroying one releases its waiter, the other is still woken.
  auto [tx, rx] = async::broadcast::channel<int>(4);
  auto rx2 = tx.subscribe();
  asio::io_context kept;
  std::optional<int> got;
  async::spawn(kept, [](async::broadcast::Receiver<int> rx, std::optional<int>& got) -> asio::awaitable<void> {
    auto r = co_await rx.recv();
    if (r) got = *r;
  }(std::move(rx2), got));
  kept.poll();
  {
    asio::io_context gone;
    async::spawn(gone, [](async::broadcast::Receiver<int> rx) -> asio::awaitable<void> {
      (void)co_await rx.recv();
    }(std::move(rx)));
    gone.poll();
  }
  tx.send(7);
  kept.run();
  EXPECT_EQ(got, 7);
}

TEST(WaitShutdown, ATaskWhoseContextIsDestroyedIsJoinedAsAborted) {
  // The joiner runs on a context that stays; the task's own context goes away under it.
  asio::io_context kept;
  std::optional<base::Result<int, async::JoinError>> joined;
  std::optional<async::JoinHandle<int>> task;
  auto [tx, rx] = async::oneshot::channel<int>();
  {
    asio::io_context gone;
    task.emplace(async::spawn(gone, [](async::oneshot::Receiver<int> rx) -> asio::awaitable<int> {
      auto r = co_await rx.recv();
      co_return r ? *r : -1;
    }(std::move(rx))));
    gone.poll();
    async::spawn(kept, [](async::JoinHandle<int>& h, auto& out) -> asio::awaitable<void> {
      out.emplace(co_await h.join());
    }(*task, joined));
    kept.poll();
    EXPECT_FALSE(joined.has_value());
  }
  kept.run();
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(joined->error().kind, async::JoinErrorKind::Aborted);
  (void)tx.send(1);  // the task is gone: nobody receives it
}

TEST(WaitShutdown, WakesRacingTheContextsDestructionFromAnotherThread) {
  // A sender thread keeps waking the queue while the context is being destroyed.
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = async::mpsc::channel<int>(2);
    std::atomic<bool> done{false};
    std::thread sender([&, tx = std::move(tx)]() mutable {
      while (!done) {
        (void)tx.try_send(1);
        std::this_thread::yield();
      }
    });
    {
      asio::io_context io;
      async::spawn(io, [](async::mpsc::Receiver<int> rx) -> asio::awaitable<void> {
        while (co_await rx.recv()) {
        }
      }(std::move(rx)));
      std::thread runner([&] { io.run(); });
      std::this_thread::sleep_for(std::chrono::microseconds(200 + 50 * round));
      io.stop();
      runner.join();
    }
    done = true;
    sender.join();
  }
}

}  // namespace
