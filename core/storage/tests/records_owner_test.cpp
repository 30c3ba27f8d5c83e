// The record requests through a real storage thread and the owner operations on the runtime: one
// round trip per request group, and the failure classes their errors arrive as.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/owner.hpp>

#include <async/task.hpp>

namespace korvane::storage {
namespace {

using testing::uuid;
namespace so = storage_owner;

constexpr int64_t kNow = testing::kFixturePairedAt;

// io.run() returns once the context has no work left, so try_join finds the task finished without
// waiting. T cannot be void here, because the value is moved out of both result layers.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto handle = async::spawn(io, std::move(aw));
  io.run();
  auto r = handle.try_join();
  EXPECT_TRUE(r.has_value() && r->has_value());
  return std::move(**r);
}

// The current time is fixed at kNow, so a caller makes an invitation live or expired only through
// the expires argument. Capturing by reference is sound because the parameters live in this
// coroutine's frame until the awaited request ends.
asio::awaitable<FailureResult<void>> consume(const StorageOwner& w, base::Uuid id, int64_t created, int64_t expires) {
  co_return co_await storage_owner::request<void>(
      w, [&](auto reply) { return request::ConsumeInvite{id, created, expires, kNow, std::move(reply)}; });
}

// The request is nested: ForgetDevice carries the reply and travels inside the Trust group.
asio::awaitable<FailureResult<ForgetOutcome>> forget(const StorageOwner& w, DeviceId device) {
  co_return co_await storage_owner::request<ForgetOutcome>(
      w, [&](auto reply) { return request::Trust{request::ForgetDevice{device, std::move(reply)}}; });
}

TEST(RecordsOwnerTest, EveryGroupAnswersThroughTheStorageThread) {
  testing::TempDir dir;
  auto store = open_store(dir.path(), testing::test_secret());
  ASSERT_TRUE(store.has_value());
  auto o = testing::outcome(1);
  // The pairing is written directly on the connection, which must happen before spawn_worker takes
  // the store; from then on the test reaches the data only through requests.
  ASSERT_TRUE(trust::commit_pairing(store->connection(), o));
  auto owner = spawn_worker(std::move(*store), testing::test_secret());
  ASSERT_TRUE(owner.has_value());
  const StorageOwner& w = *owner;
  StoredHotspotLink link;
  link.device_id = o.device_id;
  link.role = 1;
  link.announce_key = testing::key_of(3);
  link.linked_at_ms = 1;
  std::vector<base::Uuid> one_id{uuid(1)};
  const base::Uuid id1 = uuid(1), id2 = uuid(2), c0 = uuid(0xc0);
  const base::Bytes one_byte{1};
  const std::optional<StoredNetworkAccount> account = StoredNetworkAccount{1, "a@b.c"};
  const CircleIntroductions empty_circle;

  // The closure is a temporary that lives until the end of this whole expression, so its captures
  // stay valid while the coroutine is suspended. It returns an int only because run needs a value
  // to hand back.
  run([&]() -> asio::awaitable<int> {
    // Trust and network.
    auto device = co_await so::get_trusted_device(w, o.device_id);
    EXPECT_TRUE(device && *device && (*device)->contact_id == o.contact_id);
    auto list = co_await so::list_trusted_devices(w, 4096);
    EXPECT_TRUE(list && list->devices.size() == 1);
    // outcome(1) grants inbound clipboard, so this is true; the pairing says nothing of camera, so
    // the next answer is false.
    EXPECT_EQ(*co_await so::has_capability_grant(w, o.device_id, kInbound, Capability::clipboard), true);
    EXPECT_EQ(*co_await so::peer_understands(w, o.device_id, Capability::camera), false);
    // The star unwraps the request's result, so what is false here is the empty optional inside:
    // the request succeeded and found nothing.
    EXPECT_FALSE(*co_await so::load_tailnet_address(w, o.device_id));
    EXPECT_FALSE(*co_await so::load_device_profile(w));
    EXPECT_TRUE(co_await so::save_network_account(w, account));
    EXPECT_EQ((*co_await so::load_network_account(w))->email, "a@b.c");
    EXPECT_TRUE((co_await so::list_relay_peers(w))->empty());
    EXPECT_EQ(*co_await so::load_circle_introductions(w), empty_circle);

    // Pairing invitations: the failure classes of their refusals.
    EXPECT_TRUE(co_await consume(w, id1, kNow, kNow + 1000));
    // The invitation still has a second to run, so the refusal comes from the repeated id and not
    // from its expiry.
    EXPECT_EQ((co_await consume(w, id1, kNow, kNow + 1000)).error(), StorageFailure::Replayed);
    // id2 has not been used before, which leaves the expiry one second before kNow as the reason.
    EXPECT_EQ((co_await consume(w, id2, kNow - 5000, kNow - 1000)).error(), StorageFailure::Expired);

    // Outbox, clipboard, transfers, groups, links, direct conversations, capabilities.
    auto expedite = co_await storage_owner::request<int64_t>(
        w, [](auto reply) { return request::Outbox{request::OutboxExpeditePending{-1, std::move(reply)}}; });
    // A negative argument comes back through the thread as Invalid, and the clipboard purge below
    // answers its -1 the same way.
    EXPECT_EQ(expedite.error(), StorageFailure::Invalid);
    auto purge = co_await storage_owner::request<int64_t>(w, [](auto reply) {
      return request::Conversation{request::PurgeExpiredClipboard{-1, std::move(reply)}};
    });
    EXPECT_EQ(purge.error(), StorageFailure::Invalid);
    EXPECT_FALSE(*co_await so::get_outbox_entry(w, id1));
    // id1 names no outbox entry, so the batch succeeds with zero entries rescheduled instead of
    // failing.
    EXPECT_EQ(*co_await so::reschedule_outbox_entry(w, one_id, kNow), 0);
    EXPECT_FALSE(*co_await so::get_file_offer(w, id1));
    EXPECT_FALSE(*co_await so::get_file_receipt(w, id1));
    EXPECT_TRUE((co_await so::list_received_chunks(w, id1))->empty());
    // With no receipt stored under id1 the change reports false, which is an answer and not a
    // failure.
    EXPECT_FALSE(*co_await so::set_file_receipt_state(w, id1, FileReceiptState::Failed, kNow));
    EXPECT_FALSE(*co_await so::speaker_link(w, o.device_id));
    EXPECT_TRUE(co_await so::hotspot_links(w, link));
    auto groups = co_await storage_owner::request<std::vector<StoredGroup>>(
        w, [](auto reply) { return request::Group{request::ListGroups{std::move(reply)}}; });
    EXPECT_TRUE(groups && groups->empty());
    EXPECT_FALSE(*co_await so::get_direct_conversation(w, c0));
    EXPECT_FALSE(*co_await so::find_direct_conversation_by_peer(w, o.device_id));
    // Looking up the absent c0 gave an empty answer, but closing it is a failure of class
    // Database.
    EXPECT_EQ((co_await so::close_direct_conversation(w, c0, kNow)).error(), StorageFailure::Database);
    EXPECT_FALSE(*co_await so::get_direct_message(w, id1));
    EXPECT_FALSE(*co_await so::get_capability_update(w, id1));
    // The same absent conversation arrives as Invalid here, so a caller cannot expect one failure
    // class from both operations.
    EXPECT_EQ((co_await so::commit_conversation_epoch(w, c0, 0, 1, one_byte, kNow)).error(),
              StorageFailure::Invalid);
    // Forgetting comes last because the checks above rely on the paired device; trusted is true
    // since the pairing was committed at the start.
    auto forgotten = co_await forget(w, o.device_id);
    EXPECT_TRUE(forgotten && forgotten->trusted);
    co_return 0;
  }());
  // The stop has to precede the join, which waits for the thread to end. Both block, which is fine
  // here because the runtime has already finished.
  ASSERT_TRUE(w.stop_blocking().has_value());
  w.join_blocking();
}

}  // namespace
}  // namespace korvane::storage
