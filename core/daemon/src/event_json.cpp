// The event JSON writer: walks the event once and appends straight into the caller's buffer, no
// document tree, no second pass.
#include <korvane/daemon/event_json.hpp>

#include <korvane/daemon/event_names.hpp>

#include <korvane/protocol/application.hpp>
#include <korvane/protocol/device_id.hpp>

#include <array>
#include <cstring>
#include <type_traits>

namespace korvane::daemon {
namespace {

using namespace core;
using std::string_view;

using namespace event_names;

// The three-character text of each byte value, and its length.
struct ByteTexts {
  // Four bytes for at most three digits, so the last one is always zero. Writer::bytes() relies on
  // this when it copies all four at once.
  char text[256][4];
  uint8_t len[256];
};
// Filled at compile time, so encoding a byte array costs one lookup per byte and no division.
constexpr ByteTexts kByteTexts = [] {
  ByteTexts t{};
  for (int i = 0; i < 256; ++i) {
    int n = 0;
    if (i >= 100) t.text[i][n++] = static_cast<char>('0' + i / 100);
    // Leading zeros are left out but inner ones stay: 7 gives "7" with length 1, and 205 gives 2,
    // then 20 % 10 = 0, then 5, with length 3.
    if (i >= 10) t.text[i][n++] = static_cast<char>('0' + i / 10 % 10);
    t.text[i][n++] = static_cast<char>('0' + i % 10);
    t.len[i] = static_cast<uint8_t>(n);
  }
  return t;
}();

// Bytes that a JSON string cannot copy as they are: control characters, '"', '\\', and every
// byte above 0x7f (checked as UTF-8).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> s{};
  // 0x7f is not marked: JSON allows it unescaped, so it is copied with the plain text.
  for (int i = 0; i < 256; ++i) s[i] = i < 0x20 || i == '"' || i == '\\' || i >= 0x80;
  return s;
}();

// The length of the well-formed UTF-8 sequence at `p`, or the negative length of its maximal
// ill-formed subpart (at least one byte).
int utf8_sequence(const uint8_t* p, const uint8_t* end) {
  uint8_t b = p[0];
  int need;
  // The range for the next byte, narrowed below for the second byte only. The raised lower limits
  // after 0xe0 and 0xf0 shut out overlong forms; the lowered upper limits shut out surrogates
  // after 0xed and values above U+10FFFF after 0xf4.
  uint8_t lo = 0x80, hi = 0xbf;
  // 0xc0 and 0xc1 could only begin overlong forms, so two-byte sequences start at 0xc2. They end
  // in the -1 below, as do lone continuation bytes and 0xf5 and above.
  if (b >= 0xc2 && b <= 0xdf) need = 1;
  else if (b == 0xe0) need = 2, lo = 0xa0;
  else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) need = 2;
  else if (b == 0xed) need = 2, hi = 0x9f;
  else if (b == 0xf0) need = 3, lo = 0x90;
  else if (b >= 0xf1 && b <= 0xf3) need = 3;
  else if (b == 0xf4) need = 3, hi = 0x8f;
  else return -1;
  for (int i = 1; i <= need; ++i) {
    // The text ends inside the sequence. For e2 82 at the end, the byte at i = 1 fits, i = 2 is
    // past the end, and -2 covers both bytes.
    if (p + i >= end) return -i;
    uint8_t c = p[i];
    // The byte that does not fit is not counted, so the caller looks at it afresh: e2 followed by
    // "(" gives -1 and the bracket survives.
    if (c < lo || c > hi) return -i;
    // From the third byte on, the full continuation range holds again.
    lo = 0x80;
    hi = 0xbf;
  }
  return need + 1;
}

// Thin helpers over the caller's string, held by reference. They place no commas between values
// except in key(), list() and bytes(), so objects depend on `first` being passed for exactly their
// first member.
struct Writer {
  std::string& o;

  void raw(string_view s) { o.append(s); }
  void ch(char c) { o.push_back(c); }
  // ',"name":' or '"name":' for the first member.
  void key(string_view name, bool first = false) {
    if (!first) o.push_back(',');
    // The name is copied without escaping, so it must be one that needs none, as the literals
    // passed here are.
    o.push_back('"');
    o.append(name);
    o.append("\":");
  }
  // For text from outside: it is escaped and checked as UTF-8, unlike name() below.
  void str(string_view text) { write_json_string(text, o); }
  // Quotes without escaping; meant for the fixed words of the name tables.
  void name(string_view n) {
    o.push_back('"');
    o.append(n);
    o.push_back('"');
  }
  // Looks an enum value up in its table. A value past the end gets the last word rather than
  // reading outside the array: with four names, 9 is written as names[3]. The table must follow
  // the enum's order.
  template <class E, size_t N>
  void name(const string_view (&names)[N], E value) {
    auto i = static_cast<size_t>(value);
    name(i < N ? names[i] : names[N - 1]);
  }
  void u64(uint64_t v) {
    // The largest uint64_t, 18446744073709551615, has 20 digits, so the buffer always suffices.
    char buf[20];
    int n = 0;
    // Digits come out from the right: 305 is stored as 5, 0, 3 and then read backwards. The
    // do-while makes sure that zero gives one digit.
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) o.push_back(buf[--n]);
  }
  void boolean(bool b) { o.append(b ? "true" : "false"); }
  void null() { o.append("null"); }
  void uuid(const Uuid& u) {
    static constexpr char hex[] = "0123456789abcdef";
    // Two quotes, 32 hex digits and four dashes make 38.
    char t[38];
    int n = 0;
    t[n++] = '"';
    for (int i = 0; i < 16; ++i) {
      // A dash goes before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
      if (i == 4 || i == 6 || i == 8 || i == 10) t[n++] = '-';
      t[n++] = hex[u[i] >> 4];
      t[n++] = hex[u[i] & 15];
    }
    t[n++] = '"';
    o.append(t, n);
  }
  // The encoder appends straight to the output, so the quotes are written around it and no
  // temporary text is made.
  void device(const DeviceId& id) {
    o.push_back('"');
    protocol::encode_device_id(id, o);
    o.push_back('"');
  }
  // Makes room for the worst case, writes through a pointer and cuts off what was not used. This
  // saves a size check for each byte in large screen or terminal data.
  void bytes(const uint8_t* p, size_t n) {
    o.push_back('[');
    // An empty array must skip this block, since n * 4 - 1 would wrap around for zero.
    if (n) {
      size_t at = o.size();
      // Up to three digits for each byte and n - 1 commas come to 4n - 1. For the bytes 7 and 205
      // that is 7 characters, of which "7,205" uses 5.
      o.resize(at + n * 4 - 1);
      char* w = o.data() + at;
      for (size_t i = 0; i < n; ++i) {
        if (i) *w++ = ',';
        // Always copies four bytes, which is quicker than a variable length; the extra ones are
        // overwritten next or cut off. When all numbers have three digits, the last copy reaches
        // one byte past the size, and that byte is a zero landing on the string's own terminator.
        std::memcpy(w, kByteTexts.text[p[i]], 4);
        w += kByteTexts.len[p[i]];
      }
      // Drops the unused tail, including any zero bytes the last copy left behind.
      o.resize(static_cast<size_t>(w - o.data()));
    }
    o.push_back(']');
  }
  template <class C>
  void byte_string(const C& c) { bytes(c.data(), c.size()); }

  // Handles the commas, so `each` writes one element and nothing around it. An empty vector gives
  // [].
  template <class T, class F>
  void list(const std::vector<T>& items, F&& each) {
    o.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) o.push_back(',');
      first = false;
      each(item);
    }
    o.push_back(']');
  }
  // An empty optional becomes null and its key stays, so readers of views can count on the key
  // being there.
  template <class T, class F>
  void opt(const std::optional<T>& v, F&& each) {
    if (v) each(*v);
    else null();
  }
};

// ---- views ----

template <class S, size_t NP, size_t NR>
void media_state(Writer& w, const S& s, const string_view (&phases)[NP], const string_view (&reasons)[NR]) {
  // The state is an object of its own. The last phase in the table is the one that carries a
  // reason, so the order of the phase tables matters here beyond the words: a phase added at the
  // end would take the reason over.
  w.ch('{');
  w.key("state", true);
  w.name(phases, s.phase);
  // Compares the number with the last index, NP - 1, so that one function serves the speaker,
  // webcam, microphone and mirror states.
  if (static_cast<size_t>(s.phase) == NP - 1) {
    w.key("reason");
    w.name(reasons, s.reason);
  }
  w.ch('}');
}

// Here and in the views below, a comma operator ties each key to its value on one line, and `true`
// marks the first key after a brace. A new member put in front must take that mark over, or the
// object starts with a comma.
void video_stats(Writer& w, const VideoStats& s) {
  w.ch('{');
  w.key("frames", true), w.u64(s.frames);
  w.key("fps"), w.u64(s.fps);
  w.key("kbps"), w.u64(s.kbps);
  w.key("width"), w.u64(s.width);
  w.key("height"), w.u64(s.height);
  w.key("dropped"), w.u64(s.dropped);
  w.key("lag_ms"), w.u64(s.lag_ms);
  w.ch('}');
}

void opt_device(Writer& w, const std::optional<DeviceId>& d) {
  w.opt(d, [&](const DeviceId& id) { w.device(id); });
}
void opt_uuid(Writer& w, const std::optional<Uuid>& u) {
  w.opt(u, [&](const Uuid& id) { w.uuid(id); });
}
void opt_text(Writer& w, const std::optional<std::string>& t) {
  w.opt(t, [&](const std::string& s) { w.str(s); });
}
void opt_u64(Writer& w, const std::optional<uint64_t>& v) {
  w.opt(v, [&](uint64_t x) { w.u64(x); });
}
void opt_bool(Writer& w, const std::optional<bool>& v) {
  w.opt(v, [&](bool x) { w.boolean(x); });
}

// The outer "state" key holds the object from media_state(), so the phase is found at state.state.
// Absent role and peer are written as null.
void view(Writer& w, const SpeakerView& v) {
  w.ch('{');
  w.key("state", true), media_state(w, v.state, kSpeakerPhase, kSpeakerStop);
  w.key("role"), w.opt(v.role, [&](SpeakerRole r) { w.name(kSpeakerRole, r); });
  w.key("peer_device_id"), opt_device(w, v.peer_device_id);
  w.key("stats");
  w.ch('{');
  w.key("frames", true), w.u64(v.stats.frames);
  w.key("depth_ms"), w.u64(v.stats.depth_ms);
  w.key("underruns"), w.u64(v.stats.underruns);
  w.ch('}');
  w.ch('}');
}
void view(Writer& w, const BluetoothSpeakerView& v) {
  w.ch('{');
  w.key("peer_device_id", true), w.device(v.peer_device_id);
  w.key("state"), w.name(kBluetooth, v.state);
  w.key("window_closes_at_ms"), opt_u64(w, v.window_closes_at_ms);
  w.key("adapter_address"), opt_text(w, v.adapter_address);
  // Goes out as a number, so leading zeros are not shown: a passkey held as 42 is written 42.
  w.key("confirm_passkey"), w.opt(v.confirm_passkey, [&](uint32_t p) { w.u64(p); });
  w.ch('}');
}
// The statistics are always written, whatever the phase, so their object is there even when no
// stream has a session.
void view(Writer& w, const WebcamView& v) {
  w.ch('{');
  w.key("state", true), media_state(w, v.state, kWebcamPhase, kWebcamStop);
  w.key("role"), w.opt(v.role, [&](WebcamRole r) { w.name(kWebcamRole, r); });
  w.key("peer_device_id"), opt_device(w, v.peer_device_id);
  w.key("session_id"), opt_uuid(w, v.session_id);
  w.key("facing"), w.opt(v.facing, [&](CameraFacing f) { w.name(kFacing, f); });
  w.key("stats"), video_stats(w, v.stats);
  w.ch('}');
}
void view(Writer& w, const MicrophoneView& v) {
  w.ch('{');
  w.key("state", true), media_state(w, v.state, kMicPhase, kMicStop);
  w.key("role"), w.opt(v.role, [&](MicrophoneRole r) { w.name(kMicRole, r); });
  w.key("peer_device_id"), opt_device(w, v.peer_device_id);
  w.key("session_id"), opt_uuid(w, v.session_id);
  w.key("stats");
  w.ch('{');
  w.key("frames", true), w.u64(v.stats.frames);
  w.key("dropped"), w.u64(v.stats.dropped);
  w.key("depth_ms"), w.u64(v.stats.depth_ms);
  w.key("underruns"), w.u64(v.stats.underruns);
  w.ch('}');
  w.ch('}');
}
// "wants_control" and "control" are separate flags, as are the two inside "input", and all are
// copied without being checked against each other.
void view(Writer& w, const MirrorView& v) {
  w.ch('{');
  w.key("state", true), media_state(w, v.state, kMirrorPhase, kMirrorStop);
  w.key("role"), w.opt(v.role, [&](MirrorRole r) { w.name(kMirrorRole, r); });
  w.key("peer_device_id"), opt_device(w, v.peer_device_id);
  w.key("session_id"), opt_uuid(w, v.session_id);
  w.key("wants_control"), w.boolean(v.wants_control);
  w.key("control"), w.boolean(v.control);
  w.key("input");
  w.ch('{');
  w.key("locked", true), w.boolean(v.input.locked);
  w.key("typing"), w.boolean(v.input.typing);
  w.ch('}');
  w.key("stats"), video_stats(w, v.stats);
  w.ch('}');
}

void view(Writer& w, const ServiceView& v) {
  w.ch('{');
  w.key("service", true), w.name(kServiceKind, v.service);
  w.key("enabled"), w.boolean(v.enabled);
  w.key("status");
  w.ch('{');
  w.key("status", true), w.name(kServiceStatus, v.status.state);
  // The attempt count appears only while restarting, so its key is missing in all other states
  // rather than null or zero.
  if (v.status.state == supervisor::StatusView::State::restarting) w.key("attempt"), w.u64(v.status.attempt);
  w.ch('}');
  w.ch('}');
}
void view(Writer& w, const PathSwitchView& v) {
  w.ch('{');
  w.key("switch", true), w.name(kSwitch, v.path_switch);
  w.key("enabled"), w.boolean(v.enabled);
  w.ch('}');
}
// Spelled out as a switch rather than a table, so the words do not depend on the enum's numbers,
// and a compiler can warn when a new capability has no case.
void capabilities(Writer& w, const std::vector<protocol::Capability>& caps) {
  w.list(caps, [&](protocol::Capability c) {
    switch (c) {
      case protocol::Capability::message: return w.name("message");
      case protocol::Capability::sync: return w.name("sync");
      case protocol::Capability::send_file: return w.name("send_file");
      case protocol::Capability::receive_file: return w.name("receive_file");
      case protocol::Capability::terminal: return w.name("terminal");
      case protocol::Capability::screen_view: return w.name("screen_view");
      case protocol::Capability::screen_control: return w.name("screen_control");
      case protocol::Capability::unattended_access: return w.name("unattended_access");
      case protocol::Capability::clipboard: return w.name("clipboard");
      case protocol::Capability::presence: return w.name("presence");
      case protocol::Capability::audio_output: return w.name("audio_output");
      case protocol::Capability::camera: return w.name("camera");
      case protocol::Capability::screen_share: return w.name("screen_share");
      case protocol::Capability::remote_control: return w.name("remote_control");
      case protocol::Capability::hotspot: return w.name("hotspot");
      case protocol::Capability::unlock: return w.name("unlock");
      case protocol::Capability::lock: return w.name("lock");
      case protocol::Capability::coding_sessions: return w.name("coding_sessions");
      case protocol::Capability::microphone: return w.name("microphone");
    }
    // A value outside the enum still has to give one element, or the list would hold two commas in
    // a row.
    w.name("message");
  });
}
// A trusted device; an empty stored label is an absent one.
void view(Writer& w, const RawSummary& v) {
  w.ch('{');
  w.key("contact_id", true), w.uuid(v.contact_id);
  w.key("device_id"), w.device(v.device_id);
  w.key("device_label");
  if (v.device_label.empty()) w.null();
  else w.str(v.device_label);
  // The platform is a stored number. Anything from 4 up takes the first word of the table, ahead
  // of name()'s own fallback to the last.
  w.key("device_platform"), w.name(kPlatform, v.device_platform < 4 ? v.device_platform : 0);
  w.key("paired_at_ms"), w.u64(v.paired_at_ms);
  w.key("inbound_capabilities"), capabilities(w, v.inbound_capabilities);
  w.key("outbound_capabilities"), capabilities(w, v.outbound_capabilities);
  w.ch('}');
}
void view(Writer& w, const RawDisplay& v) {
  w.ch('{');
  w.key("words", true);
  w.ch('[');
  // The words are joined by index because list() takes a std::vector.
  for (size_t i = 0; i < v.words.size(); ++i) {
    if (i) w.ch(',');
    w.str(v.words[i]);
  }
  w.ch(']');
  w.key("decimal"), w.str(v.decimal);
  w.ch('}');
}
// Null keeps "not known" apart from a real value: an absent device count is null, while a count of
// zero is written 0.
void view(Writer& w, const NetworkAccountView& v) {
  w.ch('{');
  w.key("signed_in", true), w.boolean(v.signed_in);
  w.key("email"), opt_text(w, v.email);
  w.key("relay_allowed"), w.boolean(v.relay_allowed);
  w.key("devices"), w.opt(v.devices, [&](uint32_t n) { w.u64(n); });
  w.key("server_connected"), w.boolean(v.server_connected);
  w.key("reachable_anywhere"), w.boolean(v.reachable_anywhere);
  w.key("needs_sign_in_again"), w.boolean(v.needs_sign_in_again);
  w.key("verified_until_ms"), opt_u64(w, v.verified_until_ms);
  w.key("paused"), w.list(v.paused, [&](const PausedDevice& p) {
    w.ch('{');
    // Held as text in this view, so it goes through str() with its escaping, not through the
    // device id encoder.
    w.key("device_id", true), w.str(p.device_id);
    w.key("reason"), w.name(kPaused, p.reason);
    w.ch('}');
  });
  w.key("unpaired_members"), w.u64(v.unpaired_members);
  w.key("anywhere_allowed"), w.boolean(v.anywhere_allowed);
  w.ch('}');
}
void view(Writer& w, const AccountDeviceView& v) {
  w.ch('{');
  w.key("peer", true), w.str(v.peer);
  w.key("platform"), w.name(kAccountPlatform, v.platform);
  w.key("linked_at_ms"), w.u64(v.linked_at_ms);
  w.key("this_device"), w.boolean(v.this_device);
  // A paired device is an array of exactly two elements, the device id and then the label. An
  // account device that is not paired has null here.
  w.key("paired"), w.opt(v.paired, [&](const PairedDevice& p) {
    w.ch('[');
    w.device(p.device_id);
    w.ch(',');
    w.str(p.label);
    w.ch(']');
  });
  w.ch('}');
}
// An address in its canonical text: dotted decimal, or RFC 5952 for IPv6. A text that is no
// address is written as held.
void address(Writer& w, const std::string& text) {
  auto ip = protocol::parse_ip(text);
  if (!ip) return w.str(text);
  // Parsing and writing again gives one spelling for equal addresses, so 2001:DB8:0:0:0:0:0:1
  // comes out as 2001:db8::1 and readers can compare the texts.
  w.str(protocol::ip_text(*ip));
}
void view(Writer& w, const PeerReachability& v) {
  w.ch('{');
  w.key("device_id", true), w.device(v.device_id);
  w.key("reach"), w.name(kReach, v.reach);
  // Null when there is no presence for the device. Inside the object, battery, charging and
  // metered can each be null as well.
  w.key("presence"), w.opt(v.presence, [&](const wire::PresenceBeaconV1& p) {
    w.ch('{');
    w.key("origin_device_id", true), w.device(p.origin_device_id);
    // A state of 4 or more is written with the second word of the table, not with name()'s usual
    // last one.
    w.key("state"), w.name(kPresence, p.state < 4 ? p.state : 1);
    w.key("battery_percent"), w.opt(p.battery_percent, [&](uint8_t b) { w.u64(b); });
    w.key("charging"), opt_bool(w, p.charging);
    w.key("metered"), opt_bool(w, p.metered);
    w.key("updated_at_ms"), w.u64(p.updated_at_ms);
    w.ch('}');
  });
  w.key("reachable_at"), w.opt(v.reachable_at, [&](const wire::DeviceReachabilityV1& r) {
    w.ch('{');
    w.key("address", true), address(w, r.address);
    // The cast to an unsigned 16-bit value makes sure that the number written lies between 0 and
    // 65535.
    w.key("port"), w.u64(static_cast<uint16_t>(r.port));
    w.ch('}');
  });
  w.ch('}');
}

// The path, the file name and the byte counts are written in every state, so a reader has to judge
// by "state" whether the landed path means anything.
void view(Writer& w, const FileTransferView& v) {
  w.ch('{');
  w.key("transfer_id", true), w.uuid(v.transfer_id);
  w.key("origin_device_id"), w.device(v.origin_device_id);
  w.key("file_name"), w.str(v.file_name);
  w.key("size_bytes"), w.u64(v.size_bytes);
  w.key("transferred_bytes"), w.u64(v.transferred_bytes);
  w.key("state"), w.name(kTransferState, v.state);
  w.key("landed_path"), w.str(v.landed_path);
  w.key("started_at_ms"), w.u64(v.started_at_ms);
  w.ch('}');
}
void view(Writer& w, const ClipboardEntryView& v) {
  w.ch('{');
  w.key("post_id", true), w.uuid(v.post_id);
  w.key("origin_device_id"), w.device(v.origin_device_id);
  w.key("is_local"), w.boolean(v.is_local);
  w.key("text"), w.str(v.text);
  w.key("created_at_ms"), w.u64(v.created_at_ms);
  w.key("expires_at_ms"), w.u64(v.expires_at_ms);
  w.ch('}');
}
// The name and each member carry the time and the device of their last change, next to the group's
// own creation data, so a reader can tell which of two copies is newer.
void view(Writer& w, const GroupRecordV1& v) {
  w.ch('{');
  w.key("group_id", true), w.uuid(v.group_id);
  w.key("name"), w.str(v.name);
  w.key("name_at_ms"), w.u64(v.name_at_ms);
  w.key("name_by"), w.device(v.name_by);
  w.key("created_at_ms"), w.u64(v.created_at_ms);
  w.key("created_by"), w.device(v.created_by);
  w.key("members"), w.list(v.members, [&](const GroupMemberV1& m) {
    w.ch('{');
    w.key("device_id", true), w.device(m.device);
    w.key("state"), w.name(kMemberState, m.state);
    w.key("updated_at_ms"), w.u64(m.updated_at_ms);
    w.key("updated_by"), w.device(m.updated_by);
    w.ch('}');
  });
  w.ch('}');
}
void view(Writer& w, const GroupMessageV1& v) {
  w.ch('{');
  w.key("group_id", true), w.uuid(v.group_id);
  w.key("message_id"), w.uuid(v.message_id);
  w.key("sender_device_id"), w.device(v.sender);
  w.key("created_at_ms"), w.u64(v.created_at_ms);
  w.key("body"), w.str(v.body);
  w.ch('}');
}
void view(Writer& w, const DirectConversationSummary& v) {
  w.ch('{');
  w.key("conversation_id", true), w.uuid(v.conversation_id);
  w.key("peer_device_id"), w.device(v.peer_device_id);
  w.key("state"), w.name(kConversation, v.state);
  w.key("updated_at_ms"), w.u64(v.updated_at_ms);
  w.ch('}');
}
// Two shapes share this place: a plain word for all other states, and {"failed":"..."} with the
// reason for a failure. Readers must accept a string or an object.
void delivery(Writer& w, const DeliveryState& d) {
  if (d.kind != DeliveryState::Kind::failed) return w.name(kDelivery, d.kind);
  w.raw("{\"failed\":");
  w.name(kDeliveryFailure, d.failure);
  w.ch('}');
}
// The message sits in an object of its own, with direction and delivery state beside it.
void view(Writer& w, const DirectMessageView& v) {
  w.ch('{');
  w.key("message", true);
  w.ch('{');
  w.key("id", true), w.uuid(v.message.message_id);
  w.key("conversation_id"), w.uuid(v.message.conversation_id);
  w.key("sender"), w.device(v.message.sender);
  w.key("created_at_ms"), w.u64(v.message.created_at_ms);
  w.key("body"), w.str(v.message.body);
  w.ch('}');
  w.key("direction"), w.name(kDirection, v.direction);
  w.key("delivery_state"), delivery(w, v.delivery_state);
  w.ch('}');
}
// The conversation id stands once at the top and again in each message, so a message can be read
// without its snapshot.
void view(Writer& w, const DirectMessageSnapshot& v) {
  w.ch('{');
  w.key("conversation_id", true), w.uuid(v.conversation_id);
  w.key("messages"), w.list(v.messages, [&](const DirectMessageView& m) { view(w, m); });
  w.ch('}');
}

void view(Writer& w, const UnlockView& v) {
  w.ch('{');
  w.key("host_available", true), w.boolean(v.host_available);
  w.key("peers"), w.list(v.peers, [&](const UnlockPeerView& p) {
    w.ch('{');
    w.key("peer_device_id", true), w.device(p.peer_device_id);
    w.key("verifier"), w.boolean(p.verifier);
    w.key("enrolled"), w.boolean(p.enrolled);
    // Three outcomes: true, false, or null when the lock state is not known.
    w.key("locked"), opt_bool(w, p.locked);
    w.key("outcome"), w.opt(p.outcome, [&](protocol::UnlockOutcome o) { w.name(kUnlockOutcome, o); });
    // A plain number, not an optional, so there is no null here.
    w.key("paused_until_ms"), w.u64(p.paused_until_ms);
    w.ch('}');
  });
  w.ch('}');
}
// This view holds the peer as text, unlike the unlock view above, so it is escaped rather than
// encoded.
void view(Writer& w, const SessionLockView& v) {
  w.ch('{');
  w.key("peer_device_id", true), w.str(v.peer_device_id);
  w.key("granted"), w.boolean(v.granted);
  w.key("locked"), opt_bool(w, v.locked);
  w.key("available"), w.boolean(v.available);
  w.key("last_outcome"), w.opt(v.last_outcome, [&](protocol::SessionLockOutcome o) { w.name(kLockOutcome, o); });
  w.ch('}');
}
void view(Writer& w, const HotspotView& v) {
  w.ch('{');
  w.key("links", true), w.list(v.links, [&](const HotspotLinkView& l) {
    w.ch('{');
    w.key("peer_device_id", true), w.device(l.peer_device_id);
    w.key("role"), w.name(kHotspotRole, l.role);
    w.key("network_name"), opt_text(w, l.network_name);
    w.key("state");
    w.ch('{');
    w.key("state", true), w.name(kHotspotState, l.state.kind);
    // One stored time serves two states: it is written as "since_ms" while asking and as
    // "until_ms" while silenced. A failed link has a reason instead, and the remaining states have
    // the state word alone.
    if (l.state.kind == HotspotState::Kind::asking) w.key("since_ms"), w.u64(l.state.at_ms);
    if (l.state.kind == HotspotState::Kind::silenced) w.key("until_ms"), w.u64(l.state.at_ms);
    if (l.state.kind == HotspotState::Kind::failed) w.key("reason"), w.name(kHotspotFailure, l.state.reason);
    w.ch('}');
    w.key("bytes"), w.u64(l.bytes);
    w.ch('}');
  });
  w.key("connectivity"), w.opt(v.connectivity, [&](HotspotConnectivity c) { w.name(kConnectivity, c); });
  w.key("announcing"), w.boolean(v.announcing);
  w.key("bluetooth_unavailable"), w.boolean(v.bluetooth_unavailable);
  w.ch('}');
}
void view(Writer& w, const HotspotNetwork& v) {
  w.ch('{');
  w.key("id", true), w.str(v.id);
  w.key("name"), w.str(v.name);
  w.ch('}');
}
void view(Writer& w, const HotspotAnnounceEntry& v) {
  static constexpr char hex[] = "0123456789abcdef";
  w.ch('{');
  w.key("peer_device_id", true), w.device(v.peer_device_id);
  w.key("peer_label"), opt_text(w, v.peer_label);
  w.key("key");
  // 32 bytes make 64 hex digits, and the two quotes bring the text to 66.
  char t[66];
  t[0] = t[65] = '"';
  for (size_t i = 0; i < 32; ++i) {
    // Byte i takes places 1 + 2i and 2 + 2i, so byte 31 ends at 64, just before the closing quote.
    t[1 + 2 * i] = hex[v.key[i] >> 4];
    t[2 + 2 * i] = hex[v.key[i] & 15];
  }
  // raw(), because the quotes are already in the buffer and hex digits need no escaping.
  w.raw(string_view(t, 66));
  w.ch('}');
}
// The peer stands outside and the session's own data inside "entry". The ids here are texts, so
// both are escaped.
void view(Writer& w, const CodingSessionView& v) {
  const auto& e = v.entry;
  w.ch('{');
  w.key("peer_device_id", true), w.str(v.peer_device_id);
  w.key("entry");
  w.ch('{');
  w.key("session_id", true), w.str(e.session_id);
  w.key("tool"), w.str(e.tool);
  w.key("tool_name"), w.str(e.tool_name);
  w.key("tool_version"), w.str(e.tool_version);
  w.key("folder"), w.str(e.folder);
  w.key("started_at_ms"), w.u64(e.started_at_ms);
  w.key("state"), w.name(kCodingState, e.state);
  w.key("attention"), w.str(e.attention);
  w.key("alerts_full"), w.boolean(e.alerts_full);
  w.key("cols"), w.u64(e.cols);
  w.key("rows"), w.u64(e.rows);
  w.ch('}');
  w.ch('}');
}

// Writes a key and the list of views below it. The key always takes a leading comma, so this
// cannot be the first member of an object. The overload of view() is found from the element type,
// and one must be declared for it.
template <class T>
void views(Writer& w, string_view name, const std::vector<T>& items) {
  w.key(name), w.list(items, [&](const T& item) { view(w, item); });
}

// A known time is {"seconds":n}; all other kinds are a plain word, so again readers must accept
// two shapes.
void eta(Writer& w, const TransferEta& e) {
  if (e.kind != TransferEta::Kind::remaining_seconds) return w.name(kEta, e.kind);
  w.raw("{\"seconds\":");
  w.u64(e.seconds);
  w.ch('}');
}

// ---- events ----

namespace ev = core::events;

// The members() overloads write an event's own fields after the "event" name that encode_event()
// has put first, which is why no key here is marked as the first. Each alternative of CoreEvent
// needs an overload, or the visit does not build.
void members(Writer& w, const ev::FileOfferReceived& e) {
  w.key("transfer_id"), w.uuid(e.transfer_id);
  w.key("origin_device_id"), w.device(e.origin_device_id);
  w.key("file_name"), w.str(e.file_name);
  w.key("size_bytes"), w.u64(e.size_bytes);
  w.key("expires_at_ms"), w.u64(e.expires_at_ms);
}
void members(Writer& w, const ev::FileTransferProgress& e) {
  w.key("transfer_id"), w.uuid(e.transfer_id);
  w.key("transferred_bytes"), w.u64(e.transferred_bytes);
  w.key("total_bytes"), w.u64(e.total_bytes);
  // Null when no speed is known, so that it is not taken for a standstill.
  w.key("bytes_per_second"), opt_u64(w, e.bytes_per_second);
  w.key("eta"), eta(w, e.eta);
}
void members(Writer& w, const ev::FileTransferCompleted& e) {
  w.key("transfer_id"), w.uuid(e.transfer_id);
  w.key("path"), w.str(e.path);
}
void members(Writer& w, const ev::TransfersSnapshot& e) { views(w, "transfers", e.transfers); }
void members(Writer& w, const ev::FileTransferFailed& e) { w.key("transfer_id"), w.uuid(e.transfer_id); }
void members(Writer& w, const ev::FileTransferCancelled& e) { w.key("transfer_id"), w.uuid(e.transfer_id); }
void members(Writer& w, const ev::FileChunkServed& e) {
  w.key("transfer_id"), w.uuid(e.transfer_id);
  w.key("served_bytes"), w.u64(e.served_bytes);
  w.key("total_bytes"), w.u64(e.total_bytes);
  w.key("bytes_per_second"), opt_u64(w, e.bytes_per_second);
  // Optional here, so null is a third shape beside the word and the object; in
  // FileTransferProgress the estimate is always written.
  w.key("eta"), w.opt(e.eta, [&](const TransferEta& x) { eta(w, x); });
}
void members(Writer& w, const ev::FileOfferReleased& e) {
  w.key("transfer_id"), w.uuid(e.transfer_id);
  // Null when the released offer brings no path.
  w.key("source_path"), opt_text(w, e.source_path);
}
void members(Writer& w, const ev::ServicesSnapshot& e) { views(w, "services", e.services); }
void members(Writer& w, const ev::PathSwitchesSnapshot& e) { views(w, "switches", e.switches); }
void members(Writer& w, const ev::ServiceChanged& e) { w.key("service"), view(w, e.service); }
void members(Writer& w, const ev::SpeakerChanged& e) { w.key("view"), view(w, e.view); }
void members(Writer& w, const ev::BluetoothSpeakerChanged& e) { w.key("view"), view(w, e.view); }
void members(Writer& w, const ev::SpeakerOutputSilent& e) { w.key("peer_device_id"), w.device(e.peer_device_id); }
void members(Writer& w, const ev::WebcamChanged& e) { w.key("view"), view(w, e.view); }
void members(Writer& w, const ev::WebcamSinkChanged& e) { w.key("status"), w.name(kSink, e.status); }
void members(Writer& w, const ev::MicrophoneChanged& e) { w.key("view"), view(w, e.view); }
void members(Writer& w, const ev::MicrophoneSinkChanged& e) { w.key("status"), w.name(kSink, e.status); }
void members(Writer& w, const ev::MirrorChanged& e) { w.key("view"), view(w, e.view); }
void members(Writer& w, const ev::MirrorViewerChanged& e) { w.key("status"), w.name(kViewer, e.status); }
void members(Writer& w, const ev::UnlockChanged& e) { w.key("view"), view(w, e.view); }
void members(Writer& w, const ev::UnlockSignRequested& e) {
  w.key("peer_device_id"), w.device(e.peer_device_id);
  // The nonce and the statement are arrays of numbers, not text, so each byte reaches the reader
  // exactly.
  w.key("nonce"), w.byte_string(e.nonce);
  w.key("statement"), w.byte_string(e.statement);
  // The one optional in these events whose key is left out when it is empty, rather than written
  // as null.
  if (e.nearby_tag) w.key("nearby_tag"), w.byte_string(*e.nearby_tag);
}
void members(Writer& w, const ev::UnlockKeyForgotten& e) { w.key("peer_device_id"), w.device(e.peer_device_id); }
void members(Writer& w, const ev::SessionLockChanged& e) { views(w, "views", e.views); }
void members(Writer& w, const ev::LockedByPeer& e) { w.key("peer_device_id"), w.device(e.peer_device_id); }
void members(Writer& w, const ev::CodingSessionsChanged& e) { views(w, "sessions", e.sessions); }
// The shared start of the coding session events, which keeps the two keys the same in each. It
// adds no braces.
void peer_session(Writer& w, const DeviceId& peer, const std::string& session) {
  w.key("peer_device_id"), w.device(peer);
  w.key("session_id"), w.str(session);
}
void members(Writer& w, const ev::CodingViewChanged& e) {
  peer_session(w, e.peer_device_id, e.session_id);
  w.key("state"), w.name(kCodingView, e.state);
  w.key("controlling"), w.boolean(e.controlling);
  w.key("lease_until_ms"), w.u64(e.lease_until_ms);
  // A list of plain numbers in the order in which the event holds them.
  w.key("held"), w.list(e.held, [&](uint64_t h) { w.u64(h); });
}
void members(Writer& w, const ev::CodingOutput& e) {
  peer_session(w, e.peer_device_id, e.session_id);
  // Terminal output may stop in the middle of a UTF-8 sequence. As numbers the bytes pass
  // unchanged, where str() would put replacement characters in.
  w.key("bytes"), w.byte_string(e.bytes);
}
void members(Writer& w, const ev::CodingSnapshot& e) {
  peer_session(w, e.peer_device_id, e.session_id);
  w.key("screen"), w.byte_string(e.screen);
}
void members(Writer& w, const ev::CodingAttention& e) {
  peer_session(w, e.peer_device_id, e.session_id);
  w.key("urgent"), w.boolean(e.urgent);
  w.key("text"), w.str(e.text);
  w.key("tool_name"), w.str(e.tool_name);
  w.key("folder"), w.str(e.folder);
}
void members(Writer& w, const ev::CodingSignRequested& e) {
  peer_session(w, e.peer_device_id, e.session_id);
  w.key("nonce"), w.byte_string(e.nonce);
  w.key("statement"), w.byte_string(e.statement);
}
void members(Writer& w, const ev::CodingControlTaken& e) { peer_session(w, e.peer_device_id, e.session_id); }
void members(Writer& w, const ev::CodingControlRefused& e) {
  peer_session(w, e.peer_device_id, e.session_id);
  w.key("outcome"), w.name(kCodingOutcome, e.outcome);
}
void members(Writer& w, const ev::CodingEnrolled& e) {
  w.key("peer_device_id"), w.device(e.peer_device_id);
  w.key("enrolled"), w.boolean(e.enrolled);
}
void members(Writer& w, const ev::HotspotChanged& e) { w.key("view"), view(w, e.view); }
void members(Writer& w, const ev::HotspotNetworks& e) { views(w, "networks", e.networks); }
void members(Writer& w, const ev::HotspotRequested& e) {
  w.key("peer_device_id"), w.device(e.peer_device_id);
  w.key("peer_label"), opt_text(w, e.peer_label);
  w.key("manual"), w.boolean(e.manual);
}
void members(Writer& w, const ev::HotspotAnnounceKeys& e) { views(w, "keys", e.keys); }
void members(Writer& w, const ev::LifecycleChanged& e) { w.key("state"), w.name(kLifecycle, e.state); }
// No fields: the event is its name alone, yet the visit needs the overload.
void members(Writer&, const ev::Ready&) {}
void members(Writer& w, const ev::OutboxRecovered& e) { w.key("count"), w.u64(e.count); }
void members(Writer& w, const ev::DeliveryChanged& e) {
  w.key("message_id"), w.uuid(e.message_id);
  w.key("state"), delivery(w, e.state);
}
void members(Writer& w, const ev::InboundChanged& e) {
  w.key("message_id"), w.uuid(e.message_id);
  w.key("state"), w.name(kInbound, e.state);
}
void members(Writer& w, const ev::PairingInviteReady& e) {
  w.key("session_id"), w.uuid(e.session_id);
  w.key("qr_token"), w.str(e.qr_token);
  w.key("expires_at_ms"), w.u64(e.expires_at_ms);
}
void members(Writer& w, const ev::PairingStateChanged& e) {
  w.key("session_id"), w.uuid(e.session_id);
  w.key("state"), w.name(kPairingState, e.state);
}
void members(Writer& w, const ev::PairingSasReady& e) {
  w.key("session_id"), w.uuid(e.session_id);
  // An object from view() with the words and the decimal text of the same display.
  w.key("display"), view(w, e.display);
}
void members(Writer& w, const ev::PairingCompleted& e) {
  w.key("session_id"), w.uuid(e.session_id);
  w.key("trusted_device"), view(w, e.trusted_device);
}
void members(Writer& w, const ev::PairingFailed& e) {
  w.key("session_id"), w.uuid(e.session_id);
  w.key("reason"), w.name(kPairingFailure, e.reason);
}
void members(Writer& w, const ev::NetworkAccount& e) { w.key("account"), view(w, e.account); }
void members(Writer& w, const ev::AccountDevices& e) { views(w, "devices", e.devices); }
void members(Writer& w, const ev::NetworkGoogleStarted& e) {
  w.key("nonce"), w.str(e.nonce);
  w.key("server_client_id"), opt_text(w, e.server_client_id);
  w.key("authorize_url"), opt_text(w, e.authorize_url);
}
void members(Writer& w, const ev::NetworkAccountRefused& e) { w.key("reason"), w.name(kRefusal, e.reason); }
void members(Writer& w, const ev::PairingJoinRequested& e) {
  w.key("session_id"), w.uuid(e.session_id);
  // Text in this event, where the device views have a number looked up in a table, so it is
  // escaped.
  w.key("platform"), w.str(e.platform);
}
void members(Writer& w, const ev::ReachabilitySnapshot& e) {
  w.key("local_on_tailnet"), w.boolean(e.local_on_tailnet);
  // views() brings its own comma, so it can follow the flag directly.
  views(w, "peers", e.peers);
}
void members(Writer& w, const ev::TrustedDevicesSnapshot& e) { views(w, "devices", e.devices); }
void members(Writer& w, const ev::GroupsSnapshot& e) { views(w, "groups", e.groups); }
void members(Writer& w, const ev::GroupMessagesSnapshot& e) {
  w.key("group_id"), w.uuid(e.group_id);
  views(w, "messages", e.messages);
}
void members(Writer& w, const ev::CapabilityChanged& e) {
  w.key("request_id"), w.uuid(e.request_id);
  w.key("update_id"), w.uuid(e.update_id);
  w.key("trusted_device"), view(w, e.trusted_device);
}
void members(Writer& w, const ev::ClipboardSnapshot& e) { views(w, "entries", e.entries); }
void members(Writer& w, const ev::ClipboardImageOffered& e) {
  w.key("transfer_id"), w.uuid(e.transfer_id);
  w.key("origin_device_id"), w.device(e.origin_device_id);
  w.key("size_bytes"), w.u64(e.size_bytes);
  w.key("lazy"), w.boolean(e.lazy);
}
void members(Writer& w, const ev::ClipboardReceived& e) {
  w.key("entry"), view(w, e.entry);
  w.key("sensitive"), w.boolean(e.sensitive);
}
void members(Writer& w, const ev::DeviceProfileChanged& e) {
  w.key("device_id"), w.device(e.device_id);
  w.key("label"), w.str(e.label);
  w.key("is_chosen"), w.boolean(e.is_chosen);
  // An unknown platform gets the last word of the table here, since name() is called without the
  // range test used for trusted devices.
  w.key("platform"), w.name(kPlatform, e.platform);
}
void members(Writer& w, const ev::DirectConversationsSnapshot& e) { views(w, "conversations", e.conversations); }
void members(Writer& w, const ev::DirectMessagesSnapshot& e) { w.key("snapshot"), view(w, e.snapshot); }
void members(Writer& w, const ev::DirectMessageChanged& e) { w.key("message"), view(w, e.message); }
void members(Writer& w, const ev::InitializationFailed& e) {
  w.key("stage"), w.name(kStage, e.stage);
  // The code's word goes through name(), without escaping, so the error texts must stay free of
  // quotes and backslashes.
  w.key("code"), w.name(error_text(e.code));
}
void members(Writer& w, const ev::Error& e) { w.key("code"), w.name(error_text(e.code)); }
void members(Writer& w, const ev::PanicActionRequired& e) { w.key("action"), w.name(kPanicAction, e.action); }
void members(Writer&, const ev::Stopped&) {}

}  // namespace

// Appends a quoted JSON string that is always valid UTF-8, whatever bytes come in. Stretches
// without special bytes are copied in one piece; the loop stops only at a byte marked in kSpecial,
// deals with it and starts the next stretch.
void write_json_string(std::string_view text, std::string& o) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  o.push_back('"');
  while (p < end) {
    const uint8_t* run = p;
    while (p < end && !kSpecial[*p]) ++p;
    // May copy nothing, as when two special bytes follow each other.
    o.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    // The text ended with plain bytes, so there is no special byte to read at `p`.
    if (p == end) break;
    uint8_t b = *p;
    if (b >= 0x80) {
      int n = utf8_sequence(p, end);
      if (n > 0) {
        o.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        p += n;
      } else {
        // U+FFFD in UTF-8, once for each ill-formed part: a lone ff gives one, and a cut-off e2 82
        // also gives one, not two.
        o.append("\xef\xbf\xbd");
        // `n` is negative and at least one in size, so the loop always moves on.
        p += -n;
      }
      continue;
    }
    ++p;
    switch (b) {
      case '"': o.append("\\\""); break;
      case '\\': o.append("\\\\"); break;
      case '\b': o.append("\\b"); break;
      case '\t': o.append("\\t"); break;
      case '\n': o.append("\\n"); break;
      case '\f': o.append("\\f"); break;
      case '\r': o.append("\\r"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
        o.append(u, 6);
      }
    }
  }
  o.push_back('"');
}

// Appends one object to `out` and does not clear it, so a caller that wants just the event passes
// an empty string. An event without fields gives {"event":"..."}.
void encode_event(const core::CoreEvent& event, std::string& out) {
  Writer w{out};
  w.raw("{\"event\":\"");
  // Found by the variant's index, so the name table must follow the order of CoreEvent's
  // alternatives.
  w.raw(kEventNames[event.index()]);
  w.ch('"');
  std::visit([&](const auto& e) { members(w, e); }, event);
  w.ch('}');
}

// Like the overloads below, this appends the bare view without an event around it, in the same
// form as inside the matching event, so both can be read by the same code.
void encode_view(const core::NetworkAccountView& v, std::string& out) {
  Writer w{out};
  view(w, v);
}
void encode_view(const core::UnlockView& v, std::string& out) {
  Writer w{out};
  view(w, v);
}
void encode_view(const core::MicrophoneView& v, std::string& out) {
  Writer w{out};
  view(w, v);
}
void encode_view(const core::HotspotView& v, std::string& out) {
  Writer w{out};
  view(w, v);
}
namespace {
// One body for the list overloads below; it writes a bare array without a key.
template <class T>
void encode_list(const std::vector<T>& items, std::string& out) {
  Writer w{out};
  w.list(items, [&](const T& item) { view(w, item); });
}
}  // namespace
// The public overloads name their element types, so the template and the view functions can stay
// private to this source.
void encode_views(const std::vector<core::AccountDeviceView>& v, std::string& out) { encode_list(v, out); }
void encode_views(const std::vector<core::CodingSessionView>& v, std::string& out) { encode_list(v, out); }
void encode_views(const std::vector<core::HotspotAnnounceEntry>& v, std::string& out) { encode_list(v, out); }
void encode_views(const std::vector<core::HotspotNetwork>& v, std::string& out) { encode_list(v, out); }
void encode_views(const std::vector<core::SessionLockView>& v, std::string& out) { encode_list(v, out); }

// Appends just the quoted word, the same one that LifecycleChanged carries under "state".
void write_lifecycle_state(core::LifecycleState state, std::string& out) {
  Writer w{out};
  w.name(kLifecycle, state);
}

// The same table that encode_event() uses, so the name matches the JSON without encoding the
// event.
std::string_view event_name(const core::CoreEvent& event) { return kEventNames[event.index()]; }

}  // namespace korvane::daemon
