/*
 * Hands out an encrypted database only after a fixed chain of steps has passed on one connection:
 * file modes, key, cipher check, settings, migration, integrity check. The order matters:
 * SQLCipher needs the key before the first page is read, and the cipher check comes before the
 * settings and the migration write to the file. The first failing step ends the chain, and its
 * error is what the caller gets.
 */
#include <korvane/storage/store.hpp>

#include <crypto/crypto.hpp>

#include <sqlcipher/sqlite3.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace korvane::storage {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Adds a slash only where one is needed: "/a" and "/a/" both give "/a/name", and an empty dir
// gives the bare name, a relative path.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

std::string sqlite_library_version() { return sqlite3_libversion(); }

StoreResult<void> restrict_file_modes(std::string_view db_path) {
  // Side files exist only in some journal states, so a name that stat does not find is skipped.
  // SQLite gives a -wal or -shm file it creates later the mode of the main file.
  static constexpr std::string_view kSuffixes[] = {"", "-wal", "-shm", "-journal"};
  for (auto suffix : kSuffixes) {
    std::string p(db_path);
    p += suffix;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    int rc;
    do {
      rc = ::chmod(p.c_str(), 0600);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::unexpected(StorageError::Io);
  }
  return {};
}

// Writes 16 + 64 + 3 = 83 characters and a terminator; key must hold at least 32 bytes. A byte
// 0x3f becomes "3f". SQLCipher takes 64 hex digits in x'...' as the raw key and skips its
// passphrase derivation.
void format_key_statement(base::ByteView key, char (&out)[kKeyStatementLength + 1]) {
  static constexpr char kHead[] = "PRAGMA key = \"x'";  // 16 characters
  size_t n = 0;
  for (size_t i = 0; i + 1 < sizeof kHead; ++i) out[n++] = kHead[i];
  for (uint8_t b : key.first(32)) {
    out[n++] = kHexDigits[b >> 4];
    out[n++] = kHexDigits[b & 0x0f];
  }
  out[n++] = '\'';
  out[n++] = '"';
  out[n++] = ';';
  out[n] = '\0';
}

StoreResult<void> apply_key(Connection& conn, const base::SecretBytes& secret) {
  if (secret.size() != 32) return base::unexpected(StorageError::KeyDerivation);
  // SQLCipher wipes the memory it frees only with memory security on; switch it on before the key
  // statement passes through SQLite's heap.
  if (auto r = conn.exec("PRAGMA cipher_log_level = NONE;PRAGMA cipher_memory_security = ON;"); !r) return r;
  // The database key depends on kKeyInfo as well as the secret: changing either gives another key,
  // and existing databases no longer open.
  auto key = crypto::hkdf({}, secret.view(), base::as_bytes(kKeyInfo), 32);
  if (!key || key->size() != 32) return base::unexpected(StorageError::KeyDerivation);
  char text[kKeyStatementLength + 1];
  format_key_statement(key->view(), text);
  key->clear();
  // The result is held so that the text is wiped before a failure is returned too.
  auto r = conn.exec_secret(text);
  base::secure_wipe(text, sizeof text);
  return r;
}

// Reads the leading number only: "4.5.6" gives 4 and passes, "3.4.1" fails, and text without a
// leading digit fails through i == 0. The four-digit cap keeps major from overflowing.
bool cipher_version_acceptable(std::string_view version) {
  int major = 0;
  size_t i = 0;
  while (i < version.size() && i < 4 && version[i] >= '0' && version[i] <= '9') major = major * 10 + (version[i++] - '0');
  return i > 0 && major >= 4;
}

StoreResult<void> require_cipher(Connection& conn) {
  // STRICT tables need SQLite 3.37; SQLCipher 3.x (bookworm's own) sits on far older releases.
  if (sqlite3_libversion_number() < 3037000) return base::unexpected(StorageError::CipherUnavailable);
  auto version = query_text(conn, "PRAGMA cipher_version");
  if (!version || !cipher_version_acceptable(*version)) return base::unexpected(StorageError::CipherUnavailable);
  return {};
}

StoreResult<void> configure(Connection& conn) {
  BASE_TRY(conn.exec(
      "PRAGMA cipher_memory_security = ON;PRAGMA foreign_keys = ON;PRAGMA journal_mode = WAL;"
      "PRAGMA secure_delete = ON;"));
  return conn.set_busy_timeout(kBusyTimeoutMs);
}

StoreResult<void> integrity_check(Connection& conn) {
  {
    auto st = BASE_TRY(conn.prepare("PRAGMA quick_check"));
    bool row = BASE_TRY(st.step());
    if (!row) return base::unexpected(StorageError::Database);
    auto text = st.column_text(0);
    if (!text || *text != "ok") return base::unexpected(StorageError::Integrity);
  }
  // Works the other way round from quick_check: a row here reports a problem, and no row means
  // that the page checks passed.
  auto st = BASE_TRY(conn.prepare("PRAGMA cipher_integrity_check"));
  bool row = BASE_TRY(st.step());
  if (row) return base::unexpected(StorageError::Integrity);
  return {};
}

StoreResult<EncryptedStore> open_store(std::string_view data_dir, const base::SecretBytes& secret,
                                       const OpenOptions& options) {
  std::string path = join_path(data_dir, kDatabaseFileName);
  auto conn = BASE_TRY(Connection::open(path, kOpenFlags, kBusyTimeoutMs));
  // Each step's failure drops conn, which closes the partly opened database.
  BASE_TRY(restrict_file_modes(path));
  BASE_TRY(apply_key(conn, secret));
  BASE_TRY(require_cipher(conn));
  BASE_TRY(configure(conn));
  BASE_TRY(migrate(conn, options));
  BASE_TRY(integrity_check(conn));
  return EncryptedStore(std::move(conn), std::move(path));
}

}  // namespace korvane::storage
