// Durable replay protection of inbound envelopes and the store's trusted time (the clock floor).
//
// Admission remembers, per sender and recipient scope, the sequences and nonces it accepted (at
// most 4096 per pair) and the message ids it received, for as long as each envelope could still
// be valid. Validity is judged against the clock floor: a wall-clock time that never goes back
// across restarts and never runs more than a day ahead of the monotonic clock.
#pragma once

#include <korvane/storage/db.hpp>

#include <base/bytes.hpp>
#include <base/clock.hpp>
#include <base/text.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::storage {

inline constexpr int64_t kReplayGraceMs = 300000;
inline constexpr int64_t kReplayWindowEntries = 4096;
inline constexpr int64_t kClockJumpLimitMs = 86400000;
inline constexpr std::string_view kClockFloorKey = "clock_floor_ms";

// The replay facts of one inbound envelope.
struct ReplayAdmission {
  std::string sender_device_id;  // device id text, 1..90 bytes
  base::Bytes recipient_scope;   // 1..128 bytes (a conversation id for a direct conversation)
  base::Uuid message_id{};
  int64_t sequence = 0;  // at least 0
  base::Uuid nonce{};
  int64_t expires_at_ms = 0;  // at least 0
};

enum class AdmissionOutcome : uint8_t { Fresh = 0, Duplicate = 1, Expired = 2 };

namespace clock {

// Milliseconds of the monotonic clock since an instant taken once per process (never negative).
int64_t monotonic_ms();
// Test seam: the monotonic clock is read from `clock` (its monotonic time since its own epoch)
// until reset with nullptr.
void set_monotonic_clock(const base::Clock* clock);

// The trusted time for a wall-clock reading; raises the stored floor to it. Opens no transaction.
StoreResult<int64_t> advance_floor(Connection& conn, int64_t wall_now_ms);
// Lowers the stored floor to the larger of the two times when it lies above it, and drops the
// anchor so the next advance anchors afresh. True when the floor was lowered.
StoreResult<bool> lower_floor(Connection& conn, int64_t first_ms, int64_t second_ms);

}  // namespace clock

namespace replay {

// Admits an envelope inside the caller's transaction.
StoreResult<AdmissionOutcome> admit(Connection& conn, const ReplayAdmission& a, int64_t now_ms);
// What the admissions of one transaction learn and keep for the next one: the expiry cutoff of
// the clock floor advanced for their time (and the purge done with it), and how many replay
// entries one sender holds in one scope, so that a run of admissions advances the floor, purges
// and counts the window once.
struct AdmissionRun {
  std::optional<int64_t> now_ms;  // the time the cutoff was found for
  int64_t cutoff = 0;
  std::string sender_device_id;
  base::Bytes recipient_scope;
  std::optional<int64_t> entries;  // none: not counted yet
};
// admit, with what `run` holds from the transaction's earlier admissions; another time advances
// the floor again, a window of another sender or scope is counted afresh.
StoreResult<AdmissionOutcome> admit(Connection& conn, const ReplayAdmission& a, int64_t now_ms, AdmissionRun& run);
// At the start of an admission transaction: the window size the connection kept from its last
// committed one (keep_run), when no row of the connection has changed since.
void resume_run(Connection& conn, AdmissionRun& run);
// After the transaction of `run` committed: keeps its window size with the connection; a run
// without one forgets what was kept.
void keep_run(Connection& conn, const AdmissionRun& run);
// Admits in a transaction of its own and, for a fresh envelope, inserts the records with it. True
// when the envelope was a duplicate and nothing was written; an expired one is ReplayExpired.
StoreResult<bool> admit_with_records(Connection& conn, const ReplayAdmission& a,
                                     const std::vector<std::pair<std::string, base::Bytes>>& records,
                                     int64_t now_ms);
StoreResult<bool> was_received(Connection& conn, const base::Uuid& message_id);

// Single-statement queries the admission and the conversation writers use.
StoreResult<bool> query_received(Connection& conn, const base::Uuid& message_id);
StoreResult<bool> query_conflict(Connection& conn, std::string_view sender, base::ByteView scope, int64_t sequence,
                                 const base::Uuid& nonce);
StoreResult<int64_t> count_window(Connection& conn, std::string_view sender, base::ByteView scope);
// An empty window is Database.
StoreResult<int64_t> min_sequence(Connection& conn, std::string_view sender, base::ByteView scope);
// True when the admission's facts are stored exactly as given.
StoreResult<bool> query_same_admission(Connection& conn, const ReplayAdmission& a);

}  // namespace replay

namespace metadata {
// Deletes one runtime_metadata row; the number of rows removed.
StoreResult<int64_t> delete_key(Connection& conn, std::string_view key);
}  // namespace metadata

}  // namespace korvane::storage
