// A minimal strict DER reader: enough to split a certificate into its signed part and to read
// the libp2p SignedKey structure.
#pragma once

#include <base/bytes.hpp>

#include <cstdint>
#include <optional>

namespace p2p::detail {

struct DerElement {
  uint8_t tag = 0;
  base::ByteView value;   // contents
  base::ByteView whole;   // tag, length and contents
};

// Reads one element at in[pos], advancing pos. Refuses indefinite and non-minimal lengths,
// multi-byte tags and lengths beyond the input.
inline std::optional<DerElement> der_read(base::ByteView in, size_t& pos) {
  size_t start = pos;
  if (in.size() - pos < 2) return std::nullopt;
  uint8_t tag = in[pos++];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  size_t len = in[pos++];
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() - pos < n) return std::nullopt;
    if (in[pos] == 0) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    if (len < 0x80) return std::nullopt;
  }
  if (in.size() - pos < len) return std::nullopt;
  DerElement e;
  e.tag = tag;
  e.value = in.subspan(pos, len);
  pos += len;
  e.whole = in.subspan(start, pos - start);
  return e;
}

inline void der_append_length(base::Bytes& out, size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else if (len < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(len));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
  }
}

}  // namespace p2p::detail
