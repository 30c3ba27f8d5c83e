// Small value types shared by every wire format and by the core: device identifiers and protocol
// versions. Header only, so the core can use them without linking the protocol library.
#pragma once

#include <array>
#include <cstdint>
#include <compare>

namespace korvane::protocol {

// 0x12 0x20 followed by the SHA-256 of the device's Ed25519 identity key. Equal and ordered by
// its bytes.
using DeviceId = std::array<uint8_t, 34>;

struct ProtocolVersion {
  uint16_t major = 0;
  uint16_t minor = 0;

  constexpr uint32_t number() const { return uint32_t{major} << 16 | minor; }
  friend constexpr bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
  friend constexpr auto operator<=>(const ProtocolVersion& a, const ProtocolVersion& b) {
    return a.number() <=> b.number();
  }
};

// The versions this system speaks, and the one it writes.
inline constexpr ProtocolVersion kLowestVersion{1, 1};
inline constexpr ProtocolVersion kHighestVersion{1, 3};
inline constexpr ProtocolVersion kCurrentVersion{1, 3};

}  // namespace korvane::protocol
