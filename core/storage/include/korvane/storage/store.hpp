// The encrypted store: opening "korvane-vault.db", keying it from the 32-byte storage secret,
// checking the cipher layer, applying the connection settings, migrating the schema and checking
// integrity. The result is one open connection that the storage thread then owns alone.
#pragma once

#include <korvane/storage/db.hpp>
#include <korvane/storage/error.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace korvane::storage {

inline constexpr std::string_view kDatabaseFileName = "korvane-vault.db";
inline constexpr int kSchemaVersion = 40;
inline constexpr int kBusyTimeoutMs = 5000;
// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX.
inline constexpr int kOpenFlags = 0x8006;
// HKDF info of the database key.
inline constexpr std::string_view kKeyInfo = "korvane/storage/sqlcipher/v1";
// Length of the key statement `PRAGMA key = "x'<64 hex>'";`.
inline constexpr size_t kKeyStatementLength = 83;

// Tells whether a stored application content record decodes to a capability update. The wire
// layer provides it; migration deletes capability_updates rows for which it answers false.
using CapabilityRecordCheck = std::function<bool(base::ByteView record)>;

struct OpenOptions {
  // When empty, migration keeps every stored capability update record as it is.
  CapabilityRecordCheck is_capability_update;
  // Test seam: runs inside the migration transaction just before its COMMIT; a failure it returns
  // is handled like a failing last step.
  std::function<StoreResult<void>(Connection&)> before_migration_commit;
};

class EncryptedStore {
 public:
  EncryptedStore() = default;
  EncryptedStore(Connection conn, std::string path) : conn_(std::move(conn)), path_(std::move(path)) {}
  EncryptedStore(EncryptedStore&&) noexcept = default;
  EncryptedStore& operator=(EncryptedStore&&) noexcept = default;

  Connection& connection() { return conn_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return conn_.is_open(); }
  void close() { conn_.close(); }

 private:
  Connection conn_;
  std::string path_;
};

// The whole opening sequence. On failure the partly opened connection is closed.
StoreResult<EncryptedStore> open_store(std::string_view data_dir, const base::SecretBytes& secret,
                                       const OpenOptions& options = {});

// Mode 0600 on the database file and each of its -wal, -shm and -journal files that exists.
StoreResult<void> restrict_file_modes(std::string_view db_path);
// Derives the database key (HKDF-SHA256, no salt, info kKeyInfo, 32 bytes) and hands it to
// SQLCipher in raw-key form. Every buffer that held the key or its statement is wiped.
StoreResult<void> apply_key(Connection& conn, const base::SecretBytes& secret);
// Writes the key statement for a 32-byte key into out (kKeyStatementLength bytes, then a NUL).
void format_key_statement(base::ByteView key, char (&out)[kKeyStatementLength + 1]);
// Confirms the connection is served by SQLCipher 4 or later over SQLite 3.37 or later.
StoreResult<void> require_cipher(Connection& conn);
// True for a "PRAGMA cipher_version" answer of major version 4 or later ("4.6.1 community").
bool cipher_version_acceptable(std::string_view version);
// cipher_memory_security, foreign_keys, WAL journal, secure_delete; then the busy timeout again.
StoreResult<void> configure(Connection& conn);
// Brings the schema to kSchemaVersion in one transaction, or refuses it.
StoreResult<void> migrate(Connection& conn, const OpenOptions& options = {});
// quick_check must answer "ok" and cipher_integrity_check must return no row.
StoreResult<void> integrity_check(Connection& conn);

// The SQLite and SQLCipher versions this program runs on.
std::string sqlite_library_version();

}  // namespace korvane::storage
