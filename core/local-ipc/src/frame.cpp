// The local IPC frame codec: a hand-written proto3 writer (the exact bytes of the fixed field
// order) and reader (the ordinary merging rules) for LocalIpcFrameV1.
#include <korvane/local_ipc/frame.hpp>

#include <algorithm>
#include <cstring>

namespace korvane::local_ipc {
namespace {

// Wire number of each operation position; 0 where the position is no operation.
constexpr uint16_t kWire[operation::last + 1] = {
    1,  2,  3,  4,  5,  6,  15, 16, 7,  8,  17, 14, 18, 19, 21, 22, 23, 24, 25, 26,
    27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46,
    47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 67, 68,
    69, 70, 71, 72, 0,  74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85};

// The reverse of kWire, built at compile time, with 0xff for wire numbers that have no operation.
// Position 6 has wire number 15, so kPositions[15] is 6. The size must stay one above the highest
// wire number, here 85.
constexpr auto kPositions = [] {
  std::array<uint8_t, 86> p{};
  p.fill(0xff);
  for (size_t i = 0; i <= operation::last; ++i)
    if (kWire[i] != 0) p[kWire[i]] = static_cast<uint8_t>(i);
  return p;
}();

// Copied unchanged to the front of each encoded body. The minor version has a single varint byte
// here, so it must stay below 128.
constexpr uint8_t kVersionField[6] = {0x0a, 0x04, 0x08, 0x01, 0x10, kMinorVersion};
// Bounds the recursion of skip(), so that input made of nested group starts ends in an error
// instead of using up the stack.
constexpr int kMaxDepth = 100;

LocalIpcFrameError fail(FrameErrorKind kind) { return {kind, {}}; }

// Seven bits go into each byte: 127 needs one byte, 128 needs two, and 0 still needs one.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low bits first, with the top bit set on each byte but the last: 300 becomes AC 02. Nothing
// checks the space left; the caller must have sized the buffer with varint_size.
uint8_t* put_varint(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

uint8_t* put_bytes(uint8_t* out, uint8_t tag, base::ByteView b) {
  *out++ = tag;
  out = put_varint(out, b.size());
  // An empty view may have a null pointer, which memcpy must not be given.
  if (!b.empty()) std::memcpy(out, b.data(), b.size());
  return out + b.size();
}

// Tag, length and content; the 16-byte id takes 1 + 1 + 16 = 18 bytes. The single tag byte holds
// for field numbers up to 15.
size_t bytes_field_size(size_t n) { return 1 + varint_size(n) + n; }

// ---- reading ----

struct Reader {
  // The next unread byte. After a method has returned false it may stand anywhere in the value, so
  // callers give up the whole frame.
  const uint8_t* p;
  const uint8_t* end;

  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p == end) return false;
      uint8_t b = *p++;
      // Nine bytes carry 63 bits, so the tenth can add just bit 63; anything above 1 there would
      // overflow 64 bits.
      if (shift == 63 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool length_delimited(base::ByteView& out) {
    uint64_t n;
    // The length is compared with the bytes left before `p` moves, so a huge value cannot carry it
    // past the end.
    if (!varint(n) || n > static_cast<uint64_t>(end - p)) return false;
    out = base::ByteView(p, static_cast<size_t>(n));
    p += n;
    return true;
  }
  // A key: field number and wire type. Field 0 and numbers beyond 2^29-1 are invalid keys.
  bool key(uint32_t& field, uint8_t& type) {
    uint64_t k;
    if (!varint(k) || k > 0xffffffffu) return false;
    // The low three bits are the wire type and the rest is the field number: 0x1a is field 3 with
    // type 2.
    field = static_cast<uint32_t>(k >> 3);
    type = static_cast<uint8_t>(k & 7);
    return field != 0;
  }
  // Skips the value of an unknown field of the given wire type; groups nest.
  bool skip(uint8_t type, uint32_t field, int depth) {
    switch (type) {
      case 0: {
        uint64_t v;
        return varint(v);
      }
      case 1:
        if (end - p < 8) return false;
        p += 8;
        return true;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        return true;
      case 2: {
        base::ByteView b;
        return length_delimited(b);
      }
      // A group has no length: its fields are skipped one by one until an end key, which must
      // carry the number of the start key.
      case 3: {
        if (depth + 1 > kMaxDepth) return false;
        for (;;) {
          uint32_t f;
          uint8_t t;
          if (!key(f, t)) return false;
          if (t == 4) return f == field;
          if (!skip(t, f, depth + 1)) return false;
        }
      }
      // Covers type 4, an end without a start, and the values 6 and 7, which are no wire types.
      default:
        return false;
    }
  }
};

// The fields of one nested message, merged over repeated occurrences.
struct Message {
  bool present = false;
  uint64_t f1 = 0;  // major, sequence
  uint64_t f2 = 0;  // minor, operation, error, kind
  // Both views point into the input of decode_frame and hold only as long as that buffer does.
  base::ByteView id;
  base::ByteView payload;
};

enum class Shape { version, request, response, event };

// Merges one occurrence of a message's body into `m`. Returns false on an encoding violation.
bool merge(Message& m, base::ByteView body, Shape shape, int depth) {
  if (depth > kMaxDepth) return false;
  // Set even for an empty body, so a message without fields can be told from one that did not
  // occur.
  m.present = true;
  Reader r{body.data(), body.data() + body.size()};
  while (r.p != r.end) {
    uint32_t field;
    uint8_t type;
    if (!r.key(field, type)) return false;
    // Field 1 is the id, as bytes, in requests and responses, but a number in versions and events.
    // A known field with the wrong wire type is a violation and is not skipped as unknown.
    bool bytes_first = shape == Shape::request || shape == Shape::response;
    if (field == 1 && bytes_first) {
      if (type != 2 || !r.length_delimited(m.id)) return false;
    } else if (field == 1 || field == 2) {
      // A later value overwrites an earlier one, while a field that does not occur again keeps
      // what it had.
      if (type != 0 || !r.varint(field == 1 ? m.f1 : m.f2)) return false;
    } else if (field == 3 && shape != Shape::version) {
      if (type != 2 || !r.length_delimited(m.payload)) return false;
    } else if (type == 4 || !r.skip(type, field, depth)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<uint16_t> operation_wire_number(LocalIpcOperation op) {
  if (op > operation::last || kWire[op] == 0) return std::nullopt;
  return kWire[op];
}

std::optional<LocalIpcOperation> operation_from_wire(int64_t wire) {
  // The sign is tested before indexing, since decode_frame can pass negative numbers.
  if (wire <= 0 || wire >= static_cast<int64_t>(kPositions.size()) || kPositions[wire] == 0xff)
    return std::nullopt;
  return kPositions[wire];
}

// Works in two passes: the first chooses the tag and number and adds up the exact size, the second
// writes into a buffer of that size. Both must cover the same fields under the same conditions, or
// the writes would run past the buffer or leave bytes unused.
base::Result<base::Bytes, LocalIpcFrameError> encode_frame(const LocalIpcFrame& frame) {
  uint8_t tag = 0;
  size_t inner = 0;
  uint64_t number = 0;  // operation wire number, error, or kind
  const base::Bytes* payload = nullptr;
  const RequestId* id = nullptr;
  uint64_t sequence = 0;
  if (const auto* q = std::get_if<LocalIpcRequest>(&frame)) {
    if (q->payload.size() > kMaxBody) return base::unexpected(fail(FrameErrorKind::too_large));
    auto wire = operation_wire_number(q->operation);
    if (!wire) return base::unexpected(fail(FrameErrorKind::invalid_frame));
    tag = 0x12;
    number = *wire;
    payload = &q->payload;
    id = &q->request_id;
    inner = bytes_field_size(16) + 1 + varint_size(number);
  } else if (const auto* s = std::get_if<LocalIpcResponse>(&frame)) {
    if (s->error != LocalIpcResponseError::ok && !s->payload.empty())
      return base::unexpected(fail(FrameErrorKind::invalid_frame));
    if (s->payload.size() > kMaxBody) return base::unexpected(fail(FrameErrorKind::too_large));
    tag = 0x1a;
    number = static_cast<uint8_t>(s->error);
    payload = &s->payload;
    id = &s->request_id;
    // The value ok is 0, which proto3 leaves out. A request has no such case because its wire
    // number is not 0.
    inner = bytes_field_size(16) + (number != 0 ? 1 + varint_size(number) : 0);
  } else {
    const auto& e = std::get<LocalIpcEvent>(frame);
    if (e.payload.size() > kMaxBody) return base::unexpected(fail(FrameErrorKind::too_large));
    if (e.sequence == 0) return base::unexpected(fail(FrameErrorKind::invalid_frame));
    tag = 0x22;
    number = static_cast<uint8_t>(e.kind);
    payload = &e.payload;
    sequence = e.sequence;
    inner = 1 + varint_size(sequence) + 1 + varint_size(number);
  }
  if (!payload->empty()) inner += bytes_field_size(payload->size());
  // A request with a one-byte operation number and no payload has inner = 18 + 2 = 20, so body = 6
  // + 1 + 1 + 20 = 28 and the frame takes 32 bytes.
  size_t body = sizeof kVersionField + 1 + varint_size(inner) + inner;
  // The limit includes the wrapping, so a payload of exactly kMaxBody passes the check above and
  // is refused here.
  if (body > kMaxBody) return base::unexpected(fail(FrameErrorKind::too_large));

  base::Bytes out(4 + body);
  uint8_t* w = out.data();
  *w++ = static_cast<uint8_t>(body >> 24);
  *w++ = static_cast<uint8_t>(body >> 16);
  *w++ = static_cast<uint8_t>(body >> 8);
  *w++ = static_cast<uint8_t>(body);
  std::memcpy(w, kVersionField, sizeof kVersionField);
  w += sizeof kVersionField;
  *w++ = tag;
  w = put_varint(w, inner);
  // Requests and responses have an id; for an event the pointer is still null and the sequence
  // takes its place as field 1.
  if (id) {
    w = put_bytes(w, 0x0a, base::ByteView(id->data(), id->size()));
    if (number != 0) {
      *w++ = 0x10;
      w = put_varint(w, number);
    }
  } else {
    *w++ = 0x08;
    w = put_varint(w, sequence);
    *w++ = 0x10;
    w = put_varint(w, number);
  }
  if (!payload->empty()) w = put_bytes(w, 0x1a, *payload);
  return out;
}

// Checks go from the outside in: length, encoding, version, then the content of the one member.
// The first failure decides the error.
base::Result<LocalIpcFrame, LocalIpcFrameError> decode_frame(base::ByteView bytes) {
  if (bytes.size() < 4) return base::unexpected(fail(FrameErrorKind::short_frame));
  uint32_t length = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  if (length > kMaxBody) return base::unexpected(fail(FrameErrorKind::too_large));
  // Must match exactly, so both missing and trailing bytes are refused.
  if (length != bytes.size() - 4) return base::unexpected(fail(FrameErrorKind::length_mismatch));

  Message version;
  Message body;
  Shape member = Shape::version;  // none yet
  Reader r{bytes.data() + 4, bytes.data() + bytes.size()};
  while (r.p != r.end) {
    uint32_t field;
    uint8_t type;
    if (!r.key(field, type)) return base::unexpected(fail(FrameErrorKind::malformed));
    if (field >= 1 && field <= 4) {
      base::ByteView nested;
      if (type != 2 || !r.length_delimited(nested)) return base::unexpected(fail(FrameErrorKind::malformed));
      if (field == 1) {
        if (!merge(version, nested, Shape::version, 2)) return base::unexpected(fail(FrameErrorKind::malformed));
        continue;
      }
      Shape shape = field == 2 ? Shape::request : field == 3 ? Shape::response : Shape::event;
      if (shape != member) body = Message{};  // another member of the oneof replaces the first
      // When the same member occurs again, `body` is kept and the new occurrence is merged into
      // it.
      member = shape;
      if (!merge(body, nested, shape, 2)) return base::unexpected(fail(FrameErrorKind::malformed));
    } else if (type == 4 || !r.skip(type, field, 1)) {
      return base::unexpected(fail(FrameErrorKind::malformed));
    }
  }

  // Looked at after the whole body was read, because fields may come in any order; malformed bytes
  // are therefore reported before a wrong version.
  if (!version.present) return base::unexpected(fail(FrameErrorKind::invalid_frame));
  // Only the major number decides; a different minor number is accepted.
  if (version.f1 != 1) return base::unexpected(fail(FrameErrorKind::incompatible_version));
  if (member == Shape::version) return base::unexpected(fail(FrameErrorKind::invalid_frame));

  auto id_of = [](base::ByteView b) {
    RequestId id{};
    // Copies as many bytes as the view has, so the size must have been checked to be 16 before the
    // call.
    std::copy(b.begin(), b.end(), id.begin());
    return id;
  };
  // Enumerations are int32 on the wire: a varint of up to 64 bits keeps its low 32 bits.
  auto as_int32 = [](uint64_t v) { return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))); };
  // Copied, so the returned frame does not depend on the caller's buffer.
  base::Bytes payload(body.payload.begin(), body.payload.end());

  if (member == Shape::request) {
    if (body.id.size() != 16) return base::unexpected(fail(FrameErrorKind::invalid_frame));
    int64_t wire = as_int32(body.f2);
    // Also the value of a missing field, so it counts as a bad frame and not as an unknown
    // operation.
    if (wire == 0) return base::unexpected(fail(FrameErrorKind::invalid_frame));
    auto op = operation_from_wire(wire);
    // The id goes along so that the caller can still tell which request this was.
    if (!op) return base::unexpected(LocalIpcFrameError{FrameErrorKind::unknown_operation, id_of(body.id)});
    return LocalIpcFrame{LocalIpcRequest{id_of(body.id), *op, std::move(payload)}};
  }
  if (member == Shape::response) {
    if (body.id.size() != 16) return base::unexpected(fail(FrameErrorKind::invalid_frame));
    int64_t number = as_int32(body.f2);
    // A number outside 0 to 9, negative ones included, reads as internal, so an unknown code still
    // arrives as a failure.
    auto error = number >= 0 && number <= 9 ? static_cast<LocalIpcResponseError>(number) : LocalIpcResponseError::internal;
    if (error == LocalIpcResponseError::ok && payload.size() > kMaxBody)
      return base::unexpected(fail(FrameErrorKind::too_large));
    if (error != LocalIpcResponseError::ok && !payload.empty())
      return base::unexpected(fail(FrameErrorKind::invalid_frame));
    return LocalIpcFrame{LocalIpcResponse{id_of(body.id), error, std::move(payload)}};
  }
  int64_t kind = as_int32(body.f2);
  if (kind == 0) return base::unexpected(fail(FrameErrorKind::invalid_frame));
  // The cast further down is unchecked, so a new event kind must be added here as well. Other
  // kinds get an error of their own, which lets the client's reader skip the event and keep the
  // connection.
  if (kind != 1 && kind != 2 && kind != 3 && kind != 6 && kind != 7 && kind != 8 && kind != 9)
    return base::unexpected(fail(FrameErrorKind::unknown_event_kind));
  if (payload.size() > kMaxBody) return base::unexpected(fail(FrameErrorKind::too_large));
  if (body.f1 == 0) return base::unexpected(fail(FrameErrorKind::invalid_frame));
  return LocalIpcFrame{LocalIpcEvent{body.f1, static_cast<LocalIpcEventKind>(kind), std::move(payload)}};
}

}  // namespace korvane::local_ipc
