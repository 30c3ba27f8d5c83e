#include <async/next_event.hpp>
#include <async/select.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using namespace std::chrono_literals;

// Whichever sources are ready, the earliest one in argument order wins; the others keep what
// they hold.
TEST(Select, EarlierReadySourceWins) {
  struct Case {
    bool a_ready, b_ready, token_cancelled;
    size_t winner;
    bool a_enabled = true;
  };
  const Case cases[] = {
      {true, true, true, 0},
      {false, true, true, 1},
      {false, false, true, 2},
      {true, false, false, 0},
      {true, true, false, 1, false},   // a is left out though ready
      {true, false, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a_ready << c.b_ready << c.token_cancelled << c.a_enabled);
    asio::io_context io;
    auto [atx, arx] = async::mpsc::channel<int>(1);
    auto [btx, brx] = async::mpsc::channel<int>(1);
    async::CancelToken token;
    if (c.a_ready) (void)atx.try_send(1);
    if (c.b_ready) (void)btx.try_send(2);
    if (c.token_cancelled) token.cancel();
    auto idx = async_test::run(io, [](async::mpsc::Receiver<int>& arx, async::mpsc::Receiver<int>& brx,
                                      async::CancelToken token, bool a_enabled) -> asio::awaitable<size_t> {
      auto r = co_await async::select(async::when(a_enabled, arx), brx, token);
      co_return r.index();
    }(arx, brx, token, c.a_enabled));
    EXPECT_EQ(idx, c.winner);
    EXPECT_EQ(arx.try_recv().has_value(), c.a_ready && c.winner != 0);
    EXPECT_EQ(brx.try_recv().has_value(), c.b_ready && c.winner != 1);
  }
}

// Each kind of source wakes a waiting select and yields its own alternative.
TEST(Select, EverySourceKind) {
  asio::io_context io;
  auto [mtx, mrx] = async::mpsc::channel<int>(1);
  auto [btx, brx] = async::broadcast::channel<int>(1);
  auto [wtx, wrx] = async::watch::channel<int>(0);
  auto [otx, orx] = async::oneshot::channel<int>();
  async::CancelToken token;
  auto out = async_test::run(io, [](async::mpsc::Sender<int>& mtx, async::mpsc::Receiver<int>& mrx,
                                    async::broadcast::Sender<int>& btx, async::broadcast::Receiver<int>& brx,
                                    async::watch::Sender<int>& wtx, async::watch::Receiver<int>& wrx,
                                    async::oneshot::Sender<int>& otx, async::oneshot::Receiver<int>& orx,
                                    async::CancelToken token) -> asio::awaitable<std::vector<size_t>> {
    auto ex = co_await asio::this_coro::executor;
    auto job = async::spawn(ex, []() -> asio::awaitable<int> {
      co_await async::sleep_for(1h);
      co_return 0;
    }());
    std::vector<size_t> out;
    auto once = [&]() { return async::select(mrx, brx, wrx, orx, job, token, async::after(1h)); };
    asio::post(ex, [&] { (void)mtx.try_send(1); });
    out.push_back((co_await once()).index());
    asio::post(ex, [&] { (void)btx.send(1); });
    out.push_back((co_await once()).index());
    asio::post(ex, [&] { wtx.send(1); });
    out.push_back((co_await once()).index());
    asio::post(ex, [&] { (void)otx.send(1); });
    auto o = co_await once();
    out.push_back(o.index());
    out.push_back(std::get<3>(o).value());
    // The one-shot is spent now (Closed, so always ready): leave it out from here on.
    job.abort();
    auto j = co_await async::select(mrx, brx, wrx, job, token, async::after(1h));
    out.push_back(j.index());
    out.push_back(std::get<3>(j).error().kind == async::JoinErrorKind::Aborted);
    asio::post(ex, [token] { token.cancel(); });
    out.push_back((co_await async::select(mrx, brx, wrx, token, async::after(1h))).index());
    out.push_back((co_await async::select(mrx, brx, wrx, async::after(1ms))).index());
    co_return out;
  }(mtx, mrx, btx, brx, wtx, wrx, otx, orx, token));
  EXPECT_EQ(out, (std::vector<size_t>{0, 1, 2, 3, 1, 3, 1, 3, 3}));
}

// Two plain-thread producers and a short deadline compete in a loop; every item sent is
// received exactly once, in order per channel, however often the deadline wins.
TEST(Select, LosersLoseNoItems) {
  constexpr int kItems = 5000;
  asio::io_context io;
  auto [atx, arx] = async::mpsc::channel<int>(2);
  auto [btx, brx] = async::mpsc::channel<int>(2);
  auto producer = [](async::mpsc::Sender<int> tx) {
    for (int i = 0; i < kItems; ++i) {
      if (i % 500 == 0) std::this_thread::sleep_for(1ms);
      if (!tx.blocking_send(i)) return;
    }
  };
  std::thread pa(producer, std::move(atx));
  std::thread pb(producer, std::move(btx));
  struct Tally {
    int a = 0, b = 0, timeouts = 0;
    bool ordered = true;
  };
  auto h = async::spawn(io, [](async::mpsc::Receiver<int>& arx, async::mpsc::Receiver<int>& brx) -> asio::awaitable<Tally> {
    Tally t;
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      auto r = co_await async::select(async::when(a_open, arx), async::when(b_open, brx), async::after(200us));
      switch (r.index()) {
        case 0:
          if (auto v = std::get<0>(r)) t.ordered = t.ordered && *v == t.a++; else a_open = false;
          break;
        case 1:
          if (auto v = std::get<1>(r)) t.ordered = t.ordered && *v == t.b++; else b_open = false;
          break;
        default: ++t.timeouts;
      }
    }
    co_return t;
  }(arx, brx));
  auto t = async_test::run(io, [](async::JoinHandle<Tally> h) -> asio::awaitable<Tally> {
    co_return (co_await h.join()).value();
  }(std::move(h)), 2);
  pa.join();
  pb.join();
  EXPECT_EQ(t.a, kItems);
  EXPECT_EQ(t.b, kItems);
  EXPECT_TRUE(t.ordered);
}

// Aborting a task blocked in select ends it and takes nothing from the sources.
TEST(Select, AbortedSelectTakesNothing) {
  asio::io_context io;
  auto [atx, arx] = async::mpsc::channel<int>(1);
  auto [otx, orx] = async::oneshot::channel<int>();
  auto h = async::spawn(io, [](async::mpsc::Receiver<int>& arx, async::oneshot::Receiver<int>& orx) -> asio::awaitable<size_t> {
    auto r = co_await async::select(arx, orx, async::after(1h));
    co_return r.index();
  }(arx, orx));
  auto r = async_test::run(io, [](async::JoinHandle<size_t> h) -> asio::awaitable<base::Result<size_t, async::JoinError>> {
    co_await async::sleep_for(2ms);
    h.abort();
    co_return co_await h.join();
  }(std::move(h)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, async::JoinErrorKind::Aborted);
  ASSERT_TRUE(atx.try_send(5));
  ASSERT_TRUE(otx.send(6));
  EXPECT_EQ(arx.try_recv().value(), 5);
  EXPECT_EQ(orx.try_recv().value(), 6);
}

// A source of one's own that is always ready.
struct Always {
  std::optional<int> poll() { return 1; }
  template <class H>
  void wait(H&&) {}  // never waited on
};

// select_fair: among three sources that are always ready, each wins about a third of the time;
// a source of one's own takes part like any other. The biased select always picks the first.
TEST(Select, FairSelectSharesWinsAmongReadySources) {
  asio::io_context io;
  async::CancelToken a, b;
  a.cancel();
  b.cancel();
  Always own;
  auto wins = async_test::run(io, [](async::CancelToken a, async::CancelToken b,
                                     Always& own) -> asio::awaitable<std::array<int, 3>> {
    std::array<int, 3> wins{};
    for (int i = 0; i < 3000; ++i) ++wins[(co_await async::select_fair(a, b, own)).index()];
    co_return wins;
  }(a, b, own));
  for (int w : wins) EXPECT_GT(w, 800);
  auto first = async_test::run(io, [](async::CancelToken a, Always& own) -> asio::awaitable<size_t> {
    size_t other = 0;
    for (int i = 0; i < 100; ++i) other += (co_await async::select(a, own)).index();
    co_return other;
  }(a, own));
  EXPECT_EQ(first, 0u);
}

}  // namespace

// A reader of events sees every one still held, past a gap it fell behind on, and ends at a
// cancelled token or once the senders are gone.
TEST(NextEvent, SkipsGapsAndEndsAtCancelOrClose) {
  struct Case {
    int sent;
    bool cancel;  // cancel the token, else drop the sender
    std::vector<int> seen;
  };
  const Case cases[] = {
      {0, false, {}},
      {3, false, {0, 1, 2}},
      {6, false, {2, 3, 4, 5}},  // capacity 4: 0 and 1 were overwritten
      {2, true, {}},             // the token wins over events already held
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sent " << c.sent << (c.cancel ? ", cancelled" : ", closed"));
    asio::io_context io;
    async::CancelToken token;
    std::vector<int> seen;
    {
      auto [tx, rx] = async::broadcast::channel<int>(4);
      for (int i = 0; i < c.sent; ++i) (void)tx.send(i);
      if (c.cancel) token.cancel();
      else auto gone = std::move(tx);
      async_test::run(io, [](async::CancelToken& token, async::broadcast::Receiver<int>& rx,
                             std::vector<int>& seen) -> asio::awaitable<void> {
        while (auto e = co_await async::next_event(token, rx)) seen.push_back(*e);
      }(token, rx, seen));
    }
    EXPECT_EQ(seen, c.seen);
  }
}
