// The key-refresh task's requests onto the storage owner and the MLS worker.
#include <korvane/kernel/inbound_mls.hpp>
#include <korvane/kernel/key_refresh.hpp>

#include <korvane/mls/service.hpp>
#include <korvane/storage/owner.hpp>

namespace korvane::kernel {
namespace {

namespace rq = storage::request;
namespace so = storage_owner;

// Carries the storage failure across as its bare number, so StoreFailure needs no storage type.
StoreFailure failure_of(storage::StorageFailure f) { return StoreFailure{static_cast<uint8_t>(f)}; }
// Caps at INT64_MAX. The walk's saturating sum can yield the largest uint64_t as an expiry, and a
// plain cast would turn that into -1, a time long past.
int64_t signed_ms(uint64_t ms) { return static_cast<int64_t>(std::min<uint64_t>(ms, INT64_MAX)); }

// Connects the walk to three sources: records, conversations and outbox entries are read through
// the storage owner, refresh steps go to the MLS worker, and the lists of conversations and
// connected peers come from the two callbacks. Reads return their failures so the walk can skip a
// conversation, while the methods that return void drop theirs.
class OwnerKeyRefreshPorts final : public KeyRefreshPorts {
 public:
  using Conversations = std::function<asio::awaitable<std::optional<std::vector<std::pair<DeviceId, Id16>>>>()>;
  using Connected = std::function<asio::awaitable<std::optional<std::vector<DeviceId>>>()>;
  OwnerKeyRefreshPorts(storage::StorageOwner owner, mls_service::Handle worker, Conversations conversations,
                       Connected connected)
      : owner_(std::move(owner)),
        worker_(std::move(worker)),
        conversations_(std::move(conversations)),
        connected_(std::move(connected)) {}

  asio::awaitable<std::optional<std::vector<std::pair<DeviceId, Id16>>>> peer_conversations() override {
    co_return co_await conversations_();
  }
  asio::awaitable<StoreResult<std::optional<RefreshRecord>>> load_refresh_record(Id16 conversation) override {
    auto r = co_await so::request<std::optional<storage::KeyRefreshState>>(owner_, [&](auto reply) {
      return rq::Conversation{rq::LoadKeyRefreshState{conversation, std::move(reply)}};
    });
    if (!r) co_return base::unexpected(failure_of(r.error()));
    // No stored state is a success with an empty value, apart from the failure above. The walk
    // then measures from the creation time, whereas a failure makes it skip the conversation.
    if (!*r) co_return std::optional<RefreshRecord>{};
    RefreshRecord record;
    // The state is a variant, so at most one of these two fields gets set: a conversation is
    // either finished at some time or waiting on a message.
    if (const auto* at = std::get_if<storage::RefreshedAt>(&**r)) record.finished_at_ms = at->at_ms;
    if (const auto* pending = std::get_if<storage::RefreshPending>(&**r)) record.pending_message = pending->message_id;
    co_return std::optional{record};
  }
  asio::awaitable<StoreResult<std::optional<uint64_t>>> conversation_created_at(Id16 conversation) override {
    auto r = co_await so::get_direct_conversation(owner_, conversation);
    if (!r) co_return base::unexpected(failure_of(r.error()));
    if (!*r) co_return std::optional<uint64_t>{};
    // A negative creation time becomes 0, which makes the conversation old. Cast directly it would
    // lie far in the future and the refresh would not come due.
    co_return std::optional<uint64_t>{(*r)->created_at_ms < 0 ? 0 : static_cast<uint64_t>((*r)->created_at_ms)};
  }
  asio::awaitable<StoreResult<std::vector<DeviceId>>> list_round_peers() override {
    auto r = co_await so::list_round_peers(owner_);
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return std::move(*r);
  }
  asio::awaitable<std::optional<std::vector<DeviceId>>> connected_peers() override { co_return co_await connected_(); }
  asio::awaitable<StoreResult<std::optional<bool>>> outbox_entry_sent(Id16 message_id) override {
    auto r = co_await so::request<std::optional<storage::StoredOutboxEntry>>(owner_, [&](auto reply) {
      return rq::Outbox{rq::OutboxGet{message_id, std::move(reply)}};
    });
    if (!r) co_return base::unexpected(failure_of(r.error()));
    // An empty value means the outbox has no such entry, which is different from an entry not yet
    // sent: follow_up discards the refresh in the first case and waits in the second.
    if (!*r) co_return std::optional<bool>{};
    co_return std::optional<bool>{(*r)->sent};
  }
  asio::awaitable<void> save_finished(Id16 conversation, uint64_t now_ms) override {
    (void)co_await so::request<void>(owner_, [&](auto reply) {
      return rq::Conversation{rq::SaveKeyRefreshState{conversation, now_ms, std::move(reply)}};
    });
  }
  // Both times are capped for the worker's signed fields. The worker's answer is dropped, so the
  // walk moves on to the next conversation whether or not the start succeeded.
  asio::awaitable<void> start_refresh(Id16 conversation, uint64_t now_ms, uint64_t expires_at_ms) override {
    mls_service::KeyRefreshRequest request{
        mls_service::refresh::Start{conversation, signed_ms(now_ms), signed_ms(expires_at_ms)}};
    (void)co_await mls_service::key_refresh(worker_, request);
  }
  asio::awaitable<WorkerResult<bool>> refresh_pending(Id16 conversation) override {
    mls_service::KeyRefreshRequest request{mls_service::refresh::Query{conversation}};
    auto r = co_await mls_service::key_refresh(worker_, request);
    if (!r) co_return base::unexpected(worker_kind(r.error()));
    // follow_up reads this flag as "the refresh is still pending".
    co_return r->done;
  }
  // Called once the outbox entry is marked sent, and asks the worker to merge the pending refresh.
  asio::awaitable<void> refresh_sent(Id16 conversation, uint64_t now_ms) override {
    mls_service::KeyRefreshRequest request{mls_service::refresh::Merge{conversation, signed_ms(now_ms)}};
    (void)co_await mls_service::key_refresh(worker_, request);
  }
  // The counterpart of refresh_sent, for a pending refresh whose outbox entry no longer exists:
  // the worker is asked to discard it.
  asio::awaitable<void> refresh_gone(Id16 conversation, uint64_t now_ms) override {
    mls_service::KeyRefreshRequest request{mls_service::refresh::Discard{conversation, signed_ms(now_ms)}};
    (void)co_await mls_service::key_refresh(worker_, request);
  }

 private:
  storage::StorageOwner owner_;
  mls_service::Handle worker_;
  Conversations conversations_;
  Connected connected_;
};

}  // namespace

// The walk calls peer_conversations once at its start and ends if it yields nothing. It calls
// connected_peers at most once, and not before a due conversation has passed the switch, device
// order and round peer checks.
std::shared_ptr<KeyRefreshPorts> owner_key_refresh_ports(
    storage::StorageOwner owner, mls_service::Handle worker,
    std::function<asio::awaitable<std::optional<std::vector<std::pair<DeviceId, Id16>>>>()> peer_conversations,
    std::function<asio::awaitable<std::optional<std::vector<DeviceId>>>()> connected_peers) {
  return std::make_shared<OwnerKeyRefreshPorts>(std::move(owner), std::move(worker), std::move(peer_conversations),
                                                std::move(connected_peers));
}

}  // namespace korvane::kernel
