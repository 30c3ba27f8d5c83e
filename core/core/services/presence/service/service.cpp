#include <korvane/presence_service/service.hpp>

#include <korvane/service_shell/component_service.hpp>
#include <korvane/core/shared.hpp>
#include <korvane/kernel/paths.hpp>
#include <korvane/presence/account.hpp>
#include <korvane/presence/beacon.hpp>
#include <korvane/presence/profile.hpp>

#include <set>

namespace korvane::presence {

namespace {

// Beacons go to the connected peers on every fourth tick (the first tick, at once, never sends);
// the profile goes to every peer every 720th tick (six hours) and otherwise when its inputs change.
inline constexpr uint32_t kBeaconTicks = 4;
inline constexpr uint32_t kProfileTicks = 720;

// The presence state of one run: dropped when the service stops or restarts, so the power
// readings are unknown again until the next set_device_power, and a pending sign-in and the
// account status of the last answer are gone.
struct State {
  State(DeviceCommands c, AccountPorts a, core_events::EventSender events)
      : commands(std::move(c)), account(std::move(a), std::move(events)) {}
  DeviceCommands commands;
  AccountCommands account;
  bool last_locked = false;  // what the last beacon pass saw
  uint32_t ticks = 0;         // ticks completed, wrapping
  std::optional<ProfileInputs> last_profile;  // the inputs of the last profile pass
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
    // After a profile-related command: the relay permission, then a profile pass to every peer.
    auto slot = std::make_shared<std::weak_ptr<State>>();
    ports.profile_pass = [this, slot]() -> asio::awaitable<void> {
      auto st = slot->lock();
      if (!st) co_return;
      const bool relay = co_await st->account.relay_allowed();
      co_await profile_pass(*st, relay, std::nullopt);
    };
    AccountPorts account;
    account.link = [components = components_] { return account_link_of(components); };
    account.clock = &handles_.env.clock();
    account.random = handles_.env.random;
    auto st = std::make_shared<State>(DeviceCommands(std::move(ports), handles_.events), std::move(account),
                                      handles_.events);
    *slot = st;
    ctx.state = std::move(st);
    return ctx;
  }

  // The schedule: the account sync and the relay permission on every tick; the profile to every
  // peer on every 720th tick, else, once the core is initialized, to every peer when the relay
  // permission changed since the last profile pass and to the connected peers when only the LAN
  // endpoints did; beacons to the connected peers on every fourth tick, and on any other tick
  // that finds the session's lock state changed since the last beacon pass.
  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    auto& st = state(ctx);
    co_await st.account.sync();
    const bool relay = co_await st.account.relay_allowed();
    const uint32_t counter = st.ticks;
    if (counter != 0 && counter % kProfileTicks == 0) {
      co_await profile_pass(st, relay, std::nullopt);
    } else if (handles_.context.borrow()->initialized) {
      auto lan = co_await lan_endpoints(components_, lan_candidates_on());
      if (!st.last_profile || st.last_profile->relay_reachable != relay)
        co_await profile_pass(st, relay, std::nullopt);
      else if (st.last_profile->lan_endpoints != lan) {
        auto connected = co_await connected_peers();
        co_await profile_pass(st, relay, std::move(connected));
      }
    }
    if ((counter != 0 && counter % kBeaconTicks == 0) || session_locked(ctx) != st.last_locked) {
      auto connected = co_await connected_peers();
      co_await beacon_pass(ctx, std::move(connected));
    }
    st.ticks = counter + 1;
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    if (const auto* command = std::get_if<core::CoreCommand>(&message)) {
      auto& st = state(ctx);
      co_await handle_command(st.commands, st.account, *command);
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

  static bool lan_candidates_on() { return kernel::path_switch_enabled(core::PathSwitch::lan_candidates); }

  // One profile pass: its inputs are remembered first (a pass that sends nothing still counts as
  // the last), then the profile goes to every peer with a direct conversation, or to the targets
  // among them.
  asio::awaitable<void> profile_pass(State& st, bool relay, std::optional<std::set<DeviceId>> targets) {
    // Awaited apart: GCC's coroutines destroy an aggregate built around a co_await twice.
    auto lan = co_await lan_endpoints(components_, lan_candidates_on());
    ProfileInputs inputs;
    inputs.lan_endpoints = std::move(lan);
    inputs.relay_reachable = relay;
    st.last_profile = inputs;
    core::CoreContext context = *handles_.context.borrow();
    if (!context.initialized || !context.storage) co_return;
    auto made = transfer::components_of(components_);
    if (!made || !made->worker) co_return;
    auto listed = co_await shared::peer_conversations(*context.storage);
    if (!listed) co_return core_events::emit_topic(handles_.events, listed.error());
    std::vector<std::pair<DeviceId, base::Uuid>> peers(listed->begin(), listed->end());
    auto round = co_await shared::round_peers(*context.storage);
    const uint64_t wall = shared::now_unix_ms(handles_.env.clock());
    (void)co_await send_profiles(*made, handles_.events, peers, targets, round, inputs, wall);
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
