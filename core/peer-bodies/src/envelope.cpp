// Envelope request and acknowledgement: the byte-exact writers and the one-pass readers.
#include <korvane/peer_bodies/envelope.hpp>

#include "fields.hpp"
#include "vector_blocks.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::peer_bodies {

namespace {

using cbor::Head;
using cbor::Major;
using detail::from_cbor;
using detail::refused;

constexpr std::string_view kEnvelope = "envelope", kMessageId = "message_id", kAccepted = "accepted";

std::atomic<bool> g_vector_blocks{true};

// A cursor over the body that reads heads and skips items, mapping CBOR failures to the body's.
struct Cursor {
  base::ByteView data;
  size_t pos = 0;

  BodyResult<Head> head() {
    auto h = cbor::read_head(data, pos);
    if (!h) return base::unexpected(from_cbor(h.error()));
    return *h;
  }
  // The item at pos, checked to stand no deeper than `levels` below it.
  BodyResult<cbor::Item> item(size_t levels) {
    auto it = cbor::Item::first(data.subspan(pos), levels);
    if (!it) return base::unexpected(from_cbor(it.error()));
    pos += it->bytes().size();
    return *it;
  }
  bool at_break() const { return pos < data.size() && data[pos] == cbor::kBreak; }
  BodyResult<void> need(size_t n) const {
    if (data.size() - pos < n) return base::unexpected(BodyError(BodyFailure::unexpected_end));
    return {};
  }
};

// Values of the top-level map stand at level 2.
constexpr size_t kValueLevels = cbor::kDefaultMaxDepth - 1;

BodyError not_a_byte(uint8_t initial) {
  return refused("invalid value: an element with initial byte " + std::to_string(initial) +
                 ", expected an integer 0 to 255 in a one-byte form");
}

// One vector element at c.pos: 0x00..0x17, or 0x18 and the byte.
inline BodyResult<uint8_t> element(Cursor& c) {
  BASE_TRY(c.need(1));
  uint8_t b = c.data[c.pos];
  if (b < 24) {
    ++c.pos;
    return b;
  }
  if (b != 24) {
    // Truncated items are an unexpected end whatever their kind.
    auto it = cbor::Item::first(c.data.subspan(c.pos), 1);
    if (!it && it.error() == cbor::DecodeError::unexpected_end) return base::unexpected(BodyError(BodyFailure::unexpected_end));
    return base::unexpected(not_a_byte(b));
  }
  BASE_TRY(c.need(2));
  uint8_t v = c.data[c.pos + 1];
  c.pos += 2;
  return v;
}

#if defined(__SSE2__)
// Bit i set where block[i] == value, over 64 bytes.
inline uint64_t bytes_equal(const uint8_t* block, __m128i value) {
  uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    bits |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, value)))) << (16 * i);
  }
  return bits;
}

// Bit i set where block[i] > 24, over 64 bytes.
inline uint64_t bytes_above_24(const uint8_t* block) {
  const __m128i floor = _mm_set1_epi8(25);
  uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    bits |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, floor), v)))) << (16 * i);
  }
  return bits;
}

// Decodes whole 64-byte blocks of definite-vector elements from *p into *v while at least 64
// elements and 64 body bytes remain, and stops before a block holding an element that is
// neither 0..23 nor 24 and a byte, leaving *p at an element's first byte for the element-wise
// reading. A block's element boundaries come from its bytes equal to 24: within a run of them
// that begins at an element boundary, the first, third, ... introduce a byte and the second,
// fourth, ... are those bytes, and the byte after the run is a value byte when the run's length
// is odd. `value` marks the bytes that are elements' values; the others (the 24s that introduce
// one) are dropped. Returns the elements written.
size_t decode_vector_blocks(const uint8_t*& p, const uint8_t* end, uint8_t*& v, size_t count) {
  constexpr uint64_t even = 0x5555555555555555ull;
  const __m128i marker = _mm_set1_epi8(24);
  const uint8_t* q = p;
  uint8_t* out = v;
  uint64_t carried = 0;  // bit 0: the block's first byte is the value of the last block's 24
  size_t left = count;
  while (left >= 64 && end - q >= 64) {
    uint64_t m = bytes_equal(q, marker) & ~carried;
    uint64_t run_starts = m & ~(m << 1);
    uint64_t from_even = run_starts & even, from_odd = run_starts & ~even;
    uint64_t sum_even = m + from_even, sum_odd;
    bool carry_out = __builtin_add_overflow(m, from_odd, &sum_odd);
    // A run's flipped bits span it and the byte after it; its values are every other byte from
    // its second on.
    uint64_t values_in_runs = ((sum_even ^ m) & ~even) | ((sum_odd ^ m) & even) | carried;
    uint64_t starts = ~values_in_runs;
    if (bytes_above_24(q) & starts) break;
    uint64_t value = values_in_runs | (starts & ~m);
    left -= static_cast<size_t>(__builtin_popcountll(value));
    for (uint64_t bits = value; bits; bits &= bits - 1) *out++ = q[__builtin_ctzll(bits)];
    carried = carry_out ? 1 : 0;
    q += 64;
  }
  // The last block ended on a 24 whose value is the first byte here, if the body goes on: the
  // element is left whole to the element-wise reading, which answers a body that ends there.
  if (carried) --q;
  p = q;
  v = out;
  return count - left;
}
#endif

// One vector at c.pos, its elements written from dst on, which has room for as many elements as
// body bytes remain; the count read. dst may point into the body itself, at or before the
// vector: every element takes at least one body byte and is read before it is written, so the
// writing never overtakes the reading.
BodyResult<size_t> read_vector_to(Cursor& c, uint8_t* dst) {
  Head h = BASE_TRY(c.head());
  if (h.major != Major::array) {
    auto it = BASE_TRY(c.item(kValueLevels));
    return base::unexpected(detail::invalid_type(it, "a sequence of bytes"));
  }
  c.pos += h.size;
  if (!h.indefinite()) {
    // Every element takes at least one byte: a count beyond the body cannot be met.
    if (h.argument > c.data.size() - c.pos) return base::unexpected(BodyError(BodyFailure::unexpected_end));
    const uint8_t* p = c.data.data() + c.pos;
    const uint8_t* end = c.data.data() + c.data.size();
    uint8_t* v = dst;
#if defined(__SSE2__)
    if (g_vector_blocks.load(std::memory_order_relaxed)) decode_vector_blocks(p, end, v, static_cast<size_t>(h.argument));
#endif
    for (uint8_t* last = dst + h.argument; v != last; ++v) {
      if (p < end && *p < 24) {
        *v = *p++;
      } else if (end - p >= 2 && *p == 24) {
        *v = p[1];
        p += 2;
      } else {
        c.pos = static_cast<size_t>(p - c.data.data());
        *v = BASE_TRY(element(c));
        p = c.data.data() + c.pos;
      }
    }
    c.pos = static_cast<size_t>(p - c.data.data());
    return static_cast<size_t>(h.argument);
  }
  for (size_t n = 0;;) {
    BASE_TRY(c.need(1));
    if (c.at_break()) {
      ++c.pos;
      return n;
    }
    dst[n++] = BASE_TRY(element(c));
  }
}

BodyResult<base::Bytes> read_vector(Cursor& c) {
  // Room for the elements: the count of a definite array, else every body byte left.
  size_t room = c.data.size() - c.pos;
  if (auto h = cbor::read_head(c.data, c.pos); h && h->major == Major::array && !h->indefinite())
    room = static_cast<size_t>(std::min<uint64_t>(h->argument, room));
  base::Bytes out(room);
  out.resize(BASE_TRY(read_vector_to(c, out.data())));
  return out;
}

// Walks the entries of the top-level map, handing each known key's value to on_field(index);
// the values of other keys are skipped.
template <class F>
BodyResult<uint32_t> walk_map(base::ByteView body, size_t limit, std::span<const std::string_view> fields,
                              std::string_view what, F&& on_field) {
  if (body.size() > limit) body = body.first(limit);
  Cursor c{body, 0};
  Head top = BASE_TRY(c.head());
  if (top.major != Major::map) {
    auto it = BASE_TRY(c.item(cbor::kDefaultMaxDepth));
    return base::unexpected(detail::invalid_type(it, what));
  }
  c.pos += top.size;
  uint64_t left = top.argument;
  uint32_t seen = 0;
  for (;;) {
    if (top.indefinite()) {
      BASE_TRY(c.need(1));
      if (c.at_break()) break;
    } else if (left-- == 0) {
      break;
    }
    cbor::Item key = BASE_TRY(c.item(kValueLevels));
    auto index = BASE_TRY(detail::field_index(key, fields));
    if (!index) {
      BASE_TRY(c.item(kValueLevels));
      continue;
    }
    uint32_t bit = uint32_t{1} << *index;
    if (seen & bit) return base::unexpected(detail::duplicate_field(fields[*index]));
    seen |= bit;
    BASE_TRY(on_field(*index, c));
  }
  return seen;
}

void write_id(cbor::Writer& w, const MessageId& id) { w.byte_array(id); }

}  // namespace

void detail::read_vectors_by_blocks(bool on) { g_vector_blocks.store(on, std::memory_order_relaxed); }

BodyResult<EnvelopeRequest> EnvelopeCodec::read_request(base::ByteView body) {
  static constexpr std::string_view fields[] = {kEnvelope};
  EnvelopeRequest out;
  auto seen = BASE_TRY(walk_map(body, kMaxRequest, fields, "struct EnvelopeRequest", [&](size_t, Cursor& c) -> BodyResult<void> {
    out.envelope = BASE_TRY(read_vector(c));
    return {};
  }));
  BASE_TRY(detail::require(seen, fields, 1));
  return out;
}

BodyResult<EnvelopeRequest> EnvelopeCodec::read_owned_request(base::Bytes body) {
  static constexpr std::string_view fields[] = {kEnvelope};
  // The envelope's bytes are written over the start of the body as they are read.
  size_t length = 0;
  auto seen = BASE_TRY(walk_map(body, kMaxRequest, fields, "struct EnvelopeRequest", [&](size_t, Cursor& c) -> BodyResult<void> {
    length = BASE_TRY(read_vector_to(c, body.data()));
    return {};
  }));
  BASE_TRY(detail::require(seen, fields, 1));
  body.resize(length);
  return EnvelopeRequest{std::move(body)};
}

BodyResult<EnvelopeAck> EnvelopeCodec::read_response(base::ByteView body) {
  static constexpr std::string_view fields[] = {kMessageId, kAccepted};
  EnvelopeAck out;
  auto seen = BASE_TRY(walk_map(body, kMaxResponse, fields, "struct EnvelopeAck", [&](size_t index, Cursor& c) -> BodyResult<void> {
    if (index == 1) {
      auto it = BASE_TRY(c.item(kValueLevels));
      out.accepted = BASE_TRY(detail::read_bool(it));
      return {};
    }
    Head h = BASE_TRY(c.head());
    if (h.major == Major::array && (h.indefinite() || h.argument != out.message_id.size())) {
      std::string length = h.indefinite() ? "indefinite" : std::to_string(h.argument);
      return base::unexpected(detail::refused("invalid length " + length + ", expected an array of 16 bytes"));
    }
    base::Bytes id = BASE_TRY(read_vector(c));
    std::memcpy(out.message_id.data(), id.data(), out.message_id.size());
    return {};
  }));
  BASE_TRY(detail::require(seen, fields, 3));
  return out;
}

base::Bytes EnvelopeCodec::write_request(const EnvelopeRequest& request) {
  base::Bytes out;
  out.reserve(1 + 9 + 9 + 2 * request.envelope.size());
  cbor::Writer w(out);
  w.map(1);
  w.text(kEnvelope);
  w.byte_array(request.envelope);
  return out;
}

base::Bytes EnvelopeCodec::write_response(const EnvelopeAck& ack) {
  base::Bytes out;
  out.reserve(55);
  cbor::Writer w(out);
  w.map(2);
  w.text(kMessageId);
  write_id(w, ack.message_id);
  w.text(kAccepted);
  w.boolean(ack.accepted);
  return out;
}

InboundVerdict judge_inbound_envelope(EnvelopeRequest request, const protocol::DeviceId& connected_peer,
                                      uint64_t now_ms, const KindTakenFromPeers& kind_taken) {
  auto envelope = wire::decode_owned_envelope(std::move(request.envelope), now_ms, wire::kMaxCiphertextTransport);
  if (!envelope) return EnvelopeAck{};
  if (envelope->sender != connected_peer || !kind_taken || !kind_taken(*envelope)) return EnvelopeAck{envelope->id, false};
  return HoldForKernel{std::move(*envelope)};
}

EnvelopeAck held_answer(const MessageId& held, const std::optional<MessageId>& kernel_took) {
  return EnvelopeAck{held, kernel_took.has_value() && *kernel_took == held};
}

bool delivered(const BodyResult<EnvelopeAck>& ack, bool from_requested_peer, const MessageId& sent) {
  return from_requested_peer && ack.has_value() && ack->accepted && ack->message_id == sent;
}

}  // namespace korvane::peer_bodies
