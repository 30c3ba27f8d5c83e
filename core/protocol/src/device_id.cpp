// Bech32m (BIP-350) for the fixed 34-byte identifier, written without allocating so that the
// envelope encoder stays at one allocation and parsing stays cheap on every message.
#include <korvane/protocol/device_id.hpp>

#include "bech32m.hpp"

#include <crypto/crypto.hpp>

#include <cstring>

namespace korvane::protocol {
namespace {

constexpr char kAlphabet[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32mConst = 0x2bc830a3;
constexpr char kHrp[] = "kvdev";

constexpr std::array<int8_t, 128> make_reverse() {
  std::array<int8_t, 128> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 32; ++i) r[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = make_reverse();

constexpr uint32_t polymod_step(uint32_t chk, uint8_t v) {
  uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ v;
  if (top & 1) chk ^= 0x3b6a57b2;
  if (top & 2) chk ^= 0x26508e6d;
  if (top & 4) chk ^= 0x1ea119fa;
  if (top & 8) chk ^= 0x3d4233dd;
  if (top & 16) chk ^= 0x2a1462b3;
  return chk;
}

// The checksum state after the expanded human-readable part "kvdev".
constexpr uint32_t hrp_state() {
  uint32_t chk = 1;
  for (int i = 0; i < 5; ++i) chk = polymod_step(chk, static_cast<uint8_t>(kHrp[i]) >> 5);
  chk = polymod_step(chk, 0);
  for (int i = 0; i < 5; ++i) chk = polymod_step(chk, static_cast<uint8_t>(kHrp[i]) & 31);
  return chk;
}
constexpr uint32_t kHrpState = hrp_state();

}  // namespace

std::string_view error_text(DeviceIdError e) {
  switch (e) {
    case DeviceIdError::InvalidIdentifier:
      return "invalid Bech32m device identifier";
    case DeviceIdError::InvalidChecksum:
      return "invalid Bech32m checksum";
    case DeviceIdError::InvalidMultihash:
      return "invalid device-key multihash";
  }
  return "invalid Bech32m device identifier";
}

void encode_device_id(const DeviceId& id, char (&out)[kDeviceIdTextLength]) {
  std::memcpy(out, "kvdev1", 6);
  uint32_t chk = kHrpState;
  uint32_t acc = 0;
  int bits = 0;
  size_t pos = 6;
  for (uint8_t byte : id) {
    acc = acc << 8 | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      uint8_t v = (acc >> bits) & 31;
      chk = polymod_step(chk, v);
      out[pos++] = kAlphabet[v];
    }
  }
  if (bits > 0) {
    uint8_t v = (acc << (5 - bits)) & 31;
    chk = polymod_step(chk, v);
    out[pos++] = kAlphabet[v];
  }
  for (int i = 0; i < 6; ++i) chk = polymod_step(chk, 0);
  chk ^= kBech32mConst;
  for (int i = 0; i < 6; ++i) out[pos++] = kAlphabet[(chk >> (5 * (5 - i))) & 31];
}

void encode_device_id(const DeviceId& id, std::string& sink) {
  char buf[kDeviceIdTextLength];
  encode_device_id(id, buf);
  sink.append(buf, kDeviceIdTextLength);
}

std::string device_id_text(const DeviceId& id) {
  std::string s;
  encode_device_id(id, s);
  return s;
}

base::Result<DeviceId, DeviceIdError> parse_device_id(std::string_view text) {
  using E = DeviceIdError;
  if (text.size() > 90) return base::unexpected(E::InvalidIdentifier);
  bool lower = false, upper = false;
  for (char ch : text) {
    auto c = static_cast<uint8_t>(ch);
    if (c < 33 || c > 126) return base::unexpected(E::InvalidIdentifier);
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return base::unexpected(E::InvalidIdentifier);
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep != 5 || text.size() - sep - 1 < 6)
    return base::unexpected(E::InvalidIdentifier);
  for (size_t i = 0; i < 5; ++i)
    if (low(text[i]) != kHrp[i]) return base::unexpected(E::InvalidIdentifier);
  // At most 84 values follow the separator.
  uint8_t values[90];
  size_t n = 0;
  for (size_t i = sep + 1; i < text.size(); ++i) {
    int v = kReverse[static_cast<uint8_t>(low(text[i]))];
    if (v < 0) return base::unexpected(E::InvalidIdentifier);
    values[n++] = static_cast<uint8_t>(v);
  }
  uint32_t chk = kHrpState;
  for (size_t i = 0; i < n; ++i) chk = polymod_step(chk, values[i]);
  if (chk != kBech32mConst) return base::unexpected(E::InvalidChecksum);
  // Regroup the data values into bytes; leftover bits must be fewer than five and all zero.
  uint8_t bytes[64];
  size_t m = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n - 6; ++i) {
    acc = (acc << 5 | values[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes[m++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return base::unexpected(E::InvalidIdentifier);
  if (m != 34 || bytes[0] != 0x12 || bytes[1] != 0x20) return base::unexpected(E::InvalidMultihash);
  DeviceId id;
  std::memcpy(id.data(), bytes, 34);
  return id;
}

namespace detail {

bool bech32m_checksum_ok(std::string_view text) {
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < 6) return false;
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  uint32_t chk = 1;
  for (size_t i = 0; i < sep; ++i) chk = polymod_step(chk, static_cast<uint8_t>(low(text[i])) >> 5);
  chk = polymod_step(chk, 0);
  for (size_t i = 0; i < sep; ++i) chk = polymod_step(chk, static_cast<uint8_t>(low(text[i])) & 31);
  for (size_t i = sep + 1; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(low(text[i]));
    if (c >= 128 || kReverse[c] < 0) return false;
    chk = polymod_step(chk, static_cast<uint8_t>(kReverse[c]));
  }
  return chk == kBech32mConst;
}

}  // namespace detail

DeviceId device_id_from_key(const std::array<uint8_t, 32>& identity_public_key) {
  DeviceId id;
  id[0] = 0x12;
  id[1] = 0x20;
  auto digest = crypto::sha256(identity_public_key);
  std::memcpy(id.data() + 2, digest.data(), 32);
  return id;
}

}  // namespace korvane::protocol
