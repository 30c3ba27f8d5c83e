// The store's error kinds, the coarser failure classes a storage reply carries, and the mapping
// of each failure class onto the core's error codes.
#pragma once

#include <base/result.hpp>

#include <cstdint>
#include <string_view>

namespace korvane::storage {

// Every store operation fails with exactly one of these kinds. Values are fixed (0..37).
enum class StorageError : uint8_t {
  Random = 0,
  KeyDerivation = 1,
  Database = 2,
  Busy = 3,
  DiskFull = 4,
  Io = 5,
  Corrupt = 6,
  CipherUnavailable = 7,
  Integrity = 8,
  UnsupportedSchema = 9,
  InvalidRecord = 10,
  InvalidOutbox = 11,
  OutboxConflict = 12,
  MissingRecord = 13,
  InvalidReplay = 14,
  InvalidMlsBootstrap = 15,
  InvalidPairingInvite = 16,
  PairingInviteExpired = 17,
  PairingInviteReplay = 18,
  PairingInviteWindowFull = 19,
  InvalidPairingTrust = 20,
  PairingTrustConflict = 21,
  InvalidCapabilityUpdate = 22,
  CapabilityUpdateConflict = 23,
  CapabilityUpdateExpired = 24,
  InvalidGroup = 25,
  GroupConflict = 26,
  InvalidGroupMessage = 27,
  InvalidTransfer = 28,
  InvalidClipboardPost = 29,
  InvalidDeviceProfile = 30,
  InvalidDirectConversation = 31,
  DirectConversationConflict = 32,
  InvalidDirectMessage = 33,
  DirectMessageConflict = 34,
  ReplayConflict = 35,
  ReplayExpired = 36,
  ReplayWindowFull = 37,
};
inline constexpr int kStorageErrorCount = 38;

// The fixed text of a kind ("encrypted database is corrupt", ...).
std::string_view error_text(StorageError e);
// The kind's name ("Corrupt", "InvalidDirectConversation", ...).
std::string_view error_name(StorageError e);

// Maps an SQLite result code (primary or extended) onto a kind.
StorageError from_sqlite(int result_code);
// The same mapping under the name the record operations use.
inline StorageError map_database_error(int result_code) { return from_sqlite(result_code); }

// The one-byte failure of every storage reply and owner operation.
enum class StorageFailure : uint8_t {
  QueueFull = 0,
  TimedOut = 1,
  Unavailable = 2,
  Database = 3,
  Corrupt = 4,
  Busy = 5,
  Io = 6,
  Invalid = 7,
  Expired = 8,
  Replayed = 9,
  WindowFull = 10,
  StartFailed = 11,
};
std::string_view error_text(StorageFailure f);

// The failure class the storage thread replies with for a failed request.
StorageFailure failure_of(StorageError e);

// The core's error code (by its name) for a failed owner operation: "backpressure", "timeout",
// "not_initialized", "internal", "storage", "vault_unavailable" or "invalid_input".
std::string_view core_error_code(StorageFailure f);

template <class T>
using StoreResult = base::Result<T, StorageError>;
template <class T>
using FailureResult = base::Result<T, StorageFailure>;

}  // namespace korvane::storage
