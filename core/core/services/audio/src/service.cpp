/*
 * Connects the microphone engine to the core's service framework. Core commands are translated
 * into engine commands, the engine's views, sink status and errors go out as core events, and a
 * router notice about a revoked microphone grant is passed to the engine. The traits tell the
 * shared LiveMediaService template which types to use and how to hand over live events, so this
 * code holds no session state of its own.
 */
#include <korvane/audio_service/service.hpp>

#include <korvane/audio_service/component_ports.hpp>
#include <korvane/audio_service/microphone.hpp>

#include <korvane/live_stream/media_service.hpp>

namespace korvane::audio_service {

namespace {

namespace cmd = core::cmd;

// The router's notice that a peer's capability grant was revoked: the peer and the capability.
constexpr uint8_t kNoticeGrantRevoked = 5;

// The phase is converted by number, so both enums must keep the same values in the same order. The
// role is mapped by name. A missing reason or role leaves the field at its default.
core::MicrophoneView core_view(const MicrophoneView& v) {
  core::MicrophoneView out;
  out.state.phase = static_cast<core::MicrophonePhase>(v.state);
  if (v.reason) out.state.reason = *v.reason;
  if (v.role) out.role = *v.role == MicRole::microphone ? core::MicrophoneRole::microphone : core::MicrophoneRole::listener;
  out.peer_device_id = v.peer;
  out.session_id = v.session;
  // Filled by position: frames, dropped, depth, underruns. Reordering the target's members would
  // silently swap the figures.
  out.stats = {v.stats.frames, v.stats.dropped, v.stats.depth_ms, v.stats.underruns};
  return out;
}

class EventSink final : public MicrophoneSink {
 public:
  explicit EventSink(core_events::EventSender events) : events_(std::move(events)) {}
  void view(const MicrophoneView& v) override { events_.publish(core::events::MicrophoneChanged{core_view(v)}); }
  void sink_status(uint8_t s) override {
    // Clamped before the cast, so a status above 3 is reported as 3: a 7 becomes 3, while 2 stays
    // 2.
    events_.publish(core::events::MicrophoneSinkChanged{static_cast<core::SinkStatus>(std::min<uint8_t>(s, 3))});
  }
  void error(const std::string& code) override { core_events::emit_topic(events_, service_shell::code_named(code)); }

 private:
  core_events::EventSender events_;
};

struct MicrophoneTraits {
  using Engine = MicrophoneEngine;
  using Ports = MicrophonePorts;
  using Sink = EventSink;
  using Event = LiveAudioEvent;
  using Command = MicCommand;
  using Step = protocol::MicrophoneStep;
  static async::mpsc::Receiver<Event>& events(Engine& e) { return e.live_events(); }
  static asio::awaitable<void> deliver(Engine& e, Event& event) { return e.on_live(event); }
};

class MicrophoneService final : public live_stream::LiveMediaService<MicrophoneTraits> {
 public:
  using LiveMediaService::LiveMediaService;

 private:
  std::shared_ptr<MicrophonePorts> make_ports(const services::ServiceContext& ctx, const base::Clock& clock) override {
    auto switches = host_switches<RuntimeSwitches>(ctx.hosts ? &ctx.hosts->microphone : nullptr, clock);
    return make_component_ports(components_, std::move(switches), clock);
  }

  // Returns an empty optional for a command that is not about the microphone. A new microphone
  // command has to be added here as well as in the engine's handle().
  std::optional<MicCommand> engine_command(const core::CoreCommand& c) const override {
    if (auto* r = c.get_if<cmd::RequestMicrophone>()) return mic_command::Request{r->peer_device_id};
    if (auto* l = c.get_if<cmd::LendMicrophone>()) return mic_command::Lend{l->peer_device_id};
    if (c.get_if<cmd::StopMicrophone>()) return mic_command::Stop{};
    if (c.get_if<cmd::GetMicrophone>()) return mic_command::Get{};
    if (auto* d = c.get_if<cmd::DecideMicrophoneRequest>()) return mic_command::Decide{d->session_id, d->allow};
    if (auto* f = c.get_if<cmd::MicrophoneCaptureFailed>()) return mic_command::CaptureFailed{f->reason};
    if (auto* p = c.get_if<cmd::MicrophonePaused>()) return mic_command::Paused{p->paused};
    return std::nullopt;
  }

  // A revoked grant names the peer and the capability; only the microphone's concerns this
  // service.
  asio::awaitable<void> on_notification(MicrophoneEngine& engine, const router::Notification& n) override {
    const auto* note = std::get_if<router::DeviceNote>(&n.payload);
    // The tests run left to right: the note must exist before its length is read, and the length
    // must be at least 1 before extra[0] is.
    if (n.kind != kNoticeGrantRevoked || !note || note->extra_len < 1 ||
        note->extra[0] != uint8_t(protocol::Capability::microphone))
      co_return;
    // Copied first, so the waiting call does not depend on the notification.
    const DeviceId peer = note->device;
    co_await engine.grant_revoked(peer);
  }
};

}  // namespace

std::unique_ptr<services::Service> make_microphone_service(const services::ServiceSpec& spec,
                                                           const services::SharedHandles& handles,
                                                           const std::optional<hosts::HostReceivers>& hosts,
                                                           std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<MicrophoneService>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::audio_service
