/*
 * Adapts the webcam engine to the core's service framework. Core commands are translated into
 * engine commands on the way in, and the engine's views, sink statuses and error codes are turned
 * into core events on the way out. The traits struct tells the shared live media base which
 * engine, ports, sink and message types to use and how to reach the engine's live event queue.
 * Router notifications take a separate path and reach the engine only when a camera grant is
 * revoked.
 */
#include <korvane/webcam_service/service.hpp>

#include <korvane/webcam_service/component_ports.hpp>
#include <korvane/webcam_service/engine.hpp>

#include <korvane/live_stream/media_service.hpp>

namespace korvane::webcam_service {

namespace {

namespace cmd = core::cmd;

// The router's notice that a peer's capability grant was revoked: the peer and the capability.
constexpr uint8_t kNoticeGrantRevoked = 5;

core::WebcamView core_view(const WebcamView& v) {
  core::WebcamView out;
  // The cast carries the number over unchanged, so both phase enums must keep the same values in
  // the same order; a phase added to only one side would still compile.
  out.state.phase = static_cast<core::WebcamPhase>(v.state);
  if (v.reason) out.state.reason = *v.reason;
  // An engine role other than camera becomes viewer, while an unset role leaves the core field at
  // its default.
  if (v.role) out.role = *v.role == WebcamRole::camera ? core::WebcamRole::camera : core::WebcamRole::viewer;
  out.peer_device_id = v.peer;
  out.session_id = v.session;
  out.facing = v.facing;
  // Filled by position, so the order here must follow the field order of the core stats type.
  out.stats = {v.stats.frames, v.stats.fps, v.stats.kbps, v.stats.width, v.stats.height, v.stats.dropped,
               v.stats.lag_ms};
  return out;
}

class EventSink final : public WebcamEvents {
 public:
  explicit EventSink(core_events::EventSender events) : events_(std::move(events)) {}
  void view(const WebcamView& v) override { events_.publish(core::events::WebcamChanged{core_view(v)}); }
  void sink_status(uint8_t status) override {
    // Statuses above 3 are clamped before the cast: 2 stays 2, while 7 is published as 3.
    events_.publish(core::events::WebcamSinkChanged{static_cast<core::SinkStatus>(status > 3 ? 3 : status)});
  }
  void error(const std::string& code) override { core_events::emit_topic(events_, service_shell::code_named(code)); }

 private:
  core_events::EventSender events_;
};

struct WebcamTraits {
  using Engine = WebcamEngine;
  using Ports = WebcamPorts;
  using Sink = EventSink;
  using Event = WebcamLiveEvent;
  using Command = WebcamCommand;
  using Step = protocol::WebcamStep;
  static async::mpsc::Receiver<Event>& events(Engine& e) { return e.live_events(); }
  static asio::awaitable<void> deliver(Engine& e, Event& event) { return e.on_live(event); }
};

class WebcamService final : public live_stream::LiveMediaService<WebcamTraits> {
 public:
  using LiveMediaService::LiveMediaService;

 private:
  std::shared_ptr<WebcamPorts> make_ports(const services::ServiceContext& ctx, const base::Clock& clock) override {
    // Without hosts in the context a null pointer is passed on, which keeps ctx.hosts from being
    // dereferenced.
    auto switches = host_switches<WebcamSwitches>(ctx.hosts ? &ctx.hosts->webcam : nullptr, clock);
    return make_webcam_ports(components_, std::move(switches), clock);
  }

  // Tries each webcam command in turn and copies its fields into the engine's form; a command of
  // another kind gives nullopt.
  std::optional<WebcamCommand> engine_command(const core::CoreCommand& c) const override {
    if (auto* s = c.get_if<cmd::StartWebcam>()) return webcam_command::Start{s->peer_device_id, s->facing};
    if (auto* s = c.get_if<cmd::ShareWebcam>()) return webcam_command::Share{s->peer_device_id, s->facing};
    if (c.get_if<cmd::StopWebcam>()) return webcam_command::Stop{};
    if (c.get_if<cmd::GetWebcam>()) return webcam_command::Get{};
    if (auto* d = c.get_if<cmd::DecideWebcamRequest>()) return webcam_command::Decide{d->session_id, d->allow};
    if (auto* s = c.get_if<cmd::SwitchWebcamCamera>()) return webcam_command::Switch{s->facing};
    if (auto* f = c.get_if<cmd::WebcamCaptureFailed>()) return webcam_command::CaptureFailed{f->reason};
    return std::nullopt;
  }

  // Only a revoked camera grant concerns the webcam.
  asio::awaitable<void> on_notification(WebcamEngine& engine, const router::Notification& n) override {
    const auto* note = std::get_if<router::DeviceNote>(&n.payload);
    // The order matters: the payload pointer is tested before it is used, and the length before
    // the first extra byte is read as the capability.
    if (n.kind != kNoticeGrantRevoked || !note || note->extra_len < 1 ||
        note->extra[0] != uint8_t(protocol::Capability::camera))
      co_return;
    // Copied into this coroutine's frame, so the id does not depend on the notification while the
    // engine call is suspended.
    const DeviceId peer = note->device;
    co_await engine.grant_revoked(peer);
  }
};

}  // namespace

std::unique_ptr<services::Service> make_webcam_service(const services::ServiceSpec& spec,
                                                       const services::SharedHandles& handles,
                                                       const std::optional<hosts::HostReceivers>& hosts,
                                                       std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<WebcamService>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::webcam_service
