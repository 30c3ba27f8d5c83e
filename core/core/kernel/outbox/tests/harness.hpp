// A running outbox on a real encrypted store, the scripted transport stand-in and a clock that
// moves only when the test says so. The runtime runs on a thread of its own; the test thread
// drives the clock and looks at the store through the storage owner.
#pragma once

#include "support.hpp"

#include <gtest/gtest.h>

namespace korvane::kernel::testing {

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> aw, std::promise<T>* done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    done->set_value();
  } else {
    done->set_value(co_await std::move(aw));
  }
}

class Harness {
 public:
  explicit Harness(std::string dir, transport_quic::Duration transport_timeout = 5s)
      : dir_(std::move(dir)), transport_(transport_timeout), guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    (void)async::spawn(io_, transport_.drive());
  }
  ~Harness() {
    if (outbox_) stop_outbox();
    transport_.close();
    if (abandoned_) {
      // A task that never ended is not waited for.
      io_.stop();
      thread_.join();
      if (owner_) {
        (void)owner_->stop_blocking();
        owner_->join_blocking();
      }
      return;
    }
    if (owner_) stop_storage();
    guard_.reset();
    thread_.join();
  }

  // Opens (or reopens) the store, writes the peers' rows and starts its storage thread.
  void open_store(const std::vector<SeedPeer>& peers = {}, std::chrono::milliseconds reply_timeout = 5s,
                  storage::WorkerHooks hooks = {}) {
    auto store = storage::open_store(dir_, store_secret());
    ASSERT_TRUE(store.has_value());
    auto& conn = store->connection();
    for (const auto& p : peers) ASSERT_TRUE(seed_peer(conn, p));
    auto owner = storage::spawn_worker(std::move(*store), store_secret(), storage::kDefaultQueueCapacity,
                                       reply_timeout, std::move(hooks));
    ASSERT_TRUE(owner.has_value());
    owner_.emplace(std::move(*owner));
  }

  void stop_storage() {
    (void)run(storage_owner::stop(*owner_));
    run(storage_owner::join(*owner_));
    owner_.reset();
  }
  // Ends the storage thread at once, as a crash of it would.
  void halt_storage() { (void)run(storage_owner::halt(*owner_)); }

  void start_outbox() { outbox_.emplace(outbox_start(io_.get_executor(), *owner_, transport_.handle(), time_)); }
  // Stops the outbox task; the outcomes that came before stay readable.
  void stop_outbox() {
    auto handle = std::move(*outbox_);
    outbox_.reset();
    stopped_outcomes_.emplace(std::move(handle.outcomes));
    run(outbox_stop(std::move(handle)));
  }
  // As stop_outbox, but gives up waiting after the limit (false).
  bool stop_outbox_within(std::chrono::milliseconds limit) {
    auto handle = std::make_shared<OutboxTask>(std::move(*outbox_));
    outbox_.reset();
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    asio::co_spawn(io_, [](std::shared_ptr<OutboxTask> h, std::shared_ptr<std::promise<void>> d) -> asio::awaitable<void> {
      co_await outbox_stop(std::move(*h));
      d->set_value();
    }(handle, done), asio::detached);
    abandoned_ = ended.wait_for(limit) != std::future_status::ready;
    return !abandoned_;
  }
  bool outbox_ended() { return outbox_->task.is_finished(); }

  // Runs an awaitable on the runtime and waits for its value.
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::promise<T> done;
    auto value = done.get_future();
    asio::co_spawn(io_, fulfil<T>(std::move(aw), &done), asio::detached);
    return value.get();
  }

  void insert(const StoredOutboxEntry& e) {
    auto r = run(storage_owner::request<bool>(*owner_, [&](auto reply) {
      return storage::request::Outbox{storage::request::OutboxInsert{e, time_.clock().now_ms(), std::move(reply)}};
    }));
    ASSERT_TRUE(r.has_value());
  }
  std::optional<StoredOutboxEntry> entry(const Uuid& id) {
    auto r = run(storage_owner::get_outbox_entry(*owner_, id));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  // Outcomes that have arrived so far.
  std::vector<Outcome> outcomes() {
    std::vector<Outcome> out;
    auto& rx = outbox_ ? outbox_->outcomes : *stopped_outcomes_;
    while (auto o = rx.try_recv()) out.push_back(*o);
    return out;
  }

  // Polls (in real time) until pred holds; false after the limit.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  // Waits until the entry's attempt count and next attempt are as given.
  bool entry_becomes(const Uuid& id, uint32_t attempts, int64_t next_ms) {
    return eventually([&] {
      auto e = entry(id);
      return e && e->attempt_count == attempts && e->next_attempt_ms == next_ms;
    });
  }
  bool entry_sent(const Uuid& id) {
    return eventually([&] {
      auto e = entry(id);
      return e && e->sent;
    });
  }

  // Moves the clock; the pass timer fires when a tick is due.
  void advance(std::chrono::milliseconds d) { time_.advance(d); }
  int64_t now() { return time_.clock().now_ms(); }

  FakeTransport& transport() { return transport_; }
  core::FakeTime& time() { return time_; }
  storage::StorageOwner& owner() { return *owner_; }

  std::string dir_;
  core::FakeTime time_{kStart};
  FakeTransport transport_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::optional<storage::StorageOwner> owner_;
  std::optional<OutboxTask> outbox_;
  std::optional<async::mpsc::Receiver<DeliveryOutcome>> stopped_outcomes_;
  bool abandoned_ = false;
};

}  // namespace korvane::kernel::testing
