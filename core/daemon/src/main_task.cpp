// The daemon's main task: serves a running core to the local clients and stops it in order.
#include <korvane/daemon/daemon.hpp>

#include <korvane/daemon/command_json.hpp>
#include <korvane/daemon/event_bridge.hpp>
#include <korvane/daemon/server.hpp>

#include <async/next_event.hpp>
#include <async/select.hpp>
#include <async/time.hpp>

#include <cstdlib>
#include <vector>

#include <unistd.h>

namespace korvane::daemon {
namespace fs = std::filesystem;

namespace {

// Answers client requests against the request context that serve_core shares with the event
// bridge's lifecycle and the mirror host.
class NormalHandler final : public server::SessionHandler {
 public:
  explicit NormalHandler(std::shared_ptr<RequestContext> context) : context_(std::move(context)) {}
  Answer handle(LocalIpcOperation operation, base::ByteView payload) override {
    return handle_request_payload(*context_, operation, payload);
  }
  bool counts_foreground() const override { return true; }
  // Reads the flag out of a foreground command without sending it. Another operation, or a payload
  // that does not decode, gives nothing.
  std::optional<bool> foreground_value(LocalIpcOperation operation, base::ByteView payload) override {
    if (operation != local_ipc::operation::set_app_foreground) return std::nullopt;
    auto decoded = decode_command(operation, std::string_view(reinterpret_cast<const char*>(payload.data()),
                                                               payload.size()));
    if (!decoded) return std::nullopt;
    if (auto* c = decoded->get_if<core::cmd::SetAppForeground>()) return c->is_foreground;
    return std::nullopt;
  }
  // There is no result to return to the caller, so a refusal by the core's queue is dropped.
  void send_background() override { (void)core::send_command(context_->core, core::cmd::SetAppForeground{false}); }

 private:
  std::shared_ptr<RequestContext> context_;
};

std::string_view stage_name(core::InitializationStage s) {
  using S = core::InitializationStage;
  switch (s) {
    case S::outbox: return "Outbox";
    case S::identity: return "Identity";
    case S::transport_trust: return "TransportTrust";
    case S::lan_transport: return "LanTransport";
    case S::mls_identity: return "MlsIdentity";
    case S::direct_conversations: return "DirectConversations";
  }
  // Reached only by a value outside the listed stages.
  return "Outbox";
}

// Reads events until next_event yields nothing; events other than a failed initialisation are
// consumed without effect. It has a subscription of its own, so it takes no events from other
// readers.
asio::awaitable<void> report_init_failures(async::broadcast::Receiver<core::CoreEvent> events,
                                           async::CancelToken token) {
  while (auto event = co_await async::next_event(token, events)) {
    if (auto* f = std::get_if<core::events::InitializationFailed>(&*event))
      report(std::string("core initialization failed at ") + std::string(stage_name(f->stage)) + " (" +
             std::string(code_name(f->code)) + "); serving recovery only");
  }
}

// Takes no token, so it runs until the event channel closes. Other receive errors are passed over,
// which means on_event may miss events but the relay goes on.
asio::awaitable<void> mirror_relay(async::broadcast::Receiver<core::CoreEvent> events,
                                   std::function<void(const core::CoreEvent&)> on_event) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == async::broadcast::RecvErrorKind::Closed) co_return;
      continue;
    }
    on_event(*event);
  }
}

// Sends the power state once per period until the token is cancelled. The first deadline is the
// current time, so the first reading goes out without waiting for a period.
asio::awaitable<void> battery_task(core::CoreHandle handle, async::CancelToken token,
                                   std::function<std::optional<BatteryState>()> read,
                                   std::chrono::steady_clock::duration period) {
  auto next = async::Clock::now();
  for (;;) {
    auto got = co_await async::select(token, async::Deadline{next});
    if (got.index() == 0) co_return;
    // A late tick counts the next period from itself.
    next = async::Clock::now() + period;
    // Built anew on each tick. When no battery can be read, the command is still sent with its
    // fields at their defaults, so an old reading is not repeated.
    core::cmd::SetDevicePower power;
    if (auto battery = read()) {
      power.battery_percent = battery->percent;
      power.charging = battery->charging;
    }
    (void)core::send_command(handle, std::move(power));
  }
}

// True once `stopped` arrived within the limit; lags are skipped.
asio::awaitable<bool> wait_for_stopped(async::broadcast::Receiver<core::CoreEvent>& events,
                                       std::chrono::steady_clock::duration limit) {
  // One deadline covers the whole wait; a stream of other events cannot extend it.
  auto deadline = async::Clock::now() + limit;
  for (;;) {
    auto got = co_await async::select(events, async::Deadline{deadline});
    if (got.index() == 1) co_return false;
    auto& event = std::get<0>(got);
    if (!event) {
      // After the channel closes, Stopped can no longer arrive, so there is no point in waiting
      // out the limit.
      if (event.error().kind == async::broadcast::RecvErrorKind::Closed) co_return false;
      continue;
    }
    if (std::holds_alternative<core::events::Stopped>(*event)) co_return true;
  }
}

// A relative HOME is treated like an unset one, because the mirror's paths are built from it.
std::optional<fs::path> absolute_home() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return fs::path(home);
}

DaemonError rejected(core::CoreErrorCode code) {
  DaemonError e = DaemonError::of(DaemonError::Kind::command_rejected);
  e.code = code;
  return e;
}

// A first command the core's queue refused. A closed queue means the kernel has ended, so its
// end is the reason (a panic still exits for a restart), known once the exit watch is set.
asio::awaitable<DaemonError> refused_first_command(async::watch::Receiver<std::optional<bool>> exit,
                                                  core::CoreErrorCode code) {
  // Only not_initialized stands for a closed queue; another code is returned as a plain rejection
  // at once.
  if (code != core::CoreErrorCode::not_initialized) co_return rejected(code);
  for (;;) {
    // The watch is empty until the kernel has ended; then true means a panic and false a normal
    // return.
    if (auto now = exit.get()) {
      DaemonError e = DaemonError::of(DaemonError::Kind::core_ended);
      e.exit = *now ? CoreExit::panicked : CoreExit::returned;
      co_return e;
    }
    // The watch closed without a value, so the reason for the end stays unknown and the queue's
    // own code is reported.
    if (!co_await exit.changed()) co_return rejected(code);
  }
}

}  // namespace

// Connects a core to its clients, serves until the server ends, the signal fires or the core ends,
// and then stops the parts in a fixed order. Subscriptions are taken before Initialize is sent, so
// the first events are not lost. If several things went wrong, the core's end is returned ahead of
// a server error, and a server error ahead of a failed stop.
asio::awaitable<base::Result<void, DaemonError>> serve_core(local_ipc::LocalIpcEndpoint endpoint,
                                                            fs::path runtime_directory, core::CoreHandle handle,
                                                            async::CancelToken signal, asio::any_io_executor blocking,
                                                            MainTaskSeams seams) {
  auto ex = co_await asio::this_coro::executor;
  // 1. The bridge's subscription and our own, read only while stopping.
  auto bridge_events = core::subscribe(handle);
  // Nothing reads this during serving, so it may have lagged by shutdown; wait_for_stopped skips
  // the lag error and reads on.
  auto own_events = core::subscribe(handle);
  // 2. Token, lifecycle, request context.
  async::CancelToken shutdown;
  auto context = std::make_shared<RequestContext>(handle);
  // 3. The mirror socket, only with an absolute HOME.
  if (auto home = absolute_home(); home && seams.mirror_socket) {
    auto program = local_ipc::helper_program_path("korvane-mirror");
    // The socket lives under the runtime directory and is tied to the effective user. If no helper
    // path is found, the one below HOME is used.
    auto served = seams.mirror_socket(runtime_directory / local_ipc::kServiceFolder, ::geteuid(),
                                      program.value_or(*home / ".local/libexec/korvane/korvane-mirror"),
                                      mirror_operations(handle, *home));
    // The mirror is optional: a failure is reported and the daemon serves without it.
    if (!served) {
      report("mirror socket unavailable: " + served.error());
    } else {
      core::install_mirror_host(handle, served->host);
      if (served->on_event) (void)async::spawn(ex, mirror_relay(core::subscribe(handle), served->on_event));
      set_mirror_host(*context, served->tickets);
    }
  }
  // 4. Hub and server settings.
  auto hub = client_hub(kHubCapacity);
  // The server gets `shutdown` itself, so cancelling that token is what makes accept_task finish
  // when it is joined below.
  server::ServerSettings settings{std::move(endpoint), std::make_shared<NormalHandler>(context), shutdown, hub,
                                  server::kMaxConnections, 256, server::kFrameTimeLimit, {}};
  // 5. The event bridge under a child token.
  async::CancelToken bridge_token = shutdown.child();
  auto bridge = event_bridge::spawn(ex, std::move(bridge_events), hub, context->lifecycle, bridge_token);
  // 6. The reporter of failed initialisation.
  auto reporter = async::spawn(ex, report_init_failures(core::subscribe(handle), shutdown));
  // 7-8. The notification task and the coding switch.
  std::vector<async::JoinHandle<void>> tasks;
  // Each optional task gets its own subscription and a child token, and its handle is kept so that
  // it can be aborted during shutdown.
  if (seams.notifications)
    tasks.push_back(seams.notifications(ex, blocking, core::subscribe(handle), shutdown.child()));
  if (seams.coding_switch) {
    if (auto task = seams.coding_switch(ex, core::subscribe(handle), shutdown.child()))
      tasks.push_back(std::move(*task));
  }
  // 9-10. initialize, then the machine's description as soon as the queue took it.
  if (auto sent = core::send_command(handle, core::cmd::Initialize{}); !sent) {
    // Without an accepted Initialize there is nothing to serve, so this returns before the battery
    // task and the server are started.
    auto refusal = refused_first_command(handle.kernel_exit, sent.error());
    co_return base::unexpected(co_await std::move(refusal));
  }
  auto machine = seams.describe_machine ? seams.describe_machine() : machine::describe_machine();
  // A machine without an id sends no defaults, and startup goes on.
  if (machine) {
    core::cmd::SetDeviceDefaults defaults;
    defaults.label = machine->label;
    defaults.hardware_key = machine->hardware_key;
    defaults.platform = protocol::DevicePlatform::Linux;
    if (auto sent = core::send_command(handle, std::move(defaults)); !sent) {
      auto refusal = refused_first_command(handle.kernel_exit, sent.error());
      co_return base::unexpected(co_await std::move(refusal));
    }
  }
  // 11. Battery.
  auto read = seams.read_battery ? seams.read_battery : std::function<std::optional<BatteryState>()>([] { return read_battery(); });
  // Spawned after the commands above, so the first power reading enters the queue behind
  // Initialize and the defaults.
  auto battery = async::spawn(ex, battery_task(handle, shutdown, read, seams.battery_period));
  // 12. The server.
  auto server_task = async::spawn(ex, server::accept_task(std::move(settings)));

  // Serving: the first of the server's end, a signal, the core's end.
  std::optional<CoreExit> core_end;
  auto exit_watch = handle.kernel_exit;
  // Three layers: empty while the server's end has not been collected, then the outcome of joining
  // the task, and inside it the server's own result.
  std::optional<base::Result<base::Result<void, local_ipc::LocalIpcError>, async::JoinError>> served;
  for (;;) {
    // The value is checked before each wait, so a core that ended during startup is noticed
    // without needing another change of the watch.
    if (auto now = exit_watch.get()) {
      core_end = *now ? CoreExit::panicked : CoreExit::returned;
      break;
    }
    // The index follows the argument order: 0 is the server, 1 the signal, 2 the watch. A change
    // of the watch goes round the loop and is read at the top.
    auto got = co_await async::select_fair(server_task, signal, exit_watch);
    if (got.index() == 0) {
      served = std::move(std::get<0>(got));
      break;
    }
    // A signal leaves both core_end and `served` empty; the server is then stopped and joined
    // below.
    if (got.index() == 1) break;
    if (!std::get<2>(got)) {  // the watch closed: the kernel watcher has gone
      // The final value may have been set just before the watch closed, so it is read once more.
      // No value counts as a normal return.
      auto last = exit_watch.get();
      core_end = last && *last ? CoreExit::panicked : CoreExit::returned;
      break;
    }
  }
  if (core_end) {
    // The core's last events (its final lifecycle states) may still be on their way through the
    // bridge to the connections: give them a moment before the server closes every connection.
    constexpr std::chrono::milliseconds core_end_grace{200};
    co_await async::sleep_for(core_end_grace);
  }
  // After a signal or the core's end the server is still running. It must be cancelled before the
  // join, which would otherwise wait for a server that has no reason to stop.
  if (!served) {
    shutdown.cancel();
    served = co_await server_task.join();
  }
  if (!*served) co_return base::unexpected(DaemonError::of(DaemonError::Kind::server_task_failed));

  // Shutdown, in order.
  shutdown.cancel();
  // These tasks are stopped before Shutdown is sent, so the battery task does not queue a power
  // reading behind it.
  battery.abort();
  reporter.abort();
  for (auto& t : tasks) t.abort();
  tasks.clear();
  bool stopped = false;
  if (auto sent = core::send_command(handle, core::cmd::Shutdown{}); sent) {
    stopped = co_await wait_for_stopped(own_events, seams.stop_wait);
  } else if (sent.error() == core::CoreErrorCode::not_initialized) {
    // A closed queue means the core has already ended, so there is no Stopped event to wait for.
    stopped = true;
  } else {
    report("core refused shutdown: " + std::string(code_name(sent.error())));
  }
  bridge_token.cancel();
  (void)co_await bridge.join();
  // The fallback when the core refused Shutdown or did not confirm it within stop_wait: its own
  // token is cancelled directly.
  if (!stopped) handle.shutdown.cancel();

  // Checked first because a core that ended by itself is the root cause, and `exit` tells the
  // caller whether it panicked.
  if (core_end) {
    DaemonError e = DaemonError::of(DaemonError::Kind::core_ended);
    e.exit = *core_end;
    co_return base::unexpected(e);
  }
  // The join succeeded, as checked above; this looks at the error the server itself returned.
  if (!**served) {
    DaemonError e = DaemonError::of(DaemonError::Kind::server_stopped);
    e.server = DaemonServerError{DaemonServerError::Kind::listener, (**served).error()};
    co_return base::unexpected(e);
  }
  if (!stopped) co_return base::unexpected(DaemonError::of(DaemonError::Kind::core_stop_failed));
  co_return base::Result<void, DaemonError>{};
}

}  // namespace korvane::daemon
