// Per-device links that services set up once and reuse (the hotspot link and the Bluetooth
// speaker address), and the keys paired devices enrol to unlock the session or to follow coding
// sessions, each with a failure counter and a pause deadline.
#pragma once

#include <korvane/protocol/types.hpp>
#include <korvane/storage/db.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace korvane::storage {

struct HotspotNetwork {
  std::string network_id;    // 1..128 bytes, no control characters
  std::string network_name;  // 1..64 bytes, no control characters
  bool operator==(const HotspotNetwork&) const = default;
};

struct StoredHotspotLink {
  protocol::DeviceId device_id{};
  uint8_t role = 0;                      // 0 or 1
  std::optional<HotspotNetwork> network;  // present exactly for role 0
  std::array<uint8_t, 32> announce_key{};
  uint64_t linked_at_ms = 0;
  bool operator==(const StoredHotspotLink&) const = default;
};

inline constexpr size_t kEnrolledKeyBytes = 91;

// An enrolled unlock or coding key; role is the grant direction whose grant keeps it.
struct StoredEnrolledKey {
  protocol::DeviceId device_id{};
  bool role = false;
  base::Bytes public_key;  // 91 bytes
  int64_t enrolled_at_ms = 0;
  uint8_t failures = 0;  // 0..3
  int64_t paused_until_ms = 0;
  bool operator==(const StoredEnrolledKey&) const = default;
};
using StoredUnlockKey = StoredEnrolledKey;
using StoredCodingKey = StoredEnrolledKey;

// The two key families share their operations and differ in table and capability.
enum class KeyFamily : uint8_t { Unlock, Coding };

namespace hotspot_link {
StoreResult<std::vector<StoredHotspotLink>> list_links(Connection& conn);
StoreResult<void> put_link(Connection& conn, const StoredHotspotLink& link);
StoreResult<bool> delete_link(Connection& conn, const protocol::DeviceId& device);
bool link_valid(const StoredHotspotLink& link);
}  // namespace hotspot_link

namespace speaker_link {
StoreResult<std::optional<std::string>> get_address(Connection& conn, const protocol::DeviceId& device);
StoreResult<void> put_address(Connection& conn, const protocol::DeviceId& device, std::string_view bt_address,
                              uint64_t created_at_ms);
StoreResult<std::optional<std::string>> delete_link(Connection& conn, const protocol::DeviceId& device);
}  // namespace speaker_link

namespace enrolled_key {
StoreResult<std::vector<StoredEnrolledKey>> list_keys(Connection& conn, KeyFamily family);
StoreResult<void> put_key(Connection& conn, KeyFamily family, const StoredEnrolledKey& key);
StoreResult<bool> delete_key(Connection& conn, KeyFamily family, const protocol::DeviceId& device);
// Deletes the device's key of that role unless the device still holds the family's capability
// in that direction. Inside the caller's transaction.
StoreResult<void> delete_if_ungranted(Connection& conn, KeyFamily family, std::string_view device_text, bool role);
}  // namespace enrolled_key

}  // namespace korvane::storage
