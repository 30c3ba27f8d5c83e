// The trusted-devices and reachability views.
#include <korvane/core/events.hpp>
#include <korvane/core/shared.hpp>

namespace korvane::shared {

// Sends the device list first and the reachability view second, so a reader of the events has the
// devices before their paths. A missing context or a failed list read is reported as an error
// event and ends the call with no snapshot at all.
asio::awaitable<void> publish_trusted_devices(const core_events::EventSender& events, const core::CoreContext& context,
                                              const core::Environment& env) {
  if (!context.initialized || !context.storage) {
    core_events::emit_topic(events, CoreErrorCode::not_initialized);
    co_return;
  }
  auto list = co_await context.storage->list_trusted_devices(device_list_limit);
  if (!list) {
    core_events::emit_topic(events, core_error(list.error()));
    co_return;
  }
  // Unreadable rows don't stop the publish: one error goes out for the whole batch, and the rows
  // that could be read still reach the snapshot.
  if (list->unreadable != 0) core_events::emit_topic(events, CoreErrorCode::invalid_input);
  std::vector<RawSummary> peers;
  peers.reserve(list->devices.size());
  for (auto& d : list->devices) peers.push_back(peer_from_stored_device(std::move(d)));
  // The peers are not moved into the snapshot, because the reachability step below still reads
  // them.
  events.publish(core::events::TrustedDevicesSnapshot{peers});
  co_await publish_reachability(events, context, peers, env);
}

// Gathers the shared facts once, then adds each peer's own address and presence. A failed read is
// not reported; the fact simply stays empty or false, so one bad table lowers the detail but never
// blocks the snapshot.
asio::awaitable<void> publish_reachability(const core_events::EventSender& events, const core::CoreContext& context,
                                           const std::vector<RawSummary>& peers, const core::Environment& env) {
  if (!context.transport || !context.storage) co_return;
  auto& storage = *context.storage;
  auto& transport = *context.transport;

  bool local_on_tailnet = env.overlay_address && env.overlay_address().has_value();
  auto account = co_await storage.load_network_account();
  bool account_stored = account && account->has_value();
  std::set<wire::DeviceId> relay;
  if (auto r = co_await storage.list_relay_peers()) relay.insert(r->begin(), r->end());
  NetworkView keys;
  if (auto k = co_await trusted_identity_keys(storage)) keys = std::move(*k);
  std::optional<storage_owner::NetworkMembers> members;
  if (auto m = co_await storage.load_network_members()) members = std::move(*m);
  // One clock reading serves the membership check and every presence check, so all peers are
  // judged against the same instant.
  uint64_t now = now_unix_ms(env.clock());
  auto member_devices = collect_peer_ids(keys, members, now);
  std::map<wire::DeviceId, transport::PathKind> paths;
  // With several connections to one device, try_emplace keeps the path listed first.
  if (auto c = co_await transport.connection_info())
    for (const auto& i : *c) paths.try_emplace(i.device, i.path);
  std::set<wire::DeviceId> dialling;
  if (auto d = co_await transport.connecting_devices()) dialling.insert(d->begin(), d->end());

  core::events::ReachabilitySnapshot snapshot;
  snapshot.local_on_tailnet = local_on_tailnet;
  for (const auto& peer : peers) {
    PeerReachability entry;
    entry.device_id = peer.device_id;
    auto address = co_await storage.load_tailnet_address(peer.device_id);
    bool address_stored = address && address->has_value();
    if (address_stored) entry.reachable_at = wire::DeviceReachabilityV1{(*address)->address, (*address)->port};
    auto presence = co_await storage.load_presence(peer.device_id);
    // A stored presence that is no longer fresh is left out, so the entry looks the same as one
    // with no presence stored.
    if (presence && presence->has_value() && presence_fresh((*presence)->updated_at_ms, now))
      entry.presence = **presence;
    ReachFacts facts;
    if (auto p = paths.find(peer.device_id); p != paths.end()) facts.live_path = p->second;
    facts.dialling = dialling.count(peer.device_id) != 0;
    facts.relay_peer = relay.count(peer.device_id) != 0;
    facts.member = member_devices.count(peer.device_id) != 0;
    facts.tailnet_address_stored = address_stored;
    facts.local_on_tailnet = local_on_tailnet;
    facts.account_stored = account_stored;
    entry.reach = decide_reach(facts);
    snapshot.peers.push_back(std::move(entry));
  }
  events.publish(std::move(snapshot));
}

}  // namespace korvane::shared
