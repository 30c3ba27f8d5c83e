// Application content, the session arms: audio, webcam, mirror, hotspot, unlock, session lock,
// coding and microphone sessions. Every session message shares one header and carries its step
// as a oneof, described here by a table of field kinds per step.
#include "content_arm.hpp"

namespace korvane::application_wire::detail {

namespace {

// One step message, described by the kinds of its fields 1, 2, ...: 'b' bytes, 's' string,
// 'u' 64-bit and 'w' 32-bit unsigned varint, 'e' enumeration, 'o' bool, and 'm' a repeated
// sub-message whose elements (described by item_kinds) are kept in items.
struct StepW {
  // Position in the step table, or -1 while no step has been seen. SessionW's parse uses the -1 to
  // detect a second step, and session_head to detect a missing one.
  int index = -1;
  const char* kinds = "";
  const char* item_kinds = "";
  // num and bytes share one index, the field number minus one, and the kind decides which of the
  // two holds the value. Twelve slots bound the length of a kinds string; the longest,
  // kCodingEntry, uses eleven. A field that was absent leaves 0 or an empty view.
  uint64_t num[12] = {};
  ByteView bytes[12];
  // There is one list per step and one item_kinds, so a kinds string can hold at most one 'm'.
  std::vector<StepW> items;
};
// Looks up the kind of each field by its number and stores the value in the slot of the same
// position. Nested elements go through this function again with the element's own kinds string.
bool parse_step(ByteView in, int d, StepW& w) {
  size_t n = std::strlen(w.kinds);
  return pb::parse(in, d, [&](const Field& f, int depth) {
    // Numbers past the end of the kinds string are skipped without an error. For a step with the
    // empty string, n is 0 and every field is skipped.
    if (f.number < 1 || f.number > n) return true;
    size_t i = f.number - 1;
    switch (w.kinds[i]) {
      case 'm': {
        if (!f.is(pb::kLen)) return false;
        // The reference stays valid through the recursion, because the nested call appends to
        // item.items and not to w.items. An item's own item_kinds stays empty, so the tables
        // describe one level of nesting.
        StepW& item = w.items.emplace_back();
        item.kinds = w.item_kinds;
        return parse_step(f.bytes, depth + 1, item);
      }
      case 'b': return pb::read_bytes(f, w.bytes[i]);
      case 's': {
        std::string_view t;
        if (!pb::read_string(f, t)) return false;
        // Text goes through read_string and is then kept as bytes, which lets write_step and the
        // converters treat 'b' and 's' slots alike.
        w.bytes[i] = base::as_bytes(t);
        return true;
      }
      case 'u': return pb::read_u64(f, w.num[i]);
      case 'w': {
        uint32_t v;
        if (!pb::read_u32(f, v)) return false;
        w.num[i] = v;
        return true;
      }
      case 'e': {
        int32_t v;
        if (!pb::read_i32(f, v)) return false;
        // Sign extension keeps the value as it looks in a varint: -1 becomes 64 one bits,
        // write_step puts out the same ten bytes, and step_enum gets -1 back from the low half.
        w.num[i] = static_cast<uint64_t>(static_cast<int64_t>(v));
        return true;
      }
      // Kind 'o', and any letter without a case of its own, is read as a bool.
      default: {
        bool v;
        if (!rd_bool(f, v)) return false;
        w.num[i] = v;
        return true;
      }
    }
  });
}
// Walks the kinds string up to its terminator and writes the slots in ascending field order, the
// mirror image of parse_step. A new kind letter has to be handled in both.
template <class S>
void write_step(S& s, const StepW& w) {
  for (size_t i = 0; w.kinds[i]; ++i) {
    uint32_t n = static_cast<uint32_t>(i + 1);
    switch (w.kinds[i]) {
      case 'b':
      case 's': bytes_nz(s, n, w.bytes[i]); break;
      case 'o': bool_nz(s, n, w.num[i] != 0); break;
      case 'm':
        for (const auto& item : w.items) pb::message_field(s, n, [&](auto& b) { write_step(b, item); });
        break;
      default: u64_nz(s, n, w.num[i]); break;  // enumerations are kept sign-extended
    }
  }
}
// Undoes the sign extension by keeping the low 32 bits. The result is the raw code, which the
// callers still have to check for range before casting it to an enum.
int32_t step_enum(const StepW& w, size_t i) { return static_cast<int32_t>(static_cast<uint32_t>(w.num[i])); }

// The three ways the header fields are numbered. In media the third id is field 3, which pushes
// the origin to 4 and the times to 5 and 6. In the other two the origin is 3 and the times are 4
// and 5; operation then adds its id as field 6, and hotspot has no third id.
enum class Layout : uint8_t { hotspot, operation, media };

// The header every session message shares, then the step oneof from field 10.
struct SessionW {
  Layout layout;
  // Points to step_count strings. The table has to outlive the message, which holds here because
  // the tables are constants at namespace scope.
  const char* const* step_kinds;
  int step_count;
  const char* item_kinds;  // elements of a step's repeated sub-message
  ByteView record_id, conversation_id, third_id;  // third: session or operation id
  DevText origin;
  uint64_t created_at_ms = 0, expires_at_ms = 0;
  StepW step;
  // Subclasses pass their table and its length by hand, and nothing here compares the two. A count
  // above the table's length would make parse read past its end.
  SessionW(Layout l, const char* const* kinds, int count, const char* items = "")
      : layout(l), step_kinds(kinds), step_count(count), item_kinds(items) {}
};
// Selects a step and the kinds that describe its slots. The index is not checked here: parse tests
// it against step_count first, and build passes the index of the step variant, whose alternatives
// therefore have to be in table order.
void set_step(SessionW& w, int index) {
  w.step.index = index;
  w.step.kinds = w.step_kinds[index];
  w.step.item_kinds = w.item_kinds;
}
bool parse(ByteView in, int d, SessionW& w) {
  return pb::parse(in, d, [&](const Field& f, int depth) {
    uint32_t n = f.number;
    if (n >= 10) {
      // Step i is field 10 + i. Hotspot has seven steps, so fields 10 to 16 are its steps and 17
      // is skipped as unknown. A message with nothing but such a field keeps index -1 and is later
      // reported as a kind not known here.
      if (n - 10 >= static_cast<uint32_t>(w.step_count)) return true;
      // A second step, the same or another, is never canonical.
      if (!f.is(pb::kLen) || w.step.index >= 0) return false;
      set_step(w, static_cast<int>(n - 10));
      return parse_step(f.bytes, depth + 1, w.step);
    }
    switch (w.layout) {
      case Layout::media:
        switch (n) {
          case 1: return pb::read_bytes(f, w.record_id);
          case 2: return pb::read_bytes(f, w.conversation_id);
          case 3: return pb::read_bytes(f, w.third_id);
          case 4: return pb::read_string(f, w.origin.v);
          case 5: return pb::read_u64(f, w.created_at_ms);
          case 6: return pb::read_u64(f, w.expires_at_ms);
          default: return true;
        }
      // Hotspot and operation differ only in field 6, which is skipped for hotspot.
      default:
        switch (n) {
          case 1: return pb::read_bytes(f, w.record_id);
          case 2: return pb::read_bytes(f, w.conversation_id);
          case 3: return pb::read_string(f, w.origin.v);
          case 4: return pb::read_u64(f, w.created_at_ms);
          case 5: return pb::read_u64(f, w.expires_at_ms);
          case 6: return w.layout == Layout::operation ? pb::read_bytes(f, w.third_id) : true;
          default: return true;
        }
    }
  });
}
// Mirrors the numbering in parse for each layout, with fields in ascending order, which is why the
// third id is written early for media and last for operation.
template <class S>
void write(S& s, const SessionW& w) {
  bytes_nz(s, 1, w.record_id);
  bytes_nz(s, 2, w.conversation_id);
  if (w.layout == Layout::media) {
    bytes_nz(s, 3, w.third_id);
    text_nz(s, 4, w.origin.v);
    u64_nz(s, 5, w.created_at_ms);
    u64_nz(s, 6, w.expires_at_ms);
  } else {
    text_nz(s, 3, w.origin.v);
    u64_nz(s, 4, w.created_at_ms);
    u64_nz(s, 5, w.expires_at_ms);
    if (w.layout == Layout::operation) bytes_nz(s, 6, w.third_id);
  }
  // The field number alone identifies the step, so steps without fields also have to be written
  // here. Hotspot usage, at index 5, goes out as field 15.
  if (w.step.index >= 0)
    pb::message_field(s, static_cast<uint32_t>(10 + w.step.index), [&](auto& b) { write_step(b, w.step); });
}

// The fixed lifetime of a session message, with every identifier set.
bool session_time_ok(uint64_t created, uint64_t expires) {
  // The unsigned sum wraps instead of overflowing, and the next line makes use of that: created 0
  // gives exactly the lifetime, and a wrapped sum gives less, so both fail the greater-than test.
  uint64_t end = created + kSessionLifetimeMs;
  return end > kSessionLifetimeMs && expires == end && not_negative_signed(expires);
}

// Header of a decoded session: 0 when a step is there to convert, 1 when invalid, 2 when the
// message has no step (a kind this version does not know).
template <class Core>
int session_head(const SessionW& w, Core& c, Id16* third) {
  // The header is checked before the step, so a bad id or origin gives 1 even when the step is
  // missing too. For a result of 2 the ids and the origin are already set, but the times are not.
  if (!to_id(w.record_id, c.record_id) || !to_id(w.conversation_id, c.conversation_id)) return 1;
  if (third && !to_id(w.third_id, *third)) return 1;
  if (!to_device(w.origin.v, c.origin_device_id)) return 1;
  if (w.step.index < 0) return 2;
  c.created_at_ms = w.created_at_ms;
  c.expires_at_ms = w.expires_at_ms;
  return 0;
}
// Counterpart of session_head. The id views borrow from c, and from third, so the message has to
// stay alive until the wire form is written. A null third is passed by hotspot, which has no such
// field.
template <class Core>
void build_head(const Core& c, const Id16* third, SessionW& w) {
  w.record_id = view(c.record_id);
  w.conversation_id = view(c.conversation_id);
  if (third) w.third_id = view(*third);
  w.origin.set(c.origin_device_id);
  w.created_at_ms = c.created_at_ms;
  w.expires_at_ms = c.expires_at_ms;
}

// The position in each table is the step's index, its field number less 10, its place in the step
// variant and its case in convert_session. Reordering one of these without the others would give
// steps a different meaning; an empty string is a step without fields.
const char* const kHotspotSteps[] = {"b", "", "o", "e", "", "u", ""};
const char* const kSessionLockSteps[] = {"", "e", "oo"};
const char* const kMicrophoneSteps[] = {"", "ewwwbbb", "oe", "e", "o"};

// The subclasses add no data. They give each message its own type, so that build and
// convert_session can be overloaded while parse and write work on the shared SessionW.
struct HotspotW : SessionW {
  HotspotW() : SessionW(Layout::hotspot, kHotspotSteps, 7) {}
};
struct SessionLockW : SessionW {
  SessionLockW() : SessionW(Layout::operation, kSessionLockSteps, 3) {}
};
struct MicrophoneW : SessionW {
  MicrophoneW() : SessionW(Layout::media, kMicrophoneSteps, 5) {}
};

// Runs on both paths with the same rules: a link with an all-zero announce key, an all-zero id or
// any lifetime but the fixed one is refused.
bool check(const Hotspot& h) {
  if (auto* link = std::get_if<HotspotLink>(&h.step); link && pb::all_zero(link->announce_key)) return false;
  if (pb::all_zero(h.record_id) || pb::all_zero(h.conversation_id)) return false;
  return session_time_ok(h.created_at_ms, h.expires_at_ms);
}
void build(const Hotspot& h, HotspotW& w) {
  build_head(h, nullptr, w);
  set_step(w, static_cast<int>(h.step.index()));
  // Copies the active step's values into the slots of its kinds string. Unlink, online and offline
  // match none of the branches, and need nothing beyond the index set above.
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, HotspotLink>) w.step.bytes[0] = view(st.announce_key);
        if constexpr (std::is_same_v<T, HotspotRequest>) w.step.num[0] = st.manual;
        if constexpr (std::is_same_v<T, HotspotAck>) w.step.num[0] = st.outcome;
        if constexpr (std::is_same_v<T, HotspotUsage>) w.step.num[0] = st.bytes;
      },
      h.step);
}
// Returns the codes of session_head: 0 for a converted message, 1 for an invalid one and 2 for a
// kind that is not known here.
int convert_session(const HotspotW& w, Hotspot& h) {
  if (int r = session_head(w, h, nullptr)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: {
      HotspotLink l;
      if (!pb::to_array(st.bytes[0], l.announce_key) || pb::all_zero(l.announce_key)) return 1;
      h.step = l;
      break;
    }
    case 1: h.step = HotspotUnlink{}; break;
    case 2: h.step = HotspotRequest{st.num[0] != 0}; break;
    case 3: {
      int32_t o = step_enum(st, 0);
      // Codes outside 1 to 5 are read as 0, so an outcome 6 from another version does not fail the
      // message.
      h.step = HotspotAck{static_cast<HotspotAckOutcome>(o >= 1 && o <= 5 ? o : 0)};
      break;
    }
    case 4: h.step = HotspotOnline{}; break;
    case 5: h.step = HotspotUsage{st.num[0]}; break;
    default: h.step = HotspotOffline{}; break;
  }
  return check(h) ? 0 : 1;
}

bool check(const SessionLock& l) {
  if (pb::all_zero(l.record_id) || pb::all_zero(l.conversation_id) || pb::all_zero(l.operation_id)) return false;
  int64_t end = static_cast<int64_t>(l.created_at_ms + kSessionLifetimeMs);
  // The bound on created_at_ms keeps its sum with the lifetime within the signed range, so the
  // comparison with expires_at_ms is made on a value that has not wrapped.
  return end >= 30001 && l.created_at_ms <= uint64_t{INT64_MAX} - kSessionLifetimeMs &&
         l.expires_at_ms == l.created_at_ms + kSessionLifetimeMs;
}
void build(const SessionLock& l, SessionLockW& w) {
  build_head(l, &l.operation_id, w);
  set_step(w, static_cast<int>(l.step.index()));
  // Outcomes are numbered from 0 in memory and from 1 on the wire, which leaves 0 for an absent
  // field. Convert_session subtracts the one again.
  if (auto* r = std::get_if<SessionLockResult>(&l.step)) w.step.num[0] = static_cast<uint64_t>(r->outcome) + 1;
  if (auto* st = std::get_if<SessionLockState>(&l.step)) {
    w.step.num[0] = st->locked;
    w.step.num[1] = st->available;
  }
}
int convert_session(const SessionLockW& w, SessionLock& l) {
  if (int r = session_head(w, l, &l.operation_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: l.step = SessionLockRequest{}; break;
    case 1: {
      int32_t o = step_enum(st, 0);
      // Codes 1 to 5 become outcomes 0 to 4. An absent or unknown code is read as unavailable, so
      // the peer's answer still arrives as a failure instead of being refused.
      l.step = SessionLockResult{o >= 1 && o <= 5 ? static_cast<SessionLockOutcome>(o - 1) : SessionLockOutcome::unavailable};
      break;
    }
    default: l.step = SessionLockState{st.num[0] != 0, st.num[1] != 0}; break;
  }
  return check(l) ? 0 : 1;
}

// Stop reasons have the same number on the wire and in memory, with no shift by one, unlike the
// session lock outcomes. Code 11 becomes unspecified.
MicrophoneStopReason mic_reason(int32_t code) {
  return code >= 1 && code <= 10 ? static_cast<MicrophoneStopReason>(code) : MicrophoneStopReason::unspecified;
}
// Besides the ids and times, an offer needs a key that is not all zero and two different salts.
bool check(const MicrophoneSession& m) {
  if (auto* o = std::get_if<MicrophoneOffer>(&m.step); o && (pb::all_zero(o->key) || o->media_salt == o->feedback_salt))
    return false;
  if (pb::all_zero(m.record_id) || pb::all_zero(m.conversation_id) || pb::all_zero(m.session_id)) return false;
  return session_time_ok(m.created_at_ms, m.expires_at_ms);
}
void build(const MicrophoneSession& m, MicrophoneW& w) {
  build_head(m, &m.session_id, w);
  set_step(w, static_cast<int>(m.step.index()));
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, MicrophoneOffer>) {
          // The first four values are the one audio format in use and are not part of
          // MicrophoneOffer. Convert_session compares them with the same constants, so a change
          // here has to be made there as well.
          w.step.num[0] = 1;  // 16-bit little-endian PCM
          w.step.num[1] = 48000;
          w.step.num[2] = 1;
          w.step.num[3] = 10;
          w.step.bytes[4] = view(st.key);
          w.step.bytes[5] = ByteView(st.media_salt.data(), 4);
          w.step.bytes[6] = ByteView(st.feedback_salt.data(), 4);
        }
        if constexpr (std::is_same_v<T, MicrophoneAnswer>) {
          w.step.num[0] = st.accepted;
          w.step.num[1] = static_cast<uint64_t>(st.reason);
        }
        if constexpr (std::is_same_v<T, MicrophoneStop>) w.step.num[0] = static_cast<uint64_t>(st.reason);
        if constexpr (std::is_same_v<T, MicrophonePause>) w.step.num[0] = st.paused;
      },
      m.step);
}
int convert_session(const MicrophoneW& w, MicrophoneSession& m) {
  if (int r = session_head(w, m, &m.session_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: m.step = MicrophoneRequest{}; break;
    case 1: {
      // An offer with any other format is invalid as a whole; the format is not handed on, because
      // the step has no place for it.
      if (step_enum(st, 0) != 1 || st.num[1] != 48000 || st.num[2] != 1 || st.num[3] != 10) return 1;
      MicrophoneOffer o;
      if (!pb::to_array(st.bytes[4], o.key) || !pb::to_array(st.bytes[5], o.media_salt) ||
          !pb::to_array(st.bytes[6], o.feedback_salt))
        return 1;
      m.step = o;
      break;
    }
    // A missing reason arrives as 0 and turns into unspecified, so an accepted answer needs no
    // reason on the wire.
    case 2: m.step = MicrophoneAnswer{st.num[0] != 0, mic_reason(step_enum(st, 1))}; break;
    case 3: m.step = MicrophoneStop{mic_reason(step_enum(st, 0))}; break;
    default: m.step = MicrophonePause{st.num[0] != 0}; break;
  }
  return check(m) ? 0 : 1;
}


// The mirror offer is the longest step in these two tables: enumeration, three numbers, five byte
// fields and a bool, which makes ten slots. The webcam offer has a second enumeration in fifth
// place, so its key sits one slot later than the mirror's.
const char* const kMirrorSteps[] = {"oww", "ewwwbbbbbo", "oe", "e", "o"};
const char* const kWebcamSteps[] = {"ewww", "ewwwebbb", "oe", "e", "e"};
struct MirrorW : SessionW {
  MirrorW() : SessionW(Layout::media, kMirrorSteps, 5) {}
};
struct WebcamW : SessionW {
  WebcamW() : SessionW(Layout::media, kWebcamSteps, 5) {}
};
ByteView salt_view(const Salt4& s) { return ByteView(s.data(), s.size()); }

bool check(const MirrorSession& m) { return validate_mirror_session(m); }
void build(const MirrorSession& m, MirrorW& w) {
  build_head(m, &m.session_id, w);
  set_step(w, static_cast<int>(m.step.index()));
  // n and b are numbered together by wire position. In the offer the key is field 5 and so b[4],
  // and the control flag is field 10 and so n[9]; n[4] to n[8] stay unused there. A value put in
  // the array that does not fit its kind would not be written.
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, MirrorRequest>) {
          n[0] = st.want_control;
          n[1] = st.max_long_side;
          n[2] = st.max_fps;
        }
        if constexpr (std::is_same_v<T, MirrorOffer>) {
          n[0] = 1;  // H.264
          n[1] = st.width;
          n[2] = st.height;
          n[3] = st.fps;
          b[4] = view(st.key);
          b[5] = salt_view(st.media_salt);
          b[6] = salt_view(st.feedback_salt);
          b[7] = salt_view(st.input_salt);
          b[8] = salt_view(st.status_salt);
          n[9] = st.control_allowed;
        }
        if constexpr (std::is_same_v<T, MirrorAnswer>) {
          n[0] = st.accepted;
          n[1] = static_cast<uint64_t>(st.reason);
        }
        if constexpr (std::is_same_v<T, MirrorStop>) n[0] = static_cast<uint64_t>(st.reason);
        if constexpr (std::is_same_v<T, MirrorControlChanged>) n[0] = st.allowed;
      },
      m.step);
}
// Accepts 0 as well, unlike mic_reason, and casts it directly; codes below 0 or above 17 become
// unspecified.
MirrorStopReason mirror_reason(int32_t c) {
  return c >= 0 && c <= 17 ? static_cast<MirrorStopReason>(c) : MirrorStopReason::unspecified;
}
int convert_session(const MirrorW& w, MirrorSession& m) {
  if (int r = session_head(w, m, &m.session_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    // The struct takes its members in another order than the wire: the control flag is field 1 but
    // comes last here. The casts lose nothing, because slots of kind 'w' were read as 32-bit
    // values.
    case 0: m.step = MirrorRequest{static_cast<uint32_t>(st.num[1]), static_cast<uint32_t>(st.num[2]), st.num[0] != 0}; break;
    case 1: {
      // Code 1 is the one codec accepted; an absent codec reads as 0 and fails the offer too.
      if (step_enum(st, 0) != 1) return 1;
      MirrorOffer o;
      o.width = static_cast<uint32_t>(st.num[1]);
      o.height = static_cast<uint32_t>(st.num[2]);
      o.fps = static_cast<uint32_t>(st.num[3]);
      if (!pb::to_array(st.bytes[4], o.key) || !pb::to_array(st.bytes[5], o.media_salt) ||
          !pb::to_array(st.bytes[6], o.feedback_salt) || !pb::to_array(st.bytes[7], o.input_salt) ||
          !pb::to_array(st.bytes[8], o.status_salt))
        return 1;
      o.control_allowed = st.num[9] != 0;
      m.step = o;
      break;
    }
    case 2: m.step = MirrorAnswer{st.num[0] != 0, mirror_reason(step_enum(st, 1))}; break;
    case 3: m.step = MirrorStop{mirror_reason(step_enum(st, 0))}; break;
    default: m.step = MirrorControlChanged{st.num[0] != 0}; break;
  }
  return check(m) ? 0 : 1;
}

bool check(const WebcamSession& s) { return validate_webcam_session(s); }
uint64_t facing_code(WebcamFacing f) { return f == WebcamFacing::front ? 1 : 2; }
// Unlike the reasons, a facing has no fallback: 0, for an absent field, or any code above 2
// returns false, and the callers then reject the whole message. f is left untouched in that case.
bool to_facing(int32_t code, WebcamFacing& f) {
  if (code != 1 && code != 2) return false;
  f = code == 1 ? WebcamFacing::front : WebcamFacing::back;
  return true;
}
// Same rule as mirror_reason with its own upper end, 14. A new WebcamStopReason has to raise it,
// or the reason would be read as unspecified.
WebcamStopReason webcam_reason(int32_t c) {
  return c >= 0 && c <= 14 ? static_cast<WebcamStopReason>(c) : WebcamStopReason::unspecified;
}
void build(const WebcamSession& s, WebcamW& w) {
  build_head(s, &s.session_id, w);
  set_step(w, static_cast<int>(s.step.index()));
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, WebcamRequest>) {
          n[0] = facing_code(st.facing);
          n[1] = st.max_width;
          n[2] = st.max_height;
          n[3] = st.fps;
        }
        if constexpr (std::is_same_v<T, WebcamOffer>) {
          n[0] = 1;  // H.264
          n[1] = st.width;
          n[2] = st.height;
          n[3] = st.fps;
          // The facing takes slot 4, so the key and both salts follow in slots 5 to 7, and
          // convert_session has to read them from there.
          n[4] = facing_code(st.facing);
          b[5] = view(st.key);
          b[6] = salt_view(st.media_salt);
          b[7] = salt_view(st.feedback_salt);
        }
        if constexpr (std::is_same_v<T, WebcamAnswer>) {
          n[0] = st.accepted;
          n[1] = static_cast<uint64_t>(st.reason);
        }
        if constexpr (std::is_same_v<T, WebcamStop>) n[0] = static_cast<uint64_t>(st.reason);
        if constexpr (std::is_same_v<T, WebcamSwitch>) n[0] = facing_code(st.facing);
      },
      s.step);
}
int convert_session(const WebcamW& w, WebcamSession& s) {
  if (int r = session_head(w, s, &s.session_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: {
      WebcamRequest q;
      if (!to_facing(step_enum(st, 0), q.facing)) return 1;
      q.max_width = static_cast<uint32_t>(st.num[1]);
      q.max_height = static_cast<uint32_t>(st.num[2]);
      q.fps = static_cast<uint32_t>(st.num[3]);
      s.step = q;
      break;
    }
    case 1: {
      WebcamOffer o;
      // Codec and facing are tested first, and both are compulsory: leaving out either gives code
      // 0, which neither test accepts.
      if (step_enum(st, 0) != 1 || !to_facing(step_enum(st, 4), o.facing)) return 1;
      o.width = static_cast<uint32_t>(st.num[1]);
      o.height = static_cast<uint32_t>(st.num[2]);
      o.fps = static_cast<uint32_t>(st.num[3]);
      if (!pb::to_array(st.bytes[5], o.key) || !pb::to_array(st.bytes[6], o.media_salt) ||
          !pb::to_array(st.bytes[7], o.feedback_salt))
        return 1;
      s.step = o;
      break;
    }
    case 2: s.step = WebcamAnswer{st.num[0] != 0, webcam_reason(step_enum(st, 1))}; break;
    case 3: s.step = WebcamStop{webcam_reason(step_enum(st, 0))}; break;
    default: {
      WebcamSwitch sw;
      if (!to_facing(step_enum(st, 0), sw.facing)) return 1;
      s.step = sw;
    }
  }
  return check(s) ? 0 : 1;
}

// In order: enrol, enrolled, lock state, request, challenge, approve, result and forget. Request
// and forget carry no fields.
const char* const kUnlockSteps[] = {"bb", "e", "o", "", "buo", "bb", "e", ""};
struct UnlockW : SessionW {
  UnlockW() : SessionW(Layout::operation, kUnlockSteps, 8) {}
};
bool check(const Unlock& u) { return validate_unlock_step(u) == UnlockCheck::valid; }
void build(const Unlock& u, UnlockW& w) {
  build_head(u, &u.operation_id, w);
  set_step(w, static_cast<int>(u.step.index()));
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, UnlockEnrol>) {
          // Key, proof and, further down, the signature are borrowed from u without a copy, so u
          // has to live until the bytes are written.
          b[0] = st.public_key;
          b[1] = st.proof;
        }
        if constexpr (std::is_same_v<T, UnlockEnrolled>) n[0] = static_cast<uint64_t>(st.outcome) + 1;
        if constexpr (std::is_same_v<T, UnlockLockState>) n[0] = st.locked;
        if constexpr (std::is_same_v<T, UnlockChallenge>) {
          b[0] = view(st.nonce);
          n[1] = st.valid_until_ms;
          n[2] = st.advertised;
        }
        if constexpr (std::is_same_v<T, UnlockApprove>) {
          b[0] = view(st.nonce);
          b[1] = st.signature;
        }
        if constexpr (std::is_same_v<T, UnlockResult>) n[0] = static_cast<uint64_t>(st.outcome) + 1;
      },
      u.step);
}
int convert_session(const UnlockW& w, Unlock& u) {
  if (int r = session_head(w, u, &u.operation_id)) return r;
  const StepW& st = w.step;
  // The slots are views into the encoded input, while the step outlives it, so variable-length
  // bytes are copied into storage of their own.
  auto copy = [](ByteView v) { return Bytes(v.begin(), v.end()); };
  switch (st.index) {
    case 0: u.step = UnlockEnrol{copy(st.bytes[0]), copy(st.bytes[1])}; break;
    case 1: {
      int32_t o = step_enum(st, 0);
      // An outcome outside the range, and also a missing one, gives 2 and not 1. The message then
      // counts as one of an unknown kind instead of a malformed one, and no fallback outcome is
      // made up, in contrast to the session lock result.
      if (o < 1 || o > 4) return 2;  // an outcome of a newer version
      u.step = UnlockEnrolled{static_cast<UnlockEnrolOutcome>(o - 1)};
      break;
    }
    case 2: u.step = UnlockLockState{st.num[0] != 0}; break;
    case 3: u.step = UnlockRequest{}; break;
    case 4: {
      UnlockChallenge c;
      if (!pb::to_array(st.bytes[0], c.nonce)) return 1;
      c.valid_until_ms = st.num[1];
      c.advertised = st.num[2] != 0;
      u.step = c;
      break;
    }
    case 5: {
      UnlockApprove a;
      if (!pb::to_array(st.bytes[0], a.nonce)) return 1;
      a.signature = copy(st.bytes[1]);
      u.step = std::move(a);
      break;
    }
    case 6: {
      int32_t o = step_enum(st, 0);
      // The same rule as for enrolment, with nine outcomes: wire codes 1 to 9 become 0 to 8.
      if (o < 1 || o > 9) return 2;
      u.step = UnlockResult{static_cast<UnlockOutcome>(o - 1)};
      break;
    }
    default: u.step = UnlockForget{}; break;
  }
  return check(u) ? 0 : 1;
}

// In order: offer, answer, stop, then the Bluetooth steps request, window open, passkey, connect
// and state. All of them share the session id header of the media layout.
const char* const kAudioSteps[] = {"ewwwbb", "oe", "e", "", "su", "w", "o", "e"};
struct AudioW : SessionW {
  AudioW() : SessionW(Layout::media, kAudioSteps, 8) {}
};
bool check(const AudioSession& a) { return validate_bluetooth_step(a); }
void build(const AudioSession& a, AudioW& w) {
  build_head(a, &a.session_id, w);
  set_step(w, static_cast<int>(a.step.index()));
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, AudioOffer>) {
          // As with the microphone, the format is fixed and written from constants that
          // convert_session tests again. The third value is 2 here, where the microphone offer has
          // 1.
          n[0] = 1;  // 16-bit little-endian PCM
          n[1] = 48000;
          n[2] = 2;
          n[3] = 10;
          b[4] = view(st.key);
          b[5] = salt_view(st.salt);
        }
        if constexpr (std::is_same_v<T, AudioAnswer>) {
          n[0] = st.accepted;
          n[1] = static_cast<uint64_t>(st.reason);
        }
        if constexpr (std::is_same_v<T, AudioStop>) n[0] = static_cast<uint64_t>(st.reason);
        if constexpr (std::is_same_v<T, BluetoothWindowOpen>) {
          b[0] = base::as_bytes(st.adapter_address);
          n[1] = st.closes_at_ms;
        }
        if constexpr (std::is_same_v<T, BluetoothPasskey>) n[0] = st.passkey;
        if constexpr (std::is_same_v<T, BluetoothConnect>) n[0] = st.connect;
        if constexpr (std::is_same_v<T, BluetoothState>) n[0] = static_cast<uint64_t>(st.state) + 1;
      },
      a.step);
}
// Zero, an absent reason, falls outside 1 to 9 and is mapped to unspecified along with unknown
// codes.
SpeakerStopReason speaker_reason(int32_t c) {
  return c >= 1 && c <= 9 ? static_cast<SpeakerStopReason>(c) : SpeakerStopReason::unspecified;
}
int convert_session(const AudioW& w, AudioSession& a) {
  if (int r = session_head(w, a, &a.session_id)) return r;
  const StepW& st = w.step;
  switch (st.index) {
    case 0: {
      if (step_enum(st, 0) != 1 || st.num[1] != 48000 || st.num[2] != 2 || st.num[3] != 10) return 1;
      AudioOffer o;
      if (!pb::to_array(st.bytes[4], o.key) || !pb::to_array(st.bytes[5], o.salt)) return 1;
      a.step = o;
      break;
    }
    case 1: a.step = AudioAnswer{st.num[0] != 0, speaker_reason(step_enum(st, 1))}; break;
    case 2: a.step = AudioStop{speaker_reason(step_enum(st, 0))}; break;
    case 3: a.step = BluetoothRequest{}; break;
    // The address is copied into a string of its own, since the slot is a view into the input. Its
    // content is left to the check at the end.
    case 4: a.step = BluetoothWindowOpen{std::string(base::as_text(st.bytes[0])), st.num[1]}; break;
    case 5: a.step = BluetoothPasskey{static_cast<uint32_t>(st.num[0])}; break;
    case 6: a.step = BluetoothConnect{st.num[0] != 0}; break;
    default: {
      int32_t c = step_enum(st, 0);
      // A speaker state has no neutral value to fall back on, so a missing or unknown code makes
      // the message invalid, whereas the stop reasons above are mapped.
      if (c < 1 || c > 5) return 1;
      a.step = BluetoothState{static_cast<BluetoothSpeakerState>(c - 1)};
    }
  }
  return check(a) ? 0 : 1;
}

// Coding: every step but the enrolment ones names its session in field 1; a list carries one
// entry message per session.
const char* const kCodingSteps[] = {"m", "sos", "su", "seb", "s", "s", "sbu", "sbb", "sebu", "bb", "e", ""};
// Eleven slots per list entry: session id, tool, tool name, tool version and folder as text, start
// time, state, attention text, the alerts flag, then columns and rows.
const char* const kCodingEntry = "sssssuesoww";
// The one session type with a repeated sub-message, and so the one that passes an element
// description to the base.
struct CodingW : SessionW {
  CodingW() : SessionW(Layout::operation, kCodingSteps, 12, kCodingEntry) {}
};
bool check(const Coding& c) { return validate_coding_step(c) == CodingCheck::valid; }
uint64_t outcome_code(CodingOutcome o) { return static_cast<uint64_t>(o) + 1; }
// Reverses outcome_code: 1 to 7 become 0 to 6, and 0 or anything larger is read as unavailable, so
// a newer outcome does not count as success.
CodingOutcome coding_outcome(int32_t c) {
  return c >= 1 && c <= 7 ? static_cast<CodingOutcome>(c - 1) : CodingOutcome::unavailable;
}
void build(const Coding& c, CodingW& w) {
  build_head(c, &c.operation_id, w);
  set_step(w, static_cast<int>(c.step.index()));
  auto& n = w.step.num;
  auto& b = w.step.bytes;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        // Fills field 1 for every step type that has a session_id member, so the branches below
        // start at slot 1. The enrol step has no such member and uses b[0] for its public key.
        if constexpr (requires { st.session_id; }) b[0] = base::as_bytes(st.session_id);
        if constexpr (std::is_same_v<T, CodingList>) {
          w.step.items.resize(st.sessions.size());
          for (size_t i = 0; i < st.sessions.size(); ++i) {
            const auto& e = st.sessions[i];
            auto& item = w.step.items[i];
            // Has to be set by hand, because set_step describes the step itself and not its
            // elements. With the default empty string, write_step would write the entry without
            // any fields.
            item.kinds = kCodingEntry;
            item.bytes[0] = base::as_bytes(e.session_id);
            item.bytes[1] = base::as_bytes(e.tool);
            item.bytes[2] = base::as_bytes(e.tool_name);
            item.bytes[3] = base::as_bytes(e.tool_version);
            item.bytes[4] = base::as_bytes(e.folder);
            item.num[5] = e.started_at_ms;
            item.num[6] = static_cast<uint64_t>(e.state) + 1;
            item.bytes[7] = base::as_bytes(e.attention);
            item.num[8] = e.alerts_full;
            item.num[9] = e.cols;
            item.num[10] = e.rows;
          }
        }
        if constexpr (std::is_same_v<T, CodingAttention>) {
          n[1] = st.urgent;
          b[2] = base::as_bytes(st.text);
        }
        if constexpr (std::is_same_v<T, CodingAttach>) n[1] = st.from_offset;
        if constexpr (std::is_same_v<T, CodingAttached>) {
          n[1] = outcome_code(st.outcome);
          b[2] = view(st.stream_key);
        }
        if constexpr (std::is_same_v<T, CodingLeaseChallenge>) {
          b[1] = view(st.nonce);
          n[2] = st.until_ms;
        }
        if constexpr (std::is_same_v<T, CodingLeaseProof>) {
          b[1] = view(st.nonce);
          b[2] = st.signature;
        }
        if constexpr (std::is_same_v<T, CodingLeaseResult>) {
          n[1] = outcome_code(st.outcome);
          b[2] = view(st.lease_id);
          n[3] = st.until_ms;
        }
        if constexpr (std::is_same_v<T, CodingEnrol>) {
          b[0] = st.public_key;
          b[1] = st.proof;
        }
        if constexpr (std::is_same_v<T, CodingEnrolled>) n[0] = outcome_code(st.outcome);
      },
      c.step);
}
bool convert_entry(const StepW& item, CodingSessionEntry& e) {
  auto text = [&](size_t i) { return std::string(base::as_text(item.bytes[i])); };
  // Tested before the casts to 16 bits below, where 65536 columns would turn into 0. One oversized
  // entry makes convert_session refuse the whole list.
  if (item.num[9] > 0xffff || item.num[10] > 0xffff) return false;
  e.session_id = text(0);
  e.tool = text(1);
  e.tool_name = text(2);
  e.tool_version = text(3);
  e.folder = text(4);
  e.started_at_ms = item.num[5];
  int32_t state = step_enum(item, 6);
  // Wire codes are the state plus one. Anything but 1 and 2, an absent code included, is read as
  // idle.
  e.state = state == 1 ? CodingSessionState::working : state == 2 ? CodingSessionState::needs_you : CodingSessionState::idle;
  e.attention = text(7);
  e.alerts_full = item.num[8] != 0;
  e.cols = static_cast<uint16_t>(item.num[9]);
  e.rows = static_cast<uint16_t>(item.num[10]);
  return true;
}
int convert_session(const CodingW& w, Coding& c) {
  if (int r = session_head(w, c, &c.operation_id)) return r;
  const StepW& st = w.step;
  // Both helpers copy out of the input, because the step has to own its text and bytes after the
  // input is gone.
  auto text = [&](size_t i) { return std::string(base::as_text(st.bytes[i])); };
  auto copy = [&](size_t i) { return Bytes(st.bytes[i].begin(), st.bytes[i].end()); };
  switch (st.index) {
    case 0: {
      CodingList l;
      l.sessions.resize(st.items.size());
      for (size_t i = 0; i < st.items.size(); ++i)
        if (!convert_entry(st.items[i], l.sessions[i])) return 1;
      c.step = std::move(l);
      break;
    }
    // The aggregate takes the text before the urgent flag, while on the wire the flag is field 2
    // and the text field 3.
    case 1: c.step = CodingAttention{text(0), text(2), st.num[1] != 0}; break;
    case 2: c.step = CodingAttach{text(0), st.num[1]}; break;
    case 3: {
      // The empty braces hold the place of the stream key, which the next line fills and can fail
      // on. Session id and outcome are final at this point.
      CodingAttached a{text(0), {}, coding_outcome(step_enum(st, 1))};
      if (!pb::to_array(st.bytes[2], a.stream_key)) return 1;
      c.step = std::move(a);
      break;
    }
    case 4: c.step = CodingDetach{text(0)}; break;
    case 5: c.step = CodingLeaseRequest{text(0)}; break;
    case 6: {
      CodingLeaseChallenge ch{text(0), {}, st.num[2]};
      if (!pb::to_array(st.bytes[1], ch.nonce)) return 1;
      c.step = std::move(ch);
      break;
    }
    case 7: {
      CodingLeaseProof p{text(0), {}, copy(2)};
      if (!pb::to_array(st.bytes[1], p.nonce)) return 1;
      c.step = std::move(p);
      break;
    }
    case 8: {
      // Member order and wire order differ: outcome is field 2 but comes last here, the lease id
      // is field 3 and is filled on the next line, and the end time is field 4.
      CodingLeaseResult r{text(0), {}, st.num[3], coding_outcome(step_enum(st, 1))};
      if (!pb::to_array(st.bytes[2], r.lease_id)) return 1;
      c.step = std::move(r);
      break;
    }
    case 9: c.step = CodingEnrol{copy(0), copy(1)}; break;
    case 10: c.step = CodingEnrolled{coding_outcome(step_enum(st, 0))}; break;
    default: c.step = CodingEmpty{}; break;
  }
  return check(c) ? 0 : 1;
}

}  // namespace

// The numbers are the fields of these messages in the application content and also select the case
// in decode_session. Encoder and decoder of both peers have to agree on them.
KORVANE_CONTENT_ARM(AudioSession, AudioW, 25)
KORVANE_CONTENT_ARM(WebcamSession, WebcamW, 26)
KORVANE_CONTENT_ARM(MirrorSession, MirrorW, 27)
KORVANE_CONTENT_ARM(Hotspot, HotspotW, 28)
KORVANE_CONTENT_ARM(Unlock, UnlockW, 29)
KORVANE_CONTENT_ARM(SessionLock, SessionLockW, 30)
KORVANE_CONTENT_ARM(Coding, CodingW, 31)
KORVANE_CONTENT_ARM(MicrophoneSession, MicrophoneW, 32)

base::Result<ApplicationContent, E> decode_session(uint32_t field, ByteView whole, ByteView body) {
  // Only 25 to 31 have a case. Any other number is decoded as a microphone session, so the caller
  // has to keep fields outside 25 to 32 away from here.
  switch (field) {
    case Arm<AudioSession>::field: return decode_arm<AudioSession>(whole, body);
    case Arm<WebcamSession>::field: return decode_arm<WebcamSession>(whole, body);
    case Arm<MirrorSession>::field: return decode_arm<MirrorSession>(whole, body);
    case Arm<Hotspot>::field: return decode_arm<Hotspot>(whole, body);
    case Arm<Unlock>::field: return decode_arm<Unlock>(whole, body);
    case Arm<SessionLock>::field: return decode_arm<SessionLock>(whole, body);
    case Arm<Coding>::field: return decode_arm<Coding>(whole, body);
    default: return decode_arm<MicrophoneSession>(whole, body);  // field 32
  }
}

// One overload per message type, so the static type of the argument selects the arm; all of them
// share encode_arm.
base::Result<Bytes, E> encode(const AudioSession& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const WebcamSession& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const MirrorSession& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const Hotspot& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const Unlock& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const SessionLock& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const Coding& c) { return encode_arm(c); }
base::Result<Bytes, E> encode(const MicrophoneSession& c) { return encode_arm(c); }

}  // namespace korvane::application_wire::detail
