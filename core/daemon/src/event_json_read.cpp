// The event JSON reader: the writer's walk in reverse, one function per view and per event, each
// reading the members the writer writes. A failed check unwinds to `read_event` and gives nothing.
#include <korvane/daemon/command_json.hpp>
#include <korvane/daemon/event_json.hpp>

#include <korvane/daemon/event_names.hpp>

#include <korvane/protocol/device_id.hpp>

#include <nlohmann/json.hpp>

#include <limits>
#include <type_traits>
#include <utility>

namespace korvane::daemon {
namespace {

using namespace core;
using namespace event_names;
using J = nlohmann::json;
namespace ev = core::events;

// Deeper nesting than any event has is refused before parsing.
constexpr size_t kMaxDepth = 32;

// Carries no detail: the catch-all handlers in `read_event` and `read_lifecycle_state` turn it
// into an empty result, so the caller learns that the text was refused but not why. Code that can
// reach `refuse` has to run under one of those handlers.
struct Refused {};
[[noreturn]] void refuse() { throw Refused{}; }

// Counts open brackets without parsing, so text nested too deeply is dropped before the JSON
// library builds a value from it. Both bracket kinds share one counter and pairs are not matched;
// syntax is left to the parser. With a limit of 2, `[{}]` passes and `[[[` fails at its third
// bracket.
bool nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so `\"` does not end the string and brackets after it
      // stay uncounted. A backslash as the last byte takes `i` past the end, which the loop's `<`
      // test still stops.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if ((c == '}' || c == ']') && depth) {
      // The `depth` test in the condition keeps a stray closing bracket from wrapping the unsigned
      // counter; such text goes on to the parser, which rejects it.
      --depth;
    }
  }
  return true;
}

// ---- value forms ----

const J& at(const J& o, const char* key) {
  if (!o.is_object()) refuse();
  auto it = o.find(key);
  if (it == o.end()) refuse();
  // The reference points into the parsed document and is good only while that document lives;
  // `read_event` holds it until the event is built.
  return *it;
}
// An optional member: null and absent both mean no value.
const J* maybe(const J& o, const char* key) {
  // `find` on a value that is not an object returns `end()`, so without this test a number or an
  // array here would pass as an absent member.
  if (!o.is_object()) refuse();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// The `rd` overloads check the JSON type first and convert nothing across types: 0, 1 and "true"
// are refused here. The type of the destination picks the overload.
void rd(const J& v, bool& out) {
  if (!v.is_boolean()) refuse();
  out = v.get<bool>();
}
template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
void rd(const J& v, T& out) {
  if (!v.is_number_unsigned()) refuse();
  auto n = v.get<uint64_t>();
  // The range is tested before narrowing: 256 read into a `uint8_t` is above 255 and refused,
  // where the cast alone would store 0.
  if (n > std::numeric_limits<T>::max()) refuse();
  out = static_cast<T>(n);
}
void rd(const J& v, std::string& out) {
  if (!v.is_string()) refuse();
  out = v.get_ref<const std::string&>();
}
uint8_t byte(const J& v) {
  uint8_t b = 0;
  rd(v, b);
  return b;
}
// Bytes are an array of numbers, not a string: `[1,255]` gives two bytes, `[1,256]` is refused at
// its second element, and `[]` gives an empty value.
void rd(const J& v, base::Bytes& out) {
  if (!v.is_array()) refuse();
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(byte(e));
}
// The length must equal N exactly. Testing it before the loop keeps `v[i]` in range and means that
// a short array cannot leave the tail of `out` unset.
template <size_t N>
void rd(const J& v, std::array<uint8_t, N>& out) {
  if (!v.is_array() || v.size() != N) refuse();
  for (size_t i = 0; i < N; ++i) out[i] = byte(v[i]);
}
// Works on the text form, so a field of this type is read through `get_uuid`, or through `opt`
// with this function, and not through plain `get`. `out` is written only once the text has parsed.
void uuid(const J& v, Uuid& out) {
  if (!v.is_string()) refuse();
  auto id = parse_uuid_text(v.get_ref<const std::string&>());
  if (!id) refuse();
  out = *id;
}
void device(const J& v, DeviceId& out) {
  if (!v.is_string()) refuse();
  auto id = protocol::parse_device_id(v.get_ref<const std::string&>());
  if (!id) refuse();
  out = *id;
}
// The position in the table is the enumerator's value: a match at `names[2]` gives
// `static_cast<E>(2)`. A table must therefore list its names in enumerator order, from 0 and
// without gaps; inserting a name in the middle shifts the meaning of those after it. The
// comparison is exact, case included.
template <class E, size_t N>
void name(const J& v, const std::string_view (&names)[N], E& out) {
  if (!v.is_string()) refuse();
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == s) {
      out = static_cast<E>(i);
      return;
    }
  }
  refuse();
}
// There is no table here: the loop asks `error_text` for the text of code 0, 1, 2 and so on until
// one matches. This relies on the codes running without gaps up to `internal` as the last one; a
// code placed after it would not be found.
void code(const J& v, CoreErrorCode& out) {
  if (!v.is_string()) refuse();
  const auto& s = v.get_ref<const std::string&>();
  for (auto i = 0;; ++i) {
    auto c = static_cast<CoreErrorCode>(i);
    if (error_text(c) == s) {
      out = c;
      return;
    }
    // Tested after the comparison, so that `internal` itself can still match. It is also what ends
    // the loop for an unknown text.
    if (c == CoreErrorCode::internal) refuse();
  }
}

// Each element is first appended value-initialised and then filled in place through the reference.
// If `each` throws, `out` is left partly filled, which does no harm because the event that holds
// it is dropped. An empty array gives an empty vector.
template <class T, class F>
void list(const J& v, std::vector<T>& out, F&& each) {
  if (!v.is_array()) refuse();
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) each(e, out.emplace_back());
}
// Absent or null clears `out`; a member that is present but of the wrong form is still a refusal,
// not an empty value. `each` fills a freshly value-initialised T.
template <class T, class F>
void opt(const J& o, const char* key, std::optional<T>& out, F&& each) {
  const J* v = maybe(o, key);
  if (!v) {
    out.reset();
    return;
  }
  each(*v, out.emplace());
}
template <class T>
void opt(const J& o, const char* key, std::optional<T>& out) {
  opt(o, key, out, [](const J& v, T& x) { rd(v, x); });
}
// An `rd` overload for a new type belongs above this template: ordinary name lookup inside a
// template sees only the declarations that come before it.
template <class T>
void get(const J& o, const char* key, T& out) {
  rd(at(o, key), out);
}
void get_uuid(const J& o, const char* key, Uuid& out) { uuid(at(o, key), out); }
void get_device(const J& o, const char* key, DeviceId& out) { device(at(o, key), out); }
template <class E, size_t N>
void get_name(const J& o, const char* key, const std::string_view (&names)[N], E& out) {
  name(at(o, key), names, out);
}
template <class E, size_t N>
void opt_name(const J& o, const char* key, const std::string_view (&names)[N], std::optional<E>& out) {
  opt(o, key, out, [&](const J& v, E& x) { name(v, names, x); });
}

// ---- views ----

template <class P, class R, size_t NP, size_t NR>
void media_state(const J& j, MediaState<P, R>& s, const std::string_view (&phases)[NP],
                 const std::string_view (&reasons)[NR]) {
  get_name(j, "state", phases, s.phase);
  // The last name in the phase table marks the phase that has a reason: with four names, "reason"
  // is read for phase 3 and for no other. A new phase must go before the last one, in the enum as
  // in the table. In other phases `s.reason` keeps its default and a "reason" member is ignored.
  if (static_cast<size_t>(s.phase) == NP - 1) get_name(j, "reason", reasons, s.reason);
}

// Shared by the webcam and mirror views, which both pass their "stats" object; a new field here
// becomes a required member of both.
void video_stats(const J& j, VideoStats& s) {
  get(j, "frames", s.frames);
  get(j, "fps", s.fps);
  get(j, "kbps", s.kbps);
  get(j, "width", s.width);
  get(j, "height", s.height);
  get(j, "dropped", s.dropped);
  get(j, "lag_ms", s.lag_ms);
}

// An absent role or peer only leaves its optional empty, but an absent "state" or "stats" refuses
// the whole event.
void view(const J& j, SpeakerView& v) {
  media_state(at(j, "state"), v.state, kSpeakerPhase, kSpeakerStop);
  opt_name(j, "role", kSpeakerRole, v.role);
  opt(j, "peer_device_id", v.peer_device_id, device);
  const J& s = at(j, "stats");
  get(s, "frames", v.stats.frames);
  get(s, "depth_ms", v.stats.depth_ms);
  get(s, "underruns", v.stats.underruns);
}
void view(const J& j, BluetoothSpeakerView& v) {
  get_device(j, "peer_device_id", v.peer_device_id);
  get_name(j, "state", kBluetooth, v.state);
  opt(j, "window_closes_at_ms", v.window_closes_at_ms);
  opt(j, "adapter_address", v.adapter_address);
  opt(j, "confirm_passkey", v.confirm_passkey);
}
void view(const J& j, WebcamView& v) {
  media_state(at(j, "state"), v.state, kWebcamPhase, kWebcamStop);
  opt_name(j, "role", kWebcamRole, v.role);
  opt(j, "peer_device_id", v.peer_device_id, device);
  opt(j, "session_id", v.session_id, uuid);
  opt_name(j, "facing", kFacing, v.facing);
  video_stats(at(j, "stats"), v.stats);
}
void view(const J& j, MicrophoneView& v) {
  media_state(at(j, "state"), v.state, kMicPhase, kMicStop);
  opt_name(j, "role", kMicRole, v.role);
  opt(j, "peer_device_id", v.peer_device_id, device);
  opt(j, "session_id", v.session_id, uuid);
  const J& s = at(j, "stats");
  get(s, "frames", v.stats.frames);
  get(s, "dropped", v.stats.dropped);
  get(s, "depth_ms", v.stats.depth_ms);
  get(s, "underruns", v.stats.underruns);
}
void view(const J& j, MirrorView& v) {
  media_state(at(j, "state"), v.state, kMirrorPhase, kMirrorStop);
  opt_name(j, "role", kMirrorRole, v.role);
  opt(j, "peer_device_id", v.peer_device_id, device);
  opt(j, "session_id", v.session_id, uuid);
  get(j, "wants_control", v.wants_control);
  get(j, "control", v.control);
  // A null "input" gets past `at` and is refused by the first `get`, since null is not an object.
  const J& in = at(j, "input");
  get(in, "locked", v.input.locked);
  get(in, "typing", v.input.typing);
  video_stats(at(j, "stats"), v.stats);
}

void view(const J& j, ServiceView& v) {
  get_name(j, "service", kServiceKind, v.service);
  get(j, "enabled", v.enabled);
  // "status" occurs twice: the outer one is an object, and the one inside it holds the name of the
  // state.
  const J& s = at(j, "status");
  get_name(s, "status", kServiceStatus, v.status.state);
  // "attempt" is required when the state is `restarting` and not looked at otherwise, so the field
  // then keeps its default.
  if (v.status.state == supervisor::StatusView::State::restarting) get(s, "attempt", v.status.attempt);
}
void view(const J& j, PathSwitchView& v) {
  get_name(j, "switch", kSwitch, v.path_switch);
  get(j, "enabled", v.enabled);
}
// The table position goes through `Info::at` instead of a cast, so unlike in `name` the
// enumerators need not equal their positions. One unknown capability refuses the whole list.
void capabilities(const J& v, std::vector<protocol::Capability>& out) {
  using Info = EnumInfo<protocol::Capability>;
  list(v, out, [](const J& e, protocol::Capability& c) {
    if (!e.is_string()) refuse();
    const auto& s = e.get_ref<const std::string&>();
    for (size_t i = 0; i < Info::count; ++i) {
      if (Info::names[i] == s) {
        c = Info::at(i);
        return;
      }
    }
    refuse();
  });
}
// An absent label is stored as an empty one.
void view(const J& j, RawSummary& v) {
  get_uuid(j, "contact_id", v.contact_id);
  get_device(j, "device_id", v.device_id);
  std::optional<std::string> label;
  opt(j, "device_label", label);
  v.device_label = label ? std::move(*label) : std::string();
  get_name(j, "device_platform", kPlatform, v.device_platform);
  get(j, "paired_at_ms", v.paired_at_ms);
  capabilities(at(j, "inbound_capabilities"), v.inbound_capabilities);
  capabilities(at(j, "outbound_capabilities"), v.outbound_capabilities);
}
void view(const J& j, RawDisplay& v) {
  const J& words = at(j, "words");
  // The view fixes the number of words. A longer array is refused as well as a shorter one, so no
  // words are silently dropped.
  if (!words.is_array() || words.size() != v.words.size()) refuse();
  for (size_t i = 0; i < v.words.size(); ++i) rd(words[i], v.words[i]);
  get(j, "decimal", v.decimal);
}
// Email, devices and the verified-until time may be null or absent; the other members must be
// present.
void view(const J& j, NetworkAccountView& v) {
  get(j, "signed_in", v.signed_in);
  opt(j, "email", v.email);
  get(j, "relay_allowed", v.relay_allowed);
  opt(j, "devices", v.devices);
  get(j, "server_connected", v.server_connected);
  get(j, "reachable_anywhere", v.reachable_anywhere);
  get(j, "needs_sign_in_again", v.needs_sign_in_again);
  opt(j, "verified_until_ms", v.verified_until_ms);
  list(at(j, "paused"), v.paused, [](const J& e, PausedDevice& p) {
    get(e, "device_id", p.device_id);
    get_name(e, "reason", kPaused, p.reason);
  });
  get(j, "unpaired_members", v.unpaired_members);
  get(j, "anywhere_allowed", v.anywhere_allowed);
}
void view(const J& j, AccountDeviceView& v) {
  get(j, "peer", v.peer);
  get_name(j, "platform", kAccountPlatform, v.platform);
  get(j, "linked_at_ms", v.linked_at_ms);
  get(j, "this_device", v.this_device);
  // The paired device is a positional array, `[device id, label]`. A third element is refused,
  // whereas an extra member in an object goes unnoticed by these readers.
  opt(j, "paired", v.paired, [](const J& e, PairedDevice& p) {
    if (!e.is_array() || e.size() != 2) refuse();
    device(e[0], p.device_id);
    rd(e[1], p.label);
  });
}
void view(const J& j, PeerReachability& v) {
  get_device(j, "device_id", v.device_id);
  get_name(j, "reach", kReach, v.reach);
  opt(j, "presence", v.presence, [](const J& e, wire::PresenceBeaconV1& p) {
    get_device(e, "origin_device_id", p.origin_device_id);
    get_name(e, "state", kPresence, p.state);
    opt(e, "battery_percent", p.battery_percent);
    opt(e, "charging", p.charging);
    opt(e, "metered", p.metered);
    get(e, "updated_at_ms", p.updated_at_ms);
  });
  opt(j, "reachable_at", v.reachable_at, [](const J& e, wire::DeviceReachabilityV1& r) {
    get(e, "address", r.address);
    // Reading through a 16-bit local caps the port at 65535 whatever the width of `r.port`: 70000
    // is refused by the range check in `rd`.
    uint16_t port = 0;
    get(e, "port", port);
    r.port = port;
  });
}

void view(const J& j, FileTransferView& v) {
  get_uuid(j, "transfer_id", v.transfer_id);
  get_device(j, "origin_device_id", v.origin_device_id);
  get(j, "file_name", v.file_name);
  get(j, "size_bytes", v.size_bytes);
  get(j, "transferred_bytes", v.transferred_bytes);
  get_name(j, "state", kTransferState, v.state);
  get(j, "landed_path", v.landed_path);
  get(j, "started_at_ms", v.started_at_ms);
}
void view(const J& j, ClipboardEntryView& v) {
  get_uuid(j, "post_id", v.post_id);
  get_device(j, "origin_device_id", v.origin_device_id);
  get(j, "is_local", v.is_local);
  get(j, "text", v.text);
  get(j, "created_at_ms", v.created_at_ms);
  get(j, "expires_at_ms", v.expires_at_ms);
}
void view(const J& j, GroupRecordV1& v) {
  get_uuid(j, "group_id", v.group_id);
  get(j, "name", v.name);
  get(j, "name_at_ms", v.name_at_ms);
  get_device(j, "name_by", v.name_by);
  get(j, "created_at_ms", v.created_at_ms);
  get_device(j, "created_by", v.created_by);
  // The quoted names are the JSON form and need not match the field names: "device_id" fills
  // `m.device`. Renaming a field must leave its string alone, or the reader and writer no longer
  // agree.
  list(at(j, "members"), v.members, [](const J& e, GroupMemberV1& m) {
    get_device(e, "device_id", m.device);
    get_name(e, "state", kMemberState, m.state);
    get(e, "updated_at_ms", m.updated_at_ms);
    get_device(e, "updated_by", m.updated_by);
  });
}
void view(const J& j, GroupMessageV1& v) {
  get_uuid(j, "group_id", v.group_id);
  get_uuid(j, "message_id", v.message_id);
  get_device(j, "sender_device_id", v.sender);
  get(j, "created_at_ms", v.created_at_ms);
  get(j, "body", v.body);
}
void view(const J& j, DirectConversationSummary& v) {
  get_uuid(j, "conversation_id", v.conversation_id);
  get_device(j, "peer_device_id", v.peer_device_id);
  get_name(j, "state", kConversation, v.state);
  get(j, "updated_at_ms", v.updated_at_ms);
}
// A bare name, or {"failed": failure}; a bare "failed" is no form the writer uses.
void delivery(const J& v, DeliveryState& d) {
  if (v.is_object()) {
    // Setting the kind before the failure has been read is harmless, since an unknown failure name
    // throws and the half-filled state is dropped.
    d.kind = DeliveryState::Kind::failed;
    get_name(v, "failed", kDeliveryFailure, d.failure);
    return;
  }
  name(v, kDelivery, d.kind);
  // `name` accepts any entry of the table, so without this check a bare "failed" would yield a
  // failed state whose failure was never read.
  if (d.kind == DeliveryState::Kind::failed) refuse();
}
void view(const J& j, DirectMessageView& v) {
  // The stored message is nested under "message" with the short names "id" and "sender"; direction
  // and delivery state sit beside it, in the outer object.
  const J& m = at(j, "message");
  get_uuid(m, "id", v.message.message_id);
  get_uuid(m, "conversation_id", v.message.conversation_id);
  get_device(m, "sender", v.message.sender);
  get(m, "created_at_ms", v.message.created_at_ms);
  get(m, "body", v.message.body);
  get_name(j, "direction", kDirection, v.direction);
  delivery(at(j, "delivery_state"), v.delivery_state);
}
void view(const J& j, DirectMessageSnapshot& v) {
  get_uuid(j, "conversation_id", v.conversation_id);
  // Spelled out with `list` because the `views` helper is declared further down; the inner call
  // picks the overload just above.
  list(at(j, "messages"), v.messages, [](const J& e, DirectMessageView& m) { view(e, m); });
}

void view(const J& j, UnlockView& v) {
  get(j, "host_available", v.host_available);
  list(at(j, "peers"), v.peers, [](const J& e, UnlockPeerView& p) {
    get_device(e, "peer_device_id", p.peer_device_id);
    get(e, "verifier", p.verifier);
    get(e, "enrolled", p.enrolled);
    opt(e, "locked", p.locked);
    opt_name(e, "outcome", kUnlockOutcome, p.outcome);
    get(e, "paused_until_ms", p.paused_until_ms);
  });
}
// The peer id goes through `get`, not `get_device`, so the field's own type decides how it is read
// and `parse_device_id` is not called on it.
void view(const J& j, SessionLockView& v) {
  get(j, "peer_device_id", v.peer_device_id);
  get(j, "granted", v.granted);
  opt(j, "locked", v.locked);
  get(j, "available", v.available);
  opt_name(j, "last_outcome", kLockOutcome, v.last_outcome);
}
void view(const J& j, HotspotView& v) {
  list(at(j, "links"), v.links, [](const J& e, HotspotLinkView& l) {
    get_device(e, "peer_device_id", l.peer_device_id);
    get_name(e, "role", kHotspotRole, l.role);
    opt(e, "network_name", l.network_name);
    const J& s = at(e, "state");
    get_name(s, "state", kHotspotState, l.state.kind);
    // `at_ms` serves two states under two JSON names: "since_ms" while asking and "until_ms" while
    // silenced. In the other states it keeps its default.
    if (l.state.kind == HotspotState::Kind::asking) get(s, "since_ms", l.state.at_ms);
    if (l.state.kind == HotspotState::Kind::silenced) get(s, "until_ms", l.state.at_ms);
    if (l.state.kind == HotspotState::Kind::failed) get_name(s, "reason", kHotspotFailure, l.state.reason);
    get(e, "bytes", l.bytes);
  });
  opt_name(j, "connectivity", kConnectivity, v.connectivity);
  get(j, "announcing", v.announcing);
  get(j, "bluetooth_unavailable", v.bluetooth_unavailable);
}
void view(const J& j, HotspotNetwork& v) {
  get(j, "id", v.id);
  get(j, "name", v.name);
}
// Gives 0 to 15, or -1 for any other character. Upper-case A to F also gives -1, so a key has a
// single accepted spelling.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
// The key is 64 lower-case hexadecimal digits.
void view(const J& j, HotspotAnnounceEntry& v) {
  get_device(j, "peer_device_id", v.peer_device_id);
  opt(j, "peer_label", v.peer_label);
  std::string key;
  get(j, "key", key);
  // Two digits make one byte; this check keeps `key[2 * i + 1]` in range in the loop below.
  if (key.size() != 2 * v.key.size()) refuse();
  for (size_t i = 0; i < v.key.size(); ++i) {
    int hi = hex_digit(key[2 * i]), lo = hex_digit(key[2 * i + 1]);
    if (hi < 0 || lo < 0) refuse();
    // The first digit of a pair is the high half: "a3" gives hi 10 and lo 3, and 10 << 4 | 3 is
    // 163.
    v.key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
}
void view(const J& j, CodingSessionView& v) {
  get(j, "peer_device_id", v.peer_device_id);
  // Only the peer id sits at the outer level; the rest of the session is read from the nested
  // "entry" object.
  const J& e = at(j, "entry");
  auto& x = v.entry;
  get(e, "session_id", x.session_id);
  get(e, "tool", x.tool);
  get(e, "tool_name", x.tool_name);
  get(e, "tool_version", x.tool_version);
  get(e, "folder", x.folder);
  get(e, "started_at_ms", x.started_at_ms);
  get_name(e, "state", kCodingState, x.state);
  get(e, "attention", x.attention);
  get(e, "alerts_full", x.alerts_full);
  get(e, "cols", x.cols);
  get(e, "rows", x.rows);
}

// The `view` overload is chosen by the element type. As with `rd`, an overload for a new view has
// to be declared above this template for ordinary lookup to find it.
template <class T>
void views(const J& j, const char* key, std::vector<T>& out) {
  list(at(j, key), out, [](const J& e, T& item) { view(e, item); });
}
template <class T>
void get_view(const J& j, const char* key, T& out) {
  view(at(j, key), out);
}

// A bare name, or {"seconds": n}.
void eta(const J& v, TransferEta& e) {
  // `{"seconds": 90}` gives the kind `remaining_seconds` with 90 in `seconds`. A bare name sets
  // the kind and leaves `seconds` at its default.
  if (v.is_object()) {
    e.kind = TransferEta::Kind::remaining_seconds;
    get(v, "seconds", e.seconds);
    return;
  }
  name(v, kEta, e.kind);
}

// ---- events ----

void members(const J& j, ev::FileOfferReceived& e) {
  // In the `members` functions `j` is the whole document: an event's members sit beside "event" in
  // the outermost object, not in an object of their own.
  get_uuid(j, "transfer_id", e.transfer_id);
  get_device(j, "origin_device_id", e.origin_device_id);
  get(j, "file_name", e.file_name);
  get(j, "size_bytes", e.size_bytes);
  get(j, "expires_at_ms", e.expires_at_ms);
}
void members(const J& j, ev::FileTransferProgress& e) {
  get_uuid(j, "transfer_id", e.transfer_id);
  get(j, "transferred_bytes", e.transferred_bytes);
  get(j, "total_bytes", e.total_bytes);
  opt(j, "bytes_per_second", e.bytes_per_second);
  eta(at(j, "eta"), e.eta);
}
void members(const J& j, ev::FileTransferCompleted& e) {
  get_uuid(j, "transfer_id", e.transfer_id);
  get(j, "path", e.path);
}
void members(const J& j, ev::TransfersSnapshot& e) { views(j, "transfers", e.transfers); }
void members(const J& j, ev::FileTransferFailed& e) { get_uuid(j, "transfer_id", e.transfer_id); }
void members(const J& j, ev::FileTransferCancelled& e) { get_uuid(j, "transfer_id", e.transfer_id); }
void members(const J& j, ev::FileChunkServed& e) {
  get_uuid(j, "transfer_id", e.transfer_id);
  get(j, "served_bytes", e.served_bytes);
  get(j, "total_bytes", e.total_bytes);
  opt(j, "bytes_per_second", e.bytes_per_second);
  // The estimate may be missing here, while `FileTransferProgress` reads it through `at` and so
  // requires it.
  opt(j, "eta", e.eta, eta);
}
void members(const J& j, ev::FileOfferReleased& e) {
  get_uuid(j, "transfer_id", e.transfer_id);
  opt(j, "source_path", e.source_path);
}
void members(const J& j, ev::ServicesSnapshot& e) { views(j, "services", e.services); }
void members(const J& j, ev::PathSwitchesSnapshot& e) { views(j, "switches", e.switches); }
// The outer "service" holds a whole service view, whose own "service" member is the name of its
// kind.
void members(const J& j, ev::ServiceChanged& e) { get_view(j, "service", e.service); }
void members(const J& j, ev::SpeakerChanged& e) { get_view(j, "view", e.view); }
void members(const J& j, ev::BluetoothSpeakerChanged& e) { get_view(j, "view", e.view); }
void members(const J& j, ev::SpeakerOutputSilent& e) { get_device(j, "peer_device_id", e.peer_device_id); }
void members(const J& j, ev::WebcamChanged& e) { get_view(j, "view", e.view); }
void members(const J& j, ev::WebcamSinkChanged& e) { get_name(j, "status", kSink, e.status); }
void members(const J& j, ev::MicrophoneChanged& e) { get_view(j, "view", e.view); }
void members(const J& j, ev::MicrophoneSinkChanged& e) { get_name(j, "status", kSink, e.status); }
void members(const J& j, ev::MirrorChanged& e) { get_view(j, "view", e.view); }
void members(const J& j, ev::MirrorViewerChanged& e) { get_name(j, "status", kViewer, e.status); }
void members(const J& j, ev::UnlockChanged& e) { get_view(j, "view", e.view); }
void members(const J& j, ev::UnlockSignRequested& e) {
  get_device(j, "peer_device_id", e.peer_device_id);
  get(j, "nonce", e.nonce);
  get(j, "statement", e.statement);
  opt(j, "nearby_tag", e.nearby_tag);
}
void members(const J& j, ev::UnlockKeyForgotten& e) { get_device(j, "peer_device_id", e.peer_device_id); }
void members(const J& j, ev::SessionLockChanged& e) { views(j, "views", e.views); }
void members(const J& j, ev::LockedByPeer& e) { get_device(j, "peer_device_id", e.peer_device_id); }
void members(const J& j, ev::CodingSessionsChanged& e) { views(j, "sessions", e.sessions); }
// The common head of the events about one coding session. It takes the two fields separately, so
// it works for event structs of unrelated types.
void peer_session(const J& j, DeviceId& peer, std::string& session) {
  get_device(j, "peer_device_id", peer);
  get(j, "session_id", session);
}
void members(const J& j, ev::CodingViewChanged& e) {
  peer_session(j, e.peer_device_id, e.session_id);
  get_name(j, "state", kCodingView, e.state);
  get(j, "controlling", e.controlling);
  get(j, "lease_until_ms", e.lease_until_ms);
  // `rd` is a set of overloads and cannot be passed as a callable by itself; the lambda settles on
  // the one for `uint64_t`.
  list(at(j, "held"), e.held, [](const J& v, uint64_t& h) { rd(v, h); });
}
void members(const J& j, ev::CodingOutput& e) {
  peer_session(j, e.peer_device_id, e.session_id);
  get(j, "bytes", e.bytes);
}
void members(const J& j, ev::CodingSnapshot& e) {
  peer_session(j, e.peer_device_id, e.session_id);
  get(j, "screen", e.screen);
}
void members(const J& j, ev::CodingAttention& e) {
  peer_session(j, e.peer_device_id, e.session_id);
  get(j, "urgent", e.urgent);
  get(j, "text", e.text);
  get(j, "tool_name", e.tool_name);
  get(j, "folder", e.folder);
}
void members(const J& j, ev::CodingSignRequested& e) {
  peer_session(j, e.peer_device_id, e.session_id);
  get(j, "nonce", e.nonce);
  get(j, "statement", e.statement);
}
void members(const J& j, ev::CodingControlTaken& e) { peer_session(j, e.peer_device_id, e.session_id); }
void members(const J& j, ev::CodingControlRefused& e) {
  peer_session(j, e.peer_device_id, e.session_id);
  get_name(j, "outcome", kCodingOutcome, e.outcome);
}
void members(const J& j, ev::CodingEnrolled& e) {
  get_device(j, "peer_device_id", e.peer_device_id);
  get(j, "enrolled", e.enrolled);
}
void members(const J& j, ev::HotspotChanged& e) { get_view(j, "view", e.view); }
void members(const J& j, ev::HotspotNetworks& e) { views(j, "networks", e.networks); }
void members(const J& j, ev::HotspotRequested& e) {
  get_device(j, "peer_device_id", e.peer_device_id);
  opt(j, "peer_label", e.peer_label);
  get(j, "manual", e.manual);
}
void members(const J& j, ev::HotspotAnnounceKeys& e) { views(j, "keys", e.keys); }
void members(const J& j, ev::LifecycleChanged& e) { get_name(j, "state", kLifecycle, e.state); }
// Nothing is read beyond the tag, but the overload must exist: `make` is instantiated for each
// alternative of the variant, and one without a `members` overload fails to compile.
void members(const J&, ev::Ready&) {}
void members(const J& j, ev::OutboxRecovered& e) { get(j, "count", e.count); }
void members(const J& j, ev::DeliveryChanged& e) {
  get_uuid(j, "message_id", e.message_id);
  // Takes the same two forms as the delivery state of a message view, here under the name "state".
  delivery(at(j, "state"), e.state);
}
void members(const J& j, ev::InboundChanged& e) {
  get_uuid(j, "message_id", e.message_id);
  get_name(j, "state", kInbound, e.state);
}
void members(const J& j, ev::PairingInviteReady& e) {
  get_uuid(j, "session_id", e.session_id);
  get(j, "qr_token", e.qr_token);
  get(j, "expires_at_ms", e.expires_at_ms);
}
void members(const J& j, ev::PairingStateChanged& e) {
  get_uuid(j, "session_id", e.session_id);
  get_name(j, "state", kPairingState, e.state);
}
void members(const J& j, ev::PairingSasReady& e) {
  get_uuid(j, "session_id", e.session_id);
  get_view(j, "display", e.display);
}
void members(const J& j, ev::PairingCompleted& e) {
  get_uuid(j, "session_id", e.session_id);
  get_view(j, "trusted_device", e.trusted_device);
}
void members(const J& j, ev::PairingFailed& e) {
  get_uuid(j, "session_id", e.session_id);
  get_name(j, "reason", kPairingFailure, e.reason);
}
void members(const J& j, ev::NetworkAccount& e) { get_view(j, "account", e.account); }
void members(const J& j, ev::AccountDevices& e) { views(j, "devices", e.devices); }
void members(const J& j, ev::NetworkGoogleStarted& e) {
  get(j, "nonce", e.nonce);
  opt(j, "server_client_id", e.server_client_id);
  opt(j, "authorize_url", e.authorize_url);
}
void members(const J& j, ev::NetworkAccountRefused& e) { get_name(j, "reason", kRefusal, e.reason); }
void members(const J& j, ev::PairingJoinRequested& e) {
  get_uuid(j, "session_id", e.session_id);
  get(j, "platform", e.platform);
}
void members(const J& j, ev::ReachabilitySnapshot& e) {
  get(j, "local_on_tailnet", e.local_on_tailnet);
  views(j, "peers", e.peers);
}
void members(const J& j, ev::TrustedDevicesSnapshot& e) { views(j, "devices", e.devices); }
void members(const J& j, ev::GroupsSnapshot& e) { views(j, "groups", e.groups); }
void members(const J& j, ev::GroupMessagesSnapshot& e) {
  get_uuid(j, "group_id", e.group_id);
  views(j, "messages", e.messages);
}
void members(const J& j, ev::CapabilityChanged& e) {
  get_uuid(j, "request_id", e.request_id);
  get_uuid(j, "update_id", e.update_id);
  get_view(j, "trusted_device", e.trusted_device);
}
void members(const J& j, ev::ClipboardSnapshot& e) { views(j, "entries", e.entries); }
void members(const J& j, ev::ClipboardImageOffered& e) {
  get_uuid(j, "transfer_id", e.transfer_id);
  get_device(j, "origin_device_id", e.origin_device_id);
  get(j, "size_bytes", e.size_bytes);
  get(j, "lazy", e.lazy);
}
void members(const J& j, ev::ClipboardReceived& e) {
  get_view(j, "entry", e.entry);
  get(j, "sensitive", e.sensitive);
}
void members(const J& j, ev::DeviceProfileChanged& e) {
  get_device(j, "device_id", e.device_id);
  get(j, "label", e.label);
  get(j, "is_chosen", e.is_chosen);
  get_name(j, "platform", kPlatform, e.platform);
}
void members(const J& j, ev::DirectConversationsSnapshot& e) { views(j, "conversations", e.conversations); }
// The conversation id and its messages are nested under "snapshot", unlike in the group messages
// event, which has both at the outer level.
void members(const J& j, ev::DirectMessagesSnapshot& e) { get_view(j, "snapshot", e.snapshot); }
void members(const J& j, ev::DirectMessageChanged& e) { get_view(j, "message", e.message); }
void members(const J& j, ev::InitializationFailed& e) {
  get_name(j, "stage", kStage, e.stage);
  // Error codes have no name table and are matched against `error_text`; the stage above goes
  // through a table like other enums.
  code(at(j, "code"), e.code);
}
void members(const J& j, ev::Error& e) { code(at(j, "code"), e.code); }
void members(const J& j, ev::PanicActionRequired& e) { get_name(j, "action", kPanicAction, e.action); }
void members(const J&, ev::Stopped&) {}

template <size_t I>
CoreEvent make(const J& j) {
  std::variant_alternative_t<I, core::CoreEventVariant> e{};
  members(j, e);
  // Built by index, not by type, so the alternative is exactly the one whose name matched. The
  // braces on `e` value-initialise it, which gives members that are read only in some states a
  // defined value.
  return CoreEvent(std::in_place_index<I>, std::move(e));
}
using Maker = CoreEvent (*)(const J&);
template <size_t... I>
constexpr std::array<Maker, sizeof...(I)> makers(std::index_sequence<I...>) {
  return {&make<I>...};
}
// One function pointer per variant alternative, made at compile time, so that an index known only
// at run time can select `make<I>`. Entry i builds alternative i.
constexpr auto kMakers = makers(std::make_index_sequence<kCoreEventVariants>());

}  // namespace

// Gives a complete event or nothing. The depth check comes first, then the parse, then the tag
// picks the function that reads the remaining members.
std::optional<core::CoreEvent> read_event(std::string_view text) {
  if (!nesting_within(text, kMaxDepth)) return std::nullopt;
  try {
    // The last argument turns parse exceptions off: malformed text comes back as a discarded
    // value, tested on the next line.
    auto j = J::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const J& tag = at(j, "event");
    if (!tag.is_string()) return std::nullopt;
    const auto& t = tag.get_ref<const std::string&>();
    for (size_t i = 0; i < kCoreEventVariants; ++i) {
      // `kEventNames`, `kMakers` and the variant share one order: a match at position 3 calls
      // `make<3>`. A new event needs its name at the same position as its alternative, or the text
      // of one event would be read as another.
      if (kEventNames[i] == t) return kMakers[i](j);
    }
    return std::nullopt;
  } catch (...) {
    // A failed check, or a failure in the JSON library or in allocating.
    return std::nullopt;
  }
}

// Expects a bare JSON string instead of an object, taken from the same table as the "state" of a
// `LifecycleChanged` event. An unknown name, or a value that is not a string, throws in `name` and
// ends as an empty result.
std::optional<core::LifecycleState> read_lifecycle_state(std::string_view text) {
  try {
    auto j = J::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    core::LifecycleState s{};
    name(j, kLifecycle, s);
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace korvane::daemon
