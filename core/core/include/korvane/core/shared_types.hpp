// View values of the shared state: the trusted-device summary and the reachability entries.
#pragma once

#include <korvane/core/deps/identifiers.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::shared {

// The view of one trusted device.
struct RawSummary {
  std::vector<uint8_t> inbound_capabilities;   // grants of direction 0, in stored order
  std::vector<uint8_t> outbound_capabilities;  // grants of every other direction, in stored order
  std::string device_label;
  std::array<uint8_t, 16> contact_id{};
  uint64_t paired_at_ms = 0;
  wire::DeviceId device_id;
  uint8_t device_platform = 0;
  friend bool operator==(const RawSummary&, const RawSummary&) = default;
};

// How a peer can be reached; the first four equal the transport's path kinds.
enum class PeerReach : uint8_t {
  LocalNetwork = 0,
  Tailnet = 1,
  Direct = 2,
  Relayed = 3,
  Connecting = 4,
  LocalOnly = 5,
  NoTailnetHere = 6,
  NoNetworkHere = 7,
  Unreachable = 8,
};
std::string_view peer_reach_name(PeerReach reach);

struct PeerReachability {
  wire::DeviceId device_id;
  PeerReach reach = PeerReach::Unreachable;
  std::optional<wire::DeviceReachabilityV1> reachable_at;
  std::optional<wire::PresenceBeaconV1> presence;
  friend bool operator==(const PeerReachability&, const PeerReachability&) = default;
};

}  // namespace korvane::shared
