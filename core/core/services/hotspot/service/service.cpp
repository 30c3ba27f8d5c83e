/*
 * Turns what the runtime delivers to the hotspot service into calls on HotspotService, and turns
 * that object's port calls back into store, host and event traffic. Service::build_context creates
 * a State holding the ports and the step logic; handle, resume, tick and on_event work on it and
 * return an empty result, so errors leave as events. A join runs as a detached task: spawn_join
 * numbers it, the task posts its outcome to the event queue, and on_event finds the peer by that
 * number. Those entry points call enter first, because it supplies the executor spawn_join needs.
 */
#include <korvane/hotspot_service/service.hpp>

#include <korvane/core/conversions.hpp>
#include <korvane/core/events.hpp>
#include <korvane/hotspot/store_link.hpp>
#include <korvane/kernel/inbound.hpp>
#include <korvane/mls/error.hpp>
#include <korvane/protocol/application_wire.hpp>
#include <korvane/service_shell/component_service.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace korvane::hotspot {

namespace {

namespace cmd = core::cmd;
namespace ev = core::events;

inline constexpr uint8_t kHotspotLane = 13;
inline constexpr uint8_t kLinksChangedNotice = 0;
inline constexpr uint8_t kCapabilityRevokedNotice = 5;

// Gives nullopt both for a body that does not decode and for one that decodes to some other kind
// of content; handle drops the two alike and sends no reply.
std::optional<protocol::Hotspot> decode_message(const base::Bytes& body) {
  auto content = application_wire::decode_content(body);
  if (!content) return std::nullopt;
  if (auto* hotspot = std::get_if<protocol::Hotspot>(&*content)) return std::move(*hotspot);
  return std::nullopt;
}

// Folds three sources of failure into the core's code: the steps' own Code maps by name, a store
// failure goes through the shared storage mapping, and the rest must be a WorkerFailure, since
// std::get throws on another alternative.
core::CoreErrorCode error_code(const Error& e) {
  if (const auto* code = std::get_if<Code>(&e)) {
    switch (*code) {
      case Code::not_initialized: return core::CoreErrorCode::not_initialized;
      case Code::backpressure: return core::CoreErrorCode::backpressure;
      case Code::invalid_input: return core::CoreErrorCode::invalid_input;
      case Code::timeout: return core::CoreErrorCode::timeout;
      case Code::incompatible_peer: return core::CoreErrorCode::incompatible_peer;
      case Code::permission_denied: return core::CoreErrorCode::permission_denied;
      case Code::feature_unavailable: return core::CoreErrorCode::feature_unavailable;
      case Code::internal: return core::CoreErrorCode::internal;
      case Code::storage: return core::CoreErrorCode::storage;
    }
    return core::CoreErrorCode::internal;
  }
  if (const auto* store = std::get_if<StoreFailure>(&e))
    return shared::core_error(storage_owner::StorageFailure{store->kind});
  const auto kind = std::get<WorkerFailure>(e).kind;
  switch (static_cast<mls_worker::Failure>(kind)) {
    case mls_worker::Failure::Busy: return core::CoreErrorCode::backpressure;
    case mls_worker::Failure::TimedOut: return core::CoreErrorCode::timeout;
    case mls_worker::Failure::Unavailable: return core::CoreErrorCode::internal;
    default: return kernel::worker_failure_code(kind);
  }
}

// Kind and reason are cast by number, so the enumerators of the hotspot types and the core types
// must keep the same values.
core::HotspotState state_of(const LinkState& s) {
  return core::HotspotState{static_cast<core::HotspotState::Kind>(s.kind), s.at_ms,
                            static_cast<core::HotspotFailureReason>(s.reason)};
}

// The join tasks' results travel on the service's event queue as (join number << 8) | outcome;
// the join number finds the peer again.
struct Joins {
  // spawn_join takes a number and counts up, so two joins of one State do not share one, even for
  // the same peer. An entry stays until on_event consumes it.
  uint64_t next = 1;
  std::map<uint64_t, DeviceId> peers;
};

// The store ports, the installed hotspot host, the core's clocks and random source, and its events.
class ServicePorts final : public StorePorts {
 public:
  // The base class is built before the members, so the lambda takes its own copies of the
  // components and the context receiver. It looks at initialized on each call, and the store ports
  // get no components while the core is not initialized.
  ServicePorts(std::shared_ptr<const kernel::ServiceComponents> components, const services::SharedHandles& handles,
               std::optional<hosts::SlotReceiver<hosts::HotspotHost>> slot,
               std::optional<async::mpsc::Sender<services::ServiceEvent>> joins)
      : StorePorts([components, context = handles.context]() -> std::optional<transfer::Components> {
          if (!context.borrow()->initialized) return std::nullopt;
          return transfer::components_of(components);
        }),
        env_(handles.env),
        events_(handles.events),
        context_(handles.context),
        slot_(std::move(slot)),
        join_sender_(std::move(joins)) {}

  asio::any_io_executor executor;
  Joins joins;

  uint64_t mono_ms() override {
    auto since = env_.time->now().time_since_epoch();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  uint64_t wall_ms() override {
    // A clock before the epoch gives 0. Cast directly, -1 would turn into 18446744073709551615 and
    // put timestamps far in the future.
    const int64_t wall = env_.clock().now_ms();
    return wall < 0 ? 0 : uint64_t(wall);
  }
  bool initialized() override { return context_.borrow()->initialized; }
  std::optional<std::array<uint8_t, 32>> announce_key() override {
    std::array<uint8_t, 32> key{};
    if (!env_.random->fill(key)) return std::nullopt;
    if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    return key;
  }
  std::optional<protocol::Id16> record_id() override {
    auto id = base::uuid_v4(*env_.random);
    if (!id) return std::nullopt;
    return *id;
  }

  bool host_installed() override { return host() != nullptr; }
  Connectivity connectivity() override {
    auto h = host();
    if (!h) return Connectivity::unknown;
    auto watched = h->watch_state();
    const auto value = static_cast<uint8_t>(*watched.borrow());
    return value <= 4 ? Connectivity(value) : Connectivity::unknown;
  }
  asio::awaitable<std::optional<std::vector<Network>>> list_networks() override {
    // The local shared pointer keeps the host alive across the co_await, even if the slot gives it
    // up meanwhile. The other host calls below hold it the same way.
    auto h = host();
    if (!h) co_return std::nullopt;
    auto listed = co_await h->list_networks();
    if (!listed) co_return std::nullopt;
    std::vector<Network> out;
    for (auto& n : *listed) out.push_back(Network{std::move(n.id), std::move(n.name)});
    co_return out;
  }
  asio::awaitable<HostResult<bool>> scan_networks(std::string network_id) override {
    auto h = host();
    if (!h) co_return base::unexpected(HostFault::unavailable);
    co_return host_result(co_await h->scan_networks(std::move(network_id)));
  }
  asio::awaitable<HostResult<bool>> link_state(std::string network_id) override {
    auto h = host();
    if (!h) co_return base::unexpected(HostFault::unavailable);
    co_return host_result(co_await h->link_state(std::move(network_id)));
  }
  asio::awaitable<HostResult<uint64_t>> usage(std::string network_id) override {
    auto h = host();
    if (!h) co_return base::unexpected(HostFault::unavailable);
    co_return host_result(co_await h->usage(std::move(network_id)));
  }
  asio::awaitable<bool> can_announce() override {
    auto h = host();
    co_return h && co_await h->can_announce();
  }
  asio::awaitable<bool> announce(std::array<uint8_t, 10> token, uint32_t seconds) override {
    auto h = host();
    if (!h) co_return false;
    co_return (co_await h->announce(token, seconds)).has_value();
  }
  // Starts the join detached, so the tick that asked for it need not wait while the host connects.
  // The outcome comes back through on_event.
  void spawn_join(std::string network_id, DeviceId peer) override {
    auto h = host();
    if (!h || !join_sender_ || !executor) return;
    // The number is registered before the task starts, so its result finds a peer however soon it
    // arrives.
    const uint64_t number = joins.next++;
    joins.peers[number] = peer;
    asio::co_spawn(
        executor,
        [h, sender = *join_sender_, network_id = std::move(network_id), number]() mutable -> asio::awaitable<void> {
          // The task owns its host pointer, sender and network id and touches neither this object
          // nor joins, so it may outlive the State that started it.
          auto joined = co_await h->join(std::move(network_id));
          uint8_t outcome = kJoinJoined;
          // not_found is set apart so that join_result can show a network the host no longer knows
          // as forgotten; other errors become a failed join. The outcome sits in the low 8 bits:
          // join 3 with outcome 2 is sent as 3 * 256 + 2 = 770.
          if (!joined) outcome = joined.error() == hosts::HotspotHostError::not_found ? kJoinGone : kJoinFailed;
          // A closed queue means the service's state was replaced: the result is dropped.
          (void)co_await sender.send(services::ServiceEvent{false, (number << 8) | outcome});
        },
        asio::detached);
  }

  void view_changed(const View& view) override {
    core::HotspotView out;
    for (const auto& l : view.links)
      out.links.push_back(core::HotspotLinkView{l.peer_device_id, static_cast<core::HotspotRole>(l.role),
                                                l.network_name, state_of(l.state), l.bytes});
    if (view.connectivity) out.connectivity = static_cast<core::HotspotConnectivity>(*view.connectivity);
    out.announcing = view.announcing;
    out.bluetooth_unavailable = view.bluetooth_unavailable;
    events_.publish(ev::HotspotChanged{std::move(out)});
  }
  void networks(const std::vector<Network>& networks) override {
    ev::HotspotNetworks out;
    for (const auto& n : networks) out.networks.push_back(core::HotspotNetwork{n.id, n.name});
    events_.publish(std::move(out));
  }
  void requested(const DeviceId& peer, const std::optional<std::string>& label, bool manual) override {
    events_.publish(ev::HotspotRequested{peer, label, manual});
  }
  void announce_keys(const std::vector<AnnounceEntry>& keys) override {
    ev::HotspotAnnounceKeys out;
    for (const auto& k : keys) out.keys.push_back(core::HotspotAnnounceEntry{k.peer_device_id, k.peer_label, k.key});
    events_.publish(std::move(out));
  }
  void error(Error e) override { core_events::emit_topic(events_, error_code(e)); }

 private:
  // Faults cross by number as one byte, so HostFault must keep the numbering of HotspotHostError;
  // session_tick relies on this to tell not_found from the rest.
  template <class T>
  static HostResult<T> host_result(hosts::HotspotResult<T> r) {
    if (!r) return base::unexpected(HostFault(static_cast<uint8_t>(r.error())));
    return std::move(*r);
  }

  // The slot is asked on each call, so a change in it is seen by the next call without a new
  // State; null means there is no host.
  std::shared_ptr<hosts::HotspotHost> host() {
    if (!slot_) return nullptr;
    return slot_->get();
  }

  core::Environment env_;
  core_events::EventSender events_;
  async::watch::Receiver<core::CoreContext> context_;
  std::optional<hosts::SlotReceiver<hosts::HotspotHost>> slot_;
  std::optional<async::mpsc::Sender<services::ServiceEvent>> join_sender_;
};

// Members are built in the order they are declared, so ports has to stand before service, which is
// constructed from it and destroyed first.
struct State {
  State(std::shared_ptr<const kernel::ServiceComponents> components, const services::SharedHandles& handles,
        std::optional<hosts::SlotReceiver<hosts::HotspotHost>> slot,
        std::optional<async::mpsc::Sender<services::ServiceEvent>> joins)
      : ports(std::move(components), handles, std::move(slot), std::move(joins)), service(ports) {}
  ServicePorts ports;
  HotspotService service;
};

class Service final : public service_shell::ComponentService {
 public:
  using ComponentService::ComponentService;

  services::ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, hosts_, enabled);
    // Stays empty when the context has no host receivers; host() then returns null and the steps
    // take their no-host paths. The new State below starts with no session and no cached links, so
    // they are read from the store again.
    std::optional<hosts::SlotReceiver<hosts::HotspotHost>> slot;
    if (ctx.hosts) slot = ctx.hosts->hotspot;
    // The join tasks send on copies of the queue's sender; once the context is built afresh its
    // old queue is gone and a late result finds it closed.
    ctx.state = std::make_shared<State>(components_, handles_, std::move(slot), ctx.event_sender);
    return ctx;
  }

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    auto& s = *co_await enter(ctx);
    auto& hotspot = s.service;
    // Steps look links up in memory, so the first message loads them. If the store cannot be read
    // the flag stays false and the next message tries again; this one goes on with the links at
    // hand.
    if (!hotspot.links_loaded()) co_await hotspot.load_links();
    if (auto* command = std::get_if<core::CoreCommand>(&message)) {
      if (command->get_if<cmd::ListHotspotNetworks>()) {
        co_await hotspot.list_hotspot_networks();
      } else if (const auto* c = command->get_if<cmd::LinkHotspot>()) {
        co_await hotspot.link_hotspot(c->peer_device_id, c->network_id);
      } else if (const auto* c = command->get_if<cmd::UnlinkHotspot>()) {
        co_await hotspot.unlink_hotspot(c->peer_device_id);
      } else if (const auto* c = command->get_if<cmd::RequestHotspot>()) {
        co_await hotspot.request_hotspot(c->peer_device_id);
      } else if (command->get_if<cmd::GetHotspot>()) {
        co_await hotspot.get_hotspot();
      } else if (const auto* c = command->get_if<cmd::DismissHotspotRequest>()) {
        co_await hotspot.dismiss_hotspot_request(c->peer_device_id, c->silence);
      } else {
        hotspot.unknown_command();
      }
    } else if (auto* peer = std::get_if<router::PeerMessage>(&message)) {
      if (peer->lane == kHotspotLane) {
        if (auto decoded = decode_message(peer->body)) {
          const DeviceId sender = peer->sender;
          co_await hotspot.step(sender, std::move(decoded->step));
        }
      }
    } else if (auto* notice = std::get_if<router::Notification>(&message)) {
      if (notice->kind == kLinksChangedNotice) {
        co_await hotspot.load_links();
      } else if (notice->kind == kCapabilityRevokedNotice) {
        const auto* note = std::get_if<router::DeviceNote>(&notice->payload);
        // The capability code is the first extra byte, so the length is checked before it is read;
        // a note without it or with an unknown code is ignored.
        if (note && note->extra_len >= 1)
          if (auto capability = protocol::capability_from_code(note->extra[0]))
            co_await hotspot.capability_revoked(note->device, *capability);
      }
    }
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> resume(services::ServiceContext& ctx) override {
    auto& s = *co_await enter(ctx);
    co_await s.service.load_links();
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    auto& s = *co_await enter(ctx);
    co_await s.service.tick();
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> on_event(services::ServiceContext& ctx, services::ServiceEvent event) override {
    auto& s = *co_await enter(ctx);
    // Undoes the packing of spawn_join: 770 gives join number 3 here and outcome 2 below.
    auto found = s.ports.joins.peers.find(event.value >> 8);
    if (found == s.ports.joins.peers.end()) co_return services::OpResult{};
    const DeviceId peer = found->second;
    // Erased before the await, so a number is used once; a repeated or unknown number ends at the
    // check above. join_result then decides whether the peer is still being joined.
    s.ports.joins.peers.erase(found);
    co_await s.service.join_result(uint8_t(event.value & 0xff), peer);
    co_return services::OpResult{};
  }

 private:
  // The cast is unchecked: ctx.state must hold the State made by build_context. The reference is
  // good for as long as the context keeps that pointer.
  static State& state(services::ServiceContext& ctx) { return *std::static_pointer_cast<State>(ctx.state); }
  // The state, with the executor the join tasks are started on.
  static asio::awaitable<State*> enter(services::ServiceContext& ctx) {
    auto& s = state(ctx);
    s.ports.executor = co_await asio::this_coro::executor;
    co_return &s;
  }
};

}  // namespace

std::unique_ptr<services::Service> make_hotspot_service(const services::ServiceSpec& spec,
                                                        const services::SharedHandles& handles,
                                                        const std::optional<hosts::HostReceivers>& hosts,
                                                        std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<Service>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::hotspot
