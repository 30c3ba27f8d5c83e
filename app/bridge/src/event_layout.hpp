// BridgeEvent: the one value of the UI event stream. A flat record: a kind, a text, a number and
// fifteen optional parts; each kind fills a fixed subset and leaves the rest empty.
#pragma once

#include "wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::bridge {

enum class BridgeEventKind : int32_t {
  LifecycleChanged = 0, Ready = 1, OutboxRecovered = 2, DeliveryChanged = 3, Error = 4, PanicActionRequired = 5,
  Stopped = 6, EventsSkipped = 7, InboundChanged = 8, PairingInviteReady = 9, DirectConversationsSnapshot = 10,
  DeviceProfileChanged = 11, ClipboardSnapshot = 12, ClipboardReceived = 13, GroupsSnapshot = 14,
  FileOfferReceived = 15, InitializationFailed = 16, ServicesSnapshot = 17, PathSwitchesSnapshot = 18,
  SpeakerChanged = 19, BluetoothSpeakerChanged = 20, SpeakerOutputSilent = 21, WebcamChanged = 22,
  WebcamSinkChanged = 23, MirrorChanged = 24, MirrorViewerChanged = 25, MicrophoneChanged = 26,
  MicrophoneSinkChanged = 27, HotspotChanged = 28, HotspotNetworks = 29, HotspotRequested = 30,
  HotspotAnnounceKeys = 31, UnlockChanged = 32, UnlockSignRequested = 33, UnlockKeyForgotten = 34,
  SessionLockChanged = 35, LockedByPeer = 36, CodingSessionsChanged = 37, CodingViewChanged = 38, CodingOutput = 39,
  CodingSnapshot = 40, CodingAttention = 41, CodingSignRequested = 42, CodingControlTaken = 43,
  CodingControlRefused = 44, CodingEnrolled = 45, NetworkAccount = 46, AccountDevices = 47,
  NetworkAccountRefused = 48, NetworkGoogleStarted = 51,
};

struct BridgeDevice {
  std::string contact_id, device_id, short_code, device_label, device_platform;
  uint64_t paired_at_ms = 0;
  std::vector<uint8_t> inbound_capabilities;   // capability indices
  std::vector<uint8_t> outbound_capabilities;  // capability indices
};

struct BridgeReachability {
  std::string device_id, presence_state;
  std::optional<uint32_t> battery_percent;
  std::optional<bool> charging, metered;
  std::string address;
  uint16_t port = 0;
  std::string reach;
};

struct BridgePairing {
  int32_t kind = 0;
  std::string session_id, qr_token;
  uint64_t expires_at_ms = 0;
  std::string detail;
  std::vector<std::string> words;
  std::string decimal, reason;
  std::vector<BridgeDevice> devices;
  bool local_on_tailnet = false;
  std::vector<BridgeReachability> peers;
};

struct BridgeConversationSummary {
  std::string conversation_id, peer_device_id, state;
  uint64_t updated_at_ms = 0;
};
struct BridgeMessage {
  std::string message_id, conversation_id, sender_device_id;
  uint64_t created_at_ms = 0;
  std::string body, direction, delivery_state;
};
struct BridgeConversations {
  int32_t kind = 0;
  std::string conversation_id;
  std::vector<BridgeConversationSummary> conversations;
  std::vector<BridgeMessage> messages;
};

struct BridgeClipboardEntry {
  std::string post_id, origin_device_id;
  bool is_local = false;
  std::string text;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
};

struct BridgeDeviceProfile {
  std::string device_id, label;
  bool is_chosen = false;
  std::string platform;
};

struct BridgeGroup {
  std::string group_id, name;
  uint64_t created_at_ms = 0;
  std::vector<std::string> joined_members, removed_members;
};
struct BridgeGroupMessage {
  std::string message_id, group_id, sender_device_id;
  uint64_t created_at_ms = 0;
  std::string body;
};
struct BridgeGroups {
  int32_t kind = 0;
  std::string group_id;
  std::vector<BridgeGroup> groups;
  std::vector<BridgeGroupMessage> messages;
};

struct BridgeTransferEntry {
  std::string transfer_id, origin_device_id, file_name;
  uint64_t size_bytes = 0, transferred_bytes = 0;
  std::string state, landed_path;
};
struct BridgeTransfer {
  int32_t kind = 0;
  std::vector<BridgeTransferEntry> transfers;
  std::string transfer_id, origin_device_id, file_name;
  uint64_t transferred_bytes = 0, total_bytes = 0;
  std::optional<uint64_t> bytes_per_second, eta_seconds;
  std::string eta;
  bool lazy = false;
};

struct BridgeServiceEntry {
  std::string name;
  bool enabled = false;
  std::string status;
  uint32_t restarts = 0;
};
struct BridgeServices {
  bool snapshot = false;
  std::vector<BridgeServiceEntry> entries;
};

struct BridgeSpeaker {
  std::string state, reason, role, peer_device_id;
  uint64_t frames = 0;
  uint32_t depth_ms = 0;
  uint64_t underruns = 0;
};
struct BridgeBluetoothSpeaker {
  std::string peer_device_id, state;
  std::optional<uint64_t> window_closes_at_ms;
  std::string adapter_address;
  std::optional<uint32_t> confirm_passkey;
};
struct BridgeStats {
  uint64_t frames = 0;
  uint32_t fps = 0, kbps = 0, width = 0, height = 0;
  uint64_t dropped = 0;
  uint32_t lag_ms = 0;
};
struct BridgeWebcam {
  std::string state, reason, role, peer_device_id, session_id, facing;
  BridgeStats stats;
};
struct BridgeMirror {
  std::string state, reason, role, peer_device_id, session_id;
  bool wants_control = false, control = false, input_locked = false, input_typing = false;
  BridgeStats stats;
};
struct BridgeCoding {
  std::string peer_device_id, session_id;
  Bytes bytes;
  std::string json;
};

struct BridgeEvent {
  BridgeEventKind kind = BridgeEventKind::Ready;
  std::string text;
  uint32_t number = 0;
  std::optional<BridgePairing> pairing;
  std::optional<BridgeConversations> conversations;
  std::optional<std::vector<BridgeClipboardEntry>> clipboard;
  std::optional<BridgeDeviceProfile> device_profile;
  std::optional<BridgeGroups> groups;
  std::optional<BridgeTransfer> transfer;
  std::optional<BridgeServices> services;
  std::optional<BridgeSpeaker> speaker;
  std::optional<BridgeBluetoothSpeaker> bluetooth_speaker;
  std::optional<BridgeWebcam> webcam;
  std::optional<BridgeMirror> mirror;
  std::optional<std::string> hotspot_json;
  std::optional<std::string> unlock_json;
  std::optional<std::string> account_json;
  std::optional<BridgeCoding> coding;
};

inline BridgeEvent simple_event(BridgeEventKind kind, std::string text = {}, uint32_t number = 0) {
  BridgeEvent e;
  e.kind = kind;
  e.text = std::move(text);
  e.number = number;
  return e;
}

// Appends the event's coding to `out` (which already holds the action byte).
void encode_bridge_event(const BridgeEvent& event, Writer& out);

}  // namespace korvane::bridge
