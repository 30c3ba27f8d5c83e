// CoreCommand: every command the core takes, as plain values.
//
// A command is one of 103 kinds, numbered by declaration position 0 to 103 (position 23 is not
// used). Each kind is a struct that names itself (`name`, the snake_case wire name, and
// `position`) and lists its fields in declaration order (`fields()`: key, member and, where the
// member's type alone does not fix it, the JSON form). The JSON reader and writer of the local
// IPC model walk these lists; the router only needs `declaration_index()`.
//
// Value conventions: a UUID is its 16 bytes, a device identifier its 34-byte DeviceId, a named
// value the enumeration below (one byte, its position in declaration order, except Capability,
// whose enumerators carry the protocol's codes in the same order), texts and byte lists owned.
#pragma once

#include <korvane/core/service_kind.hpp>
#include <korvane/protocol/application.hpp>
#include <korvane/protocol/capability.hpp>
#include <korvane/protocol/types.hpp>
#include <korvane/protocol/wire.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::core {

using Uuid = std::array<uint8_t, 16>;
using protocol::DeviceId;

// --- enumerations of the command model that no other component declares ----------------------

enum class PathSwitch : uint8_t {
  // Position is the bare numeric value, and the name list passed to KORVANE_ENUM_NAMES for
  // PathSwitch further down follows the same order. lazy_images is 6 here and names[6] is
  // "lazy_images". A switch inserted in the middle must go into both places at the same spot, or
  // the later ones take on their neighbour's name; nothing at compile time compares the two lists.
  lan_candidates,
  hole_punching,
  circle_removal,
  session_resume,
  unlock_proximity,
  key_refresh,
  lazy_images,
  coding_sessions_relay,
};
enum class PairingDecision : uint8_t { confirm, reject, mismatch };
enum class CapabilityAction : uint8_t { grant, revoke };
enum class SignInEndReason : uint8_t { cancelled, no_account, timed_out, unavailable };

// Names and declaration order of every enumeration a command carries. `at(i)` is the value at
// position i (i below the count), `position(v)` its position.
template <class E>
struct EnumInfo;

// Base for enumerations whose enumerators run 0, 1, 2 and so on without gaps, which lets position
// and value convert by a plain cast. An enumeration with explicit codes, such as Capability,
// cannot use it and needs a lookup table instead.
template <class E, size_t N>
struct PlainEnumInfo {
  static constexpr size_t count = N;
  // There is no bounds check: an i at or above count yields a value that has no enumerator, so
  // callers test i against count first.
  static constexpr E at(size_t i) { return static_cast<E>(i); }
  // A value outside the enumeration comes back as a number at or above N, as long as the name list
  // covers the enumeration. enum_name relies on that to detect it.
  static constexpr size_t position(E v) { return static_cast<size_t>(v); }
};

// The count is taken from the number of names passed in, once for the base class and once for the
// array, so those two cannot disagree. The enumeration itself is not consulted. A name left out at
// the end makes enum_name return an empty view for the last enumerator, and one left out in the
// middle shifts the names after it. The expansion specialises EnumInfo, so it has to stand in this
// namespace.
#define KORVANE_ENUM_NAMES(Type, ...)                                                 \
  template <>                                                                         \
  struct EnumInfo<Type> : PlainEnumInfo<Type, std::size({__VA_ARGS__})> {             \
    static constexpr std::array<std::string_view, std::size({__VA_ARGS__})> names = { \
        __VA_ARGS__};                                                                 \
  };

// Spelling counts, because these strings are the names that enum_name hands out. Most lists use
// snake_case, but the DevicePlatform list is capitalised ("Linux", "Android"), and its names must
// be matched in that form.
KORVANE_ENUM_NAMES(PathSwitch, "lan_candidates", "hole_punching", "circle_removal", "session_resume",
                   "unlock_proximity", "key_refresh", "lazy_images", "coding_sessions_relay")
KORVANE_ENUM_NAMES(PairingDecision, "confirm", "reject", "mismatch")
KORVANE_ENUM_NAMES(CapabilityAction, "grant", "revoke")
KORVANE_ENUM_NAMES(SignInEndReason, "cancelled", "no_account", "timed_out", "unavailable")
KORVANE_ENUM_NAMES(supervisor::ServiceKind, "messaging", "clipboard", "presence", "transfer", "groups", "pairing",
                   "speaker", "webcam", "microphone", "mirror", "hotspot", "unlock", "lock", "coding_sessions")
KORVANE_ENUM_NAMES(protocol::DevicePlatform, "Unspecified", "Linux", "Android", "Windows")
KORVANE_ENUM_NAMES(protocol::WebcamFacing, "front", "back")
KORVANE_ENUM_NAMES(protocol::WebcamStopReason, "unspecified", "user", "declined", "consent_timed_out", "revoked",
                   "no_virtual_camera", "virtual_camera_busy", "camera_unavailable", "camera_taken",
                   "permission_denied", "overheated", "stalled", "decoder_failed", "other_session", "peer_gone")
KORVANE_ENUM_NAMES(protocol::MicrophoneStopReason, "unspecified", "user", "declined", "consent_timed_out", "revoked",
                   "no_virtual_microphone", "microphone_unavailable", "permission_denied", "stalled",
                   "other_session", "peer_gone")
KORVANE_ENUM_NAMES(protocol::MirrorStopReason, "unspecified", "user", "declined", "consent_timed_out",
                   "projection_denied", "projection_timed_out", "projection_ended", "revoked", "no_viewer",
                   "viewer_closed", "stalled", "peer_gone", "encoder_failed", "other_session", "path_not_supported",
                   "locked", "overheated", "decoder_failed")
KORVANE_ENUM_NAMES(wire::RouteClass, "realtime_media", "interactive_reliable", "bulk_reliable", "async_small")
KORVANE_ENUM_NAMES(wire::ContentType, "mls_application", "mls_handshake", "acknowledgement", "file_manifest",
                   "document_update", "pairing", "revocation", "session_control", "continuity")
KORVANE_ENUM_NAMES(protocol::Recipient::Kind, "device", "conversation", "group")
#undef KORVANE_ENUM_NAMES

// The capabilities in declaration order; the enumerators hold the protocol's codes.
template <>
struct EnumInfo<protocol::Capability> {
  using C = protocol::Capability;
  // Set by hand and shared by both arrays below. Too many entries for it fail to compile, but too
  // few leave value-initialised elements at the end: an empty name or a zero code. Adding a
  // capability therefore means raising this number and extending names and values together.
  static constexpr size_t count = 19;
  // Runs parallel to values: index 8 is "clipboard" here and C::clipboard there, and index 18 is
  // "microphone" and C::microphone. The pairing rests on order alone, so an edit to one array
  // needs the same edit at the same index in the other.
  static constexpr std::array<std::string_view, count> names = {
      "message", "sync",     "send_file",    "receive_file",   "terminal", "screen_view",  "screen_control",
      "unattended_access",   "clipboard",    "presence",       "audio_output", "camera",   "screen_share",
      "remote_control",      "hotspot",      "unlock",         "lock",     "coding_sessions", "microphone"};
  // Maps a position to the protocol's code. The enumerators carry codes, so casting a position to
  // Capability, as PlainEnumInfo does, could give a different capability from the one standing at
  // that position.
  static constexpr std::array<C, count> values = {
      C::message,      C::sync,   C::send_file,      C::receive_file, C::terminal, C::screen_view, C::screen_control,
      C::unattended_access, C::clipboard, C::presence, C::audio_output, C::camera, C::screen_share,
      C::remote_control, C::hotspot, C::unlock, C::lock, C::coding_sessions, C::microphone};
  // Unchecked array access: i must be below count, and the result of a failed position() call must
  // not be passed in.
  static constexpr C at(size_t i) { return values[i]; }
  // The reverse of at(), done as a linear search through the 19 entries and usable in constant
  // expressions. The first match wins, so a code entered twice in values would report the lower
  // position.
  static constexpr size_t position(C v) {
    for (size_t i = 0; i < count; ++i)
      if (values[i] == v) return i;
    // The count doubles as "not found". It is one past the last valid index, so enum_name's range
    // test rejects it in the same way as an oversized value of a plain enumeration.
    return count;
  }
};

// The name of an enumeration value ("" for a value outside the enumeration).
template <class E>
constexpr std::string_view enum_name(E v) {
  // For a plain enumeration this is a cast, for Capability a table search. Both report a foreign
  // value as a number not below count, which lets one test serve the two.
  size_t i = EnumInfo<E>::position(v);
  // The range test has to come before the array access. A PairingDecision holding the value 3
  // gives i = 3 with count = 3, so the result is an empty view and names[3] is not read.
  return i < EnumInfo<E>::count ? EnumInfo<E>::names[i] : std::string_view{};
}

// --- field lists ----------------------------------------------------------------------------

// JSON forms that a member's type does not decide by itself. By type: std::string text, bool,
// unsigned integers, Uuid (16 bytes) UUID text, DeviceId device identifier text, other byte
// arrays arrays of integers, std::vector<uint8_t> a byte list, other vectors lists, std::optional
// an optional value, enumerations their names, structs with fields() nested records.
namespace form {
// The form tags are empty types that travel as a template argument of Field, so code walking a
// field list can choose the JSON form at compile time, by overload or specialisation, without
// storing anything in the list.
struct by_type {};
struct byte_array {};   // a 16-byte array written as integers, not as UUID text
struct with_default {}; // may be left out, then holds its default value
}  // namespace form

// One entry of a field list: a JSON key tied to a member of S. It is not bound to an object, so a
// single list serves to read from and write to any S, through object.*entry.member. The three
// aliases let generic code recover the types from the entry, since the entries of one tuple
// usually differ in type.
template <class S, class M, class Form = form::by_type>
struct Field {
  // A view that does not own its text. The lists in this header pass string literals, which live
  // for the whole program; a key built at run time would have to outlive the entry.
  std::string_view key;
  M S::*member;
  using struct_type = S;
  using member_type = M;
  using form_type = Form;
};

// Form comes first in the parameter list so that a caller can name it alone and have S and M
// deduced from the member pointer, as in field<form::byte_array>("key", &T::member). S is the
// class that declares the member, so a member inherited from a base would yield the base as S.
template <class Form = form::by_type, class S, class M>
constexpr Field<S, M, Form> field(std::string_view key, M S::*member) {
  return {key, member};
}

namespace cmd {

// Defines a complete command without data. The empty tuple lets code that walks fields() treat it
// like the others, with zero steps, and two values of such a type compare equal. The position is
// typed in by hand and is checked against the variant's order by the static_assert near the end of
// the header.
#define KORVANE_UNIT_COMMAND(Type, pos, wire_name)                           \
  struct Type {                                                             \
    static constexpr uint8_t position = pos;                                \
    static constexpr std::string_view name = wire_name;                     \
    static constexpr auto fields() { return std::tuple<>{}; }               \
    friend bool operator==(const Type&, const Type&) = default;            \
  };

// Goes inside the body of a command struct and supplies its position, wire name and equality; the
// members and fields() are written next to it. Equality is defaulted, so it compares the members
// in turn and needs an equality operator on each member's type. Because it declares static members
// called position and name, no data member of a command may use those two identifiers.
#define KORVANE_COMMAND(Type, pos, wire_name)          \
  static constexpr uint8_t position = pos;             \
  static constexpr std::string_view name = wire_name;  \
  friend bool operator==(const Type&, const Type&) = default;

// Nested records.

struct CapabilityChangeIntent {
  // The braces zero the 16 bytes. Without them a default-initialised record would hold
  // indeterminate bytes, and comparing two such records would be meaningless. The UUID, DeviceId
  // and fixed-size key and nonce members further down follow the same rule.
  Uuid request_id{};
  DeviceId peer_device_id{};
  protocol::Capability capability = protocol::Capability::message;
  CapabilityAction action = CapabilityAction::grant;
  // The list must name the members in declaration order and must grow with the struct: a member
  // left out here still takes part in equality, but code that walks the list does not see it.
  // Naming the struct's own members is allowed because function bodies are compiled as if the
  // class were already complete.
  static constexpr auto fields() {
    return std::tuple{field("request_id", &CapabilityChangeIntent::request_id),
                      field("peer_device_id", &CapabilityChangeIntent::peer_device_id),
                      field("capability", &CapabilityChangeIntent::capability),
                      field("action", &CapabilityChangeIntent::action)};
  }
  friend bool operator==(const CapabilityChangeIntent&, const CapabilityChangeIntent&) = default;
};

// A record rather than a command: it has neither position nor wire name and cannot stand in
// CommandKind. It reaches the core inside SendDirectMessage, where it is a nested record under the
// key "draft".
struct DirectMessageDraft {
  Uuid conversation_id{};
  Uuid message_id{};
  std::string body;
  static constexpr auto fields() {
    return std::tuple{field("conversation_id", &DirectMessageDraft::conversation_id),
                      field("message_id", &DirectMessageDraft::message_id), field("body", &DirectMessageDraft::body)};
  }
  friend bool operator==(const DirectMessageDraft&, const DirectMessageDraft&) = default;
};

struct DirectMessageQuery {
  Uuid conversation_id{};
  // Starts at 0, so code that builds a query by hand has to set it; the type itself puts no upper
  // bound below that of a 32-bit number.
  uint32_t limit = 0;
  static constexpr auto fields() {
    return std::tuple{field("conversation_id", &DirectMessageQuery::conversation_id),
                      field("limit", &DirectMessageQuery::limit)};
  }
  friend bool operator==(const DirectMessageQuery&, const DirectMessageQuery&) = default;
};

// Records tagged by "kind": each variant names its tag.
struct SignInCode {
  // The tag belongs to the type and is not part of fields(), so code that walks the list has to
  // deal with "kind" separately. Tags must differ within one variant, since the tag is what
  // selects the alternative. Here the tag value "code" and the key "code" are two different
  // things: one picks the record, the other holds its text.
  static constexpr std::string_view tag = "code";
  std::string code;
  std::string state;
  static constexpr auto fields() {
    return std::tuple{field("code", &SignInCode::code), field("state", &SignInCode::state)};
  }
  friend bool operator==(const SignInCode&, const SignInCode&) = default;
};
struct SignInIdToken {
  static constexpr std::string_view tag = "id_token";
  std::string id_token;
  static constexpr auto fields() { return std::tuple{field("id_token", &SignInIdToken::id_token)}; }
  friend bool operator==(const SignInIdToken&, const SignInIdToken&) = default;
};
struct SignInEnded {
  static constexpr std::string_view tag = "ended";
  // The reason is written by name through EnumInfo. The default is position 0, so a value made
  // without a reason reads as "cancelled".
  SignInEndReason reason = SignInEndReason::cancelled;
  static constexpr auto fields() { return std::tuple{field("reason", &SignInEnded::reason)}; }
  friend bool operator==(const SignInEnded&, const SignInEnded&) = default;
};
using GoogleSignInResult = std::variant<SignInCode, SignInIdToken, SignInEnded>;

// Raw bytes in a vector, so the JSON form is a list of integers and may hold values that are not
// valid text. CodingPrompt carries a string instead. The two stay separate alternatives so that
// the receiver can tell them apart by type, even when the content is the same.
struct CodingKeys {
  static constexpr std::string_view tag = "keys";
  std::vector<uint8_t> bytes;
  static constexpr auto fields() { return std::tuple{field("bytes", &CodingKeys::bytes)}; }
  friend bool operator==(const CodingKeys&, const CodingKeys&) = default;
};
struct CodingPrompt {
  static constexpr std::string_view tag = "prompt";
  std::string text;
  static constexpr auto fields() { return std::tuple{field("text", &CodingPrompt::text)}; }
  friend bool operator==(const CodingPrompt&, const CodingPrompt&) = default;
};
struct CodingCancel {
  static constexpr std::string_view tag = "cancel";
  // The full 64-bit range is allowed. Values above 2^53 lose precision in a JSON tool that keeps
  // numbers as doubles, so they need an integer path from end to end.
  uint64_t seq = 0;
  static constexpr auto fields() { return std::tuple{field("seq", &CodingCancel::seq)}; }
  friend bool operator==(const CodingCancel&, const CodingCancel&) = default;
};
using CodingInputAction = std::variant<CodingKeys, CodingPrompt, CodingCancel>;

// The commands, in declaration order.

KORVANE_UNIT_COMMAND(Initialize, 0, "initialize")
struct QueueEnvelope {
  // The struct's own name is passed in because the macro needs it for the parameters of the
  // equality operator. A name copied from another command would define equality for the wrong
  // type.
  KORVANE_COMMAND(QueueEnvelope, 1, "queue_envelope")
  wire::EnvelopeV1 envelope;
  static constexpr auto fields() { return std::tuple{field("envelope", &QueueEnvelope::envelope)}; }
};
// Has the same payload type as QueueEnvelope. They are separate structs so that the variant index,
// and with it the position (1 or 2), says which operation is meant; the envelope alone does not.
struct ReceiveEnvelope {
  KORVANE_COMMAND(ReceiveEnvelope, 2, "receive_envelope")
  wire::EnvelopeV1 envelope;
  static constexpr auto fields() { return std::tuple{field("envelope", &ReceiveEnvelope::envelope)}; }
};
KORVANE_UNIT_COMMAND(CreatePairingInvite, 3, "create_pairing_invite")
struct AcceptPairingInvite {
  KORVANE_COMMAND(AcceptPairingInvite, 4, "accept_pairing_invite")
  std::string qr_token;
  static constexpr auto fields() { return std::tuple{field("qr_token", &AcceptPairingInvite::qr_token)}; }
};
struct DecidePairing {
  KORVANE_COMMAND(DecidePairing, 5, "decide_pairing")
  Uuid session_id{};
  // The default is the first enumerator, confirm. Code that builds this command field by field has
  // to set the decision explicitly whenever another answer is meant.
  PairingDecision decision = PairingDecision::confirm;
  // A vector keeps order and duplicates, and equality compares it element by element: the same
  // capabilities in another order make a different command. An empty list is a valid value of the
  // type.
  std::vector<protocol::Capability> capabilities;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &DecidePairing::session_id), field("decision", &DecidePairing::decision),
                      field("capabilities", &DecidePairing::capabilities)};
  }
};
struct CancelPairing {
  KORVANE_COMMAND(CancelPairing, 6, "cancel_pairing")
  Uuid session_id{};
  static constexpr auto fields() { return std::tuple{field("session_id", &CancelPairing::session_id)}; }
};
struct ChangeCapability {
  KORVANE_COMMAND(ChangeCapability, 7, "change_capability")
  CapabilityChangeIntent intent;
  static constexpr auto fields() { return std::tuple{field("intent", &ChangeCapability::intent)}; }
};
struct PostClipboard {
  KORVANE_COMMAND(PostClipboard, 8, "post_clipboard")
  std::string text;
  bool sensitive = false;
  static constexpr auto fields() {
    return std::tuple{field("text", &PostClipboard::text), field("sensitive", &PostClipboard::sensitive)};
  }
};
KORVANE_UNIT_COMMAND(ListClipboard, 9, "list_clipboard")
struct DeleteClipboardEntry {
  KORVANE_COMMAND(DeleteClipboardEntry, 10, "delete_clipboard_entry")
  Uuid post_id{};
  static constexpr auto fields() { return std::tuple{field("post_id", &DeleteClipboardEntry::post_id)}; }
};
struct SetDeviceDefaults {
  KORVANE_COMMAND(SetDeviceDefaults, 11, "set_device_defaults")
  std::string label;
  // In JSON this takes the capitalised names from the EnumInfo list above, such as "Linux", with
  // "Unspecified" as the default.
  protocol::DevicePlatform platform = protocol::DevicePlatform::Unspecified;
  // 32 bytes, so the 16-byte UUID rule does not apply and the JSON form is an array of integers.
  // The length is part of the type, unlike the public_key vectors of the enrolment commands.
  std::array<uint8_t, 32> hardware_key{};
  static constexpr auto fields() {
    return std::tuple{field("label", &SetDeviceDefaults::label), field("platform", &SetDeviceDefaults::platform),
                      field("hardware_key", &SetDeviceDefaults::hardware_key)};
  }
};
// The three readings are optional on their own, so a caller can report one without inventing the
// others. An empty optional is distinct from a real 0 per cent or a real false, and equality keeps
// them apart. The uint8_t can hold values above 100; the type does not limit it to a percentage.
struct SetDevicePower {
  KORVANE_COMMAND(SetDevicePower, 12, "set_device_power")
  std::optional<uint8_t> battery_percent;
  std::optional<bool> charging;
  std::optional<bool> metered;
  static constexpr auto fields() {
    return std::tuple{field("battery_percent", &SetDevicePower::battery_percent),
                      field("charging", &SetDevicePower::charging), field("metered", &SetDevicePower::metered)};
  }
};
struct SetDeviceLabel {
  KORVANE_COMMAND(SetDeviceLabel, 13, "set_device_label")
  std::optional<std::string> label;
  // Three states can be told apart here: no label, an empty label and a label with text. Replacing
  // the optional by a plain string would merge the first two.
  static constexpr auto fields() { return std::tuple{field("label", &SetDeviceLabel::label)}; }
};
KORVANE_UNIT_COMMAND(DescribeDevice, 14, "describe_device")
struct NetworkGoogleBegin {
  KORVANE_COMMAND(NetworkGoogleBegin, 15, "network_google_begin")
  std::optional<std::string> redirect_uri;
  static constexpr auto fields() { return std::tuple{field("redirect_uri", &NetworkGoogleBegin::redirect_uri)}; }
};
struct NetworkGoogleFinish {
  KORVANE_COMMAND(NetworkGoogleFinish, 16, "network_google_finish")
  GoogleSignInResult result;
  // A default-made command holds the variant's first alternative, a SignInCode with empty code and
  // state. The order of the alternatives in GoogleSignInResult therefore decides what the default
  // is.
  static constexpr auto fields() { return std::tuple{field("result", &NetworkGoogleFinish::result)}; }
};
KORVANE_UNIT_COMMAND(NetworkSignOut, 17, "network_sign_out")
KORVANE_UNIT_COMMAND(GetNetworkAccount, 18, "get_network_account")
KORVANE_UNIT_COMMAND(JoinAccountDevices, 19, "join_account_devices")
struct RemoveAccountDevice {
  KORVANE_COMMAND(RemoveAccountDevice, 20, "remove_account_device")
  DeviceId device_id{};
  static constexpr auto fields() { return std::tuple{field("device_id", &RemoveAccountDevice::device_id)}; }
};
KORVANE_UNIT_COMMAND(ListAccountDevices, 21, "list_account_devices")
struct RemoveAccountEntry {
  KORVANE_COMMAND(RemoveAccountEntry, 22, "remove_account_entry")
  std::string peer;
  // Plain text, unlike the DeviceId that RemoveAccountDevice takes, so the type does not enforce
  // the shape of a device identifier here.
  static constexpr auto fields() { return std::tuple{field("peer", &RemoveAccountEntry::peer)}; }
};
struct SetAppForeground {
  // From here on, the position is one more than the index in CommandKind. This kind is number 23
  // in the variant, counted from 0, but stands at position 24, because 23 is left out.
  // RemoveAccountEntry before it has 22 for both.
  KORVANE_COMMAND(SetAppForeground, 24, "set_app_foreground")
  bool is_foreground = false;
  static constexpr auto fields() { return std::tuple{field("is_foreground", &SetAppForeground::is_foreground)}; }
};
KORVANE_UNIT_COMMAND(NoteAttended, 25, "note_attended")
KORVANE_UNIT_COMMAND(ListServices, 26, "list_services")
struct SetServiceEnabled {
  KORVANE_COMMAND(SetServiceEnabled, 27, "set_service_enabled")
  supervisor::ServiceKind service = supervisor::ServiceKind::messaging;
  // The wanted state, not a toggle: sending the same command twice asks for the same result. The
  // default is false, so a command with just the service filled in asks for it to be off.
  bool enabled = false;
  static constexpr auto fields() {
    return std::tuple{field("service", &SetServiceEnabled::service), field("enabled", &SetServiceEnabled::enabled)};
  }
};

// Commands that name one peer device and nothing else.
#define KORVANE_PEER_COMMAND(Type, pos, wire_name)                                                 \
  struct Type {                                                                                    \
    KORVANE_COMMAND(Type, pos, wire_name)                                                          \
    DeviceId peer_device_id{};                                                                     \
    static constexpr auto fields() { return std::tuple{field("peer_device_id", &Type::peer_device_id)}; } \
  };
// Commands that take one boolean.
#define KORVANE_FLAG_COMMAND(Type, pos, wire_name, key_name, member_name)                  \
  struct Type {                                                                            \
    KORVANE_COMMAND(Type, pos, wire_name)                                                  \
    bool member_name = false;                                                              \
    static constexpr auto fields() { return std::tuple{field(key_name, &Type::member_name)}; } \
  };

// Expands to a complete struct with one DeviceId under the key "peer_device_id". Commands built by
// this macro share their layout but not their type, so equality and get_if do not mix them up.
KORVANE_PEER_COMMAND(StartSpeaker, 28, "start_speaker")
KORVANE_UNIT_COMMAND(StopSpeaker, 29, "stop_speaker")
KORVANE_UNIT_COMMAND(GetSpeaker, 30, "get_speaker")
KORVANE_PEER_COMMAND(OpenBluetoothSpeaker, 31, "open_bluetooth_speaker")
struct ConnectBluetoothSpeaker {
  KORVANE_COMMAND(ConnectBluetoothSpeaker, 32, "connect_bluetooth_speaker")
  DeviceId peer_device_id{};
  bool connect = false;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &ConnectBluetoothSpeaker::peer_device_id),
                      field("connect", &ConnectBluetoothSpeaker::connect)};
  }
};
struct RelayBluetoothPasskey {
  KORVANE_COMMAND(RelayBluetoothPasskey, 33, "relay_bluetooth_passkey")
  DeviceId peer_device_id{};
  uint32_t passkey = 0;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &RelayBluetoothPasskey::peer_device_id),
                      field("passkey", &RelayBluetoothPasskey::passkey)};
  }
};
// The JSON key and the C++ member are separate macro arguments, so they could differ where a key
// is not usable as an identifier. The flag starts as false, which here means that a default-made
// command does not accept.
KORVANE_FLAG_COMMAND(DecideBluetoothPairing, 34, "decide_bluetooth_pairing", "accept", accept)
KORVANE_FLAG_COMMAND(SetSpeakerFocus, 35, "set_speaker_focus", "focused", focused)

struct StartWebcam {
  KORVANE_COMMAND(StartWebcam, 36, "start_webcam")
  DeviceId peer_device_id{};
  protocol::WebcamFacing facing = protocol::WebcamFacing::front;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &StartWebcam::peer_device_id), field("facing", &StartWebcam::facing)};
  }
};
struct ShareWebcam {
  KORVANE_COMMAND(ShareWebcam, 37, "share_webcam")
  DeviceId peer_device_id{};
  protocol::WebcamFacing facing = protocol::WebcamFacing::front;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &ShareWebcam::peer_device_id), field("facing", &ShareWebcam::facing)};
  }
};
KORVANE_UNIT_COMMAND(StopWebcam, 38, "stop_webcam")
KORVANE_UNIT_COMMAND(GetWebcam, 39, "get_webcam")
struct DecideWebcamRequest {
  KORVANE_COMMAND(DecideWebcamRequest, 40, "decide_webcam_request")
  Uuid session_id{};
  // Starts as false, so an answer that was not filled in does not allow the request. The
  // session_id beside it names the request being answered, which keeps a late answer
  // distinguishable from one for a newer session.
  bool allow = false;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &DecideWebcamRequest::session_id),
                      field("allow", &DecideWebcamRequest::allow)};
  }
};
struct SwitchWebcamCamera {
  KORVANE_COMMAND(SwitchWebcamCamera, 41, "switch_webcam_camera")
  protocol::WebcamFacing facing = protocol::WebcamFacing::front;
  static constexpr auto fields() { return std::tuple{field("facing", &SwitchWebcamCamera::facing)}; }
};
struct WebcamCaptureFailed {
  // Takes the whole WebcamStopReason enumeration rather than a subset, so the type also admits
  // reasons that do not describe a capture failure, such as "user" or "declined".
  KORVANE_COMMAND(WebcamCaptureFailed, 42, "webcam_capture_failed")
  protocol::WebcamStopReason reason = protocol::WebcamStopReason::unspecified;
  static constexpr auto fields() { return std::tuple{field("reason", &WebcamCaptureFailed::reason)}; }
};
KORVANE_PEER_COMMAND(RequestMicrophone, 43, "request_microphone")
KORVANE_PEER_COMMAND(LendMicrophone, 44, "lend_microphone")
KORVANE_UNIT_COMMAND(StopMicrophone, 45, "stop_microphone")
KORVANE_UNIT_COMMAND(GetMicrophone, 46, "get_microphone")
struct DecideMicrophoneRequest {
  KORVANE_COMMAND(DecideMicrophoneRequest, 47, "decide_microphone_request")
  Uuid session_id{};
  bool allow = false;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &DecideMicrophoneRequest::session_id),
                      field("allow", &DecideMicrophoneRequest::allow)};
  }
};
struct MicrophoneCaptureFailed {
  KORVANE_COMMAND(MicrophoneCaptureFailed, 48, "microphone_capture_failed")
  protocol::MicrophoneStopReason reason = protocol::MicrophoneStopReason::unspecified;
  static constexpr auto fields() { return std::tuple{field("reason", &MicrophoneCaptureFailed::reason)}; }
};
KORVANE_FLAG_COMMAND(MicrophonePaused, 49, "microphone_paused", "paused", paused)
struct StartMirror {
  KORVANE_COMMAND(StartMirror, 50, "start_mirror")
  DeviceId peer_device_id{};
  bool control = false;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &StartMirror::peer_device_id), field("control", &StartMirror::control)};
  }
};
struct ShareMirror {
  KORVANE_COMMAND(ShareMirror, 51, "share_mirror")
  DeviceId peer_device_id{};
  bool control = false;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &ShareMirror::peer_device_id), field("control", &ShareMirror::control)};
  }
};
KORVANE_UNIT_COMMAND(StopMirror, 52, "stop_mirror")
KORVANE_UNIT_COMMAND(GetMirror, 53, "get_mirror")
struct DecideMirrorRequest {
  KORVANE_COMMAND(DecideMirrorRequest, 54, "decide_mirror_request")
  Uuid session_id{};
  bool allow = false;
  // Independent of allow as far as the type goes: all four combinations can be expressed,
  // including control without allow. Both start as false, so each permission has to be set on
  // purpose.
  bool control = false;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &DecideMirrorRequest::session_id),
                      field("allow", &DecideMirrorRequest::allow), field("control", &DecideMirrorRequest::control)};
  }
};
struct MirrorProjectionResult {
  KORVANE_COMMAND(MirrorProjectionResult, 55, "mirror_projection_result")
  Uuid session_id{};
  bool granted = false;
  // Width and height stay 0 unless they are filled in, and the type does not tie them to granted.
  // Code that reads them has to cope with 0, above all before dividing to get a scale or an aspect
  // ratio.
  uint32_t display_width = 0;
  uint32_t display_height = 0;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &MirrorProjectionResult::session_id),
                      field("granted", &MirrorProjectionResult::granted),
                      field("display_width", &MirrorProjectionResult::display_width),
                      field("display_height", &MirrorProjectionResult::display_height)};
  }
};
KORVANE_UNIT_COMMAND(DropMirrorControl, 56, "drop_mirror_control")
struct MirrorCaptureFailed {
  KORVANE_COMMAND(MirrorCaptureFailed, 57, "mirror_capture_failed")
  protocol::MirrorStopReason reason = protocol::MirrorStopReason::unspecified;
  static constexpr auto fields() { return std::tuple{field("reason", &MirrorCaptureFailed::reason)}; }
};
KORVANE_UNIT_COMMAND(ListHotspotNetworks, 58, "list_hotspot_networks")
KORVANE_UNIT_COMMAND(GetUnlock, 59, "get_unlock")
struct EnrolUnlock {
  KORVANE_COMMAND(EnrolUnlock, 60, "enrol_unlock")
  DeviceId peer_device_id{};
  // Key and proof have no fixed length in the type, so an empty vector is a possible value and
  // length checks fall to the code that handles the command.
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> proof;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &EnrolUnlock::peer_device_id),
                      field("public_key", &EnrolUnlock::public_key), field("proof", &EnrolUnlock::proof)};
  }
};
KORVANE_PEER_COMMAND(RequestUnlock, 61, "request_unlock")
struct ApproveUnlock {
  KORVANE_COMMAND(ApproveUnlock, 62, "approve_unlock")
  DeviceId peer_device_id{};
  // The nonce has a fixed 32 bytes while the signature is variable. A JSON array of another length
  // does not fit this member, whereas a signature of any length does.
  std::array<uint8_t, 32> nonce{};
  std::vector<uint8_t> signature;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &ApproveUnlock::peer_device_id), field("nonce", &ApproveUnlock::nonce),
                      field("signature", &ApproveUnlock::signature)};
  }
};
KORVANE_PEER_COMMAND(ForgetUnlock, 63, "forget_unlock")
KORVANE_UNIT_COMMAND(GetLock, 64, "get_lock")
KORVANE_PEER_COMMAND(RequestLock, 65, "request_lock")
KORVANE_UNIT_COMMAND(GetCodingSessions, 66, "get_coding_sessions")
struct AttachCoding {
  KORVANE_COMMAND(AttachCoding, 67, "attach_coding")
  DeviceId peer_device_id{};
  // Coding sessions are named by text, whereas the webcam, microphone and mirror commands name
  // theirs by a 16-byte UUID. The two kinds of identifier cannot be swapped by mistake, because
  // the types do not convert.
  std::string session_id;
  uint64_t from_offset = 0;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &AttachCoding::peer_device_id),
                      field("session_id", &AttachCoding::session_id),
                      field("from_offset", &AttachCoding::from_offset)};
  }
};
// Coding commands that name a peer and one of its sessions.
#define KORVANE_CODING_COMMAND(Type, pos, wire_name)                                                      \
  struct Type {                                                                                           \
    KORVANE_COMMAND(Type, pos, wire_name)                                                                 \
    DeviceId peer_device_id{};                                                                            \
    std::string session_id;                                                                               \
    static constexpr auto fields() {                                                                      \
      return std::tuple{field("peer_device_id", &Type::peer_device_id), field("session_id", &Type::session_id)}; \
    }                                                                                                     \
  };
// Detach, take and release share one shape: the peer and the text identifier of its session.
// ProveCodingLease and SendCodingInput start with the same two fields but add more, so they are
// written out in full.
KORVANE_CODING_COMMAND(DetachCoding, 68, "detach_coding")
KORVANE_CODING_COMMAND(TakeCodingControl, 69, "take_coding_control")
KORVANE_CODING_COMMAND(ReleaseCodingControl, 70, "release_coding_control")
#undef KORVANE_CODING_COMMAND
struct ProveCodingLease {
  KORVANE_COMMAND(ProveCodingLease, 71, "prove_coding_lease")
  DeviceId peer_device_id{};
  std::string session_id;
  std::array<uint8_t, 32> nonce{};
  std::vector<uint8_t> signature;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &ProveCodingLease::peer_device_id),
                      field("session_id", &ProveCodingLease::session_id), field("nonce", &ProveCodingLease::nonce),
                      field("signature", &ProveCodingLease::signature)};
  }
};
struct SendCodingInput {
  KORVANE_COMMAND(SendCodingInput, 72, "send_coding_input")
  DeviceId peer_device_id{};
  std::string session_id;
  // One command carries keys, a prompt or a cancellation, so the three share a single position and
  // the router cannot tell them apart by number; the handler has to look at the variant. A
  // default-made command holds CodingKeys with no bytes.
  CodingInputAction action;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &SendCodingInput::peer_device_id),
                      field("session_id", &SendCodingInput::session_id), field("action", &SendCodingInput::action)};
  }
};
struct EnrolCoding {
  KORVANE_COMMAND(EnrolCoding, 73, "enrol_coding")
  DeviceId peer_device_id{};
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> proof;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &EnrolCoding::peer_device_id),
                      field("public_key", &EnrolCoding::public_key), field("proof", &EnrolCoding::proof)};
  }
};
KORVANE_PEER_COMMAND(ForgetCoding, 74, "forget_coding")
struct LinkHotspot {
  KORVANE_COMMAND(LinkHotspot, 75, "link_hotspot")
  DeviceId peer_device_id{};
  std::string network_id;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &LinkHotspot::peer_device_id),
                      field("network_id", &LinkHotspot::network_id)};
  }
};
KORVANE_PEER_COMMAND(UnlinkHotspot, 76, "unlink_hotspot")
KORVANE_PEER_COMMAND(RequestHotspot, 77, "request_hotspot")
KORVANE_UNIT_COMMAND(GetHotspot, 78, "get_hotspot")
struct DismissHotspotRequest {
  KORVANE_COMMAND(DismissHotspotRequest, 79, "dismiss_hotspot_request")
  DeviceId peer_device_id{};
  bool silence = false;
  static constexpr auto fields() {
    return std::tuple{field("peer_device_id", &DismissHotspotRequest::peer_device_id),
                      field("silence", &DismissHotspotRequest::silence)};
  }
};
struct RestartService {
  KORVANE_COMMAND(RestartService, 80, "restart_service")
  supervisor::ServiceKind service = supervisor::ServiceKind::messaging;
  static constexpr auto fields() { return std::tuple{field("service", &RestartService::service)}; }
};
KORVANE_UNIT_COMMAND(ListPathSwitches, 81, "list_path_switches")
struct SetPathSwitch {
  KORVANE_COMMAND(SetPathSwitch, 82, "set_path_switch")
  PathSwitch path_switch = PathSwitch::lan_candidates;
  bool enabled = false;
  static constexpr auto fields() {
    // The key is "switch", but the member is called path_switch because switch is a C++ keyword.
    // Renaming the member has no effect on the JSON; renaming the key does.
    return std::tuple{field("switch", &SetPathSwitch::path_switch), field("enabled", &SetPathSwitch::enabled)};
  }
};
KORVANE_UNIT_COMMAND(ListTrustedDevices, 83, "list_trusted_devices")
struct ForgetDevice {
  KORVANE_COMMAND(ForgetDevice, 84, "forget_device")
  DeviceId device_id{};
  static constexpr auto fields() { return std::tuple{field("device_id", &ForgetDevice::device_id)}; }
};
KORVANE_UNIT_COMMAND(ListDirectConversations, 85, "list_direct_conversations")
struct CreateGroup {
  KORVANE_COMMAND(CreateGroup, 86, "create_group")
  std::string name_text;
  std::vector<DeviceId> excluded;
  static constexpr auto fields() {
    // The JSON key is "name", while the member is name_text, since name is already taken by the
    // static wire name that KORVANE_COMMAND adds. RenameGroup does the same.
    return std::tuple{field("name", &CreateGroup::name_text), field("excluded", &CreateGroup::excluded)};
  }
};
struct RenameGroup {
  KORVANE_COMMAND(RenameGroup, 87, "rename_group")
  Uuid group_id{};
  std::string name_text;
  static constexpr auto fields() {
    return std::tuple{field("group_id", &RenameGroup::group_id), field("name", &RenameGroup::name_text)};
  }
};
struct SetGroupMember {
  KORVANE_COMMAND(SetGroupMember, 88, "set_group_member")
  Uuid group_id{};
  DeviceId device_id{};
  // One command covers both directions: true for a member, false for a device that is not one. The
  // default is false, so joining has to be stated explicitly.
  bool joined = false;
  static constexpr auto fields() {
    return std::tuple{field("group_id", &SetGroupMember::group_id), field("device_id", &SetGroupMember::device_id),
                      field("joined", &SetGroupMember::joined)};
  }
};
KORVANE_UNIT_COMMAND(ListGroups, 89, "list_groups")
KORVANE_UNIT_COMMAND(ListTransfers, 90, "list_transfers")
struct ListGroupMessages {
  KORVANE_COMMAND(ListGroupMessages, 91, "list_group_messages")
  Uuid group_id{};
  static constexpr auto fields() { return std::tuple{field("group_id", &ListGroupMessages::group_id)}; }
};
struct SendGroupMessage {
  KORVANE_COMMAND(SendGroupMessage, 92, "send_group_message")
  Uuid group_id{};
  std::string body;
  static constexpr auto fields() {
    return std::tuple{field("group_id", &SendGroupMessage::group_id), field("body", &SendGroupMessage::body)};
  }
};
struct ListDirectMessages {
  KORVANE_COMMAND(ListDirectMessages, 93, "list_direct_messages")
  DirectMessageQuery query;
  static constexpr auto fields() { return std::tuple{field("query", &ListDirectMessages::query)}; }
};
struct SendDirectMessage {
  KORVANE_COMMAND(SendDirectMessage, 94, "send_direct_message")
  DirectMessageDraft draft;
  static constexpr auto fields() { return std::tuple{field("draft", &SendDirectMessage::draft)}; }
};
// Transfer commands that name one transfer.
#define KORVANE_TRANSFER_COMMAND(Type, pos, wire_name)                                          \
  struct Type {                                                                                 \
    KORVANE_COMMAND(Type, pos, wire_name)                                                       \
    Uuid transfer_id{};                                                                         \
    static constexpr auto fields() { return std::tuple{field("transfer_id", &Type::transfer_id)}; } \
  };
// Cancel, dismiss and withdraw carry the same single UUID, so what is to happen to the transfer is
// told by the command's type and position alone.
KORVANE_TRANSFER_COMMAND(CancelTransfer, 95, "cancel_transfer")
KORVANE_TRANSFER_COMMAND(DismissTransfer, 96, "dismiss_transfer")
struct OfferFile {
  // Names the file by path and not by content, so the command stays small whatever the file's
  // size, and the path has to make sense to the process that runs the core. It has no transfer
  // identifier, unlike AcceptFileOffer, which answers for one given transfer.
  KORVANE_COMMAND(OfferFile, 97, "offer_file")
  std::string source_path;
  std::vector<DeviceId> recipients;
  static constexpr auto fields() {
    return std::tuple{field("source_path", &OfferFile::source_path), field("recipients", &OfferFile::recipients)};
  }
};
struct PostClipboardImage {
  KORVANE_COMMAND(PostClipboardImage, 98, "post_clipboard_image")
  std::string source_path;
  static constexpr auto fields() { return std::tuple{field("source_path", &PostClipboardImage::source_path)}; }
};
struct AcceptFileOffer {
  KORVANE_COMMAND(AcceptFileOffer, 99, "accept_file_offer")
  Uuid transfer_id{};
  std::string destination_directory;
  static constexpr auto fields() {
    return std::tuple{field("transfer_id", &AcceptFileOffer::transfer_id),
                      field("destination_directory", &AcceptFileOffer::destination_directory)};
  }
};
KORVANE_TRANSFER_COMMAND(WithdrawFileOffer, 100, "withdraw_file_offer")
KORVANE_UNIT_COMMAND(Panic, 101, "panic")
KORVANE_UNIT_COMMAND(CompletePlatformPanic, 102, "complete_platform_panic")
KORVANE_UNIT_COMMAND(Shutdown, 103, "shutdown")

#undef KORVANE_TRANSFER_COMMAND
#undef KORVANE_FLAG_COMMAND
#undef KORVANE_PEER_COMMAND
#undef KORVANE_COMMAND
#undef KORVANE_UNIT_COMMAND

}  // namespace cmd

using CommandKind = std::variant<
    cmd::Initialize, cmd::QueueEnvelope, cmd::ReceiveEnvelope, cmd::CreatePairingInvite, cmd::AcceptPairingInvite,
    cmd::DecidePairing, cmd::CancelPairing, cmd::ChangeCapability, cmd::PostClipboard, cmd::ListClipboard,
    cmd::DeleteClipboardEntry, cmd::SetDeviceDefaults, cmd::SetDevicePower, cmd::SetDeviceLabel, cmd::DescribeDevice,
    cmd::NetworkGoogleBegin, cmd::NetworkGoogleFinish, cmd::NetworkSignOut, cmd::GetNetworkAccount,
    cmd::JoinAccountDevices, cmd::RemoveAccountDevice, cmd::ListAccountDevices, cmd::RemoveAccountEntry,
    cmd::SetAppForeground, cmd::NoteAttended, cmd::ListServices, cmd::SetServiceEnabled, cmd::StartSpeaker,
    cmd::StopSpeaker, cmd::GetSpeaker, cmd::OpenBluetoothSpeaker, cmd::ConnectBluetoothSpeaker,
    cmd::RelayBluetoothPasskey, cmd::DecideBluetoothPairing, cmd::SetSpeakerFocus, cmd::StartWebcam,
    cmd::ShareWebcam, cmd::StopWebcam, cmd::GetWebcam, cmd::DecideWebcamRequest, cmd::SwitchWebcamCamera,
    cmd::WebcamCaptureFailed, cmd::RequestMicrophone, cmd::LendMicrophone, cmd::StopMicrophone, cmd::GetMicrophone,
    cmd::DecideMicrophoneRequest, cmd::MicrophoneCaptureFailed, cmd::MicrophonePaused, cmd::StartMirror,
    cmd::ShareMirror, cmd::StopMirror, cmd::GetMirror, cmd::DecideMirrorRequest, cmd::MirrorProjectionResult,
    cmd::DropMirrorControl, cmd::MirrorCaptureFailed, cmd::ListHotspotNetworks, cmd::GetUnlock, cmd::EnrolUnlock,
    cmd::RequestUnlock, cmd::ApproveUnlock, cmd::ForgetUnlock, cmd::GetLock, cmd::RequestLock,
    cmd::GetCodingSessions, cmd::AttachCoding, cmd::DetachCoding, cmd::TakeCodingControl, cmd::ReleaseCodingControl,
    cmd::ProveCodingLease, cmd::SendCodingInput, cmd::EnrolCoding, cmd::ForgetCoding, cmd::LinkHotspot,
    cmd::UnlinkHotspot, cmd::RequestHotspot, cmd::GetHotspot, cmd::DismissHotspotRequest, cmd::RestartService,
    cmd::ListPathSwitches, cmd::SetPathSwitch, cmd::ListTrustedDevices, cmd::ForgetDevice,
    cmd::ListDirectConversations, cmd::CreateGroup, cmd::RenameGroup, cmd::SetGroupMember, cmd::ListGroups,
    cmd::ListTransfers, cmd::ListGroupMessages, cmd::SendGroupMessage, cmd::ListDirectMessages,
    cmd::SendDirectMessage, cmd::CancelTransfer, cmd::DismissTransfer, cmd::OfferFile, cmd::PostClipboardImage,
    cmd::AcceptFileOffer, cmd::WithdrawFileOffer, cmd::Panic, cmd::CompletePlatformPanic, cmd::Shutdown>;

// This equals kLastCommandPosition by coincidence of the gap: positions 0 to 103 are 104 numbers,
// less the unused one. A table indexed by position therefore needs kLastCommandPosition + 1 = 104
// slots, not kCommandKinds.
inline constexpr size_t kCommandKinds = std::variant_size_v<CommandKind>;  // 103
inline constexpr uint8_t kUnusedCommandPosition = 23;
inline constexpr uint8_t kLastCommandPosition = 103;

// The declaration position of the kind at variant index i (position 23 is skipped).
constexpr uint8_t command_position_of_index(size_t i) {
  // Index 22 gives 22, index 23 gives 24 and the last index, 102, gives 103. Going the other way,
  // a position above 23 lies at index position - 1. The cast loses nothing for the 103 kinds,
  // since the results stay below 256.
  return static_cast<uint8_t>(i < kUnusedCommandPosition ? i : i + 1);
}

namespace detail {
// Runs at compile time. The index sequence expands to one comparison per alternative, joined by
// &&, so a single kind out of place makes the whole result false.
template <size_t... I>
constexpr bool positions_in_order(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, CommandKind>::position == command_position_of_index(I)) && ...);
}
}  // namespace detail
// A deliberate tripwire for adding or removing a kind. A new command at the end would get index
// 103 and position 104, so this number, kLastCommandPosition and the variant list have to change
// together.
static_assert(kCommandKinds == 103);
// Catches a swapped, repeated or mistyped position, and a kind listed in the wrong place in
// CommandKind. It does not look at wire names, so two commands with the same name would still
// compile.
static_assert(detail::positions_in_order(std::make_index_sequence<kCommandKinds>{}),
              "every kind stands at its declaration position");

// Wraps the variant in a named class, so that other code can pass commands around as one type. The
// conversions between a command struct, its position and its name go through here, and they depend
// on the variant order checked just above.
struct CoreCommand {
  CommandKind kind;

  // The special members are compiled once, in command_values.cpp (see CoreEvent).
  CoreCommand();
  CoreCommand(const CoreCommand&);
  // The noexcept matters to containers: std::vector moves its elements when it grows if the move
  // cannot throw, and otherwise copies them, which for commands with strings and byte lists means
  // fresh allocations.
  CoreCommand(CoreCommand&&) noexcept;
  CoreCommand& operator=(const CoreCommand&);
  CoreCommand& operator=(CoreCommand&&) noexcept;
  ~CoreCommand();
  // Accepts whatever can build a CommandKind, so a function taking a CoreCommand can be called
  // with cmd::Panic{} directly. The first condition keeps the template out of overload resolution
  // for CoreCommand arguments, leaving those to the copy and move constructors; a non-const lvalue
  // would otherwise match C&& more closely than const CoreCommand&.
  template <class C, std::enable_if_t<!std::is_same_v<std::decay_t<C>, CoreCommand> &&
                                          std::is_constructible_v<CommandKind, C&&>,
                                      int> = 0>
  CoreCommand(C&& c) : kind(std::forward<C>(c)) {}  // NOLINT(implicit)

  // The declaration position, 0 to 103: what the router routes by.
  uint8_t declaration_index() const { return command_position_of_index(kind.index()); }
  std::string_view name() const;
  // The command-name matcher: the position of the kind named exactly `name` (already unescaped).
  static std::optional<uint8_t> match_name(std::string_view name);

  // Gives null when the command holds another kind, so the result has to be tested before use. The
  // pointer refers into this object and ends with it, or when another kind is assigned. C must be
  // one of the types in CommandKind, or the call does not compile.
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&kind);
  }
  friend bool operator==(const CoreCommand&, const CoreCommand&);
};

// The command-name matcher: the position of the kind whose wire name equals `name` exactly.
std::optional<uint8_t> command_position(std::string_view name);
// The wire name at a declaration position ("" for 23 and beyond 103).
std::string_view command_name(uint8_t position);
// A command of the kind at `position` with every field at its default; nothing for 23 and
// beyond 103.
std::optional<CoreCommand> default_command(uint8_t position);

// Declaration positions of the commands the runtime itself refers to.
namespace command_index {
// Taken from the structs and not typed in again, so a renumbered command carries its constant
// along. These are positions, not variant indices: restart_service is 80 although RestartService
// sits at index 79, so compare them with declaration_index() and not with kind.index().
inline constexpr uint8_t initialize = cmd::Initialize::position;
inline constexpr uint8_t set_app_foreground = cmd::SetAppForeground::position;
inline constexpr uint8_t note_attended = cmd::NoteAttended::position;
inline constexpr uint8_t list_services = cmd::ListServices::position;
inline constexpr uint8_t set_service_enabled = cmd::SetServiceEnabled::position;
inline constexpr uint8_t restart_service = cmd::RestartService::position;
inline constexpr uint8_t send_direct_message = cmd::SendDirectMessage::position;
inline constexpr uint8_t create_group = cmd::CreateGroup::position;
// The highest position, equal to kLastCommandPosition while Shutdown stays the last kind.
inline constexpr uint8_t shutdown = cmd::Shutdown::position;
}  // namespace command_index

}  // namespace korvane::core
