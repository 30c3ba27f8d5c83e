// The Secret Service vault against kwalletd5 on a private session bus, its wallet open as after a
// login (tests/integration/with-kwallet.sh).
#include <korvane/vault/vault.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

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

// A step of with-kwallet.sh (open, close, dismiss, ...); true when it succeeded.
bool kwallet(const std::string& step) {
  return std::system((std::string(std::getenv("KORVANE_KWALLET")) + " " + step).c_str()) == 0;
}

// kwalletd5 keeps showing the wallet's collection locked to a Secret Service client even once the
// wallet is open, until that client asks to unlock it. After the user dismissed the vault's one
// ask, the wallet opened the KDE way is seen at the next load, which then shows no dialog.
TEST(KWalletTest, AfterADismissalTheWalletOpenedTheKdeWayIsPickedUp) {
  ASSERT_NE(std::getenv("KORVANE_KWALLET"), nullptr) << "run through with-kwallet.sh";
  const std::string id = "kde-way";
  auto made = SecretServiceVault().load_or_create_key(id, true);
  ASSERT_TRUE(made.has_value()) << error_text(made.error());
  ASSERT_TRUE(kwallet("close"));

  SecretServiceVault vault;  // the daemon's next start
  bool dismissed = false;
  std::thread user([&] { dismissed = kwallet("dismiss"); });
  auto first = vault.load_or_create_key(id, false);
  user.join();
  ASSERT_TRUE(dismissed);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), VaultError::Locked);
  EXPECT_FALSE(vault.asking_user());
  EXPECT_EQ(vault.load_or_create_key(id, false).error(), VaultError::Locked);  // asks nothing: it returns

  ASSERT_TRUE(kwallet("open"));
  auto read = vault.load_or_create_key(id, false);
  ASSERT_TRUE(read.has_value()) << error_text(read.error());
  EXPECT_TRUE(base::constant_time_equal(made->view(), read->view()));
  ASSERT_TRUE(vault.erase_key(id).has_value());
}

}  // namespace
}  // namespace korvane::vault
