/*
 * Writes and reads unsigned varints: seven bits a byte, low bits first, with the top bit set on
 * each byte but the last. Decoding rests on peek_uvarint, which copes with partial input and
 * accepts one encoding per value; read_uvarint wraps it for buffers that should already be
 * complete.
 */
#include <p2p/varint.hpp>

namespace p2p {

void append_uvarint(base::Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits: 300 goes out as 0xac, then 300 >> 7 = 2 as 0x02.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

base::Bytes encode_uvarint(uint64_t value) {
  base::Bytes out;
  append_uvarint(out, value);
  return out;
}

size_t uvarint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

VarintStatus peek_uvarint(base::ByteView in, uint64_t& value, size_t& length) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i >= kMaxUvarintBytes) return VarintStatus::invalid;
    uint8_t b = in[i];
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero group after the first byte means a shorter encoding existed.
      if (i > 0 && b == 0) return VarintStatus::invalid;
      value = v;
      length = i + 1;
      return VarintStatus::complete;
    }
  }
  return in.size() >= kMaxUvarintBytes ? VarintStatus::invalid : VarintStatus::need_more;
}

// pos moves only on success. Over-long input is reported as non_canonical too.
Result<uint64_t> read_uvarint(base::ByteView in, size_t& pos) {
  if (pos > in.size()) return base::unexpected(Error(P2pError::truncated));
  uint64_t v = 0;
  size_t n = 0;
  switch (peek_uvarint(in.subspan(pos), v, n)) {
    case VarintStatus::complete:
      pos += n;
      return v;
    case VarintStatus::need_more:
      return base::unexpected(Error(P2pError::truncated, "varint"));
    case VarintStatus::invalid:
      break;
  }
  return base::unexpected(Error(P2pError::non_canonical, "varint"));
}

}  // namespace p2p
