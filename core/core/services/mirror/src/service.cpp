#include <korvane/mirror_service/service.hpp>

#include <korvane/mirror_service/component_ports.hpp>
#include <korvane/mirror_service/engine.hpp>

#include <korvane/core/events.hpp>
#include <korvane/kernel/paths.hpp>
#include <korvane/protocol/application_wire.hpp>

#include <async/task.hpp>

#include <deque>
#include <mutex>

namespace korvane::mirror_service {

namespace {

namespace cmd = core::cmd;

// The router notification that a peer's grant of one capability changed.
constexpr uint8_t kCapabilityChanged = 5;

core::CoreErrorCode error_code(const std::string& text) {
  using C = core::CoreErrorCode;
  for (C c : {C::not_initialized, C::backpressure, C::busy, C::invalid_input, C::vault_unavailable, C::storage,
              C::timeout, C::cancelled, C::incompatible_peer, C::permission_denied, C::feature_unavailable,
              C::discovery_unavailable, C::needs_direct_path})
    if (core::error_text(c) == text) return c;
  return C::internal;
}

core::MirrorView core_view(const MirrorView& v) {
  core::MirrorView out;
  out.state.phase = static_cast<core::MirrorPhase>(v.state);
  if (v.reason) out.state.reason = *v.reason;
  if (v.role != Role::none) out.role = v.role == Role::shown ? core::MirrorRole::shown : core::MirrorRole::viewer;
  out.peer_device_id = v.peer;
  out.session_id = v.session;
  out.wants_control = v.wants_control;
  out.control = v.control;
  out.input.locked = v.locked;
  out.input.typing = v.typing;
  out.stats = {v.stats.frames, v.stats.fps, v.stats.kbps, v.stats.width, v.stats.height, v.stats.dropped,
               v.stats.lag_ms};
  return out;
}

class EventSink final : public MirrorSink {
 public:
  explicit EventSink(core_events::EventSender events) : events_(std::move(events)) {}
  void view(const MirrorView& v) override { events_.publish(core::events::MirrorChanged{core_view(v)}); }
  void viewer_status(uint8_t s) override {
    events_.publish(core::events::MirrorViewerChanged{static_cast<core::MirrorViewerStatus>(s)});
  }
  void error(const std::string& code) override { core_events::emit_topic(events_, error_code(code)); }

 private:
  core_events::EventSender events_;
};

// One build of the service: the engine and the task that hands its notices over.
struct State {
  EventSink sink;
  std::shared_ptr<MirrorPorts> ports;
  MirrorEngine engine;
  std::mutex mu;
  std::deque<Notice> waiting;
  std::optional<async::JoinHandle<void>> pump;

  State(asio::any_io_executor ex, core_events::EventSender events, std::shared_ptr<MirrorPorts> p,
        const base::Clock& clock)
      : sink(std::move(events)), ports(std::move(p)), engine(ex, ports, sink, clock) {}
  ~State() {
    if (pump) pump->abort();
  }
};

// Moves each notice of the engine's tasks into the state's queue and wakes the service's run loop
// through its event queue; the run loop then hands the queued notices to the engine.
asio::awaitable<void> pump_notices(std::weak_ptr<State> weak, async::mpsc::Sender<services::ServiceEvent> wake) {
  for (;;) {
    auto state = weak.lock();
    if (!state) co_return;
    auto& rx = state->engine.notices();
    state.reset();
    auto next = co_await rx.recv();
    if (!next) co_return;
    state = weak.lock();
    if (!state) co_return;
    {
      std::lock_guard lock(state->mu);
      state->waiting.push_back(std::move(*next));
    }
    state.reset();
    services::ServiceEvent event;
    auto sent = co_await wake.send(event);
    if (!sent) co_return;
  }
}

class MirrorService final : public services::Service {
 public:
  MirrorService(const services::ServiceSpec& spec, services::SharedHandles handles,
                std::optional<hosts::HostReceivers> hosts, std::shared_ptr<const kernel::ServiceComponents> components)
      : spec_(spec), handles_(std::move(handles)), hosts_(std::move(hosts)), components_(std::move(components)) {}

  const services::ServiceSpec& spec() const override { return spec_; }

  services::ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, hosts_, enabled);
    RuntimeSwitches switches;
    if (ctx.hosts) {
      auto slot = ctx.hosts->mirror;
      switches.host = [slot]() mutable { return slot.get(); };
    }
    auto foreground = handles_.foreground;
    switches.foreground = [foreground]() mutable { return foreground.get(); };
    switches.session_resume = [] { return kernel::path_switch_enabled(kernel::PathSwitch::session_resume); };
    const base::Clock& clock = handles_.env.clock();
    auto ports = make_component_ports(components_, std::move(switches), clock);
    auto state = std::make_shared<State>(components_->executor(), handles_.events, std::move(ports), clock);
    if (ctx.event_sender)
      state->pump = async::spawn(components_->executor(), pump_notices(state, *ctx.event_sender));
    ctx.state = state;
    return ctx;
  }

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    auto& state = *std::static_pointer_cast<State>(ctx.state);
    if (auto* c = std::get_if<core::CoreCommand>(&message)) {
      std::optional<Command> command = engine_command(*c);
      if (!command) {
        core_events::emit_topic(handles_.events, core::CoreErrorCode::feature_unavailable);
        co_return services::OpResult{};
      }
      co_await state.engine.handle(std::move(*command));
      co_return services::OpResult{};
    }
    if (auto* p = std::get_if<router::PeerMessage>(&message)) {
      auto content = application_wire::decode_content(p->body);
      if (!content) co_return services::OpResult{};
      auto* session = std::get_if<protocol::MirrorSession>(&*content);
      // The step's origin must be the device it came from.
      if (!session || session->origin_device_id != p->sender) co_return services::OpResult{};
      const DeviceId sender = p->sender;
      const SessionId id = session->session_id;
      protocol::MirrorStep step = session->step;
      co_await state.engine.handle_step(sender, id, std::move(step));
    }
    if (auto* n = std::get_if<router::Notification>(&message)) {
      // A capability of a peer changed: the peer's device and the capability's code.
      auto* note = std::get_if<router::DeviceNote>(&n->payload);
      if (n->kind == kCapabilityChanged && note && note->extra_len >= 1)
        co_await state.engine.capability_changed(note->device, note->extra[0]);
    }
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> tick(services::ServiceContext& ctx) override {
    auto& state = *std::static_pointer_cast<State>(ctx.state);
    co_await state.engine.tick();
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> on_event(services::ServiceContext& ctx, services::ServiceEvent) override {
    auto state = std::static_pointer_cast<State>(ctx.state);
    for (;;) {
      std::optional<Notice> next;
      {
        std::lock_guard lock(state->mu);
        if (state->waiting.empty()) break;
        next = std::move(state->waiting.front());
        state->waiting.pop_front();
      }
      co_await state->engine.on_notice(*next);
    }
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> stop(services::ServiceContext& ctx) override {
    if (auto state = std::static_pointer_cast<State>(ctx.state)) co_await state->engine.stop();
    co_return services::OpResult{};
  }

 private:
  static std::optional<Command> engine_command(const core::CoreCommand& c) {
    if (auto* s = c.get_if<cmd::StartMirror>()) return command::StartMirror{s->peer_device_id, s->control};
    if (auto* s = c.get_if<cmd::ShareMirror>()) return command::ShareMirror{s->peer_device_id, s->control};
    if (c.get_if<cmd::StopMirror>()) return command::StopMirror{};
    if (c.get_if<cmd::GetMirror>()) return command::GetMirror{};
    if (auto* d = c.get_if<cmd::DecideMirrorRequest>()) return command::DecideRequest{d->session_id, d->allow, d->control};
    if (auto* r = c.get_if<cmd::MirrorProjectionResult>())
      return command::ProjectionResult{r->session_id, r->granted, r->display_width, r->display_height};
    if (c.get_if<cmd::DropMirrorControl>()) return command::DropControl{};
    if (auto* f = c.get_if<cmd::MirrorCaptureFailed>()) return command::CaptureFailed{f->reason};
    return std::nullopt;
  }

  const services::ServiceSpec& spec_;
  services::SharedHandles handles_;
  std::optional<hosts::HostReceivers> hosts_;
  std::shared_ptr<const kernel::ServiceComponents> components_;
};

}  // namespace

std::unique_ptr<services::Service> make_service(const services::ServiceSpec& spec,
                                                const services::SharedHandles& handles,
                                                const std::optional<hosts::HostReceivers>& hosts,
                                                std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<MirrorService>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::mirror_service
