// The stream keys the term record fuzz target opens under, shared with fuzz_seeds so that the
// seed corpus holds records that really open.
#pragma once

#include <base/bytes.hpp>

#include <cstdint>

namespace korvane::coding_term_fuzz {

// Two pending attachments' stream keys; the records of the seeds are sealed under the second.
inline base::Bytes stream_key(uint8_t which) {
  base::Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x30 * (which + 1) + i);
  return k;
}

}  // namespace korvane::coding_term_fuzz
