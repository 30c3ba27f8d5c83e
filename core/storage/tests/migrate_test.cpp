#include "test_util.hpp"

#include <korvane/storage/records.hpp>
#include <korvane/storage/schema.hpp>
#include <korvane/storage/store.hpp>

#include <gtest/gtest.h>

namespace korvane::storage {
namespace {

using testing::TempDir;
using testing::test_secret;

int64_t count_tables(Connection& c) {
  return *query_int(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
}

TEST(MigrateTest, VersionsOutsideTheKnownRangeAreRefusedUntouched) {
  for (int64_t version : {int64_t{kSchemaVersion} + 1, int64_t{-1}, int64_t{1000}}) {
    TempDir dir;
    auto c = testing::open_keyed(dir.db(), test_secret());
    ASSERT_TRUE(c.exec("PRAGMA user_version = " + std::to_string(version) + ";").has_value());
    auto r = migrate(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::UnsupportedSchema);
    EXPECT_EQ(*query_int(c, "PRAGMA user_version"), version);
    EXPECT_EQ(count_tables(c), 0);
  }
}

TEST(MigrateTest, TheCurrentVersionRunsNothing) {
  TempDir dir;
  auto c = testing::open_keyed(dir.db(), test_secret());
  ASSERT_TRUE(migrate(c).has_value());
  // A hook that would fail the migration is never reached, and a second run opens no transaction.
  OpenOptions options;
  bool called = false;
  options.before_migration_commit = [&](Connection&) -> StoreResult<void> {
    called = true;
    return base::unexpected(StorageError::Database);
  };
  ASSERT_TRUE(c.exec("DROP TABLE records;").has_value());  // a changed schema stays as it is
  EXPECT_TRUE(migrate(c, options).has_value());
  EXPECT_FALSE(called);
  EXPECT_FALSE(schema::table_sql(c, "records")->has_value());
}

TEST(MigrateTest, AFailureAnywhereLeavesTheDatabaseAsItWas) {
  // Version 0 over an existing records table: the first statement fails.
  {
    TempDir dir;
    auto c = testing::open_keyed(dir.db(), test_secret());
    ASSERT_TRUE(c.exec("CREATE TABLE records (id TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) STRICT;").has_value());
    auto r = migrate(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::Database);
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(*query_int(c, "PRAGMA user_version"), 0);
    EXPECT_EQ(count_tables(c), 1);
  }
  // A failure after the last step of the tail undoes even the version's own steps.
  {
    TempDir dir;
    auto c = testing::open_keyed(dir.db(), test_secret());
    OpenOptions options;
    options.before_migration_commit = [](Connection&) -> StoreResult<void> {
      return base::unexpected(StorageError::DiskFull);
    };
    auto r = migrate(c, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::DiskFull);
    EXPECT_EQ(*query_int(c, "PRAGMA user_version"), 0);
    EXPECT_EQ(count_tables(c), 0);
    EXPECT_TRUE(migrate(c).has_value());  // the next start tries again from the same point
    EXPECT_EQ(count_tables(c), 25);
  }
}

}  // namespace
}  // namespace korvane::storage
