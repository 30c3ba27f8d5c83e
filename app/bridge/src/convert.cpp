/*
 * Flattens core events into the one record type of the bridge. A visitor picks the convert
 * overload for the event, which starts from a simple event of some outer kind and fills in one
 * payload: a typed record, raw bytes or ready-made JSON text. On the way ids become their
 * canonical text, enum values become names through tables, and many unset optionals become empty
 * text. Several events share an outer kind and are told apart by a number or flag inside the
 * payload, so a reader must look at both. The functions keep no state, and each result depends on
 * its event alone.
 */
#include "convert.hpp"

#include "short_code.hpp"

#include <korvane/daemon/event_json.hpp>
#include <korvane/daemon/event_names.hpp>
#include <korvane/protocol/application.hpp>
#include <korvane/protocol/device_id.hpp>

#include <map>
#include <string_view>
#include <type_traits>

namespace korvane::bridge {

// Gives the usual lower-case form of 8, 4, 4, 4 and 12 digits.
std::string uuid_text(const core::Uuid& u) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  // Thirty-two digits for the 16 bytes plus four hyphens.
  t.reserve(36);
  for (size_t i = 0; i < u.size(); ++i) {
    // The test counts bytes, not characters: a hyphen before byte 4 falls after eight digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) t.push_back('-');
    // The high half comes first: 0x3c gives 3, then c.
    t.push_back(hex[u[i] >> 4]);
    t.push_back(hex[u[i] & 15]);
  }
  return t;
}

// Builds a JSON object in the iteration order of the record. Keys are escaped here, but values
// must already be JSON, as the json_value helpers make them. An empty record gives a pair of
// braces.
std::string record_text(const Record& record) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : record) {
    if (!first) out.push_back(',');
    first = false;
    daemon::write_json_string(key, out);
    out.push_back(':');
    // Appended as it stands: a plain text passed without json_value::text would lack its quotes
    // and break the object.
    out.append(value);
  }
  out.push_back('}');
  return out;
}

namespace json_value {
std::string text(std::string_view t) {
  std::string out;
  daemon::write_json_string(t, out);
  return out;
}
// An absent text becomes the JSON literal null without quotes, which a reader can tell from an
// empty text.
std::string opt_text(const std::optional<std::string>& t) { return t ? text(*t) : std::string("null"); }
std::string boolean(bool b) { return b ? "true" : "false"; }
std::string number(uint64_t n) { return std::to_string(n); }
// Bytes become an array of decimal numbers, not hex or base64: 0x00 and 0xff give [0,255], and no
// bytes give [].
std::string numbers(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
  return out;
}
// The same layout for 64-bit values, written with all their digits.
std::string numbers(const std::vector<uint64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(values[i]);
  }
  out.push_back(']');
  return out;
}
}  // namespace json_value

// The device id is given twice, in full and as a short code derived from it.
BridgeDevice device_entry(const core::RawSummary& s) {
  BridgeDevice d;
  d.contact_id = uuid_text(s.contact_id);
  d.device_id = protocol::device_id_text(s.device_id);
  d.short_code = device_short_code(s.device_id);
  d.device_label = s.device_label;
  d.device_platform = platform_text(s.device_platform);
  d.paired_at_ms = s.paired_at_ms;
  using Info = core::EnumInfo<protocol::Capability>;
  // What is stored is the capability's position in the enum's table, not its enum value, and it is
  // narrowed to one byte. Both directions are numbered in the same way.
  for (auto c : s.inbound_capabilities) d.inbound_capabilities.push_back(static_cast<uint8_t>(Info::position(c)));
  for (auto c : s.outbound_capabilities) d.outbound_capabilities.push_back(static_cast<uint8_t>(Info::position(c)));
  return d;
}

// Maps the number by position: 2 gives android, while 0 and anything from 4 up give unknown. These
// names are lower-case, unlike the platform names plan_call puts into a command.
std::string platform_text(uint8_t platform) {
  static constexpr std::string_view names[] = {"unknown", "linux", "android", "windows"};
  return platform < std::size(names) ? std::string(names[platform]) : std::string("unknown");
}

namespace {

namespace ev = core::events;
namespace dn = daemon::event_names;
using K = BridgeEventKind;
using core::DeviceId;

// The bridge's own names where they differ from the event JSON's.
constexpr std::string_view kPresenceText[] = {"active", "idle", "locked", "background"};
// The numeric value of the core's enum is the index, so the order here has to follow that enum. A
// swapped pair would show the wrong route without any error.
constexpr std::string_view kReachText[] = {"local_network", "tailnet",  "direct",          "relayed",    "connecting",
                                           "local_only",    "no_tailnet_here", "no_network_here", "unreachable"};

// These numbers leave the bridge as plain integers in the transfer payload, so they are written
// out and must stay as they are; a new kind takes a new number.
enum class TransferKind : int32_t {
  FileOfferReceived = 0, FileTransferProgress = 1, FileTransferCompleted = 2, FileTransferFailed = 3,
  TransfersSnapshot = 4, FileChunkServed = 5, FileTransferCancelled = 6, FileOfferReleased = 7,
  ClipboardImageOffered = 8,
};
// The same rule holds for the pairing payload, which also carries the trusted device and
// reachability lists.
enum class PairingKind : int32_t {
  PairingInviteReady = 0, PairingStateChanged = 1, PairingSasReady = 2, PairingCompleted = 3, PairingFailed = 4,
  TrustedDevicesSnapshot = 5, ReachabilitySnapshot = 6, PairingJoinRequested = 7,
};

// A value's name, or the empty text for a value outside the table.
template <size_t N, class E>
std::string name_of(const std::string_view (&names)[N], E v) {
  // The cast turns a negative value into a very large one, so the single comparison covers both
  // ends of the table.
  auto i = static_cast<size_t>(v);
  return i < N ? std::string(names[i]) : std::string();
}
// A reason's name; "unavailable" when it has none.
template <size_t N, class E>
std::string reason_text(const std::string_view (&names)[N], E v) {
  // For places where an empty text would leave the reader without any reason to show.
  auto name = name_of(names, v);
  return name.empty() ? std::string("unavailable") : name;
}

std::string device(const DeviceId& id) { return protocol::device_id_text(id); }

template <class P, class R, size_t NP, size_t NR>
void media_state(const core::MediaState<P, R>& s, const std::string_view (&phases)[NP],
                 const std::string_view (&reasons)[NR], std::string& state, std::string& reason) {
  // Phase and reason come from two tables of the same media kind. A phase outside its table gives
  // an empty state.
  state = name_of(phases, s.phase);
  // Only the last phase in the table carries a reason; with four names that is phase 3. The reason
  // is blank in the other phases, so a stale one is not shown, and a phase appended to a table
  // would take over this role.
  reason = static_cast<size_t>(s.phase) == NP - 1 ? name_of(reasons, s.reason) : std::string();
}
template <size_t N, class R>
std::string role_text(const std::string_view (&names)[N], const std::optional<R>& role) {
  // Works for any optional enum with a name table; the webcam's facing goes through it too.
  return role ? name_of(names, *role) : std::string();
}
BridgeStats stats(const core::VideoStats& s) {
  // Filled by position, so the order must match the field order of BridgeStats; two swapped
  // numbers could still compile.
  return {s.frames, s.fps, s.kbps, s.width, s.height, s.dropped, s.lag_ms};
}

// An idle view has no role, peer or session, and each of these then becomes an empty text. A
// reader tests for empty, not for null.
BridgeMirror mirror_record(const core::MirrorView& v) {
  BridgeMirror m;
  media_state(v.state, dn::kMirrorPhase, dn::kMirrorStop, m.state, m.reason);
  m.role = role_text(dn::kMirrorRole, v.role);
  m.peer_device_id = v.peer_device_id ? device(*v.peer_device_id) : std::string();
  m.session_id = v.session_id ? uuid_text(*v.session_id) : std::string();
  m.wants_control = v.wants_control;
  m.control = v.control;
  m.input_locked = v.input.locked;
  m.input_typing = v.input.typing;
  m.stats = stats(v.stats);
  return m;
}
BridgeWebcam webcam_record(const core::WebcamView& v) {
  BridgeWebcam m;
  media_state(v.state, dn::kWebcamPhase, dn::kWebcamStop, m.state, m.reason);
  m.role = role_text(dn::kWebcamRole, v.role);
  m.peer_device_id = v.peer_device_id ? device(*v.peer_device_id) : std::string();
  m.session_id = v.session_id ? uuid_text(*v.session_id) : std::string();
  m.facing = role_text(dn::kFacing, v.facing);
  m.stats = stats(v.stats);
  return m;
}
// Has no session id, unlike the mirror and webcam records, and takes three audio figures in place
// of the video statistics.
BridgeSpeaker speaker_record(const core::SpeakerView& v) {
  BridgeSpeaker m;
  media_state(v.state, dn::kSpeakerPhase, dn::kSpeakerStop, m.state, m.reason);
  m.role = role_text(dn::kSpeakerRole, v.role);
  m.peer_device_id = v.peer_device_id ? device(*v.peer_device_id) : std::string();
  m.frames = v.stats.frames;
  m.depth_ms = v.stats.depth_ms;
  m.underruns = v.stats.underruns;
  return m;
}
BridgeBluetoothSpeaker bluetooth_speaker_record(const core::BluetoothSpeakerView& v) {
  BridgeBluetoothSpeaker m;
  // The peer is required in this view, so it needs no empty fallback; the adapter address is
  // optional and does.
  m.peer_device_id = device(v.peer_device_id);
  m.state = name_of(dn::kBluetooth, v.state);
  m.window_closes_at_ms = v.window_closes_at_ms;
  m.adapter_address = v.adapter_address.value_or(std::string());
  m.confirm_passkey = v.confirm_passkey;
  return m;
}

BridgeServiceEntry service_entry(const supervisor::ServiceView& v) {
  BridgeServiceEntry e;
  e.name = name_of(dn::kServiceKind, v.service);
  e.enabled = v.enabled;
  e.status = name_of(dn::kServiceStatus, v.status.state);
  // The attempt number is read only while the service is restarting. In any other state the count
  // is 0, even if the view still holds a number.
  e.restarts = v.status.state == supervisor::StatusView::State::restarting ? v.status.attempt : 0;
  return e;
}
// Borrows the service record so that switches and services share one payload. A switch has no
// process state, so its status follows from enabled alone, and its restart count is 0.
BridgeServiceEntry path_switch_entry(const core::PathSwitchView& v) {
  return {name_of(dn::kSwitch, v.path_switch), v.enabled, v.enabled ? "running" : "disabled", 0};
}
BridgeClipboardEntry clipboard_entry(const core::ClipboardEntryView& v) {
  return {uuid_text(v.post_id), device(v.origin_device_id), v.is_local, v.text, v.created_at_ms, v.expires_at_ms};
}
BridgeMessage message_entry(const core::DirectMessageView& v) {
  BridgeMessage m;
  m.message_id = uuid_text(v.message.message_id);
  m.conversation_id = uuid_text(v.message.conversation_id);
  m.sender_device_id = device(v.message.sender);
  m.created_at_ms = v.message.created_at_ms;
  m.body = v.message.body;
  m.direction = name_of(dn::kDirection, v.direction);
  // Only the kind of the delivery state is carried; other details of it stay behind.
  m.delivery_state = name_of(dn::kDelivery, v.delivery_state.kind);
  return m;
}
BridgeTransferEntry transfer_entry(const core::FileTransferView& v) {
  return {uuid_text(v.transfer_id), device(v.origin_device_id), v.file_name, v.size_bytes, v.transferred_bytes,
          name_of(dn::kTransferState, v.state), v.landed_path};
}
BridgeReachability reachability_entry(const core::PeerReachability& v) {
  BridgeReachability r;
  r.device_id = device(v.device_id);
  // Without presence the state, battery, charging and metered fields keep the defaults of the
  // record.
  if (v.presence) {
    r.presence_state = name_of(kPresenceText, v.presence->state);
    // The battery level is set only when the peer reported one, so an unknown level is not
    // mistaken for zero.
    if (v.presence->battery_percent) r.battery_percent = *v.presence->battery_percent;
    r.charging = v.presence->charging;
    r.metered = v.presence->metered;
  }
  if (v.reachable_at) {
    // In the canonical form the daemon's JSON gives it, so that both modes show the same text.
    auto ip = protocol::parse_ip(v.reachable_at->address);
    // An address that does not parse is passed on as it came, so it is still shown.
    r.address = ip ? protocol::ip_text(*ip) : v.reachable_at->address;
    r.port = static_cast<uint16_t>(v.reachable_at->port);
  }
  // Set whether or not there is presence or an address, since this is the field that explains an
  // unreachable peer.
  r.reach = name_of(kReachText, v.reach);
  return r;
}
BridgeGroup group_entry(const core::GroupRecordV1& g) {
  BridgeGroup b;
  b.group_id = uuid_text(g.group_id);
  b.name = g.name;
  b.created_at_ms = g.created_at_ms;
  // Splits the members into two lists in their given order. Any state other than joined counts as
  // removed, which would include a state added later.
  for (const auto& m : g.members) {
    (m.state == protocol::GroupMemberState::joined ? b.joined_members : b.removed_members).push_back(device(m.device));
  }
  return b;
}
BridgeGroupMessage group_message_entry(const core::GroupMessageV1& m) {
  return {uuid_text(m.message_id), uuid_text(m.group_id), device(m.sender), m.created_at_ms, m.body};
}
BridgeConversationSummary conversation_summary(const core::DirectConversationSummary& c) {
  return {uuid_text(c.conversation_id), device(c.peer_device_id), name_of(dn::kConversation, c.state), c.updated_at_ms};
}

template <class T, class F>
auto each(const std::vector<T>& items, F&& f) {
  // The element type is whatever the function returns, without reference or const. The call inside
  // decltype is never run, so an empty input is fine and gives an empty result.
  std::vector<std::decay_t<decltype(f(items.front()))>> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(f(item));
  return out;
}

// ---- builders ----

template <class F>
BridgeEvent transfer_event(TransferKind kind, F&& fill) {
  // The outer kind is the same for all transfer events, whatever happened; the real kind is the
  // number in the payload. A reader that looks only at the outer kind would take a failure for a
  // new offer.
  BridgeEvent e = simple_event(K::FileOfferReceived);
  BridgeTransfer t;
  t.kind = static_cast<int32_t>(kind);
  // Set before the callback runs, so a conversion that knows nothing about the remaining time
  // needs no line for it, and one that does can overwrite it.
  t.eta = "unknown";
  fill(t);
  e.transfer = std::move(t);
  return e;
}
template <class F>
BridgeEvent pairing_event(PairingKind kind, F&& fill) {
  // As with transfers, the outer kind is fixed and the payload's number tells invites, failures
  // and device lists apart.
  BridgeEvent e = simple_event(K::PairingInviteReady);
  BridgePairing p;
  p.kind = static_cast<int32_t>(kind);
  fill(p);
  e.pairing = std::move(p);
  return e;
}
// The snapshot flag tells the reader whether the entries are the full list or only the entry that
// changed.
BridgeEvent service_event(K kind, bool snapshot, std::vector<BridgeServiceEntry> entries) {
  BridgeEvent e = simple_event(kind);
  e.services = BridgeServices{snapshot, std::move(entries)};
  return e;
}
// Sets the peer and session only; the caller adds bytes or JSON where the event has them.
BridgeCoding coding_record(const DeviceId& peer, std::string session) {
  return {device(peer), std::move(session), {}, {}};
}
BridgeEvent coding_event(K kind, std::string text, BridgeCoding coding) {
  BridgeEvent e = simple_event(kind, std::move(text));
  e.coding = std::move(coding);
  return e;
}
// The number says which part is filled: 0 for the list of conversations, 1 for the messages of one
// conversation, 2 for a single changed message.
BridgeEvent conversations_event(int32_t kind, std::string conversation_id,
                                std::vector<BridgeConversationSummary> conversations, std::vector<BridgeMessage> messages) {
  BridgeEvent e = simple_event(K::DirectConversationsSnapshot);
  e.conversations = BridgeConversations{kind, std::move(conversation_id), std::move(conversations), std::move(messages)};
  return e;
}
template <class V>
std::string view_text(const V& v) {
  std::string out;
  // Uses the daemon's own encoder, so this text cannot drift from the JSON the daemon writes for
  // the same view.
  daemon::encode_view(v, out);
  return out;
}
template <class V>
std::string views_text(const std::vector<V>& v) {
  std::string out;
  daemon::encode_views(v, out);
  return out;
}

// The text names the case, and the seconds are set only where they mean something: 90 seconds left
// gives "seconds" with 90, a finished transfer gives "complete" with 0. For unknown and stalled
// the seconds stay untouched.
void eta_fields(const core::TransferEta& eta, BridgeTransfer& t) {
  using EK = core::TransferEta::Kind;
  switch (eta.kind) {
    case EK::unknown: t.eta = "unknown"; break;
    case EK::stalled: t.eta = "stalled"; break;
    case EK::complete:
      t.eta = "complete";
      t.eta_seconds = 0;
      break;
    case EK::remaining_seconds:
      t.eta = "seconds";
      t.eta_seconds = eta.seconds;
      break;
  }
}

// ---- one conversion per event ----

BridgeEvent convert(const ev::FileOfferReceived& e) {
  return transfer_event(TransferKind::FileOfferReceived, [&](BridgeTransfer& t) {
    t.transfer_id = uuid_text(e.transfer_id);
    t.origin_device_id = device(e.origin_device_id);
    t.file_name = e.file_name;
    t.total_bytes = e.size_bytes;
  });
}
BridgeEvent convert(const ev::FileTransferProgress& e) {
  return transfer_event(TransferKind::FileTransferProgress, [&](BridgeTransfer& t) {
    t.transfer_id = uuid_text(e.transfer_id);
    t.transferred_bytes = e.transferred_bytes;
    t.total_bytes = e.total_bytes;
    t.bytes_per_second = e.bytes_per_second;
    eta_fields(e.eta, t);
  });
}
BridgeEvent convert(const ev::FileTransferCompleted& e) {
  return transfer_event(TransferKind::FileTransferCompleted, [&](BridgeTransfer& t) {
    t.transfer_id = uuid_text(e.transfer_id);
    // The file name field holds the path of the finished file here, whereas an offer puts the bare
    // file name there.
    t.file_name = e.path;
    t.eta = "complete";
    t.eta_seconds = 0;
  });
}
BridgeEvent convert(const ev::TransfersSnapshot& e) {
  return transfer_event(TransferKind::TransfersSnapshot,
                        [&](BridgeTransfer& t) { t.transfers = each(e.transfers, transfer_entry); });
}
BridgeEvent convert(const ev::FileTransferFailed& e) {
  // Only the id is carried, so a reader needs the earlier events of the transfer to show its name.
  return transfer_event(TransferKind::FileTransferFailed, [&](BridgeTransfer& t) { t.transfer_id = uuid_text(e.transfer_id); });
}
BridgeEvent convert(const ev::FileTransferCancelled& e) {
  return transfer_event(TransferKind::FileTransferCancelled,
                        [&](BridgeTransfer& t) { t.transfer_id = uuid_text(e.transfer_id); });
}
BridgeEvent convert(const ev::FileChunkServed& e) {
  return transfer_event(TransferKind::FileChunkServed, [&](BridgeTransfer& t) {
    t.transfer_id = uuid_text(e.transfer_id);
    // The sending side reuses the fields of the receiving side's progress; the payload kind tells
    // which direction is meant.
    t.transferred_bytes = e.served_bytes;
    t.total_bytes = e.total_bytes;
    t.bytes_per_second = e.bytes_per_second;
    // Without an estimate the builder's "unknown" stands.
    if (e.eta) eta_fields(*e.eta, t);
  });
}
BridgeEvent convert(const ev::FileOfferReleased& e) {
  return transfer_event(TransferKind::FileOfferReleased, [&](BridgeTransfer& t) {
    t.transfer_id = uuid_text(e.transfer_id);
    // Holds the source path, or an empty text when the event has none.
    t.file_name = e.source_path.value_or(std::string());
  });
}
BridgeEvent convert(const ev::ServicesSnapshot& e) {
  return service_event(K::ServicesSnapshot, true, each(e.services, service_entry));
}
BridgeEvent convert(const ev::PathSwitchesSnapshot& e) {
  return service_event(K::PathSwitchesSnapshot, true, each(e.switches, path_switch_entry));
}
BridgeEvent convert(const ev::ServiceChanged& e) {
  // One changed service travels under the outer kind of the full list. The false flag keeps the
  // reader from replacing its list with this single entry.
  return service_event(K::ServicesSnapshot, false, {service_entry(e.service)});
}
BridgeEvent convert(const ev::SpeakerChanged& e) {
  BridgeEvent b = simple_event(K::SpeakerChanged);
  b.speaker = speaker_record(e.view);
  return b;
}
BridgeEvent convert(const ev::BluetoothSpeakerChanged& e) {
  BridgeEvent b = simple_event(K::BluetoothSpeakerChanged);
  b.bluetooth_speaker = bluetooth_speaker_record(e.view);
  return b;
}
BridgeEvent convert(const ev::SpeakerOutputSilent& e) { return simple_event(K::SpeakerOutputSilent, device(e.peer_device_id)); }
BridgeEvent convert(const ev::WebcamChanged& e) {
  BridgeEvent b = simple_event(K::WebcamChanged);
  b.webcam = webcam_record(e.view);
  return b;
}
BridgeEvent convert(const ev::WebcamSinkChanged& e) { return simple_event(K::WebcamSinkChanged, name_of(dn::kSink, e.status)); }
// The microphone view goes out as JSON in the event's text, while the speaker, webcam and mirror
// have typed records.
BridgeEvent convert(const ev::MicrophoneChanged& e) { return simple_event(K::MicrophoneChanged, view_text(e.view)); }
BridgeEvent convert(const ev::MicrophoneSinkChanged& e) {
  return simple_event(K::MicrophoneSinkChanged, name_of(dn::kSink, e.status));
}
BridgeEvent convert(const ev::MirrorChanged& e) {
  BridgeEvent b = simple_event(K::MirrorChanged);
  b.mirror = mirror_record(e.view);
  return b;
}
BridgeEvent convert(const ev::MirrorViewerChanged& e) {
  return simple_event(K::MirrorViewerChanged, name_of(dn::kViewer, e.status));
}
BridgeEvent convert(const ev::UnlockChanged& e) {
  BridgeEvent b = simple_event(K::UnlockChanged);
  b.unlock_json = view_text(e.view);
  return b;
}
BridgeEvent convert(const ev::UnlockSignRequested& e) {
  using namespace json_value;
  BridgeEvent b = simple_event(K::UnlockSignRequested);
  // A missing tag becomes JSON null. Nonce and statement are number arrays, so the signer gets the
  // exact bytes back after parsing.
  b.unlock_json = record_text({{"nearby", e.nearby_tag ? numbers(*e.nearby_tag) : std::string("null")},
                               {"nonce", numbers(e.nonce)},
                               {"peer", text(device(e.peer_device_id))},
                               {"statement", numbers(e.statement)}});
  return b;
}
BridgeEvent convert(const ev::UnlockKeyForgotten& e) {
  BridgeEvent b = simple_event(K::UnlockKeyForgotten);
  b.unlock_json = record_text({{"peer", json_value::text(device(e.peer_device_id))}});
  return b;
}
BridgeEvent convert(const ev::SessionLockChanged& e) { return simple_event(K::SessionLockChanged, views_text(e.views)); }
BridgeEvent convert(const ev::LockedByPeer& e) { return simple_event(K::LockedByPeer, device(e.peer_device_id)); }
BridgeEvent convert(const ev::CodingSessionsChanged& e) {
  // The list covers sessions across devices, so the peer and session fields stay empty and the
  // whole list is in the JSON text.
  return coding_event(K::CodingSessionsChanged, {}, BridgeCoding{{}, {}, {}, views_text(e.sessions)});
}
BridgeEvent convert(const ev::CodingViewChanged& e) {
  using namespace json_value;
  BridgeCoding c = coding_record(e.peer_device_id, e.session_id);
  // The peer and session are already in the record, so the JSON holds only the remaining fields of
  // the view.
  c.json = record_text({{"controlling", boolean(e.controlling)},
                        {"held", numbers(e.held)},
                        {"lease_until_ms", number(e.lease_until_ms)},
                        {"state", text(name_of(dn::kCodingView, e.state))}});
  return coding_event(K::CodingViewChanged, {}, std::move(c));
}
BridgeEvent convert(const ev::CodingOutput& e) {
  BridgeCoding c = coding_record(e.peer_device_id, e.session_id);
  // Terminal output is passed as raw bytes, since a chunk need not end on a character boundary and
  // need not be valid text.
  c.bytes = e.bytes;
  return coding_event(K::CodingOutput, {}, std::move(c));
}
BridgeEvent convert(const ev::CodingSnapshot& e) {
  BridgeCoding c = coding_record(e.peer_device_id, e.session_id);
  // The screen uses the same field as output chunks; only the outer kind says that it is a
  // snapshot.
  c.bytes = e.screen;
  return coding_event(K::CodingSnapshot, {}, std::move(c));
}
BridgeEvent convert(const ev::CodingAttention& e) {
  using namespace json_value;
  BridgeCoding c = coding_record(e.peer_device_id, e.session_id);
  c.json = record_text(
      {{"folder", text(e.folder)}, {"text", text(e.text)}, {"tool_name", text(e.tool_name)}, {"urgent", boolean(e.urgent)}});
  return coding_event(K::CodingAttention, {}, std::move(c));
}
BridgeEvent convert(const ev::CodingSignRequested& e) {
  BridgeCoding c = coding_record(e.peer_device_id, e.session_id);
  // The statement goes into the byte field and the nonce into the JSON, so that the two cannot be
  // confused.
  c.bytes = e.statement;
  c.json = record_text({{"nonce", json_value::numbers(e.nonce)}});
  return coding_event(K::CodingSignRequested, {}, std::move(c));
}
BridgeEvent convert(const ev::CodingControlTaken& e) {
  return coding_event(K::CodingControlTaken, {}, coding_record(e.peer_device_id, e.session_id));
}
BridgeEvent convert(const ev::CodingControlRefused& e) {
  // An outcome without a name is reported as "unavailable", so a refusal always has a reason text.
  return coding_event(K::CodingControlRefused, reason_text(dn::kCodingOutcome, e.outcome),
                      coding_record(e.peer_device_id, e.session_id));
}
BridgeEvent convert(const ev::CodingEnrolled& e) {
  // Enrolment concerns the device and not one session, so the session id is empty.
  return coding_event(K::CodingEnrolled, e.enrolled ? "enrolled" : "forgotten", coding_record(e.peer_device_id, {}));
}
BridgeEvent convert(const ev::HotspotChanged& e) {
  BridgeEvent b = simple_event(K::HotspotChanged);
  b.hotspot_json = view_text(e.view);
  return b;
}
BridgeEvent convert(const ev::HotspotNetworks& e) {
  BridgeEvent b = simple_event(K::HotspotNetworks);
  b.hotspot_json = views_text(e.networks);
  return b;
}
BridgeEvent convert(const ev::HotspotRequested& e) {
  using namespace json_value;
  BridgeEvent b = simple_event(K::HotspotRequested);
  // An absent label is null here, not an empty text as in the typed records.
  b.hotspot_json = record_text({{"manual", boolean(e.manual)},
                                {"peer_device_id", text(device(e.peer_device_id))},
                                {"peer_label", opt_text(e.peer_label)}});
  return b;
}
BridgeEvent convert(const ev::HotspotAnnounceKeys& e) {
  BridgeEvent b = simple_event(K::HotspotAnnounceKeys);
  b.hotspot_json = views_text(e.keys);
  return b;
}
BridgeEvent convert(const ev::LifecycleChanged& e) { return simple_event(K::LifecycleChanged, name_of(dn::kLifecycle, e.state)); }
BridgeEvent convert(const ev::Ready&) { return simple_event(K::Ready); }
BridgeEvent convert(const ev::OutboxRecovered& e) { return simple_event(K::OutboxRecovered, {}, e.count); }
BridgeEvent convert(const ev::DeliveryChanged& e) {
  // Id and state share one text, split by a colon. The id has 36 characters and no colon of its
  // own, so the first colon is the border. Inbound changes use the same form.
  return simple_event(K::DeliveryChanged, uuid_text(e.message_id) + ":" + name_of(dn::kDelivery, e.state.kind));
}
BridgeEvent convert(const ev::InboundChanged& e) {
  return simple_event(K::InboundChanged, uuid_text(e.message_id) + ":" + name_of(dn::kInbound, e.state));
}
BridgeEvent convert(const ev::PairingInviteReady& e) {
  return pairing_event(PairingKind::PairingInviteReady, [&](BridgePairing& p) {
    p.session_id = uuid_text(e.session_id);
    p.qr_token = e.qr_token;
    p.expires_at_ms = e.expires_at_ms;
  });
}
BridgeEvent convert(const ev::PairingStateChanged& e) {
  return pairing_event(PairingKind::PairingStateChanged, [&](BridgePairing& p) {
    p.session_id = uuid_text(e.session_id);
    p.detail = name_of(dn::kPairingState, e.state);
  });
}
BridgeEvent convert(const ev::PairingSasReady& e) {
  return pairing_event(PairingKind::PairingSasReady, [&](BridgePairing& p) {
    p.session_id = uuid_text(e.session_id);
    // Copied word by word into the payload's own list, in the order in which both sides are to
    // compare them.
    p.words.assign(e.display.words.begin(), e.display.words.end());
    p.decimal = e.display.decimal;
  });
}
BridgeEvent convert(const ev::PairingCompleted& e) {
  return pairing_event(PairingKind::PairingCompleted, [&](BridgePairing& p) {
    p.session_id = uuid_text(e.session_id);
    // A list of one, so the new device arrives in the same field as the full device list.
    p.devices = {device_entry(e.trusted_device)};
  });
}
BridgeEvent convert(const ev::PairingFailed& e) {
  return pairing_event(PairingKind::PairingFailed, [&](BridgePairing& p) {
    p.session_id = uuid_text(e.session_id);
    // An unknown failure gives an empty reason here; there is no "unavailable" fallback as there
    // is for account refusals.
    p.reason = name_of(dn::kPairingFailure, e.reason);
  });
}
BridgeEvent convert(const ev::NetworkAccount& e) {
  BridgeEvent b = simple_event(K::NetworkAccount);
  // The account, the account's devices and the sign-in start share this JSON field, so the outer
  // kind decides how the text is to be read.
  b.account_json = view_text(e.account);
  return b;
}
BridgeEvent convert(const ev::AccountDevices& e) {
  BridgeEvent b = simple_event(K::AccountDevices);
  b.account_json = views_text(e.devices);
  return b;
}
BridgeEvent convert(const ev::NetworkGoogleStarted& e) {
  using namespace json_value;
  BridgeEvent b = simple_event(K::NetworkGoogleStarted);
  b.account_json = record_text({{"authorize_url", opt_text(e.authorize_url)},
                                {"nonce", text(e.nonce)},
                                {"server_client_id", opt_text(e.server_client_id)}});
  return b;
}
BridgeEvent convert(const ev::NetworkAccountRefused& e) {
  // The UI names a refused identity proof "invalid_id_proof"; the daemon's JSON keeps its own name.
  if (e.reason == core::AccountRefusalReason::invalid_proof)
    return simple_event(K::NetworkAccountRefused, "invalid_id_proof");
  return simple_event(K::NetworkAccountRefused, reason_text(dn::kRefusal, e.reason));
}
BridgeEvent convert(const ev::PairingJoinRequested& e) {
  return pairing_event(PairingKind::PairingJoinRequested, [&](BridgePairing& p) {
    p.session_id = uuid_text(e.session_id);
    // The detail field holds the joining device's platform in this kind, while a state change puts
    // the state's name there.
    p.detail = e.platform;
  });
}
BridgeEvent convert(const ev::ReachabilitySnapshot& e) {
  return pairing_event(PairingKind::ReachabilitySnapshot, [&](BridgePairing& p) {
    p.peers = each(e.peers, reachability_entry);
    p.local_on_tailnet = e.local_on_tailnet;
  });
}
BridgeEvent convert(const ev::TrustedDevicesSnapshot& e) {
  return pairing_event(PairingKind::TrustedDevicesSnapshot, [&](BridgePairing& p) { p.devices = each(e.devices, device_entry); });
}
BridgeEvent convert(const ev::GroupsSnapshot& e) {
  BridgeEvent b = simple_event(K::GroupsSnapshot);
  // The leading 0 marks a list of groups, with no group id and no messages.
  b.groups = BridgeGroups{0, {}, each(e.groups, group_entry), {}};
  return b;
}
BridgeEvent convert(const ev::GroupMessagesSnapshot& e) {
  // Group messages share the outer kind with the group list. The leading 1 and the group id show
  // that the messages are filled and the groups are empty.
  BridgeEvent b = simple_event(K::GroupsSnapshot);
  b.groups = BridgeGroups{1, uuid_text(e.group_id), {}, each(e.messages, group_message_entry)};
  return b;
}
// The request and update ids are not carried.
BridgeEvent convert(const ev::CapabilityChanged& e) {
  // The changed device is reported as a trusted devices payload with one entry, holding its full
  // record with both capability lists.
  return pairing_event(PairingKind::TrustedDevicesSnapshot, [&](BridgePairing& p) { p.devices = {device_entry(e.trusted_device)}; });
}
BridgeEvent convert(const ev::ClipboardSnapshot& e) {
  BridgeEvent b = simple_event(K::ClipboardSnapshot);
  b.clipboard = each(e.entries, clipboard_entry);
  return b;
}
BridgeEvent convert(const ev::ClipboardImageOffered& e) {
  // A clipboard image is handled as a transfer with a kind of its own. It has no file name, and
  // the lazy flag is passed along with the offer.
  return transfer_event(TransferKind::ClipboardImageOffered, [&](BridgeTransfer& t) {
    t.transfer_id = uuid_text(e.transfer_id);
    t.origin_device_id = device(e.origin_device_id);
    t.total_bytes = e.size_bytes;
    t.lazy = e.lazy;
  });
}
BridgeEvent convert(const ev::ClipboardReceived& e) {
  // The text is the only mark of sensitive content; it is empty for an ordinary entry, and the
  // entry itself is attached in both cases.
  BridgeEvent b = simple_event(K::ClipboardReceived, e.sensitive ? "sensitive" : "");
  b.clipboard = std::vector<BridgeClipboardEntry>{clipboard_entry(e.entry)};
  return b;
}
BridgeEvent convert(const ev::DeviceProfileChanged& e) {
  BridgeEvent b = simple_event(K::DeviceProfileChanged);
  b.device_profile = BridgeDeviceProfile{device(e.device_id), e.label, e.is_chosen,
                                         platform_text(static_cast<uint8_t>(e.platform))};
  return b;
}
BridgeEvent convert(const ev::DirectConversationsSnapshot& e) {
  return conversations_event(0, {}, each(e.conversations, conversation_summary), {});
}
BridgeEvent convert(const ev::DirectMessagesSnapshot& e) {
  // The conversation id is set even when the message list is empty, so the reader knows which
  // conversation is empty.
  return conversations_event(1, uuid_text(e.snapshot.conversation_id), {}, each(e.snapshot.messages, message_entry));
}
BridgeEvent convert(const ev::DirectMessageChanged& e) {
  return conversations_event(2, uuid_text(e.message.message.conversation_id), {}, {message_entry(e.message)});
}
// The error code is not carried.
BridgeEvent convert(const ev::InitializationFailed& e) {
  return simple_event(K::InitializationFailed, name_of(dn::kStage, e.stage));
}
BridgeEvent convert(const ev::Error& e) { return simple_event(K::Error, std::string(core::error_text(e.code))); }
// The action is not carried.
BridgeEvent convert(const ev::PanicActionRequired&) { return simple_event(K::PanicActionRequired); }
BridgeEvent convert(const ev::Stopped&) { return simple_event(K::Stopped); }

}  // namespace

BridgeEvent to_bridge_event(const core::CoreEvent& event) {
  // The overload is chosen at compile time, so a new event type in the variant needs its own
  // convert function before this line builds.
  return std::visit([](const auto& e) { return convert(e); }, event);
}

}  // namespace korvane::bridge
