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

namespace korvane::storage::mls_checkpoint {

// The stored MLS state is a chain: a full provider checkpoint, then deltas that each extend the
// version before them by one. The store reads only their headers:
//   full:  "KORMLS3" 0x00 | version (8, big-endian) | ...   (other bytes: a full one of no version)
//   delta: "KORMLSD1" | base version (8) | version (8) | ...
// A full checkpoint replaces the chain; a delta is appended when its base is the chain's version
// and its version the next one, and is refused with InvalidMlsBootstrap otherwise (a chain of no
// version takes no delta), so a writer whose idea of the store is stale cannot extend it.

// Writes the MLS provider checkpoint or delta inside the caller's transaction. Out of bounds (1 to
// 64 MiB) is InvalidMlsBootstrap before anything is written; a missing record is Integrity.
StoreResult<void> save(Connection& conn, base::ByteView checkpoint);
// The same for the checkpoint and the bootstrap metadata (1 to 128 KiB).
StoreResult<void> save_with_metadata(Connection& conn, base::ByteView checkpoint, base::ByteView metadata);
// Drops the stored deltas and records the version of the full checkpoint just stored (none when
// it has none), inside the caller's transaction.
StoreResult<void> reset_chain(Connection& conn, base::ByteView checkpoint);
// The stored deltas in version order.
StoreResult<std::vector<base::SecretBytes>> load_deltas(Connection& conn);

}  // namespace korvane::storage::mls_checkpoint

namespace korvane::storage {

// The services that can be switched off; a switched-off service has the runtime_metadata key
// "service.disabled.<name>".
enum class ServiceKind : uint8_t {
  Messaging,
  Clipboard,
  Presence,
  Transfer,
  Groups,
  Pairing,
  Speaker,
  Webcam,
  Microphone,
  Mirror,
  Hotspot,
  Unlock,
  Lock,
  CodingSessions,
};
inline constexpr int kServiceKindCount = 14;
std::string_view service_name(ServiceKind k);

namespace service_switch {
// The switched-off services in the byte order of their keys; unknown names are skipped.
StoreResult<std::vector<ServiceKind>> list_disabled(Connection& conn);
StoreResult<void> set_enabled(Connection& conn, ServiceKind kind, bool enabled);
}  // namespace service_switch

}  // namespace korvane::storage
