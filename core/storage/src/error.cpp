/*
 * Translates storage failures in steps, from raw SQLite result codes to the short strings of
 * core_error_code. from_sqlite yields a StorageError, failure_of folds that into the coarser
 * StorageFailure, and core_error_code maps the latter to a string that several failures may share.
 * error_text gives wording for both enums, error_name a name for StorageError alone. The functions
 * are plain lookups without mutable state, and they answer an unknown value with a fallback
 * instead of failing.
 */
#include <korvane/storage/error.hpp>

#include <array>

namespace korvane::storage {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view text;
};

// Row position is the only link to the enum: row n describes the StorageError whose numeric value
// is n, so a new enumerator needs its row at the same position. One row too many does not compile,
// but one too few leaves the last entry with empty strings.
constexpr std::array<KindInfo, kStorageErrorCount> kKinds{{
    {"Random", "secure random generation failed"},
    {"KeyDerivation", "storage key derivation failed"},
    {"Database", "encrypted database operation failed"},
    {"Busy", "encrypted database is busy"},
    {"DiskFull", "encrypted database disk is full"},
    {"Io", "encrypted database file could not be read or written"},
    {"Corrupt", "encrypted database is corrupt"},
    {"CipherUnavailable", "SQLCipher extension is unavailable"},
    {"Integrity", "encrypted database integrity check failed"},
    {"UnsupportedSchema", "encrypted database schema is unsupported"},
    {"InvalidRecord", "record identifier is invalid"},
    {"InvalidOutbox", "durable outbox entry is invalid"},
    {"OutboxConflict", "durable outbox identifier conflicts with existing data"},
    {"MissingRecord", "durable record is missing"},
    {"InvalidReplay", "durable replay entry is invalid"},
    {"InvalidMlsBootstrap", "durable MLS bootstrap state is invalid"},
    {"InvalidPairingInvite", "durable pairing invitation is invalid"},
    {"PairingInviteExpired", "durable pairing invitation is expired"},
    {"PairingInviteReplay", "durable pairing invitation was replayed"},
    {"PairingInviteWindowFull", "durable pairing invitation window is full"},
    {"InvalidPairingTrust", "durable pairing trust is invalid"},
    {"PairingTrustConflict", "durable pairing trust conflicts with existing data"},
    {"InvalidCapabilityUpdate", "durable capability update is invalid"},
    {"CapabilityUpdateConflict", "durable capability update conflicts with existing data"},
    {"CapabilityUpdateExpired", "durable capability update is expired"},
    {"InvalidGroup", "durable group record is invalid"},
    {"GroupConflict", "durable group conflicts with existing data"},
    {"InvalidGroupMessage", "durable group message is invalid"},
    {"InvalidTransfer", "durable file transfer is invalid"},
    {"InvalidClipboardPost", "durable clipboard entry is invalid"},
    {"InvalidDeviceProfile", "durable device profile is invalid"},
    {"InvalidDirectConversation", "durable direct conversation is invalid"},
    {"DirectConversationConflict", "durable direct conversation conflicts with existing data"},
    {"InvalidDirectMessage", "durable direct message is invalid"},
    {"DirectMessageConflict", "durable direct message conflicts with existing data"},
    {"ReplayConflict", "durable replay metadata conflicts with an existing entry"},
    {"ReplayExpired", "durable replay entry is expired"},
    {"ReplayWindowFull", "durable replay window is full"},
}};

}  // namespace

// The bounds check makes a value outside the table give the general database text instead of
// reading past the end. The returned view points at a string literal, so it stays valid for the
// life of the program.
std::string_view error_text(StorageError e) {
  auto i = static_cast<size_t>(e);
  return i < kKinds.size() ? kKinds[i].text : std::string_view("encrypted database operation failed");
}

// An out-of-range value gets the same name as the real Database kind, so the two can't be told
// apart by name.
std::string_view error_name(StorageError e) {
  auto i = static_cast<size_t>(e);
  return i < kKinds.size() ? kKinds[i].name : std::string_view("Database");
}

// SQLite keeps the primary code in the low byte and extended detail above it, so the mask lets one
// case cover the variants: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, hence Busy. Use it
// for failed calls only, since SQLITE_OK, SQLITE_ROW and SQLITE_DONE also come out as Database.
StorageError from_sqlite(int result_code) {
  switch (result_code & 0xff) {
    case 5:   // SQLITE_BUSY
    case 6:   // SQLITE_LOCKED
      return StorageError::Busy;
    case 13:  // SQLITE_FULL
      return StorageError::DiskFull;
    case 8:   // SQLITE_READONLY
    case 10:  // SQLITE_IOERR
    case 14:  // SQLITE_CANTOPEN
      return StorageError::Io;
    // SQLCipher typically reports a wrong key as SQLITE_NOTADB, so Corrupt can also mean that the
    // key does not match the file.
    case 11:  // SQLITE_CORRUPT
    case 26:  // SQLITE_NOTADB
      return StorageError::Corrupt;
    default:
      return StorageError::Database;
  }
}

// Without a default label, compiler switch warnings can point out an enumerator that lacks a text.
// The return after the switch serves values outside the enum.
std::string_view error_text(StorageFailure f) {
  switch (f) {
    case StorageFailure::QueueFull: return "storage request queue is full";
    case StorageFailure::TimedOut: return "storage request timed out";
    case StorageFailure::Unavailable: return "storage is unavailable";
    case StorageFailure::Database: return "storage database operation failed";
    case StorageFailure::Corrupt: return "storage is corrupt";
    case StorageFailure::Busy: return "storage is busy";
    case StorageFailure::Io: return "storage file could not be read or written";
    case StorageFailure::Invalid: return "stored data is invalid";
    case StorageFailure::Expired: return "stored entry is expired";
    case StorageFailure::Replayed: return "stored entry was replayed";
    case StorageFailure::WindowFull: return "stored window is full";
    case StorageFailure::StartFailed: return "storage thread could not be started";
  }
  return "storage failed";
}

// The merge loses detail that later steps can't recover. A full disk goes from SQLite code 13 to
// DiskFull, then to Io here, and core_error_code reports it as "vault_unavailable".
StorageFailure failure_of(StorageError e) {
  switch (e) {
    case StorageError::Random:
    case StorageError::KeyDerivation:
    case StorageError::Database:
    case StorageError::CipherUnavailable:
      return StorageFailure::Database;
    case StorageError::Corrupt:
    case StorageError::Integrity:
    case StorageError::UnsupportedSchema:
      return StorageFailure::Corrupt;
    case StorageError::Busy:
      return StorageFailure::Busy;
    case StorageError::DiskFull:
    case StorageError::Io:
      return StorageFailure::Io;
    case StorageError::PairingInviteExpired:
      return StorageFailure::Expired;
    case StorageError::PairingInviteReplay:
      return StorageFailure::Replayed;
    case StorageError::PairingInviteWindowFull:
      return StorageFailure::WindowFull;
    // Takes the kinds not listed above, such as MissingRecord and the conflicts. A StorageError
    // added later also becomes Invalid unless it gets its own case.
    default:
      return StorageFailure::Invalid;
  }
}

// A full queue and a busy database share "backpressure", while the four failures about the stored
// entry itself share "invalid_input".
std::string_view core_error_code(StorageFailure f) {
  switch (f) {
    case StorageFailure::QueueFull: return "backpressure";
    case StorageFailure::TimedOut: return "timeout";
    case StorageFailure::Unavailable: return "not_initialized";
    case StorageFailure::Database: return "internal";
    case StorageFailure::Corrupt: return "storage";
    case StorageFailure::Busy: return "backpressure";
    case StorageFailure::Io: return "vault_unavailable";
    case StorageFailure::Invalid:
    case StorageFailure::Expired:
    case StorageFailure::Replayed:
    case StorageFailure::WindowFull: return "invalid_input";
    case StorageFailure::StartFailed: return "internal";
  }
  return "internal";
}

}  // namespace korvane::storage
