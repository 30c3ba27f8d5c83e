/*
 * Checks the rules for finding, creating and erasing a key against MemoryVault, so no keyring or
 * session bus is involved. Items are planted straight into a fresh vault, then probe_key, load_key
 * and load_or_create_key are asked about the same id and their answers compared. Further tests
 * follow one key from creation to erasure, and check that a locked collection, an unavailable
 * vault or a failing random source gives its own error.
 */
#include <korvane/vault/vault.hpp>

#include <gtest/gtest.h>

namespace korvane::vault {
namespace {

base::Bytes bytes(size_t n, uint8_t v) { return base::Bytes(n, v); }

TEST(MemoryVaultTest, FollowsTheVaultRulesForEachStateOfTheItems) {
  // An error field is compared only when its matching ok flag is false, so the {} in the
  // succeeding rows is a filler and not an expected error.
  struct Case {
    const char* name;
    std::function<void(MemoryVault&)> setup;
    KeyState probe;
    VaultError load;             // load_key's failure (KeyNotFound when absent ...)
    bool load_ok;
    VaultError create_no;        // load_or_create_key(false)
    bool create_no_ok;
  };
  const std::vector<Case> cases = {
      {"absent", [](MemoryVault&) {}, KeyState::Absent, VaultError::KeyNotFound, false, VaultError::KeyErased, false},
      {"present", [](MemoryVault& v) { v.plant("primary", bytes(32, 7)); }, KeyState::Present, {}, true, {}, true},
      {"text/plain", [](MemoryVault& v) { v.plant("primary", bytes(32, 7), "text/plain"); }, KeyState::Present, {},
       true, {}, true},
      {"locked", [](MemoryVault& v) { v.plant("primary", bytes(32, 7), kSecretContentType, true); },
       KeyState::LockedKey, VaultError::Locked, false, VaultError::Locked, false},
      {"two items",
       [](MemoryVault& v) {
         // Planting twice under one id adds a second item instead of replacing the first, which is
         // what makes the id ambiguous.
         v.plant("primary", bytes(32, 7));
         v.plant("primary", bytes(32, 8));
       },
       KeyState::Ambiguous, VaultError::Ambiguous, false, VaultError::Ambiguous, false},
      {"16 bytes", [](MemoryVault& v) { v.plant("primary", bytes(16, 7)); }, KeyState::Present /*unused*/,
       VaultError::MalformedSecret, false, VaultError::MalformedSecret, false},
      {"other type", [](MemoryVault& v) { v.plant("primary", bytes(32, 7), "image/png"); }, KeyState::Present,
       VaultError::MalformedSecret, false, VaultError::MalformedSecret, false},
  };
  for (const auto& c : cases) {
    MemoryVault v;
    c.setup(v);
    v.plant("other", bytes(32, 1));  // items of other vault ids never count
    auto probe = v.probe_key("primary");
    // Rows expecting MalformedSecret must fail in the probe as well, so their probe column is not
    // read. load_ok is tested first because a succeeding row holds only a filler in load.
    if (c.load_ok || c.load != VaultError::MalformedSecret) {
      ASSERT_TRUE(probe.has_value()) << c.name;
      EXPECT_EQ(*probe, c.probe) << c.name;
    } else {
      ASSERT_FALSE(probe.has_value()) << c.name;
      EXPECT_EQ(probe.error(), VaultError::MalformedSecret) << c.name;
    }
    auto load = v.load_key("primary");
    EXPECT_EQ(load.has_value(), c.load_ok) << c.name;
    if (!c.load_ok) {
      EXPECT_EQ(load.error(), c.load) << c.name;
    }
    // Passing false must not create a key. For the absent row the error is therefore KeyErased,
    // where load_key on the same empty vault says KeyNotFound.
    auto no_create = v.load_or_create_key("primary", false);
    EXPECT_EQ(no_create.has_value(), c.create_no_ok) << c.name;
    if (!c.create_no_ok) {
      EXPECT_EQ(no_create.error(), c.create_no) << c.name;
    }
  }
}

TEST(MemoryVaultTest, CreatesOnceThenReadsAndErases) {
  MemoryVault v;
  auto first = v.load_or_create_key("primary", true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  // Creation is allowed again here, yet the existing key must come back: a second key would make
  // data under the first unreadable.
  auto second = v.load_or_create_key("primary", true);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(base::constant_time_equal(first->view(), second->view()));
  EXPECT_EQ(v.item_count("primary"), 1u);
  ASSERT_TRUE(v.erase_key("primary").has_value());
  EXPECT_EQ(v.load_or_create_key("primary", false).error(), VaultError::KeyErased);
  EXPECT_TRUE(v.erase_key("primary").has_value());  // nothing to erase is success

  MemoryVault locked;
  locked.set_collection_locked(true);
  EXPECT_EQ(locked.load_or_create_key("primary", true).error(), VaultError::Locked);
  EXPECT_EQ(locked.load_or_create_key("primary", false).error(), VaultError::Locked);  // not erased
  EXPECT_EQ(locked.item_count("primary"), 0u);
  // The item itself is planted as locked, so erase_key has to report Locked and leave the count at
  // 1.
  locked.plant("primary", bytes(32, 2), kSecretContentType, true);
  EXPECT_EQ(locked.erase_key("primary").error(), VaultError::Locked);
  EXPECT_EQ(locked.item_count("primary"), 1u);

  MemoryVault gone;
  gone.set_unavailable(true);
  EXPECT_EQ(gone.probe_key("primary").error(), VaultError::Unavailable);
  EXPECT_TRUE(is_retry(VaultError::Unavailable));
  EXPECT_TRUE(is_retry(VaultError::Locked));
  EXPECT_FALSE(is_retry(VaultError::KeyErased));
}

// Fails on every call and leaves the buffer untouched, so a vault that ignored the error would
// store bytes that were never random.
struct FailingRandom : base::RandomSource {
  base::Result<void, base::RandomError> fill(std::span<uint8_t>) override {
    return base::unexpected(base::RandomError::unavailable);
  }
};

TEST(MemoryVaultTest, NoRandomnessCreatesNothing) {
  // Declared before the vault so that it is destroyed after it.
  FailingRandom random;
  MemoryVault v(random);
  EXPECT_EQ(v.load_or_create_key("primary", true).error(), VaultError::NoRandomness);
  // The failure must leave no item behind, or later loads would find a key that no caller ever
  // received.
  EXPECT_EQ(v.item_count("primary"), 0u);
}

}  // namespace
}  // namespace korvane::vault
