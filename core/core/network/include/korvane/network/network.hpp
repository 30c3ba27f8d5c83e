// The core's network bookkeeping: the account state kept from the account server's answers, the
// account view published as "network_account", the account's devices, the relay and the network
// paths handed to the transport, the account device commands and the periodic network refresh.
//
// Everything runs on the caller's task with explicit inputs (NetworkContext): the storage owner,
// the transport operations this module uses, the trusted devices, the clock and the event sink.
// The transport, the event sender and the trusted-device lookups are reached through the small
// interfaces below so that the kernel can hand over its own objects and tests can script them.
#pragma once

#include <korvane/network/account.hpp>
#include <korvane/storage/owner.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::core_events {
class EventSender;
}

namespace korvane::network {

using core::AccountDeviceView;
using core::CoreErrorCode;
using core::NetworkAccountView;
using Instant = std::chrono::steady_clock::time_point;
namespace tq = transport_quic;
namespace pb = peer_bodies;

// The transport operations the bookkeeping uses. Fire-and-forget setters answer whether the
// transport queued the command.
class AccountTransport {
 public:
  virtual ~AccountTransport() = default;
  virtual asio::awaitable<tq::TransportResult<pb::AccountResponse>> service_request(pb::AccountRequest request) = 0;
  // The sign-in exchange, queued without waiting for room and answered within 35 s.
  virtual asio::awaitable<tq::TransportResult<pb::SignInResponse>> sign_in_request(pb::SignInRequest request) = 0;
  virtual asio::awaitable<tq::TransportResult<tq::ReachabilityFlags>> reachability_flags() = 0;
  // A counter the transport moves on relay events; only compared with its previous reading.
  virtual uint64_t link_counter() = 0;
  virtual bool configure_relay(std::optional<tq::RelayConfig> relay) = 0;
  virtual bool set_network_preference(std::vector<DeviceId> relay_peers, bool relay_allowed) = 0;
  virtual bool update_network_paths(std::vector<p2p::PeerId> members) = 0;
};
// The operations on a running transport's handle.
std::unique_ptr<AccountTransport> account_transport(tq::TransportHandle handle);

// Where the bookkeeping's outcomes go.
class NetworkEvents {
 public:
  virtual ~NetworkEvents() = default;
  virtual void account(const NetworkAccountView& view) = 0;
  virtual void account_devices(std::vector<AccountDeviceView> devices) = 0;
  virtual void refused(AccountRefusalReason reason) = 0;
  virtual void error(CoreErrorCode code) = 0;
};
// Publishes on the core's event broadcast.
std::unique_ptr<NetworkEvents> broadcast_events(const core_events::EventSender& events);

struct ActiveDevice {
  DeviceId device{};
  IdentityKey identity_key{};
  std::string label;  // "" without
};

// The trusted devices as the store lists them.
class TrustedDevices {
 public:
  virtual ~TrustedDevices() = default;
  // Every trusted device, superseded ones included (at most 4096).
  virtual asio::awaitable<base::Result<std::vector<TrustedKey>, CoreErrorCode>> identity_keys() = 0;
  // The trusted devices that are not superseded, ordered by DeviceId (at most 4096).
  virtual asio::awaitable<base::Result<std::vector<ActiveDevice>, CoreErrorCode>> active() = 0;
  // The identity key of one trusted device; none when it is not trusted.
  virtual asio::awaitable<base::Result<std::optional<IdentityKey>, CoreErrorCode>> identity_of(DeviceId device) = 0;
};
// Reads them through the storage owner.
std::unique_ptr<TrustedDevices> stored_trusted_devices(const storage::StorageOwner& owner);

// The core error code of a storage failure (the core's one table).
CoreErrorCode storage_error_code(storage::StorageFailure failure);

// The kernel's status as the bookkeeping reads it: the store is available with a storage owner,
// the transport is running with both a storage owner and a transport.
struct NetworkContext {
  const storage::StorageOwner* storage = nullptr;
  AccountTransport* transport = nullptr;
  TrustedDevices* trusted = nullptr;  // given with the storage owner
  std::optional<IdentityKey> own_identity;
  // Has the transport reload its peer configuration; true once the transport confirmed it.
  std::function<asio::awaitable<bool>()> reload_peers;
  const base::Clock* clock = &base::system_clock();
  NetworkEvents* events = nullptr;

  bool store_available() const { return storage != nullptr && trusted != nullptr; }
  bool transport_running() const { return store_available() && transport != nullptr; }
  uint64_t now_ms() const;
};

// The relay endpoint of the deployment; reached on UDP 443 with QUIC version 1.
struct RelaySettings {
  std::string peer_id;
  std::string host;
  std::string ipv4_fallback;
  std::string ipv6_fallback;
};
// The relay of this build's deployment.
const RelaySettings& default_relay_settings();

// Resolves a host name with port 443; an empty list for a failure.
using Resolver = std::function<asio::awaitable<std::vector<asio::ip::address>>(std::string host)>;
// The system resolver (getaddrinfo on Asio's resolver thread).
Resolver system_resolver();

struct RelayOptions {
  RelaySettings settings = default_relay_settings();
  Resolver resolver = system_resolver();
  std::chrono::milliseconds resolve_limit{5000};
};

struct LastPaths {
  std::vector<std::string> members;   // list A
  std::vector<std::string> unpaired;  // list B
  std::optional<uint64_t> deadline_ms;
};

enum class ServerPresence : uint8_t { never_seen, connected, lost };

// The in-memory network state of one core; every operation below takes it in turn.
struct NetworkShared {
  std::optional<pb::AccountStatus> last_status;
  std::optional<NetworkAccountView> last_view;
  bool relay_configured = false;
  std::optional<Instant> relay_configured_at;
  std::optional<LastPaths> last_paths;
  bool refresh_needed = false;
  uint64_t link_counter_seen = 0;
  ServerPresence server_presence = ServerPresence::never_seen;
  std::optional<Instant> last_status_failure;
  std::optional<Instant> unlisted_since;
  std::optional<std::string> last_reported_version;
  RelayOptions relay;
};

// ---- account state ----

// The stored membership record in the store's form and back.
storage::StoredNetworkMembers to_stored(const NetworkMembers& members);
NetworkMembers from_stored(const storage::StoredNetworkMembers& stored);

asio::awaitable<std::optional<NetworkMembers>> load_members(const NetworkContext& ctx);

// Stores a status answer: the members (without peers removed in the last hour), the server's
// clock offset, and lowers the store's clock floor when it is ahead of both clocks. Storage
// failures are not reported.
asio::awaitable<void> store_account_state(const NetworkContext& ctx, const pb::AccountStatus& status);

// The server-corrected wall clock, or none.
asio::awaitable<std::optional<uint64_t>> server_time_ms(const NetworkContext& ctx);

// Asks the server for the account's devices; publishes "account_devices" or a refusal.
asio::awaitable<void> list_account_devices(const NetworkContext& ctx);

struct RemovalDone {};
struct RemovalRefused {
  pb::AccountErrorCode code;
};
struct RemovalUnreachable {
  uint8_t kind;  // the transport's failure kind
};
using RemovalOutcome = std::variant<RemovalDone, RemovalRefused, RemovalUnreachable>;
asio::awaitable<RemovalOutcome> request_device_removal(AccountTransport& transport, std::string peer);
AccountRefusalReason refusal_for(const RemovalOutcome& outcome);

// Builds the account view; publishes it when it differs from the last one or when forced.
asio::awaitable<void> publish_account(NetworkShared& shared, const NetworkContext& ctx, bool force);

// ---- relay and network paths ----

tq::RelayConfig relay_config_from_addresses(const std::vector<asio::ip::address>& addresses, const p2p::PeerId& peer);
asio::awaitable<void> default_relay(NetworkShared& shared, const NetworkContext& ctx);
asio::awaitable<bool> relay_allowed(const NetworkContext& ctx);
asio::awaitable<void> apply_relay_settings(const NetworkContext& ctx);
asio::awaitable<void> update_transport_paths(NetworkShared& shared, const NetworkContext& ctx);

// Whether the user is present: the app is in the foreground, or was attended less than 10 s ago
// (an instant ahead of now counts as present).
bool recent_contact_or_flag(bool foreground, std::optional<Instant> attended, Instant now);

// The program's version, trimmed; the first non-empty text is kept for the process's life.
void set_app_version(std::string_view version);
std::optional<std::string> app_version();

// ---- account device commands ----

struct DeviceCommandHooks {
  // The path switch "circle_removal".
  std::function<bool()> circle_removal_on;
  // Forgets the device locally; answers its Bluetooth speaker address, if one was linked.
  std::function<asio::awaitable<std::optional<std::string>>(DeviceId)> forget_device;
  // Tells the speaker service to drop the link to that address.
  std::function<void(std::string address)> drop_speaker_link;
};

asio::awaitable<void> remove_account_entry(const NetworkContext& ctx, std::string peer);
asio::awaitable<void> remove_account_device(const NetworkContext& ctx, const DeviceCommandHooks& hooks,
                                            DeviceId device);

// The sign-out of an emergency wipe: when an account is stored, sends sign_out and waits for its
// outcome at most `limit`; never fails.
asio::awaitable<void> sign_out_best_effort(const NetworkContext& ctx,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(4000));

// ---- refresh ----

struct RefreshLimits {
  std::chrono::milliseconds request_limit{10'000};  // status and version report
};
asio::awaitable<void> sync_account(NetworkShared& shared, const NetworkContext& ctx, RefreshLimits limits = {});
// What a core does once its transport runs at start: the default relay when the device is signed
// in, then the network paths and the relay settings, so that the transport works from the stored
// account before the first network refresh. Asks the account server nothing.
asio::awaitable<void> push_transport_settings(NetworkShared& shared, const NetworkContext& ctx);

}  // namespace korvane::network
