// Byte strings and the strict text codecs the system refuses non-canonical input with.
#pragma once

#include <base/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

enum class CodecError {
  bad_length,     // input length impossible for the encoding
  bad_character,  // a character outside the alphabet
  non_canonical,  // decodes, but is not the one encoding we accept (padding bits, case, padding)
  bad_checksum,   // bech32m checksum does not verify
  too_long,       // over the encoding's length limit
};
std::string_view error_text(CodecError e);

// Hexadecimal: lower case out; decoding accepts either case of digit, even length only.
std::string hex_encode(ByteView data);
Result<Bytes, CodecError> hex_decode(std::string_view text);

// Base64 (RFC 4648). Standard alphabet with padding, or URL-safe without padding. Decoding
// refuses non-zero trailing bits, wrong padding and characters of the other alphabet.
std::string base64_encode(ByteView data);
Result<Bytes, CodecError> base64_decode(std::string_view text);
std::string base64url_encode(ByteView data);
Result<Bytes, CodecError> base64url_decode(std::string_view text);

// Base58btc (Bitcoin alphabet), leading zero bytes as leading '1's. Both directions take time
// quadratic in the length: callers bound their inputs (identifiers are a few dozen characters).
std::string base58_encode(ByteView data);
Result<Bytes, CodecError> base58_decode(std::string_view text);

// Bech32m (BIP-350) with 8-bit data converted to 5-bit groups. Encoding writes lower case;
// decoding refuses mixed case and strings over max_length characters (90 by default).
struct Bech32Decoded {
  std::string hrp;  // lower case
  Bytes data;       // 8-bit bytes
};
Result<std::string, CodecError> bech32m_encode(std::string_view hrp, ByteView data,
                                               size_t max_length = 90);
Result<Bech32Decoded, CodecError> bech32m_decode(std::string_view text, size_t max_length = 90);
// The same with the data left as 5-bit groups (values 0 to 31), for the published vectors.
Result<std::pair<std::string, Bytes>, CodecError> bech32m_decode_groups(std::string_view text,
                                                                        size_t max_length = 90);
Result<std::string, CodecError> bech32m_encode_groups(std::string_view hrp, ByteView groups,
                                                      size_t max_length = 90);

}  // namespace base
