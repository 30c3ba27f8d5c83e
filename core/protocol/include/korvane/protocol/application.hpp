// The core values of application content: one value per service message, the checks that the
// group-messaging worker, the store and the services share with the codec, and the transfer
// progress estimator. Header plus the checks in application_values.cpp.
#pragma once

#include <korvane/protocol/capability.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/protocol/types.hpp>

#include <base/bytes.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <string>
#include <vector>

namespace korvane::protocol {

using Id16 = std::array<uint8_t, 16>;
using Digest32 = std::array<uint8_t, 32>;

// ---- conversations ----

// Delivery of one direct message; only `delivered` (wire 1) and `read` (wire 2) travel.
enum class AcknowledgementState : uint8_t { queued, sent, delivered, read, failed };

struct ChatMessage {
  Id16 message_id{};
  Id16 conversation_id{};
  DeviceId sender{};
  uint64_t created_at_ms = 0;
  std::string body;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct Acknowledgement {
  Id16 message_id{};
  AcknowledgementState state = AcknowledgementState::delivered;
  friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
};

enum class GroupMemberState : uint8_t { joined, removed };

struct GroupMember {
  DeviceId device{};
  GroupMemberState state = GroupMemberState::joined;
  uint64_t updated_at_ms = 0;
  DeviceId updated_by{};
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct GroupRecord {
  Id16 group_id{};
  std::string name;
  uint64_t name_at_ms = 0;
  DeviceId name_by{};
  uint64_t created_at_ms = 0;
  DeviceId created_by{};
  std::vector<GroupMember> members;  // strictly ascending by device
  friend bool operator==(const GroupRecord&, const GroupRecord&) = default;
};

struct GroupMessage {
  Id16 group_id{};
  Id16 message_id{};
  DeviceId sender{};
  uint64_t created_at_ms = 0;
  std::string body;
  friend bool operator==(const GroupMessage&, const GroupMessage&) = default;
};

struct GroupHistoryRequest {
  Id16 group_id{};
  uint64_t before_ms = 0;
  uint32_t limit = 0;
  friend bool operator==(const GroupHistoryRequest&, const GroupHistoryRequest&) = default;
};

struct GroupHistoryResponse {
  Id16 group_id{};
  std::vector<GroupMessage> messages;
  bool complete = false;
  friend bool operator==(const GroupHistoryResponse&, const GroupHistoryResponse&) = default;
};

inline constexpr size_t kMaxMessageBody = 65536;
inline constexpr size_t kMaxGroupName = 128;
inline constexpr size_t kMaxGroupMembers = 32;
inline constexpr uint32_t kMaxHistoryLimit = 100;
inline constexpr size_t kMaxHistoryMessages = 100;
inline constexpr uint64_t kMaxHistoryBodyBytes = 49152;

enum class GroupCheck : uint8_t {
  bad_name,
  bad_time,
  too_many_members,
  members_out_of_order,
  bad_body,
  too_large,
  wrong_group,
  valid,
};
GroupCheck validate_group_record(const GroupRecord& record);
GroupCheck validate_group_history(const GroupHistoryResponse& page);

// A device's new key package for a direct conversation, bound to its identity.
inline constexpr uint64_t kMaxRefreshLifetimeMs = 604800000;
struct MlsKeyPackageRefresh {
  Id16 refresh_id{};
  Id16 conversation_id{};
  mls_bootstrap_wire::MlsBootstrapBinding binding;
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  friend bool operator==(const MlsKeyPackageRefresh&, const MlsKeyPackageRefresh&) = default;
};

// ---- clipboard and files ----

inline constexpr uint64_t kChunkBytes = 1048576;
inline constexpr uint64_t kMaxFileBytes = 2147483648;
inline constexpr size_t kMaxFileName = 255;
inline constexpr size_t kMaxFrameBytes = 65536;
inline constexpr size_t kMaxClipboardText = 32768;
inline constexpr uint64_t kClipboardLifetimeMs = 7200000;
inline constexpr uint64_t kSensitiveClipboardLifetimeMs = 60000;
inline constexpr uint64_t kRemovalLifetimeMs = 7200000;
inline constexpr uint64_t kStallMs = 20000;

struct ClipboardPost {
  Id16 post_id{};
  DeviceId origin_device_id{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  std::string text;
  bool sensitive = false;
  std::optional<uint64_t> made_at_server_ms;
  friend bool operator==(const ClipboardPost&, const ClipboardPost&) = default;
};

struct ClipboardRemoval {
  Id16 removal_id{};
  DeviceId origin_device_id{};
  Digest32 content_hash{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  friend bool operator==(const ClipboardRemoval&, const ClipboardRemoval&) = default;
};

struct FileOffer {
  Id16 transfer_id{};
  std::string file_name;
  uint64_t size_bytes = 0;
  uint32_t chunk_bytes = 0;
  std::vector<Digest32> chunk_hashes;
  base::Bytes wrapped_transfer_key;
  DeviceId origin_device_id{};
  uint64_t offered_at_ms = 0;
  uint64_t expires_at_ms = 0;
  bool clipboard = false;
  std::optional<uint64_t> made_at_server_ms;
  friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

struct FileChunkRequest {
  Id16 transfer_id{};
  uint32_t chunk_index = 0;
  friend bool operator==(const FileChunkRequest&, const FileChunkRequest&) = default;
};

struct FileChunk {
  Id16 transfer_id{};
  uint32_t chunk_index = 0;
  uint32_t frame_index = 0;
  uint32_t frame_count = 0;
  base::Bytes bytes;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

// Travels as its position + 1.
enum class FileTransferControlAction : uint8_t { unavailable, stopped, completed, source_unreadable };

struct FileTransferControl {
  Id16 transfer_id{};
  uint64_t at_ms = 0;
  FileTransferControlAction action = FileTransferControlAction::unavailable;
  friend bool operator==(const FileTransferControl&, const FileTransferControl&) = default;
};

enum class FileOfferCheck : uint8_t { valid, chunk_size, file_name, chunk_count, transfer_key };
enum class FileOfferLimitCheck : uint8_t { valid, invalid, too_large, name_too_long, expiry };
FileOfferCheck validate_file_offer(const FileOffer& offer);
FileOfferLimitCheck validate_file_offer_limits(const FileOffer& offer);

struct TransferOutlook {
  enum class Kind : uint8_t { unknown, stalled, complete, remaining_seconds };
  Kind kind = Kind::unknown;
  uint64_t seconds = 0;  // when kind is remaining_seconds
  friend bool operator==(const TransferOutlook&, const TransferOutlook&) = default;
};

// Smoothed rate and remaining time of one running transfer.
struct TransferProgress {
  uint64_t total_bytes = 0;
  uint64_t done_bytes = 0;
  double rate = 0;  // bytes per second; 0 until the first sample
  uint64_t last_sample_ms = 0;
  uint32_t samples = 0;

  static TransferProgress start(uint64_t total_bytes, uint64_t now_ms) {
    TransferProgress p;
    p.total_bytes = total_bytes;
    p.last_sample_ms = now_ms;
    return p;
  }
  void record(uint64_t bytes, uint64_t now_ms);
  TransferOutlook estimate(uint64_t now_ms) const;
};

// ---- capabilities, presence, profile ----

inline constexpr uint64_t kCapabilityLifetimeMs = 604800000;
inline constexpr uint64_t kProfileLifetimeMs = 7200000;
inline constexpr size_t kMaxUnderstood = 64;
inline constexpr size_t kMaxLanEndpoints = 8;
inline constexpr int32_t kUnderstandsMarker = 1000;

enum class CapabilityAction : uint8_t { grant, revoke };

struct CapabilityUpdate {
  Id16 update_id{};
  Id16 conversation_id{};
  uint64_t revision = 0;
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  DeviceId grantor{};
  DeviceId grantee{};
  Capability capability = Capability::message;
  CapabilityAction action = CapabilityAction::grant;
  friend bool operator==(const CapabilityUpdate&, const CapabilityUpdate&) = default;
};

struct CapabilityState {
  Id16 state_id{};
  Id16 conversation_id{};
  DeviceId grantor{};
  DeviceId grantee{};
  uint64_t revision = 0;
  std::vector<Capability> granted;  // strictly ascending
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  friend bool operator==(const CapabilityState&, const CapabilityState&) = default;
};

// True when the value must be refused.
bool check_capability_update(const CapabilityUpdate& update);
bool check_capability_state(const CapabilityState& state);

enum class PresenceState : uint8_t { Active, Idle, Locked, Background };

struct PresenceBeacon {
  DeviceId origin{};
  PresenceState state = PresenceState::Idle;
  std::optional<uint8_t> battery_percent;
  std::optional<bool> charging;
  std::optional<bool> metered;
  uint64_t updated_at_ms = 0;
  friend bool operator==(const PresenceBeacon&, const PresenceBeacon&) = default;
};

enum class DevicePlatform : uint8_t { Unspecified, Linux, Android, Windows };

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  static IpAddress v4_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {false, {a, b, c, d}}; }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};
struct SocketAddress {
  IpAddress address;
  uint16_t port = 0;
  uint32_t scope_id = 0;  // IPv6 only
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
// Dotted decimal, or the shortest IPv6 text; and back (the whole text must be an address).
std::string ip_text(const IpAddress& a);
std::optional<IpAddress> parse_ip(std::string_view text);
// "a.b.c.d:port" or "[v6(%scope)]:port".
std::string socket_address_text(const SocketAddress& s);
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// An address of the local network that a profile may advertise.
bool is_private_lan(const IpAddress& a);

struct DeviceProfile {
  Id16 profile_id{};
  DeviceId origin{};
  std::string label;
  DevicePlatform platform = DevicePlatform::Unspecified;
  Digest32 hardware_key{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  std::optional<IpAddress> tailnet_address;
  uint16_t tailnet_port = 0;
  std::vector<Capability> understood;  // ascending, no repeats
  bool understands_marker = false;
  bool relay_reachable = false;
  std::vector<SocketAddress> lan_endpoints;
  friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

enum class ProfileCheck : uint8_t { valid, invalid };
ProfileCheck validate_device_profile(const DeviceProfile& profile);
bool is_valid_device_label(std::string_view label);

// ---- sessions ----

using Salt4 = std::array<uint8_t, 4>;
inline constexpr uint64_t kSessionLifetimeMs = 30000;

// Hotspot: the owner's answer is a one-byte code 0 to 5 (0: none given).
using HotspotAckOutcome = uint8_t;
struct HotspotLink {
  Digest32 announce_key{};
  friend bool operator==(const HotspotLink&, const HotspotLink&) = default;
};
struct HotspotUnlink {
  friend bool operator==(const HotspotUnlink&, const HotspotUnlink&) = default;
};
struct HotspotRequest {
  bool manual = false;
  friend bool operator==(const HotspotRequest&, const HotspotRequest&) = default;
};
struct HotspotAck {
  HotspotAckOutcome outcome = 0;
  friend bool operator==(const HotspotAck&, const HotspotAck&) = default;
};
struct HotspotOnline {
  friend bool operator==(const HotspotOnline&, const HotspotOnline&) = default;
};
struct HotspotUsage {
  uint64_t bytes = 0;
  friend bool operator==(const HotspotUsage&, const HotspotUsage&) = default;
};
struct HotspotOffline {
  friend bool operator==(const HotspotOffline&, const HotspotOffline&) = default;
};
using HotspotStep = std::variant<HotspotLink, HotspotUnlink, HotspotRequest, HotspotAck, HotspotOnline, HotspotUsage,
                                 HotspotOffline>;
struct Hotspot {
  Id16 record_id{};
  Id16 conversation_id{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  DeviceId origin_device_id{};
  HotspotStep step;
  friend bool operator==(const Hotspot&, const Hotspot&) = default;
};

enum class SessionLockOutcome : uint8_t { locked, already_locked, not_granted, unavailable, rate_limited };
struct SessionLockRequest {
  friend bool operator==(const SessionLockRequest&, const SessionLockRequest&) = default;
};
struct SessionLockResult {
  SessionLockOutcome outcome = SessionLockOutcome::unavailable;
  friend bool operator==(const SessionLockResult&, const SessionLockResult&) = default;
};
struct SessionLockState {
  bool locked = false;
  bool available = false;
  friend bool operator==(const SessionLockState&, const SessionLockState&) = default;
};
using SessionLockStep = std::variant<SessionLockRequest, SessionLockResult, SessionLockState>;
// The record around one step of an operation between the two devices (session lock, unlock,
// coding).
template <class Step>
struct OperationSession {
  Id16 record_id{};
  Id16 conversation_id{};
  Id16 operation_id{};
  DeviceId origin_device_id{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  Step step;
  friend bool operator==(const OperationSession&, const OperationSession&) = default;
};
using SessionLock = OperationSession<SessionLockStep>;

// Travels as its position.
enum class MicrophoneStopReason : uint8_t {
  unspecified,
  user,
  declined,
  consent_timed_out,
  revoked,
  no_virtual_microphone,
  microphone_unavailable,
  permission_denied,
  stalled,
  other_session,
  peer_gone,
};
struct MicrophoneRequest {
  friend bool operator==(const MicrophoneRequest&, const MicrophoneRequest&) = default;
};
// The format (PCM, 48000 Hz, one channel, 10 ms frames) is fixed and not carried here.
struct MicrophoneOffer {
  Digest32 key{};
  Salt4 media_salt{};
  Salt4 feedback_salt{};
  friend bool operator==(const MicrophoneOffer&, const MicrophoneOffer&) = default;
};
struct MicrophoneAnswer {
  bool accepted = false;
  MicrophoneStopReason reason = MicrophoneStopReason::unspecified;
  friend bool operator==(const MicrophoneAnswer&, const MicrophoneAnswer&) = default;
};
struct MicrophoneStop {
  MicrophoneStopReason reason = MicrophoneStopReason::unspecified;
  friend bool operator==(const MicrophoneStop&, const MicrophoneStop&) = default;
};
struct MicrophonePause {
  bool paused = false;
  friend bool operator==(const MicrophonePause&, const MicrophonePause&) = default;
};
using MicrophoneStep = std::variant<MicrophoneRequest, MicrophoneOffer, MicrophoneAnswer, MicrophoneStop, MicrophonePause>;
// The record around one step of a live media session (microphone, mirror, webcam, audio).
template <class Step>
struct LiveSession {
  Id16 record_id{};
  Id16 conversation_id{};
  Id16 session_id{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  DeviceId origin_device_id{};
  Step step;
  friend bool operator==(const LiveSession&, const LiveSession&) = default;
};
using MicrophoneSession = LiveSession<MicrophoneStep>;

// Screen mirroring and webcam. Stop reasons travel as their position; a facing as position + 1.
enum class MirrorStopReason : uint8_t {
  unspecified, user, declined, consent_timed_out, projection_denied, projection_timed_out, projection_ended,
  revoked, no_viewer, viewer_closed, stalled, peer_gone, encoder_failed, other_session, path_not_supported,
  locked, overheated, decoder_failed,
};
enum class WebcamStopReason : uint8_t {
  unspecified, user, declined, consent_timed_out, revoked, no_virtual_camera, virtual_camera_busy,
  camera_unavailable, camera_taken, permission_denied, overheated, stalled, decoder_failed, other_session, peer_gone,
};
enum class WebcamFacing : uint8_t { front, back };

struct MirrorRequest {
  uint32_t max_long_side = 0;
  uint32_t max_fps = 0;
  bool want_control = false;
  friend bool operator==(const MirrorRequest&, const MirrorRequest&) = default;
};
// H.264 is implied.
struct MirrorOffer {
  uint32_t width = 0, height = 0, fps = 0;
  Digest32 key{};
  Salt4 media_salt{}, feedback_salt{}, input_salt{}, status_salt{};
  bool control_allowed = false;
  friend bool operator==(const MirrorOffer&, const MirrorOffer&) = default;
};
struct MirrorAnswer {
  bool accepted = false;
  MirrorStopReason reason = MirrorStopReason::unspecified;
  friend bool operator==(const MirrorAnswer&, const MirrorAnswer&) = default;
};
struct MirrorStop {
  MirrorStopReason reason = MirrorStopReason::unspecified;
  friend bool operator==(const MirrorStop&, const MirrorStop&) = default;
};
struct MirrorControlChanged {
  bool allowed = false;
  friend bool operator==(const MirrorControlChanged&, const MirrorControlChanged&) = default;
};
using MirrorStep = std::variant<MirrorRequest, MirrorOffer, MirrorAnswer, MirrorStop, MirrorControlChanged>;
using MirrorSession = LiveSession<MirrorStep>;

struct WebcamRequest {
  WebcamFacing facing = WebcamFacing::front;
  uint32_t max_width = 0, max_height = 0, fps = 0;
  friend bool operator==(const WebcamRequest&, const WebcamRequest&) = default;
};
struct WebcamOffer {
  uint32_t width = 0, height = 0, fps = 0;
  WebcamFacing facing = WebcamFacing::front;
  Digest32 key{};
  Salt4 media_salt{}, feedback_salt{};
  friend bool operator==(const WebcamOffer&, const WebcamOffer&) = default;
};
struct WebcamAnswer {
  bool accepted = false;
  WebcamStopReason reason = WebcamStopReason::unspecified;
  friend bool operator==(const WebcamAnswer&, const WebcamAnswer&) = default;
};
struct WebcamStop {
  WebcamStopReason reason = WebcamStopReason::unspecified;
  friend bool operator==(const WebcamStop&, const WebcamStop&) = default;
};
struct WebcamSwitch {
  WebcamFacing facing = WebcamFacing::front;
  friend bool operator==(const WebcamSwitch&, const WebcamSwitch&) = default;
};
using WebcamStep = std::variant<WebcamRequest, WebcamOffer, WebcamAnswer, WebcamStop, WebcamSwitch>;
using WebcamSession = LiveSession<WebcamStep>;

// Speaker audio and the Bluetooth link. Reasons travel as their position, states as position + 1.
enum class SpeakerStopReason : uint8_t {
  unspecified, user, declined, revoked, other_session, output_changed, stalled, focus_lost, unavailable, bluetooth_off,
};
enum class BluetoothSpeakerState : uint8_t { unpaired, paired, connected, streaming, adapter_off };
// The format (PCM, 48000 Hz, two channels, 10 ms frames) is fixed and not carried here.
struct AudioOffer {
  Digest32 key{};
  Salt4 salt{};
  friend bool operator==(const AudioOffer&, const AudioOffer&) = default;
};
struct AudioAnswer {
  bool accepted = false;
  SpeakerStopReason reason = SpeakerStopReason::unspecified;
  friend bool operator==(const AudioAnswer&, const AudioAnswer&) = default;
};
struct AudioStop {
  SpeakerStopReason reason = SpeakerStopReason::unspecified;
  friend bool operator==(const AudioStop&, const AudioStop&) = default;
};
struct BluetoothRequest {
  friend bool operator==(const BluetoothRequest&, const BluetoothRequest&) = default;
};
struct BluetoothWindowOpen {
  std::string adapter_address;
  uint64_t closes_at_ms = 0;
  friend bool operator==(const BluetoothWindowOpen&, const BluetoothWindowOpen&) = default;
};
struct BluetoothPasskey {
  uint32_t passkey = 0;
  friend bool operator==(const BluetoothPasskey&, const BluetoothPasskey&) = default;
};
struct BluetoothConnect {
  bool connect = false;
  friend bool operator==(const BluetoothConnect&, const BluetoothConnect&) = default;
};
struct BluetoothState {
  BluetoothSpeakerState state = BluetoothSpeakerState::unpaired;
  friend bool operator==(const BluetoothState&, const BluetoothState&) = default;
};
using AudioStep = std::variant<AudioOffer, AudioAnswer, AudioStop, BluetoothRequest, BluetoothWindowOpen,
                               BluetoothPasskey, BluetoothConnect, BluetoothState>;
using AudioSession = LiveSession<AudioStep>;
// "XX:XX:XX:XX:XX:XX" in upper-case hexadecimal.
bool is_bluetooth_address(std::string_view text);
bool validate_bluetooth_step(const AudioSession& session);

// Unlock: outcomes travel as their position + 1.
enum class UnlockOutcome : uint8_t {
  unlocked, not_locked, not_nearby, bad_signature, expired, paused, not_enrolled, not_granted, unavailable,
};
enum class UnlockEnrolOutcome : uint8_t { enrolled, not_granted, bad_signature, unavailable };
struct UnlockEnrol {
  base::Bytes public_key;  // 91-byte P-256 SubjectPublicKeyInfo
  base::Bytes proof;
  friend bool operator==(const UnlockEnrol&, const UnlockEnrol&) = default;
};
struct UnlockEnrolled {
  UnlockEnrolOutcome outcome = UnlockEnrolOutcome::enrolled;
  friend bool operator==(const UnlockEnrolled&, const UnlockEnrolled&) = default;
};
struct UnlockLockState {
  bool locked = false;
  friend bool operator==(const UnlockLockState&, const UnlockLockState&) = default;
};
struct UnlockRequest {
  friend bool operator==(const UnlockRequest&, const UnlockRequest&) = default;
};
struct UnlockChallenge {
  Digest32 nonce{};
  uint64_t valid_until_ms = 0;
  bool advertised = false;
  friend bool operator==(const UnlockChallenge&, const UnlockChallenge&) = default;
};
struct UnlockApprove {
  Digest32 nonce{};
  base::Bytes signature;
  friend bool operator==(const UnlockApprove&, const UnlockApprove&) = default;
};
struct UnlockResult {
  UnlockOutcome outcome = UnlockOutcome::unavailable;
  friend bool operator==(const UnlockResult&, const UnlockResult&) = default;
};
struct UnlockForget {
  friend bool operator==(const UnlockForget&, const UnlockForget&) = default;
};
using UnlockStep = std::variant<UnlockEnrol, UnlockEnrolled, UnlockLockState, UnlockRequest, UnlockChallenge,
                                UnlockApprove, UnlockResult, UnlockForget>;
using Unlock = OperationSession<UnlockStep>;
enum class UnlockCheck : uint8_t { valid, invalid };
UnlockCheck validate_unlock_step(const Unlock& unlock);

// Coding sessions on the computer, followed and driven from the phone. Outcomes and session
// states travel as their position + 1; an unknown code reads as `unavailable` or `idle`.
enum class CodingOutcome : uint8_t {
  ok, not_granted, gone, needs_direct_path, not_enrolled, bad_signature, paused, unavailable,
};
enum class CodingSessionState : uint8_t { working, needs_you, idle };
inline constexpr uint64_t kCodingAttentionLifetimeMs = 600000;
inline constexpr uint64_t kCodingChallengeWindowMs = 1800000;
inline constexpr size_t kMaxCodingSessions = 16;

struct CodingSessionEntry {
  std::string session_id;
  std::string tool, tool_name, tool_version, folder, attention;
  uint64_t started_at_ms = 0;
  uint16_t cols = 0, rows = 0;
  bool alerts_full = false;
  CodingSessionState state = CodingSessionState::idle;
  friend bool operator==(const CodingSessionEntry&, const CodingSessionEntry&) = default;
};
struct CodingList {
  std::vector<CodingSessionEntry> sessions;
  friend bool operator==(const CodingList&, const CodingList&) = default;
};
struct CodingAttention {
  std::string session_id;
  std::string text;
  bool urgent = false;
  friend bool operator==(const CodingAttention&, const CodingAttention&) = default;
};
struct CodingAttach {
  std::string session_id;
  uint64_t from_offset = 0;
  friend bool operator==(const CodingAttach&, const CodingAttach&) = default;
};
struct CodingAttached {
  std::string session_id;
  Digest32 stream_key{};
  CodingOutcome outcome = CodingOutcome::unavailable;
  friend bool operator==(const CodingAttached&, const CodingAttached&) = default;
};
struct CodingDetach {
  std::string session_id;
  friend bool operator==(const CodingDetach&, const CodingDetach&) = default;
};
struct CodingLeaseRequest {
  std::string session_id;
  friend bool operator==(const CodingLeaseRequest&, const CodingLeaseRequest&) = default;
};
struct CodingLeaseChallenge {
  std::string session_id;
  Digest32 nonce{};
  uint64_t until_ms = 0;
  friend bool operator==(const CodingLeaseChallenge&, const CodingLeaseChallenge&) = default;
};
struct CodingLeaseProof {
  std::string session_id;
  Digest32 nonce{};
  base::Bytes signature;  // DER ECDSA over the lease statement
  friend bool operator==(const CodingLeaseProof&, const CodingLeaseProof&) = default;
};
struct CodingLeaseResult {
  std::string session_id;
  Id16 lease_id{};
  uint64_t until_ms = 0;
  CodingOutcome outcome = CodingOutcome::unavailable;
  friend bool operator==(const CodingLeaseResult&, const CodingLeaseResult&) = default;
};
struct CodingEnrol {
  base::Bytes public_key;  // 91-byte P-256 SubjectPublicKeyInfo
  base::Bytes proof;
  friend bool operator==(const CodingEnrol&, const CodingEnrol&) = default;
};
struct CodingEnrolled {
  CodingOutcome outcome = CodingOutcome::unavailable;
  friend bool operator==(const CodingEnrolled&, const CodingEnrolled&) = default;
};
// Carries no fields; what it means is the coding service's to decide.
struct CodingEmpty {
  friend bool operator==(const CodingEmpty&, const CodingEmpty&) = default;
};
using CodingStep = std::variant<CodingList, CodingAttention, CodingAttach, CodingAttached, CodingDetach,
                                CodingLeaseRequest, CodingLeaseChallenge, CodingLeaseProof, CodingLeaseResult,
                                CodingEnrol, CodingEnrolled, CodingEmpty>;
using Coding = OperationSession<CodingStep>;
enum class CodingCheck : uint8_t { valid, invalid };
// The step's own rules first, then the header's; texts must be well-formed UTF-8 to be counted.
CodingCheck validate_coding_step(const Coding& coding);

bool validate_mirror_session(const MirrorSession& session);
bool validate_webcam_session(const WebcamSession& session);

}  // namespace korvane::protocol
