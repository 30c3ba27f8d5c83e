// A thin layer over the SQLCipher C API: an owning connection, prepared statements with numbered
// typed binds and type-checked column reads, batch execution, transactions, and an interrupt
// handle that other threads may use while the connection is open.
//
// The connection keeps the statements it prepared (up to kCachedStatements texts) and hands the
// same compiled statement out again for the same text: with SQLCipher's memory security every
// SQLite allocation is locked into memory and wiped when freed, so compiling each statement anew
// costs dozens of system calls. A statement goes back reset and with its bindings cleared (bound
// copies are freed, and so wiped, then); a text already in use is compiled afresh and finalized
// when released. Batches of one statement (BEGIN, COMMIT, a PRAGMA) go through the same cache.
//
// Every failure becomes a StorageError through from_sqlite; failures that carry no SQLite result
// code (no row, a column of the wrong type, text that is not UTF-8, a NUL in a text) are Database.
#pragma once

#include <korvane/storage/error.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::storage {

// Aborts the statement running on a connection from any thread. It shares a lock with the
// connection's close, so it does nothing once the connection is closed.
class InterruptHandle {
 public:
  void interrupt();
  bool closed();

 private:
  friend class Connection;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

class Statement;
class StatementCache;

inline constexpr size_t kCachedStatements = 256;

// The size of one replay window (a sender and recipient scope) as the last admission transaction
// left it, kept so that the next one need not count up to 4096 rows (replay.cpp). It holds only
// while no row of the connection has changed since it was taken.
struct ReplayWindowCount {
  std::string sender_device_id;
  base::Bytes recipient_scope;
  int64_t entries = 0;
  int64_t changes_mark = 0;  // the connection's total_changes() when it was taken
};

class Connection {
 public:
  // Opens path with sqlite3_open_v2 and the given flags, switches extended result codes on and
  // sets the busy timeout. A path with a NUL byte is Database.
  static StoreResult<Connection> open(std::string_view path, int flags, int busy_timeout_ms);

  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs a batch of statements in order, stopping at the first failure; rows are ignored.
  StoreResult<void> exec(std::string_view batch);
  // Runs a batch held in secret memory (the key statement). SQLite's copy of the text is wiped by
  // SQLCipher's memory security, which is switched on before this is used.
  StoreResult<void> exec_secret(const char* nul_terminated_batch);
  StoreResult<Statement> prepare(std::string_view sql);

  StoreResult<void> set_busy_timeout(int ms);
  // True while a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  // "ROLLBACK" when a transaction is open; its own failure is ignored.
  void rollback_if_open();
  int64_t changes() const;
  // Rows inserted, updated or deleted through this connection since it was opened, rolled-back
  // statements included.
  int64_t total_changes() const;
  std::optional<ReplayWindowCount>& replay_window() { return replay_window_; }
  std::shared_ptr<InterruptHandle> interrupt_handle() const { return interrupt_; }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<InterruptHandle> interrupt_;
  std::shared_ptr<StatementCache> cache_;  // shared with the statements handed out from it
  std::optional<ReplayWindowCount> replay_window_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_), home_(std::move(o.home_)) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  StoreResult<void> bind_int(int index, int64_t value);
  // Copied: SQLite keeps its own copy of the bytes. Borrowed: SQLite reads the caller's bytes,
  // which must stay alive and unchanged until the statement is reset or released; it saves an
  // allocation per value, and with the store's memory security every allocation is locked into
  // memory and wiped when freed, which costs two system calls.
  enum class Lifetime { Copied, Borrowed };
  StoreResult<void> bind_blob(int index, base::ByteView value, Lifetime lifetime = Lifetime::Copied);
  StoreResult<void> bind_text(int index, std::string_view value, Lifetime lifetime = Lifetime::Copied);
  StoreResult<void> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  StoreResult<bool> step();
  // Steps to the end; rows are ignored.
  StoreResult<void> run();
  StoreResult<void> reset();

  StoreResult<int64_t> column_int(int index) const;
  StoreResult<base::Bytes> column_blob(int index) const;
  // The column's bytes copied into secret memory.
  StoreResult<base::SecretBytes> column_secret(int index) const;
  StoreResult<std::string> column_text(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* s, sqlite3* db, std::shared_ptr<StatementCache> home)
      : stmt_(s), db_(db), home_(std::move(home)) {}
  StoreResult<void> check_bind(int rc);
  // Back to the cache it came from, or finalized.
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> home_;  // set when stmt_ belongs to a connection's cache
};

// Runs fn inside a transaction begun with `begin` ("BEGIN IMMEDIATE" or "BEGIN DEFERRED"),
// commits on success, and on any failure rolls back (only while a transaction is open, ignoring
// the rollback's own failure) and reports the first failure.
template <class F>
auto with_transaction(Connection& conn, std::string_view begin, F&& fn) -> decltype(fn()) {
  if (auto b = conn.exec(begin); !b) return base::unexpected(b.error());
  auto r = fn();
  if (!r) {
    conn.rollback_if_open();
    return r;
  }
  if (auto c = conn.exec("COMMIT"); !c) {
    conn.rollback_if_open();
    return base::unexpected(c.error());
  }
  return r;
}

// Single-row helpers: a query that must return a row; no row is Database.
StoreResult<int64_t> query_int(Connection& conn, std::string_view sql);
StoreResult<std::string> query_text(Connection& conn, std::string_view sql);

}  // namespace korvane::storage
