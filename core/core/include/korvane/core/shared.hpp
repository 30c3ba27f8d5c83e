// The shared state's functions: they read the store and the transport anew on every call and
// turn what they find into the views the core publishes. Lookups that only feed a view degrade to
// nothing known; those whose callers act on the result return the converted error kind.
#pragma once

#include <korvane/core/context.hpp>
#include <korvane/core/conversions.hpp>
#include <korvane/core/deps/errors.hpp>
#include <korvane/core/shared_types.hpp>

#include <base/bytes.hpp>
#include <base/clock.hpp>
#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace korvane::core_events {
class EventSender;
}

namespace korvane::shared {

using core::CoreErrorCode;
template <class T>
using CoreResult = base::Result<T, CoreErrorCode>;

inline constexpr uint32_t device_list_limit = 4096;
inline constexpr uint64_t member_grace_ms = 300'000;
inline constexpr uint64_t presence_fresh_ms = 600'000;

// A trusted device as the transport knows it: its identity key and DeviceId.
struct NetworkPeer {
  std::array<uint8_t, 32> identity_key{};
  wire::DeviceId device;
  friend bool operator==(const NetworkPeer&, const NetworkPeer&) = default;
};
using NetworkView = std::vector<NetworkPeer>;

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
uint64_t now_unix_ms(const base::Clock& clock);

// 0x01 + DeviceId (35 bytes), 0x02 + conversation id or 0x03 + group id (17 bytes).
base::Bytes encode_recipient_key(const wire::Recipient& recipient);

// The libp2p peer id text of an Ed25519 identity key.
std::string peer_id_text(const std::array<uint8_t, 32>& identity_key);

RawSummary peer_from_stored_device(storage_owner::StoredTrustedDevice device);

asio::awaitable<std::set<wire::DeviceId>> round_peers(storage_owner::StorageOwner& storage);
asio::awaitable<std::map<wire::DeviceId, transport::PathKind>> connected_peer_paths(const core::CoreContext& context);
asio::awaitable<bool> peer_is_relayed(const core::CoreContext& context, wire::DeviceId device);
asio::awaitable<std::optional<storage_owner::TailnetAddress>> peer_tailnet_address(storage_owner::StorageOwner& storage,
                                                                                   wire::DeviceId device);
// Every trusted device, superseded ones included.
asio::awaitable<CoreResult<NetworkView>> trusted_identity_keys(storage_owner::StorageOwner& storage);
// (device, conversation id) of every active trusted device with an established conversation.
asio::awaitable<CoreResult<std::vector<std::pair<wire::DeviceId, std::array<uint8_t, 16>>>>> peer_conversations(
    storage_owner::StorageOwner& storage);

// The member devices: trusted keys whose peer id is a member entry not yet expired at now_ms.
std::set<wire::DeviceId> collect_peer_ids(const NetworkView& keys,
                                          const std::optional<storage_owner::NetworkMembers>& members,
                                          uint64_t now_ms);

// The trusted devices that are current members of the account (expiry + 5 minutes later than now).
// Empty without a stored account or members record.
asio::awaitable<CoreResult<NetworkView>> load_network_view(storage_owner::StorageOwner& storage,
                                                           const base::Clock& clock);

// Hands the network view to the transport as its peer table.
asio::awaitable<CoreResult<void>> refresh_transport_peers(const core::CoreContext& context, const base::Clock& clock);

// Publishes trusted_devices_snapshot (or error events) and then the reachability view.
asio::awaitable<void> publish_trusted_devices(const core_events::EventSender& events, const core::CoreContext& context,
                                              const core::Environment& env);

// Publishes reachability_snapshot for the given trusted devices.
asio::awaitable<void> publish_reachability(const core_events::EventSender& events, const core::CoreContext& context,
                                           const std::vector<RawSummary>& peers, const core::Environment& env);

// The reach of one peer from what is known about it.
struct ReachFacts {
  std::optional<transport::PathKind> live_path;
  bool dialling = false;
  bool relay_peer = false;
  bool member = false;
  bool tailnet_address_stored = false;
  bool local_on_tailnet = false;
  bool account_stored = false;
};
PeerReach decide_reach(const ReachFacts& facts);

// A stored presence beacon is reported when updated at most 10 minutes before now (or later).
bool presence_fresh(uint64_t updated_at_ms, uint64_t now_ms);

}  // namespace korvane::shared

namespace korvane::transport_quic {
// The transport's peer table built from a network view; more than 4096 entries is Config.
transport::TransportResult<transport::PeerTable> build_peer_table(const shared::NetworkView& view);
}  // namespace korvane::transport_quic
