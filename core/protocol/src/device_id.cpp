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

// Per byte: the character's value, plus 32 for a lower-case letter and 64 for an upper-case one;
// kNoValue outside the alphabet (in either case).
constexpr uint8_t kNoValue = 0xff;
constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNoValue;
  for (int i = 0; i < 32; ++i) {
    auto c = static_cast<uint8_t>(kAlphabet[i]);
    bool letter = c >= 'a' && c <= 'z';
    t[c] = static_cast<uint8_t>(i | (letter ? 32 : 0));
    if (letter) t[c - 32] = static_cast<uint8_t>(i | 64);
  }
  return t;
}
constexpr auto kValues = make_values();

// The generator terms selected by the five bits shifted out of each step, by those bits, so a
// step is one lookup instead of five data-dependent branches.
constexpr std::array<uint32_t, 32> make_terms() {
  constexpr uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::array<uint32_t, 32> t{};
  for (uint32_t top = 0; top < 32; ++top)
    for (int i = 0; i < 5; ++i)
      if (top >> i & 1) t[top] ^= gen[i];
  return t;
}
constexpr auto kTerms = make_terms();

constexpr uint32_t polymod_step(uint32_t chk, uint8_t v) {
  return ((chk & 0x1ffffff) << 5 ^ v) ^ kTerms[chk >> 25];
}

// Two steps at once, selected by the ten bits shifted out; halves the dependency chain.
constexpr std::array<uint32_t, 1024> make_terms2() {
  std::array<uint32_t, 1024> t{};
  for (uint32_t top = 0; top < 1024; ++top) {
    uint32_t hi = kTerms[top >> 5];
    t[top] = (hi & 0x1ffffff) << 5 ^ kTerms[(top & 31) ^ (hi >> 25)];
  }
  return t;
}
constexpr auto kTerms2 = make_terms2();

constexpr uint32_t polymod_step2(uint32_t chk, uint32_t v1, uint32_t v2) {
  return ((chk & 0xfffff) << 10 ^ v1 << 5 ^ v2) ^ kTerms2[chk >> 20];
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

// The checksum is linear over GF(2) in the state and the values. For the text this system
// writes (67 characters: 55 data values and 6 checksum values after "kvdev1"), the final state
// is therefore the state the prefix leaves, run through 61 empty steps, xor what each value adds
// from its position on; tabulating that per position and value makes the 61 lookups independent
// of each other instead of one long chain.
constexpr size_t kTextValues = kDeviceIdTextLength - 6;
struct PositionTerms {
  uint32_t base = 0;
  uint32_t at[kTextValues][32] = {};
};
constexpr PositionTerms make_position_terms() {
  PositionTerms p;
  uint32_t chk = kHrpState;
  for (size_t i = 0; i < kTextValues; ++i) chk = polymod_step(chk, 0);
  p.base = chk;
  for (uint32_t v = 0; v < 32; ++v) {
    uint32_t c = polymod_step(0, static_cast<uint8_t>(v));  // the last position: the value itself
    for (size_t pos = kTextValues; pos-- > 0;) {
      p.at[pos][v] = c;
      c = polymod_step(c, 0);
    }
  }
  return p;
}
constexpr PositionTerms kPositionTerms = make_position_terms();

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

namespace {

void render_device_id(const DeviceId& id, char (&out)[kDeviceIdTextLength]) {
  std::memcpy(out, "kvdev1", 6);
  // 55 data values then six zeros for the checksum: an odd count, so one single step first.
  uint8_t v[62];
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : id) {
    acc = acc << 8 | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      v[n++] = (acc >> bits) & 31;
    }
  }
  v[n++] = (acc << (5 - bits)) & 31;  // 272 bits leave 2, padded with zeros
  for (size_t i = 0; i < 55; ++i) out[6 + i] = kAlphabet[v[i]];
  for (int i = 0; i < 6; ++i) v[n++] = 0;
  uint32_t chk = polymod_step(kHrpState, v[0]);
  for (size_t i = 1; i + 1 < n; i += 2) chk = polymod_step2(chk, v[i], v[i + 1]);
  chk ^= kBech32mConst;
  for (int i = 0; i < 6; ++i) out[61 + i] = kAlphabet[(chk >> (5 * (5 - i))) & 31];
}

// The last identifier rendered on this thread. Most texts written are the device's own id, as
// the sender of every outgoing envelope, so one entry saves nearly every checksum computation.
struct LastText {
  bool valid = false;
  DeviceId id;
  char text[kDeviceIdTextLength];
};
thread_local LastText last_text;

}  // namespace

void encode_device_id(const DeviceId& id, char (&out)[kDeviceIdTextLength]) {
  LastText& last = last_text;
  if (!last.valid || last.id != id) {
    render_device_id(id, last.text);
    last.id = id;
    last.valid = true;
  }
  std::memcpy(out, last.text, kDeviceIdTextLength);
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

namespace {

// The lower-case text of the written length, checked without branching per character. False
// for every other input, which the general reader then judges (and names the error of).
bool parse_written_form(std::string_view text, DeviceId& out) {
  if (text.size() != kDeviceIdTextLength || std::memcmp(text.data(), "kvdev1", 6) != 0) return false;
  const auto* d = reinterpret_cast<const uint8_t*>(text.data()) + 6;
  uint8_t v[kTextValues];
  uint8_t seen = 0;  // bit 6: an upper-case letter or a character outside the alphabet
  uint32_t chk = kPositionTerms.base;
  const uint32_t* row = kPositionTerms.at[0];
  // Every count here is fixed; unrolled, the values stay in registers and the shifts constant.
#pragma GCC unroll 61
  for (size_t i = 0; i < kTextValues; ++i, row += 32) {
    uint8_t entry = kValues[d[i]];
    seen |= entry;
    v[i] = entry & 31;
    chk ^= row[v[i]];
  }
  if ((seen & 64) || chk != kBech32mConst) return false;
  // 55 values of five bits: six groups of eight make five bytes each, the last seven make four
  // bytes and three padding bits that must be zero.
  uint8_t bytes[34];
#pragma GCC unroll 6
  for (size_t g = 0; g < 6; ++g) {
    uint64_t acc = 0;
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) acc = acc << 5 | v[8 * g + k];
#pragma GCC unroll 5
    for (size_t k = 0; k < 5; ++k) bytes[5 * g + k] = static_cast<uint8_t>(acc >> (32 - 8 * k));
  }
  uint64_t acc = 0;
#pragma GCC unroll 7
  for (size_t k = 48; k < 55; ++k) acc = acc << 5 | v[k];
  if (acc & 7) return false;
#pragma GCC unroll 4
  for (size_t k = 0; k < 4; ++k) bytes[30 + k] = static_cast<uint8_t>(acc >> (27 - 8 * k));
  if (bytes[0] != 0x12 || bytes[1] != 0x20) return false;
  std::memcpy(out.data(), bytes, sizeof bytes);
  return true;
}

// The last text read on this thread in the written form, with its identifier. One message names
// the same device more than once (its envelope's sender and its content's origin), and messages
// come from the same few devices in a row, so a text seen just before is recognised by
// comparing it whole.
struct LastParsed {
  bool valid = false;
  char text[kDeviceIdTextLength];
  DeviceId id;
};
thread_local LastParsed last_parsed;

}  // namespace

base::Result<DeviceId, DeviceIdError> parse_device_id(std::string_view text) {
  using E = DeviceIdError;
  if (text.size() == kDeviceIdTextLength) {
    LastParsed& last = last_parsed;
    if (last.valid && std::memcmp(text.data(), last.text, kDeviceIdTextLength) == 0) return last.id;
    DeviceId id;
    if (parse_written_form(text, id)) {
      std::memcpy(last.text, text.data(), kDeviceIdTextLength);
      last.id = id;
      last.valid = true;
      return id;
    }
  }
  // Every rule on length, characters, case, separator and prefix answers InvalidIdentifier, so
  // they are checked in one pass with the checksum and the regrouping. The alphabet lacks "1",
  // so a separator at position 5 that is followed only by data characters is the last "1".
  if (text.size() > 90 || text.size() < 12 || text[5] != '1') return base::unexpected(E::InvalidIdentifier);
  unsigned cases = 0;  // bit 0: a lower-case letter seen, bit 1: an upper-case letter
  for (size_t i = 0; i < 5; ++i) {
    char c = text[i];
    if (c == kHrp[i]) {
      cases |= 1;
    } else if (c == kHrp[i] - 32) {
      cases |= 2;
    } else {
      return base::unexpected(E::InvalidIdentifier);
    }
  }
  const size_t n = text.size() - 6;  // data and checksum values
  uint32_t chk = kHrpState;
  uint8_t bytes[64];
  size_t m = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t entry = kValues[static_cast<uint8_t>(text[6 + i])];
    if (entry == kNoValue) return base::unexpected(E::InvalidIdentifier);
    cases |= entry >> 5;
    uint8_t v = entry & 31;
    chk = polymod_step(chk, v);
    if (i < n - 6) {
      acc = (acc << 5 | v) & 0xfff;
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        bytes[m++] = static_cast<uint8_t>(acc >> bits);
      }
    }
  }
  if (cases == 3) return base::unexpected(E::InvalidIdentifier);
  if (chk != kBech32mConst) return base::unexpected(E::InvalidChecksum);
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
