// Test helpers: bodies written as hexadecimal bytes with 'quoted' ASCII runs between them, the
// way the byte vectors are given ("A1 68 'envelope' 83 05 18 18 18 FF").
#pragma once

#include <korvane/peer_bodies/error.hpp>

#include <base/bytes.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvane::peer_bodies::test {

inline base::Bytes body(std::string_view text) {
  base::Bytes out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      for (size_t k = i + 1; k < end; ++k) out.push_back(static_cast<uint8_t>(text[k]));
      i = end + 1;
    } else {
      out.push_back(base::hex_decode(text.substr(i, 2)).value()[0]);
      i += 2;
    }
  }
  return out;
}

inline base::Bytes concat(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The failure of a read, or a test failure when it succeeded.
template <class T>
BodyError failure(const BodyResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? BodyError() : r.error();
}

}  // namespace korvane::peer_bodies::test
