/*
 * Seals one presence beacon for each peer that is also in the target set, one after another
 * through the MLS worker, and returns the devices it was sealed for. A target without a peer entry
 * is left out silently, and a failed send only keeps its device out of the result.
 */
#include <korvane/presence/beacon.hpp>

#include <korvane/mls/continuity.hpp>

namespace korvane::presence {

protocol::PresenceState presence_state(bool locked, bool foreground) {
  // The lock wins: a locked session in the foreground still reports Locked.
  if (locked) return protocol::PresenceState::Locked;
  return foreground ? protocol::PresenceState::Active : protocol::PresenceState::Background;
}

asio::awaitable<std::vector<DeviceId>> send_beacons(const transfer::Components& c,
                                                    const std::vector<std::pair<DeviceId, base::Uuid>>& peers,
                                                    const std::set<DeviceId>& targets, protocol::PresenceState state,
                                                    const PowerState& power, uint64_t wall_ms) {
  std::vector<DeviceId> reached;
  if (!c.worker || targets.empty()) co_return reached;
  for (const auto& [device, conversation] : peers) {
    if (!targets.count(device)) continue;
    mls_service::SendPresenceBeacon r;
    r.conversation_id = conversation;
    r.nonce = transfer::fresh_id();
    // Both ids are drawn inside the loop, so each beacon gets its own.
    r.message_id = transfer::fresh_id();
    r.beacon = protocol::PresenceBeacon{c.self, state, power.battery_percent, power.charging, power.metered, wall_ms};
    auto sealed = co_await mls_service::send_presence_beacon(*c.worker, r);
    if (sealed) reached.push_back(device);
  }
  co_return reached;
}

}  // namespace korvane::presence
