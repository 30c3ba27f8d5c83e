#include <korvane/audio_service/service.hpp>

#include <korvane/audio_service/component_ports.hpp>
#include <korvane/audio_service/microphone.hpp>

#include <korvane/core/events.hpp>
#include <korvane/kernel/paths.hpp>
#include <korvane/protocol/application_wire.hpp>

#include <async/task.hpp>

#include <deque>
#include <mutex>

namespace korvane::audio_service {

namespace {

namespace cmd = core::cmd;
using namespace std::chrono_literals;

constexpr auto kAttended = 10s;
// The router's notice that a peer's capability grant was revoked: the peer and the capability.
constexpr uint8_t kNoticeGrantRevoked = 5;

core::CoreErrorCode error_code(const std::string& text) {
  using C = core::CoreErrorCode;
  for (C c : {C::not_initialized, C::backpressure, C::busy, C::invalid_input, C::vault_unavailable, C::storage,
              C::timeout, C::cancelled, C::incompatible_peer, C::permission_denied, C::feature_unavailable,
              C::discovery_unavailable, C::needs_direct_path})
    if (core::error_text(c) == text) return c;
  return C::internal;
}

core::MicrophoneView core_view(const MicrophoneView& v) {
  core::MicrophoneView out;
  out.state.phase = static_cast<core::MicrophonePhase>(v.state);
  if (v.reason) out.state.reason = *v.reason;
  if (v.role) out.role = *v.role == MicRole::microphone ? core::MicrophoneRole::microphone : core::MicrophoneRole::listener;
  out.peer_device_id = v.peer;
  out.session_id = v.session;
  out.stats = {v.stats.frames, v.stats.dropped, v.stats.depth_ms, v.stats.underruns};
  return out;
}

class EventSink final : public MicrophoneSink {
 public:
  explicit EventSink(core_events::EventSender events) : events_(std::move(events)) {}
  void view(const MicrophoneView& v) override { events_.publish(core::events::MicrophoneChanged{core_view(v)}); }
  void sink_status(uint8_t s) override {
    events_.publish(core::events::MicrophoneSinkChanged{static_cast<core::SinkStatus>(std::min<uint8_t>(s, 3))});
  }
  void error(const std::string& code) override { core_events::emit_topic(events_, error_code(code)); }

 private:
  core_events::EventSender events_;
};

// One build of the service: the engine and the task that hands its live events over.
struct State {
  EventSink sink;
  std::shared_ptr<MicrophonePorts> ports;
  MicrophoneEngine engine;
  std::mutex mu;
  std::deque<LiveAudioEvent> waiting;
  std::optional<async::JoinHandle<void>> pump;

  State(asio::any_io_executor ex, core_events::EventSender events, std::shared_ptr<MicrophonePorts> p,
        const base::Clock& clock)
      : sink(std::move(events)), ports(std::move(p)), engine(ex, ports, sink, clock) {}
  ~State() {
    if (pump) pump->abort();
  }
};

// Moves each live event into the state's queue and wakes the service's run loop through its
// event queue; the run loop then hands the queued events to the engine.
asio::awaitable<void> pump_live(std::weak_ptr<State> weak, async::mpsc::Sender<services::ServiceEvent> wake) {
  for (;;) {
    auto state = weak.lock();
    if (!state) co_return;
    auto& rx = state->engine.live_events();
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

class MicrophoneService final : public services::Service {
 public:
  MicrophoneService(const services::ServiceSpec& spec, services::SharedHandles handles,
                    std::optional<hosts::HostReceivers> hosts, std::shared_ptr<const kernel::ServiceComponents> components)
      : spec_(spec), handles_(std::move(handles)), hosts_(std::move(hosts)), components_(std::move(components)) {}

  const services::ServiceSpec& spec() const override { return spec_; }

  services::ServiceContext build_context(bool enabled) override {
    auto ctx = services::make_context(spec_, handles_, hosts_, enabled);
    const base::Clock& clock = handles_.env.clock();
    RuntimeSwitches switches;
    if (ctx.hosts) {
      auto slot = ctx.hosts->microphone;
      switches.host = [slot]() mutable { return slot.get(); };
    }
    auto foreground = handles_.foreground;
    switches.foreground = [foreground]() mutable { return foreground.get(); };
    auto attention = handles_.attention;
    switches.recently_attended = [attention, &clock]() mutable {
      const auto at = attention.get();
      return at && clock.monotonic() - *at < kAttended;
    };
    switches.session_resume = [] { return kernel::path_switch_enabled(kernel::PathSwitch::session_resume); };
    auto ports = make_component_ports(components_, std::move(switches), clock);
    auto state = std::make_shared<State>(components_->executor(), handles_.events, std::move(ports), clock);
    if (ctx.event_sender) state->pump = async::spawn(components_->executor(), pump_live(state, *ctx.event_sender));
    ctx.state = state;
    return ctx;
  }

  asio::awaitable<services::OpResult> handle(services::ServiceContext& ctx, router::ServiceInbox message) override {
    auto& state = *std::static_pointer_cast<State>(ctx.state);
    if (auto* c = std::get_if<core::CoreCommand>(&message)) {
      std::optional<MicCommand> command = engine_command(*c);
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
      auto* session = std::get_if<protocol::MicrophoneSession>(&*content);
      // The step's origin must be the device it came from.
      if (!session || session->origin_device_id != p->sender) co_return services::OpResult{};
      const DeviceId sender = p->sender;
      const SessionId id = session->session_id;
      protocol::MicrophoneStep step = session->step;
      co_await state.engine.handle_step(sender, id, std::move(step));
      co_return services::OpResult{};
    }
    if (auto* n = std::get_if<router::Notification>(&message)) {
      // A revoked grant names the peer and the capability; only the microphone's concerns this
      // service.
      const auto* note = std::get_if<router::DeviceNote>(&n->payload);
      if (n->kind != kNoticeGrantRevoked || !note || note->extra_len < 1 ||
          note->extra[0] != uint8_t(protocol::Capability::microphone))
        co_return services::OpResult{};
      const DeviceId peer = note->device;
      co_await state.engine.grant_revoked(peer);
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
      std::optional<LiveAudioEvent> next;
      {
        std::lock_guard lock(state->mu);
        if (state->waiting.empty()) break;
        next = std::move(state->waiting.front());
        state->waiting.pop_front();
      }
      co_await state->engine.on_live(*next);
    }
    co_return services::OpResult{};
  }

  asio::awaitable<services::OpResult> stop(services::ServiceContext& ctx) override {
    if (auto state = std::static_pointer_cast<State>(ctx.state)) co_await state->engine.stop();
    co_return services::OpResult{};
  }

 private:
  static std::optional<MicCommand> engine_command(const core::CoreCommand& c) {
    if (auto* r = c.get_if<cmd::RequestMicrophone>()) return mic_command::Request{r->peer_device_id};
    if (auto* l = c.get_if<cmd::LendMicrophone>()) return mic_command::Lend{l->peer_device_id};
    if (c.get_if<cmd::StopMicrophone>()) return mic_command::Stop{};
    if (c.get_if<cmd::GetMicrophone>()) return mic_command::Get{};
    if (auto* d = c.get_if<cmd::DecideMicrophoneRequest>()) return mic_command::Decide{d->session_id, d->allow};
    if (auto* f = c.get_if<cmd::MicrophoneCaptureFailed>()) return mic_command::CaptureFailed{f->reason};
    if (auto* p = c.get_if<cmd::MicrophonePaused>()) return mic_command::Paused{p->paused};
    return std::nullopt;
  }

  const services::ServiceSpec& spec_;
  services::SharedHandles handles_;
  std::optional<hosts::HostReceivers> hosts_;
  std::shared_ptr<const kernel::ServiceComponents> components_;
};

}  // namespace

std::unique_ptr<services::Service> make_microphone_service(const services::ServiceSpec& spec,
                                                           const services::SharedHandles& handles,
                                                           const std::optional<hosts::HostReceivers>& hosts,
                                                           std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<MicrophoneService>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::audio_service
