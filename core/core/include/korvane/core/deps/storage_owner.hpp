// Stand-in for the storage owner: the client of the storage thread. Every request is awaited
// within the owner's reply time limit and fails with a one-byte failure kind (0 to 11).
#pragma once

#include <korvane/core/deps/identifiers.hpp>

#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::storage_owner {

// The failure kind of a storage request (0 to 11).
struct StorageFailure {
  uint8_t kind = 0;
  friend bool operator==(const StorageFailure&, const StorageFailure&) = default;
};

template <class T>
using StorageResult = base::Result<T, StorageFailure>;

struct CapabilityGrant {
  uint8_t direction = 0;  // 0 inbound, 1 outbound
  uint8_t capability = 0;
  friend bool operator==(const CapabilityGrant&, const CapabilityGrant&) = default;
};

struct StoredTrustedDevice {
  std::array<uint8_t, 16> contact_id{};
  wire::DeviceId device_id;
  std::array<uint8_t, 32> identity_public_key{};
  uint64_t paired_at_ms = 0;
  std::string device_label;
  uint8_t device_platform = 0;
  std::vector<CapabilityGrant> grants;
};

// A list of trusted devices and the number of stored devices that could not be read.
struct TrustedDeviceList {
  std::vector<StoredTrustedDevice> devices;
  uint32_t unreadable = 0;
};

struct StoredConversation {
  std::array<uint8_t, 16> conversation_id{};
  uint8_t setup_state = 0;  // 1: established
};

struct NetworkMember {
  std::string peer_id;
  std::string label;
  uint64_t expires_at_ms = 0;
};

struct NetworkMembers {
  std::vector<NetworkMember> members;
};

struct NetworkAccount {};

struct TailnetAddress {
  std::string address;  // IPv4 or IPv6 text
  uint16_t port = 0;
  friend bool operator==(const TailnetAddress&, const TailnetAddress&) = default;
};

class StorageOwner {
 public:
  virtual ~StorageOwner() = default;
  // Active (not superseded) trusted devices ordered by device id; limit 1 to 4096.
  virtual asio::awaitable<StorageResult<TrustedDeviceList>> list_trusted_devices(uint32_t limit) = 0;
  // Every trusted device, superseded ones included.
  virtual asio::awaitable<StorageResult<TrustedDeviceList>> list_all_trusted_devices(uint32_t limit) = 0;
  virtual asio::awaitable<StorageResult<std::optional<StoredConversation>>> find_direct_conversation_by_peer(
      wire::DeviceId peer) = 0;
  virtual asio::awaitable<StorageResult<std::vector<wire::DeviceId>>> list_round_peers() = 0;
  virtual asio::awaitable<StorageResult<std::vector<wire::DeviceId>>> list_relay_peers() = 0;
  virtual asio::awaitable<StorageResult<std::optional<NetworkAccount>>> load_network_account() = 0;
  virtual asio::awaitable<StorageResult<std::optional<NetworkMembers>>> load_network_members() = 0;
  virtual asio::awaitable<StorageResult<std::optional<TailnetAddress>>> load_tailnet_address(wire::DeviceId device) = 0;
  virtual asio::awaitable<StorageResult<std::optional<wire::PresenceBeaconV1>>> load_presence(wire::DeviceId device) = 0;
};

// The platform vault object the daemon hands through to the kernel's panic flow.
class PlatformVault {
 public:
  virtual ~PlatformVault() = default;
};

}  // namespace korvane::storage_owner
