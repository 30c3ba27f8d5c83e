// The device profile this computer sends: its label, platform and hardware key from the store,
// every capability it understands, whether the relay may be used to reach it and, for round
// peers, its LAN endpoints; valid for two hours, sealed by the messaging worker for each target
// peer's direct conversation and queued for delivery.
//
// This header names the store and the worker only by declaration (through the transfer
// components), so that the service unit, which sees the core runtime's headers, can include it.
#pragma once

#include <korvane/presence/device.hpp>
#include <korvane/transfer/runtime.hpp>

#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace korvane::kernel {
class ServiceComponents;
}

namespace korvane::presence {

inline constexpr uint64_t kProfileLifetimeMs = 7'200'000;

// What a profile pass advertises besides the stored profile; the run loop keeps the last pass's
// inputs to tell whether the next would say anything new.
struct ProfileInputs {
  std::vector<protocol::SocketAddress> lan_endpoints;
  bool relay_reachable = false;
  bool operator==(const ProfileInputs&) const = default;
};

// One profile to each peer of `peers` (devices with their direct conversation, in list order),
// or only to those in `targets` when given, with created_at_ms = wall_ms. Without a stored
// profile nothing is sent; a failing store publishes error with its code. Returns the devices
// whose profile the worker accepted; a refusal or a lost answer only skips that device.
asio::awaitable<std::vector<DeviceId>> send_profiles(const transfer::Components& c,
                                                     const core_events::EventSender& events,
                                                     const std::vector<std::pair<DeviceId, base::Uuid>>& peers,
                                                     const std::optional<std::set<DeviceId>>& targets,
                                                     const std::set<DeviceId>& round_peers,
                                                     const ProfileInputs& inputs, uint64_t wall_ms);

// The LAN endpoints to advertise: none with the path switch off or without a running transport;
// otherwise those selected from the transport's listen addresses (a request the transport does
// not answer in time gives none).
asio::awaitable<std::vector<protocol::SocketAddress>> lan_endpoints(
    const std::shared_ptr<const kernel::ServiceComponents>& provider, bool switch_on);

}  // namespace korvane::presence
