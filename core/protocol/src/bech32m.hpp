// The Bech32m checksum over any human-readable part, for checking the published vectors against
// the same polynomial the device identifier codec uses.
#pragma once

#include <string_view>

namespace korvane::protocol::detail {

// True when `text` (one case, separator at its last "1") carries a valid Bech32m checksum.
bool bech32m_checksum_ok(std::string_view text);

}  // namespace korvane::protocol::detail
