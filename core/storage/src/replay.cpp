/*
 * Decides whether an incoming message is new, using stored message ids and a bounded window of
 * sequences and nonces for each pair of sender and scope. Time comes from a stored clock floor,
 * which limits how far a jump of the wall clock can move it. An admission advances that floor,
 * prunes rows that expired long enough ago, tests the message against what remains and then
 * records it. AdmissionRun carries the cutoff and the window count from one admission to the next,
 * and resume_run and keep_run pass the count on through the connection.
 */
#include <korvane/storage/replay.hpp>

#include "sql.hpp"

#include <atomic>
#include <chrono>

namespace korvane::storage {
namespace {

// Temporary, so the row belongs to one connection and ends with it. A monotonic reading has no
// meaning in a later process and must not be stored with the floor.
constexpr std::string_view kCreateAnchor =
    "CREATE TEMP TABLE IF NOT EXISTS clock_floor_anchor ( id INTEGER PRIMARY KEY CHECK(id = 0), floor_ms INTEGER "
    "NOT NULL, monotonic_ms INTEGER NOT NULL )";

std::atomic<const base::Clock*> g_test_clock{nullptr};

// These bounds also keep the values within the CHECK constraints of the replay tables, so bad
// input fails here and not in the middle of an admission.
bool admission_valid(const ReplayAdmission& a, int64_t now_ms) {
  return !a.sender_device_id.empty() && a.sender_device_id.size() <= 90 && !a.recipient_scope.empty() &&
         a.recipient_scope.size() <= 128 && a.expires_at_ms >= 0 && now_ms >= 0 && a.sequence >= 0;
}

}  // namespace

namespace clock {

int64_t monotonic_ms() {
  using namespace std::chrono;
  if (const base::Clock* c = g_test_clock.load()) {
    auto ms = duration_cast<milliseconds>(c->monotonic().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
  }
  // Set on the first call that uses the real clock, so readings count from about zero and only
  // their differences matter.
  static const steady_clock::time_point origin = steady_clock::now();
  auto now = steady_clock::now();
  if (now < origin) return 0;
  return duration_cast<milliseconds>(now - origin).count();
}

// Null restores the steady clock. The pointer is not owned, so the clock must outlive its use
// here.
void set_monotonic_clock(const base::Clock* clock) { g_test_clock.store(clock); }

// Returns the time to trust and stores it as the new floor. The anchor pairs a floor with a
// monotonic reading, which gives an estimate of the present that does not depend on the wall
// clock. With an anchor of 1000 at reading 50 and a reading of 250 now, the estimate is 1200.
StoreResult<int64_t> advance_floor(Connection& conn, int64_t wall_now_ms) {
  std::optional<int64_t> stored;
  {
    auto st = BASE_TRY(sql::prepare(conn, "SELECT value FROM runtime_metadata WHERE key = ?1", kClockFloorKey));
    if (BASE_TRY(st.step())) stored = BASE_TRY(st.column_int(0));
  }
  int64_t floor = stored.value_or(wall_now_ms);
  int64_t mono = monotonic_ms();
  BASE_TRY(conn.exec(kCreateAnchor));
  int64_t estimate = floor;
  {
    auto st = BASE_TRY(conn.prepare("SELECT floor_ms, monotonic_ms FROM temp.clock_floor_anchor WHERE id = 0"));
    if (BASE_TRY(st.step())) {
      int64_t anchor_floor = BASE_TRY(st.column_int(0));
      int64_t anchor_mono = BASE_TRY(st.column_int(1));
      int64_t elapsed = sql::sat_sub(mono, anchor_mono);
      // The anchor stays where it was first set, so elapsed covers the whole time since then. A
      // reading below the anchor's counts as no time passed.
      estimate = sql::sat_add(anchor_floor, elapsed < 0 ? 0 : elapsed);
    } else {
      BASE_TRY(sql::run(conn, "INSERT INTO temp.clock_floor_anchor(id, floor_ms, monotonic_ms) VALUES (0, ?1, ?2)",
                        floor, mono));
    }
  }
  int64_t trusted;
  // With no stored floor there is nothing to compare with, so the wall clock is taken as it is.
  if (!stored) {
    trusted = wall_now_ms;
  } else if (wall_now_ms <= floor) {
    trusted = floor;
  } else {
    // Suppose the limit were 500. With floor 1000 and estimate 1200, a wall time of 5000 gives
    // min(1700, 1500), so 1500 is trusted. If the next call follows at once, floor is 1500 but the
    // estimate is still 1200, which allows only 1700. The estimate thus stops quick repeated calls
    // from climbing by the full limit each time.
    int64_t believed = std::min(sql::sat_add(estimate, kClockJumpLimitMs), sql::sat_add(floor, kClockJumpLimitMs));
    trusted = std::min(wall_now_ms, std::max(floor, believed));
  }
  BASE_TRY(sql::run(conn,
                    "INSERT INTO runtime_metadata(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
                    "max(value, excluded.value)",
                    kClockFloorKey, trusted));
  return trusted;
}

StoreResult<bool> lower_floor(Connection& conn, int64_t first_ms, int64_t second_ms) {
  // As unsigned, a negative input is larger than any valid time and wins the max, so the one sign
  // check below covers both: -1 and 5000 fail, while 3000 and 5000 give 5000.
  uint64_t m = std::max(static_cast<uint64_t>(first_ms), static_cast<uint64_t>(second_ms));
  if (static_cast<int64_t>(m) < 0) return base::unexpected(StorageError::Database);
  return sql::transaction(conn, "BEGIN IMMEDIATE", [&]() -> StoreResult<bool> {
    int64_t changed = BASE_TRY(sql::run(conn, "UPDATE runtime_metadata SET value = ?2 WHERE key = ?1 AND value > ?2",
                                        kClockFloorKey, static_cast<int64_t>(m)));
    // The old anchor would keep the estimate above the lowered floor. Without it, the next
    // advance_floor anchors afresh. The table is created first because this connection may not
    // have it yet.
    if (changed > 0) BASE_TRY(conn.exec(std::string(kCreateAnchor) + "; DELETE FROM temp.clock_floor_anchor;"));
    return changed > 0;
  });
}

}  // namespace clock

namespace replay {

StoreResult<bool> query_received(Connection& conn, const base::Uuid& message_id) {
  return sql::exists(conn, "SELECT 1 FROM received_envelopes WHERE message_id = ?1", message_id);
}

StoreResult<bool> query_conflict(Connection& conn, std::string_view sender, base::ByteView scope, int64_t sequence,
                                 const base::Uuid& nonce) {
  // Two point lookups, one in the primary key and one in the nonce's unique index: the two
  // conditions joined by OR make the planner merge both indexes, which costs about a millisecond.
  if (BASE_TRY(sql::exists(conn,
                           "SELECT 1 FROM replay_entries WHERE sender_device_id = ?1 AND recipient_scope = ?2 AND "
                           "sequence = ?3",
                           sender, scope, sequence)))
    return true;
  return sql::exists(conn,
                     "SELECT 1 FROM replay_entries WHERE sender_device_id = ?1 AND recipient_scope = ?2 AND nonce = ?3",
                     sender, scope, nonce);
}

StoreResult<int64_t> count_window(Connection& conn, std::string_view sender, base::ByteView scope) {
  return sql::one_int(conn, "SELECT count(*) FROM replay_entries WHERE sender_device_id = ?1 AND recipient_scope = ?2",
                      sender, scope);
}

// Over no rows min() is NULL, so admit asks only once the window is full.
StoreResult<int64_t> min_sequence(Connection& conn, std::string_view sender, base::ByteView scope) {
  return sql::one_int(conn,
                      "SELECT min(sequence) FROM replay_entries WHERE sender_device_id = ?1 AND recipient_scope = ?2",
                      sender, scope);
}

// True only if this very admission was recorded: id, sequence, nonce and expiry must all match
// across both tables. A conflict needs just the sequence or the nonce.
StoreResult<bool> query_same_admission(Connection& conn, const ReplayAdmission& a) {
  if (a.sequence < 0 || a.expires_at_ms < 0) return base::unexpected(StorageError::InvalidDirectConversation);
  return sql::exists(conn,
                     "SELECT 1 FROM replay_entries r JOIN received_envelopes e ON e.message_id = ?3 AND "
                     "e.expires_at_ms = ?6 WHERE r.sender_device_id = ?1 AND r.recipient_scope = ?2 AND r.sequence = "
                     "?4 AND r.nonce = ?5 AND r.expires_at_ms = ?6",
                     a.sender_device_id, a.recipient_scope, a.message_id, a.sequence, a.nonce, a.expires_at_ms);
}

void resume_run(Connection& conn, AdmissionRun& run) {
  auto& kept = conn.replay_window();
  // Any row changed through this connection since keep_run may have altered the window, so the
  // count is dropped and admit counts again. For the same reason keep_run must come after the
  // run's last write.
  if (!kept || kept->changes_mark != conn.total_changes()) {
    kept.reset();
    return;
  }
  run.sender_device_id = kept->sender_device_id;
  run.recipient_scope = kept->recipient_scope;
  run.entries = kept->entries;
}

void keep_run(Connection& conn, const AdmissionRun& run) {
  auto& kept = conn.replay_window();
  if (!run.entries) {
    kept.reset();
    return;
  }
  kept = ReplayWindowCount{run.sender_device_id, run.recipient_scope, *run.entries, conn.total_changes()};
}

StoreResult<AdmissionOutcome> admit(Connection& conn, const ReplayAdmission& a, int64_t now_ms) {
  AdmissionRun run;
  return admit(conn, a, now_ms, run);
}

StoreResult<AdmissionOutcome> admit(Connection& conn, const ReplayAdmission& a, int64_t now_ms, AdmissionRun& run) {
  if (!admission_valid(a, now_ms)) return base::unexpected(StorageError::InvalidReplay);
  // Further messages with the same now_ms reuse the cutoff and skip both the clock and the
  // pruning.
  if (run.now_ms != now_ms) {
    int64_t floor = BASE_TRY(clock::advance_floor(conn, now_ms));
    int64_t cutoff = sql::sat_sub(floor, kReplayGraceMs);
    BASE_TRY(sql::run(conn, "DELETE FROM received_envelopes WHERE expires_at_ms < ?1", cutoff));
    // The deleted rows may belong to the current pair, so its count can no longer be relied on.
    if (BASE_TRY(sql::run(conn, "DELETE FROM replay_entries WHERE expires_at_ms < ?1", cutoff)) > 0)
      run.entries.reset();
    run.now_ms = now_ms;
    run.cutoff = cutoff;
  }
  const int64_t cutoff = run.cutoff;
  if (run.sender_device_id != a.sender_device_id || run.recipient_scope != a.recipient_scope) {
    run.sender_device_id = a.sender_device_id;
    run.recipient_scope = a.recipient_scope;
    run.entries.reset();
  }
  // The same cutoff as in the pruning. A message whose rows may already be gone is refused here,
  // before the lookups could take it for new.
  if (a.expires_at_ms < cutoff) return AdmissionOutcome::Expired;
  // Must precede the conflict test: a message sent again has the same sequence and nonce, and
  // would be reported as a conflict instead of a duplicate.
  if (BASE_TRY(query_received(conn, a.message_id))) return AdmissionOutcome::Duplicate;
  if (BASE_TRY(query_conflict(conn, a.sender_device_id, a.recipient_scope, a.sequence, a.nonce)))
    return base::unexpected(StorageError::ReplayConflict);
  if (!run.entries) run.entries = BASE_TRY(count_window(conn, a.sender_device_id, a.recipient_scope));
  // A full window gives up its lowest sequence. If it held three entries, 5, 6 and 8, then 7 would
  // push out 5, while 4 would be refused, since it cannot be told from a sequence dropped earlier.
  if (*run.entries >= kReplayWindowEntries) {
    int64_t lowest = BASE_TRY(min_sequence(conn, a.sender_device_id, a.recipient_scope));
    if (a.sequence < lowest) return base::unexpected(StorageError::ReplayConflict);
    *run.entries -= BASE_TRY(sql::run(
        conn, "DELETE FROM replay_entries WHERE sender_device_id = ?1 AND recipient_scope = ?2 AND sequence = ?3",
        a.sender_device_id, a.recipient_scope, lowest));
  }
  ++*run.entries;
  BASE_TRY(sql::run(conn,
                    "INSERT INTO replay_entries ( sender_device_id, recipient_scope, sequence, nonce, expires_at_ms ) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    a.sender_device_id, a.recipient_scope, a.sequence, a.nonce, a.expires_at_ms));
  BASE_TRY(sql::run(conn, "INSERT INTO received_envelopes(message_id, expires_at_ms) VALUES (?1, ?2)", a.message_id,
                    a.expires_at_ms));
  return AdmissionOutcome::Fresh;
}

StoreResult<bool> admit_with_records(Connection& conn, const ReplayAdmission& a,
                                     const std::vector<std::pair<std::string, base::Bytes>>& records,
                                     int64_t now_ms) {
  if (!admission_valid(a, now_ms)) return base::unexpected(StorageError::InvalidReplay);
  for (const auto& r : records)
    if (r.first.empty()) return base::unexpected(StorageError::InvalidReplay);
  auto outcome = sql::transaction(conn, "BEGIN DEFERRED", [&]() -> StoreResult<AdmissionOutcome> {
    auto o = BASE_TRY(admit(conn, a, now_ms));
    // The records share the admission's transaction, and a duplicate writes none of them. An id
    // that already exists fails the INSERT, and with it the call.
    if (o == AdmissionOutcome::Fresh)
      for (const auto& [id, value] : records)
        BASE_TRY(sql::run(conn, "INSERT INTO records(id, value) VALUES (?1, ?2)", id, value));
    return o;
  });
  if (!outcome) return base::unexpected(outcome.error());
  // Expired leaves the transaction as a value and becomes an error only here. The result is true
  // for a duplicate and false for a new message.
  if (*outcome == AdmissionOutcome::Expired) return base::unexpected(StorageError::ReplayExpired);
  return *outcome == AdmissionOutcome::Duplicate;
}

// Also false for a message received long ago, once admit has pruned its row.
StoreResult<bool> was_received(Connection& conn, const base::Uuid& message_id) {
  return query_received(conn, message_id);
}

}  // namespace replay

namespace metadata {
// Returns the number of rows deleted: 1, or 0 if the key was absent.
StoreResult<int64_t> delete_key(Connection& conn, std::string_view key) {
  return sql::run(conn, "DELETE FROM runtime_metadata WHERE key = ?1", key);
}
}  // namespace metadata

}  // namespace korvane::storage
