#include <korvane/presence_service/service.hpp>

#include <korvane/service_shell/component_service.hpp>
#include <korvane/core/shared.hpp>
#include <korvane/kernel/paths.hpp>
#include <korvane/presence/account.hpp>
#include <korvane/presence/beacon.hpp>
#include <korvane/presence/profile.hpp>
#include <korvane/presence/schedule.hpp>

#include <async/task.hpp>

#include <asio/this_coro.hpp>

#include <set>

namespace korvane::presence {

namespace {

// Room for the change signals the watch task hands to the run loop; the task waits while it is
// full, and changes in the meantime gather in the signals themselves.
inline constexpr size_t kChangeQueue = 4;

// The presence state of one run: dropped when the service stops or restarts, so the power
// readings are unknown again until the next set_device_power, a pending sign-in and the account
// status of the last answer are gone, and the schedule starts again from tick 0 with nothing
// advertised.
struct State {
  State(DeviceCommands c, AccountPorts a, core_events::EventSender events, SchedulePorts s)
      : commands(std::move(c)), account(std::move(a), std::move(events)), schedule(std::move(s)) {}
  ~State() {
    if (watching) watching->abort();
  }
  DeviceCommands commands;
  AccountCommands account;
  Schedule schedule;
  std::optional<async::mpsc::Sender<services::ServiceEvent>> changes;
  std::optional<async::JoinHandle<void>> watching;  // the change-signal task, once started
};

// Hands each change to the run loop until the context that receives them is gone.
asio::awaitable<void> watch_changes(ChangeSignals signals, async::mpsc::Sender<services::ServiceEvent> changes) {
  for (;;) {
    auto change = co_await signals.next();
    if (!change) continue;
    auto sent = co_await changes.send(services::ServiceEvent{false, uint64_t(*change)});
    if (!sent) co_return;
  }
}

class Service final : public service_shell::ComponentService {
 public:
  using ComponentService::ComponentService;

  services::ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, hosts_, enabled);
    // The change signals reach the run loop as the service's own events.
    auto [changes_tx, changes_rx] = async::mpsc::channel<services::ServiceEvent>(kChangeQueue);
    ctx.events.emplace(std::move(changes_rx));
    ctx.event_sender.emplace(changes_tx);

    auto slot = std::make_shared<std::weak_ptr<State>>();
    DevicePorts ports;
    ports.initialized = [context = handles_.context]() mutable { return context.borrow()->initialized; };
    ports.link = [components = components_]() -> std::optional<DeviceLink> {
      auto made = transfer::components_of(components);
      if (!made || !made->owner) return std::nullopt;
      return DeviceLink{made->owner, made->self};
    };
    // After a profile-related command: the relay permission, then a profile pass to every peer.
    ports.profile_pass = [slot]() -> asio::awaitable<void> {
      auto st = slot->lock();
      if (!st) co_return;
      const bool relay = co_await st->account.relay_allowed();
      co_await st->schedule.profile_pass(relay, std::nullopt);
    };
    AccountPorts account;
    account.link = [components = components_] { return account_link_of(components); };
    account.clock = &handles_.env.clock();
    account.random = handles_.env.random;
    auto st = std::make_shared<State>(DeviceCommands(std::move(ports), handles_.events), std::move(account),
                                      handles_.events, schedule_ports(slot, ctx.hosts));
    st->changes.emplace(std::move(changes_tx));
    *slot = st;
    ctx.state = std::move(st);
    return ctx;
  }

  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    auto& st = *co_await enter(ctx);
    co_await st.schedule.tick();
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    auto& st = *co_await enter(ctx);
    if (const auto* command = std::get_if<core::CoreCommand>(&message)) {
      co_await handle_command(st.commands, st.account, *command);
    } else if (const auto* notice = std::get_if<router::Notification>(&message)) {
      std::optional<DeviceId> device;
      if (const auto* note = std::get_if<router::DeviceNote>(&notice->payload)) device = note->device;
      co_await st.schedule.notice(notice->kind, device);
    }
    // Peer messages are not this service's: the kernel takes in beacons and profiles.
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> on_event(services::ServiceContext& ctx, services::ServiceEvent event) override {
    auto& st = *co_await enter(ctx);
    switch (Change(event.value)) {
      case Change::account: co_await st.schedule.account_change(); break;
      case Change::connection: co_await st.schedule.connection_change(); break;
      case Change::lock: co_await st.schedule.lock_change(); break;
    }
    co_return services::OpResult{};
  }

 private:
  static State& state(services::ServiceContext& ctx) { return *std::static_pointer_cast<State>(ctx.state); }

  // The state, with the change-signal task started on the run loop's executor at the first
  // operation of a running context.
  asio::awaitable<State*> enter(services::ServiceContext& ctx) {
    auto& st = state(ctx);
    if (!st.watching && st.changes) {
      auto io = co_await asio::this_coro::executor;
      st.watching.emplace(async::spawn(io, watch_changes(ChangeSignals(signal_sources(ctx.hosts)), *st.changes)));
    }
    co_return &st;
  }

  // The transport's signals while it runs, and the session-lock host's watch when one is
  // installed.
  SignalSources signal_sources(const std::optional<hosts::HostReceivers>& hosts) {
    SignalSources sources;
    sources.network = [components = components_] { return network_signals(components); };
    if (hosts) {
      sources.lock = [slot = hosts->session_lock]() mutable
          -> std::optional<async::watch::Receiver<hosts::UnlockHostState>> {
        auto host = slot.get();
        if (!host) return std::nullopt;
        return host->watch_state();
      };
    }
    sources.context = handles_.context;
    sources.time = handles_.env.time;
    return sources;
  }

  SchedulePorts schedule_ports(std::shared_ptr<std::weak_ptr<State>> slot,
                               const std::optional<hosts::HostReceivers>& hosts) {
    SchedulePorts ports;
    ports.sync_account = [slot](bool exchange) -> asio::awaitable<void> {
      auto st = slot->lock();
      if (!st) co_return;
      co_await st->account.sync(exchange);
    };
    ports.relay_allowed = [slot]() -> asio::awaitable<bool> {
      auto st = slot->lock();
      if (!st) co_return false;
      co_return co_await st->account.relay_allowed();
    };
    ports.started = [context = handles_.context]() mutable { return context.borrow()->initialized; };
    ports.lan_endpoints = [this]() { return lan_endpoints(components_, lan_candidates_on()); };
    ports.connected = [this]() { return connected_peers(); };
    ports.publish_reachability = [this]() { return publish_reachability(); };
    std::optional<hosts::SlotReceiver<hosts::SessionLockHost>> lock_slot;
    if (hosts) lock_slot = hosts->session_lock;
    ports.session_locked = [lock_slot]() mutable { return session_locked(lock_slot); };
    ports.beacon = [this, slot](const std::set<DeviceId>& targets, bool locked) {
      return beacon_pass(slot, targets, locked);
    };
    ports.profile = [this](const ProfileInputs& inputs, const std::optional<std::set<DeviceId>>& targets) {
      return send_profile(inputs, targets);
    };
    ports.clock = &handles_.env.clock();
    return ports;
  }

  // The installed session-lock host's current state; not locked without a host or while it
  // cannot say.
  static bool session_locked(std::optional<hosts::SlotReceiver<hosts::SessionLockHost>>& slot) {
    if (!slot) return false;
    auto host = slot->get();
    if (!host) return false;
    auto watched = host->watch_state();
    return watched.borrow()->locked.value_or(false);
  }

  static bool lan_candidates_on() { return kernel::path_switch_enabled(core::PathSwitch::lan_candidates); }

  // The profile with these inputs to every peer with a direct conversation, or to the targets
  // among them.
  asio::awaitable<void> send_profile(ProfileInputs inputs, std::optional<std::set<DeviceId>> targets) {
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

  // The reachability of every trusted device; skipped while the transport does not run or the
  // trusted devices cannot be listed.
  asio::awaitable<void> publish_reachability() {
    core::CoreContext context = *handles_.context.borrow();
    if (!context.storage || !context.transport) co_return;
    auto list = co_await context.storage->list_trusted_devices(shared::device_list_limit);
    if (!list) co_return;
    std::vector<shared::RawSummary> peers;
    peers.reserve(list->devices.size());
    for (auto& d : list->devices) peers.push_back(shared::peer_from_stored_device(std::move(d)));
    co_await shared::publish_reachability(handles_.events, context, peers, handles_.env);
  }

  // One beacon pass to the targets among the devices with a direct conversation; answers the
  // devices reached.
  asio::awaitable<std::vector<DeviceId>> beacon_pass(std::shared_ptr<std::weak_ptr<State>> slot,
                                                     std::set<DeviceId> targets, bool locked) {
    std::vector<DeviceId> none;
    auto st = slot->lock();
    if (!st) co_return none;
    const auto presence = presence_state(locked, handles_.foreground.get());
    const PowerState power = st->commands.power();
    core::CoreContext context = *handles_.context.borrow();
    if (!context.initialized || !context.storage || targets.empty()) co_return none;
    auto made = transfer::components_of(components_);
    if (!made || !made->worker) co_return none;
    auto listed = co_await shared::peer_conversations(*context.storage);
    if (!listed) co_return none;
    std::vector<std::pair<DeviceId, base::Uuid>> peers(listed->begin(), listed->end());
    const uint64_t wall = shared::now_unix_ms(handles_.env.clock());
    co_return co_await send_beacons(*made, peers, targets, presence, power, wall);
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
