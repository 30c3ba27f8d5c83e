/*
 * Converts between hex text and bytes for tests: unhex accepts digits of either case, and hex
 * writes lower-case ones.
 */
#pragma once

#include <base/bytes.hpp>

#include <string>
#include <string_view>

namespace p2p::test {

inline base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(h[i]) * 16 + nib(h[i + 1])));
  return out;
}

inline std::string hex(base::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

}  // namespace p2p::test
