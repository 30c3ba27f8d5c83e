// The service table, contexts, the reject family, the stand-in services and the service set.
#include <korvane/core/services.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::services {

using namespace std::chrono_literals;
using supervisor::ServiceKind;

const std::array<ServiceSpec, 13>& service_table() {
  static const std::array<ServiceSpec, 13> table = {{
      {"speaker", router::route::speaker, ServiceKind::speaker, 1s, 8, HostSlotKind::speaker},
      {"webcam", router::route::webcam, ServiceKind::webcam, 1s, 8, HostSlotKind::webcam},
      {"microphone", router::route::microphone, ServiceKind::microphone, 1s, 8, HostSlotKind::microphone},
      {"mirror", router::route::mirror, ServiceKind::mirror, 1s, 16, HostSlotKind::mirror},
      {"hotspot", router::route::hotspot, ServiceKind::hotspot, 1s, 4, HostSlotKind::hotspot},
      {"unlock", router::route::unlock, ServiceKind::unlock, 1s, 0, HostSlotKind::unlock},
      {"lock", router::route::lock, ServiceKind::lock, 1s, 0, HostSlotKind::session_lock},
      {"coding", router::route::coding, ServiceKind::coding_sessions, 1s, 256, HostSlotKind::coding},
      {"pairing", router::route::pairing, ServiceKind::pairing, 15s, 32, HostSlotKind::none},
      {"capabilities", router::route::capabilities, std::nullopt, std::nullopt, 0, HostSlotKind::none},
      {"clipboard", router::route::clipboard, ServiceKind::clipboard, 60s, 0, HostSlotKind::none},
      {"presence", router::route::presence, ServiceKind::presence, 30s, 0, HostSlotKind::session_lock},
      {"transfer", router::route::transfer, ServiceKind::transfer, 3s, unbounded_queue, HostSlotKind::none},
  }};
  return table;
}

ServiceContext make_context(const ServiceSpec& spec, const SharedHandles& handles,
                            const std::optional<hosts::HostReceivers>& hosts, bool enabled) {
  ServiceContext ctx{handles, hosts, nullptr, std::nullopt, std::nullopt, std::nullopt};
  if (spec.event_queue != 0) {
    auto [tx, rx] = async::mpsc::channel<ServiceEvent>(spec.event_queue);
    ctx.event_sender.emplace(std::move(tx));
    ctx.events.emplace(std::move(rx));
  }
  if (enabled && spec.tick_period) ctx.tick = TickInterval::starting_at(handles.env.time->now(), *spec.tick_period);
  return ctx;
}

void reject_message(const core_events::EventSender& events, router::ServiceInbox message) {
  if (std::holds_alternative<core::CoreCommand>(message))
    core_events::emit_topic(events, core::CoreErrorCode::feature_unavailable);
  // Peer messages and notifications are dropped with everything they own.
}

void Service::reject(ServiceContext& ctx, router::ServiceInbox message) {
  reject_message(ctx.handles.events, std::move(message));
}

uint64_t command_tag(const core::CoreCommand& command) {
  return std::visit(
      [](const auto& c) {
        std::optional<uint64_t> tag;
        std::apply(
            [&](const auto&... f) {
              auto take = [&](const auto& fd) {
                using M = typename std::decay_t<decltype(fd)>::member_type;
                if constexpr (std::is_same_v<M, uint32_t> || std::is_same_v<M, uint64_t>)
                  if (!tag) tag = c.*(fd.member);
              };
              (void)take;
              (take(f), ...);
            },
            std::decay_t<decltype(c)>::fields());
        return tag.value_or(0);
      },
      command.kind);
}

std::string describe(const router::ServiceInbox& message) {
  if (auto* c = std::get_if<core::CoreCommand>(&message))
    return "command " + std::to_string(c->declaration_index()) + " tag " + std::to_string(command_tag(*c));
  if (auto* p = std::get_if<router::PeerMessage>(&message)) return "peer " + std::to_string(p->lane);
  return "notification " + std::to_string(std::get<router::Notification>(message).kind);
}

// --- the recorder ---------------------------------------------------------------------------

void Recorder::add(Record r) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
}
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
void Recorder::fail_commands_tagged(std::string service, uint64_t tag) {
  std::lock_guard lock(mu_);
  failing_.emplace(std::move(service), tag);
}
void Recorder::fail_peer_messages(std::string service) {
  std::lock_guard lock(mu_);
  failing_peer_.insert(std::move(service));
}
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
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}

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

  asio::awaitable<OpResult> handle(ServiceContext&, router::ServiceInbox message) override {
    std::string what = describe(message);
    note("handle", what);
    if (rec_ && rec_->hangs_handle(std::string(spec_.name))) co_await forever();
    if (auto* c = std::get_if<core::CoreCommand>(&message); c && rec_ && rec_->fails_command(std::string(spec_.name), command_tag(*c)))
      co_return base::unexpected(ServiceFault{"fails " + what});
    if (std::holds_alternative<router::PeerMessage>(message) && rec_ && rec_->fails_peer(std::string(spec_.name)))
      co_return base::unexpected(ServiceFault{"fails " + what});
    co_return OpResult{};
  }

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

  asio::awaitable<OpResult> on_event(ServiceContext&, ServiceEvent ev) override {
    note("event", std::to_string(ev.value));
    co_return OpResult{};
  }

  asio::awaitable<OpResult> stop(ServiceContext&) override {
    note("stop", "");
    if (rec_ && rec_->hangs_stop(std::string(spec_.name))) co_await forever();
    co_return OpResult{};
  }

 private:
  void note(const char* op, std::string detail) {
    if (rec_) rec_->add(Record{std::string(spec_.name), op, std::move(detail)});
  }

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

ServiceFactory recording_factory(std::shared_ptr<Recorder> recorder) {
  return [recorder](const ServiceSpec& spec, const SharedHandles& handles,
                    const std::optional<hosts::HostReceivers>& hosts) {
    return make_recording_service(spec, handles, hosts, recorder);
  };
}

// --- the service set --------------------------------------------------------------------------

asio::awaitable<void> forward_status(async::watch::Receiver<supervisor::ServiceStatus> status,
                                     async::watch::Receiver<supervisor::ServiceControl> control,
                                     core_events::EventSender events, supervisor::ServiceKind kind) {
  for (;;) {
    auto changed = co_await status.changed();
    if (!changed) co_return;
    auto s = status.get();
    if (s.code == supervisor::ServiceStatus::stopped) co_return;
    bool enabled = !control.borrow()->disabled;
    events.publish(core::events::ServiceChanged{supervisor::ServiceView{kind, supervisor::status_view(s), enabled}});
  }
}

router::Router spawn_all(SpawnInputs in) {
  auto factory = in.factory ? in.factory : recording_factory(nullptr);
  async::CancelToken token;
  router::Router router(in.executor, in.handles.events, token, in.handles.env.time);
  for (const auto& spec : service_table()) {
    auto [mailbox_tx, mailbox_rx] = async::mpsc::channel<router::ServiceInbox>(router::mailbox_capacity);
    auto [status_tx, status_rx] = async::watch::channel(supervisor::ServiceStatus{});
    auto [control_tx, control_rx] = async::watch::channel(supervisor::ServiceControl{});
    std::optional<hosts::HostReceivers> hosts;
    if (spec.host != HostSlotKind::none) hosts = in.hosts;
    auto service = factory(spec, in.handles, hosts);
    if (spec.kind)
      (void)async::spawn(in.executor, forward_status(status_rx, control_rx, in.handles.events, *spec.kind));
    supervisor::RunLoop loop{std::move(service), std::move(mailbox_rx), std::move(control_rx), std::move(status_tx),
                             token, in.handles.env};
    auto handle = async::spawn(in.executor, supervisor::run_service(std::move(loop)));
    router::add_route(router, spec.route, std::move(mailbox_tx), std::move(status_rx), std::move(control_tx),
                      std::move(handle));
  }
  return router;
}

}  // namespace korvane::services

namespace korvane::service {

asio::awaitable<void> enqueue_outbound(const services::SharedHandles& handles, core::ServiceOutbound message) {
  auto outbound = handles.outbound;
  auto r = co_await outbound.send(std::move(message));
  if (!r) core_events::emit_topic(handles.events, core::CoreErrorCode::not_initialized);
}

}  // namespace korvane::service
