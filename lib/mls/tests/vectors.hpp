// Helpers shared by the tests that run over the interoperability vector files.
#pragma once

#include <nlohmann/json.hpp>

#include <vectors_dir.hpp>

#include <cstdint>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mls_test {

using Bytes = std::vector<uint8_t>;

inline nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(korvane_test::vectors_file("mls/" + name));
  if (!in) throw std::runtime_error("cannot open vector file " + name);
  return nlohmann::json::parse(in);
}

inline Bytes from_hex(const std::string& s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit");
  };
  if (s.size() % 2) throw std::runtime_error("odd hex length");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
  return out;
}

inline Bytes hex(const nlohmann::json& j) { return from_hex(j.get<std::string>()); }

inline std::string to_hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

}  // namespace mls_test
