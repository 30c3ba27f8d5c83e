// The lock service's steps on fake ports and an injected monotonic clock: the request window, the
// answer wait, results matched only against the pending request, report freshness, the state
// offers of the tick and the stop hook.
#include <korvane/lock/lock.hpp>
#include <korvane/protocol/device_id.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <set>

namespace korvane::lock {
namespace {

using protocol::SessionLockOutcome;

DeviceId device(uint8_t n) {
  DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  d[2] = n;
  return d;
}

void run(asio::awaitable<void> aw) {
  asio::io_context io;
  asio::co_spawn(io, std::move(aw), asio::detached);
  io.run();
}

struct Sent {
  DeviceId peer;
  protocol::Id16 operation;
  protocol::SessionLockStep step;
};

class FakePorts final : public LockPorts {
 public:
  std::set<std::pair<DeviceId, Direction>> grants;
  std::vector<DeviceId> conversations;
  std::vector<Sent> sent;
  SendAnswer answer = SendAnswer::sent;
  bool host = false;
  HostState state = HostState::unknown;
  HostLock lock_answer = HostLock::locked;
  int locks = 0;
  int capability_asks = 0;
  uint8_t next_id = 0;
  std::vector<std::vector<LockView>> published;
  std::vector<DeviceId> locked_by;
  int denied = 0;

  asio::awaitable<bool> capable(const DeviceId& peer, Direction d) override {
    ++capability_asks;
    co_return grants.count({peer, d}) > 0;
  }
  asio::awaitable<std::vector<DeviceId>> conversation_peers() override { co_return conversations; }
  asio::awaitable<std::vector<DeviceId>> capable_peers(Direction d) override {
    ++capability_asks;
    std::vector<DeviceId> out;
    for (const auto& peer : conversations)
      if (grants.count({peer, d})) out.push_back(peer);
    co_return out;
  }
  asio::awaitable<SendAnswer> send(const DeviceId& peer, const protocol::Id16& op,
                                   const protocol::SessionLockStep& step) override {
    sent.push_back({peer, op, step});
    co_return answer;
  }
  bool host_installed() override { return host; }
  HostState host_state() override { return state; }
  asio::awaitable<HostLock> lock_session() override {
    ++locks;
    co_return lock_answer;
  }
  protocol::Id16 fresh_id() override {
    protocol::Id16 id{};
    id[0] = ++next_id;
    return id;
  }
  void views_changed(const std::vector<LockView>& v) override { published.push_back(v); }
  void locked_by_peer(const DeviceId& p) override { locked_by.push_back(p); }
  void permission_denied() override { ++denied; }

  std::vector<SessionLockOutcome> results() const {
    std::vector<SessionLockOutcome> out;
    for (const auto& s : sent)
      if (const auto* r = std::get_if<protocol::SessionLockResult>(&s.step)) out.push_back(r->outcome);
    return out;
  }
};

protocol::SessionLock message(protocol::SessionLockStep step, uint8_t operation) {
  protocol::SessionLock m;
  m.operation_id[0] = operation;
  m.step = std::move(step);
  return m;
}

constexpr uint64_t s = 1000;

TEST(LockWindow, ThirtyAnHourAtLeastThreeSecondsApart) {
  FakePorts ports;
  LockService lock(ports);
  const auto p = device(1);
  const uint64_t t0 = 10'000 * s;
  struct Step {
    const char* name;
    uint64_t at;
    bool admitted;
  };
  std::vector<Step> steps = {{"first", t0, true},
                             {"2.999 s later", t0 + 2999, false},
                             {"3 s later", t0 + 3 * s, true},
                             {"a reading before the newest", t0 + 2 * s, false}};
  // Up to 30 admitted within the hour, the refusals above not counted.
  for (int i = 2; i < 30; ++i) steps.push_back({"within the hour", t0 + uint64_t(i) * 3 * s, true});
  steps.push_back({"31st within the hour", t0 + 30 * 3 * s, false});
  steps.push_back({"just before the oldest is an hour old", t0 + 3600 * s - 1, false});
  steps.push_back({"the oldest an hour old", t0 + 3600 * s, true});
  steps.push_back({"the next oldest an hour old", t0 + 3600 * s + 3 * s, true});
  for (const auto& step : steps) EXPECT_EQ(lock.admit_request(p, step.at), step.admitted) << step.name << " " << step.at;
  EXPECT_EQ(lock.window_size(p), 30u);
  EXPECT_EQ(lock.window_size(device(2)), 0u);
  // Another peer has a window of its own; the stop hook forgets every window (without it, 1 s
  // after the newest would be refused).
  EXPECT_TRUE(lock.admit_request(device(2), t0 + 3600 * s + 3 * s));
  lock.stop();
  EXPECT_EQ(lock.window_size(p), 0u);
  EXPECT_TRUE(lock.admit_request(p, t0 + 3600 * s + 4 * s));
}

TEST(LockService, InboundRequestsAreAnsweredByGrantWindowAndHost) {
  FakePorts ports;
  LockService lock(ports);
  const auto p = device(1);
  run([&]() -> asio::awaitable<void> {
    // Not granted: answered, not counted against the window, the host never asked.
    co_await lock.inbound(p, message(protocol::SessionLockRequest{}, 7), 100 * s);
    EXPECT_EQ(lock.window_size(p), 0u);
    ports.grants.insert({p, Direction::to_peer});
    // No host: unavailable, yet the request counts.
    co_await lock.inbound(p, message(protocol::SessionLockRequest{}, 8), 101 * s);
    EXPECT_EQ(lock.window_size(p), 1u);
    ports.host = true;
    co_await lock.inbound(p, message(protocol::SessionLockRequest{}, 9), 102 * s);  // 1 s later
    co_await lock.inbound(p, message(protocol::SessionLockRequest{}, 10), 105 * s);
    ports.lock_answer = HostLock::already_locked;
    co_await lock.inbound(p, message(protocol::SessionLockRequest{}, 11), 110 * s);
    ports.lock_answer = HostLock::failed;
    co_await lock.inbound(p, message(protocol::SessionLockRequest{}, 12), 120 * s);
  }());
  EXPECT_EQ(ports.results(),
            (std::vector<SessionLockOutcome>{SessionLockOutcome::not_granted, SessionLockOutcome::unavailable,
                                             SessionLockOutcome::rate_limited, SessionLockOutcome::locked,
                                             SessionLockOutcome::already_locked, SessionLockOutcome::unavailable}));
  // Each answer carries its request's operation id; only the real lock is announced.
  for (size_t i = 0; i < ports.sent.size(); ++i) EXPECT_EQ(ports.sent[i].operation[0], 7 + i);
  EXPECT_EQ(ports.locks, 3);
  EXPECT_EQ(ports.locked_by, std::vector<DeviceId>{p});
  // Answering requests creates no entry.
  EXPECT_TRUE(lock.peers().empty());
}

TEST(LockService, RequestLockWaitsForItsOwnResultOnly) {
  FakePorts ports;
  LockService lock(ports);
  const auto p = device(1);
  const auto stranger = device(9);
  run([&]() -> asio::awaitable<void> {
    co_await lock.request_lock(p, 0);
    EXPECT_EQ(ports.denied, 1);
    EXPECT_TRUE(ports.sent.empty());
    ports.grants.insert({p, Direction::from_peer});

    co_await lock.request_lock(p, 1 * s);
    EXPECT_EQ(ports.sent.size(), 1u);
    const uint8_t op = ports.sent.back().operation[0];
    EXPECT_TRUE(lock.peers().at(p).pending);

    // Forged results: from a peer with no entry, for another operation, from the wrong peer.
    const auto before = ports.published.size();
    co_await lock.inbound(stranger, message(protocol::SessionLockResult{SessionLockOutcome::locked}, op), 2 * s);
    co_await lock.inbound(p, message(protocol::SessionLockResult{SessionLockOutcome::locked}, uint8_t(op + 1)), 2 * s);
    EXPECT_EQ(lock.peers().count(stranger), 0u);
    EXPECT_TRUE(lock.peers().at(p).pending);
    EXPECT_FALSE(lock.peers().at(p).last_outcome);
    EXPECT_EQ(ports.published.size(), before);

    // Its own result: locked, so the peer also counts as locked and available.
    co_await lock.inbound(p, message(protocol::SessionLockResult{SessionLockOutcome::locked}, op), 3 * s);
    auto v = lock.views(3 * s);
    EXPECT_EQ(v.size(), 1u);
    if (v.size() == 1) {
      EXPECT_EQ(v[0].last_outcome, SessionLockOutcome::locked);
      EXPECT_EQ(v[0].locked, true);
      EXPECT_TRUE(v[0].available);
    }
    // A replay of the same result finds nothing pending.
    co_await lock.inbound(p, message(protocol::SessionLockResult{SessionLockOutcome::rate_limited}, op), 4 * s);
    EXPECT_EQ(lock.peers().at(p).last_outcome, SessionLockOutcome::locked);
    // 150 s after the report it is no longer fresh.
    EXPECT_EQ(lock.views(3 * s + 149'999)[0].locked, true);
    EXPECT_EQ(lock.views(3 * s + 150'000)[0].locked, std::nullopt);
    EXPECT_FALSE(lock.views(3 * s + 150'000)[0].available);
  }());
}

TEST(LockService, NoAnswerWithin35SecondsIsUnavailable) {
  FakePorts ports;
  LockService lock(ports);
  const auto p = device(1);
  ports.grants.insert({p, Direction::from_peer});
  run([&]() -> asio::awaitable<void> {
    co_await lock.request_lock(p, 100 * s);
    co_await lock.tick(134'999);
    EXPECT_TRUE(lock.peers().at(p).pending);
    co_await lock.tick(135 * s);
    EXPECT_FALSE(lock.peers().at(p).pending);
    EXPECT_EQ(lock.peers().at(p).last_outcome, SessionLockOutcome::unavailable);
    // A request that could not be sent is unavailable at once.
    ports.answer = SendAnswer::no_conversation;
    co_await lock.request_lock(p, 200 * s);
    EXPECT_EQ(lock.peers().at(p).last_outcome, SessionLockOutcome::unavailable);
    EXPECT_EQ(ports.published.back()[0].last_outcome, SessionLockOutcome::unavailable);
  }());
}

TEST(LockService, TickOffersTheStateToCapablePeers) {
  FakePorts ports;
  LockService lock(ports);
  const auto a = device(1), b = device(2), c = device(3);
  ports.conversations = {a, b, c};
  ports.grants = {{a, Direction::to_peer}, {b, Direction::to_peer}};
  auto states = [&] {
    std::vector<std::pair<uint8_t, bool>> out;  // (peer, locked)
    for (const auto& m : ports.sent)
      if (const auto* st = std::get_if<protocol::SessionLockState>(&m.step)) out.emplace_back(m.peer[2], st->locked);
    ports.sent.clear();
    return out;
  };
  using Offers = std::vector<std::pair<uint8_t, bool>>;
  run([&]() -> asio::awaitable<void> {
    // Nothing sent and no host: nothing, and no store use.
    co_await lock.tick(1 * s);
    EXPECT_EQ(states(), Offers{});
    EXPECT_EQ(ports.capability_asks, 0);
    ports.host = true;
    ports.state = HostState::unlocked;
    co_await lock.tick(2 * s);
    EXPECT_EQ(states(), (Offers{{1, false}, {2, false}}));
    co_await lock.tick(3 * s);
    EXPECT_EQ(states(), Offers{});
    // A newly capable peer gets it alone on the next tick.
    ports.grants.insert({c, Direction::to_peer});
    co_await lock.tick(4 * s);
    EXPECT_EQ(states(), (Offers{{3, false}}));
    // A change goes to all at once; otherwise again 60 s after the last sending to all.
    ports.state = HostState::locked;
    co_await lock.tick(5 * s);
    EXPECT_EQ(states(), (Offers{{1, true}, {2, true}, {3, true}}));
    co_await lock.tick(64'999);
    EXPECT_EQ(states(), Offers{});
    co_await lock.tick(65 * s);
    EXPECT_EQ(states(), (Offers{{1, true}, {2, true}, {3, true}}));
    // The stop hook forgets who was offered the state: the next tick offers it again.
    lock.stop();
    co_await lock.tick(66 * s);
    EXPECT_EQ(states(), (Offers{{1, true}, {2, true}, {3, true}}));
  }());
}

TEST(LockService, ViewsPublishOnChangeSortedByPeerText) {
  FakePorts ports;
  LockService lock(ports);
  const auto a = device(0xb0), b = device(0x10);
  ports.conversations = {a, b};
  ports.grants = {{a, Direction::from_peer}, {b, Direction::from_peer}};
  run([&]() -> asio::awaitable<void> {
    co_await lock.start(0);
    EXPECT_TRUE(ports.published.empty());  // the baseline only
    co_await lock.get_lock(0);
    EXPECT_EQ(ports.published.size(), 1u);
    co_await lock.get_lock(0);
    EXPECT_EQ(ports.published.size(), 2u);  // forced, though unchanged
    const auto& v = ports.published.back();
    EXPECT_EQ(v.size(), 2u);
    if (v.size() == 2) EXPECT_LT(protocol::device_id_text(v[0].peer), protocol::device_id_text(v[1].peer));

    // A reported state from a capable peer shows; one from a peer that granted nothing is dropped.
    co_await lock.inbound(a, message(protocol::SessionLockState{true, true}, 1), 10 * s);
    EXPECT_EQ(ports.published.size(), 3u);
    co_await lock.inbound(device(5), message(protocol::SessionLockState{true, true}, 2), 10 * s);
    EXPECT_EQ(ports.published.size(), 3u);
    EXPECT_EQ(lock.peers().count(device(5)), 0u);
    // A revoked unlock grant changes nothing here, a revoked lock grant removes the entry.
    lock.capability_changed(a, protocol::Capability::unlock, 11 * s);
    EXPECT_EQ(lock.peers().size(), 2u);
    lock.capability_changed(a, protocol::Capability::lock, 11 * s);
    EXPECT_EQ(lock.peers().size(), 1u);
    EXPECT_EQ(ports.published.size(), 4u);
    // Re-synchronisation removes a peer that no longer granted lock.
    ports.grants.clear();
    co_await lock.refresh(12 * s);
    EXPECT_TRUE(lock.peers().empty());
  }());
}

}  // namespace
}  // namespace korvane::lock
