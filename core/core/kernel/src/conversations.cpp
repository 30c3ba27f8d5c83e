// The set-up decision for one trusted device's direct conversation.
#include <korvane/kernel/conversations.hpp>

#include <korvane/kernel/inbound_mls.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/storage/owner.hpp>

#include <algorithm>
#include <limits>

namespace korvane::kernel {

using core::CoreErrorCode;
using Outcome = base::Result<void, CoreErrorCode>;

std::optional<CoreErrorCode> setup_failure_code(WorkerKind kind) {
  switch (kind) {
    case 0: return CoreErrorCode::backpressure;
    case 1: return CoreErrorCode::timeout;
    case 2:
    case 3: return std::nullopt;
    case 4: return CoreErrorCode::storage;
    case 7: return CoreErrorCode::invalid_input;
    default: return CoreErrorCode::internal;
  }
}

asio::awaitable<Outcome> ensure_conversation(ConversationPorts* ports, std::optional<DeviceId> self, DeviceId peer,
                                             uint64_t now_ms, base::RandomSource& random) {
  if (!ports || !self) co_return base::unexpected(CoreErrorCode::not_initialized);
  auto found = co_await ports->find_direct_conversation_by_peer(peer);
  if (!found) co_return base::unexpected(storage_code(found.error()));
  std::optional<Id16> reused;
  if (*found) {
    const auto& row = **found;
    uint64_t age = now_ms >= row.updated_at_ms ? now_ms - row.updated_at_ms : 0;
    if (row.setup_state == 1 && age >= stale_setup_ms) {
      auto closed = co_await ports->close_direct_conversation(row.conversation_id, now_ms);
      if (!closed) co_return base::unexpected(storage_code(closed.error()));
      reused = row.conversation_id;
    } else if (row.setup_state == 4) {
      reused = row.conversation_id;
    } else {
      co_return Outcome{};
    }
  }
  auto role = co_await ports->trusted_pairing_role(peer);
  if (!role) co_return base::unexpected(storage_code(role.error()));
  if (!*role) co_return base::unexpected(CoreErrorCode::invalid_input);
  if (!reused) {
    const auto& pairing_role = **role;
    bool begins = pairing_role ? *pairing_role == 1
                               : std::lexicographical_compare(self->begin(), self->end(), peer.begin(), peer.end());
    if (!begins) co_return Outcome{};
  }
  if (now_ms > std::numeric_limits<uint64_t>::max() - setup_lifetime_ms)
    co_return base::unexpected(CoreErrorCode::internal);
  SetupPlan plan;
  auto ids = {&plan.group_id, &plan.setup_message_id, &plan.replay_nonce};
  for (auto* id : ids) {
    auto fresh = base::uuid_v4(random);
    if (!fresh) co_return base::unexpected(CoreErrorCode::internal);
    *id = *fresh;
  }
  if (reused) {
    plan.conversation_id = *reused;
  } else {
    auto fresh = base::uuid_v4(random);
    if (!fresh) co_return base::unexpected(CoreErrorCode::internal);
    plan.conversation_id = *fresh;
  }
  plan.created_at_ms = now_ms;
  plan.expires_at_ms = now_ms + setup_lifetime_ms;
  plan.peer = peer;
  auto begun = co_await ports->begin_direct_setup(plan);
  if (!begun)
    if (auto code = setup_failure_code(begun.error())) co_return base::unexpected(*code);
  co_return Outcome{};
}

namespace {

namespace rq = storage::request;
namespace so = storage_owner;

StoreFailure failure_of(storage::StorageFailure f) { return StoreFailure{static_cast<uint8_t>(f)}; }
int64_t signed_ms(uint64_t ms) { return static_cast<int64_t>(std::min<uint64_t>(ms, INT64_MAX)); }

class OwnerConversationPorts final : public ConversationPorts {
 public:
  OwnerConversationPorts(storage::StorageOwner owner, mls_service::Handle worker)
      : owner_(std::move(owner)), worker_(std::move(worker)) {}

  asio::awaitable<StoreResult<std::optional<ConversationRow>>> find_direct_conversation_by_peer(
      DeviceId peer) override {
    auto r = co_await so::find_direct_conversation_by_peer(owner_, peer);
    if (!r) co_return base::unexpected(failure_of(r.error()));
    if (!*r) co_return std::optional<ConversationRow>{};
    const auto& c = **r;
    co_return ConversationRow{c.conversation_id, static_cast<uint8_t>(c.setup_state),
                              c.updated_at_ms < 0 ? 0 : static_cast<uint64_t>(c.updated_at_ms)};
  }
  asio::awaitable<StoreResult<bool>> close_direct_conversation(Id16 id, uint64_t now_ms) override {
    auto r = co_await so::close_direct_conversation(owner_, id, signed_ms(now_ms));
    if (!r) co_return base::unexpected(failure_of(r.error()));
    co_return *r;
  }
  // The store keeps the role one below its number: 0 this device begins, 1 the peer does.
  asio::awaitable<StoreResult<std::optional<std::optional<uint8_t>>>> trusted_pairing_role(DeviceId peer) override {
    auto r = co_await so::request<std::optional<storage::StoredTrustedDevice>>(owner_, [&](auto reply) {
      return rq::Trust{rq::GetDevice{peer, std::move(reply)}};
    });
    if (!r) co_return base::unexpected(failure_of(r.error()));
    if (!*r) {
      binding_.reset();
      co_return std::optional<std::optional<uint8_t>>{};
    }
    binding_ = (*r)->mls_bootstrap_binding;
    std::optional<uint8_t> role;
    if ((*r)->pairing_role) role = static_cast<uint8_t>(*(*r)->pairing_role + 1);
    co_return std::optional<std::optional<uint8_t>>{role};
  }
  asio::awaitable<WorkerResult<void>> begin_direct_setup(SetupPlan plan) override {
    if (!binding_) co_return base::unexpected(WorkerKind{2});
    // The worker names the group itself; the plan's group id is not carried.
    mls_service::SetupRequest request;
    request.peer_binding = *binding_;
    request.conversation_id = plan.conversation_id;
    request.setup_message_id = plan.setup_message_id;
    request.replay_nonce = plan.replay_nonce;
    request.created_at_ms = signed_ms(plan.created_at_ms);
    request.expires_at_ms = signed_ms(plan.expires_at_ms);
    request.peer_device_id = plan.peer;
    auto r = co_await mls_service::setup(worker_, request);
    if (!r) co_return base::unexpected(worker_kind(r.error()));
    co_return WorkerResult<void>{};
  }

 private:
  storage::StorageOwner owner_;
  mls_service::Handle worker_;
  std::optional<mls_bootstrap::Binding> binding_;  // the record read by the last role lookup
};

}  // namespace

std::unique_ptr<ConversationPorts> owner_conversation_ports(storage::StorageOwner owner, mls_service::Handle worker) {
  return std::make_unique<OwnerConversationPorts>(std::move(owner), std::move(worker));
}

}  // namespace korvane::kernel
