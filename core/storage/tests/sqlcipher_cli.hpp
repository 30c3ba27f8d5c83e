// Reading a store's records from outside: SQL through the sqlcipher command line, keyed as the
// store keys its database. For tests that link the crypto library.
#pragma once

#include "test_util.hpp"

#include <crypto/crypto.hpp>

#include <base/text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvane::storage::testing {

// Runs `sql` on the database file with the program SQLCIPHER_CLI names (else "sqlcipher"); its
// output without the key statement's "ok".
inline std::string sqlcipher_cli(const std::string& db_path, const base::SecretBytes& secret, const std::string& sql) {
  std::string program = program_from_env("SQLCIPHER_CLI");
  if (program.empty()) program = "sqlcipher";
  auto key = crypto::hkdf({}, secret.view(), base::as_bytes(kKeyInfo), 32);
  EXPECT_TRUE(key.has_value());
  std::string input = "PRAGMA key = \"x'" + base::hex_encode(key->view()) + "'\";\n" + sql + "\n";
  auto r = run_command({program, "-bail", "-batch", db_path}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.out.rfind("ok\n", 0) == 0) r.out.erase(0, 3);
  return r.out;
}

}  // namespace korvane::storage::testing
