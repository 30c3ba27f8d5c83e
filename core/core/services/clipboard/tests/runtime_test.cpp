// The clipboard's steps on the stores and messaging workers of two devices with a direct
// conversation: what one side's worker queues is opened by the other side's worker, which stores
// it, and handed to that side's steps as the inbound road does.
#include "../../../../mls/tests/harness.hpp"

#include <korvane/clipboard/runtime.hpp>
#include <korvane/mls/continuity.hpp>
#include <korvane/protocol/application_wire.hpp>

namespace korvane::clipboard {
namespace {

using mls_testing::wall_ms;

struct Side {
  mls_testing::Peer* peer = nullptr;
  std::unique_ptr<ClipboardRuntime> runtime;
  std::vector<Event> events;

  // `self` other than the peer's own id makes the steps post as a device the worker is not.
  void start(mls_testing::Peer& p, asio::any_io_executor io, std::optional<protocol::DeviceId> self = std::nullopt) {
    peer = &p;
    transfer::Components c;
    c.owner = std::shared_ptr<const storage::StorageOwner>(&*p.owner, [](const storage::StorageOwner*) {});
    c.worker = std::shared_ptr<const mls_service::Handle>(&p.worker->handle, [](const mls_service::Handle*) {});
    c.self = self.value_or(p.id);
    c.io = io;
    runtime = std::make_unique<ClipboardRuntime>(std::move(c));
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
};

// Moves what from's worker queued to `to`, and hands each applied clipboard message on.
asio::awaitable<void> pump(Side& from, Side& to) {
  auto due = co_await storage_owner::list_due_outbox_entries(*from.peer->owner, wall_ms() + 1000000, 64);
  EXPECT_TRUE(due);
  if (!due) co_return;
  for (auto& e : *due) {
    (void)co_await storage_owner::mark_outbox_entry_sent(*from.peer->owner, e.message_id);
    mls_service::ReceiveContinuity in{e.envelope, wall_ms(), from.peer->id, 0, false};
    auto got = co_await mls_service::receive_continuity(to.peer->h(), in);
    auto* applied = got ? std::get_if<mls_service::continuity::Applied>(&*got) : nullptr;
    EXPECT_TRUE(applied);
    if (!applied) continue;
    auto body = application_wire::encode_content(applied->content);
    EXPECT_TRUE(body);
    if (!body) continue;
    auto sender = from.peer->id;
    auto now = uint64_t(wall_ms());
    auto out = co_await to.runtime->inbound(sender, *body, now, 10'000'000);
    to.events.insert(to.events.end(), out.begin(), out.end());
  }
}

// The checks, apart from the set-up and the shutdown so that a failed one can end them early.
asio::awaitable<void> post_and_delete(mls_testing::Pair& p, Side& a, Side& b) {
    const std::string text = "copied on a";
    auto posted = co_await a.runtime->post(text, false, uint64_t(wall_ms()), 1'000'000);
    EXPECT_EQ(posted.size(), 1u);
    if (!(posted.size() == 1u)) co_return;
    auto* own = std::get_if<Snapshot>(&posted[0]);
    EXPECT_TRUE(own);
    if (!(own)) co_return;
    EXPECT_EQ(own->entries.size(), 1u);
    if (!(own->entries.size() == 1u)) co_return;
    EXPECT_TRUE(own->entries[0].is_local);

    co_await pump(a, b);
    auto received = b.all<Received>();
    EXPECT_EQ(received.size(), 1u);
    if (!(received.size() == 1u)) co_return;
    EXPECT_EQ(received[0].entry.text, text);
    EXPECT_EQ(received[0].entry.origin_device_id, p.a.id);
    EXPECT_FALSE(received[0].entry.is_local);
    auto snapshots = b.all<Snapshot>();
    EXPECT_FALSE(snapshots.empty());
    if (snapshots.empty()) co_return;
    EXPECT_EQ(snapshots.back().entries.size(), 1u);

    // Deleting on a removes b's copy by its content hash, whatever its post id there.
    auto removed = co_await a.runtime->remove(own->entries[0].post_id, uint64_t(wall_ms()));
    for (const auto& e : removed) EXPECT_FALSE(std::holds_alternative<Error>(e));
    b.events.clear();
    co_await pump(a, b);
    snapshots = b.all<Snapshot>();
    EXPECT_EQ(snapshots.size(), 1u);
    if (!(snapshots.size() == 1u)) co_return;
    EXPECT_TRUE(snapshots[0].entries.empty());
    auto listed = co_await b.runtime->list(uint64_t(wall_ms()));
    EXPECT_EQ(listed.size(), 1u);
    if (!(listed.size() == 1u)) co_return;
    EXPECT_TRUE(std::get<Snapshot>(listed[0]).entries.empty());

    // Without any device holding the clipboard grant there is no one to post to.
    co_await p.a.edit_store("DELETE FROM pairing_capability_grants WHERE capability = 10 AND direction = 1");
    auto refused = co_await a.runtime->post("second", false, uint64_t(wall_ms()), 2'000'000);
    EXPECT_FALSE(refused.empty());
    if (!refused.empty()) EXPECT_EQ(refused.back(), Event{Error{"permission_denied"}});

}

TEST(ClipboardRuntime, PostReachesThePeerAndItsDeletionRemovesThePeersEntry) {
  mls_testing::Pair p;
  Side a, b;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    (void)co_await mls_testing::establish(p);
    auto io = co_await asio::this_coro::executor;
    a.start(p.a, io);
    b.start(p.b, io);
    co_await post_and_delete(p, a, b);
    a.runtime.reset();
    b.runtime.reset();
    co_await p.stop();
  }());
}

// The worker's refusal of a sealing reaches the poster as the core's code of its kind: a post in
// another device's name is invalid input to the worker, not an internal failure.
TEST(ClipboardRuntime, AWorkersRefusalIsReportedByItsKind) {
  mls_testing::Pair p;
  Side a;
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await p.start();
    (void)co_await mls_testing::establish(p);
    a.start(p.a, co_await asio::this_coro::executor, p.b.id);
    auto posted = co_await a.runtime->post("in another's name", false, uint64_t(wall_ms()), 1'000'000);
    EXPECT_EQ(posted.size(), 2u);
    if (posted.size() == 2u) EXPECT_EQ(posted[1], Event{Error{"invalid_input"}});
    a.runtime.reset();
    co_await p.stop();
  }());
}

}  // namespace
}  // namespace korvane::clipboard
