// The 6-character short code of a device id, and the check of a pairing code display.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bridge {

// SHA-256 over the label "korvane/device-short-code/v1" and the 34 id bytes; the digest's first
// 30 bits, five at a time, select characters of the Crockford base-32 alphabet.
std::string device_short_code(std::span<const uint8_t, 34> device_id);

// Six words of 1 to 16 lower-case ASCII letters, and a decimal text of exactly 10 digits whose
// value is below 2^30. True when the display passes.
bool pairing_display_ok(const std::vector<std::string>& words, std::string_view decimal);
inline constexpr std::string_view kInvalidDisplay = "invalid pairing SAS display";

}  // namespace korvane::bridge
