/*
 * Wraps SQLite handles in owning types that turn result codes into StorageError.
 * Connection::prepare lends out compiled statements from a per-connection StatementCache, and a
 * Statement gives its handle back when it is destroyed or assigned over. Cached statements share
 * ownership of the cache, so one may outlive its Connection; its handle is then finalized on
 * return. The column readers check the stored type and fail on a mismatch instead of letting
 * SQLite convert.
 */
#include <korvane/storage/db.hpp>

#include <base/text.hpp>

#include <sqlcipher/sqlite3.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

namespace korvane::storage {
namespace {

base::Unexpected<StorageError> fail(int rc) { return base::unexpected(from_sqlite(rc)); }
base::Unexpected<StorageError> fail_database() { return base::unexpected(StorageError::Database); }

// A batch that holds one statement: no ';' before its end other than trailing ones and blanks.
bool single_statement(std::string_view batch) {
  // A ';' inside a string literal counts too, which costs no more than the caching: exec then
  // hands the text to sqlite3_exec, which runs it all the same.
  auto semi = batch.find(';');
  if (semi == std::string_view::npos) return true;
  return batch.find_first_not_of("; \t\r\n", semi) == std::string_view::npos;
}

}  // namespace

// The compiled statements of one connection by their text, each lent to at most one Statement at
// a time. Closing the connection finalizes the idle ones; a lent one is finalized when returned.
class StatementCache {
 public:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  // Heterogeneous lookup, so that finding a text does not copy it.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
  // Set when the connection closes; from then on give_back finalizes a statement instead of
  // keeping it for reuse.
  bool closed = false;

  void finalize_idle() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->second.lent) {
        sqlite3_finalize(it->second.stmt);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Takes back a lent statement; false when it is not this cache's (it is then the caller's).
  bool give_back(sqlite3_stmt* stmt) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.stmt != stmt) continue;
      if (closed) {
        sqlite3_finalize(stmt);
        entries.erase(it);
      } else {
        // The reset ends a read that was left before its last row. Clearing the bindings drops the
        // old values, including pointers to borrowed memory that the last user may free next.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        it->second.lent = false;
      }
      return true;
    }
    return false;
  }
};

// The lock is the one close() takes before clearing db_, so a call from another thread meets
// either an open database or null, not a handle that is being closed.
void InterruptHandle::interrupt() {
  std::lock_guard lock(mutex_);
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

bool InterruptHandle::closed() {
  std::lock_guard lock(mutex_);
  return db_ == nullptr;
}

StoreResult<Connection> Connection::open(std::string_view path, int flags, int busy_timeout_ms) {
  // c_str() would end the path at an embedded zero byte and open a different file.
  if (path.find('\0') != std::string_view::npos) return fail_database();
  std::string p(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  Connection conn;
  // Takes ownership before rc is looked at, since sqlite3_open_v2 can return a handle along with
  // an error and that handle must still be closed.
  conn.db_ = db;
  conn.cache_ = std::make_shared<StatementCache>();
  conn.interrupt_ = std::make_shared<InterruptHandle>();
  conn.interrupt_->db_ = db;
  if (rc != SQLITE_OK) {
    conn.close();
    return fail(rc);
  }
  sqlite3_extended_result_codes(db, 1);
  if (auto r = conn.set_busy_timeout(busy_timeout_ms); !r) {
    conn.close();
    return base::unexpected(r.error());
  }
  return conn;
}

// A moved-from optional stays engaged, hence the exchange with nullopt: the emptied connection
// must not keep a remembered replay window. Its null pointers leave its later close() nothing to
// do.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      interrupt_(std::move(o.interrupt_)),
      cache_(std::move(o.cache_)),
      replay_window_(std::exchange(o.replay_window_, std::nullopt)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    interrupt_ = std::move(o.interrupt_);
    cache_ = std::move(o.cache_);
    replay_window_ = std::exchange(o.replay_window_, std::nullopt);
  }
  return *this;
}

Connection::~Connection() { close(); }

// The order matters: the interrupt handle is cut off first, then idle statements are finalized,
// then the database is closed. A second call finds nothing left to release.
void Connection::close() {
  if (interrupt_) {
    std::lock_guard lock(interrupt_->mutex_);
    interrupt_->db_ = nullptr;
  }
  replay_window_.reset();
  if (cache_) {
    cache_->closed = true;
    cache_->finalize_idle();
    cache_.reset();
  }
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);  // statements still lent out keep it open until they are returned
    db_ = nullptr;
  }
}

StoreResult<void> Connection::exec(std::string_view batch) {
  if (db_ == nullptr || batch.find('\0') != std::string_view::npos) return fail_database();
  // A single statement goes through prepare, so that a repeated one such as BEGIN IMMEDIATE need
  // not be compiled each time. Blank text and longer batches go to sqlite3_exec, because prepare
  // fails on the first and would compile just the opening statement of the second.
  if (cache_ && single_statement(batch) && batch.find_first_not_of("; \t\r\n") != std::string_view::npos) {
    auto st = prepare(batch);
    if (!st) return base::unexpected(st.error());
    return st->run();
  }
  std::string text(batch);
  return exec_secret(text.c_str());
}

// Bypasses the statement cache, which keeps the SQL text as its key while the connection is open;
// a text that holds a secret would stay in memory there.
StoreResult<void> Connection::exec_secret(const char* batch) {
  if (db_ == nullptr) return fail_database();
  int rc = sqlite3_exec(db_, batch, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  return {};
}

// A known idle text is lent again. An unknown one is compiled and cached while there is room, as
// entries are not evicted to make space. A text that is already lent out, or a new one met when
// the cache is full, is compiled for this caller alone and finalized on release.
StoreResult<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr || sql.find('\0') != std::string_view::npos) return fail_database();
  StatementCache::Entry* cached = nullptr;
  if (cache_) {
    auto it = cache_->entries.find(sql);
    if (it != cache_->entries.end()) {
      if (!it->second.lent) {
        it->second.lent = true;
        return Statement(it->second.stmt, db_, cache_);
      }
    } else if (cache_->entries.size() < kCachedStatements) {
      // The entry is reserved before compiling, and its address stays valid because unordered_map
      // does not move elements on a rehash. If compiling fails the entry must go, or a later call
      // would be lent a null statement.
      cached = &cache_->entries.emplace(std::string(sql), StatementCache::Entry{}).first->second;
    }
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cached ? SQLITE_PREPARE_PERSISTENT : 0,
                              &s, nullptr);
  if (rc != SQLITE_OK || s == nullptr) {
    sqlite3_finalize(s);
    if (cached) cache_->entries.erase(std::string(sql));
    if (rc != SQLITE_OK) return fail(rc);
    return fail_database();  // an empty text
  }
  if (!cached) return Statement(s, db_, nullptr);
  cached->stmt = s;
  cached->lent = true;
  return Statement(s, db_, cache_);
}

StoreResult<void> Connection::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return fail(rc);
  return {};
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback_if_open() {
  // SQLite ends the transaction by itself on some errors, so this first asks whether one is still
  // open.
  if (in_transaction()) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t Connection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
int64_t Connection::total_changes() const { return db_ ? sqlite3_total_changes64(db_) : 0; }

void Statement::release() {
  if (stmt_ != nullptr && !(home_ && home_->give_back(stmt_))) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  home_.reset();
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
    home_ = std::move(o.home_);
  }
  return *this;
}

Statement::~Statement() { release(); }

StoreResult<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) return fail_database();
  return fail(rc);
}

StoreResult<void> Statement::bind_int(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

namespace {
// Borrowed memory is not copied: it must stay valid and unchanged until the parameter is bound
// again or the statement is released. Otherwise SQLite makes its own copy during the bind.
sqlite3_destructor_type destructor_for(Statement::Lifetime lifetime) {
  return lifetime == Statement::Lifetime::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
}
}  // namespace

StoreResult<void> Statement::bind_blob(int index, base::ByteView value, Lifetime lifetime) {
  // A zero-length blob must still bind as a blob, not NULL.
  static const uint8_t kEmpty = 0;
  const void* p = value.empty() ? &kEmpty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, p, static_cast<sqlite3_uint64>(value.size()),
                                        destructor_for(lifetime)));
}

StoreResult<void> Statement::bind_text(int index, std::string_view value, Lifetime lifetime) {
  if (value.find('\0') != std::string_view::npos) return fail_database();
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(),
                                        static_cast<sqlite3_uint64>(value.size()), destructor_for(lifetime),
                                        SQLITE_UTF8));
}

StoreResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

StoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(rc);
}

StoreResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return base::unexpected(r.error());
    if (!*r) return {};
  }
}

StoreResult<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(rc);
  return {};
}

StoreResult<int64_t> Statement::column_int(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail_database();
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

StoreResult<base::Bytes> Statement::column_blob(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_BLOB) return fail_database();
  // SQLite's pointer lasts until the next step or reset, so the bytes are copied out. A
  // zero-length blob comes back as a null pointer and is answered before p is used.
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  if (n == 0) return base::Bytes{};
  return base::Bytes(p, p + n);
}

StoreResult<base::SecretBytes> Statement::column_secret(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return fail_database();
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  if (n == 0) return base::SecretBytes();
  return base::SecretBytes(base::ByteView(p, static_cast<size_t>(n)));
}

StoreResult<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail_database();
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  std::string out(p ? p : "", p ? static_cast<size_t>(n) : 0);
  // SQLite does not enforce valid UTF-8 in TEXT values, so it is checked on the way out.
  if (out.find('\0') != std::string::npos || !base::utf8_valid(out)) return fail_database();
  return out;
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

StoreResult<int64_t> query_int(Connection& conn, std::string_view sql) {
  auto st = BASE_TRY(conn.prepare(sql));
  bool row = BASE_TRY(st.step());
  // No row is an error, while rows after the first are ignored.
  if (!row) return fail_database();
  return st.column_int(0);
}

StoreResult<std::string> query_text(Connection& conn, std::string_view sql) {
  auto st = BASE_TRY(conn.prepare(sql));
  bool row = BASE_TRY(st.step());
  if (!row) return fail_database();
  return st.column_text(0);
}

}  // namespace korvane::storage
