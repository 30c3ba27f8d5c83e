#include <async/mpsc.hpp>
#include <async/oneshot.hpp>
#include <async/task.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using async::ChannelError;

TEST(Mpsc, TrySendTellsFullFromClosed) {
  enum class Setup { Room, Full, ReceiverDropped, ClosedBySender, ClosedByReceiver, FullThenClosed };
  struct Case {
    const char* name;
    Setup setup;
    bool ok;
    ChannelError err;
  };
  const Case cases[] = {
      {"room", Setup::Room, true, ChannelError::Full},
      {"full", Setup::Full, false, ChannelError::Full},
      {"receiver dropped", Setup::ReceiverDropped, false, ChannelError::Closed},
      {"closed by a sender", Setup::ClosedBySender, false, ChannelError::Closed},
      {"closed by the receiver", Setup::ClosedByReceiver, false, ChannelError::Closed},
      {"full, then closed", Setup::FullThenClosed, false, ChannelError::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx_] = async::mpsc::channel<int>(2);
    std::optional<async::mpsc::Receiver<int>> rx(std::move(rx_));
    switch (c.setup) {
      case Setup::Room: ASSERT_TRUE(tx.try_send(1)); break;
      case Setup::Full:
      case Setup::FullThenClosed:
        ASSERT_TRUE(tx.try_send(1));
        ASSERT_TRUE(tx.try_send(2));
        if (c.setup == Setup::FullThenClosed) rx->close();
        break;
      case Setup::ReceiverDropped: rx.reset(); break;
      case Setup::ClosedBySender: tx.close(); break;
      case Setup::ClosedByReceiver: rx->close(); break;
    }
    auto r = tx.try_send(3);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), c.err);
    }
    EXPECT_EQ(tx.is_closed(), c.setup != Setup::Room && c.setup != Setup::Full);
  }
}

// A sender sees how many items wait: up with each queued item, down with each taken one, and a
// refused item is not counted.
TEST(Mpsc, SenderCountsTheItemsWaiting) {
  auto [tx, rx] = async::mpsc::channel<int>(3);
  auto other = tx;
  EXPECT_EQ(tx.queued(), 0u);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(other.try_send(2));
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_FALSE(tx.try_send(4));
  EXPECT_EQ(tx.queued(), 3u);
  EXPECT_EQ(other.queued(), 3u);
  ASSERT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(tx.queued(), 2u);
  rx.close();
  EXPECT_EQ(tx.queued(), 2u);  // what the receiver still drains
  ASSERT_EQ(*rx.try_recv(), 2);
  ASSERT_EQ(*rx.try_recv(), 3);
  EXPECT_EQ(tx.queued(), 0u);
}

TEST(Mpsc, ZeroCapacityHoldsOne) {
  auto [tx, rx] = async::mpsc::channel<int>(0);
  EXPECT_TRUE(tx.try_send(1));
  auto r = tx.try_send(2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ChannelError::Full);
}

TEST(Mpsc, ReceiverDrainsInOrderAfterLastSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = async::mpsc::channel<std::string>(8);
  {
    auto tx2 = tx;  // a second sender keeps the channel open
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx2.try_send(std::to_string(i)));
    auto dropped = std::move(tx);  // the first sender goes away
  }
  auto got = async_test::run(io, [](async::mpsc::Receiver<std::string>& rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  auto again = rx.try_recv();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ChannelError::Closed);
}

TEST(Mpsc, TryRecvEmptyWhileOpen) {
  auto [tx, rx] = async::mpsc::channel<int>(1);
  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ChannelError::Empty);
}

// A coroutine sender waits for room and continues as soon as the receiver takes an item.
TEST(Mpsc, AwaitedSendWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = async::mpsc::channel<int>(1);
  std::atomic<int> sent{0};
  auto producer = async::spawn(io, [](async::mpsc::Sender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await tx.send(i);
      if (!r) co_return;
      ++sent;
    }
  }(tx, sent));
  auto consumer = [](async::mpsc::Receiver<int>& rx, std::atomic<int>& sent,
                     async::JoinHandle<void> producer) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen_sent;
    std::vector<int> items;
    // Let the producer fill the single slot and block.
    for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen_sent.push_back(sent.load());
    while (items.size() < 3) items.push_back(*co_await rx.recv());
    (void)co_await producer.join();
    items.push_back(seen_sent[0]);
    co_return items;
  };
  auto out = async_test::run(io, consumer(rx, sent, std::move(producer)));
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 1}));  // only one send completed before the first recv
}

TEST(Mpsc, BlockedSendSeesCloseWhenReceiverGoes) {
  asio::io_context io;
  auto [tx, rx_] = async::mpsc::channel<int>(1);
  auto rx = std::make_unique<async::mpsc::Receiver<int>>(std::move(rx_));
  ASSERT_TRUE(tx.try_send(0));
  auto sender = async::spawn(io, [](async::mpsc::Sender<int> tx) -> asio::awaitable<base::Result<void, ChannelError>> {
    co_return co_await tx.send(1);
  }(tx));
  std::thread dropper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rx.reset();
  });
  auto r = async_test::run(io, [](async::JoinHandle<base::Result<void, ChannelError>> h) -> asio::awaitable<base::Result<void, ChannelError>> {
    auto j = co_await h.join();
    co_return std::move(j).value();
  }(std::move(sender)));
  dropper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ChannelError::Closed);
}

// Items left in the queue are destroyed when the receiver goes, so reply senders inside them
// are released and their callers learn it at once.
TEST(Mpsc, DroppedReceiverReleasesQueuedItems) {
  auto [tx, rx_] = async::mpsc::channel<async::oneshot::Sender<int>>(4);
  auto rx = std::make_unique<async::mpsc::Receiver<async::oneshot::Sender<int>>>(std::move(rx_));
  auto [reply_tx, reply_rx] = async::oneshot::channel<int>();
  ASSERT_TRUE(tx.try_send(std::move(reply_tx)));
  EXPECT_EQ(reply_rx.try_recv().error(), ChannelError::Empty);
  rx.reset();
  EXPECT_EQ(reply_rx.try_recv().error(), ChannelError::Closed);
}

// Plain threads and coroutines on a multi-threaded context feed one coroutine consumer through a
// small channel; every item arrives once and each producer's items arrive in its order.
TEST(Mpsc, ManyProducersThreadsAndCoroutines) {
  constexpr int kThreads = 4, kCoroutines = 4, kPerProducer = 2000;
  asio::io_context io;
  auto [tx, rx] = async::mpsc::channel<std::pair<int, int>>(4);

  std::vector<async::JoinHandle<void>> producers;
  for (int p = 0; p < kCoroutines; ++p) {
    producers.push_back(async::spawn(io, [](async::mpsc::Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto r = co_await tx.send({p, i});
        if (!r) throw std::runtime_error("send failed");
      }
    }(tx, p)));
  }
  std::vector<std::thread> threads;
  for (int p = kCoroutines; p < kCoroutines + kThreads; ++p) {
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        if (!tx.blocking_send({p, i})) return;
      }
    });
  }
  { auto gone = std::move(tx); }

  auto consumer = [](async::mpsc::Receiver<std::pair<int, int>>& rx) -> asio::awaitable<std::map<int, int>> {
    std::map<int, int> next;  // producer -> next expected index
    while (auto v = co_await rx.recv()) {
      auto [p, i] = *v;
      if (next[p] != i) throw std::runtime_error("out of order");
      next[p] = i + 1;
    }
    co_return next;
  };
  auto next = async_test::run(io, consumer(rx), 3);
  for (auto& t : threads) t.join();
  ASSERT_EQ(next.size(), static_cast<size_t>(kThreads + kCoroutines));
  for (auto [p, n] : next) EXPECT_EQ(n, kPerProducer) << "producer " << p;
  for (auto& h : producers) EXPECT_TRUE(h.try_join().value());
}

// A worker thread serves requests with a timed wait, replying through one-shots to coroutine
// callers: the shape of a thread that owns a resource.
struct Request {
  int x;
  async::oneshot::Sender<int> reply;
};

asio::awaitable<int> client(async::mpsc::Sender<Request> tx) {
  int sum = 0;
  for (int i = 1; i <= 50; ++i) {
    auto [reply_tx, reply_rx] = async::oneshot::channel<int>();
    // Named first: g++ 12 destroys a brace-initialised aggregate temporary inside a co_await
    // expression twice.
    Request req{i, std::move(reply_tx)};
    auto sent = co_await tx.send(std::move(req));
    if (!sent) co_return -1;
    auto v = co_await reply_rx.recv();
    sum += v.value();
  }
  co_return sum;
}

TEST(Mpsc, ThreadWorkerRepliesToCoroutines) {
  asio::io_context io;
  auto [tx, rx] = async::mpsc::channel<Request>(2);
  std::atomic<int> idle_wakes{0};
  std::thread worker([rx = std::move(rx), &idle_wakes]() mutable {
    for (;;) {
      auto r = rx.blocking_recv_for(std::chrono::milliseconds(5));
      if (!r) {
        if (r.error() == ChannelError::Closed) return;
        ++idle_wakes;
        continue;
      }
      (void)r->reply.send(r->x * 2);
    }
  });
  int total = async_test::run(io, [](async::mpsc::Sender<Request> tx) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto a = async::spawn(ex, client(tx));
    auto b = async::spawn(ex, client(tx));
    { auto gone = std::move(tx); }  // the clients hold the last senders; the worker ends after them
    int s = 0;
    for (auto* h : {&a, &b}) {
      auto r = co_await h->join();
      if (!r) throw std::runtime_error(r.error().message());
      s += *r;
    }
    co_return s;
  }(std::move(tx)), 2);
  worker.join();
  EXPECT_EQ(total, 2 * 2550);
}

}  // namespace

namespace {

// An unbounded channel takes far more than any bounded default without Full, in order, and
// still closes when its receiver goes.
TEST(Mpsc, UnboundedNeverFull) {
  auto [tx, rx_] = async::mpsc::unbounded_channel<int>();
  std::optional<async::mpsc::Receiver<int>> rx(std::move(rx_));
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(tx.try_send(i).has_value()) << i;
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(rx->try_recv().value(), i);
  rx.reset();
  auto r = tx.try_send(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChannelError::Closed);
}

}  // namespace
