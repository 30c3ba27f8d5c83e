// What the tray knows: the paired devices and how each is reached, the live sessions, the hotspot
// links and the files offered, received and sent, folded from the daemon's events; plus the
// device the user chose and the files the user offered from the tray. Memory only: a restarted
// tray learns everything again from the events that follow.
//
// Every map or list that events or the user can grow holds at most 32 entries: a full map takes
// updates for the ids it holds and ignores new ones, the list of files offered from the tray
// drops its oldest entry.
#pragma once

#include <korvane/core/event.hpp>
#include <korvane/local_ipc/frame.hpp>

#include <base/text.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::tray {

using DeviceId = protocol::DeviceId;
using TransferId = base::Uuid;
using shared::PeerReach;

inline constexpr size_t kMaxEntries = 32;

struct OfferEntry {
  std::string file_name;
  uint64_t size_bytes = 0;
  uint64_t expires_at_ms = 0;
  DeviceId origin_device_id{};
  friend bool operator==(const OfferEntry&, const OfferEntry&) = default;
};

struct TransferEntry {
  std::optional<core::TransferEta> eta;
  std::optional<std::string> file_name;
  uint64_t done_bytes = 0;
  uint64_t total_bytes = 0;
  friend bool operator==(const TransferEntry&, const TransferEntry&) = default;
};

// A file the user offered from the tray, waiting for its first chunk report.
struct PendingSend {
  std::string file_name;
  uint64_t size_bytes = 0;
  friend bool operator==(const PendingSend&, const PendingSend&) = default;
};

struct TrayState {
  std::vector<core::RawSummary> devices;
  std::vector<PendingSend> pending_sends;  // oldest first
  std::optional<core::HotspotView> hotspot;
  std::optional<core::SpeakerView> speaker;
  std::optional<core::MicrophoneView> microphone;
  std::optional<core::WebcamView> webcam;
  std::optional<core::MirrorView> mirror;
  std::map<DeviceId, PeerReach> reach;
  std::map<TransferId, OfferEntry> offers;
  std::map<TransferId, TransferEntry> receiving;
  std::map<TransferId, TransferEntry> sending;
  std::optional<DeviceId> chosen_device;
  std::optional<core::MirrorViewerStatus> mirror_viewer;
  std::optional<core::SinkStatus> webcam_sink;
  std::optional<core::SinkStatus> microphone_sink;
};

// The events the tray reads; every other event leaves the state alone.
using TrayEvent = std::variant<
    core::events::FileOfferReceived, core::events::FileTransferProgress, core::events::FileTransferCompleted,
    core::events::TransfersSnapshot, core::events::FileTransferFailed, core::events::FileTransferCancelled,
    core::events::FileChunkServed, core::events::FileOfferReleased, core::events::SpeakerChanged,
    core::events::WebcamChanged, core::events::WebcamSinkChanged, core::events::MicrophoneChanged,
    core::events::MicrophoneSinkChanged, core::events::MirrorChanged, core::events::MirrorViewerChanged,
    core::events::HotspotChanged, core::events::ReachabilitySnapshot, core::events::TrustedDevicesSnapshot,
    core::events::CapabilityChanged>;

// Reads one event payload (a JSON object, blanks allowed around it) with the daemon's event
// reader; none when it does not read or is an event the tray does not fold.
std::optional<TrayEvent> decode_tray_event(std::string_view payload);

// Folds one event into the state; true when the state changed (always for a replaced view or
// snapshot, even one equal to the old).
bool apply_event(TrayState& state, const TrayEvent& event);

// One event frame of the daemon: only the kinds 2, 7 and 9 are read, and a payload that does
// not decode is dropped. True when the state changed.
bool fold_event_frame(TrayState& state, local_ipc::LocalIpcEventKind kind, std::string_view payload);

// Removes the offers whose expiry has come (expires_at_ms <= now); true when one was removed.
bool drop_expired_offers(TrayState& state, uint64_t now_ms);

// Appends a file offered from the tray, dropping the oldest when 32 wait already.
void record_pending_send(TrayState& state, PendingSend send);

// True when the device can be reached now (LocalNetwork, Tailnet, Direct or Relayed).
bool reachable_now(const TrayState& state, const DeviceId& device);

// The devices, reachable ones first, each group by pairing time (oldest first), stable.
std::vector<const core::RawSummary*> ordered_devices(const TrayState& state);

// The offers by expiry, latest first, stable for equal expiries.
std::vector<std::pair<TransferId, const OfferEntry*>> ordered_offers(const TrayState& state);

}  // namespace korvane::tray
