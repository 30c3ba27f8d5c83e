/*
 * Tests of the broadcast channel's promise that a receiver which falls behind loses the oldest
 * events but is told how many. The first tests send before reading and use drain() to flatten
 * values and lags into one comparable list. The later ones read from coroutines while a plain
 * thread sends, and rely on the last sender going away to end the read loops.
 */
#include <async/broadcast.hpp>
#include <async/task.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using async::broadcast::RecvError;
using async::broadcast::RecvErrorKind;

// Reads everything available without waiting: values, with each lag written as -missed.
std::vector<int64_t> drain(async::broadcast::Receiver<int>& rx) {
  std::vector<int64_t> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r) {
      out.push_back(*r);
    } else if (r.error().kind == RecvErrorKind::Lagged) {
      out.push_back(-static_cast<int64_t>(r.error().missed));
    } else {
      return out;
    }
  }
}

TEST(Broadcast, SlowReceiverLearnsHowManyItMissed) {
  struct Case {
    size_t capacity;
    int sent;
    std::vector<int64_t> seen;
  };
  // The missed count is events sent minus slots held, and reading resumes at the oldest event
  // kept: with 16 slots and 40 sent, 24 are lost and the next value is 24.
  const Case cases[] = {
      {4, 3, {0, 1, 2}},
      {4, 4, {0, 1, 2, 3}},
      {4, 5, {-1, 1, 2, 3, 4}},
      {3, 6, {-2, 2, 3, 4, 5}},  // 3 is rounded up to 4
      {1, 3, {-2, 2}},
      {0, 2, {-1, 1}},           // 0 holds one
      {16, 40, {-24, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto [tx, rx] = async::broadcast::channel<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
    EXPECT_EQ(drain(rx), c.seen);
  }
}

TEST(Broadcast, ReceiversAreIndependent) {
  auto [tx, fast] = async::broadcast::channel<int>(2);
  auto slow = tx.subscribe();
  (void)tx.send(0);
  EXPECT_EQ(drain(fast), (std::vector<int64_t>{0}));
  auto late = tx.subscribe();  // sees only what comes after it subscribed
  EXPECT_EQ(tx.receiver_count(), 3u);
  (void)tx.send(1);
  (void)tx.send(2);
  EXPECT_EQ(drain(fast), (std::vector<int64_t>{1, 2}));
  // Two slots now hold 1 and 2. slow subscribed before 0 was sent and never read it, so it lags by
  // one; late subscribed after 0 and has no lag to report.
  EXPECT_EQ(drain(slow), (std::vector<int64_t>{-1, 1, 2}));
  EXPECT_EQ(drain(late), (std::vector<int64_t>{1, 2}));
  // A lag is reported once; afterwards the receiver is simply up to date.
  EXPECT_EQ(slow.try_recv().error(), (RecvError{RecvErrorKind::Empty}));
  EXPECT_EQ(RecvError({RecvErrorKind::Lagged, 3}).message(), "lagged by 3 events");
}

TEST(Broadcast, ClosedAfterRetainedEventsOnceSendersAreGone) {
  asio::io_context io;
  auto [tx, rx] = async::broadcast::channel<int>(4);
  // The second sender keeps the channel open when the first is destroyed below, so the reader must
  // still get 2 before it sees Closed.
  auto tx2 = tx;
  (void)tx.send(1);
  { auto gone = std::move(tx); }
  std::thread last([tx2 = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)tx2.send(2);
    // tx2 goes away with the thread
  });
  auto got = async_test::run(io, [](async::broadcast::Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        // Closed and other errors get different markers, so an unexpected lag would show as -2 and
        // fail the comparison.
        out.push_back(r.error().kind == RecvErrorKind::Closed ? -1 : -2);
        co_return out;
      }
      out.push_back(*r);
    }
  }(rx));
  last.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, -1}));
}

// A sender thread races coroutine receivers that are slower than it: whatever each receiver
// misses it is told about, so received plus missed always adds up to everything sent.
TEST(Broadcast, LagAccountingUnderConcurrency) {
  constexpr int kEvents = 20000, kReceivers = 4;
  asio::io_context io;
  auto [tx, first] = async::broadcast::channel<int>(8);
  std::vector<async::broadcast::Receiver<int>> rxs;
  rxs.push_back(std::move(first));
  // All receivers subscribe before the sender thread starts, so each one has to account for the
  // full kEvents.
  for (int i = 1; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  struct Tally {
    uint64_t received = 0, missed = 0;
    bool ordered = true;
  };
  std::vector<async::JoinHandle<Tally>> readers;
  for (auto& rx : rxs) {
    // The receiver is a parameter, not a capture: the closure is a temporary that dies before the
    // coroutine ends. The reference points into rxs, which must not grow from here on.
    readers.push_back(async::spawn(io, [](async::broadcast::Receiver<int>& rx) -> asio::awaitable<Tally> {
      Tally t;
      int last = -1;
      for (;;) {
        auto r = co_await rx.recv();
        if (r) {
          // Strictly greater allows the gaps a lag leaves but rejects repeats and reordering;
          // starting at -1 lets event 0 pass.
          t.ordered = t.ordered && *r > last;
          last = *r;
          ++t.received;
        } else if (r.error().kind == RecvErrorKind::Lagged) {
          t.missed += r.error().missed;
        } else {
          co_return t;
        }
      }
    }(rx)));
  }
  // The thread owns the only sender, so its end closes the channel and lets the readers return
  // their tallies.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kEvents; ++i) (void)tx.send(i);
  });
  auto tallies = async_test::run(io, [](std::vector<async::JoinHandle<Tally>>& readers) -> asio::awaitable<std::vector<Tally>> {
    std::vector<Tally> out;
    for (auto& h : readers) out.push_back((co_await h.join()).value());
    co_return out;
  }(readers), 3);
  sender.join();
  for (const auto& t : tallies) {
    EXPECT_EQ(t.received + t.missed, static_cast<uint64_t>(kEvents));
    EXPECT_TRUE(t.ordered);
  }
}

}  // namespace
