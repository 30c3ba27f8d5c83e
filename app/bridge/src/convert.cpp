#include "convert.hpp"

#include <korvane/daemon/event_json.hpp>

#include <string_view>
#include <type_traits>

namespace korvane::bridge {
namespace {

namespace ev = core::events;
using K = BridgeEventKind;

constexpr std::string_view kLifecycle[] = {"starting",  "ready",    "vault_locked", "vault_unavailable", "recovery_required",
                                           "panicking", "panicked", "stopping",     "stopped"};
constexpr std::string_view kStage[] = {"outbox", "identity", "transport_trust", "lan_transport", "mls_identity",
                                       "direct_conversations"};
constexpr std::string_view kServiceKind[] = {"messaging", "clipboard", "presence", "transfer", "groups",
                                             "pairing",   "speaker",   "webcam",   "microphone", "mirror",
                                             "hotspot",   "unlock",    "lock",     "coding_sessions"};
constexpr std::string_view kServiceStatus[] = {"running", "restarting", "failed", "disabled", "unavailable", "stopped"};

template <size_t N, class E>
std::string name_of(const std::string_view (&names)[N], E v) {
  auto i = static_cast<size_t>(v);
  return i < N ? std::string(names[i]) : std::string();
}

BridgeServiceEntry service_entry(const supervisor::ServiceView& v) {
  BridgeServiceEntry e;
  e.name = name_of(kServiceKind, v.service);
  e.enabled = v.enabled;
  e.status = name_of(kServiceStatus, v.status.state);
  e.restarts = v.status.state == supervisor::StatusView::State::restarting ? v.status.attempt : 0;
  return e;
}

BridgeEvent service_event(bool snapshot, std::vector<BridgeServiceEntry> entries) {
  BridgeEvent e = simple_event(K::ServicesSnapshot);
  e.services = BridgeServices{snapshot, std::move(entries)};
  return e;
}

// The kind of every variant, by the event layout's table; families share one kind.
K kind_of(const core::CoreEvent& event) {
  return std::visit([](const auto& e) -> K {
    using T = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<T, ev::FileOfferReceived> || std::is_same_v<T, ev::FileTransferProgress> ||
                  std::is_same_v<T, ev::FileTransferCompleted> || std::is_same_v<T, ev::TransfersSnapshot> ||
                  std::is_same_v<T, ev::FileTransferFailed> || std::is_same_v<T, ev::FileTransferCancelled> ||
                  std::is_same_v<T, ev::FileChunkServed> || std::is_same_v<T, ev::FileOfferReleased> ||
                  std::is_same_v<T, ev::ClipboardImageOffered>) return K::FileOfferReceived;
    else if constexpr (std::is_same_v<T, ev::ServicesSnapshot> || std::is_same_v<T, ev::ServiceChanged>) return K::ServicesSnapshot;
    else if constexpr (std::is_same_v<T, ev::PathSwitchesSnapshot>) return K::PathSwitchesSnapshot;
    else if constexpr (std::is_same_v<T, ev::SpeakerChanged>) return K::SpeakerChanged;
    else if constexpr (std::is_same_v<T, ev::BluetoothSpeakerChanged>) return K::BluetoothSpeakerChanged;
    else if constexpr (std::is_same_v<T, ev::SpeakerOutputSilent>) return K::SpeakerOutputSilent;
    else if constexpr (std::is_same_v<T, ev::WebcamChanged>) return K::WebcamChanged;
    else if constexpr (std::is_same_v<T, ev::WebcamSinkChanged>) return K::WebcamSinkChanged;
    else if constexpr (std::is_same_v<T, ev::MicrophoneChanged>) return K::MicrophoneChanged;
    else if constexpr (std::is_same_v<T, ev::MicrophoneSinkChanged>) return K::MicrophoneSinkChanged;
    else if constexpr (std::is_same_v<T, ev::MirrorChanged>) return K::MirrorChanged;
    else if constexpr (std::is_same_v<T, ev::MirrorViewerChanged>) return K::MirrorViewerChanged;
    else if constexpr (std::is_same_v<T, ev::UnlockChanged>) return K::UnlockChanged;
    else if constexpr (std::is_same_v<T, ev::UnlockSignRequested>) return K::UnlockSignRequested;
    else if constexpr (std::is_same_v<T, ev::UnlockKeyForgotten>) return K::UnlockKeyForgotten;
    else if constexpr (std::is_same_v<T, ev::SessionLockChanged>) return K::SessionLockChanged;
    else if constexpr (std::is_same_v<T, ev::LockedByPeer>) return K::LockedByPeer;
    else if constexpr (std::is_same_v<T, ev::CodingSessionsChanged>) return K::CodingSessionsChanged;
    else if constexpr (std::is_same_v<T, ev::CodingViewChanged>) return K::CodingViewChanged;
    else if constexpr (std::is_same_v<T, ev::CodingOutput>) return K::CodingOutput;
    else if constexpr (std::is_same_v<T, ev::CodingSnapshot>) return K::CodingSnapshot;
    else if constexpr (std::is_same_v<T, ev::CodingAttention>) return K::CodingAttention;
    else if constexpr (std::is_same_v<T, ev::CodingSignRequested>) return K::CodingSignRequested;
    else if constexpr (std::is_same_v<T, ev::CodingControlTaken>) return K::CodingControlTaken;
    else if constexpr (std::is_same_v<T, ev::CodingControlRefused>) return K::CodingControlRefused;
    else if constexpr (std::is_same_v<T, ev::CodingEnrolled>) return K::CodingEnrolled;
    else if constexpr (std::is_same_v<T, ev::HotspotChanged>) return K::HotspotChanged;
    else if constexpr (std::is_same_v<T, ev::HotspotNetworks>) return K::HotspotNetworks;
    else if constexpr (std::is_same_v<T, ev::HotspotRequested>) return K::HotspotRequested;
    else if constexpr (std::is_same_v<T, ev::HotspotAnnounceKeys>) return K::HotspotAnnounceKeys;
    else if constexpr (std::is_same_v<T, ev::LifecycleChanged>) return K::LifecycleChanged;
    else if constexpr (std::is_same_v<T, ev::Ready>) return K::Ready;
    else if constexpr (std::is_same_v<T, ev::OutboxRecovered>) return K::OutboxRecovered;
    else if constexpr (std::is_same_v<T, ev::DeliveryChanged>) return K::DeliveryChanged;
    else if constexpr (std::is_same_v<T, ev::InboundChanged>) return K::InboundChanged;
    else if constexpr (std::is_same_v<T, ev::NetworkAccount>) return K::NetworkAccount;
    else if constexpr (std::is_same_v<T, ev::AccountDevices>) return K::AccountDevices;
    else if constexpr (std::is_same_v<T, ev::NetworkGoogleStarted>) return K::NetworkGoogleStarted;
    else if constexpr (std::is_same_v<T, ev::NetworkAccountRefused>) return K::NetworkAccountRefused;
    else if constexpr (std::is_same_v<T, ev::GroupsSnapshot> || std::is_same_v<T, ev::GroupMessagesSnapshot>) return K::GroupsSnapshot;
    else if constexpr (std::is_same_v<T, ev::ClipboardSnapshot>) return K::ClipboardSnapshot;
    else if constexpr (std::is_same_v<T, ev::ClipboardReceived>) return K::ClipboardReceived;
    else if constexpr (std::is_same_v<T, ev::DeviceProfileChanged>) return K::DeviceProfileChanged;
    else if constexpr (std::is_same_v<T, ev::DirectConversationsSnapshot> || std::is_same_v<T, ev::DirectMessagesSnapshot> ||
                       std::is_same_v<T, ev::DirectMessageChanged>) return K::DirectConversationsSnapshot;
    else if constexpr (std::is_same_v<T, ev::InitializationFailed>) return K::InitializationFailed;
    else if constexpr (std::is_same_v<T, ev::Error>) return K::Error;
    else if constexpr (std::is_same_v<T, ev::PanicActionRequired>) return K::PanicActionRequired;
    else if constexpr (std::is_same_v<T, ev::Stopped>) return K::Stopped;
    else return K::PairingInviteReady;  // the pairing, trusted-device, reachability and capability family
  }, event);
}

}  // namespace

BridgeEvent to_bridge_event(const core::CoreEvent& event) {
  return std::visit([&](const auto& e) -> BridgeEvent {
    using T = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<T, ev::LifecycleChanged>) return simple_event(K::LifecycleChanged, name_of(kLifecycle, e.state));
    else if constexpr (std::is_same_v<T, ev::Ready>) return simple_event(K::Ready);
    else if constexpr (std::is_same_v<T, ev::Stopped>) return simple_event(K::Stopped);
    else if constexpr (std::is_same_v<T, ev::PanicActionRequired>) return simple_event(K::PanicActionRequired);
    else if constexpr (std::is_same_v<T, ev::OutboxRecovered>) return simple_event(K::OutboxRecovered, {}, e.count);
    else if constexpr (std::is_same_v<T, ev::Error>) return simple_event(K::Error, std::string(core::error_text(e.code)));
    else if constexpr (std::is_same_v<T, ev::InitializationFailed>)
      return simple_event(K::InitializationFailed, name_of(kStage, e.stage));
    else if constexpr (std::is_same_v<T, ev::ServicesSnapshot>) {
      std::vector<BridgeServiceEntry> entries;
      for (const auto& s : e.services) entries.push_back(service_entry(s));
      return service_event(true, std::move(entries));
    } else if constexpr (std::is_same_v<T, ev::ServiceChanged>) {
      return service_event(false, {service_entry(e.service)});
    } else {
      // The other variants carry their kind only for now; their content follows with the view
      // conversions.
      return simple_event(kind_of(event));
    }
  }, event);
}

}  // namespace korvane::bridge
