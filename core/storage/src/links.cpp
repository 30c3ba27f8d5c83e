#include <korvane/protocol/application.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/links.hpp>

#include "sql.hpp"

#include <algorithm>

namespace korvane::storage {
namespace {

using protocol::device_id_text;

base::Unexpected<StorageError> invalid_profile() { return base::unexpected(StorageError::InvalidDeviceProfile); }
constexpr uint64_t kSignedMax = static_cast<uint64_t>(INT64_MAX);

// No C0 or C1 control character, and well-formed UTF-8.
bool plain_text(std::string_view text, size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  base::Utf8Iterator it(text);
  while (auto c = it.next())
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return false;
  return !it.failed();
}

}  // namespace

namespace hotspot_link {

bool link_valid(const StoredHotspotLink& l) {
  if (l.role == 0) {
    if (!l.network || !plain_text(l.network->network_id, 128) || !plain_text(l.network->network_name, 64))
      return false;
  } else if (l.role != 1 || l.network) {
    return false;
  }
  if (std::all_of(l.announce_key.begin(), l.announce_key.end(), [](uint8_t b) { return b == 0; })) return false;
  return l.linked_at_ms <= kSignedMax;
}

StoreResult<std::vector<StoredHotspotLink>> list_links(Connection& conn) {
  auto st = BASE_TRY(conn.prepare(
      "SELECT device_id, role, network_id, network_name, announce_key, linked_at_ms FROM hotspot_links ORDER BY "
      "device_id"));
  std::vector<StoredHotspotLink> out;
  while (BASE_TRY(st.step())) {
    auto text = BASE_TRY(st.column_text(0));
    int64_t role = BASE_TRY(st.column_int(1));
    std::optional<std::string> id, name;
    if (!st.column_is_null(2)) id = BASE_TRY(st.column_text(2));
    if (!st.column_is_null(3)) name = BASE_TRY(st.column_text(3));
    auto key = BASE_TRY(st.column_blob(4));
    int64_t linked = BASE_TRY(st.column_int(5));
    auto device = protocol::parse_device_id(text);
    if (!device || key.size() != 32 || linked < 0 || (role != 0 && role != 1)) continue;
    StoredHotspotLink l;
    l.device_id = *device;
    l.role = static_cast<uint8_t>(role);
    if (id && name) l.network = HotspotNetwork{std::move(*id), std::move(*name)};
    std::copy(key.begin(), key.end(), l.announce_key.begin());
    l.linked_at_ms = static_cast<uint64_t>(linked);
    if (link_valid(l)) out.push_back(std::move(l));
  }
  return out;
}

StoreResult<void> put_link(Connection& conn, const StoredHotspotLink& l) {
  if (!link_valid(l)) return invalid_profile();
  std::optional<std::string> id, name;
  if (l.network) {
    id = l.network->network_id;
    name = l.network->network_name;
  }
  auto r = sql::run(conn,
                    "INSERT OR REPLACE INTO hotspot_links (device_id, role, network_id, network_name, announce_key, "
                    "linked_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    device_id_text(l.device_id), static_cast<int64_t>(l.role), id, name, l.announce_key,
                    static_cast<int64_t>(l.linked_at_ms));
  if (!r) return invalid_profile();
  return {};
}

StoreResult<bool> delete_link(Connection& conn, const protocol::DeviceId& device) {
  return BASE_TRY(sql::run(conn, "DELETE FROM hotspot_links WHERE device_id = ?1", device_id_text(device))) > 0;
}

}  // namespace hotspot_link

namespace speaker_link {

StoreResult<std::optional<std::string>> get_address(Connection& conn, const protocol::DeviceId& device) {
  auto st = BASE_TRY(
      sql::prepare(conn, "SELECT bt_address FROM bluetooth_speaker_links WHERE device_id = ?1", device_id_text(device)));
  if (!BASE_TRY(st.step())) return std::optional<std::string>();
  auto address = BASE_TRY(st.column_text(0));
  if (!protocol::is_bluetooth_address(address)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(address));
}

StoreResult<void> put_address(Connection& conn, const protocol::DeviceId& device, std::string_view bt_address,
                              uint64_t created_at_ms) {
  if (!protocol::is_bluetooth_address(bt_address) || created_at_ms > kSignedMax) return invalid_profile();
  auto r = sql::run(conn,
                    "INSERT OR REPLACE INTO bluetooth_speaker_links (device_id, bt_address, created_at_ms) VALUES (?1, "
                    "?2, ?3)",
                    device_id_text(device), bt_address, static_cast<int64_t>(created_at_ms));
  if (!r) return invalid_profile();
  return {};
}

StoreResult<std::optional<std::string>> delete_link(Connection& conn, const protocol::DeviceId& device) {
  auto address = BASE_TRY(get_address(conn, device));
  BASE_TRY(sql::run(conn, "DELETE FROM bluetooth_speaker_links WHERE device_id = ?1", device_id_text(device)));
  return address;
}

}  // namespace speaker_link

namespace enrolled_key {
namespace {

struct Statements {
  const char* list;
  const char* put;
  const char* remove;
  const char* remove_ungranted;
};

const Statements& statements(KeyFamily f) {
  static const Statements kUnlock{
      "SELECT device_id,role,public_key,enrolled_at_ms,failures,paused_until_ms FROM unlock_keys ORDER BY device_id",
      "INSERT INTO unlock_keys (device_id,role,public_key,enrolled_at_ms,failures,paused_until_ms) VALUES "
      "(?1,?2,?3,?4,?5,?6) ON CONFLICT(device_id) DO UPDATE SET "
      "role=excluded.role,public_key=excluded.public_key,enrolled_at_ms=excluded.enrolled_at_ms,failures=excluded."
      "failures,paused_until_ms=excluded.paused_until_ms",
      "DELETE FROM unlock_keys WHERE device_id=?1",
      "DELETE FROM unlock_keys WHERE device_id=?1 AND role=?2 AND NOT EXISTS (SELECT 1 FROM "
      "pairing_capability_grants WHERE device_id=?1 AND direction=?2 AND capability=21)"};
  static const Statements kCoding{
      "SELECT device_id,role,public_key,enrolled_at_ms,failures,paused_until_ms FROM coding_keys ORDER BY device_id",
      "INSERT INTO coding_keys (device_id,role,public_key,enrolled_at_ms,failures,paused_until_ms) VALUES "
      "(?1,?2,?3,?4,?5,?6) ON CONFLICT(device_id) DO UPDATE SET "
      "role=excluded.role,public_key=excluded.public_key,enrolled_at_ms=excluded.enrolled_at_ms,failures=excluded."
      "failures,paused_until_ms=excluded.paused_until_ms",
      "DELETE FROM coding_keys WHERE device_id=?1",
      "DELETE FROM coding_keys WHERE device_id=?1 AND role=?2 AND NOT EXISTS (SELECT 1 FROM "
      "pairing_capability_grants WHERE device_id=?1 AND direction=?2 AND capability=23)"};
  return f == KeyFamily::Unlock ? kUnlock : kCoding;
}

}  // namespace

StoreResult<std::vector<StoredEnrolledKey>> list_keys(Connection& conn, KeyFamily family) {
  auto st = BASE_TRY(conn.prepare(statements(family).list));
  std::vector<StoredEnrolledKey> out;
  while (BASE_TRY(st.step())) {
    auto text = BASE_TRY(st.column_text(0));
    int64_t role = BASE_TRY(st.column_int(1));
    auto key = BASE_TRY(st.column_blob(2));
    int64_t enrolled = BASE_TRY(st.column_int(3));
    int64_t failures = BASE_TRY(st.column_int(4));
    int64_t paused = BASE_TRY(st.column_int(5));
    auto device = protocol::parse_device_id(text);
    if (!device || (role != 0 && role != 1) || enrolled < 0 || failures < 0 || failures > 3 || paused < 0 ||
        key.size() != kEnrolledKeyBytes)
      return invalid_profile();
    out.push_back(StoredEnrolledKey{*device, role == 1, std::move(key), enrolled, static_cast<uint8_t>(failures), paused});
  }
  return out;
}

StoreResult<void> put_key(Connection& conn, KeyFamily family, const StoredEnrolledKey& k) {
  if (k.failures > 3 || k.public_key.size() != kEnrolledKeyBytes || k.enrolled_at_ms < 0 || k.paused_until_ms < 0)
    return invalid_profile();
  BASE_TRY(sql::run(conn, statements(family).put, device_id_text(k.device_id), k.role, k.public_key, k.enrolled_at_ms,
                    static_cast<int64_t>(k.failures), k.paused_until_ms));
  return {};
}

StoreResult<bool> delete_key(Connection& conn, KeyFamily family, const protocol::DeviceId& device) {
  return BASE_TRY(sql::run(conn, statements(family).remove, device_id_text(device))) > 0;
}

StoreResult<void> delete_if_ungranted(Connection& conn, KeyFamily family, std::string_view device_text, bool role) {
  BASE_TRY(sql::run(conn, statements(family).remove_ungranted, device_text, role));
  return {};
}

}  // namespace enrolled_key
}  // namespace korvane::storage
