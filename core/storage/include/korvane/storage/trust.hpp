// Trusted devices: committing a completed pairing (contact, device row with its MLS bootstrap
// binding, grants and their revisions), reading devices back with full validation, grant and
// understood-capability queries, a peer's stored private-network address, and the window of
// consumed pairing invitations that makes each invitation single-use.
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/protocol/capability.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/protocol/types.hpp>
#include <korvane/storage/db.hpp>

#include <base/text.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace korvane::storage {

using protocol::Capability;
using protocol::DeviceId;
using protocol::DevicePlatform;

inline constexpr int64_t kMaxPairingInviteLifetimeMs = 900000;
inline constexpr int64_t kPairingInviteWindow = 4096;
inline constexpr int64_t kBindingFutureToleranceMs = 300000;
inline constexpr int64_t kMaxDeviceList = 4096;

// Direction 0: the peer granted this device; 1: this device granted the peer.
inline constexpr uint8_t kInbound = 0;
inline constexpr uint8_t kOutbound = 1;

struct Grant {
  uint8_t direction = 0;
  Capability capability = Capability::message;
  bool operator==(const Grant&) const = default;
};

struct StoredTrustedDevice {
  base::Uuid contact_id{};
  DeviceId device_id{};
  std::array<uint8_t, 32> identity_public_key{};
  mls_bootstrap_wire::MlsBootstrapBinding mls_bootstrap_binding;
  int64_t paired_at_ms = 0;
  std::array<uint8_t, 32> transcript_hash{};
  std::optional<uint8_t> pairing_role;  // 0 or 1
  std::optional<std::string> device_label;
  DevicePlatform device_platform = DevicePlatform::Unspecified;
  std::vector<Grant> grants;  // ascending by (direction, code)
};

struct PairingOutcome {
  mls_bootstrap_wire::MlsBootstrapBinding mls_bootstrap_binding;
  std::vector<Grant> grants;
  base::Uuid contact_id{};
  std::array<uint8_t, 32> identity_public_key{};
  int64_t paired_at_ms = 0;
  std::array<uint8_t, 32> transcript_hash{};
  DeviceId device_id{};
  uint8_t pairing_role = 0;
  std::optional<base::Uuid> invite_id;
};

struct DeviceList {
  std::vector<StoredTrustedDevice> devices;
  uint64_t skipped = 0;  // rows that could not be read
};

// A device holding a grant of one capability: in which directions, and whether it understands
// the capability (as peer_understands answers).
struct CapabilityHolder {
  DeviceId device{};
  bool inbound = false;
  bool outbound = false;
  bool understood = false;
  bool operator==(const CapabilityHolder&) const = default;
};

struct TailnetAddress {
  std::string address;
  uint16_t port = 0;
  bool operator==(const TailnetAddress&) const = default;
};

namespace pairing_invite {
// Records the invitation as used; refuses an expired, replayed or over-full window.
StoreResult<void> consume(Connection& conn, const base::Uuid& invite_id, int64_t created_at_ms, int64_t expires_at_ms,
                          int64_t now_ms);
}  // namespace pairing_invite

namespace trust {

// True when the device was already trusted (its binding was refreshed), false when it was added.
StoreResult<bool> commit_pairing(Connection& conn, const PairingOutcome& outcome);
StoreResult<std::optional<StoredTrustedDevice>> get_trusted_device(Connection& conn, const DeviceId& device);
StoreResult<std::vector<StoredTrustedDevice>> list_active_devices(Connection& conn, int64_t limit);
StoreResult<DeviceList> list_trusted_devices(Connection& conn, int64_t limit, bool include_superseded);
StoreResult<bool> has_capability_grant(Connection& conn, const DeviceId& device, uint8_t direction,
                                       Capability capability);
StoreResult<bool> peer_understands(Connection& conn, const DeviceId& device, Capability capability);
// The devices list_trusted_devices(kMaxDeviceList, false) reads that also have an established
// direct conversation, hold a grant of the capability in the direction and understand it, in
// one statement (the candidates' rows are then read with their checks); ascending by id.
StoreResult<std::vector<DeviceId>> granted_conversation_peers(Connection& conn, uint8_t direction,
                                                              Capability capability);
// Every device with a grant of the capability in either direction, in one statement; ascending
// by id. Whether each understands the capability is read only when asked for (understood stays
// false otherwise): that column lies behind the device row's binding and costs a page walk per
// device.
StoreResult<std::vector<CapabilityHolder>> capability_holders(Connection& conn, Capability capability,
                                                              bool with_understanding);
// The two listings above answered from the connection's kept answers while nothing in the store
// changed since they were read (any write on the connection, a commit by another connection);
// read and kept otherwise. Outside a transaction only, where no rollback can undo what an answer
// saw. The storage thread's requests use these.
StoreResult<std::vector<DeviceId>> kept_granted_conversation_peers(Connection& conn, uint8_t direction,
                                                                   Capability capability);
StoreResult<std::vector<CapabilityHolder>> kept_capability_holders(Connection& conn, Capability capability,
                                                                   bool with_understanding);

// Building blocks of the other trust writers.
StoreResult<std::optional<StoredTrustedDevice>> load_device_row(Connection& conn, std::string_view device_text);
StoreResult<void> check_device_row(const StoredTrustedDevice& device);
StoreResult<void> check_binding(const mls_bootstrap_wire::MlsBootstrapBinding& binding, const DeviceId& device,
                                const std::array<uint8_t, 32>& identity_public_key);
StoreResult<void> check_pairing_outcome(const PairingOutcome& outcome);
StoreResult<bool> grant_exists(Connection& conn, std::string_view device_text, uint8_t direction,
                               Capability capability);
StoreResult<bool> query_contact_exists(Connection& conn, const base::Uuid& contact_id);
// True when the grants are strictly ascending by (direction, code) with directions 0 and 1.
bool grants_ascending(const std::vector<Grant>& grants);

}  // namespace trust

namespace network {
// The peer's stored private-network address, only when it parses and lies in 100.64.0.0/10 or
// fd7a:115c:a1e0::/48 with a port of 1..65535; anything else reads as absent.
StoreResult<std::optional<TailnetAddress>> load_tailnet_address(Connection& conn, const DeviceId& device);
// The same test on a text and port.
bool tailnet_address_acceptable(std::string_view address, int64_t port);
}  // namespace network

}  // namespace korvane::storage
