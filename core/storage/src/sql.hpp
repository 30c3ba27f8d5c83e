// Statement helpers for the record operations: typed binding of a parameter list, one-statement
// execution that reports the changed rows, and single-value queries. Statements are kept in the
// connection's cache while it has room, and go back to it reset and unbound when released.
// Storage thread only.
#pragma once

#include <korvane/storage/db.hpp>

#include <base/bytes.hpp>
#include <base/text.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvane::storage::sql {

// A parameter bound as SQL NULL.
struct Null {};

using Lifetime = Statement::Lifetime;

inline StoreResult<void> bind_one(Statement& st, int i, int64_t v, Lifetime) { return st.bind_int(i, v); }
inline StoreResult<void> bind_one(Statement& st, int i, int v, Lifetime) { return st.bind_int(i, v); }
inline StoreResult<void> bind_one(Statement& st, int i, uint32_t v, Lifetime) { return st.bind_int(i, v); }
inline StoreResult<void> bind_one(Statement& st, int i, bool v, Lifetime) { return st.bind_int(i, v ? 1 : 0); }
inline StoreResult<void> bind_one(Statement& st, int i, std::string_view v, Lifetime l) { return st.bind_text(i, v, l); }
inline StoreResult<void> bind_one(Statement& st, int i, const std::string& v, Lifetime l) {
  return st.bind_text(i, v, l);
}
inline StoreResult<void> bind_one(Statement& st, int i, const char* v, Lifetime l) { return st.bind_text(i, v, l); }
inline StoreResult<void> bind_one(Statement& st, int i, base::ByteView v, Lifetime l) { return st.bind_blob(i, v, l); }
inline StoreResult<void> bind_one(Statement& st, int i, const base::Bytes& v, Lifetime l) {
  return st.bind_blob(i, v, l);
}
template <size_t N>
StoreResult<void> bind_one(Statement& st, int i, const std::array<uint8_t, N>& v, Lifetime l) {
  return st.bind_blob(i, base::ByteView(v), l);
}
inline StoreResult<void> bind_one(Statement& st, int i, Null, Lifetime) { return st.bind_null(i); }
template <class T>
StoreResult<void> bind_one(Statement& st, int i, const std::optional<T>& v, Lifetime l) {
  if (!v) return st.bind_null(i);
  return bind_one(st, i, *v, l);
}

template <class... Args>
StoreResult<void> bind_all(Statement& st, [[maybe_unused]] Lifetime l, const Args&... args) {
  int i = 0;
  StoreResult<void> r;
  ((r = r ? bind_one(st, ++i, args, l) : r), ...);
  return r;
}

// A statement with its parameters copied in: it may outlive the arguments.
template <class... Args>
StoreResult<Statement> prepare(Connection& conn, std::string_view text, const Args&... args) {
  auto st = BASE_TRY(conn.prepare(text));
  BASE_TRY(bind_all(st, Lifetime::Copied, args...));
  return st;
}

// A statement that reads its parameters from the arguments, for helpers that finish with it
// before they return (the arguments outlive the call).
template <class... Args>
StoreResult<Statement> prepare_borrowing(Connection& conn, std::string_view text, const Args&... args) {
  auto st = BASE_TRY(conn.prepare(text));
  BASE_TRY(bind_all(st, Lifetime::Borrowed, args...));
  return st;
}

// Runs one statement to its end; the number of rows it changed.
template <class... Args>
StoreResult<int64_t> run(Connection& conn, std::string_view text, const Args&... args) {
  auto st = BASE_TRY(prepare_borrowing(conn, text, args...));
  BASE_TRY(st.run());
  return conn.changes();
}

// Whether the query returns a row.
template <class... Args>
StoreResult<bool> exists(Connection& conn, std::string_view text, const Args&... args) {
  auto st = BASE_TRY(prepare_borrowing(conn, text, args...));
  return st.step();
}

// The integer in column 0 of the first row; no row is Database.
template <class... Args>
StoreResult<int64_t> one_int(Connection& conn, std::string_view text, const Args&... args) {
  auto st = BASE_TRY(prepare_borrowing(conn, text, args...));
  bool row = BASE_TRY(st.step());
  if (!row) return base::unexpected(StorageError::Database);
  return st.column_int(0);
}

// Exactly 16 bytes from a blob column, else Database.
inline StoreResult<base::Uuid> column_uuid(const Statement& st, int i) {
  auto b = BASE_TRY(st.column_blob(i));
  if (b.size() != 16) return base::unexpected(StorageError::Database);
  base::Uuid id{};
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

template <size_t N>
StoreResult<std::array<uint8_t, N>> column_array(const Statement& st, int i) {
  auto b = BASE_TRY(st.column_blob(i));
  if (b.size() != N) return base::unexpected(StorageError::Database);
  std::array<uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Saturating signed arithmetic of the clock and window computations.
inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Runs fn inside "BEGIN <kind>"; commits on success, rolls back on failure (see with_transaction).
template <class F>
auto transaction(Connection& conn, std::string_view begin, F&& fn) -> decltype(fn()) {
  return with_transaction(conn, begin, std::forward<F>(fn));
}

}  // namespace korvane::storage::sql
