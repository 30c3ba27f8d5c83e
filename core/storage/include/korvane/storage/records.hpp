// Generic operations on the keyed `records` table.
#pragma once

#include <korvane/storage/db.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::storage::records {

// The value of key, or nothing.
StoreResult<std::optional<base::Bytes>> get(Connection& conn, std::string_view key);
// The same, read into secret memory.
StoreResult<std::optional<base::SecretBytes>> get_secret(Connection& conn, std::string_view key);
// Insert or replace inside the caller's transaction.
StoreResult<void> put(Connection& conn, std::string_view key, base::ByteView value);
StoreResult<void> remove(Connection& conn, std::string_view key);
// All pairs in one transaction of its own; an existing key fails the whole list. An empty key is
// InvalidRecord before anything is written.
StoreResult<void> insert_all(Connection& conn, const std::vector<std::pair<std::string, base::ByteView>>& pairs);
// Insert or replace in a transaction of its own.
StoreResult<void> upsert(Connection& conn, std::string_view key, base::ByteView value);

}  // namespace korvane::storage::records
