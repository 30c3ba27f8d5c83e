// The inbound road's store requests onto the storage thread's owner.
#include <korvane/kernel/inbound_store.hpp>

#include <korvane/storage/owner.hpp>

namespace korvane::kernel {
namespace {

namespace rq = storage::request;
namespace so = storage_owner;

// Answers the inbound road's store requests by awaiting the storage owner and translating what
// comes back. Conversation rows are cut down to ConversationFacts, and a storage failure becomes a
// StoreFailure holding the enum's number. The kernel's storage_code switches on that number, so
// the order of the StorageFailure values is part of the contract.
StoreFailure failure_of(storage::StorageFailure f) { return StoreFailure{static_cast<uint8_t>(f)}; }

// A missing row stays a success with an empty optional, which keeps "not found" apart from a
// failed read.
std::optional<ConversationFacts> facts(const std::optional<storage::StoredDirectConversation>& c) {
  if (!c) return std::nullopt;
  ConversationFacts f;
  f.conversation_id = c->conversation_id;
  f.peer = c->peer_device_id;
  f.initiated_here = c->setup_role == storage::SetupRole::Initiator;
  f.established = storage::is_established(c->setup_state);
  // A negative stored time would become a huge unsigned one, so -5 gives 0 while 1700 stays 1700.
  f.updated_at_ms = c->updated_at_ms < 0 ? 0 : static_cast<uint64_t>(c->updated_at_ms);
  return f;
}

class OwnerInboundStore final : public InboundStore {
 public:
  explicit OwnerInboundStore(storage::StorageOwner owner) : owner_(std::move(owner)) {}

  asio::awaitable<StoreResult<std::optional<ConversationFacts>>> get_direct_conversation(Id16 id) override {
    auto r = co_await so::get_direct_conversation(owner_, id);
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return facts(*r);
  }
  asio::awaitable<StoreResult<std::optional<ConversationFacts>>> find_direct_conversation_by_peer(
      DeviceId peer) override {
    auto r = co_await so::find_direct_conversation_by_peer(owner_, peer);
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return facts(*r);
  }
  asio::awaitable<StoreResult<bool>> close_direct_conversation(Id16 id, uint64_t now_ms) override {
    // Held at INT64_MAX so that the cast cannot give a negative time.
    auto now = static_cast<int64_t>(std::min<uint64_t>(now_ms, INT64_MAX));
    auto r = co_await so::close_direct_conversation(owner_, id, now);
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return *r;
  }
  asio::awaitable<StoreResult<void>> mark_refresh_due(DeviceId peer) override {
    // The lambda may capture peer by reference because peer lives in this coroutine's frame, which
    // lasts until the await is over.
    auto r = co_await so::request<void>(owner_, [&](auto reply) {
      return rq::Trust{rq::MarkRefreshDue{peer, std::move(reply)}};
    });
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return StoreResult<void>{};
  }

 private:
  storage::StorageOwner owner_;
};

}  // namespace

std::shared_ptr<InboundStore> owner_inbound_store(storage::StorageOwner owner) {
  return std::make_shared<OwnerInboundStore>(std::move(owner));
}

}  // namespace korvane::kernel
