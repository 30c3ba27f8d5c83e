// The key-refresh walk against scripted ports (a table of records, ids, switches and peers) and
// the task loop on a fake clock.
#include <korvane/kernel/key_refresh.hpp>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane::kernel {
namespace {

using namespace std::chrono_literals;

// Every byte of the id is n, so ids order by their number: device(1) sorts below the peer
// device(5) and device(9) above it. The cases for the smaller and the larger device rest on that
// order.
DeviceId device(uint8_t n) {
  DeviceId d{};
  d.fill(n);
  return d;
}

// Answers each port from a field the test sets and logs to `calls` the peer-set queries, the
// status query and the actions. The reads of the conversation list, the record, the creation time
// and the outbox entry leave no trace there, so an expected list shows what a walk decided, not
// all it read.
struct ScriptedPorts final : KeyRefreshPorts {
  std::vector<std::pair<DeviceId, Id16>> conversations;
  bool list_fails = false;
  std::map<Id16, RefreshRecord> records;
  bool record_fails = false;
  uint64_t created_at = 0;
  std::vector<DeviceId> round_peers, connected;
  bool worker_pending = true;
  std::optional<bool> entry_sent;  // none: no entry
  std::vector<std::string> calls;
  // Counted on each request for the conversation list, before list_fails is looked at, so a walk
  // whose listing fails counts too.
  int walks = 0;

  asio::awaitable<std::optional<std::vector<std::pair<DeviceId, Id16>>>> peer_conversations() override {
    ++walks;
    if (list_fails) co_return std::nullopt;
    co_return conversations;
  }
  // Keeps three answers apart: a store failure, a successful read that finds no record, and the
  // record itself. The walk must not take the first for the second, or an unreadable record would
  // look like a conversation never refreshed.
  asio::awaitable<StoreResult<std::optional<RefreshRecord>>> load_refresh_record(Id16 c) override {
    if (record_fails) co_return base::unexpected(StoreFailure{1});
    auto it = records.find(c);
    if (it == records.end()) co_return std::optional<RefreshRecord>{};
    co_return std::optional{it->second};
  }
  asio::awaitable<StoreResult<std::optional<uint64_t>>> conversation_created_at(Id16) override {
    co_return std::optional{created_at};
  }
  asio::awaitable<StoreResult<std::vector<DeviceId>>> list_round_peers() override {
    calls.emplace_back("round_peers");
    co_return round_peers;
  }
  asio::awaitable<std::optional<std::vector<DeviceId>>> connected_peers() override {
    calls.emplace_back("connected");
    co_return connected;
  }
  asio::awaitable<StoreResult<std::optional<bool>>> outbox_entry_sent(Id16) override { co_return entry_sent; }
  asio::awaitable<void> save_finished(Id16 c, uint64_t now) override {
    calls.push_back("finished " + std::to_string(c[0]) + " " + std::to_string(now));
    co_return;
  }
  // Logs the lifetime rather than the expiry instant: an expiry one day after now reads
  // "+86400000" whatever the clock says. save_finished logs the absolute time instead, since that
  // value is what gets stored.
  asio::awaitable<void> start_refresh(Id16 c, uint64_t now, uint64_t expires) override {
    calls.push_back("start " + std::to_string(c[0]) + " +" + std::to_string(expires - now));
    co_return;
  }
  asio::awaitable<WorkerResult<bool>> refresh_pending(Id16) override {
    calls.emplace_back("status");
    co_return worker_pending;
  }
  asio::awaitable<void> refresh_sent(Id16 c, uint64_t) override {
    calls.push_back("sent " + std::to_string(c[0]));
    co_return;
  }
  asio::awaitable<void> refresh_gone(Id16 c, uint64_t) override {
    calls.push_back("gone " + std::to_string(c[0]));
    co_return;
  }
};

// Runs the context until it has no work left, so the walk has ended when this returns; its result
// is not handed back. restart() is needed because a context that ran dry stays stopped, and one
// test runs several walks on the same context.
template <class T>
void run(asio::io_context& io, asio::awaitable<T> aw) {
  auto task = async::spawn(io, std::move(aw));
  io.restart();
  io.run();
}

// Each row is one conversation with device(5), walked once on fresh ports. Pending rows expect a
// follow-up even with the larger id, the switch off and no peers, so those conditions guard only
// the start of a refresh. The "finished" rows set the conversation's age to 0, so a start there
// can only come from the finish time: now - day + 1 is 86'399'999 ms ago and waits, now - day is
// due.
TEST(KeyRefreshWalk, DecisionTable) {
  constexpr uint64_t day = 86'400'000;
  core::FakeTime time(2'000'000'000'000);
  const uint64_t now = 2'000'000'000'000;
  const Id16 conv{7};
  struct Case {
    const char* name;
    std::optional<RefreshRecord> record;
    uint64_t created_ago;
    DeviceId self;
    bool switch_on;
    bool round_peer, connected;
    bool worker_pending;
    // None means the outbox has no such entry, false that it is still queued, true that it was
    // sent. It matters only in pending rows where the worker still knows the refresh; the last row
    // sets true and still expects only the finish.
    std::optional<bool> entry_sent;
    std::vector<std::string> calls;
  };
  const auto small = device(1), large = device(9);  // the peer is device(5)
  const std::string finished_now = "finished 7 " + std::to_string(now);
  const Case cases[] = {
      {"new, 23 h old", {}, day - 3'600'000, small, true, true, true, true, {}, {}},
      {"new, 24 h old", {}, day, small, true, true, true, true, {}, {"round_peers", "connected", "start 7 +86400000"}},
      {"larger id never starts", {}, day, large, true, true, true, true, {}, {}},
      {"switch off", {}, day, small, false, true, true, true, {}, {}},
      {"not a round peer", {}, day, small, true, false, true, true, {}, {"round_peers"}},
      {"not connected", {}, day, small, true, true, false, true, {}, {"round_peers", "connected"}},
      {"finished a moment too recently", RefreshRecord{now - day + 1, {}}, 0, small, true, true, true, true, {}, {}},
      {"finished a day ago", RefreshRecord{now - day, {}}, 0, small, true, true, true, true, {},
       {"round_peers", "connected", "start 7 +86400000"}},
      {"pending, sent", RefreshRecord{{}, Id16{3}}, 0, large, false, false, false, true, true, {"status", "sent 7"}},
      {"pending, entry gone", RefreshRecord{{}, Id16{3}}, 0, large, false, false, false, true, {}, {"status", "gone 7"}},
      {"pending, still queued", RefreshRecord{{}, Id16{3}}, 0, small, true, true, true, true, false, {"status"}},
      {"pending unknown to the worker", RefreshRecord{{}, Id16{3}}, 0, small, true, true, true, false, true,
       {"status", finished_now}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ports = std::make_shared<ScriptedPorts>();
    ports->conversations = {{device(5), conv}};
    if (c.record) ports->records[conv] = *c.record;
    // Turns the age into a timestamp: 23 h old gives 2'000'000'000'000 - 82'800'000 =
    // 1'999'917'200'000.
    ports->created_at = now - c.created_ago;
    if (c.round_peer) ports->round_peers = {device(5)};
    if (c.connected) ports->connected = {device(5)};
    ports->worker_pending = c.worker_pending;
    ports->entry_sent = c.entry_sent;
    bool on = c.switch_on;
    KeyRefreshInputs in{ports, c.self, [&] { return on; }, &time};
    asio::io_context io;
    run(io, walk_key_refresh(in));
    // Compares the whole list, so an extra query or a changed order fails too. "not a round peer"
    // thus also proves that the connected peers are not asked for once the first check has failed.
    EXPECT_EQ(ports->calls, c.calls);
  }
}

TEST(KeyRefreshWalk, PeerSetsAreAskedOncePerWalkAndFailuresSkip) {
  core::FakeTime time(2'000'000'000'000);
  auto ports = std::make_shared<ScriptedPorts>();
  // created_at stays 0, so all three conversations are long due and only the peer sets decide.
  // device(6) is connected but no round peer, so conversation 2 is passed over while 1 and 3
  // start.
  ports->conversations = {{device(5), Id16{1}}, {device(6), Id16{2}}, {device(7), Id16{3}}};
  ports->round_peers = {device(5), device(7)};
  ports->connected = {device(5), device(6), device(7)};
  KeyRefreshInputs in{ports, device(1), [] { return true; }, &time};
  asio::io_context io;
  run(io, walk_key_refresh(in));
  EXPECT_EQ(ports->calls,
            (std::vector<std::string>{"round_peers", "connected", "start 1 +86400000", "start 3 +86400000"}));
  ports->calls.clear();
  // With the records unreadable the walk must start nothing and not even ask for the peer sets,
  // although the conversations would be due without a record.
  ports->record_fails = true;
  run(io, walk_key_refresh(in));
  EXPECT_TRUE(ports->calls.empty());
  ports->list_fails = true;
  run(io, walk_key_refresh(in));
  EXPECT_TRUE(ports->calls.empty());
}

TEST(KeyRefreshTask, WalksAtStartEveryMinuteAndWhenWoken) {
  core::FakeTime time(2'000'000'000'000);
  auto ports = std::make_shared<ScriptedPorts>();
  asio::io_context io;
  // Runs only what is ready and never waits, so time passes for the task only through
  // time.advance(). The restart lets a context that stopped for lack of work run again.
  auto poll = [&] {
    io.restart();
    io.poll();
  };
  auto task = start_key_refresh_task(io.get_executor(), KeyRefreshInputs{ports, device(1), [] { return true; }, &time});
  poll();
  EXPECT_EQ(ports->walks, 1);
  time.advance(59'999ms);
  poll();
  EXPECT_EQ(ports->walks, 1);
  // Completes the 60'000 ms since the first walk; the 59'999 ms before it must not be enough.
  time.advance(1ms);
  poll();
  EXPECT_EQ(ports->walks, 2);
  task.wake();
  poll();
  EXPECT_EQ(ports->walks, 3);
  // A wake is kept while nobody waits for it, once.
  task.wake();
  // Two wakes before the task runs again merge into one walk: the count goes from 3 to 4, and the
  // second poll shows that no further wake was left over.
  task.wake();
  poll();
  EXPECT_EQ(ports->walks, 4);
  poll();
  EXPECT_EQ(ports->walks, 4);
  // stop() is a coroutine, so it needs a poll to finish. The full minute advanced afterwards would
  // bring a fifth walk if the loop were still alive.
  auto stopping = async::spawn(io, task.stop());
  poll();
  EXPECT_TRUE(stopping.is_finished());
  time.advance(60s);
  poll();
  EXPECT_EQ(ports->walks, 4);
}

}  // namespace
}  // namespace korvane::kernel
