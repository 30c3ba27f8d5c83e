// This device's own profile, the signed-in network account and its membership state, the path
// switches that are off, relay and round-peer marks, the circle introductions, and the profiles
// and presence beacons of paired devices (newest only; an older pairing of the same hardware is
// marked superseded by the newer one).
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/storage/conversation.hpp>
#include <korvane/storage/trust.hpp>

#include <optional>
#include <string>
#include <vector>

namespace korvane::storage {

inline constexpr size_t kMaxNetworkText = 64;
inline constexpr size_t kMaxNetworkMembers = 64;
inline constexpr size_t kMaxPathSwitches = 32;
inline constexpr size_t kMaxCircleText = 128;
inline constexpr size_t kMaxCircleEntries = 64;

struct OwnDeviceProfile {
  std::string label;
  bool is_chosen = false;
  DevicePlatform platform = DevicePlatform::Unspecified;
  std::array<uint8_t, 32> hardware_key{};
  bool operator==(const OwnDeviceProfile&) const = default;
};

struct StoredNetworkAccount {
  uint64_t signed_in_at_ms = 0;
  std::string email;  // 1..254 bytes
  bool operator==(const StoredNetworkAccount&) const = default;
};

struct StoredNetworkMember {
  std::string peer;
  std::string platform;
  uint64_t verified_for_ms = 0;
  bool operator==(const StoredNetworkMember&) const = default;
};
struct StoredNetworkMembers {
  bool lapsed = false;
  std::string account_id;
  uint64_t server_time_ms = 0;
  uint64_t verified_for_ms = 0;
  std::vector<StoredNetworkMember> members;  // in the server's order, newest last
  bool operator==(const StoredNetworkMembers&) const = default;
};

struct CircleIntroductions {
  struct Expected {
    std::string peer;
    uint64_t expires_at_ms = 0;
    bool operator==(const Expected&) const = default;
  };
  struct RemovalNotice {
    std::string recipient;
    std::string peer;
    uint64_t deadline_at_ms = 0;
    uint8_t flag = 0;
    bool operator==(const RemovalNotice&) const = default;
  };
  struct Recent {
    std::string peer;
    uint64_t introduced_at_ms = 0;
    bool operator==(const Recent&) const = default;
  };
  std::vector<Expected> expected_peers;
  std::vector<RemovalNotice> removal_notices;
  std::vector<Recent> recent_peers;
  std::vector<std::string> removed_peers;
  bool operator==(const CircleIntroductions&) const = default;

  // Drops expected peers and notices due at now, and recent peers older than seven days.
  void prune_expired(uint64_t now_ms);
};

struct PeerProfile {
  std::string device_label;
  DevicePlatform device_platform = DevicePlatform::Unspecified;
  std::array<uint8_t, 32> hardware_key{};
  int64_t profile_at_ms = 0;
  std::vector<Capability> understood_capabilities;
  std::optional<protocol::IpAddress> tailnet_address;
  uint16_t tailnet_port = 0;
  bool relay_reachable = false;
  bool round_peer = false;
};

struct ProfileUpdate {
  std::vector<DeviceId> superseded;  // devices superseded by this update
  bool updated = false;
  bool operator==(const ProfileUpdate&) const = default;
};

struct InboundProfile {
  DeviceId sender{};
  PeerProfile profile;
  InboundEnvelopeFacts envelope;
};
struct InboundBeacon {
  protocol::PresenceBeacon beacon;
  InboundEnvelopeFacts envelope;
};

namespace device_profile {
StoreResult<std::optional<OwnDeviceProfile>> load(Connection& conn);
StoreResult<void> set_label(Connection& conn, const std::optional<std::string>& label);
StoreResult<void> save_defaults(Connection& conn, std::string_view label, uint8_t platform,
                                const std::array<uint8_t, 32>& hardware_key);
StoreResult<ProfileUpdate> save_peer_profile(Connection& conn, const DeviceId& device, const PeerProfile& profile);
}  // namespace device_profile

namespace network_account {
StoreResult<std::optional<StoredNetworkAccount>> load_account(Connection& conn);
StoreResult<void> save_account(Connection& conn, const std::optional<StoredNetworkAccount>& account);
StoreResult<std::optional<StoredNetworkMembers>> load_members(Connection& conn);
// Texts longer than 64 bytes are cut at the last character boundary within 64 bytes, and a list
// longer than 64 keeps its newest (last) 64 entries.
StoreResult<void> save_members(Connection& conn, const std::optional<StoredNetworkMembers>& members);
StoreResult<void> save_server_clock(Connection& conn, std::optional<int64_t> offset_ms);
StoreResult<std::vector<std::string>> load_paths(Connection& conn);
StoreResult<void> save_paths(Connection& conn, const std::vector<std::string>& names);
StoreResult<std::vector<DeviceId>> list_relay_peers(Connection& conn);
StoreResult<std::vector<DeviceId>> list_round_peers(Connection& conn);
StoreResult<void> set_round_peer(Connection& conn, std::string_view device_text, bool round_peer);
}  // namespace network_account

namespace circle {
StoreResult<CircleIntroductions> load_introductions(Connection& conn);
// Texts over 128 bytes are cut at the last character boundary within 128 bytes, and a list over
// 64 entries keeps its newest (last) 64.
StoreResult<void> save_introductions(Connection& conn, const CircleIntroductions& value);
StoreResult<CircleIntroductions> decode_introductions(base::ByteView bytes);
base::Bytes encode_introductions(const CircleIntroductions& value);
}  // namespace circle

namespace trust {
// Applies a strictly newer profile of a trusted device inside the caller's transaction.
StoreResult<ProfileUpdate> update_profile(Connection& conn, const DeviceId& device, const PeerProfile& profile);
// Absent for a duplicate envelope.
StoreResult<std::optional<ProfileUpdate>> apply_inbound_profile(Connection& conn, const InboundProfile& record,
                                                                int64_t now_ms);
}  // namespace trust

namespace presence {
StoreResult<bool> apply_beacon(Connection& conn, const InboundBeacon& record, int64_t now_ms);
StoreResult<std::optional<protocol::PresenceBeacon>> load_presence(Connection& conn, const DeviceId& device);
}  // namespace presence

// The longest prefix of at most max bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, size_t max_bytes);

}  // namespace korvane::storage
