// Strict text codecs: each decoder accepts exactly the texts its encoder produces.
#include <base/bytes.hpp>

#include <algorithm>

namespace base {

// Converts byte strings to and from hexadecimal, Base64, Base58btc and Bech32m text. Encoders
// return plain strings, except the Bech32m ones, which can refuse their input; decoders return
// either the bytes or a CodecError and never partial output. The two Base64 alphabets share one
// encoder and one decoding loop, with padding handled in the public wrappers. Bech32m is layered:
// the byte functions regroup 8-bit data to or from 5-bit groups, and the group functions handle
// the prefix, alphabet and checksum. The functions keep no state between calls beyond constant
// lookup tables.
std::string_view error_text(CodecError e) {
  switch (e) {
    case CodecError::bad_length: return "invalid encoded length";
    case CodecError::bad_character: return "invalid character in encoded text";
    case CodecError::non_canonical: return "non-canonical encoding";
    case CodecError::bad_checksum: return "checksum does not verify";
    case CodecError::too_long: return "encoded text too long";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns from its own
  // case.
  return "invalid encoded text";
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Gives 0 to 15, or -1 for a character that is not a hex digit; callers must test the sign before
// shifting or narrowing the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  return out;
}

Result<Bytes, CodecError> hex_decode(std::string_view text) {
  // The even length also keeps text[i + 1] in range in the loop below. Empty text passes and
  // decodes to no bytes.
  if (text.size() % 2 != 0) return unexpected(CodecError::bad_length);
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return unexpected(CodecError::bad_character);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Base64

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and writes them as four 6-bit alphabet indexes, high bits first.
// One or two bytes left over are padded with zero bits to 2 or 3 characters. For example, the
// single byte 0xFF gives v = 0xFF0000, indexes 63 and 48, and so "/w==" in the standard alphabet
// with padding.
std::string b64_encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Both alphabets agree on values 0 to 61; only 62 and 63 depend on `url`, so a character of the
// other alphabet gives -1.
int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

// Decodes unpadded base64 text (the padding, if any, already removed and checked).
Result<Bytes, CodecError> b64_decode_body(std::string_view text, bool url) {
  // One character beyond a multiple of four carries 6 bits, too few for a byte. Remainders of 2
  // and 3 give one and two further bytes.
  if (text.size() % 4 == 1) return unexpected(CodecError::bad_length);
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  // Counts the low bits of acc not yet written out. It runs 6, 4, 2, 0 over each four characters,
  // so 0, 4 or 2 bits remain at the end. "/w" leaves four zero bits and decodes to 0xFF; "/x"
  // leaves 0001 and is refused.
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c, url);
    if (v < 0) return unexpected(CodecError::bad_character);
    // At most 12 bits are still needed here, so the mask drops only bits already written out; the
    // narrowing cast below discards older bits above the byte.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // The bits left over from the last character must be zero, or several texts would decode to
  // the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return unexpected(CodecError::non_canonical);
  return out;
}

}  // namespace

std::string base64_encode(ByteView data) { return b64_encode(data, kStdAlphabet, true); }

Result<Bytes, CodecError> base64_decode(std::string_view text) {
  // Because the padded length is a multiple of four, the number of '=' removed must match the
  // body: two leave a remainder of 2, one leaves 3. "A===" loses two and is then refused for the
  // third.
  if (text.size() % 4 != 0) return unexpected(CodecError::bad_length);
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // A third '=' or one anywhere else is padding out of place.
  if (body.find('=') != std::string_view::npos) return unexpected(CodecError::non_canonical);
  return b64_decode_body(body, false);
}

std::string base64url_encode(ByteView data) { return b64_encode(data, kUrlAlphabet, false); }

Result<Bytes, CodecError> base64url_decode(std::string_view text) {
  // Tested before decoding so that padding is reported as non_canonical; the loop would call '=' a
  // bad character.
  if (text.find('=') != std::string_view::npos) return unexpected(CodecError::non_canonical);
  return b64_decode_body(text, true);
}

// ---------------------------------------------------------------------------------------------
// Base58btc

namespace {

constexpr char kB58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The table is built once, on the first call, and holds -1 for characters outside the alphabet.
// The cast to uint8_t keeps the index from going negative where char is signed.
int b58_value(char c) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 58; ++i) t[static_cast<uint8_t>(kB58Alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table[static_cast<uint8_t>(c)];
}

}  // namespace

// Treats the bytes after the leading zeros as one big number: each new byte multiplies the digits
// so far by 256 and is added through the carry. For 01 00, the digits go from {1} to {24, 4},
// which reads backwards as "5R". Input of zeros alone leaves no digits and gives only '1's.
std::string base58_encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first. log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((data.size() - zeros) * 137 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    for (auto& d : digits) {
      // Digits stay below 58 and the incoming carry at most 255, so the sum fits easily in 32 bits
      // and the outgoing carry is again at most 255.
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kB58Alphabet[*it]);
  return out;
}

// The reverse of base58_encode: multiplies the bytes so far by 58 and adds each digit. "5R" has
// values 4 and 24; 4 * 58 + 24 = 256 leaves {0, 1}, which is reversed to 01 00.
Result<Bytes, CodecError> base58_decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes of the number, least significant first. log(58)/log(256) < 0.74.
  std::vector<uint8_t> bytes;
  bytes.reserve((text.size() - ones) * 74 / 100 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    int v = b58_value(text[i]);
    if (v < 0) return unexpected(CodecError::bad_character);
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto& b : bytes) {
      carry += uint32_t{b} * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Every text maps to distinct bytes: after the leading '1's the first digit is non-zero, so
  // the number has no leading zero byte and the encoder writes the same text back.
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Bech32m

namespace {

constexpr char kBech32Alphabet[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// XORed into the checksum when encoding, and therefore the state that a valid text must leave when
// decoding.
constexpr uint32_t kBech32mConst = 0x2bc830a3;

int bech32_value(char c) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 32; ++i) t[static_cast<uint8_t>(kBech32Alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table[static_cast<uint8_t>(c)];
}

// Feeds one 5-bit value into the 30-bit checksum state. The five bits about to be shifted out
// select which generator constants are XORed back in, so the state stays within 30 bits.
uint32_t polymod_step(uint32_t chk, uint8_t v) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t top = chk >> 25;
  chk = (chk & 0x1ffffff) << 5 ^ v;
  for (int i = 0; i < 5; ++i)
    if (top >> i & 1) chk ^= kGen[i];
  return chk;
}

// Starts the checksum with the prefix: the high three bits of each character, a zero, then the low
// five bits of each. The case of a letter affects the result, so callers pass the prefix already
// in lower case.
uint32_t polymod_hrp(std::string_view hrp) {
  uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) >> 5);
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<uint8_t>(c) & 31);
  return chk;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<std::string, CodecError> bech32m_encode_groups(std::string_view hrp, ByteView groups,
                                                      size_t max_length) {
  if (hrp.empty()) return unexpected(CodecError::bad_length);
  for (char c : hrp) {
    auto u = static_cast<uint8_t>(c);
    if (u < 33 || u > 126) return unexpected(CodecError::bad_character);
  }
  // Values over 31 would index past the end of the alphabet below.
  for (uint8_t g : groups)
    if (g > 31) return unexpected(CodecError::bad_character);
  // Counts the prefix, the separator, the groups and six checksum characters. With the default
  // limit of 90, a two-character prefix leaves room for 81 groups.
  if (hrp.size() + 1 + groups.size() + 6 > max_length) return unexpected(CodecError::too_long);

  std::string out;
  out.reserve(hrp.size() + 1 + groups.size() + 6);
  for (char c : hrp) out.push_back(ascii_lower(c));
  // Must run before the separator is appended, as the checksum covers the lower-case prefix
  // without the '1'.
  uint32_t chk = polymod_hrp(out);
  out.push_back('1');
  for (uint8_t g : groups) {
    chk = polymod_step(chk, g);
    out.push_back(kBech32Alphabet[g]);
  }
  // Six zero groups stand in the checksum's place; the resulting 30 bits are then written as six
  // characters, highest five bits first.
  for (int i = 0; i < 6; ++i) chk = polymod_step(chk, 0);
  chk ^= kBech32mConst;
  for (int i = 0; i < 6; ++i) out.push_back(kBech32Alphabet[chk >> (5 * (5 - i)) & 31]);
  return out;
}

// Regroups the bytes as a bit stream, high bits first, and fills the last group with zero bits.
// For 0xFF the groups are 31 and then 28, the three remaining ones followed by two zeros.
Result<std::string, CodecError> bech32m_encode(std::string_view hrp, ByteView data,
                                               size_t max_length) {
  Bytes groups;
  groups.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits are pending before a byte is added, so 12 bits hold all that is needed.
    acc = (acc << 8 | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<uint8_t>(acc >> bits & 31));
    }
  }
  if (bits > 0) groups.push_back(static_cast<uint8_t>(acc << (5 - bits) & 31));
  return bech32m_encode_groups(hrp, groups, max_length);
}

Result<std::pair<std::string, Bytes>, CodecError> bech32m_decode_groups(std::string_view text,
                                                                        size_t max_length) {
  if (text.size() > max_length) return unexpected(CodecError::too_long);
  bool lower = false, upper = false;
  for (char c : text) {
    auto u = static_cast<uint8_t>(c);
    if (u < 33 || u > 126) return unexpected(CodecError::bad_character);
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  // Wholly upper-case text is accepted and folded to lower case below; digits and punctuation
  // count as neither case.
  if (lower && upper) return unexpected(CodecError::non_canonical);

  // The prefix may itself contain '1', but the data alphabet does not, so the last one is the
  // separator.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < 6)
    return unexpected(CodecError::bad_length);

  std::string hrp;
  hrp.reserve(sep);
  for (char c : text.substr(0, sep)) hrp.push_back(ascii_lower(c));
  uint32_t chk = polymod_hrp(hrp);
  Bytes groups;
  groups.reserve(text.size() - sep - 1);
  for (char c : text.substr(sep + 1)) {
    int v = bech32_value(ascii_lower(c));
    if (v < 0) return unexpected(CodecError::bad_character);
    chk = polymod_step(chk, static_cast<uint8_t>(v));
    groups.push_back(static_cast<uint8_t>(v));
  }
  // The loop fed the six checksum characters in too, so one comparison verifies the prefix and the
  // data together.
  if (chk != kBech32mConst) return unexpected(CodecError::bad_checksum);
  // Drops the checksum groups; the separator test above guarantees that there are at least six.
  groups.resize(groups.size() - 6);
  return std::pair<std::string, Bytes>(std::move(hrp), std::move(groups));
}

Result<Bech32Decoded, CodecError> bech32m_decode(std::string_view text, size_t max_length) {
  auto [hrp, groups] = BASE_TRY(bech32m_decode_groups(text, max_length));
  Bech32Decoded out{std::move(hrp), {}};
  out.data.reserve(groups.size() * 5 / 8);
  uint32_t acc = 0;
  // Bits not yet written out. Groups 31 and 28 make 10 bits: 0xFF is written and two zero bits
  // remain, which is valid padding. A lone group leaves 5 bits and is refused even when they are
  // zero.
  int bits = 0;
  for (uint8_t g : groups) {
    acc = (acc << 5 | g) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Padding: fewer than 5 bits left over, all zero; anything else is not what the encoder writes.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return unexpected(CodecError::non_canonical);
  return out;
}

}  // namespace base
