/*
 * Keeps both sides of a file transfer in SQL tables: offers with their recipients for sending,
 * receipts with their received chunks for receiving. An offer is stored, given recipients, served
 * while it is live, and released once it is withdrawn, expired or settled by its whole recipient
 * list. A receipt is created in state 1, the active state, gathers chunks there, and is deleted
 * some time after it has left that state. Sizes and times are unsigned in memory but signed in the
 * tables, so they are range-checked on the way in and again on the way out. The transactions use
 * BEGIN IMMEDIATE, which takes SQLite's write lock up front, so no other connection can change
 * what they read before they write.
 */
#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/transfer.hpp>

#include "sql.hpp"

#include <algorithm>

namespace korvane::storage::transfer {
namespace {

using protocol::device_id_text;

constexpr uint64_t kSignedMax = static_cast<uint64_t>(INT64_MAX);
// Serves both for input that a signed column cannot hold and for stored values that do not decode.
base::Unexpected<StorageError> invalid() { return base::unexpected(StorageError::InvalidTransfer); }

bool fits(uint64_t v) { return v <= kSignedMax; }
// For values that have passed fits, or are capped: anything above INT64_MAX would turn negative
// and then be refused by read_unsigned.
int64_t s(uint64_t v) { return static_cast<int64_t>(v); }

// Inverse of join_chunk_hashes: 64 bytes give two hashes, an empty blob gives none, and 33 bytes
// are refused because the hash boundaries would be unknown.
StoreResult<std::vector<ChunkHash>> split_hashes(const base::Bytes& blob) {
  if (blob.size() % 32 != 0) return invalid();
  std::vector<ChunkHash> out(blob.size() / 32);
  for (size_t i = 0; i < out.size(); ++i) std::copy_n(blob.begin() + static_cast<long>(i * 32), 32, out[i].begin());
  return out;
}

StoreResult<uint64_t> read_unsigned(const Statement& st, int i) {
  int64_t v = BASE_TRY(st.column_int(i));
  if (v < 0) return invalid();
  return static_cast<uint64_t>(v);
}

// The range check comes before the cast, which would otherwise wrap: 4294967296 would read as 0.
StoreResult<uint32_t> read_u32(const Statement& st, int i) {
  int64_t v = BASE_TRY(st.column_int(i));
  if (v < 0 || v > 4294967295LL) return invalid();
  return static_cast<uint32_t>(v);
}

StoreResult<base::Uuid> read_id(const Statement& st, int i) {
  auto b = BASE_TRY(st.column_blob(i));
  if (b.size() != 16) return invalid();
  base::Uuid id;
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

// The order is a contract: get_receipt reads these columns by position, 0 to 13, and the VALUES
// list in create_receipt follows the same order. A new or moved column has to be changed in all
// three places.
constexpr std::string_view kReceiptColumns =
    "origin_device_id, file_name, size_bytes, chunk_bytes, chunk_hashes, wrapped_transfer_key, partial_path, "
    "final_path, state, verified_bytes, started_at_ms, updated_at_ms, expires_at_ms, clipboard";

// Collects the ids first and loads each receipt afterwards, so the listing statement is released
// before get_receipt prepares its own. The order of the ids is kept, and a receipt that is gone by
// the time it is loaded is left out. where_order must not use parameters of its own, since ?1 is
// the limit.
StoreResult<std::vector<StoredFileReceipt>> list_receipts(Connection& conn, std::string_view where_order,
                                                          uint64_t limit) {
  // SQLite takes a negative LIMIT as no limit, so a huge value is cut to INT64_MAX instead of
  // wrapping below zero.
  int64_t capped = s(std::min(limit, kSignedMax));
  std::vector<base::Uuid> ids;
  {
    auto st = BASE_TRY(sql::prepare(conn, "SELECT transfer_id FROM file_receipts " + std::string(where_order) +
                                              " LIMIT ?1",
                                    capped));
    while (BASE_TRY(st.step())) ids.push_back(BASE_TRY(read_id(st, 0)));
  }
  std::vector<StoredFileReceipt> out;
  for (const auto& id : ids)
    if (auto r = BASE_TRY(get_receipt(conn, id))) out.push_back(std::move(*r));
  return out;
}

}  // namespace

base::Bytes join_chunk_hashes(const std::vector<ChunkHash>& hashes) {
  base::Bytes out;
  out.reserve(hashes.size() * 32);
  for (const auto& h : hashes) out.insert(out.end(), h.begin(), h.end());
  return out;
}

StoreResult<void> put_offer(Connection& conn, const StoredFileOffer& o) {
  if (!fits(o.size_bytes) || !fits(o.offered_at_ms) || !fits(o.expires_at_ms)) return invalid();
  // Parameters ?12 to ?15 get no argument, and SQLite reads an unbound parameter as NULL. An offer
  // without a source therefore has NULL in the four source columns, even when it replaces one that
  // had them. This relies on cached statements coming back unbound.
  BASE_TRY(sql::run(conn,
                    "INSERT OR REPLACE INTO file_offers (transfer_id, file_name, size_bytes, chunk_bytes, "
                    "chunk_hashes, wrapped_transfer_key, source_path, offered_at_ms, expires_at_ms, withdrawn, "
                    "clipboard, source_device, source_inode, source_size, source_mtime_ns) VALUES (?1, ?2, ?3, ?4, "
                    "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                    o.transfer_id, o.file_name, s(o.size_bytes), static_cast<int64_t>(o.chunk_bytes),
                    join_chunk_hashes(o.chunk_hashes), o.wrapped_transfer_key, o.source_path, s(o.offered_at_ms),
                    s(o.expires_at_ms), o.withdrawn, o.clipboard));
  if (o.source) {
    // Device and inode numbers use all 64 bits: they are kept as the same bits in a signed column.
    if (!fits(o.source->size)) return invalid();
    BASE_TRY(sql::run(conn,
                      "UPDATE file_offers SET source_device = ?2, source_inode = ?3, source_size = ?4, "
                      "source_mtime_ns = ?5 WHERE transfer_id = ?1",
                      o.transfer_id, static_cast<int64_t>(o.source->device), static_cast<int64_t>(o.source->inode),
                      s(o.source->size), o.source->mtime_ns));
  }
  return {};
}

// Gives an empty optional when no row matches; a row that exists but does not decode is an error
// instead. The column numbers follow the SELECT list, so the two have to change together.
StoreResult<std::optional<StoredFileOffer>> get_offer(Connection& conn, const base::Uuid& transfer_id) {
  auto st = BASE_TRY(sql::prepare(conn,
                                  "SELECT file_name, size_bytes, chunk_bytes, chunk_hashes, wrapped_transfer_key, "
                                  "source_path, offered_at_ms, expires_at_ms, withdrawn, clipboard, source_device, "
                                  "source_inode, source_size, source_mtime_ns FROM file_offers WHERE transfer_id = ?1",
                                  transfer_id));
  if (!BASE_TRY(st.step())) return std::optional<StoredFileOffer>();
  StoredFileOffer o;
  o.transfer_id = transfer_id;
  o.file_name = BASE_TRY(st.column_text(0));
  o.size_bytes = BASE_TRY(read_unsigned(st, 1));
  o.chunk_bytes = BASE_TRY(read_u32(st, 2));
  o.chunk_hashes = BASE_TRY(split_hashes(BASE_TRY(st.column_blob(3))));
  o.wrapped_transfer_key = BASE_TRY(st.column_blob(4));
  o.source_path = BASE_TRY(st.column_text(5));
  o.offered_at_ms = BASE_TRY(read_unsigned(st, 6));
  o.expires_at_ms = BASE_TRY(read_unsigned(st, 7));
  o.withdrawn = BASE_TRY(st.column_int(8)) == 1;
  o.clipboard = BASE_TRY(st.column_int(9)) == 1;
  // The four source columns are filled by one UPDATE in put_offer, so testing the first is enough
  // to tell whether a source was stored.
  if (!st.column_is_null(10)) {
    OfferSource src;
    // Plain casts instead of read_unsigned, as a negative value is valid here: a device number
    // with all 64 bits set is stored as -1 and the cast gives the same bits back.
    src.device = static_cast<uint64_t>(BASE_TRY(st.column_int(10)));
    src.inode = static_cast<uint64_t>(BASE_TRY(st.column_int(11)));
    src.size = BASE_TRY(read_unsigned(st, 12));
    src.mtime_ns = BASE_TRY(st.column_int(13));
    o.source = src;
  }
  return std::optional<StoredFileOffer>(std::move(o));
}

// The test on withdrawn = 0 makes the result mean "withdrawn by this call": a repeated call, like
// an unknown id, changes no row and returns false.
StoreResult<bool> withdraw_offer(Connection& conn, const base::Uuid& transfer_id) {
  return BASE_TRY(sql::run(conn, "UPDATE file_offers SET withdrawn = 1 WHERE transfer_id = ?1 AND withdrawn = 0",
                           transfer_id)) == 1;
}

StoreResult<void> add_offer_recipients(Connection& conn, const base::Uuid& transfer_id,
                                       const std::vector<protocol::DeviceId>& devices) {
  // One transaction for the whole list, so a failure part way adds no recipient. A device already
  // listed, or given twice, is ignored and its row stays as it is, including a settled mark.
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<void> {
    for (const auto& d : devices)
      BASE_TRY(sql::run(conn, "INSERT OR IGNORE INTO file_offer_recipients (transfer_id, device_id) VALUES (?1, ?2)",
                        transfer_id, device_id_text(d)));
    return {};
  });
}

// Returns true only for the call that changes the mark from 0 to 1; a device that is not a
// recipient, or has already settled, gives false.
StoreResult<bool> settle_recipient(Connection& conn, const base::Uuid& transfer_id, const protocol::DeviceId& device) {
  return BASE_TRY(sql::run(conn,
                           "UPDATE file_offer_recipients SET settled = 1 WHERE transfer_id = ?1 AND device_id = ?2 AND "
                           "settled = 0",
                           transfer_id, device_id_text(device))) == 1;
}

StoreResult<bool> may_serve_offer(Connection& conn, const base::Uuid& transfer_id, const protocol::DeviceId& device,
                                  uint64_t now_ms) {
  // Never by default: the offer must be live and name the device as a recipient still pulling it.
  if (!fits(now_ms)) return invalid();
  // The device is matched by its text form, the same one add_offer_recipients stores. Expiry is
  // exclusive: with expires_at_ms 1000, the offer is served at 999 but not at 1000, which is also
  // the first moment release_finished_offers picks it up.
  return sql::exists(conn,
                     "SELECT 1 FROM file_offers o JOIN file_offer_recipients r ON r.transfer_id = o.transfer_id WHERE "
                     "o.transfer_id = ?1 AND o.withdrawn = 0 AND o.expires_at_ms > ?3 AND r.device_id = ?2 AND "
                     "r.settled = 0",
                     transfer_id, device_id_text(device), s(now_ms));
}

// Deletes offers that are withdrawn, expired or settled by all their recipients, at most limit in
// one call. An offer with no recipients does not count as settled, so one that has not been given
// its recipients yet stays until it is withdrawn or expires.
StoreResult<std::vector<ReleasedOffer>> release_finished_offers(Connection& conn, uint64_t now_ms, uint64_t limit) {
  if (!fits(now_ms) || !fits(limit)) return invalid();
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<std::vector<ReleasedOffer>> {
    // The rows are copied out and the statement is released before the deletes start, so the scan
    // does not run over a table that is changing.
    std::vector<std::pair<base::Bytes, std::string>> rows;
    {
      auto st = BASE_TRY(sql::prepare(
          conn,
          "SELECT transfer_id, source_path FROM file_offers o WHERE withdrawn = 1 OR expires_at_ms <= ?1 OR (EXISTS "
          "(SELECT 1 FROM file_offer_recipients r WHERE r.transfer_id = o.transfer_id) AND NOT EXISTS (SELECT 1 FROM "
          "file_offer_recipients r WHERE r.transfer_id = o.transfer_id AND r.settled = 0)) LIMIT ?2",
          s(now_ms), s(limit)));
      while (BASE_TRY(st.step())) rows.emplace_back(BASE_TRY(st.column_blob(0)), BASE_TRY(st.column_text(1)));
    }
    std::vector<ReleasedOffer> out;
    for (auto& [id, path] : rows) {
      BASE_TRY(sql::run(conn, "DELETE FROM file_offers WHERE transfer_id = ?1", id));
      // Asked after the delete, so that the offer does not count itself. If two offers in the
      // batch share a path, the first still finds the second and returns no path; the second finds
      // none and returns it. The path is thus reported once, with the last offer that used it.
      bool still_used = BASE_TRY(sql::exists(conn, "SELECT 1 FROM file_offers WHERE source_path = ?1", path));
      // A wrong id length fails the whole call, and the rollback brings back the rows already
      // deleted.
      if (id.size() != 16) return invalid();
      ReleasedOffer r;
      std::copy(id.begin(), id.end(), r.transfer_id.begin());
      if (!still_used) r.source_path = std::move(path);
      out.push_back(std::move(r));
    }
    return out;
  });
}

// Lists live offers that still have an unsettled recipient, oldest first, with transfer_id
// deciding between equal times so that the order is stable. Settled recipients are left out of
// each entry.
StoreResult<std::vector<UnsettledOffer>> list_unsettled_offers(Connection& conn, uint64_t now_ms, uint64_t limit) {
  if (!fits(now_ms) || !fits(limit)) return invalid();
  std::vector<base::Uuid> ids;
  {
    auto st = BASE_TRY(sql::prepare(
        conn,
        "SELECT transfer_id FROM file_offers o WHERE withdrawn = 0 AND expires_at_ms > ?1 AND EXISTS (SELECT 1 FROM "
        "file_offer_recipients r WHERE r.transfer_id = o.transfer_id AND r.settled = 0) ORDER BY offered_at_ms, "
        "transfer_id LIMIT ?2",
        s(now_ms), s(limit)));
    while (BASE_TRY(st.step())) ids.push_back(BASE_TRY(read_id(st, 0)));
  }
  std::vector<UnsettledOffer> out;
  for (const auto& id : ids) {
    auto o = BASE_TRY(get_offer(conn, id));
    // The reads do not share a transaction, so an offer deleted since its id was listed ends the
    // call with MissingRecord.
    if (!o) return base::unexpected(StorageError::MissingRecord);
    UnsettledOffer u{std::move(*o), {}};
    auto st = BASE_TRY(sql::prepare(
        conn, "SELECT device_id FROM file_offer_recipients WHERE transfer_id = ?1 AND settled = 0 ORDER BY device_id",
        id));
    while (BASE_TRY(st.step())) {
      auto device = protocol::parse_device_id(BASE_TRY(st.column_text(0)));
      // One stored device id that does not parse fails the whole listing; the recipient is not
      // silently dropped.
      if (!device) return invalid();
      u.recipients.push_back(*device);
    }
    out.push_back(std::move(u));
  }
  return out;
}

StoreResult<std::optional<StoredFileReceipt>> get_receipt(Connection& conn, const base::Uuid& transfer_id) {
  auto st = BASE_TRY(sql::prepare(
      conn, "SELECT " + std::string(kReceiptColumns) + " FROM file_receipts WHERE transfer_id = ?1", transfer_id));
  if (!BASE_TRY(st.step())) return std::optional<StoredFileReceipt>();
  StoredFileReceipt r;
  r.transfer_id = transfer_id;
  auto origin = protocol::parse_device_id(BASE_TRY(st.column_text(0)));
  if (!origin) return invalid();
  r.origin_device_id = *origin;
  r.file_name = BASE_TRY(st.column_text(1));
  r.size_bytes = BASE_TRY(read_unsigned(st, 2));
  r.chunk_bytes = BASE_TRY(read_u32(st, 3));
  r.chunk_hashes = BASE_TRY(split_hashes(BASE_TRY(st.column_blob(4))));
  r.wrapped_transfer_key = BASE_TRY(st.column_blob(5));
  r.partial_path = BASE_TRY(st.column_text(6));
  r.final_path = BASE_TRY(st.column_text(7));
  int64_t state = BASE_TRY(st.column_int(8));
  // Checked before the cast, so that no number outside 1 to 4 becomes a FileReceiptState.
  if (state < 1 || state > 4) return invalid();
  r.state = static_cast<FileReceiptState>(state);
  r.verified_bytes = BASE_TRY(read_unsigned(st, 9));
  r.started_at_ms = BASE_TRY(read_unsigned(st, 10));
  r.updated_at_ms = BASE_TRY(read_unsigned(st, 11));
  r.expires_at_ms = BASE_TRY(read_unsigned(st, 12));
  r.clipboard = BASE_TRY(st.column_int(13)) == 1;
  return std::optional<StoredFileReceipt>(std::move(r));
}

// Creates the receipt, or returns the one already stored under this id unchanged. Callers should
// go on with the returned value: for a repeated transfer_id its paths, state and progress may
// differ from those in r.
StoreResult<StoredFileReceipt> create_receipt(Connection& conn, const StoredFileReceipt& r) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<StoredFileReceipt> {
    if (!BASE_TRY(sql::exists(conn, "SELECT state FROM file_receipts WHERE transfer_id = ?1", r.transfer_id))) {
      if (!fits(r.size_bytes) || !fits(r.started_at_ms) || !fits(r.expires_at_ms)) return invalid();
      // State 1 and zero verified bytes are written as constants, so r.state and r.verified_bytes
      // are not used. ?10 appears twice: started_at_ms is also the first updated_at_ms.
      BASE_TRY(sql::run(conn,
                        "INSERT INTO file_receipts (transfer_id, " + std::string(kReceiptColumns) +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, 0, ?10, ?10, ?11, ?12)",
                        r.transfer_id, device_id_text(r.origin_device_id), r.file_name, s(r.size_bytes),
                        static_cast<int64_t>(r.chunk_bytes), join_chunk_hashes(r.chunk_hashes),
                        r.wrapped_transfer_key, r.partial_path, r.final_path, s(r.started_at_ms), s(r.expires_at_ms),
                        r.clipboard));
    }
    // Read back before the commit, so a failure here leaves nothing behind.
    auto stored = BASE_TRY(get_receipt(conn, r.transfer_id));
    if (!stored) return base::unexpected(StorageError::MissingRecord);
    return std::move(*stored);
  });
}

// Counts a chunk once, however often it is reported. With chunk 0 of 4096 bytes reported twice,
// the first call adds 4096 and returns true, and the second changes nothing and returns false.
StoreResult<bool> record_chunk(Connection& conn, const base::Uuid& transfer_id, uint32_t chunk_index, uint64_t bytes,
                               uint64_t now_ms) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    int64_t inserted = BASE_TRY(sql::run(conn,
                                         "INSERT INTO file_receipt_chunks (transfer_id, chunk_index) VALUES (?1, ?2) "
                                         "ON CONFLICT(transfer_id, chunk_index) DO NOTHING",
                                         transfer_id, static_cast<int64_t>(chunk_index)));
    // The inserted row decides whether the bytes are added. Without this test a repeated chunk
    // would raise verified_bytes again.
    if (inserted == 0) return false;
    // Failing after the insert is fine here: the rollback removes the chunk row, so the chunk can
    // be recorded again.
    if (!fits(bytes) || !fits(now_ms)) return invalid();
    BASE_TRY(sql::run(conn,
                      "UPDATE file_receipts SET verified_bytes = verified_bytes + ?2, updated_at_ms = ?3 WHERE "
                      "transfer_id = ?1",
                      transfer_id, s(bytes), s(now_ms)));
    return true;
  });
}

StoreResult<std::vector<uint32_t>> list_received_chunks(Connection& conn, const base::Uuid& transfer_id) {
  auto st = BASE_TRY(sql::prepare(
      conn, "SELECT chunk_index FROM file_receipt_chunks WHERE transfer_id = ?1 ORDER BY chunk_index", transfer_id));
  std::vector<uint32_t> out;
  while (BASE_TRY(st.step())) out.push_back(BASE_TRY(read_u32(st, 0)));
  return out;
}

// Moves a receipt out of the active state. The test on state = 1 lets only the first such change
// through: a later call returns false and leaves state, time and path alone, as does an unknown
// id.
StoreResult<bool> set_receipt_state(Connection& conn, const base::Uuid& transfer_id, FileReceiptState state,
                                    uint64_t now_ms, const std::optional<std::string>& final_path) {
  // An empty path is refused because coalesce replaces only NULL: it would overwrite the stored
  // path. Passing no path binds NULL and keeps the stored one.
  if (!fits(now_ms) || (final_path && final_path->empty())) return invalid();
  return BASE_TRY(sql::run(conn,
                           "UPDATE file_receipts SET state = ?2, updated_at_ms = ?3, final_path = coalesce(?4, "
                           "final_path) WHERE transfer_id = ?1 AND state = 1",
                           transfer_id, static_cast<int64_t>(state), s(now_ms), final_path)) == 1;
}

// Returns the partial path the receipt held, or nothing when there was no such receipt. The path
// is read in the same transaction as the delete, since it cannot be looked up afterwards.
StoreResult<std::optional<std::string>> delete_receipt(Connection& conn, const base::Uuid& transfer_id) {
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<std::optional<std::string>> {
    std::optional<std::string> path;
    {
      auto st = BASE_TRY(sql::prepare(conn, "SELECT partial_path FROM file_receipts WHERE transfer_id = ?1", transfer_id));
      if (BASE_TRY(st.step())) path = BASE_TRY(st.column_text(0));
    }
    BASE_TRY(sql::run(conn, "DELETE FROM file_receipts WHERE transfer_id = ?1", transfer_id));
    return path;
  });
}

// Tests the state and deletes in one statement, so the state cannot change in between. False means
// either that no receipt exists or that it is in the state to keep.
StoreResult<bool> delete_receipt_unless_state(Connection& conn, const base::Uuid& transfer_id, FileReceiptState keep) {
  return BASE_TRY(sql::run(conn, "DELETE FROM file_receipts WHERE transfer_id = ?1 AND state != ?2", transfer_id,
                           static_cast<int64_t>(keep))) == 1;
}

StoreResult<std::vector<StoredFileReceipt>> list_active_receipts(Connection& conn, uint64_t limit) {
  return list_receipts(conn, "WHERE state = 1 ORDER BY started_at_ms, transfer_id", limit);
}

// Takes receipts in every state, newest start first.
StoreResult<std::vector<StoredFileReceipt>> list_recent_receipts(Connection& conn, uint64_t limit) {
  return list_receipts(conn, "ORDER BY started_at_ms DESC, transfer_id", limit);
}

// States 3 and 4, latest change first; expire_receipts puts receipts into state 4.
StoreResult<std::vector<StoredFileReceipt>> list_ended_receipts(Connection& conn, uint64_t limit) {
  return list_receipts(conn, "WHERE state IN (3, 4) ORDER BY updated_at_ms DESC, transfer_id", limit);
}

// Active receipts past their expiry that still miss a chunk (chunk_bytes is never 0).
constexpr std::string_view kExpiring =
    "state = 1 AND expires_at_ms < ?1 AND (SELECT count(*) FROM file_receipt_chunks c WHERE c.transfer_id = "
    "file_receipts.transfer_id AND c.chunk_index < (size_bytes + chunk_bytes - 1) / chunk_bytes) < "
    "(size_bytes + chunk_bytes - 1) / chunk_bytes";

// Fails overdue receipts, then deletes those that ended long ago, and returns both groups with
// their partial paths. A size of 10 with chunks of 4 needs (10 + 3) / 4 = 3 chunks: holding two,
// the receipt fails once its expiry has passed; holding all three, it stays active however late it
// is. A size of 0 needs no chunks, so it does not expire here.
StoreResult<std::vector<ExpiredReceipt>> expire_receipts(Connection& conn, uint64_t now_ms) {
  if (!fits(now_ms)) return invalid();
  // Stops at 0 instead of wrapping to a huge cutoff that would match every ended receipt. With 0
  // nothing is deleted, as stored times are not negative.
  uint64_t cutoff = now_ms < kFinishedReceiptRetentionMs ? 0 : now_ms - kFinishedReceiptRetentionMs;
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<std::vector<ExpiredReceipt>> {
    std::vector<ExpiredReceipt> out;
    {
      auto st = BASE_TRY(sql::prepare(
          conn, "SELECT transfer_id, partial_path FROM file_receipts WHERE " + std::string(kExpiring), s(now_ms)));
      // Every id is checked before anything is changed, so the receipts failed below are exactly
      // the ones returned.
      while (BASE_TRY(st.step())) out.push_back(ExpiredReceipt{BASE_TRY(read_id(st, 0)), BASE_TRY(st.column_text(1))});
    }
    // Repeats the condition of the select inside the same transaction, so it hits the same rows.
    // They get now_ms as their update time, which is not below the cutoff, so the delete further
    // down spares them and no receipt is returned twice.
    BASE_TRY(sql::run(conn, "UPDATE file_receipts SET state = 4, updated_at_ms = ?1 WHERE " + std::string(kExpiring),
                      s(now_ms)));
    {
      auto st = BASE_TRY(sql::prepare(
          conn, "SELECT transfer_id, partial_path FROM file_receipts WHERE state <> ?1 AND updated_at_ms < ?2",
          int64_t{1}, s(cutoff)));
      // The final true marks receipts whose row is deleted below; those that were only failed keep
      // the field's default.
      while (BASE_TRY(st.step()))
        out.push_back(ExpiredReceipt{BASE_TRY(read_id(st, 0)), BASE_TRY(st.column_text(1)), true});
    }
    BASE_TRY(sql::run(conn, "DELETE FROM file_receipts WHERE state <> ?1 AND updated_at_ms < ?2", int64_t{1},
                      s(cutoff)));
    return out;
  });
}

// Covers only receipts in state 1 from this origin, in no set order.
StoreResult<std::vector<std::string>> list_active_partial_paths_from(Connection& conn,
                                                                     const protocol::DeviceId& origin) {
  auto st = BASE_TRY(sql::prepare(
      conn, "SELECT partial_path FROM file_receipts WHERE origin_device_id = ?1 AND state = 1", device_id_text(origin)));
  std::vector<std::string> out;
  while (BASE_TRY(st.step())) out.push_back(BASE_TRY(st.column_text(0)));
  return out;
}

}  // namespace korvane::storage::transfer
