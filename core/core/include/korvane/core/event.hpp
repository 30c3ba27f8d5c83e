// CoreEvent: every change the core publishes on its event broadcast, in declaration order. The
// daemon writes each one as a JSON object for local clients (event_json.hpp in core/daemon).
#pragma once

#include <korvane/core/deps/errors.hpp>
#include <korvane/core/views.hpp>

#include <base/bytes.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::core {

// Defines the messages that pass from the core to its subscribers: a plain struct per kind of
// change, a variant that lists them, and CoreEvent, a class wrapped around that variant. A
// publisher builds one struct, which converts to CoreEvent through the inherited constructors, and
// EventSender::publish() moves it into the broadcast. A receiver learns which struct it got with
// visit or get_if. The type itself carries meaning, since several structs have identical fields. A
// new event needs both its struct and an entry in the variant list, or CoreEvent cannot hold it.
enum class LifecycleState : uint8_t {
  starting,
  ready,
  vault_locked,
  vault_unavailable,
  recovery_required,
  panicking,
  panicked,
  stopping,
  stopped,
};

// The values run from 0 to 3 in the same order as the numbers WebcamHost::availability()
// documents, so keep the two in step. MicrophoneHost::availability() has only 0 and 1, and its 1
// means that the sound server did not answer, so that number does not map one to one onto this
// enum.
enum class SinkStatus : uint8_t { ready, not_installed, busy, unavailable };
enum class MirrorViewerStatus : uint8_t { ready, no_viewer, unavailable };
enum class CodingViewState : uint8_t { attaching, open, reconnecting, needs_direct_path, refused, ended };
using CodingControlOutcome = protocol::CodingOutcome;
enum class InboundOutcome : uint8_t { applied, duplicate };
// Some names recur in PairingFailureReason with other numbers: expired is 9 here and 1 there,
// cancelled is 10 here and 6 there. Convert between the two by name, never by casting.
enum class PairingState : uint8_t {
  created, channel_established, awaiting_sas, local_confirmed, peer_confirmed, committing, paired, rejected,
  mismatched, expired, cancelled, failed,
};
enum class PairingFailureReason : uint8_t {
  invalid_invite, expired, replayed, incompatible_peer, authentication_failed, sas_mismatch, cancelled, timeout,
  backpressure, busy, storage, internal, clock_skew, not_signed_in, different_account, unreachable,
};
enum class AccountRefusalReason : uint8_t {
  invalid_proof, email_not_verified, email_in_use, cancelled, no_google_account, expired, suspended, rate_limited,
  unreachable, unavailable, not_configured, removed,
};
enum class InitializationStage : uint8_t {
  outbox, identity, transport_trust, lan_transport, mls_identity, direct_conversations,
};
enum class PanicAction : uint8_t { complete, erase_platform_vault };

namespace events {

// Expands to a defaulted equality operator, found through its argument's type, that compares the
// members in turn. If a member type has no equality of its own, the operator is silently deleted
// and the error appears only where two such events are compared. As a friend function it leaves
// the struct an aggregate, so brace initialisation keeps working and depends on the order of the
// fields. The macro is undefined after the last struct so that it does not leak into including
// files.
#define KORVANE_EVENT_EQ(T) friend bool operator==(const T&, const T&) = default

struct FileOfferReceived {
  Uuid transfer_id{};
  DeviceId origin_device_id{};
  std::string file_name;
  uint64_t size_bytes = 0;
  uint64_t expires_at_ms = 0;
  KORVANE_EVENT_EQ(FileOfferReceived);
};
// Nothing here keeps total_bytes above zero, and zero is its default, so check it before dividing:
// 50 of 200 bytes gives 25 percent, while 0 of 0 has no ratio. An empty bytes_per_second means
// that no rate is given, which differs from a rate of 0.
struct FileTransferProgress {
  Uuid transfer_id{};
  uint64_t transferred_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<uint64_t> bytes_per_second;
  TransferEta eta;
  KORVANE_EVENT_EQ(FileTransferProgress);
};
struct FileTransferCompleted {
  Uuid transfer_id{};
  std::string path;
  KORVANE_EVENT_EQ(FileTransferCompleted);
};
// Carries a list where the neighbouring events name one transfer by id. An empty vector is a valid
// value, and equality depends on the order of the entries as well as their contents.
struct TransfersSnapshot {
  std::vector<FileTransferView> transfers;
  KORVANE_EVENT_EQ(TransfersSnapshot);
};
// Has the same single field as FileTransferCancelled, so only the alternative held by the variant
// tells a failure from a cancellation. No reason travels with it.
struct FileTransferFailed {
  Uuid transfer_id{};
  KORVANE_EVENT_EQ(FileTransferFailed);
};
struct FileTransferCancelled {
  Uuid transfer_id{};
  KORVANE_EVENT_EQ(FileTransferCancelled);
};
// Counts bytes served, where FileTransferProgress counts bytes transferred. Here eta is optional
// too, so a reader must test it before use, while FileTransferProgress always holds one.
struct FileChunkServed {
  Uuid transfer_id{};
  uint64_t served_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<uint64_t> bytes_per_second;
  std::optional<TransferEta> eta;
  KORVANE_EVENT_EQ(FileChunkServed);
};
// An absent source_path is distinct from an empty string; test the optional before reading it.
struct FileOfferReleased {
  Uuid transfer_id{};
  std::optional<std::string> source_path;
  KORVANE_EVENT_EQ(FileOfferReleased);
};
struct ServicesSnapshot {
  std::vector<ServiceView> services;
  KORVANE_EVENT_EQ(ServicesSnapshot);
};
struct PathSwitchesSnapshot {
  std::vector<PathSwitchView> switches;
  KORVANE_EVENT_EQ(PathSwitchesSnapshot);
};
struct ServiceChanged {
  ServiceView service;
  KORVANE_EVENT_EQ(ServiceChanged);
};
struct SpeakerChanged {
  SpeakerView view;
  KORVANE_EVENT_EQ(SpeakerChanged);
};
struct BluetoothSpeakerChanged {
  BluetoothSpeakerView view;
  KORVANE_EVENT_EQ(BluetoothSpeakerChanged);
};
struct SpeakerOutputSilent {
  DeviceId peer_device_id{};
  KORVANE_EVENT_EQ(SpeakerOutputSilent);
};
struct WebcamChanged {
  WebcamView view;
  KORVANE_EVENT_EQ(WebcamChanged);
};
struct WebcamSinkChanged {
  SinkStatus status = SinkStatus::ready;
  KORVANE_EVENT_EQ(WebcamSinkChanged);
};
struct MicrophoneChanged {
  MicrophoneView view;
  KORVANE_EVENT_EQ(MicrophoneChanged);
};
struct MicrophoneSinkChanged {
  SinkStatus status = SinkStatus::ready;
  KORVANE_EVENT_EQ(MicrophoneSinkChanged);
};
struct MirrorChanged {
  MirrorView view;
  KORVANE_EVENT_EQ(MirrorChanged);
};
struct MirrorViewerChanged {
  MirrorViewerStatus status = MirrorViewerStatus::ready;
  KORVANE_EVENT_EQ(MirrorViewerChanged);
};
struct UnlockChanged {
  UnlockView view;
  KORVANE_EVENT_EQ(UnlockChanged);
};
// The nonce has a fixed length of 32 bytes, while the statement may have any length, including
// zero. When present, nearby_tag has the same 8-byte array type that
// UnlockHost::advertise_nearby() takes as its identifier.
struct UnlockSignRequested {
  DeviceId peer_device_id{};
  std::array<uint8_t, 32> nonce{};
  base::Bytes statement;
  std::optional<std::array<uint8_t, 8>> nearby_tag;
  KORVANE_EVENT_EQ(UnlockSignRequested);
};
struct UnlockKeyForgotten {
  DeviceId peer_device_id{};
  KORVANE_EVENT_EQ(UnlockKeyForgotten);
};
struct SessionLockChanged {
  std::vector<SessionLockView> views;
  KORVANE_EVENT_EQ(SessionLockChanged);
};
struct LockedByPeer {
  DeviceId peer_device_id{};
  KORVANE_EVENT_EQ(LockedByPeer);
};
struct CodingSessionsChanged {
  std::vector<CodingSessionView> sessions;
  KORVANE_EVENT_EQ(CodingSessionsChanged);
};
// The type does not tie its fields together: controlling can be true while lease_until_ms is still
// 0. The publisher therefore has to fill in every field, because one left out falls back to its
// default rather than to the value of an earlier event.
struct CodingViewChanged {
  DeviceId peer_device_id{};
  std::string session_id;
  CodingViewState state = CodingViewState::attaching;
  bool controlling = false;
  uint64_t lease_until_ms = 0;
  std::vector<uint64_t> held;
  KORVANE_EVENT_EQ(CodingViewChanged);
};
// Has the same shape as CodingSnapshot, an id pair and a byte string, but the two are separate
// alternatives. Handle them by type, since the bytes alone do not say which one arrived.
struct CodingOutput {
  DeviceId peer_device_id{};
  std::string session_id;
  base::Bytes bytes;
  KORVANE_EVENT_EQ(CodingOutput);
};
struct CodingSnapshot {
  DeviceId peer_device_id{};
  std::string session_id;
  base::Bytes screen;
  KORVANE_EVENT_EQ(CodingSnapshot);
};
struct CodingAttention {
  DeviceId peer_device_id{};
  std::string session_id;
  bool urgent = false;
  std::string text;
  std::string tool_name;
  std::string folder;
  KORVANE_EVENT_EQ(CodingAttention);
};
// Differs from UnlockSignRequested in naming a coding session and having no nearby tag, so code
// that handles one cannot take the other unchanged.
struct CodingSignRequested {
  DeviceId peer_device_id{};
  std::string session_id;
  std::array<uint8_t, 32> nonce{};
  base::Bytes statement;
  KORVANE_EVENT_EQ(CodingSignRequested);
};
struct CodingControlTaken {
  DeviceId peer_device_id{};
  std::string session_id;
  KORVANE_EVENT_EQ(CodingControlTaken);
};
struct CodingControlRefused {
  DeviceId peer_device_id{};
  std::string session_id;
  CodingControlOutcome outcome = CodingControlOutcome::unavailable;
  KORVANE_EVENT_EQ(CodingControlRefused);
};
struct CodingEnrolled {
  DeviceId peer_device_id{};
  bool enrolled = false;
  KORVANE_EVENT_EQ(CodingEnrolled);
};
struct HotspotChanged {
  HotspotView view;
  KORVANE_EVENT_EQ(HotspotChanged);
};
// A plain vector cannot tell an empty list from a list that could not be read, a difference
// HotspotHost::list_networks() does make by returning none. Whoever fills this event has to settle
// that case first.
struct HotspotNetworks {
  std::vector<HotspotNetwork> networks;
  KORVANE_EVENT_EQ(HotspotNetworks);
};
struct HotspotRequested {
  DeviceId peer_device_id{};
  std::optional<std::string> peer_label;
  bool manual = false;
  KORVANE_EVENT_EQ(HotspotRequested);
};
struct HotspotAnnounceKeys {
  std::vector<HotspotAnnounceEntry> keys;
  KORVANE_EVENT_EQ(HotspotAnnounceKeys);
};
struct LifecycleChanged {
  LifecycleState state = LifecycleState::starting;
  KORVANE_EVENT_EQ(LifecycleChanged);
};
struct Ready {
  KORVANE_EVENT_EQ(Ready);
};
struct OutboxRecovered {
  uint32_t count = 0;
  KORVANE_EVENT_EQ(OutboxRecovered);
};
// The state field has no default written here, unlike the id beside it, so supply both values when
// building the event.
struct DeliveryChanged {
  Uuid message_id{};
  DeliveryState state;
  KORVANE_EVENT_EQ(DeliveryChanged);
};
struct InboundChanged {
  Uuid message_id{};
  InboundOutcome state = InboundOutcome::applied;
  KORVANE_EVENT_EQ(InboundChanged);
};
struct PairingInviteReady {
  Uuid session_id{};
  std::string qr_token;
  uint64_t expires_at_ms = 0;
  KORVANE_EVENT_EQ(PairingInviteReady);
};
struct PairingStateChanged {
  Uuid session_id{};
  PairingState state = PairingState::created;
  KORVANE_EVENT_EQ(PairingStateChanged);
};
struct PairingSasReady {
  Uuid session_id{};
  RawDisplay display;
  KORVANE_EVENT_EQ(PairingSasReady);
};
// Declares no equality, as do TrustedDevicesSnapshot and CapabilityChanged, the other two events
// that hold RawSummary. Since comparing variants needs equality on every alternative, two
// CoreEvent values cannot be compared as a whole; take out the struct and compare its fields.
struct PairingCompleted {
  Uuid session_id{};
  RawSummary trusted_device;
};
struct PairingFailed {
  Uuid session_id{};
  PairingFailureReason reason = PairingFailureReason::internal;
  KORVANE_EVENT_EQ(PairingFailed);
};
struct NetworkAccount {
  NetworkAccountView account;
  KORVANE_EVENT_EQ(NetworkAccount);
};
struct AccountDevices {
  std::vector<AccountDeviceView> devices;
  KORVANE_EVENT_EQ(AccountDevices);
};
// The two optionals are independent: the type allows both, either or neither, so a reader must
// test each one.
struct NetworkGoogleStarted {
  std::string nonce;
  std::optional<std::string> server_client_id;
  std::optional<std::string> authorize_url;
  KORVANE_EVENT_EQ(NetworkGoogleStarted);
};
struct NetworkAccountRefused {
  AccountRefusalReason reason = AccountRefusalReason::unavailable;
  KORVANE_EVENT_EQ(NetworkAccountRefused);
};
struct PairingJoinRequested {
  Uuid session_id{};
  std::string platform;
  KORVANE_EVENT_EQ(PairingJoinRequested);
};
struct ReachabilitySnapshot {
  std::vector<PeerReachability> peers;
  bool local_on_tailnet = false;
  KORVANE_EVENT_EQ(ReachabilitySnapshot);
};
struct TrustedDevicesSnapshot {
  std::vector<RawSummary> devices;
};
struct GroupsSnapshot {
  std::vector<GroupRecordV1> groups;
  KORVANE_EVENT_EQ(GroupsSnapshot);
};
struct GroupMessagesSnapshot {
  Uuid group_id{};
  std::vector<GroupMessageV1> messages;
  KORVANE_EVENT_EQ(GroupMessagesSnapshot);
};
struct CapabilityChanged {
  Uuid request_id{};
  Uuid update_id{};
  RawSummary trusted_device;
};
struct ClipboardSnapshot {
  std::vector<ClipboardEntryView> entries;
  KORVANE_EVENT_EQ(ClipboardSnapshot);
};
struct ClipboardImageOffered {
  Uuid transfer_id{};
  DeviceId origin_device_id{};
  uint64_t size_bytes = 0;
  bool lazy = false;
  KORVANE_EVENT_EQ(ClipboardImageOffered);
};
struct ClipboardReceived {
  ClipboardEntryView entry;
  bool sensitive = false;
  KORVANE_EVENT_EQ(ClipboardReceived);
};
struct DeviceProfileChanged {
  DeviceId device_id{};
  std::string label;
  bool is_chosen = false;
  protocol::DevicePlatform platform = protocol::DevicePlatform::Unspecified;
  KORVANE_EVENT_EQ(DeviceProfileChanged);
};
struct DirectConversationsSnapshot {
  std::vector<DirectConversationSummary> conversations;
  KORVANE_EVENT_EQ(DirectConversationsSnapshot);
};
struct DirectMessagesSnapshot {
  DirectMessageSnapshot snapshot;
  KORVANE_EVENT_EQ(DirectMessagesSnapshot);
};
struct DirectMessageChanged {
  DirectMessageView message;
  KORVANE_EVENT_EQ(DirectMessageChanged);
};
struct InitializationFailed {
  InitializationStage stage = InitializationStage::outbox;
  CoreErrorCode code = CoreErrorCode::internal;
  KORVANE_EVENT_EQ(InitializationFailed);
};
// emit_topic() in events.hpp builds this as Error{code}, which relies on the struct being an
// aggregate with code as its first member. A field placed before it would break that call or
// change its meaning.
struct Error {
  CoreErrorCode code = CoreErrorCode::internal;
  KORVANE_EVENT_EQ(Error);
};
struct PanicActionRequired {
  PanicAction action = PanicAction::complete;
  KORVANE_EVENT_EQ(PanicActionRequired);
};
struct Stopped {
  KORVANE_EVENT_EQ(Stopped);
};

#undef KORVANE_EVENT_EQ

}  // namespace events

using CoreEventVariant = std::variant<
    events::FileOfferReceived, events::FileTransferProgress, events::FileTransferCompleted, events::TransfersSnapshot,
    events::FileTransferFailed, events::FileTransferCancelled, events::FileChunkServed, events::FileOfferReleased,
    events::ServicesSnapshot, events::PathSwitchesSnapshot, events::ServiceChanged, events::SpeakerChanged,
    events::BluetoothSpeakerChanged, events::SpeakerOutputSilent, events::WebcamChanged, events::WebcamSinkChanged,
    events::MicrophoneChanged, events::MicrophoneSinkChanged, events::MirrorChanged, events::MirrorViewerChanged,
    events::UnlockChanged, events::UnlockSignRequested, events::UnlockKeyForgotten, events::SessionLockChanged,
    events::LockedByPeer, events::CodingSessionsChanged, events::CodingViewChanged, events::CodingOutput,
    events::CodingSnapshot, events::CodingAttention, events::CodingSignRequested, events::CodingControlTaken,
    events::CodingControlRefused, events::CodingEnrolled, events::HotspotChanged, events::HotspotNetworks,
    events::HotspotRequested, events::HotspotAnnounceKeys, events::LifecycleChanged, events::Ready,
    events::OutboxRecovered, events::DeliveryChanged, events::InboundChanged, events::PairingInviteReady,
    events::PairingStateChanged, events::PairingSasReady, events::PairingCompleted, events::PairingFailed,
    events::NetworkAccount, events::AccountDevices, events::NetworkGoogleStarted, events::NetworkAccountRefused,
    events::PairingJoinRequested, events::ReachabilitySnapshot, events::TrustedDevicesSnapshot, events::GroupsSnapshot,
    events::GroupMessagesSnapshot, events::CapabilityChanged, events::ClipboardSnapshot,
    events::ClipboardImageOffered, events::ClipboardReceived, events::DeviceProfileChanged,
    events::DirectConversationsSnapshot, events::DirectMessagesSnapshot, events::DirectMessageChanged,
    events::InitializationFailed, events::Error, events::PanicActionRequired, events::Stopped>;

// Every event the core publishes. The copy, move and destruction of so wide a variant cost each
// compile unit that would instantiate them several seconds and hundreds of MiB, so they are
// compiled once, in event.cpp; everything else is the variant's own (visit, get_if, index).
struct CoreEvent : CoreEventVariant {
  using CoreEventVariant::CoreEventVariant;
  // Has to be declared because a base's default constructor is not inherited, and the other
  // constructors declared here suppress the implicit one.
  CoreEvent();
  CoreEvent(const CoreEvent&);
  // Declared by hand because the user-declared copy operations and destructor suppress the
  // implicit moves; without it, moving an event would fall back to copying its strings and
  // vectors. Being noexcept, it lets standard containers move events when they grow, but an
  // exception escaping it would end the program.
  CoreEvent(CoreEvent&&) noexcept;
  CoreEvent& operator=(const CoreEvent&);
  // The assignments declared in this class hide the variant's own converting assignment, which is
  // why a bare event struct has to become a temporary CoreEvent first.
  CoreEvent& operator=(CoreEvent&&) noexcept;
  // Not virtual, so never delete a CoreEvent through a pointer to CoreEventVariant.
  ~CoreEvent();
  // Assigning one event converts it through the inherited constructors, then moves it in.
};

// Comes to 69 for the present list, with indexes from 0 (FileOfferReceived) to 68 (Stopped). It is
// taken from the variant alias because std::variant_size is not defined for a class derived from a
// variant. Inserting an event in the middle of the list shifts the index of each one after it.
inline constexpr size_t kCoreEventVariants = std::variant_size_v<CoreEventVariant>;

}  // namespace korvane::core
