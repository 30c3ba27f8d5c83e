// The key and salts the webcam fuzz target opens under, shared with fuzz_seeds so that the seed
// corpus holds frames that really open.
#pragma once

#include <base/bytes.hpp>

#include <cstdint>

namespace korvane::webcam_fuzz {

inline base::Bytes key() {
  base::Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x40 + 3 * i);
  return k;
}
inline constexpr uint32_t kFrameSalt = 0x0A0B0C0D;
inline constexpr uint32_t kFeedbackSalt = 0x01020304;

}  // namespace korvane::webcam_fuzz
