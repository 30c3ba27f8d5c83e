// Replay admission and the clock floor on an injected monotonic clock.
#include "records_fixture.hpp"

#include <korvane/storage/replay.hpp>

namespace korvane::storage {
namespace {

using testing::uuid;

constexpr int64_t kDay = 86400000;
constexpr int64_t kT0 = 1'800'000'000'000;

class ReplayTest : public testing::RecordsTest {
 protected:
  ReplayTest() { clock::set_monotonic_clock(&mono_); }
  ~ReplayTest() override { clock::set_monotonic_clock(nullptr); }

  ReplayAdmission admission(uint8_t id, int64_t sequence, int64_t expires = kT0 + 60000) {
    ReplayAdmission a;
    a.sender_device_id = "kvdev1sender";
    a.recipient_scope = base::Bytes(16, 0x55);
    a.message_id = uuid(id);
    a.sequence = sequence;
    a.nonce = uuid(static_cast<uint8_t>(0x80 + id));
    a.expires_at_ms = expires;
    return a;
  }
  int64_t stored_floor() { return count("SELECT value FROM runtime_metadata WHERE key = 'clock_floor_ms'"); }

  base::FakeClock mono_{0};
};

TEST_F(ReplayTest, FloorFollowsWallClockButNeverGoesBackOrLeapsPastTheMonotonicEstimate) {
  EXPECT_EQ(*clock::advance_floor(conn(), kT0), kT0);
  EXPECT_EQ(stored_floor(), kT0);
  // Ten minutes back: time stands at the floor.
  EXPECT_EQ(*clock::advance_floor(conn(), kT0 - 600000), kT0);
  EXPECT_EQ(stored_floor(), kT0);

  // Anchored at kT0; 60 s of monotonic time later the wall clock claims two days more.
  mono_.advance(std::chrono::milliseconds(60000));
  EXPECT_EQ(*clock::advance_floor(conn(), kT0 + 2 * kDay), kT0 + kDay);
  EXPECT_EQ(*clock::advance_floor(conn(), kT0 + 2 * kDay), kT0 + kDay + 60000);
  EXPECT_EQ(*clock::advance_floor(conn(), kT0 + 2 * kDay), kT0 + kDay + 60000);
  EXPECT_EQ(stored_floor(), kT0 + kDay + 60000);
  mono_.advance(std::chrono::milliseconds(5));
  EXPECT_EQ(*clock::advance_floor(conn(), kT0 + 2 * kDay), kT0 + kDay + 60005);

  // Lowering takes the larger argument, only below the floor, and re-anchors there.
  EXPECT_FALSE(*clock::lower_floor(conn(), kT0 + 3 * kDay, 0));
  EXPECT_TRUE(*clock::lower_floor(conn(), kT0 + 10, kT0 + 20));
  EXPECT_EQ(stored_floor(), kT0 + 20);
  EXPECT_EQ(*clock::advance_floor(conn(), kT0 + 2 * kDay), kT0 + 20 + kDay);
  EXPECT_EQ(clock::lower_floor(conn(), -1, kT0).error(), StorageError::Database);
}

TEST_F(ReplayTest, AdmissionOutcomesAndConflicts) {
  EXPECT_EQ(*replay::admit(conn(), admission(1, 7), kT0), AdmissionOutcome::Fresh);
  EXPECT_EQ(*replay::admit(conn(), admission(1, 7), kT0), AdmissionOutcome::Duplicate);
  EXPECT_TRUE(*replay::query_same_admission(conn(), admission(1, 7)));
  EXPECT_FALSE(*replay::query_same_admission(conn(), admission(1, 7, kT0 + 1)));

  auto same_sequence = admission(2, 7);
  EXPECT_EQ(replay::admit(conn(), same_sequence, kT0).error(), StorageError::ReplayConflict);
  auto same_nonce = admission(3, 8);
  same_nonce.nonce = admission(1, 7).nonce;
  EXPECT_EQ(replay::admit(conn(), same_nonce, kT0).error(), StorageError::ReplayConflict);
  // The same sequence in another scope is no conflict.
  auto other_scope = admission(4, 7);
  other_scope.recipient_scope = base::Bytes(1, 1);
  EXPECT_EQ(*replay::admit(conn(), other_scope, kT0), AdmissionOutcome::Fresh);
  EXPECT_EQ(*replay::count_window(conn(), "nobody", base::Bytes(1, 1)), 0);
  EXPECT_EQ(replay::min_sequence(conn(), "nobody", base::Bytes(1, 1)).error(), StorageError::Database);

  struct Case {
    const char* what;
    ReplayAdmission a;
    int64_t now;
  };
  auto long_sender = admission(5, 1);
  long_sender.sender_device_id = std::string(91, 'k');
  auto empty_scope = admission(5, 1);
  empty_scope.recipient_scope.clear();
  auto long_scope = admission(5, 1);
  long_scope.recipient_scope = base::Bytes(129, 1);
  Case refused[] = {{"sender of 91 bytes", long_sender, kT0},
                    {"empty scope", empty_scope, kT0},
                    {"scope of 129 bytes", long_scope, kT0},
                    {"negative sequence", admission(5, -1), kT0},
                    {"negative expiry", admission(5, 1, -1), kT0},
                    {"negative now", admission(5, 1), -1}};
  for (auto& c : refused) EXPECT_EQ(replay::admit(conn(), c.a, c.now).error(), StorageError::InvalidReplay) << c.what;
}

TEST_F(ReplayTest, ExpiryCutoffLiesFiveMinutesBeforeTheFloor) {
  int64_t cutoff = kT0 - kReplayGraceMs;
  EXPECT_EQ(*replay::admit(conn(), admission(1, 1, cutoff), kT0), AdmissionOutcome::Fresh);
  EXPECT_EQ(*replay::admit(conn(), admission(2, 2, cutoff - 1), kT0), AdmissionOutcome::Expired);
  // A millisecond later the first row falls behind the cutoff and is purged; its id is forgotten.
  EXPECT_TRUE(*replay::was_received(conn(), uuid(1)));
  EXPECT_EQ(*replay::admit(conn(), admission(3, 3), kT0 + 1), AdmissionOutcome::Fresh);
  EXPECT_FALSE(*replay::was_received(conn(), uuid(1)));
}

TEST_F(ReplayTest, FullWindowDropsItsLowestSequence) {
  // Sequences 100..4195 of the sender and scope, seeded directly.
  exec("WITH RECURSIVE n(s) AS (SELECT 100 UNION ALL SELECT s + 1 FROM n WHERE s < 4195) "
       "INSERT INTO replay_entries SELECT 'kvdev1sender', x'" + std::string(32, '5') +
       "', s, randomblob(16), " + std::to_string(kT0 + 60000) + " FROM n");
  auto scope = admission(0, 0).recipient_scope;
  EXPECT_EQ(*replay::count_window(conn(), "kvdev1sender", scope), kReplayWindowEntries);
  EXPECT_EQ(replay::admit(conn(), admission(1, 99), kT0).error(), StorageError::ReplayConflict);
  EXPECT_EQ(*replay::admit(conn(), admission(2, 100000), kT0), AdmissionOutcome::Fresh);
  EXPECT_EQ(*replay::count_window(conn(), "kvdev1sender", scope), kReplayWindowEntries);
  EXPECT_EQ(*replay::min_sequence(conn(), "kvdev1sender", scope), 101);
}

// Admissions that keep what they learnt between them fill the window to its size and then drop
// the lowest sequence for each new one, as admissions starting afresh do; another scope in between
// is counted on its own, and an expired entry purged at a later time makes the window count again.
TEST_F(ReplayTest, AKeptAdmissionRunFillsAndEvictsAsStartingAfresh) {
  exec("WITH RECURSIVE n(s) AS (SELECT 100 UNION ALL SELECT s + 1 FROM n WHERE s < 4193) "
       "INSERT INTO replay_entries SELECT 'kvdev1sender', x'" + std::string(32, '5') +
       "', s, randomblob(16), " + std::to_string(kT0 + 60000) + " FROM n");
  auto scope = admission(0, 0).recipient_scope;
  ASSERT_EQ(*replay::count_window(conn(), "kvdev1sender", scope), kReplayWindowEntries - 2);
  replay::AdmissionRun run;
  auto other = admission(9, 5);
  other.recipient_scope = base::Bytes(16, 0x66);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(*replay::admit(conn(), admission(uint8_t(1 + i), 5000 + i), kT0, run), AdmissionOutcome::Fresh);
    if (i == 1) EXPECT_EQ(*replay::admit(conn(), other, kT0, run), AdmissionOutcome::Fresh);
  }
  EXPECT_EQ(*replay::count_window(conn(), "kvdev1sender", scope), kReplayWindowEntries);
  EXPECT_EQ(*replay::min_sequence(conn(), "kvdev1sender", scope), 103);
  // One entry expires: an admission at a later time purges it, so the window holds one place less
  // and the new entry fills it.
  exec("UPDATE replay_entries SET expires_at_ms = 1 WHERE sequence = 103");
  EXPECT_EQ(*replay::admit(conn(), admission(7, 6000), kT0 + 1, run), AdmissionOutcome::Fresh);
  EXPECT_EQ(*replay::count_window(conn(), "kvdev1sender", scope), kReplayWindowEntries);
  EXPECT_EQ(*replay::min_sequence(conn(), "kvdev1sender", scope), 104);
}

TEST_F(ReplayTest, AdmitWithRecordsWritesAllOrNothing) {
  std::vector<std::pair<std::string, base::Bytes>> records{{"a/1", {1}}, {"a/2", {2}}};
  EXPECT_FALSE(*replay::admit_with_records(conn(), admission(1, 1), records, kT0));
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE id LIKE 'a/%'"), 2);
  EXPECT_TRUE(*replay::admit_with_records(conn(), admission(1, 1), {{"a/3", {3}}}, kT0));
  EXPECT_EQ(count("SELECT count(*) FROM records WHERE id = 'a/3'"), 0);

  std::string before = dump();
  // An existing record id rolls the admission back with it; an empty id is refused up front.
  EXPECT_EQ(replay::admit_with_records(conn(), admission(2, 2), {{"a/9", {9}}, {"a/1", {1}}}, kT0).error(),
            StorageError::Database);
  EXPECT_EQ(replay::admit_with_records(conn(), admission(2, 2), {{"", {9}}}, kT0).error(),
            StorageError::InvalidReplay);
  EXPECT_EQ(replay::admit_with_records(conn(), admission(3, 1), {}, kT0).error(), StorageError::ReplayConflict);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(replay::admit_with_records(conn(), admission(4, 4, 1), {}, kT0).error(), StorageError::ReplayExpired);
}

TEST_F(ReplayTest, DeleteKeyCountsRemovedRows) {
  exec("INSERT INTO runtime_metadata(key, value) VALUES ('k', 3)");
  EXPECT_EQ(*metadata::delete_key(conn(), "k"), 1);
  EXPECT_EQ(*metadata::delete_key(conn(), "k"), 0);
}

}  // namespace
}  // namespace korvane::storage
