// Stand-in for the wire layer's identifiers: DeviceId (34 bytes: 0x12 0x20 and a SHA-256 digest)
// and the application messages the runtime only carries.
#pragma once

#include <array>
#include <compare>
#include <string>
#include <string_view>
#include <cstdint>

namespace korvane::wire {

struct DeviceId {
  std::array<uint8_t, 34> bytes{};
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
  friend auto operator<=>(const DeviceId& a, const DeviceId& b) { return a.bytes <=> b.bytes; }
};

// The fields of a reachability record and a presence beacon that the runtime copies into views.
struct DeviceReachabilityV1 {
  std::string address;
  uint32_t port = 0;
  friend bool operator==(const DeviceReachabilityV1&, const DeviceReachabilityV1&) = default;
};

struct PresenceBeaconV1 {
  DeviceId origin_device_id;
  uint8_t state = 0;
  uint32_t battery_percent = 0;
  bool charging = false;
  bool metered = false;
  uint64_t updated_at_ms = 0;
  friend bool operator==(const PresenceBeaconV1&, const PresenceBeaconV1&) = default;
};

// An envelope's recipient: a device, a conversation or a group.
struct Recipient {
  enum class Kind : uint8_t { device, conversation, group };
  Kind kind = Kind::device;
  DeviceId device;                     // kind device
  std::array<uint8_t, 16> id{};        // kind conversation or group
};

}  // namespace korvane::wire
