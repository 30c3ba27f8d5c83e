/*
 * Pins down the storage errors and the mappings around them: a SQLite result code becomes a
 * StorageError, that becomes a coarser StorageFailure, and that becomes a code string for the
 * core. The tests go through the error kinds by number, so the order of the enumerators is part of
 * what they fix. Each test is a table or a loop over pure functions; no database is opened.
 */
#include <korvane/storage/error.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvane::storage {
namespace {

TEST(StorageErrorTest, KindsHaveDistinctNamesAndTheirFixedTexts) {
  std::set<std::string_view> names, texts;
  // The sets drop duplicates, so two kinds sharing a name or a text leave a set short of 38.
  // Adding a kind with its own name and text also fails until the expected size is raised.
  for (int i = 0; i < kStorageErrorCount; ++i) {
    auto e = static_cast<StorageError>(i);
    names.insert(error_name(e));
    texts.insert(error_text(e));
  }
  EXPECT_EQ(names.size(), 38u);
  EXPECT_EQ(texts.size(), 38u);
  struct Case {
    StorageError kind;
    int value;
    std::string_view name, text;
  };
  for (const Case& c : {
           Case{StorageError::Random, 0, "Random", "secure random generation failed"},
           Case{StorageError::Corrupt, 6, "Corrupt", "encrypted database is corrupt"},
           Case{StorageError::CipherUnavailable, 7, "CipherUnavailable", "SQLCipher extension is unavailable"},
           Case{StorageError::UnsupportedSchema, 9, "UnsupportedSchema", "encrypted database schema is unsupported"},
           Case{StorageError::InvalidMlsBootstrap, 15, "InvalidMlsBootstrap", "durable MLS bootstrap state is invalid"},
           Case{StorageError::ReplayConflict, 35, "ReplayConflict",
                "durable replay metadata conflicts with an existing entry"},
           Case{StorageError::ReplayWindowFull, 37, "ReplayWindowFull", "durable replay window is full"},
       }) {
    EXPECT_EQ(static_cast<int>(c.kind), c.value);
    EXPECT_EQ(error_name(c.kind), c.name);
    EXPECT_EQ(error_text(c.kind), c.text);
  }
}

TEST(StorageErrorTest, SqliteCodesMapByTheirPrimaryCode) {
  struct Case {
    int code;
    StorageError kind;
  };
  // Extended SQLite codes keep the primary code in the low byte: 5 | (2 << 8) is 517, whose low
  // byte is 5, so it maps to Busy just like the plain code.
  for (const Case& c : {
           Case{5, StorageError::Busy},              // SQLITE_BUSY
           Case{5 | (2 << 8), StorageError::Busy},   // SQLITE_BUSY_SNAPSHOT
           Case{6, StorageError::Busy},              // SQLITE_LOCKED
           Case{13, StorageError::DiskFull},         // SQLITE_FULL
           Case{8, StorageError::Io},                // SQLITE_READONLY
           Case{10 | (3 << 8), StorageError::Io},    // SQLITE_IOERR_WRITE
           Case{14, StorageError::Io},               // SQLITE_CANTOPEN
           Case{11, StorageError::Corrupt},          // SQLITE_CORRUPT
           Case{26, StorageError::Corrupt},          // SQLITE_NOTADB
           Case{1, StorageError::Database},          // SQLITE_ERROR
           Case{19 | (6 << 8), StorageError::Database},  // SQLITE_CONSTRAINT_PRIMARYKEY
           Case{9, StorageError::Database},          // SQLITE_INTERRUPT
           Case{7, StorageError::Database},          // SQLITE_NOMEM
           Case{21, StorageError::Database},         // SQLITE_MISUSE
           Case{25, StorageError::Database},         // SQLITE_RANGE
       }) {
    EXPECT_EQ(from_sqlite(c.code), c.kind) << c.code;
  }
}

TEST(StorageErrorTest, EveryKindHasItsReplyClassAndCoreCode) {
  auto cls = [](StorageError e) { return failure_of(e); };
  for (int i = 0; i < kStorageErrorCount; ++i) {
    auto e = static_cast<StorageError>(i);
    StorageFailure expected;
    // These are enumerator numbers, so inserting a kind in the middle shifts the table. Number 7,
    // the missing cipher, belongs to Database although 6, 8 and 9 around it are Corrupt. Whatever
    // is not listed is expected to be Invalid, including ReplayConflict (35).
    if (i <= 2 || i == 7) expected = StorageFailure::Database;
    else if (i == 6 || i == 8 || i == 9) expected = StorageFailure::Corrupt;
    else if (i == 3) expected = StorageFailure::Busy;
    else if (i == 4 || i == 5) expected = StorageFailure::Io;
    else if (i == 17) expected = StorageFailure::Expired;
    else if (i == 18) expected = StorageFailure::Replayed;
    else if (i == 19) expected = StorageFailure::WindowFull;
    else expected = StorageFailure::Invalid;
    EXPECT_EQ(cls(e), expected) << error_name(e);
  }
  struct Case {
    StorageFailure f;
    std::string_view code;
  };
  // Several classes share a code, such as Busy and QueueFull with "backpressure", so the class
  // can't be recovered from the code.
  for (const Case& c : {
           Case{StorageFailure::QueueFull, "backpressure"}, Case{StorageFailure::TimedOut, "timeout"},
           Case{StorageFailure::Unavailable, "not_initialized"}, Case{StorageFailure::Database, "internal"},
           Case{StorageFailure::Corrupt, "storage"}, Case{StorageFailure::Busy, "backpressure"},
           Case{StorageFailure::Io, "vault_unavailable"}, Case{StorageFailure::Invalid, "invalid_input"},
           Case{StorageFailure::Expired, "invalid_input"}, Case{StorageFailure::Replayed, "invalid_input"},
           Case{StorageFailure::WindowFull, "invalid_input"}, Case{StorageFailure::StartFailed, "internal"},
       }) {
    EXPECT_EQ(core_error_code(c.f), c.code);
  }
}

}  // namespace
}  // namespace korvane::storage
