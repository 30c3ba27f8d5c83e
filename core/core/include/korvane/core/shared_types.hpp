// View values of the shared state: the trusted-device summary and the reachability entries.
#pragma once

#include <korvane/core/deps/identifiers.hpp>
#include <korvane/protocol/raw_summary.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::shared {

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
