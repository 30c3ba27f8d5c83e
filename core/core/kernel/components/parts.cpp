// The store, MLS, outbox and network side of the kernel's ports.
#include "bridge.hpp"

#include <korvane/core/events.hpp>
#include <korvane/kernel/inbound_mls.hpp>
#include <korvane/kernel/outbox.hpp>
#include <korvane/mls/persistence.hpp>
#include <korvane/mls/service.hpp>
#include <korvane/network/network.hpp>

namespace korvane::kernel::parts {

namespace {

// The active trusted devices with an established direct conversation, as (peer, conversation).
asio::awaitable<std::optional<std::vector<std::pair<DeviceId, Id16>>>> established_conversations(
    storage::StorageOwner owner) {
  auto trusted = network::stored_trusted_devices(owner);
  auto active = co_await trusted->active();
  if (!active) co_return std::nullopt;
  std::vector<std::pair<DeviceId, Id16>> out;
  for (const auto& device : *active) {
    auto found = co_await storage_owner::find_direct_conversation_by_peer(owner, device.device);
    if (!found) co_return std::nullopt;
    if (!*found) continue;
    if (storage::is_established((*found)->setup_state))
      out.emplace_back(device.device, (*found)->conversation_id);
  }
  co_return out;
}

}  // namespace

asio::awaitable<base::Result<WorkerRun, uint8_t>> start_mls_worker(const storage::StorageOwner& owner,
                                                                   const identity::IdentityKeyPair& identity,
                                                                   uint64_t now_ms, asio::any_io_executor executor) {
  auto state = co_await mls_persistence::load_or_create(owner, identity, now_ms);
  if (!state) co_return base::unexpected(static_cast<uint8_t>(state.error()));
  auto own = std::make_shared<const identity::IdentityKeyPair>(identity::public_from_secret(identity));
  auto context = mls_service::make_context(owner, std::move(own));
  auto worker = std::make_shared<mls_service::Worker>(mls_service::start(executor, std::move(*state), std::move(context)));
  auto shutdown = [worker]() -> asio::awaitable<void> { co_await mls_worker::stop(*worker); };
  WorkerRun run;
  run.ended = worker->exit;
  run.shutdown = std::move(shutdown);
  run.inbound = mls_inbound_worker(worker->handle);
  run.conversations = owner_conversation_ports(owner, worker->handle);
  run.handle = std::make_shared<const MlsHandle>(worker->handle);
  run.sweeps = owner_sweep_ports(owner, worker->handle);
  run.forget_ports = [owner, handle = worker->handle](PeerRefresh refresh, PeerPublish publish) {
    return owner_forget_ports(owner, handle, std::move(refresh), std::move(publish));
  };
  run.key_refresh_ports = [owner, handle = worker->handle](ConnectedPeers connected) {
    auto conversations = [owner] { return established_conversations(owner); };
    return owner_key_refresh_ports(owner, handle, std::move(conversations), std::move(connected));
  };
  co_return run;
}

OutboxRun start_outbox(asio::any_io_executor executor, const storage::StorageOwner& owner,
                       const transport_quic::TransportHandle& transport, core::Time& time) {
  auto handle = std::make_shared<OutboxTask>(outbox_start(executor, owner, transport, time));
  // The outcomes' reader keeps its receiver apart from the task the stop hands over: the pump may
  // ask for the next outcome while the outbox stops, and must find a receiver there, not the
  // moved-from remains of one.
  auto outcomes = std::make_shared<async::mpsc::Receiver<DeliveryOutcome>>(std::move(handle->outcomes));
  auto next = [outcomes]() -> asio::awaitable<std::optional<OutcomeItem>> {
    auto got = co_await outcomes->recv();
    if (!got) co_return std::nullopt;
    co_return OutcomeItem{static_cast<uint8_t>(got->kind), got->payload};
  };
  // Once the outbox has stopped, the outcomes channel closes and what was left unread is dropped,
  // so a reader waiting on it ends.
  auto stop = [handle, outcomes]() -> asio::awaitable<void> {
    co_await outbox_stop(std::move(*handle));
    outcomes->close();
    while (outcomes->try_recv()) {
    }
  };
  return OutboxRun{std::move(next), std::move(stop)};
}

struct Network::State {
  const storage::StorageOwner* owner = nullptr;
  std::unique_ptr<network::TrustedDevices> trusted;
  network::NetworkShared shared;  // the relay and path marks, for the core's life
};

Network::Network(const storage::StorageOwner& owner) : state_(std::make_unique<State>()) {
  state_->owner = &owner;
  state_->trusted = network::stored_trusted_devices(owner);
}
Network::~Network() = default;

namespace {

// The bookkeeping's inputs for one command; the transport's operations only while it runs.
struct Context {
  std::unique_ptr<network::AccountTransport> transport;
  std::unique_ptr<network::NetworkEvents> events;
  network::NetworkContext ctx;
};

std::unique_ptr<Context> context_of(const storage::StorageOwner& owner, network::TrustedDevices& trusted,
                                    const AccountInputs& in) {
  auto c = std::make_unique<Context>();
  if (in.transport) c->transport = network::account_transport(*in.transport);
  if (in.events) c->events = network::broadcast_events(*in.events);
  c->ctx.storage = &owner;
  c->ctx.transport = c->transport.get();
  c->ctx.trusted = &trusted;
  c->ctx.own_identity = in.own_identity;
  c->ctx.reload_peers = in.reload_peers;
  if (in.clock) c->ctx.clock = in.clock;
  c->ctx.events = c->events.get();
  return c;
}

}  // namespace

asio::awaitable<void> Network::list_account_devices(const AccountInputs& in) {
  auto c = context_of(*state_->owner, *state_->trusted, in);
  co_await network::list_account_devices(c->ctx);
}

asio::awaitable<void> Network::remove_account_entry(const AccountInputs& in, std::string peer) {
  auto c = context_of(*state_->owner, *state_->trusted, in);
  co_await network::remove_account_entry(c->ctx, std::move(peer));
}

asio::awaitable<void> Network::remove_account_device(const AccountInputs& in, protocol::DeviceId device) {
  auto c = context_of(*state_->owner, *state_->trusted, in);
  network::DeviceCommandHooks hooks{in.circle_removal_on, in.forget_device, in.drop_speaker_link};
  co_await network::remove_account_device(c->ctx, hooks, device);
}

asio::awaitable<void> Network::push_transport_settings(const AccountInputs& in) {
  auto c = context_of(*state_->owner, *state_->trusted, in);
  co_await network::push_transport_settings(state_->shared, c->ctx);
}

asio::awaitable<void> Network::sign_out(const AccountInputs& in) {
  auto c = context_of(*state_->owner, *state_->trusted, in);
  co_await network::sign_out_best_effort(c->ctx);
}

asio::awaitable<base::Result<std::vector<PeerKey>, CoreErrorCode>> Network::trusted_keys() {
  auto keys = co_await state_->trusted->identity_keys();
  if (!keys) co_return base::unexpected(keys.error());
  std::vector<PeerKey> out;
  for (const auto& k : *keys) out.push_back(PeerKey{k.identity_key, k.device});
  co_return out;
}

asio::awaitable<base::Result<Network::Summaries, CoreErrorCode>> Network::trusted_summaries(uint32_t limit) {
  auto listed = co_await storage_owner::list_trusted_devices(*state_->owner, limit);
  if (!listed) co_return base::unexpected(network::storage_error_code(listed.error()));
  Summaries out;
  out.unreadable = listed->skipped;
  for (auto& d : listed->devices) {
    shared::RawSummary s;
    for (const auto& g : d.grants) {
      if (g.direction == 0) {
        s.inbound_capabilities.push_back(g.capability);
      } else {
        s.outbound_capabilities.push_back(g.capability);
      }
    }
    s.contact_id = d.contact_id;
    s.device_id = d.device_id;
    s.device_label = d.device_label.value_or("");
    s.device_platform = static_cast<uint8_t>(d.device_platform);
    s.paired_at_ms = d.paired_at_ms < 0 ? 0 : static_cast<uint64_t>(d.paired_at_ms);
    out.devices.push_back(std::move(s));
  }
  co_return out;
}

}  // namespace korvane::kernel::parts
