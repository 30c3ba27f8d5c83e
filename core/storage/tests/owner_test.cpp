// The owner operations on the asynchronous runtime, against a real storage thread.
#include "test_util.hpp"

#include <korvane/storage/owner.hpp>

#include <async/task.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace korvane::storage {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::test_secret;

// Runs a coroutine to its end on an io_context with `threads` threads and returns its value.
template <class T>
T run(asio::awaitable<T> aw, int threads = 1) {
  asio::io_context io;
  auto handle = async::spawn(io, std::move(aw));
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  auto r = handle.try_join();
  EXPECT_TRUE(r.has_value() && r->has_value());
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

using testing::Gate;

bool is_put(const StorageRequest& r, std::string_view key) {
  auto* p = std::get_if<request::PutRecord>(&r);
  return p != nullptr && p->key == key;
}

StorageOwner start(TempDir& dir, size_t capacity = 128, std::chrono::nanoseconds timeout = 5s, WorkerHooks hooks = {}) {
  auto store = open_store(dir.path(), test_secret());
  EXPECT_TRUE(store.has_value());
  auto owner = spawn_worker(std::move(*store), test_secret(), capacity, timeout, std::move(hooks));
  EXPECT_TRUE(owner.has_value());
  return std::move(*owner);
}

asio::awaitable<FailureResult<void>> put(const StorageOwner& owner, std::string key, std::string value) {
  co_return co_await storage_owner::request<void>(owner, [&](auto reply) {
    return request::PutRecord{std::move(key), base::Bytes(value.begin(), value.end()), std::move(reply)};
  });
}

asio::awaitable<FailureResult<std::optional<base::Bytes>>> load(const StorageOwner& owner, std::string key) {
  co_return co_await storage_owner::request<std::optional<base::Bytes>>(
      owner, [&](auto reply) { return request::LoadRecord{std::move(key), std::move(reply)}; });
}

TEST(OwnerTest, NamedOperationsReachTheStore) {
  TempDir dir;
  auto owner = start(dir);
  run([&]() -> asio::awaitable<void> {
    auto none = co_await storage_owner::load_mls_checkpoint(owner);
    EXPECT_TRUE(none.has_value() && !none->has_value());
    auto early = co_await storage_owner::save_mls_checkpoint(owner, base::SecretBytes(base::as_bytes("cp")),
                                                              base::Bytes(2, 1));
    EXPECT_EQ(early.error(), StorageFailure::Corrupt);  // the pair does not exist yet
    auto init = co_await storage_owner::request<std::optional<MlsState>>(owner, [](auto reply) {
      return request::InitMlsState{MlsState{base::SecretBytes(base::as_bytes("cp0")), base::Bytes(1, 9)}, std::move(reply)};
    });
    EXPECT_TRUE(init.has_value() && !init->has_value());
    EXPECT_TRUE((co_await storage_owner::save_mls_checkpoint(owner, base::SecretBytes(base::as_bytes("cp1")),
                                                             base::Bytes(2, 1)))
                    .has_value());
    auto loaded = co_await storage_owner::load_mls_checkpoint(owner);
    EXPECT_TRUE(loaded.has_value() && loaded->has_value());
    if (loaded && *loaded) {
      EXPECT_EQ(base::as_text((*loaded)->checkpoint.view()), std::string_view("cp1"));
    }

    auto identity = co_await storage_owner::load_identity_record(owner, std::string("identity/device-v1"));
    EXPECT_TRUE(identity.has_value() && !identity->has_value());

    auto stopped = co_await storage_owner::stop(owner);
    EXPECT_EQ(stopped.value(), StopOutcome::Stopped);
    EXPECT_EQ((co_await storage_owner::halt(owner)).value(), StopOutcome::AlreadyStopping);
    co_await storage_owner::join(owner);
    co_await storage_owner::join(owner);  // empty slot: at once
    EXPECT_EQ((co_await load(owner, std::string("x"))).error(), StorageFailure::Unavailable);
  }());
  EXPECT_EQ(owner.run_state(), kStopped);
}

TEST(OwnerTest, AFullQueueAndAHaltReachTheCallers) {
  TempDir dir;
  Gate gate;
  auto owner = start(dir, 2, 5s, WorkerHooks{[&](const StorageRequest& r, EncryptedStore&) {
                       if (is_put(r, "hold")) gate.hold();
                     }});
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The first request holds the thread; two more fill the queue; the next is refused at once.
    auto held = async::spawn(ex, put(owner, "hold", "1"));
    gate.wait_entered();
    auto a = async::spawn(ex, put(owner, "a", "1"));
    auto b = async::spawn(ex, put(owner, "b", "1"));
    while (owner.queued() < 2) co_await async::sleep_for(1ms);
    EXPECT_EQ((co_await put(owner, "c", "1")).error(), StorageFailure::QueueFull);
    // Halt while the thread is held: new requests are refused, queued ones dropped unanswered.
    auto halting = async::spawn(ex, storage_owner::halt(owner));
    while (owner.run_state() == kRunning) co_await async::sleep_for(1ms);
    EXPECT_EQ((co_await put(owner, "d", "1")).error(), StorageFailure::Unavailable);
    gate.open();
    EXPECT_TRUE((co_await held.join())->has_value());  // the request in hand finishes
    EXPECT_EQ((co_await a.join())->error(), StorageFailure::Unavailable);
    EXPECT_EQ((co_await b.join())->error(), StorageFailure::Unavailable);
    EXPECT_EQ((co_await halting.join())->value(), StopOutcome::Stopped);
    co_await storage_owner::join(owner);
  }());
}

TEST(OwnerTest, AReplyAfterTheTimeLimitIsDiscardedButTheWriteCommits) {
  TempDir dir;
  Gate gate;
  auto owner = start(dir, 8, 100ms, WorkerHooks{[&](const StorageRequest& r, EncryptedStore&) {
                       if (is_put(r, "hold")) gate.hold();
                     }});
  run([&]() -> asio::awaitable<void> {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ((co_await put(owner, "hold", "1")).error(), StorageFailure::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    gate.open();
    // The stop's acknowledgement has the same short limit and may miss it on a loaded machine;
    // the join waits for the thread's end without a limit.
    (void)co_await storage_owner::stop(owner);
    co_await storage_owner::join(owner);
  }());
  auto store = open_store(dir.path(), test_secret());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(query_text(store->connection(), "SELECT CAST(value AS TEXT) FROM records WHERE id = 'hold'").value(), "1");
}

// Writes and reads back its own key; counts the answers that were not what it wrote last.
asio::awaitable<int> writer_task(const StorageOwner& owner, int t, int count) {
  int failures = 0;
  std::string key = "task" + std::to_string(t);
  for (int i = 0; i < count; ++i) {
    if (!(co_await put(owner, key, std::to_string(i)))) ++failures;
    auto back = co_await load(owner, key);
    // A task's own write is always seen by its next read.
    if (!back || !*back || base::as_text(**back) != std::to_string(i)) ++failures;
  }
  co_return failures;
}

TEST(OwnerTest, ManyTasksOnSeveralThreadsKeepTheirOwnOrder) {
  TempDir dir;
  auto owner = start(dir);
  constexpr int kTasks = 8, kEach = 25;
  run(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<async::JoinHandle<int>> tasks;
        for (int t = 0; t < kTasks; ++t) {
          tasks.push_back(async::spawn(ex, writer_task(owner, t, kEach)));
        }
        for (auto& t : tasks) EXPECT_EQ((co_await t.join()).value(), 0);
        EXPECT_EQ((co_await storage_owner::stop(owner)).value(), StopOutcome::Stopped);
        co_await storage_owner::join(owner);
      }(),
      4);
}

TEST(OwnerTest, TheRuntimeMayBeDestroyedWhileARequestIsSlowAndTheOwnerReleasedAfterwards) {
  // The daemon's shutdown order: stop the runtime, destroy it, then release the remaining handles.
  TempDir dir;
  // Owned by the hook too: the storage thread is joined by the detached joiner, not by this test.
  auto gate = std::make_shared<Gate>();
  WorkerHooks hooks{[gate](const StorageRequest& r, EncryptedStore&) {
    if (std::holds_alternative<request::LoadMlsState>(r)) gate->hold();
  }};
  std::optional<StorageOwner> owner(start(dir, 128, 5s, hooks));
  {
    asio::io_context io;
    // A task awaiting a request the storage thread is still busy with, holding an owner copy.
    async::spawn(io, [](StorageOwner o) -> asio::awaitable<void> {
      (void)co_await storage_owner::load_mls_checkpoint(o);
    }(*owner));
    // A task awaiting the thread's end, whose joiner runs on a thread of its own.
    async::spawn(io, [](StorageOwner o) -> asio::awaitable<void> { co_await storage_owner::join(o); }(*owner));
    std::thread runner([&] { io.run(); });
    gate->wait_entered(1);
    std::this_thread::sleep_for(20ms);
    io.stop();
    runner.join();
  }
  gate->open();  // the reply and its wake-up go to a runtime that is gone
  // The suspended tasks went with the runtime, their owner copies too: this is the last one, so
  // the storage thread ends and closes the database, and the joiner's wake-up finds nobody.
  owner.reset();
  for (int i = 0; i < 500 && std::filesystem::exists(dir.db() + "-wal"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(dir.db() + "-wal"));
  std::this_thread::sleep_for(50ms);  // lets the detached joiner deliver its wake-up
}

}  // namespace
}  // namespace korvane::storage
