#include <korvane/presence_service/service.hpp>

#include <korvane/service_shell/component_service.hpp>
#include <korvane/core/shared.hpp>
#include <korvane/presence/beacon.hpp>

#include <set>

namespace korvane::presence {

namespace {

// Beacons go to the connected peers on every fourth tick (the first tick, at once, never sends).
inline constexpr uint32_t kBeaconTicks = 4;

// The presence state of one run: dropped when the service stops or restarts, so the power
// readings are unknown again until the next set_device_power.
struct State {
  explicit State(DeviceCommands c) : commands(std::move(c)) {}
  DeviceCommands commands;
  bool last_locked = false;  // what the last beacon pass saw
  uint32_t ticks = 0;         // ticks completed, wrapping
};

class Service final : public service_shell::ComponentService {
 public:
  using ComponentService::ComponentService;

  services::ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, hosts_, enabled);
    DevicePorts ports;
    ports.initialized = [context = handles_.context]() mutable { return context.borrow()->initialized; };
    ports.link = [components = components_]() -> std::optional<DeviceLink> {
      auto made = transfer::components_of(components);
      if (!made || !made->owner) return std::nullopt;
      return DeviceLink{made->owner, made->self};
    };
    ctx.state = std::make_shared<State>(DeviceCommands(std::move(ports), handles_.events));
    return ctx;
  }

  // The schedule: beacons to the connected peers on every fourth tick, and on any other tick that
  // finds the session's lock state changed since the last beacon pass.
  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    auto& st = state(ctx);
    const uint32_t counter = st.ticks;
    if ((counter != 0 && counter % kBeaconTicks == 0) || session_locked(ctx) != st.last_locked) {
      auto connected = co_await connected_peers();
      co_await beacon_pass(ctx, std::move(connected));
    }
    st.ticks = counter + 1;
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    if (const auto* command = std::get_if<core::CoreCommand>(&message)) {
      co_await state(ctx).commands.handle(*command);
    }
    co_return services::OpResult{};
  }

 private:
  static State& state(services::ServiceContext& ctx) { return *std::static_pointer_cast<State>(ctx.state); }

  // The installed session-lock host's current state; not locked without a host or while it
  // cannot say.
  static bool session_locked(services::ServiceContext& ctx) {
    if (!ctx.hosts) return false;
    auto host = ctx.hosts->session_lock.get();
    if (!host) return false;
    auto watched = host->watch_state();
    return watched.borrow()->locked.value_or(false);
  }

  asio::awaitable<std::set<DeviceId>> connected_peers() {
    core::CoreContext context = *handles_.context.borrow();
    auto paths = co_await shared::connected_peer_paths(context);
    std::set<DeviceId> out;
    for (const auto& [device, path] : paths) out.insert(device);
    co_return out;
  }

  // One beacon pass to the targets among the devices with a direct conversation.
  asio::awaitable<void> beacon_pass(services::ServiceContext& ctx, std::set<DeviceId> targets) {
    auto& st = state(ctx);
    const bool locked = session_locked(ctx);
    const auto presence = presence_state(locked, handles_.foreground.get());
    st.last_locked = locked;
    const PowerState power = st.commands.power();
    core::CoreContext context = *handles_.context.borrow();
    if (!context.initialized || !context.storage || targets.empty()) co_return;
    auto made = transfer::components_of(components_);
    if (!made || !made->worker) co_return;
    auto listed = co_await shared::peer_conversations(*context.storage);
    if (!listed) co_return;
    std::vector<std::pair<DeviceId, base::Uuid>> peers(listed->begin(), listed->end());
    const uint64_t wall = shared::now_unix_ms(handles_.env.clock());
    (void)co_await send_beacons(*made, peers, targets, presence, power, wall);
  }

};

}  // namespace

std::unique_ptr<services::Service> make_presence_service(const services::ServiceSpec& spec,
                                                         const services::SharedHandles& handles,
                                                         const std::optional<hosts::HostReceivers>& hosts,
                                                         std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<Service>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::presence
