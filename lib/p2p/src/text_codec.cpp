#include "text_codec.hpp"

#include <algorithm>

namespace p2p::detail {

namespace {
constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string base58_encode(base::ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-256 to base-58 by repeated long division; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  size_t used = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    int carry = data[i];
    size_t j = 0;
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256 * (*it);
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  auto it = digits.begin() + (digits.size() - used);
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kB58[*it]);
  return out;
}

std::optional<base::Bytes> base58_decode(std::string_view text) {
  if (text.size() > 256) return std::nullopt;
  int8_t map[256];
  std::fill(std::begin(map), std::end(map), -1);
  for (int i = 0; i < 58; ++i) map[static_cast<uint8_t>(kB58[i])] = static_cast<int8_t>(i);
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1, 0);
  size_t used = 0;
  for (size_t i = ones; i < text.size(); ++i) {
    int carry = map[static_cast<uint8_t>(text[i])];
    if (carry < 0) return std::nullopt;
    size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58 * (*it);
      *it = static_cast<uint8_t>(carry % 256);
      carry /= 256;
    }
    used = j;
  }
  base::Bytes out(ones, 0);
  out.insert(out.end(), bytes.end() - static_cast<long>(used), bytes.end());
  return out;
}

std::optional<base::Bytes> base32_decode(std::string_view text) {
  base::Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (bits >= 5 || acc != 0) return std::nullopt;
  return out;
}

}  // namespace p2p::detail
