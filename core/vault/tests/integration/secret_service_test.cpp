// The Secret Service vault against a real gnome-keyring on a private session bus (started by
// tests/integration/with-keyring.sh), inspected with secret-tool.
#include <korvane/vault/vault.hpp>

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace korvane::vault {
namespace {

struct Shell {
  int status;
  std::string out;
};

Shell shell(const std::string& command) {
  Shell r{-1, {}};
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void restart_keyring() {
  const char* restart = std::getenv("KORVANE_KEYRING_RESTART");
  ASSERT_NE(restart, nullptr) << "run through tests/integration/with-keyring.sh";
  ASSERT_EQ(shell(restart).status, 0);
}

// Locks the default collection through the service, as the desktop's lock would.
void lock_default_collection() {
  GError* e = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
  ASSERT_NE(service, nullptr);
  SecretCollection* c = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &e);
  ASSERT_NE(c, nullptr);
  GList* objects = g_list_append(nullptr, c);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &e);
  ASSERT_EQ(e, nullptr) << e->message;
  g_list_free(objects);
  g_object_unref(c);
  g_object_unref(service);
}

// Items in a secret-tool listing: each starts with a line "[/<n>]". Only line starts count, since
// the random secret printed with each item may itself hold "[/".
size_t item_count(const std::string& listing) {
  std::istringstream in(listing);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[/")) ++n;
  return n;
}

constexpr char kSearch[] = "secret-tool search --all application io.korvane.app vault-id ";

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KORVANE_KEYRING_RESTART") == nullptr) GTEST_FAIL() << "run through with-keyring.sh";
    // Each test uses its own vault id, so the tests share one keyring without meeting.
    id_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Plants an item with secret-tool (it stores text/plain and adds its own schema attribute).
  void plant(const std::string& secret, const std::string& extra) {
    ASSERT_EQ(shell("printf '%s' '" + secret + "' | secret-tool store --label=planted application io.korvane.app "
                    "vault-id " + id_ + " schema 1 copy " + extra).status, 0);
  }
  SecretServiceVault vault_;
  std::string id_;
};

TEST_F(SecretServiceTest, CreatesOnceAndReadsBackAcrossARestart) {
  EXPECT_EQ(*vault_.probe_key(id_), KeyState::Absent);
  EXPECT_EQ(vault_.load_key(id_).error(), VaultError::KeyNotFound);
  EXPECT_EQ(vault_.load_or_create_key(id_, false).error(), VaultError::KeyErased);
  EXPECT_EQ(*vault_.probe_key(id_), KeyState::Absent);  // nothing was created

  auto created = vault_.load_or_create_key(id_, true);
  ASSERT_TRUE(created.has_value()) << error_text(created.error());
  ASSERT_EQ(created->size(), 32u);
  // What secret-tool sees: our label and exactly our three attributes.
  auto listing = shell(std::string(kSearch) + id_ + " schema 1 2>&1");
  EXPECT_NE(listing.out.find("label = KorVane encrypted storage key"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("attribute.vault-id = " + id_), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("xdg:schema"), std::string::npos) << listing.out;
  EXPECT_EQ(item_count(listing.out), 1u) << listing.out;

  auto again = vault_.load_or_create_key(id_, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(base::constant_time_equal(created->view(), again->view()));

  restart_keyring();
  auto after = vault_.load_key(id_);
  ASSERT_TRUE(after.has_value()) << error_text(after.error());
  EXPECT_TRUE(base::constant_time_equal(created->view(), after->view()));
  EXPECT_EQ(*vault_.probe_key(id_), KeyState::Present);

  ASSERT_TRUE(vault_.erase_key(id_).has_value());
  EXPECT_EQ(*vault_.probe_key(id_), KeyState::Absent);
  EXPECT_EQ(vault_.load_or_create_key(id_, false).error(), VaultError::KeyErased);
  EXPECT_TRUE(vault_.erase_key(id_).has_value());
}

TEST_F(SecretServiceTest, PlantedItemsAreAcceptedOrRefusedByTheirForm) {
  // 32 bytes stored as text/plain: accepted.
  plant("0123456789abcdef0123456789abcdef", "1");
  auto text = vault_.load_key(id_);
  ASSERT_TRUE(text.has_value()) << error_text(text.error());
  EXPECT_EQ(base::as_text(text->view()), "0123456789abcdef0123456789abcdef");
  // A second matching item: ambiguous for every read; erasing removes both.
  plant("fedcba9876543210fedcba9876543210", "2");
  EXPECT_EQ(*vault_.probe_key(id_), KeyState::Ambiguous);
  EXPECT_EQ(vault_.load_key(id_).error(), VaultError::Ambiguous);
  EXPECT_EQ(vault_.load_or_create_key(id_, true).error(), VaultError::Ambiguous);
  ASSERT_TRUE(vault_.erase_key(id_).has_value());
  EXPECT_EQ(*vault_.probe_key(id_), KeyState::Absent);
  // A 16-byte secret is malformed.
  plant("0123456789abcdef", "3");
  EXPECT_EQ(vault_.probe_key(id_).error(), VaultError::MalformedSecret);
  EXPECT_EQ(vault_.load_or_create_key(id_, false).error(), VaultError::MalformedSecret);  // left in place
  // With no store yet, it keys nothing: a new key replaces it.
  auto replaced = vault_.load_or_create_key(id_, true);
  ASSERT_TRUE(replaced.has_value()) << error_text(replaced.error());
  auto read = vault_.load_key(id_);
  ASSERT_TRUE(read.has_value()) << error_text(read.error());
  EXPECT_TRUE(base::constant_time_equal(replaced->view(), read->view()));
  ASSERT_TRUE(vault_.erase_key(id_).has_value());
}

TEST_F(SecretServiceTest, ALockedKeyringIsNeverUnlockedByTheVault) {
  auto created = vault_.load_or_create_key(id_, true);
  ASSERT_TRUE(created.has_value());
  lock_default_collection();
  EXPECT_EQ(*vault_.probe_key(id_), KeyState::LockedKey);
  EXPECT_EQ(vault_.load_key(id_).error(), VaultError::Locked);
  EXPECT_EQ(vault_.load_or_create_key(id_, true).error(), VaultError::Locked);
  EXPECT_EQ(vault_.erase_key(id_).error(), VaultError::Locked);
  // Creating into the locked collection is refused too.
  EXPECT_EQ(vault_.load_or_create_key(id_ + "-new", true).error(), VaultError::Locked);
  EXPECT_TRUE(is_retry(VaultError::Locked));

  // Once the user unlocks (here: the keyring restarts unlocked), the same secret reads again.
  restart_keyring();
  auto after = vault_.load_key(id_);
  ASSERT_TRUE(after.has_value()) << error_text(after.error());
  EXPECT_TRUE(base::constant_time_equal(created->view(), after->view()));
  EXPECT_EQ(*vault_.probe_key(id_ + "-new"), KeyState::Absent);
  ASSERT_TRUE(vault_.erase_key(id_).has_value());
}

}  // namespace
}  // namespace korvane::vault
