// Fixed byte forms of the account sign-in exchange.
#pragma once

#include <base/bytes.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::sign_in {

// Lower-case hex of SHA-256("korvane/device/1" || length as u32 big-endian (saturating) || key).
std::string device_key_digest(base::ByteView key);
// Unpadded URL-safe base64 (43 characters) of SHA-256("korvane/sign-in/1" || 0x00 ||
// min(length, 255) as one byte || data || extra).
std::string nonce_digest(base::ByteView data, const std::array<uint8_t, 16>& extra);
// Exactly "http://127.0.0.1:<port>/" where the port is 1 to 5 characters, an optional leading
// plus sign and digits, whose value is 1024 to 65535.
bool is_loopback_redirect_uri(std::string_view uri);
std::string hex_16(const std::array<uint8_t, 16>& bytes);

}  // namespace korvane::sign_in
