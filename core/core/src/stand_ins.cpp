// The stand-ins the tests start a core with: the stand-in kernel, the recording services and the
// start that fills them in. No program links them: the daemon and the bridge library name their
// real kernel and services.
#include <korvane/core/core.hpp>
#include <korvane/core/services.hpp>
#include <korvane/core/start.hpp>

#include <async/select.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::core {

// Fills only the empty options and passes the rest through, so a test can replace the kernel, the
// services or both. The default services get a null recorder, which means they run without noting
// anything.
CoreHandle start(asio::any_io_executor executor, std::shared_ptr<storage_owner::StorageOwner> storage,
                 std::optional<PanicOptions> panic_options, size_t command_capacity, size_t event_capacity,
                 StartOptions options) {
  if (!options.kernel) options.kernel = stand_in_kernel;
  if (!options.services) options.services = services::recording_factory(nullptr);
  return start_core(std::move(executor), std::move(storage), std::move(panic_options), command_capacity,
                    event_capacity, std::move(options));
}

// Takes commands one at a time until the token is cancelled, the command queue closes or a
// shutdown command arrives. All three ways out run the router shutdown exactly once.
asio::awaitable<void> stand_in_kernel(KernelInputs in) {
  for (;;) {
    auto got = co_await async::select(in.token, in.commands);
    if (got.index() == 0) break;
    auto& command = std::get<1>(got);
    if (!command) break;
    // A command with a route belongs to a service and is handed over whole. Only commands without
    // one reach the switch below.
    if (auto route = router::command_route(command->declaration_index())) {
      router::send_to_service(in.router, *route, std::move(*command));
      continue;
    }
    switch (command->declaration_index()) {
      case command_index::set_app_foreground:
        in.foreground.send(command->get_if<cmd::SetAppForeground>()->is_foreground);
        break;
      case command_index::note_attended:
        // Attention is recorded as the time of this call; the command supplies no time of its own.
        in.attention.send(in.env.time->now());
        break;
      case command_index::list_services:
        in.events.publish(core::events::ServicesSnapshot{router::service_statuses(in.router)});
        break;
      // The route comes from the service kind in the command, and the result of the switch is
      // dropped, so a refused change raises no error event. A refused restart below does.
      case command_index::set_service_enabled: {
        const auto& c = *command->get_if<cmd::SetServiceEnabled>();
        (void)router::set_service_enabled(in.router, router::service_route(c.service), c.enabled);
        break;
      }
      case command_index::restart_service:
        if (!router::notify_service(in.router, router::service_route(command->get_if<cmd::RestartService>()->service)))
          core_events::emit_topic(in.events, CoreErrorCode::feature_unavailable);
        break;
      // Returns directly instead of leaving the loop, because the shutdown after the loop would
      // otherwise run a second time.
      case command_index::shutdown:
        co_await router::shutdown(in.router);
        co_return;
      // Other commands without a route are dropped without an error.
      default:
        break;
    }
  }
  co_await router::shutdown(in.router);
}

}  // namespace korvane::core

namespace korvane::services {

// Every Recorder method takes the same mutex, so a test may read or set faults while services are
// running on other threads.
void Recorder::add(Record r) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
}
// Returns a copy made under the lock, so the caller can walk it while services keep adding
// records.
std::vector<Record> Recorder::records() const {
  std::lock_guard lock(mu_);
  return records_;
}
std::vector<Record> Recorder::records_of(std::string_view service) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_)
    if (r.service == service) out.push_back(r);
  return out;
}
size_t Recorder::count(std::string_view service, std::string_view op) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : records_) n += (r.service == service && r.op == op) ? 1 : 0;
  return n;
}
// The pair is stored and never removed, so the fault repeats: after adding "clipboard" with tag 7,
// each clipboard command tagged 7 fails, while tag 8 still succeeds.
void Recorder::fail_commands_tagged(std::string service, uint64_t tag) {
  std::lock_guard lock(mu_);
  failing_.emplace(std::move(service), tag);
}
void Recorder::fail_peer_messages(std::string service) {
  std::lock_guard lock(mu_);
  failing_peer_.insert(std::move(service));
}
// The hang settings only store the service name; the service looks it up when the operation runs,
// so a setting made after start still takes effect.
void Recorder::hang_in_stop(std::string service) {
  std::lock_guard lock(mu_);
  hang_stop_.insert(std::move(service));
}
void Recorder::hang_in_handle(std::string service) {
  std::lock_guard lock(mu_);
  hang_handle_.insert(std::move(service));
}
void Recorder::hang_in_tick(std::string service) {
  std::lock_guard lock(mu_);
  hang_tick_.insert(std::move(service));
}
bool Recorder::fails_command(const std::string& service, uint64_t tag) const {
  std::lock_guard lock(mu_);
  return failing_.count({service, tag}) != 0;
}
bool Recorder::fails_peer(const std::string& service) const {
  std::lock_guard lock(mu_);
  return failing_peer_.count(service) != 0;
}
bool Recorder::hangs_stop(const std::string& service) const {
  std::lock_guard lock(mu_);
  return hang_stop_.count(service) != 0;
}
bool Recorder::hangs_handle(const std::string& service) const {
  std::lock_guard lock(mu_);
  return hang_handle_.count(service) != 0;
}
bool Recorder::hangs_tick(const std::string& service) const {
  std::lock_guard lock(mu_);
  return hang_tick_.count(service) != 0;
}

namespace {

// Waits until the awaiting coroutine is cancelled.
asio::awaitable<void> forever() {
  // A timer set to the latest possible time point doesn't expire in practice, so the wait ends
  // only by cancellation, which use_awaitable turns into an exception that unwinds the hanging
  // operation.
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

// A service that does no real work: it notes each call in the recorder, then succeeds, fails or
// hangs as the recorder says. A null recorder is allowed, and then every operation succeeds at
// once.
class RecordingService final : public Service {
 public:
  RecordingService(const ServiceSpec& spec, SharedHandles handles, std::optional<hosts::HostReceivers> hosts,
                   std::shared_ptr<Recorder> recorder)
      : spec_(spec), handles_(std::move(handles)), hosts_(std::move(hosts)), rec_(std::move(recorder)) {}

  const ServiceSpec& spec() const override { return spec_; }

  ServiceContext build_context(bool enabled) override {
    note("build", enabled ? "enabled" : "disabled");
    return make_context(spec_, handles_, hosts_, enabled);
  }

  // The call is noted before the hang and fault checks, so a test can see that a message arrived
  // even if its handling never finishes. A hang is checked first and therefore wins over a fault
  // set for the same message.
  asio::awaitable<OpResult> handle(ServiceContext&, router::ServiceInbox message) override {
    std::string what = describe(message);
    note("handle", what);
    if (rec_ && rec_->hangs_handle(std::string(spec_.name))) co_await forever();
    // Only core commands carry a tag to match; peer messages fail through their own check below,
    // which covers all peer messages of the service.
    if (auto* c = std::get_if<core::CoreCommand>(&message); c && rec_ && rec_->fails_command(std::string(spec_.name), command_tag(*c)))
      co_return base::unexpected(ServiceFault{"fails " + what});
    if (std::holds_alternative<router::PeerMessage>(message) && rec_ && rec_->fails_peer(std::string(spec_.name)))
      co_return base::unexpected(ServiceFault{"fails " + what});
    co_return OpResult{};
  }

  // Notes the message before passing it on, because the move leaves nothing dependable to
  // describe. The base class still does the actual rejection.
  void reject(ServiceContext& ctx, router::ServiceInbox message) override {
    note("reject", describe(message));
    Service::reject(ctx, std::move(message));
  }

  asio::awaitable<OpResult> resume(ServiceContext&) override {
    note("resume", "");
    co_return OpResult{};
  }

  asio::awaitable<OpResult> tick(ServiceContext&) override {
    note("tick", "");
    if (rec_ && rec_->hangs_tick(std::string(spec_.name))) co_await forever();
    co_return OpResult{};
  }

  // The event's value is recorded as decimal text, so an event with value 42 appears with the
  // detail "42".
  asio::awaitable<OpResult> on_event(ServiceContext&, ServiceEvent ev) override {
    note("event", std::to_string(ev.value));
    co_return OpResult{};
  }

  asio::awaitable<OpResult> stop(ServiceContext&) override {
    note("stop", "");
    // The stop is already on record when the hang begins, which lets a test tell a stop that hangs
    // from one that was never called.
    if (rec_ && rec_->hangs_stop(std::string(spec_.name))) co_await forever();
    co_return OpResult{};
  }

 private:
  void note(const char* op, std::string detail) {
    if (rec_) rec_->add(Record{std::string(spec_.name), op, std::move(detail)});
  }

  // Held by reference, so the spec must outlive the service. The handles and hosts are held as
  // members because build_context needs them again at each rebuild.
  const ServiceSpec& spec_;
  SharedHandles handles_;
  std::optional<hosts::HostReceivers> hosts_;
  std::shared_ptr<Recorder> rec_;
};

}  // namespace

std::unique_ptr<Service> make_recording_service(const ServiceSpec& spec, const SharedHandles& handles,
                                                const std::optional<hosts::HostReceivers>& hosts,
                                                std::shared_ptr<Recorder> recorder) {
  return std::make_unique<RecordingService>(spec, handles, hosts, std::move(recorder));
}

// The returned factory shares ownership of the recorder with every service it makes, so the
// records of all services land in one list and stay readable while the test keeps its own pointer.
ServiceFactory recording_factory(std::shared_ptr<Recorder> recorder) {
  return [recorder](const ServiceSpec& spec, const SharedHandles& handles,
                    const std::optional<hosts::HostReceivers>& hosts) {
    return make_recording_service(spec, handles, hosts, recorder);
  };
}

// Only a missing factory is filled in; a factory that is given goes on to spawn_services
// unchanged.
router::Router spawn_all(SpawnInputs inputs) {
  if (!inputs.factory) inputs.factory = recording_factory(nullptr);
  return spawn_services(std::move(inputs));
}

}  // namespace korvane::services
