/*
 * Adapts the lock steps to the core runtime. Each service context owns a State that joins the
 * ports to a LockService; handle sorts commands, peer messages and notices and passes them to that
 * service, which answers through the ports as core events or as messages to peers. build_context
 * must have run before handle, resume or tick, because they work on the State it stores.
 */
#include <korvane/lock_service/service.hpp>

#include <korvane/service_shell/component_service.hpp>
#include <korvane/core/events.hpp>
#include <korvane/lock/store_link.hpp>
#include <korvane/protocol/device_id.hpp>

#include <async/time.hpp>

namespace korvane::lock {

namespace {

namespace cmd = core::cmd;
namespace ev = core::events;

inline constexpr uint8_t kLockLane = 14;
inline constexpr uint8_t kRefreshNotice = 1;
inline constexpr uint8_t kCapabilityRevokedNotice = 5;

// The store ports, the installed session-lock host and the core's events.
class ServicePorts final : public StorePorts {
 public:
  // The link source captures the components and the context by value, so it can still run after
  // the constructor's arguments are gone.
  ServicePorts(std::shared_ptr<const kernel::ServiceComponents> components, const services::SharedHandles& handles,
               std::optional<hosts::SlotReceiver<hosts::SessionLockHost>> slot)
      : StorePorts(
            [components, context = handles.context]() -> std::optional<StoreLink> {
              if (!context.borrow()->initialized) return std::nullopt;
              auto made = transfer::components_of(components);
              if (!made) return std::nullopt;
              return StoreLink(std::move(*made));
            },
            handles.env.clock(), *handles.env.random),
        events_(handles.events),
        slot_(std::move(slot)) {}

  // Asks the slot on each call instead of keeping the host, so the answer holds only for that
  // moment; lock_session therefore looks the host up again.
  bool host_installed() override { return host() != nullptr; }
  // A missing host and a host that does not know its lock state both give unknown, which
  // LockService::tick offers to peers as not available.
  HostState host_state() override {
    auto h = host();
    if (!h) return HostState::unknown;
    auto watched = h->watch_state();
    const auto locked = watched.borrow()->locked;
    if (!locked) return HostState::unknown;
    return *locked ? HostState::locked : HostState::unlocked;
  }
  // The local shared pointer keeps the host alive during the wait, even if the slot lets go of it.
  // A missing host, a time-out and any other host outcome all become failed, which answer_request
  // reports to the peer as unavailable.
  asio::awaitable<HostLock> lock_session() override {
    auto h = host();
    if (!h) co_return HostLock::failed;
    auto op = h->lock_session();
    const auto limit = std::chrono::milliseconds(kHostLockWaitMs);
    auto waited = co_await async::with_timeout(std::move(op), limit);
    if (!waited) co_return HostLock::failed;
    if (*waited == hosts::SessionLockOutcome::locked) co_return HostLock::locked;
    if (*waited == hosts::SessionLockOutcome::already_locked) co_return HostLock::already_locked;
    co_return HostLock::failed;
  }
  // Keeps the order that LockService::views produced and turns each device id into its text form.
  void views_changed(const std::vector<LockView>& views) override {
    ev::SessionLockChanged out;
    for (const auto& v : views)
      out.views.push_back(core::SessionLockView{protocol::device_id_text(v.peer), true, v.locked, v.available,
                                                v.last_outcome});
    events_.publish(std::move(out));
  }
  void locked_by_peer(const DeviceId& peer) override { events_.publish(ev::LockedByPeer{peer}); }
  void permission_denied() override { core_events::emit_topic(events_, core::CoreErrorCode::permission_denied); }

 private:
  std::shared_ptr<hosts::SessionLockHost> host() {
    if (!slot_) return nullptr;
    return slot_->get();
  }

  core_events::EventSender events_;
  std::optional<hosts::SlotReceiver<hosts::SessionLockHost>> slot_;
};

// The order of the members matters: LockService keeps a reference to ports, so ports must be built
// first and destroyed last. For the same reason a State has to stay where make_shared built it; a
// copy's service would still point to the ports of the original.
struct State {
  State(std::shared_ptr<const kernel::ServiceComponents> components, const services::SharedHandles& handles,
        std::optional<hosts::SlotReceiver<hosts::SessionLockHost>> slot)
      : ports(std::move(components), handles, std::move(slot)), service(ports) {}
  ServicePorts ports;
  LockService service;
};

class Service final : public service_shell::ComponentService {
 public:
  using ComponentService::ComponentService;

  // Every call makes a new State, so a new context begins with no peers, request history or
  // announced list. Without host receivers the slot stays empty and the service runs as if no host
  // were installed.
  services::ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, hosts_, enabled);
    std::optional<hosts::SlotReceiver<hosts::SessionLockHost>> slot;
    if (ctx.hosts) slot = ctx.hosts->session_lock;
    ctx.state = std::make_shared<State>(components_, handles_, std::move(slot));
    return ctx;
  }

  // The time is read once, before any waiting, so a step records when its message was taken up and
  // not when a store or host call ended. A lock request taken up at 1000 counts in the request
  // window at 1000, even if the host needs 5000 ms to lock.
  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    auto& lock = state(ctx).service;
    const uint64_t now = mono_ms();
    if (auto* command = std::get_if<core::CoreCommand>(&message)) {
      if (command->get_if<cmd::GetLock>()) {
        co_await lock.get_lock(now);
      } else if (const auto* r = command->get_if<cmd::RequestLock>()) {
        const DeviceId peer = r->peer_device_id;
        co_await lock.request_lock(peer, now);
      }
    } else if (auto* peer = std::get_if<router::PeerMessage>(&message)) {
      // Messages on another lane and bodies that do not decode are dropped, and the result is the
      // same as for a handled message.
      if (peer->lane == kLockLane) {
        if (auto decoded = decode_message(peer->body)) {
          const DeviceId sender = peer->sender;
          co_await lock.inbound(sender, std::move(*decoded), now);
        }
      }
    } else if (auto* notice = std::get_if<router::Notification>(&message)) {
      if (notice->kind == kRefreshNotice) {
        co_await lock.refresh(now);
      } else if (notice->kind == kCapabilityRevokedNotice) {
        const auto* note = std::get_if<router::DeviceNote>(&notice->payload);
        // The first extra byte holds the capability code, so the length is checked before it is
        // read. A code that maps to no capability is ignored.
        if (note && note->extra_len >= 1)
          if (auto capability = protocol::capability_from_code(note->extra[0]))
            lock.capability_changed(note->device, *capability, now);
      }
    }
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> resume(services::ServiceContext& ctx) override {
    const uint64_t now = mono_ms();
    co_await state(ctx).service.start(now);
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    const uint64_t now = mono_ms();
    co_await state(ctx).service.tick(now);
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> stop(services::ServiceContext& ctx) override {
    // A context without a State has nothing to clear. Otherwise the State itself remains and only
    // its contents are emptied.
    if (ctx.state) state(ctx).service.stop();
    co_return services::OpResult{};
  }

 private:
  // The context stores its state without a type; the cast is valid because build_context puts a
  // State there. The returned reference outlives the temporary pointer, since the context holds
  // its own.
  static State& state(services::ServiceContext& ctx) { return *std::static_pointer_cast<State>(ctx.state); }

};

}  // namespace

std::unique_ptr<services::Service> make_lock_service(const services::ServiceSpec& spec,
                                                     const services::SharedHandles& handles,
                                                     const std::optional<hosts::HostReceivers>& hosts,
                                                     std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<Service>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::lock
