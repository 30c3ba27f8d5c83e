// Checks from outside our code: the sqlcipher command line opens our database with a key that
// openssl derives from the storage secret, and builds databases at older schema versions that our
// migration must bring to the current one with their rows.
#include "../src/schema_sql.hpp"
#include "test_util.hpp"

#include <korvane/storage/records.hpp>
#include <korvane/storage/store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

namespace korvane::storage {
namespace {

using testing::run_command;
using testing::TempDir;
using testing::test_secret;

// Looks at the encrypted database through programs that share no code with the store, so a mistake
// in key derivation, schema or migration cannot hide behind the same mistake in the check. The
// base fixture finds the programs, derives the key and pipes SQL into the command line. The
// derived fixture builds or reshapes a database, labels it with an old user_version, opens it with
// our code to migrate it and queries the result from outside. The store is closed or out of scope
// before the command line reads the file again. Expected outputs are compared as exact text,
// including the newline after each row.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both programs are required packages; run them from PATH when the build did not name them.
    sqlcipher_ = testing::program_from_env("SQLCIPHER_CLI");
    openssl_ = testing::program_from_env("OPENSSL_CLI");
    if (sqlcipher_.empty()) sqlcipher_ = "sqlcipher";
    if (openssl_.empty()) openssl_ = "openssl";
  }

  // The database key, derived by openssl: HKDF-SHA256, no salt, info "korvane/storage/sqlcipher/v1".
  std::string openssl_key(const base::SecretBytes& secret) {
    // Writes each byte as two digits, high half first: 0x7f becomes "7f".
    static const char* hex = "0123456789abcdef";
    std::string secret_hex;
    for (uint8_t b : secret.view()) {
      secret_hex += hex[b >> 4];
      secret_hex += hex[b & 15];
    }
    // The key length is in bytes, so 32 gives the 64 hex digits expected below.
    auto r = run_command({openssl_, "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                          "hexkey:" + secret_hex, "-kdfopt", "info:korvane/storage/sqlcipher/v1", "HKDF"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string key;
    for (char c : r.out)
      if (std::isxdigit(static_cast<unsigned char>(c))) key += static_cast<char>(std::tolower(c));
    EXPECT_EQ(key.size(), 64u);
    return key;
  }

  testing::CommandResult cli(const std::string& db, const std::string& key, const std::string& sql) {
    std::string input = "PRAGMA key = \"x'" + key + "'\";\n" + sql + "\n";
    return run_command({sqlcipher_, "-bail", "-batch", db}, input);
  }

  // Runs sql and returns its output; fails the test when the command fails.
  std::string query(const std::string& db, const std::string& key, const std::string& sql) {
    auto r = cli(db, key, sql);
    EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
    // The key pragma prints "ok" first.
    std::string out = r.out;
    // The match is tried at position 0 only, so an "ok" inside the real result is kept.
    if (out.rfind("ok\n", 0) == 0) out.erase(0, 3);
    return out;
  }

  std::string sqlcipher_, openssl_;
};

TEST_F(CliTest, TheCommandLineReadsOurDatabaseWithAnIndependentlyDerivedKey) {
  TempDir dir;
  auto secret = test_secret(7);
  {
    // The inner block closes our store before the command line opens the same file.
    auto store = open_store(dir.path(), secret);
    ASSERT_TRUE(store.has_value());
    // The value is stored as bytes, which is why the queries cast it to TEXT before comparing.
    ASSERT_TRUE(records::upsert(store->connection(), "device/label/v1", base::as_bytes("desk")).has_value());
  }
  std::string key = openssl_key(secret);
  EXPECT_EQ(query(dir.db(), key, "PRAGMA user_version;"), "40\n");
  // This check prints one row per damaged page, so empty output is the good result. The same holds
  // for the foreign key check.
  EXPECT_EQ(query(dir.db(), key, "PRAGMA cipher_integrity_check;"), "");
  EXPECT_EQ(query(dir.db(), key, "PRAGMA foreign_key_check;"), "");
  EXPECT_EQ(query(dir.db(), key, "SELECT CAST(value AS TEXT) FROM records WHERE id = 'device/label/v1';"), "desk\n");
  // The migration from version 1 also ends with 25 tables in total, so each of them is STRICT.
  // Adding a table means changing both numbers.
  EXPECT_EQ(query(dir.db(), key,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
                  "sql LIKE '%STRICT%';"),
            "25\n");
  // The name filter leaves out the indexes SQLite creates itself for UNIQUE and PRIMARY KEY, whose
  // names start with sqlite_.
  EXPECT_EQ(query(dir.db(), key,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%';"),
            "10\n");
  // The schema holds the statement texts the format defines.
  std::string schema = query(dir.db(), key, ".schema records");
  // SQLite keeps the CREATE text as it was written, so even a change of spacing in the statement
  // would show here.
  EXPECT_NE(schema.find(schema_sql::kRecordsStatement), std::string::npos) << schema;

  // A key from another secret does not open it.
  auto wrong = cli(dir.db(), openssl_key(test_secret(8)), "PRAGMA user_version;");
  // SQLCipher accepts any key at first and fails only when it reads a page, so a query is needed
  // to provoke the error.
  EXPECT_NE(wrong.status, 0);
  EXPECT_NE(wrong.err.find("file is not a database"), std::string::npos) << wrong.err;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop need not end. Without a
// match the text comes back unchanged and no error is raised: if the wording in schema_sql
// changes, an "old" table built with this silently takes the current form.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Old forms of tables, as earlier schema versions created them.
const std::string kOldTrust = replace_all(replace_all(schema_sql::kTrustBatch, "capability BETWEEN 1 AND 62",
                                                      "capability BETWEEN 1 AND 9"),
                                          ", pairing_role INTEGER CHECK(pairing_role IN (1, 2))", "");
// These forms differ from the current ones where the migration has work to do: the conversation
// still has mls_checkpoint and no setup columns, delivery_state ends at 3, and the clipboard has
// no content_hash.
constexpr char kOldConversations[] =
    "CREATE TABLE direct_conversations ( conversation_id BLOB PRIMARY KEY NOT NULL CHECK(length(conversation_id) = 16), "
    "group_id BLOB NOT NULL UNIQUE CHECK(length(group_id) = 16), peer_device_id TEXT NOT NULL UNIQUE, mls_checkpoint "
    "BLOB NOT NULL, next_sender_sequence INTEGER NOT NULL CHECK(next_sender_sequence >= 0), created_at_ms INTEGER NOT "
    "NULL CHECK(created_at_ms >= 0), FOREIGN KEY(peer_device_id) REFERENCES trusted_devices(device_id) ON DELETE "
    "RESTRICT ) STRICT, WITHOUT ROWID;"
    "CREATE TABLE direct_messages ( message_id BLOB PRIMARY KEY NOT NULL CHECK(length(message_id) = 16), "
    "conversation_id BLOB NOT NULL CHECK(length(conversation_id) = 16), sender_device_id TEXT NOT NULL, created_at_ms "
    "INTEGER NOT NULL CHECK(created_at_ms >= 0), body TEXT NOT NULL, direction INTEGER NOT NULL CHECK(direction IN "
    "(0, 1)), delivery_state INTEGER NOT NULL CHECK(delivery_state BETWEEN 0 AND 3), mls_epoch INTEGER NOT NULL, "
    "mls_checkpoint_hash BLOB NOT NULL CHECK(length(mls_checkpoint_hash) = 32), FOREIGN KEY(conversation_id) "
    "REFERENCES direct_conversations(conversation_id) ON DELETE CASCADE ) STRICT, WITHOUT ROWID;"
    "CREATE TABLE continuity_clipboard ( post_id BLOB PRIMARY KEY NOT NULL, origin_device_id TEXT NOT NULL, text TEXT "
    "NOT NULL, created_at_ms INTEGER NOT NULL, expires_at_ms INTEGER NOT NULL ) STRICT;";
// The other rows refer to this device by the id 'kvdev1peer'. The columns are named, so the same
// insert fits both the old and the current form of trusted_devices.
constexpr char kDevice[] =
    "INSERT INTO contacts (contact_id, created_at_ms) VALUES (x'11111111111111111111111111111111', 1);"
    "INSERT INTO trusted_devices (device_id, contact_id, identity_public_key, mls_bootstrap_binding, paired_at_ms, "
    "transcript_hash) VALUES ('kvdev1peer', x'11111111111111111111111111111111', zeroblob(32), x'01', 5, zeroblob(32));";

// A record that our stand-in for the wire layer accepts as a capability update: first byte 0x01.
bool stand_in_capability_check(base::ByteView record) { return !record.empty() && record[0] == 0x01; }

// Adds a database directory, a fixed secret and its key to the command line helpers. A test
// prepares the file with query() or from_current(), runs migrate_fixture() and reads back with
// q().
class FixtureTest : public CliTest {
 protected:
  void SetUp() override {
    // The base set-up must come first, because openssl_key needs the program path it finds.
    CliTest::SetUp();
    key_ = openssl_key(secret_);
  }

  // A database at the current version built by us, reshaped by the command line.
  void from_current(const std::string& reshape) {
    {
      // Opening creates the current schema, and the end of the block closes the store, so the
      // command line can then change the file.
      auto store = open_store(dir_->path(), secret_);
      ASSERT_TRUE(store.has_value());
    }
    // The reshape SQL has to set user_version itself; otherwise the file still counts as current
    // and no migration step runs.
    query(dir_->db(), key_, reshape);
  }

  StoreResult<EncryptedStore> migrate_fixture(const OpenOptions& extra = {}) {
    OpenOptions options = extra;
    // This check replaces whatever the caller set, while the other options pass through, such as
    // the hook that runs before the commit.
    options.is_capability_update = stand_in_capability_check;
    return open_store(dir_->path(), secret_, options);
  }

  std::string q(const std::string& sql) { return query(dir_->db(), key_, sql); }

  // Held by pointer so that a test can switch to an empty directory halfway through.
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  base::SecretBytes secret_ = test_secret(3);
  // It depends on the secret alone, so it stays valid when the directory is replaced.
  std::string key_;
};

TEST_F(FixtureTest, Version1KeepsItsRecords) {
  // The file is created by the command line, with just the records table and version 1. Our store
  // therefore has to open a database it did not write.
  query(dir_->db(), key_,
        std::string(schema_sql::kRecordsStatement) +
            "INSERT INTO records (id, value) VALUES ('device/label/v1', CAST('desk' AS BLOB));"
            "PRAGMA user_version = 1;");
  ASSERT_TRUE(migrate_fixture().has_value());
  EXPECT_EQ(q("PRAGMA user_version;"), "40\n");
  EXPECT_EQ(q("SELECT CAST(value AS TEXT) FROM records;"), "desk\n");
  EXPECT_EQ(q("SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "25\n");
}

// The rows give values by position and must match the column order of the old forms. Grants are
// device, direction and capability, so code 9 is present in both directions and code 3 only
// inbound. The version comes last, after all rows are in.
constexpr char kVersion5Rows[] =
    "INSERT INTO records (id, value) VALUES ('device/label/v1', CAST('desk' AS BLOB));"
    "INSERT INTO pairing_capability_grants VALUES ('kvdev1peer', 1, 9), ('kvdev1peer', 0, 9), ('kvdev1peer', 0, 3);"
    "INSERT INTO direct_conversations VALUES (x'22222222222222222222222222222222', x'33333333333333333333333333333333', "
    "'kvdev1peer', x'aa', 4, 700);"
    "INSERT INTO direct_messages VALUES (x'44444444444444444444444444444444', x'22222222222222222222222222222222', "
    "'kvdev1peer', 800, 'hello', 1, 2, 0, zeroblob(32));"
    "INSERT INTO continuity_clipboard VALUES (x'55555555555555555555555555555555', 'kvdev1peer', 'old', 1, 2);"
    "PRAGMA user_version = 5;";

TEST_F(FixtureTest, Version5UpgradesOldTableFormsAndKeepsTheirRows) {
  // The order matters: tables first, then the contact and device, then the rows that refer to
  // them.
  query(dir_->db(), key_,
        std::string(schema_sql::kRecordsStatement) + schema_sql::kOutboxBatchHead + schema_sql::kInvitesStatements +
            kOldTrust + kOldConversations + kDevice + kVersion5Rows);
  auto store = migrate_fixture();
  ASSERT_TRUE(store.has_value()) << error_name(store.error());
  // The result variable keeps the store open until the end of the test, so it is closed here
  // before the command line reads the file.
  store->close();
  EXPECT_EQ(q("PRAGMA user_version;"), "40\n");
  EXPECT_EQ(q("SELECT count(*) FROM pragma_table_info('trusted_devices');"), "20\n");
  EXPECT_EQ(q("SELECT count(*) FROM pragma_table_info('trusted_devices') WHERE name = 'pairing_role';"), "1\n");
  // The conversation lost its checkpoint column and got the setup columns.
  EXPECT_EQ(q("SELECT count(*) FROM pragma_table_info('direct_conversations') WHERE name = 'mls_checkpoint';"), "0\n");
  // Sequence 4 and creation time 700 come from the old row. The new columns are filled in: role 1,
  // state 3, epoch 0, and the update time takes the creation time.
  EXPECT_EQ(q("SELECT setup_role, setup_state, mls_epoch, next_sender_sequence, created_at_ms, updated_at_ms "
              "FROM direct_conversations;"),
            "1|3|0|4|700|700\n");
  // The messages were rebuilt into the current form with their rows.
  EXPECT_EQ(q("SELECT body, delivery_state, envelope_hash IS NULL FROM direct_messages;"), "hello|2|1\n");
  // The old limit was 3. Finding the new one in the stored SQL shows that the table was rebuilt,
  // since SQLite cannot alter a CHECK in place.
  EXPECT_NE(q("SELECT sql FROM sqlite_master WHERE name = 'direct_messages';").find("delivery_state BETWEEN 0 AND 8"),
            std::string::npos);
  // The clipboard without content hashes is replaced; its entries are gone.
  EXPECT_EQ(q("SELECT count(*) FROM continuity_clipboard;"), "0\n");
  EXPECT_EQ(q("SELECT count(*) FROM pragma_table_info('continuity_clipboard') WHERE name = 'content_hash';"), "1\n");
  // Code 9 is retired in both directions; the outbound revision moves up by one.
  EXPECT_EQ(q("SELECT direction, capability FROM pairing_capability_grants;"), "0|3\n");
  // No revisions were seeded, so both directions start at 0. Inbound loses code 9 as well but
  // stays at 0; only outbound goes to 1.
  EXPECT_EQ(q("SELECT direction, revision FROM capability_revisions ORDER BY direction;"), "0|0\n1|1\n");
  EXPECT_NE(q("SELECT sql FROM sqlite_master WHERE name = 'pairing_capability_grants';")
                .find("capability BETWEEN 1 AND 62"),
            std::string::npos);
  EXPECT_EQ(q("SELECT CAST(value AS TEXT) FROM records;"), "desk\n");
  EXPECT_EQ(q("PRAGMA foreign_key_check;"), "");
  EXPECT_EQ(q("PRAGMA cipher_integrity_check;"), "");
}

TEST_F(FixtureTest, Version23LosesItsClipboardEntriesOthersKeepThem) {
  constexpr char kClip[] =
      "INSERT INTO continuity_clipboard (post_id, content_hash, origin_device_id, text, created_at_ms, expires_at_ms) "
      "VALUES (zeroblob(16), zeroblob(32), 'kvdev1peer', 'kept?', 1, 2);";
  // The table already has its current form; only the version label makes the migration treat the
  // file as version 23.
  from_current(std::string(kClip) + "PRAGMA user_version = 23;");
  ASSERT_TRUE(migrate_fixture().has_value());
  EXPECT_EQ(q("SELECT count(*) FROM continuity_clipboard;"), "0\n");

  // A second, fresh database with the same row but version 22. The pair shows that the clipboard
  // is emptied because of the starting version and not because of its contents.
  dir_ = std::make_unique<TempDir>();
  from_current(std::string(kClip) + "PRAGMA user_version = 22;");
  ASSERT_TRUE(migrate_fixture().has_value());
  EXPECT_EQ(q("SELECT text FROM continuity_clipboard;"), "kept?\n");
}

TEST_F(FixtureTest, Version26RebuildsGrantsAndDropsUndecodableUpdates) {
  // The old grants table is cut out of the current batch, from its CREATE TABLE to the end, with
  // the limit lowered to 10. Whatever follows that table in the batch would run as well. If the
  // CREATE text is not found, substr throws.
  from_current(
      std::string("DROP TABLE pairing_capability_grants;") +
      replace_all(std::string(schema_sql::kTrustBatch).substr(std::string(schema_sql::kTrustBatch)
                                                                  .find("CREATE TABLE pairing_capability_grants")),
                  "capability BETWEEN 1 AND 62", "capability BETWEEN 1 AND 10") +
      kDevice +
      "INSERT INTO capability_revisions VALUES ('kvdev1peer', 1, 4);"
      "INSERT INTO pairing_capability_grants VALUES ('kvdev1peer', 1, 9), ('kvdev1peer', 1, 10);"
      "INSERT INTO capability_updates (update_id, device_id, direction, revision, record, record_hash, created_at_ms, "
      "expires_at_ms) VALUES (x'66666666666666666666666666666666', 'kvdev1peer', 1, 1, x'0102', zeroblob(32), 1, 2), "
      "(x'77777777777777777777777777777777', 'kvdev1peer', 1, 2, x'ff', zeroblob(32), 1, 2);"
      "PRAGMA user_version = 26;");
  ASSERT_TRUE(migrate_fixture().has_value());
  // Code 9 is dropped and 10 stays, as the rebuilt table allows it.
  EXPECT_EQ(q("SELECT capability FROM pairing_capability_grants;"), "10\n");
  // Outbound loses a grant, so its revision goes from 4 to 5. Inbound had no row and gets one with
  // 0.
  EXPECT_EQ(q("SELECT direction, revision FROM capability_revisions ORDER BY direction;"), "0|0\n1|5\n");
  EXPECT_EQ(q("SELECT hex(update_id) FROM capability_updates;"), "66666666666666666666666666666666\n");
  EXPECT_NE(q("SELECT sql FROM sqlite_master WHERE name = 'pairing_capability_grants';")
                .find("capability BETWEEN 1 AND 62"),
            std::string::npos);
}

TEST_F(FixtureTest, Version38RestoresColumnsAndRetiresLegacyData) {
  // Undoes what later versions added and puts back what they removed. The three agent tables refer
  // to one another in a chain, and the session row makes sure that a table with data is dropped
  // too. The old index keeps its name but lacks expires_at_ms.
  from_current(
      "ALTER TABLE trusted_devices DROP COLUMN understood_capabilities;"
      "ALTER TABLE trusted_devices DROP COLUMN presence_at_ms;"
      "ALTER TABLE file_offers DROP COLUMN clipboard;"
      "DROP INDEX outbox_ready;"
      "CREATE INDEX outbox_ready ON outbox(state, next_attempt_ms, created_at_ms, message_id);"
      "CREATE TABLE agent_sessions (id INTEGER PRIMARY KEY);"
      "CREATE TABLE agent_requests (id INTEGER PRIMARY KEY, session INTEGER REFERENCES agent_sessions(id));"
      "CREATE TABLE agent_commands (id INTEGER PRIMARY KEY, request INTEGER REFERENCES agent_requests(id));"
      "INSERT INTO agent_sessions VALUES (1);"
      "INSERT INTO runtime_metadata VALUES ('service.disabled.agents', 0), ('service.disabled.pairing', 0);"
      "PRAGMA user_version = 38;");
  ASSERT_TRUE(migrate_fixture().has_value());
  // Counting from the end by column position, this shows that both columns are back as the last
  // two, with presence_at_ms before understood_capabilities.
  EXPECT_EQ(q("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('trusted_devices') "
              "ORDER BY cid DESC LIMIT 2);"),
            "understood_capabilities,presence_at_ms\n");
  EXPECT_EQ(q("SELECT count(*) FROM pragma_table_info('file_offers') WHERE name = 'clipboard';"), "1\n");
  EXPECT_EQ(q("SELECT count(*) FROM sqlite_master WHERE name LIKE 'agent_%';"), "0\n");
  // Only the agents switch is removed; the pairing switch must survive.
  EXPECT_EQ(q("SELECT key FROM runtime_metadata;"), "service.disabled.pairing\n");
  // An index of this name already exists, so creating it only if absent would leave the old
  // definition. Its SQL shows that it was really replaced.
  EXPECT_NE(q("SELECT sql FROM sqlite_master WHERE name = 'outbox_ready';").find("expires_at_ms"), std::string::npos);
}

TEST_F(FixtureTest, Version39GainsTheOfferSourceColumnsWithOldOffersLeftWithout) {
  // The offer is inserted after the four columns are dropped, so it is a true version 39 row that
  // never had source values.
  from_current(
      "ALTER TABLE file_offers DROP COLUMN source_device;"
      "ALTER TABLE file_offers DROP COLUMN source_inode;"
      "ALTER TABLE file_offers DROP COLUMN source_size;"
      "ALTER TABLE file_offers DROP COLUMN source_mtime_ns;"
      "INSERT INTO file_offers (transfer_id, file_name, size_bytes, chunk_bytes, chunk_hashes, wrapped_transfer_key, "
      "source_path, offered_at_ms, expires_at_ms) VALUES (x'11111111111111111111111111111111', 'a.bin', 1, 1048576, "
      "zeroblob(32), zeroblob(32), '/home/u/a.bin', 1, 2);"
      "PRAGMA user_version = 39;");
  ASSERT_TRUE(migrate_fixture().has_value());
  // The filter also matches source_path, which was never dropped, hence five names for four
  // restored columns.
  EXPECT_EQ(q("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('file_offers') "
              "WHERE name LIKE 'source_%' ORDER BY name);"),
            "source_device,source_inode,source_mtime_ns,source_path,source_size\n");
  // The 1 means that both columns are NULL. Old offers get no invented values such as 0, which
  // could pass for real ones.
  EXPECT_EQ(q("SELECT file_name, source_device IS NULL AND source_mtime_ns IS NULL FROM file_offers;"), "a.bin|1\n");
}

TEST_F(FixtureTest, AFailureInTheLastStepLeavesTheFileAsItWas) {
  query(dir_->db(), key_,
        std::string(schema_sql::kRecordsStatement) + schema_sql::kOutboxBatchHead + schema_sql::kInvitesStatements +
            kOldTrust + kOldConversations + kDevice + kVersion5Rows);
  std::string before = q(".dump");
  OpenOptions options;
  // The hook runs when the migration work is done but not yet committed, so its error has to undo
  // every step, including rebuilt tables and deleted rows.
  options.before_migration_commit = [](Connection&) -> StoreResult<void> {
    return base::unexpected(StorageError::Io);
  };
  auto store = migrate_fixture(options);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), StorageError::Io);
  EXPECT_EQ(q(".dump"), before);
  // The dump does not contain user_version, so it needs its own check. A version left too high
  // would make the next start skip steps.
  EXPECT_EQ(q("PRAGMA user_version;"), "5\n");
  // The next start migrates it.
  ASSERT_TRUE(migrate_fixture().has_value());
  // The hook was part of the earlier call's options only, so this attempt runs to the end.
  EXPECT_EQ(q("PRAGMA user_version;"), "40\n");
}

}  // namespace
}  // namespace korvane::storage
