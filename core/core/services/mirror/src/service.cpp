/*
 * Connects the mirror engine to the rest of the core. Core commands are translated into engine
 * commands, and peer capability changes are passed to the engine. What the engine reports through
 * its sink is converted into core events and published. The shared media service base is given the
 * engine, ports, sink and notice types through a traits struct, and this code supplies the parts
 * that are specific to mirroring.
 */
#include <korvane/mirror_service/service.hpp>

#include <korvane/mirror_service/component_ports.hpp>
#include <korvane/mirror_service/engine.hpp>

#include <korvane/kernel/paths.hpp>
#include <korvane/live_stream/media_service.hpp>

namespace korvane::mirror_service {

namespace {

namespace cmd = core::cmd;

// The router notification that a peer's grant of one capability changed.
constexpr uint8_t kCapabilityChanged = 5;

// The phase is cast by number, so both enums must keep the same values in the same order. Reason
// and role stay unset when the engine has none.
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
  // Filled by position: reordering the fields of the core type would silently mix up the numbers.
  out.stats = {v.stats.frames, v.stats.fps, v.stats.kbps, v.stats.width, v.stats.height, v.stats.dropped,
               v.stats.lag_ms};
  return out;
}

// Each call publishes at once and keeps nothing but the sender, so views are neither merged nor
// compared with earlier ones.
class EventSink final : public MirrorSink {
 public:
  explicit EventSink(core_events::EventSender events) : events_(std::move(events)) {}
  void view(const MirrorView& v) override { events_.publish(core::events::MirrorChanged{core_view(v)}); }
  // The raw byte is cast without a range check, so the caller must pass a value the core enum
  // knows.
  void viewer_status(uint8_t s) override {
    events_.publish(core::events::MirrorViewerChanged{static_cast<core::MirrorViewerStatus>(s)});
  }
  void error(const std::string& code) override { core_events::emit_topic(events_, service_shell::code_named(code)); }

 private:
  core_events::EventSender events_;
};

struct MirrorTraits {
  using Engine = MirrorEngine;
  using Ports = MirrorPorts;
  using Sink = EventSink;
  using Event = Notice;
  using Command = mirror_service::Command;
  using Step = protocol::MirrorStep;
  // Returns a reference, so the receiver stays owned by the engine and must not outlive it.
  static async::mpsc::Receiver<Event>& events(Engine& e) { return e.notices(); }
  static asio::awaitable<void> deliver(Engine& e, Event& event) { return e.on_notice(event); }
};

class MirrorService final : public live_stream::LiveMediaService<MirrorTraits> {
 public:
  using LiveMediaService::LiveMediaService;

 private:
  // The switches are functions, not values, so host, foreground and the resume setting are looked
  // up at each call and later changes are seen. Without hosts in the context, the host switch
  // stays empty and its users must allow for that.
  std::shared_ptr<MirrorPorts> make_ports(const services::ServiceContext& ctx, const base::Clock& clock) override {
    RuntimeSwitches switches;
    if (ctx.hosts) {
      auto slot = ctx.hosts->mirror;
      switches.host = [slot]() mutable { return slot.get(); };
    }
    auto foreground = handles_.foreground;
    switches.foreground = [foreground]() mutable { return foreground.get(); };
    switches.session_resume = [] { return kernel::path_switch_enabled(kernel::PathSwitch::session_resume); };
    return make_component_ports(components_, std::move(switches), clock);
  }

  // Gives nullopt for a command that is not about mirroring. A new mirror command needs a branch
  // here, or it never reaches the engine.
  std::optional<Command> engine_command(const core::CoreCommand& c) const override {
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

  // A capability of a peer changed: the peer's device and the capability's code.
  asio::awaitable<void> on_notification(MirrorEngine& engine, const router::Notification& n) override {
    auto* note = std::get_if<router::DeviceNote>(&n.payload);
    // The length is checked before the first extra byte is read as the capability code: a note of
    // kind 5 with length 0 is ignored, as is any other kind.
    if (n.kind == kCapabilityChanged && note && note->extra_len >= 1)
      co_await engine.capability_changed(note->device, note->extra[0]);
  }
};

}  // namespace

// Callers get only the base interface; the concrete class stays private to this code.
std::unique_ptr<services::Service> make_service(const services::ServiceSpec& spec,
                                                const services::SharedHandles& handles,
                                                const std::optional<hosts::HostReceivers>& hosts,
                                                std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<MirrorService>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::mirror_service
