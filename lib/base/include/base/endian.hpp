// Big-endian (network order) 64-bit fields in byte buffers, as the sealed media and input
// records carry their sequences and times.
#pragma once

#include <cstdint>

namespace base {

inline void put_be64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

inline uint64_t get_be64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace base
