/*
 * Opens an encrypted store in a temporary folder and gives tests two routes to it: the store's own
 * connection, used for seeding and counting, and a separate sqlcipher process that reads the same
 * database file with a key derived here. The seeding methods write rows as plain SQL, so a test
 * can start from a state without running the operations that would normally produce it. The free
 * builders derive their values from one byte n, so seed_device(n), binding(n) and outcome(n) all
 * describe the same device id.
 */
#include "records_fixture.hpp"

#include <korvane/storage/db.hpp>
#include <korvane/storage/records.hpp>

#include <korvane/protocol/device_id.hpp>

#include <crypto/crypto.hpp>

#include <korvane/protocol/mls_bootstrap_wire.hpp>

namespace korvane::storage::testing {

// EXPECT rather than ASSERT, which cannot be used in a constructor. If opening fails, store_ stays
// default-constructed and the test body still runs.
RecordsTest::RecordsTest() {
  auto s = open_store(dir_.path(), test_secret());
  EXPECT_TRUE(s.has_value());
  if (s) store_ = std::move(*s);
}

namespace {

// The derivation must match the one the store opens its file with, or the process cannot read the
// database.
CommandResult run_cli(const std::string& db, const std::string& commands) {
  std::string cli = program_from_env("SQLCIPHER_CLI");
  if (cli.empty()) cli = "sqlcipher";
  auto key = crypto::hkdf({}, test_secret().view(), base::as_bytes(kKeyInfo), 32);
  EXPECT_TRUE(key.has_value());
  // The x'...' form passes the 32 bytes as 64 hex digits, which SQLCipher takes as the raw key
  // instead of a passphrase to stretch.
  std::string input = "PRAGMA key = \"x'" + base::hex_encode(key->view()) + "'\";\n" + commands + "\n";
  auto r = run_command({cli, "-bail", "-batch", db}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // The key pragma answers "ok" first.
  if (r.out.rfind("ok\n", 0) == 0) r.out.erase(0, 3);
  return r;
}

}  // namespace

std::string RecordsTest::dump() {
  auto r = run_cli(dir_.db(), ".dump");
  // Without this check two empty dumps would compare equal and wrongly show that nothing changed.
  EXPECT_NE(r.out.find("CREATE TABLE"), std::string::npos) << r.out;
  return r.out;
}

std::string RecordsTest::cli_query(const std::string& sql) { return run_cli(dir_.db(), sql).out; }

std::string RecordsTest::seed_device(uint8_t n, int64_t paired_at_ms) {
  std::string id = device_text(n);
  // For n = 1 the contact id is "01" sixteen times, the same bytes as uuid(1), and the key is that
  // text doubled to 32 bytes, equal to key_of(1).
  std::string hexn = base::hex_encode(base::Bytes(1, n));
  std::string contact;
  for (int i = 0; i < 16; ++i) contact += hexn;
  std::string key = contact + contact;
  exec("INSERT OR IGNORE INTO contacts (contact_id, created_at_ms) VALUES (x'" + contact + "', 1)");
  exec("INSERT INTO trusted_devices (device_id, contact_id, identity_public_key, mls_bootstrap_binding, "
       "paired_at_ms, transcript_hash) VALUES ('" + id + "', x'" + contact + "', x'" + key + "', x'01', " +
       std::to_string(paired_at_ms) + ", x'" + key + "')");
  return id;
}

void RecordsTest::seed_conversation(const base::Uuid& conversation_id, const std::string& peer, int setup_state,
                                    int64_t next_sender_sequence, int64_t mls_epoch) {
  // Flipping the last byte gives a repeatable group id that always differs from the conversation
  // id: uuid(0xc0) yields a group ending in 3f.
  base::Uuid group = conversation_id;
  group[15] ^= 0xff;
  exec("INSERT INTO direct_conversations (conversation_id, group_id, peer_device_id, setup_role, setup_state, "
       "setup_message_id, mls_epoch, next_sender_sequence, created_at_ms, updated_at_ms) VALUES (x'" +
       base::hex_encode(conversation_id) + "', x'" + base::hex_encode(group) + "', '" + peer + "', 1, " +
       std::to_string(setup_state) + ", " + (setup_state == 3 ? std::string("NULL") : "x'" + std::string(32, 'e') + "'") +
       ", " + std::to_string(mls_epoch) + ", " +
       std::to_string(next_sender_sequence) + ", 1, 1)");
}

void RecordsTest::seed_mls_state() {
  exec("INSERT INTO records (id, value) VALUES ('mls/provider-checkpoint/v1', x'00'), "
       "('mls/bootstrap-metadata/v1', x'00')");
}

// After seed_mls_state alone this is a one-character string holding a zero byte; an empty string
// comes with a recorded failure when the record is missing.
std::string RecordsTest::checkpoint() {
  auto v = records::get(conn(), "mls/provider-checkpoint/v1");
  EXPECT_TRUE(v.has_value() && v->has_value());
  return v && *v ? std::string(base::as_text(**v)) : std::string();
}

// ASSERT leaves only this function, so the calling test continues after a failed statement.
void RecordsTest::exec(const std::string& sql) {
  auto r = conn().exec(sql);
  ASSERT_TRUE(r.has_value()) << sql;
}

int64_t RecordsTest::count(const std::string& sql) {
  auto r = query_int(conn(), sql);
  EXPECT_TRUE(r.has_value()) << sql;
  return r.value_or(-1);
}

base::Uuid uuid(uint8_t b) {
  base::Uuid id;
  id.fill(b);
  return id;
}

std::string device_text(uint8_t n) {
  std::array<uint8_t, 32> key{};
  key.fill(n);
  return protocol::device_id_text(protocol::device_id_from_key(key));
}

std::array<uint8_t, 32> key_of(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return k;
}

mls_bootstrap_wire::MlsBootstrapBinding binding(uint8_t n, int64_t issued, uint8_t package) {
  mls_bootstrap_wire::MlsCredential c;
  c.device_identity_public_key = key_of(n);
  c.mls_signature_public_key = key_of(static_cast<uint8_t>(n + 100));
  // The id is computed from the key set above, and the credential is encoded only once all three
  // fields are filled.
  c.device_id = protocol::device_id_from_key(c.device_identity_public_key);
  mls_bootstrap_wire::MlsBootstrapBinding b;
  b.credential = *mls_bootstrap_wire::encode_credential(c);
  b.key_package = base::Bytes(64, package);
  b.key_package_hash = crypto::sha256(b.key_package);
  b.mls_signature_public_key = c.mls_signature_public_key;
  b.issued_at_ms = static_cast<uint64_t>(issued);
  b.expires_at_ms = static_cast<uint64_t>(issued + 86400000);
  b.signature.fill(0x5a);
  return b;
}

PairingOutcome outcome(uint8_t n, int64_t issued, int64_t paired_at_ms) {
  PairingOutcome o;
  o.mls_bootstrap_binding = binding(n, issued);
  o.grants = {{kInbound, Capability::message}, {kInbound, Capability::clipboard}, {kOutbound, Capability::send_file}};
  o.contact_id = uuid(n);
  o.identity_public_key = key_of(n);
  o.paired_at_ms = paired_at_ms;
  o.transcript_hash = key_of(static_cast<uint8_t>(n + 1));
  o.device_id = protocol::device_id_from_key(o.identity_public_key);
  o.pairing_role = 1;
  return o;
}

}  // namespace korvane::storage::testing
