// Device identifiers: the 34-byte multihash and its Bech32m text under "kvdev".
#pragma once

#include <korvane/protocol/types.hpp>

#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::protocol {

inline constexpr size_t kDeviceIdTextLength = 67;

enum class DeviceIdError : uint8_t {
  InvalidIdentifier,
  InvalidChecksum,
  InvalidMultihash,
};
// "invalid Bech32m device identifier", "invalid Bech32m checksum", "invalid device-key multihash".
std::string_view error_text(DeviceIdError e);

// Writes the 67 lower-case characters into `out`. Cannot fail and allocates nothing.
void encode_device_id(const DeviceId& id, char (&out)[kDeviceIdTextLength]);
// Appends the text to a string.
void encode_device_id(const DeviceId& id, std::string& sink);
std::string device_id_text(const DeviceId& id);

// Reads a text in all lower or all upper case (at most 90 characters) back into the 34 bytes.
base::Result<DeviceId, DeviceIdError> parse_device_id(std::string_view text);

// The identifier of an Ed25519 identity key: 0x12 0x20 then SHA-256 of the key.
DeviceId device_id_from_key(const std::array<uint8_t, 32>& identity_public_key);

}  // namespace korvane::protocol
