#include <korvane/input/sealed.hpp>

#include <base/endian.hpp>
#include <crypto/crypto.hpp>

#include <limits>

namespace korvane::input_wire {
namespace {

base::Unexpected<InputWireError> fail(InputWireError e) { return base::unexpected(e); }

std::array<uint8_t, kSealedHeaderSize> header_bytes(const RecordHeader& h) {
  std::array<uint8_t, kSealedHeaderSize> out{};
  out[0] = 1;
  out[1] = h.type;
  base::put_be64(out.data() + 2, h.sequence);
  out[10] = static_cast<uint8_t>(h.length >> 8);
  out[11] = static_cast<uint8_t>(h.length);
  return out;
}

bool length_fits(uint8_t type, uint16_t length) {
  switch (type) {
    case 1: return length == 26;
    case 2:
    case 8: return length == 16;
    case 3: return length == 24;
    case 4: return length == 22;
    case 5: return length == 20;
    case 6: return length >= 17 && length <= kMaxRecordLength;
    case 7:
    case kStatusType: return length == 17;
    default: return length <= kMaxRecordLength;
  }
}

}  // namespace

std::array<uint8_t, 12> live_nonce(uint32_t salt, uint64_t sequence) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(salt >> (8 * i));
  base::put_be64(nonce.data() + 4, sequence);
  return nonce;
}

base::Result<base::Bytes, InputWireError> seal_record(SealingKey& key, uint8_t type, base::ByteView payload) {
  const auto taken = key.take_sequence();
  if (!taken) return fail(InputWireError::sequence_exhausted);
  const uint64_t sequence = *taken;
  if (payload.size() + kTagSize >= 65536) return fail(InputWireError::malformed);
  const RecordHeader header{type, sequence, static_cast<uint16_t>(payload.size() + kTagSize)};
  base::Bytes out(kSealedHeaderSize + payload.size() + kTagSize);
  const auto head = header_bytes(header);
  std::copy(head.begin(), head.end(), out.begin());
  const auto nonce = live_nonce(key.salt, sequence);
  if (!crypto::aead_seal_into(key.key.view(), nonce, head, payload, std::span<uint8_t>(out).subspan(kSealedHeaderSize)))
    return fail(InputWireError::malformed);
  return out;
}

base::Result<RecordHeader, InputWireError> parse_header(std::span<const uint8_t, kSealedHeaderSize> b) {
  if (b[0] != 1) return fail(InputWireError::bad_version);
  RecordHeader h{b[1], base::get_be64(b.data() + 2), static_cast<uint16_t>((b[10] << 8) | b[11])};
  if (h.length < kTagSize || !length_fits(h.type, h.length)) return fail(InputWireError::malformed);
  return h;
}

base::Result<base::Bytes, InputWireError> open_record(OpeningKey& key, const RecordHeader& header,
                                                      base::ByteView body) {
  if (body.size() != header.length || body.size() < kTagSize) return fail(InputWireError::malformed);
  if (key.replayed(header.sequence)) return fail(InputWireError::replayed);
  const auto head = header_bytes(header);
  const auto nonce = live_nonce(key.salt, header.sequence);
  auto opened = crypto::aead_open(key.key.view(), nonce, head, body);
  if (!opened) return fail(InputWireError::not_authentic);
  key.accept(header.sequence);
  return std::move(*opened);
}

uint8_t encode_status(const InputStatus& s) {
  return static_cast<uint8_t>((s.locked ? 1 : 0) | (s.typing ? 2 : 0) | (s.third ? 4 : 0));
}

base::Result<InputStatus, InputWireError> parse_status(base::ByteView payload) {
  if (payload.size() != 1 || payload[0] > 7) return fail(InputWireError::invalid_value);
  return InputStatus{(payload[0] & 1) != 0, (payload[0] & 2) != 0, (payload[0] & 4) != 0};
}

}  // namespace korvane::input_wire

namespace korvane::input {

using input_wire::InputWireError;
using input_wire::RecordHeader;

InputAdmission InputAdmission::for_input_records() {
  return {TokenBucket::full(250, 1'250'000), TokenBucket::full(32768, 163'840'000),
          TokenBucket::full(8192, 40'960'000)};
}

InputAdmission InputAdmission::for_status_records() {
  return {TokenBucket::full(20, 100'000), TokenBucket::full(32768, 163'840'000),
          TokenBucket::full(32768, 163'840'000)};
}

base::Result<void, InputWireError> admit_record(InputAdmission& a, uint64_t now_ms, const RecordHeader& header) {
  const uint64_t whole = uint64_t{header.length} + input_wire::kSealedHeaderSize;
  if (!a.records.charge(now_ms, 1000)) return base::unexpected(InputWireError::rate_limited);
  if (!a.bytes.charge(now_ms, whole * 1000)) return base::unexpected(InputWireError::rate_limited);
  if (header.type == 6 && !a.text.charge(now_ms, uint64_t{header.length} * 1000))
    return base::unexpected(InputWireError::rate_limited);
  return {};
}

base::Result<void, InputWireError> admit_status(InputAdmission& a, uint64_t now_ms, const RecordHeader& header) {
  if (header.type != input_wire::kStatusType) return base::unexpected(InputWireError::malformed);
  const uint64_t whole = uint64_t{header.length} + input_wire::kSealedHeaderSize;
  if (!a.records.charge(now_ms, 1000)) return base::unexpected(InputWireError::rate_limited);
  if (!a.bytes.charge(now_ms, whole * 1000)) return base::unexpected(InputWireError::rate_limited);
  (void)a.text.charge(now_ms, 0);
  return {};
}

}  // namespace korvane::input
