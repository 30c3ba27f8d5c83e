// Shared state and views: the store and transport lookups.
#include <korvane/core/shared.hpp>

#include <p2p/keys.hpp>
#include <p2p/peer_id.hpp>

#include <algorithm>

namespace korvane::shared {

uint64_t now_unix_ms(const base::Clock& clock) {
  int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

base::Bytes encode_recipient_key(const wire::Recipient& r) {
  base::Bytes out;
  switch (r.kind) {
    case wire::Recipient::Kind::device:
      out.push_back(0x01);
      out.insert(out.end(), r.device.begin(), r.device.end());
      break;
    case wire::Recipient::Kind::conversation:
      out.push_back(0x02);
      out.insert(out.end(), r.id.begin(), r.id.end());
      break;
    case wire::Recipient::Kind::group:
      out.push_back(0x03);
      out.insert(out.end(), r.id.begin(), r.id.end());
      break;
  }
  return out;
}

std::string peer_id_text(const std::array<uint8_t, 32>& key) {
  return p2p::PeerId::from_public_key(p2p::PublicKey::ed25519(key)).to_string();
}

RawSummary peer_from_stored_device(storage_owner::StoredTrustedDevice d) {
  RawSummary s;
  for (const auto& g : d.grants) {
    auto c = static_cast<protocol::Capability>(g.capability);
    if (g.direction == 0) s.inbound_capabilities.push_back(c);
    else s.outbound_capabilities.push_back(c);
  }
  s.device_label = std::move(d.device_label);
  s.contact_id = d.contact_id;
  s.paired_at_ms = d.paired_at_ms;
  s.device_id = d.device_id;
  s.device_platform = d.device_platform;
  return s;
}

asio::awaitable<std::set<wire::DeviceId>> round_peers(storage_owner::StorageOwner& storage) {
  auto r = co_await storage.list_round_peers();
  if (!r) co_return std::set<wire::DeviceId>{};
  co_return std::set<wire::DeviceId>(r->begin(), r->end());
}

asio::awaitable<std::map<wire::DeviceId, transport::PathKind>> connected_peer_paths(const core::CoreContext& context) {
  std::map<wire::DeviceId, transport::PathKind> out;
  if (!context.transport) co_return out;
  auto r = co_await context.transport->connection_info();
  if (!r) co_return out;
  for (const auto& c : *r) out.try_emplace(c.device, c.path);
  co_return out;
}

asio::awaitable<bool> peer_is_relayed(const core::CoreContext& context, wire::DeviceId device) {
  if (!context.transport) co_return false;
  auto r = co_await context.transport->connection_info();
  if (!r) co_return false;
  for (const auto& c : *r)
    if (c.device == device) co_return c.path == transport::PathKind::Relayed;
  co_return false;
}

asio::awaitable<std::optional<storage_owner::TailnetAddress>> peer_tailnet_address(storage_owner::StorageOwner& storage,
                                                                                   wire::DeviceId device) {
  auto r = co_await storage.load_tailnet_address(device);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

asio::awaitable<CoreResult<NetworkView>> trusted_identity_keys(storage_owner::StorageOwner& storage) {
  auto r = co_await storage.list_all_trusted_devices(device_list_limit);
  if (!r) co_return base::unexpected(core_error(r.error()));
  NetworkView out;
  out.reserve(r->devices.size());
  for (const auto& d : r->devices) out.push_back({d.identity_public_key, d.device_id});
  co_return out;
}

asio::awaitable<CoreResult<std::vector<std::pair<wire::DeviceId, std::array<uint8_t, 16>>>>> peer_conversations(
    storage_owner::StorageOwner& storage) {
  auto list = co_await storage.list_trusted_devices(device_list_limit);
  if (!list) co_return base::unexpected(core_error(list.error()));
  std::vector<std::pair<wire::DeviceId, std::array<uint8_t, 16>>> out;
  for (const auto& d : list->devices) {
    auto c = co_await storage.find_direct_conversation_by_peer(d.device_id);
    if (!c) co_return base::unexpected(core_error(c.error()));
    if (c->has_value() && (*c)->setup_state == 1) out.emplace_back(d.device_id, (*c)->conversation_id);
  }
  co_return out;
}

std::set<wire::DeviceId> collect_peer_ids(const NetworkView& keys,
                                          const std::optional<storage_owner::NetworkMembers>& members,
                                          uint64_t now_ms) {
  std::set<wire::DeviceId> out;
  if (!members) return out;
  std::set<std::string> live;
  for (const auto& m : members->members)
    if (m.expires_at_ms > now_ms) live.insert(m.peer_id);
  for (const auto& k : keys)
    if (live.count(peer_id_text(k.identity_key))) out.insert(k.device);
  return out;
}

asio::awaitable<CoreResult<NetworkView>> load_network_view(storage_owner::StorageOwner& storage,
                                                           const base::Clock& clock) {
  auto keys = co_await trusted_identity_keys(storage);
  if (!keys) co_return base::unexpected(keys.error());
  auto account = co_await storage.load_network_account();
  auto members = co_await storage.load_network_members();
  bool has_account = account && account->has_value();
  if (!has_account || !members || !members->has_value()) co_return NetworkView{};
  uint64_t now = now_unix_ms(clock);
  NetworkView out;
  for (const auto& k : *keys) {
    std::string text = peer_id_text(k.identity_key);
    bool current = std::any_of((*members)->members.begin(), (*members)->members.end(), [&](const auto& m) {
      uint64_t until = m.expires_at_ms > UINT64_MAX - member_grace_ms ? UINT64_MAX : m.expires_at_ms + member_grace_ms;
      return m.peer_id == text && until > now;
    });
    if (current) out.push_back(k);
  }
  co_return out;
}

asio::awaitable<CoreResult<void>> refresh_transport_peers(const core::CoreContext& context, const base::Clock& clock) {
  if (!context.storage || !context.transport) co_return base::unexpected(CoreErrorCode::not_initialized);
  auto view = co_await load_network_view(*context.storage, clock);
  if (!view) co_return base::unexpected(view.error());
  if (view->size() > device_list_limit) co_return base::unexpected(CoreErrorCode::internal);
  auto table = transport_quic::build_peer_table(*view);
  if (!table) co_return base::unexpected(core_error(table.error()));
  auto r = co_await context.transport->replace_peer_table(std::move(*table));
  if (!r) co_return base::unexpected(core_error(r.error()));
  co_return base::Result<void, CoreErrorCode>{};
}

PeerReach decide_reach(const ReachFacts& f) {
  if (f.live_path) return static_cast<PeerReach>(static_cast<uint8_t>(*f.live_path));
  if (f.dialling) return PeerReach::Connecting;
  if (!f.relay_peer && !f.member) {
    if (!f.tailnet_address_stored) return PeerReach::LocalOnly;
    return f.local_on_tailnet ? PeerReach::Unreachable : PeerReach::NoTailnetHere;
  }
  return f.account_stored ? PeerReach::Unreachable : PeerReach::NoNetworkHere;
}

bool presence_fresh(uint64_t updated_at_ms, uint64_t now_ms) {
  return updated_at_ms >= now_ms || now_ms - updated_at_ms <= presence_fresh_ms;
}

}  // namespace korvane::shared

namespace korvane::transport_quic {

transport::TransportResult<transport::PeerTable> build_peer_table(const shared::NetworkView& view) {
  if (view.size() > shared::device_list_limit) return base::unexpected(transport::TransportError::Config);
  transport::PeerTable table;
  for (const auto& p : view) table.entries.push_back({p.identity_key, p.device, shared::peer_id_text(p.identity_key)});
  return table;
}

}  // namespace korvane::transport_quic
