/*
 * Converts WireMessage values to and from frames made of a four-byte big-endian length, a kind
 * byte and a payload, where the length counts the kind byte and the payload. Encoding picks the
 * payload by the variant's index and kind_of derives the kind byte from that same index, so the
 * order of the variant's alternatives is part of the format. Decoding runs from
 * decode_wire_message to read_payload, which reads JSON, offset-prefixed bytes or a fixed-width
 * integer depending on the kind. The readers report a malformed payload as nullopt, which becomes
 * WireError::bad_payload, while an unfinished frame gives NeedMore.
 */
#include <korvane/coding-tools/wire.hpp>

#include <cstring>

namespace korvane::coding {
namespace {

// Most significant byte first: the value 0x0102 in 4 bytes is written as 00 00 01 02.
void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}
// There is no length check, so the caller must make sure that s holds at least `bytes` bytes. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits
// already gathered.
uint64_t get_be(std::string_view s, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s[i]);
  return v;
}

void put_lease(std::string& out, const Lease& lease) {
  out.push_back('[');
  for (size_t i = 0; i < lease.size(); ++i) {
    if (i) out.push_back(',');
    append_json_unsigned(out, lease[i]);
  }
  out.push_back(']');
}

void put_u64_list(std::string& out, const auto& list) {
  out.push_back('[');
  bool first = true;
  for (auto v : list) {
    if (!first) out.push_back(',');
    first = false;
    append_json_unsigned(out, v);
  }
  out.push_back(']');
}

// Visitor that appends a message's JSON payload to a string owned by the caller. The template
// overload at the end takes the alternatives that have no JSON form and appends nothing, so
// encode_json_payload returns an empty string for them.
struct JsonEncoder {
  std::string& out;
  void operator()(const Hello& h) {
    out += h.role == Role::daemon ? "{\"role\":\"daemon\",\"version\":" : "{\"role\":\"hook\",\"version\":";
    append_json_unsigned(out, h.version);
    out.push_back('}');
  }
  void operator()(const Meta& m) { out += encode_meta(m); }
  void operator()(const Input& in) {
    out += "{\"lease\":";
    put_lease(out, in.lease);
    out += ",\"seq\":";
    append_json_unsigned(out, in.seq);
    out += ",\"action\":";
    if (auto* k = std::get_if<Keys>(&in.action)) {
      out += "{\"kind\":\"keys\",\"bytes\":";
      put_u64_list(out, k->bytes);
    } else if (auto* p = std::get_if<Prompt>(&in.action)) {
      out += "{\"kind\":\"prompt\",\"text\":";
      append_json_string(out, p->text);
    } else {
      out += "{\"kind\":\"cancel\",\"seq\":";
      append_json_unsigned(out, std::get<Cancel>(in.action).seq);
    }
    // Two braces: the first closes the action object left open by the branches above, the second
    // the input itself.
    out += "}}";
  }
  void operator()(const Ack& a) {
    out += "{\"lease\":";
    put_lease(out, a.lease);
    out += ",\"seq\":";
    append_json_unsigned(out, a.seq);
    out += ",\"outcome\":\"";
    out += outcome_text(a.outcome);
    out += "\"}";
  }
  void operator()(const Event& e) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, event::Working>) out += "{\"kind\":\"working\"}";
          else if constexpr (std::is_same_v<T, event::Idle>) out += "{\"kind\":\"idle\"}";
          else if constexpr (std::is_same_v<T, event::Unknown>) out += "{\"kind\":\"unknown\"}";
          else if constexpr (std::is_same_v<T, event::Held>) {
            out += "{\"kind\":\"held\",\"seqs\":";
            put_u64_list(out, v.seqs);
            out.push_back('}');
          } else {
            // Whatever is not matched above ends up here and is written as "done" unless it is
            // NeedsYou, so a new event type needs a branch of its own before this one.
            out += std::is_same_v<T, event::NeedsYou> ? "{\"kind\":\"needs_you\",\"text\":" : "{\"kind\":\"done\",\"text\":";
            append_json_string(out, v.text);
            out.push_back('}');
          }
        },
        e);
  }
  void operator()(const Hook& h) {
    out += "{\"event\":";
    append_json_string(out, h.event);
    out += ",\"payload\":";
    append_json_string(out, h.payload);
    out.push_back('}');
  }
  template <class T>
  void operator()(const T&) {}
};

// The members of a JSON payload by name, from the object form or (where allowed) the array form.
// Returns false when the value has neither form.
template <size_t N>
bool members(const Json& v, const std::array<const char*, N>& names, std::array<const Json*, N>& out,
             bool array_form) {
  // Names not found stay nullptr and the result is still true, so callers have to test each entry.
  // The array form, by contrast, must have exactly N elements.
  out.fill(nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < N; ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) out[i] = &*it;
    }
    return true;
  }
  if (array_form && v.is_array() && v.size() == N) {
    for (size_t i = 0; i < N; ++i) out[i] = &v[i];
    return true;
  }
  return false;
}

std::optional<Lease> read_lease(const Json* v) {
  // A lease is exactly 16 numbers from 0 to 255; a null pointer, as left by members for a missing
  // field, is refused as well.
  if (!v || !v->is_array() || v->size() != 16) return std::nullopt;
  Lease lease;
  for (size_t i = 0; i < 16; ++i) {
    auto b = json_unsigned((*v)[i], 255);
    if (!b) return std::nullopt;
    lease[i] = static_cast<uint8_t>(*b);
  }
  return lease;
}

// Takes the null pointer of a missing field, so callers can pass entries from members unchecked
// and test the results together.
std::optional<uint64_t> read_u64(const Json* v, uint64_t max = UINT64_MAX) {
  if (!v) return std::nullopt;
  return json_unsigned(*v, max);
}
const std::string* read_str(const Json* v) { return v ? json_string_ptr(*v) : nullptr; }

std::optional<WireMessage> read_hello(const Json& v) {
  std::array<const Json*, 2> f;
  if (!members<2>(v, {"role", "version"}, f, true)) return std::nullopt;
  const std::string* role = read_str(f[0]);
  auto version = read_u64(f[1], UINT32_MAX);
  if (!role || !version) return std::nullopt;
  Hello h;
  // A role outside these two rejects the message; there is no fallback role.
  if (*role == "daemon") h.role = Role::daemon;
  else if (*role == "hook") h.role = Role::hook;
  else return std::nullopt;
  h.version = static_cast<uint32_t>(*version);
  return h;
}

// The action is accepted as an object only, even when the input around it uses the array form. An
// unlisted kind rejects the whole input, unlike read_event, which has a fallback.
std::optional<InputAction> read_action(const Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto kind_it = v->find("kind");
  if (kind_it == v->end() || !kind_it->is_string()) return std::nullopt;
  const std::string& kind = kind_it->get_ref<const std::string&>();
  if (kind == "keys") {
    auto it = v->find("bytes");
    if (it == v->end() || !it->is_array()) return std::nullopt;
    Keys k;
    k.bytes.reserve(it->size());
    for (const Json& b : *it) {
      auto n = json_unsigned(b, 255);
      if (!n) return std::nullopt;
      k.bytes.push_back(static_cast<uint8_t>(*n));
    }
    return k;
  }
  if (kind == "prompt") {
    auto it = v->find("text");
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return Prompt{it->get<std::string>()};
  }
  if (kind == "cancel") {
    auto it = v->find("seq");
    if (it == v->end()) return std::nullopt;
    auto seq = json_unsigned(*it);
    if (!seq) return std::nullopt;
    return Cancel{*seq};
  }
  return std::nullopt;
}

std::optional<WireMessage> read_input(const Json& v) {
  std::array<const Json*, 3> f;
  if (!members<3>(v, {"lease", "seq", "action"}, f, true)) return std::nullopt;
  auto lease = read_lease(f[0]);
  auto seq = read_u64(f[1]);
  auto action = read_action(f[2]);
  if (!lease || !seq || !action) return std::nullopt;
  return Input{*lease, *seq, std::move(*action)};
}

std::optional<WireMessage> read_ack(const Json& v) {
  std::array<const Json*, 3> f;
  if (!members<3>(v, {"lease", "seq", "outcome"}, f, true)) return std::nullopt;
  auto lease = read_lease(f[0]);
  auto seq = read_u64(f[1]);
  const std::string* outcome = read_str(f[2]);
  if (!lease || !seq || !outcome) return std::nullopt;
  // Decoding compares against outcome_text, the same function the encoder uses, so the spellings
  // can't drift apart. An outcome added to the enum must be added to this list too, or acks
  // carrying it won't decode.
  static constexpr AckOutcome kAll[] = {AckOutcome::written, AckOutcome::held, AckOutcome::duplicate,
                                        AckOutcome::cancelled, AckOutcome::refused};
  for (AckOutcome o : kAll)
    if (*outcome == outcome_text(o)) return Ack{*lease, *seq, o};
  return std::nullopt;
}

std::optional<WireMessage> read_event(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto kind_it = v.find("kind");
  if (kind_it == v.end() || !kind_it->is_string()) return std::nullopt;
  const std::string& kind = kind_it->get_ref<const std::string&>();
  // Gives nullptr both when "text" is absent and when it is not a string, so the caller needs one
  // check for the two.
  auto text = [&]() -> const std::string* {
    auto it = v.find("text");
    return it == v.end() ? nullptr : json_string_ptr(*it);
  };
  if (kind == "working") return Event{event::Working{}};
  if (kind == "idle") return Event{event::Idle{}};
  if (kind == "needs_you" || kind == "done") {
    const std::string* t = text();
    if (!t) return std::nullopt;
    if (kind == "done") return Event{event::Done{*t}};
    return Event{event::NeedsYou{*t}};
  }
  if (kind == "held") {
    auto it = v.find("seqs");
    if (it == v.end() || !it->is_array()) return std::nullopt;
    event::Held held;
    for (const Json& s : *it) {
      auto n = json_unsigned(s);
      if (!n) return std::nullopt;
      held.seqs.push_back(*n);
    }
    return Event{std::move(held)};
  }
  // An unrecognised kind is a valid message, not an error. Its name is not kept: encoding the
  // result again writes "unknown".
  return Event{event::Unknown{}};
}

std::optional<WireMessage> read_hook(const Json& v) {
  std::array<const Json*, 2> f;
  if (!members<2>(v, {"event", "payload"}, f, true)) return std::nullopt;
  const std::string* ev = read_str(f[0]);
  const std::string* payload = read_str(f[1]);
  if (!ev || !payload) return std::nullopt;
  return Hook{*ev, *payload};
}

std::optional<WireMessage> read_payload(uint8_t kind, std::string_view payload) {
  switch (kind) {
    // These kinds all carry JSON, so the text is parsed once here and the inner switch picks the
    // reader; its default can only be kind 9.
    case 1: case 2: case 5: case 6: case 7: case 9: {
      auto v = parse_strict_json(payload);
      if (!v) return std::nullopt;
      switch (kind) {
        case 1: return read_hello(*v);
        case 2: {
          auto m = meta_from_json(*v);
          if (!m) return std::nullopt;
          return WireMessage{std::move(*m)};
        }
        case 5: return read_input(*v);
        case 6: return read_ack(*v);
        case 7: return read_event(*v);
        default: return read_hook(*v);
      }
    }
    case 3: case 4: {
      auto p = decode_offset_payload(payload);
      if (!p) return std::nullopt;
      if (kind == 3) return Output{p->first, std::move(p->second)};
      return Snapshot{p->first, std::move(p->second)};
    }
    case 8:
      // The size must match exactly, since get_be does not check it and surplus bytes would
      // otherwise go unnoticed.
      if (payload.size() != 4) return std::nullopt;
      return Exit{static_cast<uint32_t>(get_be(payload, 4))};
    case 10:
      if (payload.size() != 8) return std::nullopt;
      return Resume{get_be(payload, 8)};
    default:
      // The kind byte is kept but the payload is dropped, so the receiver can step over a frame it
      // doesn't understand.
      return UnknownKind{kind};
  }
}

uint8_t kind_of(const WireMessage& m) {
  // An unknown message carries its own kind byte, which its index says nothing about. For the
  // others the kind is the index plus one: Output has index 2 and kind 3.
  if (auto* u = std::get_if<UnknownKind>(&m)) return u->kind;
  return static_cast<uint8_t>(m.index() + 1);
}

}  // namespace

std::string_view outcome_text(AckOutcome o) {
  switch (o) {
    case AckOutcome::written: return "written";
    case AckOutcome::held: return "held";
    case AckOutcome::duplicate: return "duplicate";
    case AckOutcome::cancelled: return "cancelled";
    case AckOutcome::refused: return "refused";
  }
  // Reached only by a value outside the enumerators above, as a cast could produce.
  return "refused";
}

std::string encode_offset_payload(uint64_t offset, std::string_view bytes) {
  std::string out;
  out.reserve(8 + bytes.size());
  put_be(out, offset, 8);
  out.append(bytes);
  return out;
}

std::optional<std::pair<uint64_t, std::string>> decode_offset_payload(std::string_view payload) {
  // Exactly 8 bytes is valid and means an offset with no data after it.
  if (payload.size() < 8) return std::nullopt;
  return std::pair<uint64_t, std::string>{get_be(payload, 8), std::string(payload.substr(8))};
}

std::string encode_json_payload(const WireMessage& message) {
  std::string out;
  out.reserve(128);
  std::visit(JsonEncoder{out}, message);
  return out;
}

void append_wire_message(std::string& out, const WireMessage& message) {
  // The message is added behind whatever out already holds. The start is kept as an index, not a
  // pointer, because appending can move the string's storage.
  size_t at = out.size();
  // Room for the length and kind, filled in at the end once the payload size is known. An Exit has
  // a 4-byte payload, so its header becomes 00 00 00 05 08.
  out.append(5, '\0');
  switch (message.index()) {
    case 2: case 3: {  // Output, Snapshot
      uint64_t offset = message.index() == 2 ? std::get<Output>(message).offset : std::get<Snapshot>(message).offset;
      const std::string& bytes =
          message.index() == 2 ? std::get<Output>(message).bytes : std::get<Snapshot>(message).bytes;
      put_be(out, offset, 8);
      out.append(bytes);
      break;
    }
    case 7: put_be(out, std::get<Exit>(message).status, 4); break;
    case 9: put_be(out, std::get<Resume>(message).offset, 8); break;
    // An unknown kind is sent with no payload, giving a length of 1 for the kind byte alone.
    case 10: break;
    default: std::visit(JsonEncoder{out}, message);
  }
  uint64_t payload = out.size() - at - 5;
  // The length field has 32 bits, so a larger value is capped at 0xFFFFFFFF instead of wrapping
  // round to a small one.
  uint64_t length = payload >= 0xFFFFFFFFull ? 0xFFFFFFFFull : payload + 1;
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(length >> (8 * (3 - i)) & 0xFF);
  out[at + 4] = static_cast<char>(kind_of(message));
}

std::string encode_wire_message(const WireMessage& message) {
  std::string out;
  append_wire_message(out, message);
  return out;
}

DecodeResult decode_wire_message(std::string_view buffer, size_t& used) {
  // used stays 0 for NeedMore and bad_length. It covers the whole frame on success and also for
  // bad_payload, so a caller can skip a malformed payload and go on with the next frame.
  used = 0;
  if (buffer.size() < 4) return NeedMore{};
  uint64_t length = get_be(buffer, 4);
  // Checked before waiting for the rest, so an excessive length is reported at once and the caller
  // doesn't go on buffering for it. Zero is invalid because the kind byte is always counted.
  if (length == 0 || length > kMaxFrameLength) return WireError::bad_length;
  if (buffer.size() < length + 4) return NeedMore{};
  auto kind = static_cast<uint8_t>(buffer[4]);
  auto decoded = read_payload(kind, buffer.substr(5, length - 1));
  used = length + 4;
  if (!decoded) return WireError::bad_payload;
  return std::move(*decoded);
}

DecodeResult decode_wire_message(std::string& buffer) {
  size_t used = 0;
  auto decoded = decode_wire_message(std::string_view(buffer), used);
  // Must come after decoding, which reads through a view into this buffer. After bad_length
  // nothing is erased, so calling again with the same buffer gives the same error.
  buffer.erase(0, used);
  return decoded;
}

}  // namespace korvane::coding
