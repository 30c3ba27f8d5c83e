/*
 * Builds this device's profile from the store and seals a copy for each selected peer, and
 * separately gathers the LAN endpoints such a profile can carry. The fields common to all peers
 * are filled in once; the profile id and the LAN endpoints are decided per peer inside the loop.
 * The result names the devices whose copy was sealed.
 */
#include <korvane/presence/profile.hpp>

#include <korvane/kernel/service_components.hpp>
#include <korvane/mls/continuity.hpp>
#include <korvane/network/network.hpp>
#include <korvane/presence/lan.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <limits>

namespace korvane::presence {

namespace {

// Every capability kind, ascending.
std::vector<protocol::Capability> all_capabilities() {
  std::vector<protocol::Capability> out;
  // Codes that map to no capability are skipped, so gaps in the range do no harm.
  for (int code = 1; code <= 24; ++code)
    if (auto c = protocol::capability_from_code(code)) out.push_back(*c);
  return out;
}

}  // namespace

asio::awaitable<std::vector<DeviceId>> send_profiles(const transfer::Components& c,
                                                     const core_events::EventSender& events,
                                                     const std::vector<std::pair<DeviceId, base::Uuid>>& peers,
                                                     const std::optional<std::set<DeviceId>>& targets,
                                                     const std::set<DeviceId>& round_peers,
                                                     const ProfileInputs& inputs, uint64_t wall_ms) {
  std::vector<DeviceId> reached;
  if (!c.owner || !c.worker) co_return reached;
  auto stored = co_await storage_owner::load_device_profile(*c.owner);
  if (!stored) {
    core_events::emit_topic(events, network::storage_error_code(stored.error()));
    co_return reached;
  }
  // The second test keeps the expiry sum below from wrapping around, which would put the expiry
  // before the creation time.
  if (!*stored || wall_ms > std::numeric_limits<uint64_t>::max() - kProfileLifetimeMs) co_return reached;
  const auto& own = **stored;

  protocol::DeviceProfile profile;
  profile.origin = c.self;
  profile.label = own.label;
  profile.platform = own.platform;
  profile.hardware_key = own.hardware_key;
  profile.created_at_ms = wall_ms;
  profile.expires_at_ms = wall_ms + kProfileLifetimeMs;
  profile.understood = all_capabilities();
  profile.relay_reachable = inputs.relay_reachable;
  for (const auto& [device, conversation] : peers) {
    // No target set means every peer, while an empty set means none.
    if (targets && !targets->count(device)) continue;
    mls_service::SendDeviceProfile r;
    r.conversation_id = conversation;
    r.nonce = transfer::fresh_id();
    r.profile = profile;
    r.profile.profile_id = transfer::fresh_id();
    // Other peers get their copy without endpoints, as the shared profile leaves that list unset.
    if (round_peers.count(device)) r.profile.lan_endpoints = inputs.lan_endpoints;
    auto sealed = co_await mls_service::send_device_profile(*c.worker, r);
    if (sealed) reached.push_back(device);
  }
  co_return reached;
}

// A switch that is off, an absent transport and a failed query all give an empty list, so the
// caller cannot tell them from having no LAN address.
asio::awaitable<std::vector<protocol::SocketAddress>> lan_endpoints(
    const std::shared_ptr<const kernel::ServiceComponents>& provider, bool switch_on) {
  if (!switch_on || !provider) co_return std::vector<protocol::SocketAddress>{};
  auto transport = provider->transport();
  if (!transport) co_return std::vector<protocol::SocketAddress>{};
  auto listening = co_await transport->handle.listen_addresses();
  if (!listening) co_return std::vector<protocol::SocketAddress>{};
  co_return select_lan_endpoints(*listening);
}

}  // namespace korvane::presence
