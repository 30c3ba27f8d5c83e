#include "test_util.hpp"

#include <korvane/storage/records.hpp>
#include <korvane/storage/schema.hpp>
#include <korvane/storage/store.hpp>

#include <base/bytes.hpp>
#include <crypto/crypto.hpp>

#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>

namespace korvane::storage {
namespace {

using testing::TempDir;
using testing::test_secret;

int file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

std::vector<std::string> names_of(Connection& conn, std::string_view type) {
  auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->bind_text(1, type).has_value());
  std::vector<std::string> out;
  while (*st->step()) out.push_back(*st->column_text(0));
  return out;
}

TEST(OpenStoreTest, FirstStartBuildsTheCurrentSchemaInAPrivateEncryptedFile) {
  TempDir dir;
  auto secret = test_secret();
  {
    auto store = open_store(dir.path(), secret);
    ASSERT_TRUE(store.has_value()) << error_text(store.error());
    auto& conn = store->connection();
    EXPECT_EQ(*query_int(conn, "PRAGMA user_version"), 40);
    EXPECT_EQ(names_of(conn, "table").size(), 25u);
    EXPECT_EQ(names_of(conn, "index"),
              (std::vector<std::string>{"consumed_pairing_invites_expiry", "continuity_clipboard_created",
                                        "direct_messages_conversation_time", "file_offers_expiry",
                                        "group_messages_thread", "outbox_ready", "outbox_waiting",
                                        "received_envelopes_expiry", "replay_entries_expiry",
                                        "trusted_devices_contact"}));
    auto cols = schema::table_columns(conn, "trusted_devices");
    ASSERT_TRUE(cols.has_value());
    EXPECT_EQ(cols->size(), 20u);
    EXPECT_EQ(cols->back(), "understood_capabilities");
    EXPECT_EQ(*query_int(conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*query_text(conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*query_int(conn, "PRAGMA secure_delete"), 1);
    ASSERT_TRUE(records::upsert(conn, "device/label/v1", base::as_bytes("desk")).has_value());
    EXPECT_EQ(file_mode(dir.db()), 0600);
    EXPECT_EQ(store->path(), dir.db());
  }
  // The file is not plain SQLite, and it opens again with the same secret.
  std::ifstream f(dir.db(), std::ios::binary);
  std::string head(16, '\0');
  f.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  auto again = open_store(dir.path(), secret);
  ASSERT_TRUE(again.has_value());
  auto label = records::get(again->connection(), "device/label/v1");
  ASSERT_TRUE(label.has_value() && label->has_value());
  EXPECT_EQ(base::as_text(**label), "desk");
}

TEST(OpenStoreTest, NeitherTheSecretNorTheKeyReachesAFile) {
  TempDir dir;
  auto secret = test_secret(9);
  auto key = crypto::hkdf({}, secret.view(), base::as_bytes(kKeyInfo), 32);
  ASSERT_TRUE(key.has_value());
  std::string key_hex = base::hex_encode(key->view());
  auto store = open_store(dir.path(), secret);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(records::upsert(store->connection(), "k", base::Bytes(5000, 1)).has_value());
  // While open (WAL and shared memory present) and after closing.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::ifstream f(entry.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      for (std::string_view needle : {base::as_text(secret.view()), base::as_text(key->view()), std::string_view(key_hex)})
        EXPECT_EQ(content.find(needle), std::string::npos) << entry.path();
    }
    store->close();
  }
}

TEST(OpenStoreTest, SideFilesBecomePrivate) {
  TempDir dir;
  auto secret = test_secret();
  auto store = open_store(dir.path(), secret);
  ASSERT_TRUE(store.has_value());
  // While the store is open its WAL and shared-memory files exist; loosen them, then restrict.
  for (auto suffix : {"-wal", "-shm"}) {
    std::string p = dir.db() + suffix;
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0) << p;
  }
  ASSERT_TRUE(restrict_file_modes(dir.db()).has_value());
  EXPECT_EQ(file_mode(dir.db() + "-wal"), 0600);
  EXPECT_EQ(file_mode(dir.db() + "-shm"), 0600);
  EXPECT_EQ(file_mode(dir.db() + "-journal"), -1);  // absent: skipped
}

TEST(OpenStoreTest, ADamagedOrForeignFileOpensAsCorrupt) {
  // A store with enough pages that damage lands inside the data, not only in the header.
  TempDir source;
  auto secret = test_secret();
  {
    auto store = open_store(source.path(), secret);
    ASSERT_TRUE(store.has_value());
    std::string big(3000, 'x');
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(records::upsert(store->connection(), "k" + std::to_string(i), base::as_bytes(big)).has_value());
  }
  auto original_size = std::filesystem::file_size(source.db());
  ASSERT_GT(original_size, 16u * 4096u);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    base::SecretBytes secret;
    StorageError expected;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong secret", [](const std::string&) {}, test_secret(1), StorageError::Corrupt});
  cases.push_back({"truncated to half", [&](const std::string& p) { std::filesystem::resize_file(p, original_size / 2); },
                   test_secret(), StorageError::Corrupt});
  cases.push_back({"truncated inside the first page", [](const std::string& p) { std::filesystem::resize_file(p, 100); },
                   test_secret(), StorageError::Corrupt});
  cases.push_back({"page overwritten",
                   [](const std::string& p) {
                     std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
                     f.seekp(5 * 4096 + 100);
                     std::string junk(200, '\x5a');
                     f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
                   },
                   // the page fails its HMAC: the integrity check reports it
                   test_secret(), StorageError::Integrity});
  cases.push_back({"not a database",
                   [](const std::string& p) {
                     std::ofstream f(p, std::ios::trunc);
                     f << std::string(8192, 'n');
                   },
                   test_secret(), StorageError::Corrupt});
  for (auto& c : cases) {
    TempDir dir;
    std::filesystem::copy_file(source.db(), dir.db());
    c.damage(dir.db());
    auto store = open_store(dir.path(), c.secret);
    ASSERT_FALSE(store.has_value()) << c.name;
    // Both kinds send the daemon to recovery.
    EXPECT_EQ(store.error(), c.expected) << c.name << ": " << error_name(store.error());
  }
}

TEST(OpenStoreTest, OpeningFailuresOutsideTheFileAreNotCorruption) {
  auto secret = test_secret();
  auto missing = open_store("/nonexistent-korvane-dir/deeper", secret);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), StorageError::Io);

  TempDir dir;
  auto nul = open_store(std::string("bad\0dir", 7), secret);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), StorageError::Database);

  base::SecretBytes short_secret(16);
  auto bad_key = open_store(dir.path(), short_secret);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error(), StorageError::KeyDerivation);
}

TEST(OpenStoreTest, CipherIsSqlcipherFourOnARecentSqlite) {
  TempDir dir;
  auto conn = testing::open_keyed(dir.db(), test_secret());
  EXPECT_TRUE(require_cipher(conn).has_value());
  auto v = query_text(conn, "PRAGMA cipher_version");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->substr(0, 2), "4.");
  EXPECT_GE(sqlite3_libversion_number(), 3037000);
  // Bookworm's own SQLCipher 3 (no STRICT tables) and an empty answer are refused.
  struct Case {
    std::string_view version;
    bool ok;
  };
  for (const Case& c : {Case{"4.6.1 community", true}, Case{"4.0.0", true}, Case{"10.1", true},
                        Case{"3.4.1", false}, Case{"3.99 community", false}, Case{"", false}, Case{"community", false}})
    EXPECT_EQ(cipher_version_acceptable(c.version), c.ok) << c.version;
}

TEST(ConnectionTest, RealDatabaseFailuresMapToTheirKinds) {
  TempDir dir;
  auto secret = test_secret();
  ASSERT_TRUE(open_store(dir.path(), secret).has_value());
  auto a = testing::open_keyed(dir.db(), secret);
  auto b = testing::open_keyed(dir.db(), secret);
  ASSERT_TRUE(b.set_busy_timeout(0).has_value());

  // A second connection that wants the write lock while the first holds it: Busy.
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE").has_value());
  auto busy = b.exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), StorageError::Busy);
  a.rollback_if_open();
  EXPECT_FALSE(a.in_transaction());

  // Constraints, storage classes and missing rows: Database.
  ASSERT_TRUE(records::insert_all(a, {{"k", base::as_bytes("v")}}).has_value());
  auto dup = records::insert_all(a, {{"k2", base::as_bytes("v")}, {"k", base::as_bytes("w")}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), StorageError::Database);
  EXPECT_FALSE(records::get(a, "k2")->has_value());  // the whole list was rolled back
  EXPECT_FALSE(a.exec("INSERT INTO records (id, value) VALUES ('n', 5)").has_value());
  EXPECT_FALSE(a.exec("INSERT INTO runtime_metadata (key, value) VALUES ('n', 'text')").has_value());
  auto none = query_int(a, "SELECT value FROM runtime_metadata WHERE key = 'absent'");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), StorageError::Database);
  auto wrong_type = query_int(a, "SELECT id FROM records WHERE id = 'k'");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error(), StorageError::Database);
  EXPECT_EQ(records::upsert(a, "", base::as_bytes("v")).error(), StorageError::InvalidRecord);

  // A file the process may only read: writes fail as Io.
  a.close();
  b.close();
  ASSERT_EQ(::chmod(dir.db().c_str(), 0400), 0);
  if (::geteuid() != 0) {  // root writes regardless of the mode
    auto ro = testing::open_keyed(dir.db(), secret);
    auto w = ro.exec("INSERT INTO records (id, value) VALUES ('z', x'00')");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), StorageError::Io);
  }
}

// Statements come back from the connection's cache reset and unbound, a text in use is compiled
// afresh beside it, a failed single statement can run again, a schema change recompiles, and a
// statement may outlive its connection.
TEST(ConnectionTest, CachedStatementsStartAfresh) {
  TempDir dir;
  auto secret = test_secret();
  ASSERT_TRUE(open_store(dir.path(), secret).has_value());
  auto conn = testing::open_keyed(dir.db(), secret);
  ASSERT_TRUE(records::insert_all(conn, {{"k", base::as_bytes("v")}, {"l", base::as_bytes("w")}}).has_value());
  constexpr std::string_view kByKey = "SELECT value FROM records WHERE id = ?1";
  {
    auto first = conn.prepare(kByKey);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->bind_text(1, "k").has_value());
    ASSERT_TRUE(*first->step());
    // The same text while the first is mid-row: a statement of its own.
    auto second = conn.prepare(kByKey);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->bind_text(1, "l").has_value());
    ASSERT_TRUE(*second->step());
    EXPECT_EQ(*second->column_blob(0), base::Bytes({'w'}));
    EXPECT_EQ(*first->column_blob(0), base::Bytes({'v'}));
  }
  {
    // Given back mid-row with a binding: the next use starts at the top with nothing bound.
    auto again = conn.prepare(kByKey);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again->step());
  }
  ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE").has_value());
  EXPECT_FALSE(conn.exec("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(conn.exec("COMMIT").has_value());
  ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(conn.exec("COMMIT").has_value());

  ASSERT_TRUE(conn.exec("CREATE TABLE t (a INTEGER)").has_value());
  EXPECT_EQ(*query_int(conn, "SELECT count(*) FROM t"), 0);
  ASSERT_TRUE(conn.exec("DROP TABLE t; CREATE TABLE t (a INTEGER, b INTEGER); INSERT INTO t VALUES (1, 2);").has_value());
  EXPECT_EQ(*query_int(conn, "SELECT count(*) FROM t"), 1);

  auto outliving = conn.prepare(kByKey);
  ASSERT_TRUE(outliving.has_value());
  conn.close();
}

TEST(ConnectionTest, InterruptFromAnotherThreadAbortsTheRunningStatement) {
  TempDir dir;
  auto conn = testing::open_keyed(dir.db(), test_secret());
  auto handle = conn.interrupt_handle();
  std::atomic<bool> started{false};
  std::thread t([&] {
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handle->interrupt();
  });
  started = true;
  // An endless recursive query: only the interrupt ends it.
  auto r = conn.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;");
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StorageError::Database);
  conn.close();
  EXPECT_TRUE(handle->closed());
  handle->interrupt();  // harmless once closed
}

TEST(SchemaTest, TablesRefuseValuesOutsideTheirRules) {
  TempDir dir;
  auto store = open_store(dir.path(), test_secret());
  ASSERT_TRUE(store.has_value());
  auto& c = store->connection();
  std::string dev90(90, 'd'), dev91(91, 'd');
  ASSERT_TRUE(c.exec("INSERT INTO contacts (contact_id, created_at_ms) VALUES (zeroblob(16), 1);").has_value());
  auto device = [&](const std::string& id, char key) {
    return c.exec("INSERT INTO trusted_devices (device_id, contact_id, identity_public_key, mls_bootstrap_binding, "
                  "paired_at_ms, transcript_hash) VALUES ('" + id + "', zeroblob(16), x'" + std::string(64, key) +
                  "', x'01', 1, zeroblob(32));");
  };
  EXPECT_TRUE(device(dev90, 'a').has_value());
  EXPECT_FALSE(device(dev91, 'b').has_value());
  struct Case {
    const char* sql;
    bool ok;
  };
  std::string name129;
  for (int i = 0; i < 43; ++i) name129 += "\xe2\x82\xac";
  for (const Case& cs : {
           Case{"INSERT INTO records (id, value) VALUES ('x', 'text');", false},
           Case{"INSERT INTO hotspot_links (device_id, role, network_id, network_name, announce_key, linked_at_ms) "
                "VALUES ('DEV', 0, NULL, 'n', zeroblob(32), 0);", false},
           Case{"INSERT INTO hotspot_links (device_id, role, network_id, network_name, announce_key, linked_at_ms) "
                "VALUES ('DEV', 1, 'id', 'n', zeroblob(32), 0);", false},
           Case{"INSERT INTO hotspot_links (device_id, role, network_id, network_name, announce_key, linked_at_ms) "
                "VALUES ('DEV', 1, NULL, NULL, zeroblob(32), 0);", true},
           Case{"INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('DEV', 1, 63);", false},
           Case{"INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('DEV', 1, 62);", true},
           Case{"INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('nobody', 1, 3);", false},
           Case{"INSERT INTO direct_conversations (conversation_id, group_id, peer_device_id, setup_role, setup_state, "
                "mls_epoch, next_sender_sequence, created_at_ms, updated_at_ms) VALUES (zeroblob(16), zeroblob(16), "
                "'DEV', 1, 2, 0, 0, 5, 5);", true},
       }) {
    std::string sql = cs.sql;
    for (size_t p; (p = sql.find("'DEV'")) != std::string::npos;) sql.replace(p, 5, "'" + dev90 + "'");
    EXPECT_EQ(c.exec(sql).has_value(), cs.ok) << cs.sql;
  }
  EXPECT_FALSE(c.exec("INSERT INTO groups (group_id, name, name_at_ms, name_by, created_at_ms, created_by) VALUES "
                      "(zeroblob(16), '" + name129 + "', 1, 'a', 1, 'a');").has_value());
  // A device named by a direct conversation cannot be deleted; once it is gone, the device's
  // rows go with it.
  EXPECT_FALSE(c.exec("DELETE FROM trusted_devices WHERE device_id = '" + dev90 + "';").has_value());
  ASSERT_TRUE(c.exec("DELETE FROM direct_conversations;").has_value());
  ASSERT_TRUE(c.exec("DELETE FROM contacts;").has_value());
  EXPECT_EQ(*query_int(c, "SELECT count(*) FROM pairing_capability_grants"), 0);
  EXPECT_EQ(*query_int(c, "SELECT count(*) FROM hotspot_links"), 0);
}

}  // namespace
}  // namespace korvane::storage
