// The key and salts the audio fuzz targets open under, shared with fuzz_seeds so that the seed
// corpora hold frames that really open.
#pragma once

#include <korvane/audio/frame.hpp>

#include <base/bytes.hpp>

namespace korvane::audio_fuzz {

inline base::Bytes key() {
  base::Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x90 + i);
  return k;
}
inline constexpr audio::Salt kFrameSalt{0x11, 0x22, 0x33, 0x44};
inline constexpr audio::Salt kHeartbeatSalt{0x55, 0x66, 0x77, 0x88};

}  // namespace korvane::audio_fuzz
