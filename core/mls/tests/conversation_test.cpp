// Two devices, each with its own MLS state: one sets up a conversation from the other's binding,
// the other joins from the Welcome, and messages go both ways.
#include <korvane/mls/conversation.hpp>

#include <gtest/gtest.h>

namespace korvane::mls_conversation {
namespace {

constexpr uint64_t kNow = 1'800'000'000'000;

struct Device {
  Device() : identity(std::move(*identity::generate_secret())), state(*mls_bootstrap::create_state(identity, kNow)) {}
  identity::IdentityKeyPair identity;
  mls_state::MlsState state;
};

base::Bytes b(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto binding = mls_bootstrap::take_binding(bob.state, bob.identity, kNow);
    ASSERT_TRUE(binding);
    auto setup = create_group(alice.state, group, *binding, kNow);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(is_welcome_message(setup->welcome));
    welcome = setup->welcome;
    auto joined = join_group(bob.state, welcome, kNow);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, group);
  }
  Device alice, bob;
  base::Bytes group = b("conversation-1");
  base::Bytes welcome;
};

TEST_F(Conversation, MessagesGoBothWaysAndAReplayIsStale) {
  auto sealed = seal(alice.state, group, b("hello"), b("aad"));
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(is_welcome_message(*sealed));
  auto opened = open(bob.state, group, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->data, b("hello"));
  EXPECT_EQ(opened->authenticated_data, b("aad"));
  auto again = open(bob.state, group, *sealed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Failure::State);

  auto back = seal(bob.state, group, b("hi"), {});
  ASSERT_TRUE(back);
  auto read = open(alice.state, group, *back);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data, b("hi"));
}

TEST_F(Conversation, TheJoinConsumesThePoolKeyPackageAndARepeatedWelcomeIsRefused) {
  EXPECT_EQ(bob.state.records.size(), 3u);  // the issued record's key package went into the group
  auto snapshot = bob.state.store.entries().size();
  auto repeated = join_group(bob.state, welcome, kNow);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(bob.state.store.entries().size(), snapshot);
}

TEST_F(Conversation, FailuresLeaveTheStateAsItWas) {
  auto sealed = *seal(alice.state, group, b("hello"), {});
  sealed.back() ^= 1;
  auto before = bob.state.store.snapshot();
  auto r = open(bob.state, group, sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::MlsFailed);
  ASSERT_EQ(bob.state.store.size(), before.size());
  for (const auto& [k, v] : before.entries()) {
    const auto* now = bob.state.store.get(k);
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(std::equal(now->view().begin(), now->view().end(), v.view().begin(), v.view().end()));
  }
  EXPECT_EQ(open(bob.state, group, base::Bytes(kMaxEnvelope + 1, 0)).error(), Failure::TooLarge);
  EXPECT_EQ(open(bob.state, b("no such group"), *seal(alice.state, group, b("x"), {})).error(), Failure::State);
  EXPECT_EQ(join_group(bob.state, b("not a welcome"), kNow).error(), Failure::Invalid);
}

TEST(ConversationSetup, APeerBindingThatFailsItsCheckIsRefused) {
  Device alice, bob;
  auto binding = *mls_bootstrap::take_binding(bob.state, bob.identity, kNow);
  auto r = create_group(alice.state, b("g"), binding, binding.expires_at_ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::Invalid);
  binding.signature[3] ^= 1;
  EXPECT_EQ(create_group(alice.state, b("g"), binding, kNow).error(), Failure::Invalid);
}

}  // namespace
}  // namespace korvane::mls_conversation
