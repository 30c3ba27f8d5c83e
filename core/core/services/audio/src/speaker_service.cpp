/*
 * Connects the speaker engine to the shared live media service, translating between the core's
 * types and the engine's own. Core commands become engine commands, and two kinds of router
 * notification become direct calls on the engine. In the other direction, the engine reports
 * through a sink that turns its views and errors into core events. The traits struct tells the
 * service template which engine, ports, sink, event, command and step types to use.
 */
#include <korvane/audio_service/service.hpp>

#include <korvane/audio_service/component_ports.hpp>
#include <korvane/audio_service/speaker.hpp>

#include <korvane/live_stream/media_service.hpp>

namespace korvane::audio_service {

namespace {

namespace cmd = core::cmd;

// The router's notice that a peer's capability grant was revoked: the peer and the capability.
constexpr uint8_t kNoticeGrantRevoked = 5;
// The kernel's notice that it forgot a device: the Bluetooth address stored for it.
constexpr uint8_t kNoticeForgottenAddress = 2;

// The phase is cast by number, so both enums must keep matching values; reordering one alone would
// still compile but report the wrong phase. An absent reason or role leaves the default in the
// output.
core::SpeakerView core_view(const SpeakerView& v) {
  core::SpeakerView out;
  out.state.phase = static_cast<core::SpeakerPhase>(v.state);
  if (v.reason) out.state.reason = *v.reason;
  if (v.role) out.role = *v.role == SpeakerRole::source ? core::SpeakerRole::source : core::SpeakerRole::speaker;
  out.peer_device_id = v.peer;
  // Filled by position: frames, depth in milliseconds, then underruns, so the order must follow
  // the core struct's fields.
  out.stats = {v.stats.frames, v.stats.depth_ms, v.stats.underruns};
  return out;
}

class EventSink final : public SpeakerSink {
 public:
  explicit EventSink(core_events::EventSender events) : events_(std::move(events)) {}
  void view(const SpeakerView& v) override { events_.publish(core::events::SpeakerChanged{core_view(v)}); }
  // The engine gives only a code string, which is first wrapped as a named error and then emitted
  // by topic, unlike the typed events published by the other methods.
  void error(const std::string& code) override { core_events::emit_topic(events_, service_shell::code_named(code)); }
  void bluetooth(const BluetoothView& v) override {
    core::BluetoothSpeakerView out;
    out.peer_device_id = v.peer;
    out.state = v.state;
    out.window_closes_at_ms = v.window_closes_at_ms;
    out.adapter_address = v.adapter_address;
    out.confirm_passkey = v.confirm_passkey;
    events_.publish(core::events::BluetoothSpeakerChanged{out});
  }
  void output_silent(DeviceId peer) override { events_.publish(core::events::SpeakerOutputSilent{peer}); }

 private:
  core_events::EventSender events_;
};

struct SpeakerTraits {
  using Engine = SpeakerEngine;
  using Ports = SpeakerPorts;
  using Sink = EventSink;
  using Event = LiveAudioEvent;
  using Command = SpeakerCommand;
  using Step = protocol::AudioStep;
  static async::mpsc::Receiver<Event>& events(Engine& e) { return e.live_events(); }
  static asio::awaitable<void> deliver(Engine& e, Event& event) { return e.on_live(event); }
};

class SpeakerService final : public live_stream::LiveMediaService<SpeakerTraits> {
 public:
  using LiveMediaService::LiveMediaService;

 private:
  // The switches are built from the host's speaker entry, or from a null pointer when the context
  // has no hosts. They are moved into the ports, while components_ is passed without a move and
  // stays usable by the service.
  std::shared_ptr<SpeakerPorts> make_ports(const services::ServiceContext& ctx, const base::Clock& clock) override {
    auto switches = host_switches<SpeakerSwitches>(ctx.hosts ? &ctx.hosts->speaker : nullptr, clock);
    return make_speaker_ports(components_, std::move(switches), clock);
  }

  // Yields an empty optional for a command that matches no case here. A new speaker command needs
  // its own case, or it ends up there too.
  std::optional<SpeakerCommand> engine_command(const core::CoreCommand& c) const override {
    if (auto* s = c.get_if<cmd::StartSpeaker>()) return speaker_command::Start{s->peer_device_id};
    if (c.get_if<cmd::StopSpeaker>()) return speaker_command::Stop{};
    if (c.get_if<cmd::GetSpeaker>()) return speaker_command::Get{};
    if (auto* f = c.get_if<cmd::SetSpeakerFocus>()) return speaker_command::Focus{f->focused};
    if (auto* o = c.get_if<cmd::OpenBluetoothSpeaker>()) return speaker_command::OpenBluetooth{o->peer_device_id};
    // Connecting and disconnecting share one engine command; connect = false still yields a
    // command, with the flag carried through.
    if (auto* b = c.get_if<cmd::ConnectBluetoothSpeaker>())
      return speaker_command::ConnectBluetooth{b->peer_device_id, b->connect};
    if (auto* r = c.get_if<cmd::RelayBluetoothPasskey>())
      return speaker_command::RelayPasskey{r->peer_device_id, r->passkey};
    if (auto* d = c.get_if<cmd::DecideBluetoothPairing>()) return speaker_command::DecidePairing{d->accept};
    return std::nullopt;
  }

  // A revoked audio_output grant, and a forgotten device's Bluetooth address, concern the speaker.
  asio::awaitable<void> on_notification(SpeakerEngine& engine, const router::Notification& n) override {
    // This branch always returns, so an address notice never reaches the grant check below. A
    // payload of another type or an empty address is dropped; otherwise the bytes are copied
    // unchanged into the string.
    if (n.kind == kNoticeForgottenAddress) {
      if (const auto* address = std::get_if<base::Bytes>(&n.payload); address && !address->empty())
        co_await engine.device_forgotten(std::string(address->begin(), address->end()));
      co_return;
    }
    const auto* note = std::get_if<router::DeviceNote>(&n.payload);
    // The order of tests matters: the note must be non-null before its length is read, and the
    // length at least 1 before extra[0] is. A kind 5 notice with extra_len 0 is therefore ignored,
    // as is one whose first extra byte names another capability.
    if (n.kind != kNoticeGrantRevoked || !note || note->extra_len < 1 ||
        note->extra[0] != uint8_t(protocol::Capability::audio_output))
      co_return;
    const DeviceId peer = note->device;
    co_await engine.grant_revoked(peer);
  }
};

}  // namespace

std::unique_ptr<services::Service> make_speaker_service(const services::ServiceSpec& spec,
                                                        const services::SharedHandles& handles,
                                                        const std::optional<hosts::HostReceivers>& hosts,
                                                        std::shared_ptr<const kernel::ServiceComponents> components) {
  return std::make_unique<SpeakerService>(spec, handles, hosts, std::move(components));
}

}  // namespace korvane::audio_service
