// The real starter and facilities of the kernel: boot starts the QUIC transport (with an inbound
// pump onto the kernel's queue), the MLS worker on the stored or a first MLS state, and the
// durable outbox (with its outcomes pumped onto the kernel's queue), then the key-refresh task.
// Each inbound envelope takes the inbound road on the worker and the store; conversation set-ups,
// forgetting and the trusted-devices snapshot work on the store and the worker; the account
// device commands and the wipe's sign-out go to the network bookkeeping.
#include <korvane/kernel/components.hpp>

#include "bridge.hpp"
#include "runtime_handles.hpp"

#include <korvane/kernel/inbound_actions.hpp>
#include <korvane/kernel/inbound_store.hpp>
#include <korvane/kernel/inbound_transport.hpp>
#include <korvane/kernel/lan_candidates.hpp>
#include <korvane/kernel/service_factory.hpp>
#include <korvane/storage/worker.hpp>
#include <korvane/transport_quic/transport.hpp>

namespace korvane::kernel {

namespace {

namespace tq = transport_quic;
namespace cmd = core::cmd;

// The MLS worker's adapters while the worker runs.
struct WorkerPorts {
  std::shared_ptr<InboundWorker> inbound;
  std::shared_ptr<ConversationPorts> conversations;
  std::shared_ptr<SweepPorts> sweeps;
  std::shared_ptr<const MlsHandle> handle;
  std::function<std::unique_ptr<ForgetPorts>(parts::PeerRefresh, parts::PeerPublish)> forget_ports;
  std::function<std::shared_ptr<KeyRefreshPorts>(parts::ConnectedPeers)> key_refresh_ports;
};

// What the starter and the facilities share: the store and what boot started.
struct Shared {
  explicit Shared(storage::StorageOwner o)
      : owner(std::move(o)), network(owner), inbound_store(owner_inbound_store(owner)) {}
  storage::StorageOwner owner;
  parts::Network network;
  std::shared_ptr<InboundStore> inbound_store;
  std::shared_ptr<tq::TransportRuntime> transport;
  std::optional<WorkerPorts> worker;
  // The device's key pair, from the worker's start on.
  std::shared_ptr<const identity::IdentityKeyPair> identity;
};

// What the services reach of the components; none before the kernel has initialized.
class SharedComponents final : public ServiceComponents {
 public:
  SharedComponents(std::shared_ptr<Shared> shared, asio::any_io_executor executor, asio::any_io_executor blocking)
      : shared_(std::move(shared)), executor_(std::move(executor)), blocking_(std::move(blocking)) {}
  asio::any_io_executor executor() const override { return executor_; }
  asio::any_io_executor blocking() const override { return blocking_; }
  const storage::StorageOwner* store() const override { return shared_->worker ? &shared_->owner : nullptr; }
  std::shared_ptr<const MlsHandle> mls() const override {
    return shared_->worker ? shared_->worker->handle : nullptr;
  }
  std::shared_ptr<tq::TransportRuntime> transport() const override { return shared_->transport; }
  std::shared_ptr<const identity::IdentityKeyPair> identity() const override {
    return shared_->worker ? shared_->identity : nullptr;
  }

 private:
  std::shared_ptr<Shared> shared_;
  asio::any_io_executor executor_;
  asio::any_io_executor blocking_;
};

// Moves the transport's inbound envelopes onto the kernel's queue until either end is gone.
asio::awaitable<void> pump_inbound(std::shared_ptr<tq::TransportRuntime> runtime,
                                   async::mpsc::Sender<InboundRecord> to_kernel) {
  for (;;) {
    auto record = co_await runtime->next_inbound();
    if (!record) co_return;
    InboundRecord item = std::make_unique<InboundEnvelope>(from_transport(std::move(*record)));
    auto sent = co_await to_kernel.send(std::move(item));
    if (!sent) co_return;
  }
}

// Moves the outbox's outcomes onto the kernel's queue; ends when either end is gone.
asio::awaitable<void> pump_outcomes(std::function<asio::awaitable<std::optional<parts::OutcomeItem>>()> next,
                                    async::mpsc::Sender<OutboxOutcome> to_kernel) {
  for (;;) {
    auto item = co_await next();
    if (!item) co_return;
    OutboxOutcome outcome;
    outcome.kind = static_cast<OutboxOutcome::Kind>(item->kind);
    if (outcome.kind == OutboxOutcome::Kind::sent) {
      outcome.message_id = item->payload;
    } else {
      outcome.code = static_cast<CoreErrorCode>(item->payload[0]);
    }
    auto sent = co_await to_kernel.send(std::move(outcome));
    if (!sent) co_return;
  }
}

// What the network bookkeeping works with for one operation of this core.
parts::AccountInputs account_inputs(Shared& shared, KernelState& state) {
  parts::AccountInputs in;
  if (shared.transport) in.transport = &shared.transport->handle;
  if (state.identity) in.own_identity = state.identity->public_key();
  in.clock = &state.env().clock();
  in.events = &state.in.events;
  in.reload_peers = [&state]() -> asio::awaitable<bool> {
    auto refreshed = co_await state.facilities().refresh_transport_peers(state);
    co_return refreshed.has_value();
  };
  in.circle_removal_on = [] { return path_switch_enabled(core::PathSwitch::circle_removal); };
  in.forget_device = [&state](protocol::DeviceId device) { return state.facilities().forget_device(state, device); };
  in.drop_speaker_link = [&state](std::string address) {
    base::Bytes bytes(address.begin(), address.end());
    router::broadcast(state.in.router, {router::route::speaker}, router::Notification{2, std::move(bytes)});
  };
  return in;
}

// Holds the transport for as long as the push uses its handle.
asio::awaitable<void> push_settings(std::shared_ptr<Shared> shared, std::shared_ptr<tq::TransportRuntime> transport,
                                    parts::AccountInputs in) {
  in.transport = &transport->handle;
  co_await shared->network.push_transport_settings(in);
}

class ComponentStarter final : public KernelStarter {
 public:
  ComponentStarter(std::shared_ptr<Shared> shared, ComponentOptions options)
      : shared_(std::move(shared)), options_(std::move(options)) {}

  asio::awaitable<base::Result<TransportRecord, uint8_t>> start_transport(const identity::IdentityKeyPair& identity,
                                                                          shared::NetworkView trusted,
                                                                          std::string listen) override {
    auto address = p2p::Multiaddr::parse(listen);
    if (!address) co_return base::unexpected(static_cast<uint8_t>(tq::TransportError::Config));
    // The transport refers to the key pair for as long as it runs.
    identity_ = std::make_shared<identity::IdentityKeyPair>(identity::public_from_secret(identity));
    tq::TransportConfig config;
    for (const auto& peer : trusted) config.trusted_keys.push_back(tq::TrustedDevice{peer.identity_key, peer.device});
    config.listen_address = std::move(*address);
    config.local_discovery = options_.local_discovery;
    config.mdns_port = options_.mdns_port;
    config.identity = identity_.get();
    auto started = co_await tq::start(*options_.io, std::move(config));
    if (!started) co_return base::unexpected(static_cast<uint8_t>(started.error()));
    auto runtime = std::make_shared<tq::TransportRuntime>(std::move(*started));
    shared_->transport = runtime;

    auto [tx, rx] = async::mpsc::channel<InboundRecord>(256);
    auto pump = std::make_shared<async::JoinHandle<void>>(
        async::spawn(options_.io->get_executor(), pump_inbound(runtime, std::move(tx))));
    std::optional<uint16_t> port;
    if (auto bound = runtime->listen_address.quic_address()) port = bound->port;
    auto shared = shared_;
    auto stop = [runtime, pump, shared]() -> asio::awaitable<void> {
      co_await runtime->wait_stopped();
      (void)co_await pump->join();
      shared->transport.reset();
    };
    co_return TransportRecord{runtime_transport(runtime), std::move(rx), std::move(stop), port,
                              static_cast<uint8_t>(runtime->mdns_state)};
  }

  asio::awaitable<base::Result<MlsWorkerRecord, uint8_t>> start_mls(const identity::IdentityKeyPair& identity,
                                                                    uint64_t now_ms) override {
    auto executor = options_.io->get_executor();
    auto started = co_await parts::start_mls_worker(shared_->owner, identity, now_ms, executor);
    if (!started) co_return base::unexpected(started.error());
    shared_->worker = WorkerPorts{std::move(started->inbound), std::move(started->conversations),
                                  std::move(started->sweeps), std::move(started->handle),
                                  std::move(started->forget_ports), std::move(started->key_refresh_ports)};
    shared_->identity = std::make_shared<const identity::IdentityKeyPair>(identity::public_from_secret(identity));
    // The adapters go with the worker: requests after its end find no worker.
    auto shared = shared_;
    auto shutdown = [shared, stop = std::move(started->shutdown)]() -> asio::awaitable<void> {
      co_await stop();
      shared->worker.reset();
    };
    co_return MlsWorkerRecord{nullptr, started->ended, std::move(shutdown)};
  }

  // The outbox, and beside it the transport's relay and path settings from the stored account,
  // pushed once (the transport and the worker run by now); stopping the outbox waits for that push.
  std::optional<OutboxHandle> start_outbox(KernelState& state) override {
    if (!shared_->transport) return std::nullopt;
    auto push = std::make_shared<async::JoinHandle<void>>(async::spawn(
        options_.io->get_executor(), push_settings(shared_, shared_->transport, account_inputs(*shared_, state))));
    auto run = parts::start_outbox(options_.io->get_executor(), shared_->owner, shared_->transport->handle,
                                   *state.in.env.time);
    auto [tx, rx] = async::mpsc::channel<OutboxOutcome>(32);
    auto pump = std::make_shared<async::JoinHandle<void>>(
        async::spawn(options_.io->get_executor(), pump_outcomes(std::move(run.next), std::move(tx))));
    auto stop = [stop = std::move(run.stop), pump, push]() -> asio::awaitable<void> {
      (void)co_await push->join();
      co_await stop();
      (void)co_await pump->join();
    };
    return OutboxHandle{std::move(rx), std::move(stop)};
  }

  // The key-refresh task on the worker and the store; its connected peers are the transport's.
  std::optional<KeyRefreshHandle> start_key_refresh(KernelState& state, wire::DeviceId self) override {
    if (!shared_->worker || !shared_->worker->key_refresh_ports) return std::nullopt;
    auto shared = shared_;
    parts::ConnectedPeers connected = [shared]() -> asio::awaitable<std::optional<std::vector<DeviceId>>> {
      auto runtime = shared->transport;
      if (!runtime) co_return std::nullopt;
      auto connections = co_await runtime->handle.connected_devices();
      if (!connections) co_return std::nullopt;
      std::vector<DeviceId> devices;
      for (const auto& c : *connections) devices.push_back(c.device);
      co_return devices;
    };
    KeyRefreshInputs in;
    in.ports = shared_->worker->key_refresh_ports(std::move(connected));
    in.self = self;
    in.switch_on = [] { return path_switch_enabled(core::PathSwitch::key_refresh); };
    in.time = state.in.env.time;
    auto task = start_key_refresh_task(options_.io->get_executor(), std::move(in));
    return KeyRefreshHandle{std::move(task.wake), std::move(task.stop)};
  }

 private:
  std::shared_ptr<Shared> shared_;
  ComponentOptions options_;
  std::shared_ptr<identity::IdentityKeyPair> identity_;
};

// The conversation and peer work of an inbound action, carried out by the kernel's facilities.
class FacilityActions final : public ActionPorts {
 public:
  FacilityActions(KernelState& state, Shared& shared) : state_(state), shared_(shared) {}

  asio::awaitable<CoreResult<void>> ensure_conversation(DeviceId peer) override {
    co_return co_await state_.facilities().ensure_conversation(state_, peer);
  }
  asio::awaitable<void> refresh_key_packages() override { co_await state_.facilities().refresh_key_packages(state_); }
  asio::awaitable<void> send_capability_states() override {
    co_await state_.facilities().send_capability_states(state_);
  }
  asio::awaitable<void> set_lan_candidates(DeviceId device, std::vector<std::string> addresses) override {
    auto* transport = shared_.transport ? &shared_.transport->handle : nullptr;
    kernel::set_lan_candidates(transport, path_switch_enabled(core::PathSwitch::lan_candidates), device, addresses);
    co_return;
  }
  asio::awaitable<CoreResult<void>> refresh_transport_peers() override {
    co_return co_await state_.facilities().refresh_transport_peers(state_);
  }
  asio::awaitable<void> publish_trusted_devices() override {
    co_await state_.facilities().publish_trusted_devices(state_);
  }

 private:
  KernelState& state_;
  Shared& shared_;
};

class ComponentFacilities final : public KernelFacilities {
 public:
  explicit ComponentFacilities(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The inbound road of one envelope: admission, the worker, then the acceptance or refusal and
  // the action. Without a worker (not initialized) the road answers error {not_initialized}.
  asio::awaitable<void> handle_inbound(KernelState& state, InboundRecord record) override {
    std::vector<InboundRecord> one;
    one.push_back(std::move(record));
    co_await handle_inbound_batch(state, std::move(one));
  }
  // Records taken together: consecutive continuity envelopes of one peer go to the worker at once.
  asio::awaitable<void> handle_inbound_batch(KernelState& state, std::vector<InboundRecord> records) override {
    FacilityActions actions(state, *shared_);
    auto worker = shared_->worker ? shared_->worker->inbound : nullptr;
    InboundInputs in{state.in.router, state.in.events, *state.in.env.time, worker.get(),
                     shared_->inbound_store.get(), actions};
    co_await handle_inbound_records(in, memory_, std::move(records));
  }

  asio::awaitable<CoreResult<void>> ensure_conversation(KernelState& state, wire::DeviceId peer) override {
    auto ports = shared_->worker ? shared_->worker->conversations : nullptr;
    auto now = state.now_ms();
    co_return co_await kernel::ensure_conversation(ports.get(), state.device_id, peer, now, *state.env().random);
  }

  // The two sweeps over the established conversations, on the worker and the store.
  asio::awaitable<void> refresh_key_packages(KernelState& state) override {
    auto ports = shared_->worker ? shared_->worker->sweeps : nullptr;
    co_await kernel::refresh_key_packages(ports.get(), state.status.initialized, state.now_ms());
  }
  asio::awaitable<void> send_capability_states(KernelState& state) override {
    auto ports = shared_->worker ? shared_->worker->sweeps : nullptr;
    co_await kernel::send_capability_states(ports.get(), state.status.initialized, state.now_ms());
  }

  asio::awaitable<std::optional<std::string>> forget_device(KernelState& state, wire::DeviceId device) override {
    std::unique_ptr<ForgetPorts> ports;
    if (shared_->worker) {
      auto* self = this;
      parts::PeerRefresh refresh = [self, &state]() { return self->refresh_transport_peers(state); };
      parts::PeerPublish publish = [self, &state]() { return self->publish_trusted_devices(state); };
      ports = shared_->worker->forget_ports(std::move(refresh), std::move(publish));
    }
    ErrorReport report = [&state](CoreErrorCode code) { state.publish_error(code); };
    co_return co_await kernel::forget_device(report, state.status.initialized, ports.get(), device);
  }

  asio::awaitable<void> account_command(KernelState& state, const core::CoreCommand& command) override {
    auto in = account_inputs(*shared_, state);
    auto& network = shared_->network;
    switch (command.declaration_index()) {
      case cmd::ListAccountDevices::position:
        co_await network.list_account_devices(in);
        break;
      case cmd::RemoveAccountEntry::position: {
        auto peer = command.get_if<cmd::RemoveAccountEntry>()->peer;
        co_await network.remove_account_entry(in, std::move(peer));
        break;
      }
      case cmd::RemoveAccountDevice::position: {
        auto device = command.get_if<cmd::RemoveAccountDevice>()->device_id;
        co_await network.remove_account_device(in, device);
        break;
      }
      default:
        break;
    }
  }

  asio::awaitable<void> sign_out(KernelState& state) override {
    auto in = account_inputs(*shared_, state);
    co_await shared_->network.sign_out(in);
  }

  // trusted_devices_snapshot from the encrypted store, then the reachability view.
  asio::awaitable<void> publish_trusted_devices(KernelState& state) override {
    if (!state.status.initialized) {
      core_events::emit_topic(state.in.events, CoreErrorCode::not_initialized);
      co_return;
    }
    auto listed = co_await shared_->network.trusted_summaries(trusted_device_limit);
    if (!listed) {
      core_events::emit_topic(state.in.events, listed.error());
      co_return;
    }
    if (listed->unreadable != 0) core_events::emit_topic(state.in.events, CoreErrorCode::invalid_input);
    state.publish(core::events::TrustedDevicesSnapshot{listed->devices});
    co_await shared::publish_reachability(state.in.events, state.status, listed->devices, state.env());
  }

  asio::awaitable<CoreResult<shared::NetworkView>> load_network_view(KernelState&) override {
    auto keys = co_await shared_->network.trusted_keys();
    if (!keys) co_return base::unexpected(keys.error());
    shared::NetworkView view;
    for (const auto& k : *keys) view.push_back(shared::NetworkPeer{k.identity_key, k.device});
    co_return view;
  }

  asio::awaitable<CoreResult<void>> refresh_transport_peers(KernelState&) override {
    auto runtime = shared_->transport;
    if (!runtime) co_return base::unexpected(CoreErrorCode::not_initialized);
    auto keys = co_await shared_->network.trusted_keys();
    if (!keys) co_return base::unexpected(keys.error());
    std::vector<tq::TrustedDevice> devices;
    for (const auto& k : *keys) devices.push_back(tq::TrustedDevice{k.identity_key, k.device});
    auto replaced = co_await runtime->handle.replace_peer_table(std::move(devices));
    if (!replaced) co_return base::unexpected(transport_start_code(static_cast<uint8_t>(replaced.error())));
    co_return CoreResult<void>{};
  }

 private:

  std::shared_ptr<Shared> shared_;
  InboundMemory memory_;  // admission buckets, repair spacing and the profiles seen
};

}  // namespace

Components components(storage::StorageOwner owner, ComponentOptions options) {
  auto shared = std::make_shared<Shared>(owner);
  Components out;
  out.ports.store = owner_store(std::move(owner));
  out.ports.platform = options.platform;
  out.ports.blocking = options.blocking;
  out.ports.facilities = std::make_shared<ComponentFacilities>(shared);
  auto executor = options.io->get_executor();
  auto blocking = options.blocking;
  out.ports.starter = std::make_shared<ComponentStarter>(shared, std::move(options));
  out.reach = std::make_shared<SharedComponents>(shared, std::move(executor), std::move(blocking));
  out.services = service_factory(out.reach);
  return out;
}

KernelPorts component_ports(storage::StorageOwner owner, ComponentOptions options) {
  return components(std::move(owner), std::move(options)).ports;
}

}  // namespace korvane::kernel
