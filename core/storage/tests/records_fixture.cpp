#include "records_fixture.hpp"

#include <korvane/storage/db.hpp>

#include <korvane/protocol/device_id.hpp>

#include <crypto/crypto.hpp>

namespace korvane::storage::testing {

RecordsTest::RecordsTest() {
  auto s = open_store(dir_.path(), test_secret());
  EXPECT_TRUE(s.has_value());
  if (s) store_ = std::move(*s);
}

std::string RecordsTest::dump() {
  std::string cli = program_from_env("SQLCIPHER_CLI");
  if (cli.empty()) cli = "sqlcipher";
  auto key = crypto::hkdf({}, test_secret().view(), base::as_bytes(kKeyInfo), 32);
  EXPECT_TRUE(key.has_value());
  std::string input = "PRAGMA key = \"x'" + base::hex_encode(key->view()) + "'\";\n.dump\n";
  auto r = run_command({cli, "-bail", "-batch", dir_.db()}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("CREATE TABLE"), std::string::npos) << r.out;
  return r.out;
}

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

}  // namespace korvane::storage::testing
