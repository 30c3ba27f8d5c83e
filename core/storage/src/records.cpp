#include <korvane/storage/records.hpp>

namespace korvane::storage::records {

StoreResult<std::optional<base::Bytes>> get(Connection& conn, std::string_view key) {
  auto st = BASE_TRY(conn.prepare("SELECT value FROM records WHERE id = ?1"));
  BASE_TRY(st.bind_text(1, key));
  bool row = BASE_TRY(st.step());
  if (!row) return std::optional<base::Bytes>();
  return std::optional<base::Bytes>(BASE_TRY(st.column_blob(0)));
}

StoreResult<std::optional<base::SecretBytes>> get_secret(Connection& conn, std::string_view key) {
  auto st = BASE_TRY(conn.prepare("SELECT value FROM records WHERE id = ?1"));
  BASE_TRY(st.bind_text(1, key));
  bool row = BASE_TRY(st.step());
  if (!row) return std::optional<base::SecretBytes>();
  return std::optional<base::SecretBytes>(BASE_TRY(st.column_secret(0)));
}

StoreResult<void> put(Connection& conn, std::string_view key, base::ByteView value) {
  auto st = BASE_TRY(
      conn.prepare("INSERT INTO records(id, value) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET value = ?2"));
  BASE_TRY(st.bind_text(1, key));
  BASE_TRY(st.bind_blob(2, value));
  return st.run();
}

StoreResult<void> remove(Connection& conn, std::string_view key) {
  auto st = BASE_TRY(conn.prepare("DELETE FROM records WHERE id = ?1"));
  BASE_TRY(st.bind_text(1, key));
  return st.run();
}

StoreResult<void> insert_all(Connection& conn, const std::vector<std::pair<std::string, base::ByteView>>& pairs) {
  for (const auto& p : pairs)
    if (p.first.empty()) return base::unexpected(StorageError::InvalidRecord);
  return with_transaction(conn, "BEGIN DEFERRED", [&]() -> StoreResult<void> {
    for (const auto& [key, value] : pairs) {
      auto st = BASE_TRY(conn.prepare("INSERT INTO records (id, value) VALUES (?1, ?2)"));
      BASE_TRY(st.bind_text(1, key));
      BASE_TRY(st.bind_blob(2, value));
      BASE_TRY(st.run());
    }
    return {};
  });
}

StoreResult<void> upsert(Connection& conn, std::string_view key, base::ByteView value) {
  if (key.empty()) return base::unexpected(StorageError::InvalidRecord);
  return with_transaction(conn, "BEGIN DEFERRED", [&]() -> StoreResult<void> {
    auto st = BASE_TRY(conn.prepare(
        "INSERT INTO records (id, value) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET value = excluded.value"));
    BASE_TRY(st.bind_text(1, key));
    BASE_TRY(st.bind_blob(2, value));
    return st.run();
  });
}

}  // namespace korvane::storage::records

namespace korvane::storage::mls_checkpoint {
namespace {

constexpr size_t kMaxCheckpoint = 67108864;
constexpr size_t kMaxMetadata = 131072;

StoreResult<void> update_one(Connection& conn, std::string_view key, base::ByteView value) {
  auto st = BASE_TRY(conn.prepare("UPDATE records SET value = ?1 WHERE id = ?2"));
  BASE_TRY(st.bind_blob(1, value));
  BASE_TRY(st.bind_text(2, key));
  BASE_TRY(st.run());
  if (conn.changes() != 1) return base::unexpected(StorageError::Integrity);
  return {};
}

}  // namespace

StoreResult<void> save(Connection& conn, base::ByteView checkpoint) {
  if (checkpoint.empty() || checkpoint.size() > kMaxCheckpoint)
    return base::unexpected(StorageError::InvalidMlsBootstrap);
  return update_one(conn, "mls/provider-checkpoint/v1", checkpoint);
}

StoreResult<void> save_with_metadata(Connection& conn, base::ByteView checkpoint, base::ByteView metadata) {
  if (checkpoint.empty() || checkpoint.size() > kMaxCheckpoint || metadata.empty() || metadata.size() > kMaxMetadata)
    return base::unexpected(StorageError::InvalidMlsBootstrap);
  BASE_TRY(update_one(conn, "mls/provider-checkpoint/v1", checkpoint));
  return update_one(conn, "mls/bootstrap-metadata/v1", metadata);
}

}  // namespace korvane::storage::mls_checkpoint

namespace korvane::storage {
namespace {

constexpr std::string_view kServiceNames[kServiceKindCount] = {
    "messaging", "clipboard", "presence", "transfer", "groups", "pairing",         "speaker",
    "webcam",    "microphone", "mirror",  "hotspot",  "unlock", "lock", "coding_sessions"};
constexpr std::string_view kSwitchPrefix = "service.disabled.";

}  // namespace

std::string_view service_name(ServiceKind k) { return kServiceNames[static_cast<size_t>(k)]; }

namespace service_switch {

StoreResult<std::vector<ServiceKind>> list_disabled(Connection& conn) {
  auto st = BASE_TRY(conn.prepare("SELECT key FROM runtime_metadata WHERE key >= ?1 AND key < ?2 ORDER BY key"));
  BASE_TRY(st.bind_text(1, kSwitchPrefix));
  BASE_TRY(st.bind_text(2, std::string(kSwitchPrefix) + "\xF4\x8F\xBF\xBF"));
  std::vector<ServiceKind> out;
  while (BASE_TRY(st.step())) {
    auto key = BASE_TRY(st.column_text(0));
    if (key.size() <= kSwitchPrefix.size() || key.compare(0, kSwitchPrefix.size(), kSwitchPrefix) != 0) continue;
    std::string_view name = std::string_view(key).substr(kSwitchPrefix.size());
    for (int i = 0; i < kServiceKindCount; ++i)
      if (kServiceNames[i] == name) out.push_back(static_cast<ServiceKind>(i));
  }
  return out;
}

StoreResult<void> set_enabled(Connection& conn, ServiceKind kind, bool enabled) {
  auto st = BASE_TRY(conn.prepare(enabled ? "DELETE FROM runtime_metadata WHERE key = ?1"
                                          : "INSERT OR REPLACE INTO runtime_metadata(key, value) VALUES (?1, 0)"));
  BASE_TRY(st.bind_text(1, std::string(kSwitchPrefix) + std::string(service_name(kind))));
  return st.run();
}

}  // namespace service_switch
}  // namespace korvane::storage
