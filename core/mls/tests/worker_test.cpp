// The worker's frame with a small state of its own: lanes, priorities, the client failures, the
// stop and shutdown paths, and the rebuild after a failed request.
#include <korvane/mls/worker.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvane::mls_worker {
namespace {

using namespace std::chrono_literals;

// State the worker under test owns. `log` records which handlers got as far as their push, and in
// what order; `value` tells a state that ran ahead of the store from a rebuilt one.
struct Counter {
  int value = 0;
  std::vector<std::string> log;
};

// Drives a test coroutine on an `io_context` of its own. `io.run()` returns once no work is left,
// so `try_join()` must already hold a result: the outer level says the task finished, the inner
// one that it ended without an error. For a void coroutine there is nothing to unwrap.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto handle = async::spawn(io, std::move(aw));
  io.run();
  auto r = handle.try_join();
  EXPECT_TRUE(r.has_value() && r->has_value());
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

// A gate a handler waits on until the test opens it.
struct Gate {
  // Both ends sit behind shared pointers because `logging` copies the gate into its closure: the
  // test's copy and the handler's copy must reach the same channel.
  Gate() {
    auto [t, r] = async::oneshot::channel<int>();
    tx = std::make_shared<async::oneshot::Sender<int>>(std::move(t));
    rx = std::make_shared<async::oneshot::Receiver<int>>(std::move(r));
  }
  void open() const { (void)tx->send(1); }
  std::shared_ptr<async::oneshot::Sender<int>> tx;
  std::shared_ptr<async::oneshot::Receiver<int>> rx;
};

// Builds a handler that appends its name only after the gate, if there is one, has opened, so the
// log shows the order in which handlers got past their wait, not the order of the calls. The name
// and gate are captured by value, but they live in the closure, not in the coroutine frame, so the
// closure has to outlive the running handler.
auto logging(std::string name, std::optional<Gate> gate = std::nullopt) {
  return [name, gate](Counter& s) -> asio::awaitable<Result<std::string>> {
    if (gate) (void)co_await gate->rx->recv();
    s.log.push_back(name);
    co_return name;
  };
}

// For tests that expect no rebuild. It yields an empty `Counter`, so a rebuild would also wipe the
// log.
Reload<Counter> no_reload() {
  return []() -> asio::awaitable<Result<Counter>> { co_return Counter{}; };
}

TEST(MlsWorkerError, ReplyBytesAndClientFailuresNeverShareANumber) {
  for (uint8_t b = 1; b <= 7; ++b) {
    auto f = from_reply_byte(b);
    ASSERT_TRUE(f);
    EXPECT_EQ(reply_byte(*f), b);
    EXPECT_FALSE(is_client_failure(*f));
  }
  for (Failure f : {Failure::Busy, Failure::TimedOut, Failure::Unavailable}) {
    EXPECT_TRUE(is_client_failure(f));
    EXPECT_FALSE(reply_byte(f));
    // The numeric value of a client failure must not decode as a reply byte either, or the two
    // sets would overlap.
    EXPECT_FALSE(from_reply_byte(static_cast<uint8_t>(f)));
  }
  // 0 and 8 are the neighbours of the valid range 1 to 7.
  EXPECT_FALSE(from_reply_byte(0));
  EXPECT_FALSE(from_reply_byte(8));
}

TEST(MlsWorker, FullLaneIsBusyAtOnceMainGoesBeforeBulkAndALateAnswerIsATimeout) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // One waiting request per lane and a 200ms limit per call, so a single queued call fills a
    // lane.
    auto worker = spawn_worker<Counter>(ex, Counter{}, no_reload(), 1, 200ms);
    Gate gate;
    auto& h = worker.handle;
    auto first = async::spawn(ex, h.call<std::string>(Kind::Setup, logging("blocking", gate)));
    co_await async::sleep_for(250ms);  // taken by the worker, and past its time limit
    auto late = co_await first.join();
    EXPECT_EQ(late->error(), Failure::TimedOut);
    // Bulk is queued before main on purpose: only lane priority can then put "main" first in the
    // log.
    auto bulk = async::spawn(ex, h.call<std::string>(Kind::GroupSend, logging("bulk")));
    auto main = async::spawn(ex, h.call<std::string>(Kind::Join, logging("main")));
    // Gives both spawned calls time to take their places while the gate still holds the worker.
    co_await async::sleep_for(5ms);
    // `Forget` meets the lane that `Join` fills, and `Transfer` the one that `GroupSend` fills.
    auto busy = co_await h.call<std::string>(Kind::Forget, logging("dropped"));
    EXPECT_EQ(busy.error(), Failure::Busy);
    auto busy_bulk = co_await h.call<std::string>(Kind::Transfer, logging("dropped"));
    EXPECT_EQ(busy_bulk.error(), Failure::Busy);

    gate.open();  // the late answer is discarded
    auto m = co_await main.join();
    auto b = co_await bulk.join();
    EXPECT_EQ(**m, "main");
    EXPECT_EQ(**b, "bulk");
    auto log = co_await h.call<std::vector<std::string>>(
        Kind::Content, [](Counter& s) -> asio::awaitable<Result<std::vector<std::string>>> { co_return s.log; });
    // "blocking" is present although its caller timed out, so the time limit did not cancel the
    // handler. "dropped" is absent because the refused calls never ran.
    EXPECT_EQ(*log, (std::vector<std::string>{"blocking", "main", "bulk"}));

    co_await stop(worker);
    EXPECT_TRUE(worker.exit.is_cancelled());
    auto after = co_await h.call<std::string>(Kind::Join, logging("after"));
    EXPECT_EQ(after.error(), Failure::Unavailable);
  }());
}

TEST(MlsWorker, StopRunsWhatTheBulkLaneHoldsAndDropsTheMainLane) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto worker = spawn_worker<Counter>(ex, Counter{}, no_reload(), 2, 2s);
    Gate gate;
    auto& h = worker.handle;
    auto first = async::spawn(ex, h.call<std::string>(Kind::Setup, logging("blocking", gate)));
    // Lets the worker take the first request, so that the stop arrives while a handler is running.
    co_await async::sleep_for(20ms);
    auto bulk = async::spawn(ex, h.call<std::string>(Kind::GroupSend, logging("bulk")));
    co_await async::sleep_for(5ms);
    (void)co_await h.send_stop();
    // Queued after the stop and before the gate opens, so the worker has not yet left the first
    // handler.
    auto queued_main = async::spawn(ex, h.call<std::string>(Kind::Join, logging("main")));
    co_await async::sleep_for(5ms);
    gate.open();
    (void)co_await worker.task.join();
    EXPECT_EQ(**(co_await first.join()), "blocking");
    EXPECT_EQ(**(co_await bulk.join()), "bulk");
    EXPECT_EQ((co_await queued_main.join())->error(), Failure::Unavailable);
    EXPECT_TRUE(worker.exit.is_cancelled());
  }());
}

TEST(MlsWorker, ShutdownAbandonsTheRunningHandlerWithoutAReply) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto worker = spawn_worker<Counter>(ex, Counter{}, no_reload(), 4, 2s);
    Gate gate;  // never opened
    auto& h = worker.handle;
    auto first = async::spawn(ex, h.call<std::string>(Kind::Setup, logging("blocking", gate)));
    auto bulk = async::spawn(ex, h.call<std::string>(Kind::GroupSend, logging("bulk")));
    co_await async::sleep_for(20ms);
    // The limit is 2s and only about 20ms have passed, so the `Unavailable` results below come
    // from the shutdown, not from a timeout.
    worker.shutdown.cancel();
    (void)co_await worker.task.join();
    EXPECT_EQ((co_await first.join())->error(), Failure::Unavailable);
    EXPECT_EQ((co_await bulk.join())->error(), Failure::Unavailable);
    EXPECT_TRUE(worker.exit.is_cancelled());
  }());
}

TEST(MlsWorker, AFailedRebuildRefusesStateChangesUntilARetrySucceeds) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto failures = std::make_shared<int>(2);  // the rebuild after the failure, and the next retry
    auto reloads = std::make_shared<int>(0);
    Reload<Counter> reload = [failures, reloads]() -> asio::awaitable<Result<Counter>> {
      // Counts failed attempts too, which lets the checks below tell a refused request that
      // retried the rebuild from one that did not.
      ++*reloads;
      if (*failures > 0) {
        --*failures;
        co_return base::unexpected(Failure::Storage);
      }
      co_return Counter{7, {}};  // what the store holds
    };
    auto worker = spawn_worker<Counter>(ex, Counter{7, {}}, reload, 4, 2s);
    auto& h = worker.handle;
    // A failure that left nothing ahead of the store is replied at once, without a rebuild.
    auto input = co_await h.call<int>(Kind::KeyRefresh, [](Counter&) -> asio::awaitable<Result<int>> {
      co_return base::unexpected(Failure::MlsFailed);
    });
    EXPECT_EQ(input.error(), Failure::MlsFailed);
    // The same `Storage` failure from `KeyRefresh` below does cause a rebuild, so the request's
    // kind matters as well as the error.
    auto forget = co_await h.call<int>(Kind::Forget, [](Counter&) -> asio::awaitable<Result<int>> {
      co_return base::unexpected(Failure::Storage);
    });
    EXPECT_EQ(forget.error(), Failure::Storage);
    EXPECT_EQ(*reloads, 0);
    auto failing = co_await h.call<int>(Kind::KeyRefresh, [](Counter& s) -> asio::awaitable<Result<int>> {
      s.value = 99;  // ran ahead of the store, then failed
      co_return base::unexpected(Failure::Storage);
    });
    // The caller gets `State` in place of the handler's own `Storage`. This used up the first of
    // the two planned failures.
    EXPECT_EQ(failing.error(), Failure::State);  // the rebuild failed

    auto bump = [](Counter& s) -> asio::awaitable<Result<int>> { co_return ++s.value; };
    auto refused = co_await h.call<int>(Kind::Setup, bump);
    EXPECT_EQ(refused.error(), Failure::State);
    // The refused `Setup` made the second attempt itself, and `bump` did not run.
    EXPECT_EQ(*reloads, 2);
    auto read = [](Counter& s) -> asio::awaitable<Result<int>> { co_return s.value; };
    auto ok = co_await h.call<int>(Kind::Content, bump);  // the third retry succeeds
    // 7 from the store plus one. Had the abandoned 99 survived, this would be 100.
    EXPECT_EQ(*ok, 8);
    EXPECT_EQ(*reloads, 3);
    auto still = co_await h.call<int>(Kind::Content, read, false);
    // Another rebuild would have brought back 7.
    EXPECT_EQ(*still, 8);
    EXPECT_EQ(*reloads, 3);  // clean again: no rebuild before requests
    co_await stop(worker);
  }());
}

}  // namespace
}  // namespace korvane::mls_worker
