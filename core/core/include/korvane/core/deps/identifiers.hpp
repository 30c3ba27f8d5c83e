// The wire layer's identifiers (DeviceId, Recipient) and stand-ins for the two records the runtime
// copies into its views.
#pragma once

#include <korvane/protocol/wire.hpp>

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>

namespace korvane::wire {

// The fields of a reachability record and a presence beacon that the runtime copies into views.
struct DeviceReachabilityV1 {
  std::string address;
  uint32_t port = 0;
  friend bool operator==(const DeviceReachabilityV1&, const DeviceReachabilityV1&) = default;
};

struct PresenceBeaconV1 {
  DeviceId origin_device_id;
  uint8_t state = 0;  // PresenceState
  std::optional<uint8_t> battery_percent;
  std::optional<bool> charging;
  std::optional<bool> metered;
  uint64_t updated_at_ms = 0;
  friend bool operator==(const PresenceBeaconV1&, const PresenceBeaconV1&) = default;
};

}  // namespace korvane::wire
