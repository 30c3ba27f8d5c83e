// Text codecs the multiformats use: base58btc and lower-case base32 without padding.
#pragma once

#include <base/bytes.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace p2p::detail {

std::string base58_encode(base::ByteView data);
// Refuses characters outside the alphabet and inputs over 256 characters.
std::optional<base::Bytes> base58_decode(std::string_view text);

// RFC 4648 base32, lower case, no padding (the multibase 'b' form). Refuses non-zero pad bits.
std::optional<base::Bytes> base32_decode(std::string_view text);

}  // namespace p2p::detail
