/*
 * Keeps byte values by text key in the records table and builds the MLS checkpoint store on top of
 * it. A checkpoint is one full value followed by numbered deltas: saving looks at the leading
 * bytes and either appends a delta or replaces the full value and drops the old deltas, and
 * load_deltas reads the chain back in order. The service switches use runtime_metadata instead,
 * where a row means that the service is off. The checkpoint functions open no transaction
 * themselves, so a caller that needs their statements to stand or fall together must hold one.
 */
#include <korvane/storage/records.hpp>

#include <algorithm>

namespace korvane::storage::records {

// A missing key is a successful result holding an empty optional; errors are kept for statements
// that fail.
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

// Replaces the value of an existing key. Unlike upsert, it neither rejects an empty key nor opens
// a transaction.
StoreResult<void> put(Connection& conn, std::string_view key, base::ByteView value) {
  auto st = BASE_TRY(
      conn.prepare("INSERT INTO records(id, value) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET value = ?2"));
  BASE_TRY(st.bind_text(1, key));
  BASE_TRY(st.bind_blob(2, value));
  return st.run();
}

// Removing an absent key succeeds, because a DELETE that matches no row is not an SQL error.
StoreResult<void> remove(Connection& conn, std::string_view key) {
  auto st = BASE_TRY(conn.prepare("DELETE FROM records WHERE id = ?1"));
  BASE_TRY(st.bind_text(1, key));
  return st.run();
}

StoreResult<void> insert_all(Connection& conn, const std::vector<std::pair<std::string, base::ByteView>>& pairs) {
  // All keys are checked before the transaction begins, so one empty key means that nothing is
  // written.
  for (const auto& p : pairs)
    if (p.first.empty()) return base::unexpected(StorageError::InvalidRecord);
  return with_transaction(conn, "BEGIN DEFERRED", [&]() -> StoreResult<void> {
    for (const auto& [key, value] : pairs) {
      // A plain INSERT: a key that is already stored, or that occurs twice in pairs, breaks the
      // primary key and ends the batch with an error.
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
constexpr std::string_view kCheckpointKey = "mls/provider-checkpoint/v1";
constexpr std::string_view kVersionKey = "mls/provider-checkpoint-version/v1";
// Followed by the version in 16 lower-case hex digits, so that key order is version order.
constexpr std::string_view kDeltaPrefix = "mls/provider-checkpoint-delta/v1/";
// '/' is 0x2F and '0' is 0x30, so "v10" sorts right after everything that begins with "v1/". The
// checkpoint and version keys fall outside this range, so deleting the range leaves them alone.
constexpr std::string_view kDeltaEnd = "mls/provider-checkpoint-delta/v10";  // just past every delta key
// Either magic fills bytes 0 to 7. A full checkpoint has its version at byte 8; a delta has the
// version it starts from at byte 8 and the one it leads to at byte 16. Hence the minimum sizes of
// 16 and 24 below.
constexpr uint8_t kFullMagic[8] = {'K', 'O', 'R', 'M', 'L', 'S', '3', 0};
constexpr uint8_t kDeltaMagic[8] = {'K', 'O', 'R', 'M', 'L', 'S', 'D', '1'};

bool starts_with(base::ByteView bytes, const uint8_t (&magic)[8]) {
  return bytes.size() >= 8 && std::equal(magic, magic + 8, bytes.begin());
}

uint64_t be64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

base::Bytes be64_bytes(uint64_t v) {
  base::Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[size_t(i)] = uint8_t(v);
  return out;
}

// The fixed width makes text order match number order: version 26 ends in 000000000000001a.
// Without the padding, 16 ("10") would sort before 2.
std::string delta_key(uint64_t version) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(kDeltaPrefix);
  for (int s = 60; s >= 0; s -= 4) key.push_back(kHex[(version >> s) & 0xf]);
  return key;
}

// Only replaces: the row must already exist. With no such row the UPDATE itself succeeds, so the
// change count is what turns that case into an Integrity error.
StoreResult<void> update_one(Connection& conn, std::string_view key, base::ByteView value) {
  auto st = BASE_TRY(conn.prepare("UPDATE records SET value = ?1 WHERE id = ?2"));
  BASE_TRY(st.bind_blob(1, value, Statement::Lifetime::Borrowed));
  BASE_TRY(st.bind_text(2, key, Statement::Lifetime::Borrowed));
  BASE_TRY(st.run());
  if (conn.changes() != 1) return base::unexpected(StorageError::Integrity);
  return {};
}

// The chain's version: the last delta's, else the full checkpoint's; none when it has none.
StoreResult<std::optional<uint64_t>> chain_version(Connection& conn) {
  // Descending key order puts the delta with the highest version first, so one row is enough.
  auto st = BASE_TRY(conn.prepare("SELECT value FROM records WHERE id >= ?1 AND id < ?2 ORDER BY id DESC LIMIT 1"));
  BASE_TRY(st.bind_text(1, kDeltaPrefix, Statement::Lifetime::Borrowed));
  BASE_TRY(st.bind_text(2, kDeltaEnd, Statement::Lifetime::Borrowed));
  if (BASE_TRY(st.step())) {
    auto delta = BASE_TRY(st.column_secret(0));
    if (delta.size() < 24) return base::unexpected(StorageError::InvalidMlsBootstrap);
    return std::optional<uint64_t>(be64(delta.data() + 16));
  }
  // With no deltas, the version row written by reset_chain speaks for the full checkpoint.
  auto version = BASE_TRY(records::get(conn, kVersionKey));
  if (!version) return std::optional<uint64_t>();
  if (version->size() != 8) return base::unexpected(StorageError::InvalidMlsBootstrap);
  return std::optional<uint64_t>(be64(version->data()));
}

StoreResult<void> append_delta(Connection& conn, base::ByteView delta) {
  if (delta.size() < 24) return base::unexpected(StorageError::InvalidMlsBootstrap);
  uint64_t from = be64(delta.data() + 8), to = be64(delta.data() + 16);
  auto current = BASE_TRY(chain_version(conn));
  // A delta must start exactly where the chain ends and advance it by one. At version 5 only 5 to
  // 6 is accepted; 4 to 5 and 5 to 7 are refused, and so is any delta when the chain has no
  // version.
  if (!current || *current != from || to != from + 1) return base::unexpected(StorageError::InvalidMlsBootstrap);
  const std::string key = delta_key(to);
  auto st = BASE_TRY(conn.prepare("INSERT INTO records (id, value) VALUES (?1, ?2)"));
  BASE_TRY(st.bind_text(1, key, Statement::Lifetime::Borrowed));
  BASE_TRY(st.bind_blob(2, delta, Statement::Lifetime::Borrowed));
  return st.run();
}

// Anything without the delta magic counts as a full checkpoint, whether or not it carries the full
// magic.
StoreResult<void> write(Connection& conn, base::ByteView checkpoint) {
  if (starts_with(checkpoint, kDeltaMagic)) return append_delta(conn, checkpoint);
  BASE_TRY(update_one(conn, kCheckpointKey, checkpoint));
  return reset_chain(conn, checkpoint);
}

}  // namespace

// Starts a new chain on the given full checkpoint. Old deltas must go, as chain_version would
// otherwise still report the last of them. After a checkpoint of version 7, the next delta
// accepted is 7 to 8.
StoreResult<void> reset_chain(Connection& conn, base::ByteView checkpoint) {
  auto st = BASE_TRY(conn.prepare("DELETE FROM records WHERE id >= ?1 AND id < ?2"));
  BASE_TRY(st.bind_text(1, kDeltaPrefix, Statement::Lifetime::Borrowed));
  BASE_TRY(st.bind_text(2, kDeltaEnd, Statement::Lifetime::Borrowed));
  BASE_TRY(st.run());
  if (starts_with(checkpoint, kFullMagic) && checkpoint.size() >= 16) {
    const auto version = be64_bytes(be64(checkpoint.data() + 8));
    auto put = BASE_TRY(
        conn.prepare("INSERT INTO records(id, value) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET value = ?2"));
    BASE_TRY(put.bind_text(1, kVersionKey, Statement::Lifetime::Borrowed));
    BASE_TRY(put.bind_blob(2, version, Statement::Lifetime::Borrowed));
    return put.run();
  }
  // This checkpoint states no version, so a stale one must not remain: without the row,
  // append_delta refuses deltas until a versioned checkpoint is saved.
  return records::remove(conn, kVersionKey);
}

StoreResult<std::vector<base::SecretBytes>> load_deltas(Connection& conn) {
  auto st = BASE_TRY(conn.prepare("SELECT value FROM records WHERE id >= ?1 AND id < ?2 ORDER BY id"));
  BASE_TRY(st.bind_text(1, kDeltaPrefix, Statement::Lifetime::Borrowed));
  BASE_TRY(st.bind_text(2, kDeltaEnd, Statement::Lifetime::Borrowed));
  std::vector<base::SecretBytes> out;
  while (BASE_TRY(st.step())) out.push_back(BASE_TRY(st.column_secret(0)));
  return out;
}

StoreResult<void> save(Connection& conn, base::ByteView checkpoint) {
  if (checkpoint.empty() || checkpoint.size() > kMaxCheckpoint)
    return base::unexpected(StorageError::InvalidMlsBootstrap);
  return write(conn, checkpoint);
}

StoreResult<void> save_with_metadata(Connection& conn, base::ByteView checkpoint, base::ByteView metadata) {
  // Both sizes are checked before the first write, so bad metadata cannot leave a new checkpoint
  // beside the old metadata.
  if (checkpoint.empty() || checkpoint.size() > kMaxCheckpoint || metadata.empty() || metadata.size() > kMaxMetadata)
    return base::unexpected(StorageError::InvalidMlsBootstrap);
  BASE_TRY(write(conn, checkpoint));
  return update_one(conn, "mls/bootstrap-metadata/v1", metadata);
}

}  // namespace korvane::storage::mls_checkpoint

namespace korvane::storage {
namespace {

// Indexed by the numeric value of ServiceKind, so the order must follow the enum. The names are
// also part of the stored switch keys: after a rename, existing rows no longer match.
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
  // The suffix is U+10FFFF in UTF-8, the highest code point, which places the bound after the
  // prefix followed by any service name.
  BASE_TRY(st.bind_text(2, std::string(kSwitchPrefix) + "\xF4\x8F\xBF\xBF"));
  std::vector<ServiceKind> out;
  while (BASE_TRY(st.step())) {
    auto key = BASE_TRY(st.column_text(0));
    // The range includes the bare prefix itself, which names no service.
    if (key.size() <= kSwitchPrefix.size() || key.compare(0, kSwitchPrefix.size(), kSwitchPrefix) != 0) continue;
    std::string_view name = std::string_view(key).substr(kSwitchPrefix.size());
    // A name that is not in the table is skipped without an error. Results follow key order, not
    // enum order, so clipboard comes before messaging.
    for (int i = 0; i < kServiceKindCount; ++i)
      if (kServiceNames[i] == name) out.push_back(static_cast<ServiceKind>(i));
  }
  return out;
}

// The row's presence is the state and its value of 0 is never read. Repeating a call changes
// nothing further.
StoreResult<void> set_enabled(Connection& conn, ServiceKind kind, bool enabled) {
  auto st = BASE_TRY(conn.prepare(enabled ? "DELETE FROM runtime_metadata WHERE key = ?1"
                                          : "INSERT OR REPLACE INTO runtime_metadata(key, value) VALUES (?1, 0)"));
  BASE_TRY(st.bind_text(1, std::string(kSwitchPrefix) + std::string(service_name(kind))));
  return st.run();
}

}  // namespace service_switch
}  // namespace korvane::storage
