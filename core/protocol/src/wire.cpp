#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/wire.hpp>

#include "common.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace korvane::wire {
namespace {

using base::unexpected;
using E = EnvelopeWireError;
using pb::WireVersion;

constexpr std::string_view kAadLabel = "korvane/envelope/aad/v1";

// Sub-message bodies, kept as views into the input until the typed value is formed.
struct WireRecipient {
  uint32_t kind = 0;  // 0 unset, else the member's field number
  ByteView value;
};
struct WireReplay {
  ByteView nonce;
  std::optional<uint64_t> sequence;
};
struct WireEnvelope {
  ByteView message_id;
  std::optional<WireVersion> version;
  ByteView sender;
  std::optional<WireRecipient> recipient;
  int32_t route_class = 0;
  int32_t content_type = 0;
  uint64_t created = 0, expires = 0;
  ByteView ciphertext;
  std::optional<WireReplay> replay;
  std::map<std::string, Bytes> optional;
};

bool parse_recipient(ByteView in, int depth, WireRecipient& r) {
  return pb::parse(in, depth, [&](const pb::Field& f, int) {
    switch (f.number) {
      case 1: {
        std::string_view t;
        if (!pb::read_string(f, t)) return false;
        r.kind = 1;
        r.value = f.bytes;
        return true;
      }
      case 2:
      case 3:
        if (!pb::read_bytes(f, r.value)) return false;
        r.kind = f.number;
        return true;
      default:
        return true;
    }
  });
}

bool parse_replay(ByteView in, int depth, WireReplay& r) {
  return pb::parse(in, depth, [&](const pb::Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, r.nonce);
      case 2: return pb::read_opt_u64(f, r.sequence);
      default: return true;
    }
  });
}

bool parse_map_entry(ByteView in, int depth, std::map<std::string, Bytes>& map) {
  std::string_view key;
  ByteView value;
  bool ok = pb::parse(in, depth, [&](const pb::Field& f, int) {
    switch (f.number) {
      case 1: return pb::read_string(f, key);
      case 2: return pb::read_bytes(f, value);
      default: return true;
    }
  });
  if (!ok) return false;
  map.insert_or_assign(std::string(key), Bytes(value.begin(), value.end()));
  return true;
}

// Decoding steps 1 and 2, shared by the full and the recipient-only decoding.
std::optional<E> parse_envelope(ByteView in, WireEnvelope& e, bool recipient_only) {
  if (in.size() > kMaxEnvelopeBytes) return E::TooLarge;
  bool ok = pb::parse(in, 0, [&](const pb::Field& f, int depth) {
    switch (f.number) {
      case 1: return pb::read_bytes(f, e.message_id);
      case 2:
        return pb::parse_version_field(f, depth, e.version);
      case 3: {
        std::string_view t;
        if (!pb::read_string(f, t)) return false;
        e.sender = f.bytes;
        return true;
      }
      case 4:
        if (!f.is(pb::kLen)) return false;
        if (!e.recipient) e.recipient.emplace();
        return parse_recipient(f.bytes, depth + 1, *e.recipient);
      case 5: return pb::read_i32(f, e.route_class);
      case 6: return pb::read_i32(f, e.content_type);
      case 7: return pb::read_u64(f, e.created);
      case 8: return pb::read_u64(f, e.expires);
      case 9: return pb::read_bytes(f, e.ciphertext);
      case 10:
        if (!f.is(pb::kLen)) return false;
        if (!e.replay) e.replay.emplace();
        return parse_replay(f.bytes, depth + 1, *e.replay);
      case 1000:
        if (!f.is(pb::kLen)) return false;
        // The recipient-only reading still checks the entries' form but keeps nothing.
        if (recipient_only) {
          std::map<std::string, Bytes> scratch;
          return parse_map_entry(f.bytes, depth + 1, scratch);
        }
        return parse_map_entry(f.bytes, depth + 1, e.optional);
      default:
        return true;
    }
  });
  if (!ok) return E::Malformed;
  return std::nullopt;
}

std::optional<E> convert_recipient(const std::optional<WireRecipient>& w, Recipient& out) {
  if (!w || w->kind == 0) return E::MissingField;
  if (w->kind == 1) {
    auto id = protocol::parse_device_id(base::as_text(w->value));
    if (!id) return E::InvalidField;
    out = Recipient::to_device(*id);
    return std::nullopt;
  }
  std::array<uint8_t, 16> id;
  if (!pb::to_array(w->value, id)) return E::InvalidField;
  out = w->kind == 2 ? Recipient::to_conversation(id) : Recipient::to_group(id);
  return std::nullopt;
}

template <class S>
void write_version(S& s, ProtocolVersion v) {
  pb::varint_field_nz(s, 1, v.major);
  pb::varint_field_nz(s, 2, v.minor);
}

// Identifier texts rendered once per encoding, not once per pass.
struct Texts {
  char sender[protocol::kDeviceIdTextLength];
  char device[protocol::kDeviceIdTextLength];
  explicit Texts(const EnvelopeV1& e) {
    protocol::encode_device_id(e.sender, sender);
    if (e.recipient.kind == Recipient::Kind::device) protocol::encode_device_id(e.recipient.device, device);
  }
};

ByteView view(const char (&text)[protocol::kDeviceIdTextLength]) {
  return ByteView(reinterpret_cast<const uint8_t*>(text), protocol::kDeviceIdTextLength);
}

template <class S>
void write_recipient(S& s, const Recipient& r, const Texts& t) {
  if (r.kind == Recipient::Kind::device) {
    pb::len_field(s, 1, view(t.device));
  } else {
    pb::len_field(s, r.kind == Recipient::Kind::conversation ? 2 : 3, ByteView(r.id));
  }
}

template <class S>
void write_replay(S& s, const ReplayMetadata& r) {
  pb::len_field(s, 1, ByteView(r.nonce));
  pb::varint_field(s, 2, r.sequence);  // always written, also when 0
}

template <class S>
void write_entry(S& s, const std::string& key, const Bytes& value) {
  pb::len_field_nz(s, 1, std::string_view(key));
  pb::len_field_nz(s, 2, ByteView(value));
}

// The envelope's fields in ascending order; an empty ciphertext leaves field 9 out.
template <class S>
void write_envelope(S& s, const EnvelopeV1& e, const Texts& t, ByteView ciphertext) {
  pb::len_field(s, 1, ByteView(e.id));
  pb::message_field(s, 2, [&](auto& b) { write_version(b, e.version); });
  pb::len_field(s, 3, view(t.sender));
  pb::message_field(s, 4, [&](auto& b) { write_recipient(b, e.recipient, t); });
  pb::varint_field(s, 5, static_cast<uint64_t>(e.route_class) + 1);
  pb::varint_field(s, 6, static_cast<uint64_t>(e.content_type) + 1);
  pb::varint_field_nz(s, 7, e.created_at_ms);
  pb::varint_field_nz(s, 8, e.expires_at_ms);
  pb::len_field_nz(s, 9, ciphertext);
  pb::message_field(s, 10, [&](auto& b) { write_replay(b, e.replay); });
  for (const auto& entry : e.optional)
    pb::message_field(s, 1000, [&](auto& b) { write_entry(b, entry.first, entry.second); });
}

base::Result<Bytes, E> encode_with(const EnvelopeV1& e, ByteView ciphertext) {
  Texts t(e);
  auto out = pb::encode(kMaxEnvelopeBytes, [&](auto& s) { write_envelope(s, e, t, ciphertext); });
  if (!out) return unexpected(E::TooLarge);
  return std::move(*out);
}

}  // namespace

std::string_view name(RouteClass c) {
  static constexpr std::string_view names[] = {"realtime_media", "interactive_reliable", "bulk_reliable",
                                               "async_small"};
  return names[static_cast<size_t>(c) & 3];
}

std::string_view name(ContentType c) {
  static constexpr std::string_view names[] = {"mls_application", "mls_handshake",   "acknowledgement",
                                               "file_manifest",   "document_update", "pairing",
                                               "revocation",      "session_control", "continuity"};
  auto i = static_cast<size_t>(c);
  return i < 9 ? names[i] : "mls_application";
}

std::string_view error_text(EnvelopeWireError e) {
  switch (e) {
    case E::TooLarge: return "envelope too large";
    case E::Malformed: return "malformed envelope";
    case E::MissingField: return "envelope field missing";
    case E::InvalidField: return "invalid envelope field";
    case E::Rejected: return "envelope rejected";
  }
  return "malformed envelope";
}

std::string_view error_text(EnvelopeVerdict v) {
  switch (v) {
    case EnvelopeVerdict::UnsupportedVersion: return "unsupported protocol version";
    case EnvelopeVerdict::InvalidLifetime: return "invalid envelope lifetime";
    case EnvelopeVerdict::Expired: return "envelope expired";
    case EnvelopeVerdict::InvalidCiphertextSize: return "invalid ciphertext size";
    case EnvelopeVerdict::UnknownCriticalExtension: return "unknown critical extension";
    case EnvelopeVerdict::Accepted: return "accepted";
  }
  return "envelope rejected";
}

base::Result<Bytes, E> encode_envelope_parts(const EnvelopeV1& envelope, Bytes ciphertext) {
  return encode_with(envelope, ciphertext);
}

base::Result<Bytes, E> encode_envelope_from_slice(const EnvelopeV1& envelope) {
  // Writing straight from the envelope's ciphertext gives the same bytes as encoding a copy.
  return encode_with(envelope, envelope.ciphertext);
}

base::Result<Bytes, E> envelope_aad(const EnvelopeV1& envelope) {
  Texts t(envelope);
  pb::Counter c;
  write_envelope(c, envelope, t, {});
  size_t total = kAadLabel.size() + 1 + c.n;
  if (c.n > kMaxEnvelopeBytes || total > kMaxEnvelopeBytes) return unexpected(E::TooLarge);
  Bytes out;
  out.reserve(total);
  pb::Appender a(out);
  a.put(reinterpret_cast<const uint8_t*>(kAadLabel.data()), kAadLabel.size());
  a.put(0);
  write_envelope(a, envelope, t, {});
  a.finish();
  return out;
}

namespace {

// The header check of check_envelope, with the ciphertext's size given apart from the value.
EnvelopeVerdict check_parts(const EnvelopeV1& e, size_t ciphertext_size, uint64_t now_ms, size_t max_ciphertext) {
  if (e.version.major != 1 || e.version.minor < 1 || e.version.minor > 3)
    return EnvelopeVerdict::UnsupportedVersion;
  if (e.created_at_ms >= e.expires_at_ms) return EnvelopeVerdict::InvalidLifetime;
  uint64_t limit = e.expires_at_ms > UINT64_MAX - kClockToleranceMs ? UINT64_MAX
                                                                     : e.expires_at_ms + kClockToleranceMs;
  if (now_ms > limit) return EnvelopeVerdict::Expired;
  if (ciphertext_size == 0 || ciphertext_size > max_ciphertext) return EnvelopeVerdict::InvalidCiphertextSize;
  for (const auto& [key, value] : e.optional)
    if (key.size() >= 9 && key.compare(0, 9, "critical.") == 0)
      return EnvelopeVerdict::UnknownCriticalExtension;
  return EnvelopeVerdict::Accepted;
}

// Decoding and checking of everything but the ciphertext, which stays a view into `bytes`.
base::Result<ByteView, E> decode_parts(ByteView bytes, uint64_t now_ms, size_t max_ciphertext, EnvelopeV1& e) {
  WireEnvelope w;
  if (auto err = parse_envelope(bytes, w, false)) return unexpected(*err);
  if (!w.version || !w.replay) return unexpected(E::MissingField);
  if (!pb::to_array(w.replay->nonce, e.replay.nonce) || !pb::to_array(w.message_id, e.id))
    return unexpected(E::InvalidField);
  uint32_t major = w.version->major.value_or(0), minor = w.version->minor.value_or(0);
  if (major > 0xffff || minor > 0xffff) return unexpected(E::InvalidField);
  e.version = {static_cast<uint16_t>(major), static_cast<uint16_t>(minor)};
  auto sender = protocol::parse_device_id(base::as_text(w.sender));
  if (!sender) return unexpected(E::InvalidField);
  e.sender = *sender;
  if (auto err = convert_recipient(w.recipient, e.recipient)) return unexpected(*err);
  if (w.route_class < 1 || w.route_class > 4) return unexpected(E::InvalidField);
  if (w.content_type < 1 || w.content_type > 9) return unexpected(E::InvalidField);
  if (!w.replay->sequence) return unexpected(E::MissingField);
  e.route_class = static_cast<RouteClass>(w.route_class - 1);
  e.content_type = static_cast<ContentType>(w.content_type - 1);
  e.replay.sequence = *w.replay->sequence;
  e.created_at_ms = w.created;
  e.expires_at_ms = w.expires;
  e.optional = std::move(w.optional);
  if (check_parts(e, w.ciphertext.size(), now_ms, max_ciphertext) != EnvelopeVerdict::Accepted)
    return unexpected(E::Rejected);
  return w.ciphertext;
}

}  // namespace

EnvelopeVerdict check_envelope(const EnvelopeV1& e, uint64_t now_ms, size_t max_ciphertext) {
  return check_parts(e, e.ciphertext.size(), now_ms, max_ciphertext);
}

base::Result<EnvelopeV1, E> decode_envelope(ByteView bytes, uint64_t now_ms, size_t max_ciphertext) {
  EnvelopeV1 e;
  auto ciphertext = decode_parts(bytes, now_ms, max_ciphertext, e);
  if (!ciphertext) return unexpected(ciphertext.error());
  e.ciphertext.assign(ciphertext->begin(), ciphertext->end());
  return e;
}

base::Result<EnvelopeV1, E> decode_envelope_header(ByteView bytes, uint64_t now_ms, size_t max_ciphertext) {
  EnvelopeV1 e;
  auto ciphertext = decode_parts(bytes, now_ms, max_ciphertext, e);
  if (!ciphertext) return unexpected(ciphertext.error());
  return e;
}

base::Result<EnvelopeV1, E> decode_owned_envelope(Bytes&& bytes, uint64_t now_ms, size_t max_ciphertext) {
  EnvelopeV1 e;
  auto ciphertext = decode_parts(bytes, now_ms, max_ciphertext, e);
  if (!ciphertext) return unexpected(ciphertext.error());
  // The ciphertext is the tail of the encoding but for the replay and extension fields that may
  // follow it: moved to the front, it keeps the buffer.
  size_t n = ciphertext->size();
  std::memmove(bytes.data(), ciphertext->data(), n);
  bytes.resize(n);
  e.ciphertext = std::move(bytes);
  return e;
}

base::Result<Recipient, E> decode_envelope_recipient(ByteView bytes) {
  WireEnvelope w;
  if (auto err = parse_envelope(bytes, w, true)) return unexpected(*err);
  Recipient r;
  if (auto err = convert_recipient(w.recipient, r)) return unexpected(*err);
  return r;
}

}  // namespace korvane::wire
