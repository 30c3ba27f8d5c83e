#include <p2p/relay.hpp>
#include <p2p/varint.hpp>

#include <algorithm>
#include <string>

namespace p2p::relay {

namespace {

Error bad(std::string what) { return Error(P2pError::bad_value, std::move(what)); }

// Protobuf varints: up to 10 bytes for 64 bits, minimal form only.
Result<uint64_t> read_varint(base::ByteView in, size_t& pos) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (pos >= in.size()) return base::unexpected(Error(P2pError::truncated, "relay message varint"));
    uint8_t b = in[pos++];
    if (i == 9 && b > 1) return base::unexpected(Error(P2pError::too_long, "relay message varint over 64 bits"));
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      if (i > 0 && b == 0) return base::unexpected(Error(P2pError::non_canonical, "relay message varint"));
      return v;
    }
  }
  return base::unexpected(Error(P2pError::too_long, "relay message varint"));
}

void put_varint(base::Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_key(base::Bytes& out, uint32_t field, uint8_t wire) { put_varint(out, (uint64_t{field} << 3) | wire); }

void put_uint(base::Bytes& out, uint32_t field, uint64_t v) {
  put_key(out, field, 0);
  put_varint(out, v);
}

void put_bytes(base::Bytes& out, uint32_t field, base::ByteView v) {
  put_key(out, field, 2);
  put_varint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

struct Field {
  uint64_t number = 0;
  uint8_t wire = 0;
  uint64_t value = 0;     // varint fields
  base::ByteView bytes;   // length-delimited fields
};

Result<Field> next_field(base::ByteView in, size_t& pos) {
  uint64_t key = BASE_TRY(read_varint(in, pos));
  Field f;
  f.number = key >> 3;
  f.wire = static_cast<uint8_t>(key & 7);
  if (f.number == 0 || f.number > 0x1fffffff) return base::unexpected(bad("relay message field number"));
  switch (f.wire) {
    case 0: f.value = BASE_TRY(read_varint(in, pos)); break;
    case 1:
      if (in.size() - pos < 8) return base::unexpected(Error(P2pError::truncated, "relay message fixed64"));
      pos += 8;
      break;
    case 5:
      if (in.size() - pos < 4) return base::unexpected(Error(P2pError::truncated, "relay message fixed32"));
      pos += 4;
      break;
    case 2: {
      uint64_t len = BASE_TRY(read_varint(in, pos));
      if (len > in.size() - pos) return base::unexpected(Error(P2pError::truncated, "relay message field"));
      f.bytes = in.subspan(pos, static_cast<size_t>(len));
      pos += static_cast<size_t>(len);
      break;
    }
    default: return base::unexpected(bad("relay message wire type " + std::to_string(f.wire)));
  }
  return f;
}

// Walks the fields of a message: known fields must carry their wire type and singular ones may
// appear once; fields numbered above max_known are skipped.
template <class Fn>
Result<void> for_fields(base::ByteView in, const char* what, uint64_t max_known, uint64_t repeated_mask,
                        const uint8_t* wires, Fn fn) {
  if (in.size() > kMaxMessage) return base::unexpected(Error(P2pError::too_long, what));
  uint64_t seen = 0;
  size_t pos = 0;
  while (pos < in.size()) {
    Field f = BASE_TRY(next_field(in, pos));
    if (f.number > max_known) continue;
    if (f.wire != wires[f.number]) return base::unexpected(bad(std::string(what) + ": wrong wire type"));
    uint64_t bit = uint64_t{1} << f.number;
    if ((seen & bit) && !(repeated_mask & bit))
      return base::unexpected(Error(P2pError::non_canonical, std::string(what) + ": field repeated"));
    seen |= bit;
    BASE_TRY(fn(f));
  }
  return {};
}

Result<Status> to_status(uint64_t v) {
  switch (v) {
    case 0: case 100: case 200: case 201: case 202: case 203: case 204: case 400: case 401:
      return static_cast<Status>(v);
    default: return base::unexpected(bad("relay status " + std::to_string(v)));
  }
}

Result<Peer> decode_peer(base::ByteView in) {
  static const uint8_t wires[] = {0, 2, 2};
  Peer p;
  bool has_id = false;
  BASE_TRY(for_fields(in, "relay peer", 2, 1u << 2, wires, [&](const Field& f) -> Result<void> {
    if (f.number == 1) {
      p.id.assign(f.bytes.begin(), f.bytes.end());
      has_id = true;
    } else {
      p.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    }
    return {};
  }));
  if (!has_id || p.id.empty()) return base::unexpected(bad("relay peer without id"));
  return p;
}

Result<Reservation> decode_reservation(base::ByteView in) {
  static const uint8_t wires[] = {0, 0, 2, 2};
  Reservation r;
  bool has_expire = false;
  BASE_TRY(for_fields(in, "relay reservation", 3, 1u << 2, wires, [&](const Field& f) -> Result<void> {
    if (f.number == 1) {
      r.expire = f.value;
      has_expire = true;
    } else if (f.number == 2) {
      r.addrs.emplace_back(f.bytes.begin(), f.bytes.end());
    } else {
      r.voucher.assign(f.bytes.begin(), f.bytes.end());
    }
    return {};
  }));
  if (!has_expire) return base::unexpected(bad("relay reservation without expiry"));
  return r;
}

Result<Limit> decode_limit(base::ByteView in) {
  static const uint8_t wires[] = {0, 0, 0};
  Limit l;
  BASE_TRY(for_fields(in, "relay limit", 2, 0, wires, [&](const Field& f) -> Result<void> {
    if (f.number == 1) {
      if (f.value > UINT32_MAX) return base::unexpected(bad("relay limit duration over 32 bits"));
      l.duration = static_cast<uint32_t>(f.value);
    } else {
      l.data = f.value;
    }
    return {};
  }));
  return l;
}

base::Bytes encode_peer(const Peer& p) {
  base::Bytes out;
  put_bytes(out, 1, p.id);
  for (auto& a : p.addrs) put_bytes(out, 2, a);
  return out;
}

base::Bytes encode_reservation(const Reservation& r) {
  base::Bytes out;
  put_uint(out, 1, r.expire);
  for (auto& a : r.addrs) put_bytes(out, 2, a);
  if (!r.voucher.empty()) put_bytes(out, 3, r.voucher);
  return out;
}

base::Bytes encode_limit(const Limit& l) {
  base::Bytes out;
  if (l.duration) put_uint(out, 1, *l.duration);
  if (l.data) put_uint(out, 2, *l.data);
  return out;
}

}  // namespace

std::string_view status_text(Status s) {
  switch (s) {
    case Status::unused: return "UNUSED";
    case Status::ok: return "OK";
    case Status::reservation_refused: return "RESERVATION_REFUSED";
    case Status::resource_limit_exceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::permission_denied: return "PERMISSION_DENIED";
    case Status::connection_failed: return "CONNECTION_FAILED";
    case Status::no_reservation: return "NO_RESERVATION";
    case Status::malformed_message: return "MALFORMED_MESSAGE";
    case Status::unexpected_message: return "UNEXPECTED_MESSAGE";
  }
  return "?";
}

base::Bytes HopMessage::encode() const {
  base::Bytes out;
  put_uint(out, 1, static_cast<uint32_t>(type));
  if (peer) put_bytes(out, 2, encode_peer(*peer));
  if (reservation) put_bytes(out, 3, encode_reservation(*reservation));
  if (limit) put_bytes(out, 4, encode_limit(*limit));
  if (status) put_uint(out, 5, static_cast<uint32_t>(*status));
  return out;
}

Result<HopMessage> HopMessage::decode(base::ByteView in) {
  static const uint8_t wires[] = {0, 0, 2, 2, 2, 0};
  HopMessage m;
  bool has_type = false;
  BASE_TRY(for_fields(in, "hop message", 5, 0, wires, [&](const Field& f) -> Result<void> {
    switch (f.number) {
      case 1:
        if (f.value > 2) return base::unexpected(bad("hop message type " + std::to_string(f.value)));
        m.type = static_cast<Type>(f.value);
        has_type = true;
        break;
      case 2: m.peer = BASE_TRY(decode_peer(f.bytes)); break;
      case 3: m.reservation = BASE_TRY(decode_reservation(f.bytes)); break;
      case 4: m.limit = BASE_TRY(decode_limit(f.bytes)); break;
      case 5: m.status = BASE_TRY(to_status(f.value)); break;
    }
    return {};
  }));
  if (!has_type) return base::unexpected(bad("hop message without type"));
  return m;
}

base::Bytes StopMessage::encode() const {
  base::Bytes out;
  put_uint(out, 1, static_cast<uint32_t>(type));
  if (peer) put_bytes(out, 2, encode_peer(*peer));
  if (limit) put_bytes(out, 3, encode_limit(*limit));
  if (status) put_uint(out, 4, static_cast<uint32_t>(*status));
  return out;
}

Result<StopMessage> StopMessage::decode(base::ByteView in) {
  static const uint8_t wires[] = {0, 0, 2, 2, 0};
  StopMessage m;
  bool has_type = false;
  BASE_TRY(for_fields(in, "stop message", 4, 0, wires, [&](const Field& f) -> Result<void> {
    switch (f.number) {
      case 1:
        if (f.value > 1) return base::unexpected(bad("stop message type " + std::to_string(f.value)));
        m.type = static_cast<Type>(f.value);
        has_type = true;
        break;
      case 2: m.peer = BASE_TRY(decode_peer(f.bytes)); break;
      case 3: m.limit = BASE_TRY(decode_limit(f.bytes)); break;
      case 4: m.status = BASE_TRY(to_status(f.value)); break;
    }
    return {};
  }));
  if (!has_type) return base::unexpected(bad("stop message without type"));
  return m;
}

base::Bytes frame(base::ByteView message) { return encode_frame(message); }

FrameReader::Status FrameReader::next(base::Bytes& message) {
  base::ByteView body;
  auto st = frames_.peek(body);
  if (st == FrameBuffer::Status::need_more) return Status::need_more;
  if (st != FrameBuffer::Status::frame) return Status::invalid;
  if (body.empty()) return Status::invalid;
  message.assign(body.begin(), body.end());
  frames_.pop();
  return Status::message;
}

std::optional<uint64_t> refresh_delay_seconds(uint64_t expire_unix, uint64_t now_unix) {
  if (expire_unix <= now_unix) return std::nullopt;
  uint64_t left = expire_unix - now_unix;
  uint64_t d = left > 120 ? left - 60 : left / 2;
  return std::clamp<uint64_t>(d, 1, 3600);
}

}  // namespace p2p::relay
