// The view records that core events carry: media sessions, services, trusted devices, the network
// account, reachability, transfers, clipboard, groups, messages, unlock, session lock, hotspot and
// coding sessions. Enumerations that the peer protocol already names are reused from it.
#pragma once

#include <korvane/core/command.hpp>
#include <korvane/core/service_types.hpp>
#include <korvane/core/shared_types.hpp>
#include <korvane/protocol/application.hpp>
#include <korvane/protocol/raw_summary.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::core {

using protocol::DeviceId;

// ---- media sessions ----

// A media session state: a phase, and the stop reason when the phase is `stopped`.
template <class Phase, class Reason>
struct MediaState {
  // The braces give a default state the enumerator with value zero, which is idle in each phase
  // enumeration used with this template here, so idle has to stay first in them.
  Phase phase{};
  Reason reason{};  // stopped only
  friend bool operator==(const MediaState& a, const MediaState& b) {
    // The reason counts only when both phases are stopped: two live states with different leftover
    // reasons are equal, two stopped states with different reasons are not. Testing a.phase alone
    // is enough, because b.phase is known to match by then. It also obliges each Phase to have an
    // enumerator named stopped.
    return a.phase == b.phase && (a.phase != Phase::stopped || a.reason == b.reason);
  }
};

// The numeric values are not shared between the phase enumerations: stopped is 4 here, 6 for the
// webcam, 7 for the microphone and 8 for the mirror. Convert between them by name, not by cast.
enum class SpeakerPhase : uint8_t { idle, offering, playing, stalled, stopped };
using SpeakerState = MediaState<SpeakerPhase, protocol::SpeakerStopReason>;
enum class SpeakerRole : uint8_t { source, speaker };
struct SpeakerStats {
  uint64_t frames = 0;
  uint32_t depth_ms = 0;
  uint64_t underruns = 0;
  friend bool operator==(const SpeakerStats&, const SpeakerStats&) = default;
};
struct SpeakerView {
  SpeakerState state;
  std::optional<SpeakerRole> role;
  std::optional<DeviceId> peer_device_id;
  SpeakerStats stats;
  // The defaulted comparison goes through MediaState's own operator for the state, then takes in
  // role, peer and counters, so one more frame is enough to make two views differ.
  friend bool operator==(const SpeakerView&, const SpeakerView&) = default;
};

struct BluetoothSpeakerView {
  DeviceId peer_device_id{};
  protocol::BluetoothSpeakerState state = protocol::BluetoothSpeakerState::unpaired;
  // An empty value is distinct from 0: std::optional compares an empty value unequal to a stored
  // zero.
  std::optional<uint64_t> window_closes_at_ms;
  std::optional<std::string> adapter_address;
  // A number keeps no leading zeros, so a six-digit passkey 004217 is held here as 4217 and has to
  // be padded again for display.
  std::optional<uint32_t> confirm_passkey;
  friend bool operator==(const BluetoothSpeakerView&, const BluetoothSpeakerView&) = default;
};

// Counters of a video stream (webcam and mirror).
struct VideoStats {
  uint64_t frames = 0;
  uint32_t fps = 0;
  uint32_t kbps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t dropped = 0;
  uint32_t lag_ms = 0;
  // Equality covers the running counters, so a webcam or mirror view that embeds these stats
  // compares unequal as soon as frames moves from 100 to 101, even with the same phase and peer.
  friend bool operator==(const VideoStats&, const VideoStats&) = default;
};

enum class WebcamPhase : uint8_t { idle, requesting, awaiting_consent, offering, live, stalled, stopped };
using WebcamState = MediaState<WebcamPhase, protocol::WebcamStopReason>;
enum class WebcamRole : uint8_t { camera, viewer };
using CameraFacing = protocol::WebcamFacing;
struct WebcamView {
  WebcamState state;
  std::optional<WebcamRole> role;
  std::optional<DeviceId> peer_device_id;
  std::optional<Uuid> session_id;
  std::optional<CameraFacing> facing;
  VideoStats stats;
  friend bool operator==(const WebcamView&, const WebcamView&) = default;
};

// Because paused stands before stalled, stalled is 6 here but 5 in WebcamPhase, although the first
// five enumerators of both line up.
enum class MicrophonePhase : uint8_t { idle, requesting, awaiting_consent, offering, live, paused, stalled, stopped };
using MicrophoneState = MediaState<MicrophonePhase, protocol::MicrophoneStopReason>;
enum class MicrophoneRole : uint8_t { microphone, listener };
struct MicrophoneStats {
  uint64_t frames = 0;
  uint64_t dropped = 0;
  uint32_t depth_ms = 0;
  uint64_t underruns = 0;
  friend bool operator==(const MicrophoneStats&, const MicrophoneStats&) = default;
};
struct MicrophoneView {
  MicrophoneState state;
  std::optional<MicrophoneRole> role;
  std::optional<DeviceId> peer_device_id;
  std::optional<Uuid> session_id;
  MicrophoneStats stats;
  friend bool operator==(const MicrophoneView&, const MicrophoneView&) = default;
};

enum class MirrorPhase : uint8_t {
  idle, requesting, awaiting_consent, awaiting_projection, offering, needs_viewer, live, stalled, stopped,
};
using MirrorState = MediaState<MirrorPhase, protocol::MirrorStopReason>;
enum class MirrorRole : uint8_t { shown, viewer };
struct MirrorInputState {
  bool locked = false;
  bool typing = false;
  friend bool operator==(const MirrorInputState&, const MirrorInputState&) = default;
};
struct MirrorView {
  MirrorState state;
  std::optional<MirrorRole> role;
  std::optional<DeviceId> peer_device_id;
  std::optional<Uuid> session_id;
  // The two control flags are stored independently and nothing in the record ties them together,
  // so wants_control can be true while control is false.
  bool wants_control = false;
  bool control = false;
  MirrorInputState input;
  VideoStats stats;
  friend bool operator==(const MirrorView&, const MirrorView&) = default;
};

// ---- services, devices, account, reachability ----

using supervisor::ServiceView;

// A default-built record is not neutral: it names a real switch, lan_candidates, as enabled.
// Whoever fills a list of these has to set both fields.
struct PathSwitchView {
  PathSwitch path_switch = PathSwitch::lan_candidates;
  bool enabled = true;
  friend bool operator==(const PathSwitchView&, const PathSwitchView&) = default;
};

using shared::RawSummary;

// The short authentication string of a pairing.
struct RawDisplay {
  // The words are compared position by position, so the same six words in another order make a
  // different value. A default-built array holds six empty strings, not zero words.
  std::array<std::string, 6> words;
  std::string decimal;
  friend bool operator==(const RawDisplay&, const RawDisplay&) = default;
};

enum class PausedReason : uint8_t { not_signed_in, needs_sign_in_again, not_on_this_account, peer_unverified };
struct PausedDevice {
  // The id is text here, while most views carry a DeviceId, so matching the two needs a
  // conversion.
  std::string device_id;
  PausedReason reason = PausedReason::not_signed_in;
  friend bool operator==(const PausedDevice&, const PausedDevice&) = default;
};

struct NetworkAccountView {
  bool signed_in = false;
  std::optional<std::string> email;
  bool relay_allowed = false;
  // Empty means that no count is held, which differs from a count of 0; read it through the
  // optional rather than defaulting it silently.
  std::optional<uint32_t> devices;
  bool server_connected = false;
  bool reachable_anywhere = false;
  bool needs_sign_in_again = false;
  std::optional<uint64_t> verified_until_ms;
  // Vector equality depends on order: the same paused devices listed in another order make two
  // account views unequal, so a producer that wants to detect real changes needs a stable order.
  std::vector<PausedDevice> paused;
  uint32_t unpaired_members = 0;
  bool anywhere_allowed = false;
  friend bool operator==(const NetworkAccountView&, const NetworkAccountView&) = default;
};

// Value zero is android, not other, which is why AccountDeviceView names other explicitly as its
// default.
enum class AccountDevicePlatform : uint8_t { android, linux, windows, other };
// A trusted device that is the same device as an account entry: its id and label ("" without).
struct PairedDevice {
  DeviceId device_id{};
  std::string label;
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};
struct AccountDeviceView {
  std::string peer;
  AccountDevicePlatform platform = AccountDevicePlatform::other;
  uint64_t linked_at_ms = 0;
  bool this_device = false;
  // Test the optional itself to see whether the entry is a trusted device. An empty label does not
  // mean unpaired, since a paired device may have none.
  std::optional<PairedDevice> paired;
  friend bool operator==(const AccountDeviceView&, const AccountDeviceView&) = default;
};

using shared::PeerReachability;

// ---- transfers, clipboard, groups, messages ----

using TransferEta = protocol::TransferOutlook;

enum class FileTransferState : uint8_t { active, complete, cancelled, failed };
struct FileTransferView {
  Uuid transfer_id{};
  DeviceId origin_device_id{};
  std::string file_name;
  uint64_t size_bytes = 0;
  // Progress is this over size_bytes, for example 50 of 200 is 25 percent. The size can be 0, so
  // guard the division.
  uint64_t transferred_bytes = 0;
  FileTransferState state = FileTransferState::active;
  std::string landed_path;
  uint64_t started_at_ms = 0;
  friend bool operator==(const FileTransferView&, const FileTransferView&) = default;
};

struct ClipboardEntryView {
  Uuid post_id{};
  DeviceId origin_device_id{};
  bool is_local = false;
  std::string text;
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  friend bool operator==(const ClipboardEntryView&, const ClipboardEntryView&) = default;
};

using GroupRecordV1 = protocol::GroupRecord;
using GroupMemberV1 = protocol::GroupMember;
using GroupMessageV1 = protocol::GroupMessage;

enum class ConversationState : uint8_t { setting_up, ready, incompatible, failed };
struct DirectConversationSummary {
  Uuid conversation_id{};
  DeviceId peer_device_id{};
  ConversationState state = ConversationState::setting_up;
  uint64_t updated_at_ms = 0;
  friend bool operator==(const DirectConversationSummary&, const DirectConversationSummary&) = default;
};

enum class DeliveryFailure : uint8_t { no_route, expired, incompatible_peer, revoked, storage };
// queued, sent, delivered, read, or failed with its failure.
struct DeliveryState {
  enum class Kind : uint8_t { queued, sent, delivered, read, failed };
  Kind kind = Kind::queued;
  // The initial no_route is only a filler for the other kinds; read it after checking that kind is
  // failed.
  DeliveryFailure failure = DeliveryFailure::no_route;  // failed only
  friend bool operator==(const DeliveryState& a, const DeliveryState& b) {
    // {sent, no_route} equals {sent, expired}, but {failed, no_route} differs from {failed,
    // expired}. A hash over this type would have to leave the failure out for the other kinds too,
    // or equal values would hash differently.
    return a.kind == b.kind && (a.kind != Kind::failed || a.failure == b.failure);
  }
};

using Message = protocol::ChatMessage;
enum class MessageDirection : uint8_t { outbound, inbound };
struct DirectMessageView {
  Message message;
  MessageDirection direction = MessageDirection::outbound;
  // The field is not optional, so an inbound message carries a delivery state as well, queued
  // unless set; look at direction before interpreting it.
  DeliveryState delivery_state;
  friend bool operator==(const DirectMessageView&, const DirectMessageView&) = default;
};
struct DirectMessageSnapshot {
  Uuid conversation_id{};
  std::vector<DirectMessageView> messages;
  friend bool operator==(const DirectMessageSnapshot&, const DirectMessageSnapshot&) = default;
};

// ---- unlock, session lock, hotspot, coding ----

struct UnlockPeerView {
  DeviceId peer_device_id{};
  bool verifier = false;
  bool enrolled = false;
  // Three-valued: empty, false or true. A plain condition on the optional tests only whether a
  // value is present, so a stored false passes it; dereference to get the lock state.
  std::optional<bool> locked;
  std::optional<protocol::UnlockOutcome> outcome;
  uint64_t paused_until_ms = 0;
  friend bool operator==(const UnlockPeerView&, const UnlockPeerView&) = default;
};
struct UnlockView {
  bool host_available = false;
  std::vector<UnlockPeerView> peers;
  friend bool operator==(const UnlockView&, const UnlockView&) = default;
};

struct SessionLockView {
  std::string peer_device_id;
  bool granted = false;
  std::optional<bool> locked;
  bool available = false;
  std::optional<protocol::SessionLockOutcome> last_outcome;
  friend bool operator==(const SessionLockView&, const SessionLockView&) = default;
};

enum class HotspotConnectivity : uint8_t { unknown, none, portal, limited, full };
enum class HotspotRole : uint8_t { borrower, lender };
enum class HotspotFailureReason : uint8_t { not_found, join_failed, forgotten, declined, unreachable, unavailable };
struct HotspotState {
  enum class Kind : uint8_t { idle, asking, joining, online, requested, silenced, failed };
  Kind kind = Kind::idle;
  // The time is unsigned and its direction depends on kind: asking gives elapsed time as now minus
  // at_ms, silenced gives the remainder as at_ms minus now. With at_ms 1000 and now 1500 the
  // latter wraps to a huge number, so compare before subtracting.
  uint64_t at_ms = 0;  // asking: since when; silenced: until when
  HotspotFailureReason reason = HotspotFailureReason::not_found;  // failed only
  // Unlike MediaState and DeliveryState, every field counts here whatever the kind: idle with
  // at_ms 0 and idle with at_ms 5 are unequal. Building a fresh state on each change keeps
  // leftovers from making equal kinds differ.
  friend bool operator==(const HotspotState&, const HotspotState&) = default;
};
struct HotspotLinkView {
  DeviceId peer_device_id{};
  HotspotRole role = HotspotRole::borrower;
  std::optional<std::string> network_name;
  HotspotState state;
  uint64_t bytes = 0;
  friend bool operator==(const HotspotLinkView&, const HotspotLinkView&) = default;
};
struct HotspotView {
  std::vector<HotspotLinkView> links;
  // An empty optional and a stored unknown are two separate values that compare unequal, so a
  // reader has to handle both.
  std::optional<HotspotConnectivity> connectivity;
  bool announcing = false;
  bool bluetooth_unavailable = false;
  friend bool operator==(const HotspotView&, const HotspotView&) = default;
};
struct HotspotNetwork {
  std::string id;
  std::string name;
  friend bool operator==(const HotspotNetwork&, const HotspotNetwork&) = default;
};
struct HotspotAnnounceEntry {
  DeviceId peer_device_id{};
  std::optional<std::string> peer_label;
  // The braces zero the bytes; without them a default-built entry would hold indeterminate values.
  std::array<uint8_t, 32> key{};
  friend bool operator==(const HotspotAnnounceEntry&, const HotspotAnnounceEntry&) = default;
};

using CodingSessionState = protocol::CodingSessionState;
struct CodingSessionEntry {
  std::string session_id;
  std::string tool;
  std::string tool_name;
  std::string tool_version;
  std::string folder;
  uint64_t started_at_ms = 0;
  CodingSessionState state = CodingSessionState::idle;
  std::string attention;
  bool alerts_full = false;
  uint16_t cols = 0;
  uint16_t rows = 0;
  friend bool operator==(const CodingSessionEntry&, const CodingSessionEntry&) = default;
};
// The entry itself names no peer, so the session has to be identified by peer_device_id together
// with the entry's session_id when sessions of several peers are kept side by side.
struct CodingSessionView {
  std::string peer_device_id;
  CodingSessionEntry entry;
  friend bool operator==(const CodingSessionView&, const CodingSessionView&) = default;
};

}  // namespace korvane::core
