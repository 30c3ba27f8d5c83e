// The path switches: listing order, the stored list and the names applied at start.
#include <korvane/kernel/paths.hpp>

#include <gtest/gtest.h>

namespace korvane::kernel {
namespace {

// The switches are process-wide flags that outlive a test, so the fixture turns on each switch in
// path_listing_order both before and after a test. Without that, a switch stored as false in one
// test would show up in the next test's disabled list.
class PathSwitches : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto s : path_listing_order) path_switch_flag(s).store(true);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(PathSwitches, ListsAllEightOnInListingOrder) {
  auto snapshot = path_switches_snapshot();
  std::vector<std::string> names;
  for (const auto& v : snapshot) {
    EXPECT_TRUE(v.enabled);
    names.emplace_back(path_switch_name(v.path_switch));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"lan_candidates", "hole_punching", "session_resume", "lazy_images",
                                             "coding_sessions_relay", "unlock_proximity", "circle_removal",
                                             "key_refresh"}));
  EXPECT_TRUE(disabled_path_switches().empty());
}

TEST_F(PathSwitches, DisabledNamesFollowListingOrderNotTheOrderOfChanges) {
  path_switch_flag(PathSwitch::key_refresh).store(false);
  path_switch_flag(PathSwitch::lan_candidates).store(false);
  EXPECT_EQ(disabled_path_switches(), (std::vector<std::string>{"lan_candidates", "key_refresh"}));
}

// Applying a stored list adds to what is already off: hole_punching stays off although the text
// does not name it. The unknown name and the empty piece between the two newlines change nothing,
// and lazy_images comes out ahead of key_refresh although the text has them the other way round.
TEST_F(PathSwitches, StoredNamesOnlySwitchOffAndUnknownNamesAreIgnored) {
  path_switch_flag(PathSwitch::hole_punching).store(false);
  apply_stored_path_switches(split_path_names("key_refresh\nfrom_a_newer_version\n\nlazy_images"));
  EXPECT_EQ(disabled_path_switches(), (std::vector<std::string>{"hole_punching", "lazy_images", "key_refresh"}));
}

TEST_F(PathSwitches, SplitsTheStoredRecord) {
  struct Case {
    std::string_view text;
    std::vector<std::string> names;
  };
  // Empty text gives no names, while a trailing newline gives one empty name at the end.
  for (const auto& c : std::vector<Case>{{"", {}},
                                         {"lan_candidates", {"lan_candidates"}},
                                         {"a\nb", {"a", "b"}},
                                         {"a\n", {"a", ""}}}) {
    EXPECT_EQ(split_path_names(c.text), c.names) << c.text;
  }
}

}  // namespace
}  // namespace korvane::kernel
