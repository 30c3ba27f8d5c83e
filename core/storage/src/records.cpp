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
