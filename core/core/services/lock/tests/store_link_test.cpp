// The lock service on the stores and messaging workers of two devices with a direct conversation:
// a lock request sealed by one side's worker is opened by the other's, answered by its lock
// service with a fake session-lock host, and the result settles the request where it was made.
#include "../../../../mls/tests/harness.hpp"

#include <korvane/lock/store_link.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/protocol/device_id.hpp>

namespace korvane::lock {
namespace {

using mls_testing::wall_ms;
namespace sc = mls_service::session_control;

class TestPorts final : public StorePorts {
 public:
  TestPorts(mls_testing::Peer& p, asio::any_io_executor io)
      : StorePorts([this] { return std::optional<StoreLink>(StoreLink(components)); }, base::system_clock(),
                   base::system_random()) {
    components.owner = std::shared_ptr<const storage::StorageOwner>(&*p.owner, [](const storage::StorageOwner*) {});
    components.worker = std::shared_ptr<const mls_service::Handle>(&p.worker->handle, [](const mls_service::Handle*) {});
    components.self = p.id;
    components.io = io;
  }
  transfer::Components components;
  bool host = true;
  HostState state = HostState::unlocked;
  int locks = 0;
  std::vector<DeviceId> locked_by;
  int denied = 0;

  bool host_installed() override { return host; }
  HostState host_state() override { return state; }
  asio::awaitable<HostLock> lock_session() override {
    ++locks;
    state = HostState::locked;
    co_return HostLock::locked;
  }
  void views_changed(const std::vector<LockView>&) override {}
  void locked_by_peer(const DeviceId& p) override { locked_by.push_back(p); }
  void permission_denied() override { ++denied; }
};

// Moves what `from`'s worker queued to `to`'s worker and hands each lock step to `to`'s service.
asio::awaitable<std::vector<protocol::SessionLock>> pump(mls_testing::Peer& from, mls_testing::Peer& to,
                                                        LockService& service) {
  std::vector<protocol::SessionLock> delivered;
  auto due = co_await storage_owner::list_due_outbox_entries(*from.owner, wall_ms() + 1000, 64);  // before the 30 s expiry
  EXPECT_TRUE(due);
  if (!due) co_return delivered;
  for (auto& e : *due) {
    (void)co_await storage_owner::mark_outbox_entry_sent(*from.owner, e.message_id);
    mls_service::ReceiveSessionControl in{e.envelope, wall_ms(), from.id, 0};
    auto got = co_await mls_service::receive_session_control(to.h(), in);
    EXPECT_TRUE(got) << (got ? 0 : int(got.error()));
    const auto* step = got ? std::get_if<sc::Step>(&*got) : nullptr;
    const auto* lock = step ? std::get_if<protocol::SessionLock>(&step->step) : nullptr;
    if (!lock) continue;
    delivered.push_back(*lock);
    co_await service.inbound(from.id, *lock, 1'000'000);
  }
  co_return delivered;
}

// Marks what the conversation's set-up left queued as sent, so that a pump sees lock steps only.
asio::awaitable<void> drain(mls_testing::Peer& peer) {
  auto due = co_await storage_owner::list_due_outbox_entries(*peer.owner, wall_ms() + 1000, 64);
  if (due)
    for (auto& e : *due) (void)co_await storage_owner::mark_outbox_entry_sent(*peer.owner, e.message_id);
}

TEST(LockStoreLink, ARequestLocksThePeerAndItsResultSettlesIt) {
  mls_testing::Pair p;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    auto io = co_await asio::this_coro::executor;
    TestPorts ports_a(p.a, io), ports_b(p.b, io);
    LockService a(ports_a), b(ports_b);
    const std::string a_text = protocol::device_id_text(p.a.id), b_text = protocol::device_id_text(p.b.id);
    const std::string understood = std::to_string(1 << 22);
    // b grants a lock: a may lock b.
    co_await p.a.edit_store("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" +
                            b_text + "', 0, 22); UPDATE trusted_devices SET understood_capabilities = " + understood);
    co_await p.b.edit_store("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" +
                            a_text + "', 1, 22); UPDATE trusted_devices SET understood_capabilities = " + understood);

    // Before the conversation exists there is no one to send to.
    const std::vector<DeviceId> only_b{p.b.id}, only_a{p.a.id};
    auto listed = co_await ports_a.conversation_peers();
    EXPECT_TRUE(listed.empty());
    co_await a.request_lock(p.b.id, 1000);
    EXPECT_EQ(a.peers().at(p.b.id).last_outcome, SessionLockOutcome::unavailable);

    (void)co_await mls_testing::establish(p);
    co_await drain(p.a);
    co_await drain(p.b);
    listed = co_await ports_a.conversation_peers();
    EXPECT_EQ(listed, only_b);
    const bool a_may_lock_b = co_await ports_a.capable(p.b.id, Direction::from_peer);
    const bool b_may_lock_a = co_await ports_a.capable(p.b.id, Direction::to_peer);
    const bool b_granted_a = co_await ports_b.capable(p.a.id, Direction::to_peer);
    EXPECT_TRUE(a_may_lock_b);
    EXPECT_FALSE(b_may_lock_a);
    EXPECT_TRUE(b_granted_a);

    co_await a.request_lock(p.b.id, 2000);
    auto requests = co_await pump(p.a, p.b, b);
    EXPECT_EQ(requests.size(), 1u);
    if (requests.size() == 1) {
      EXPECT_TRUE(std::holds_alternative<protocol::SessionLockRequest>(requests[0].step));
      EXPECT_EQ(requests[0].origin_device_id, p.a.id);
      EXPECT_EQ(requests[0].expires_at_ms, requests[0].created_at_ms + kMessageLifetimeMs);
    }
    EXPECT_EQ(ports_b.locks, 1);
    EXPECT_EQ(ports_b.locked_by, only_a);
    auto results = co_await pump(p.b, p.a, a);
    EXPECT_EQ(results.size(), 1u);
    const auto& entry = a.peers().at(p.b.id);
    EXPECT_FALSE(entry.pending);
    EXPECT_EQ(entry.last_outcome, SessionLockOutcome::locked);

    // b may not lock a: refused before anything is sent.
    co_await b.request_lock(p.a.id, 3000);
    EXPECT_EQ(ports_b.denied, 1);
    // b's tick offers its (now locked) state to a, whose service takes it from a capable peer.
    co_await b.tick(4000);
    auto states = co_await pump(p.b, p.a, a);
    EXPECT_EQ(states.size(), 1u);
    if (states.size() == 1) {
      const auto* st = std::get_if<protocol::SessionLockState>(&states[0].step);
      EXPECT_TRUE(st && st->locked && st->available);
    }
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::lock
