// The Secret Service vault against kwalletd5 on a private session bus, its wallet open as after a
// login (tests/integration/with-kwallet.sh).
#include <korvane/vault/vault.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace korvane::vault {
namespace {

// Every call opens a session of its own, with fresh Diffie-Hellman keys. kwalletd5 gets the key
// agreement wrong when a value has a leading zero byte, about once in 256 sessions, and its secret
// then does not decrypt; the key in the wallet is intact all the same, so such a read must not
// count as a damaged key (which would send the daemon to recovery).
TEST(KWalletTest, EverySessionReadsTheSameKeyOrAsksForARetry) {
  ASSERT_NE(std::getenv("KORVANE_KWALLET"), nullptr) << "run through with-kwallet.sh";
  SecretServiceVault vault;
  const std::string id = "sessions";
  auto made = vault.load_or_create_key(id, true);
  ASSERT_TRUE(made.has_value()) << error_text(made.error());
  std::map<VaultError, int> retries;
  for (int i = 0; i < 800; ++i) {
    auto read = vault.load_key(id);
    if (!read) {
      ASSERT_TRUE(is_retry(read.error())) << "read " << i << ": " << error_text(read.error());
      ++retries[read.error()];
      continue;
    }
    ASSERT_TRUE(base::constant_time_equal(made->view(), read->view())) << "read " << i;
  }
  for (auto [kind, count] : retries) std::fprintf(stderr, "%d reads: %s\n", count, std::string(error_text(kind)).c_str());
  ASSERT_TRUE(vault.erase_key(id).has_value());
}

}  // namespace
}  // namespace korvane::vault
