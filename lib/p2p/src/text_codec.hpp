// The multibase base32 form (base58btc comes from lib/base).
#pragma once

#include <base/bytes.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace p2p::detail {

// RFC 4648 base32, lower case, no padding (the multibase 'b' form). Refuses non-zero pad bits.
std::optional<base::Bytes> base32_decode(std::string_view text);

}  // namespace p2p::detail
