#include "short_code.hpp"

#include <crypto/crypto.hpp>

namespace korvane::bridge {

std::string device_short_code(std::span<const uint8_t, 34> id) {
  static constexpr std::string_view label = "korvane/device-short-code/v1";
  static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::vector<uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), id.begin(), id.end());
  auto digest = crypto::sha256(message);
  uint32_t d = uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
  std::string code;
  for (int shift : {27, 22, 17, 12, 7, 2}) code += alphabet[(d >> shift) & 31];
  return code;
}

bool pairing_display_ok(const std::vector<std::string>& words, std::string_view decimal) {
  if (words.size() != 6) return false;
  for (const auto& w : words) {
    if (w.empty() || w.size() > 16) return false;
    for (char c : w) {
      if (c < 'a' || c > 'z') return false;
    }
  }
  if (decimal.size() != 10) return false;
  uint64_t value = 0;
  for (char c : decimal) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return value <= 0x3fffffff;
}

}  // namespace korvane::bridge
