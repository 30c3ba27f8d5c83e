// Shared by the body fuzz targets: inputs whose first byte is odd are edits applied to one of a
// target's valid bodies (chosen by the second byte), so the runs reach past the first map; the
// others are taken as they are. Either way the body comes in a buffer of exactly its length, so
// that a read one byte past it lands outside the allocation, where AddressSanitizer sees it.
#pragma once

#include <base/bytes.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

inline base::Bytes mutated_body(const uint8_t* data, size_t size, const std::vector<base::Bytes>& samples) {
  if (size < 2 || !(data[0] & 1) || samples.empty()) return base::Bytes(data, data + size);
  base::Bytes input = samples[data[1] % samples.size()];
  for (size_t i = 2; i + 1 < size; i += 2) {
    if (data[i] == 0xff) {
      input.push_back(data[i + 1]);
    } else if (data[i] == 0xfe && !input.empty()) {
      input.erase(input.begin() + data[i + 1] % input.size());
    } else if (!input.empty()) {
      input[data[i] % input.size()] ^= data[i + 1];
    }
  }
  return base::Bytes(input.begin(), input.end());  // the edits leave spare capacity behind
}
