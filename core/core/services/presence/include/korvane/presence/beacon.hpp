// The presence beacon: whether the desktop session is in use, locked or in the background, with
// the latest power readings, sealed by the messaging worker for each target peer's direct
// conversation and queued for delivery.
//
// This header names the store and the worker only by declaration (through the transfer
// components), so that the service unit, which sees the core runtime's headers, can include it.
#pragma once

#include <korvane/presence/device.hpp>
#include <korvane/transfer/runtime.hpp>

#include <set>
#include <utility>
#include <vector>

namespace korvane::presence {

// Locked whenever the session is locked; otherwise active with the desktop UI in the foreground,
// else background. This computer never sends idle.
protocol::PresenceState presence_state(bool locked, bool foreground);

// One beacon to each peer of `peers` (devices with their direct conversation, in list order) that
// is in `targets`, with this computer as its origin, the state, the power readings and wall_ms as
// its time; each with fresh identifiers. Returns the devices whose beacon the worker accepted; a
// refusal or a lost answer only skips that device.
asio::awaitable<std::vector<DeviceId>> send_beacons(const transfer::Components& c,
                                                    const std::vector<std::pair<DeviceId, base::Uuid>>& peers,
                                                    const std::set<DeviceId>& targets, protocol::PresenceState state,
                                                    const PowerState& power, uint64_t wall_ms);

}  // namespace korvane::presence
