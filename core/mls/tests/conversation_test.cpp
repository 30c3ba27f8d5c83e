// Two devices, each with its own MLS state: one sets up a conversation from the other's binding,
// the other joins from the Welcome, and messages go both ways.
#include <korvane/mls/conversation.hpp>

#include <mls/key_store.hpp>

#include <gtest/gtest.h>

namespace korvane::mls_conversation {
namespace {

// Runs the conversation functions directly on two MLS states, handing each returned message to the
// other side by hand. The fixture leaves alice and bob in one group at epoch 1, so every fixture
// test starts from a fresh, working pair. Order matters inside a test: opening a message uses up
// its key, and a merged or applied commit moves that side to the next epoch. Time is the fixed
// kNow, so expiry checks don't depend on the clock.
constexpr uint64_t kNow = 1'800'000'000'000;

// Members are initialised in declaration order, so identity must stay above state, which is built
// from it.
struct Device {
  Device() : identity(std::move(*identity::generate_secret())), state(*mls_bootstrap::create_state(identity, kNow)) {}
  identity::IdentityKeyPair identity;
  mls_state::MlsState state;
};

base::Bytes b(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
base::Bytes bytes(const base::SecretBytes& s) { return base::Bytes(s.view().begin(), s.view().end()); }

class Conversation : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests can rely on bob having joined.
  void SetUp() override {
    auto binding = mls_bootstrap::take_binding(bob.state, bob.identity, kNow);
    ASSERT_TRUE(binding);
    auto setup = create_group(alice.state, group, *binding, kNow);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(is_welcome_message(setup->welcome));
    // Kept so that a test can present the same Welcome again after this join.
    welcome = setup->welcome;
    auto joined = join_group(bob.state, group, alice.state.credential, welcome, false, kNow);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->group_id, group);
  }
  Device alice, bob;
  base::Bytes group = b("conversation-001");
  base::Bytes welcome;
};

TEST_F(Conversation, MessagesGoBothWaysAndAReplayIsStale) {
  auto sealed = seal(alice.state, group, b("hello"), b("aad"));
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(is_welcome_message(sealed->message));
  // The wrong associated data must not cost the message its key: the same ciphertext opens on the
  // next call.
  EXPECT_EQ(open(bob.state, group, b("aae"), sealed->message).error(), Failure::MlsFailed);
  auto opened = open(bob.state, group, b("aad"), sealed->message);
  ASSERT_TRUE(opened);
  EXPECT_EQ(bytes(opened->data), b("hello"));
  // The first open used the key up, so a replay gives State, which callers can tell from the
  // MlsFailed of a message that doesn't verify.
  auto again = open(bob.state, group, b("aad"), sealed->message);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Failure::State);

  auto back = seal(bob.state, group, b("hi"), b("a"));
  ASSERT_TRUE(back);
  auto read = open(alice.state, group, b("a"), back->message);
  ASSERT_TRUE(read);
  EXPECT_EQ(bytes(read->data), b("hi"));
}

// Reserved keys: the state moves on at the reservation and sealing leaves it alone; the
// reservation seals exactly its messages once, and keys it never sealed are skipped by the next
// message, which still opens.
TEST_F(Conversation, ReservedSendsSealTheirMessagesOnceAfterTheStateMovedOn) {
  // Builds pairs of associated data and text: "m" with n = 3 gives m0, m1, m2. The single digit
  // limits n to 10.
  auto inputs = [](std::string_view first, size_t n) {
    std::vector<std::pair<base::Bytes, base::Bytes>> v;
    for (size_t i = 0; i < n; ++i) v.emplace_back(b("aad"), b(std::string(first) + char('0' + i)));
    return v;
  };
  // Copies the entry's bytes so that values read before and after a call can be compared; a
  // missing entry reads as empty.
  auto group_entry = [&] {
    const auto* v = alice.state.store.get(::mls::group_entry(group));
    return v ? base::Bytes(v->view().begin(), v->view().end()) : base::Bytes{};
  };
  const auto before = group_entry();
  auto reserved = reserve_sends(alice.state, group, 3);
  ASSERT_TRUE(reserved);
  const auto after = group_entry();
  EXPECT_NE(after, before) << "the state moved on at the reservation";

  auto two = inputs("m", 2);
  // A wrong count doesn't spend the reservation, since the call with three inputs still succeeds.
  EXPECT_EQ(reserved->seal(two).error(), Failure::MlsFailed) << "not the reserved count";
  auto three = inputs("m", 3);
  auto sealed = reserved->seal(three);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 3u);
  EXPECT_EQ(group_entry(), after) << "sealing left the state alone";
  auto again = inputs("m", 3);
  EXPECT_EQ(reserved->seal(again).error(), Failure::MlsFailed) << "sealed twice";
  for (size_t i = 0; i < 3; ++i) {
    // Result i must open to input i, so the envelopes come back in the order of the inputs.
    auto opened = open(bob.state, group, b("aad"), (*sealed)[i]);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(bytes(opened->data), b("m" + std::string(1, char('0' + i))));
  }

  // Two keys reserved and never sealed: the next message takes the key after them.
  ASSERT_TRUE(reserve_sends(alice.state, group, 2));
  // Counting alice's keys from 0, the sealed messages took 0 to 2 and the unused reservation 3 and
  // 4. This message takes 5, and bob has to step over two keys he never saw used.
  auto next = seal(alice.state, group, b("after"), b("x"));
  ASSERT_TRUE(next);
  auto opened = open(bob.state, group, b("x"), next->message);
  ASSERT_TRUE(opened);
  EXPECT_EQ(bytes(opened->data), b("after"));

  EXPECT_EQ(reserve_sends(alice.state, group, 0).error(), Failure::MlsFailed);
  EXPECT_EQ(reserve_sends(alice.state, b("no-such-group"), 1).error(), Failure::Invalid);
}

TEST_F(Conversation, TheJoinConsumesThePoolKeyPackageAndARepeatedWelcomeIsRefused) {
  EXPECT_EQ(bob.state.records.size(), 4u);
  // The join leaves the issued record in place; it goes only with this call, which takes the count
  // from 4 to 3.
  ASSERT_TRUE(mls_state::prune_consumed(bob.state));
  EXPECT_EQ(bob.state.records.size(), 3u);  // the issued record's key package went into the group
  // Counted after pruning, so that a difference can come only from the repeated join.
  auto snapshot = bob.state.store.entries().size();
  auto repeated = join_group(bob.state, group, alice.state.credential, welcome, false, kNow);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(bob.state.store.entries().size(), snapshot);
}

TEST_F(Conversation, FailuresLeaveTheStateAsItWas) {
  auto sealed = seal(alice.state, group, b("hello"), b("a"))->message;
  // One flipped bit keeps the length but makes the message fail to open.
  sealed.back() ^= 1;
  auto before = bob.state.store.snapshot();
  auto r = open(bob.state, group, b("a"), sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::MlsFailed);
  // Equal sizes, with every earlier key still holding the same bytes, mean that no entry was
  // added, removed or changed.
  ASSERT_EQ(bob.state.store.size(), before.size());
  for (const auto& [k, v] : before.entries()) {
    const auto* now = bob.state.store.get(k);
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(std::equal(now->view().begin(), now->view().end(), v.view().begin(), v.view().end()));
  }
  EXPECT_EQ(open(bob.state, group, b("a"), base::Bytes(kMaxEnvelope + 1, 0)).error(), Failure::MlsFailed);
  EXPECT_EQ(open(bob.state, group, base::Bytes(kMaxEnvelope + 1, 0), sealed).error(), Failure::MlsFailed);
  // The message is freshly sealed for the real group, so the unknown group id is what gives
  // Invalid here.
  EXPECT_EQ(open(bob.state, b("no such group"), b("a"), seal(alice.state, group, b("x"), b("a"))->message).error(),
            Failure::Invalid);
  EXPECT_EQ(join_group(bob.state, group, alice.state.credential, b("not a welcome"), false, kNow).error(),
            Failure::MlsFailed);
}

// A refresh commit stays pending until merged; the peer applies it; a message of the next epoch
// merges the pending commit before it is opened, one two epochs ahead leaves it pending.
TEST_F(Conversation, RefreshCommitsAndThePendingCommitEpochRule) {
  auto commit = create_refresh_commit(alice.state, group, b("c1"));
  ASSERT_TRUE(commit && *commit);
  // The commit carries the epoch it was made in, 1; applying it returns the epoch it leads to, 2.
  EXPECT_EQ((*commit)->epoch, 1u);
  EXPECT_EQ(create_refresh_commit(alice.state, group, b("c1")).error(), Failure::MlsFailed);  // one pending
  EXPECT_EQ(pending_commit(alice.state, group)->first, true);
  EXPECT_EQ(apply_peer_commit(alice.state, group, b("c1"), (*commit)->message).error(), Failure::Invalid);  // own
  // The commit is bound to the bytes it was created with, "c1". The refusal under "c2" leaves bob
  // at epoch 1, so the proper call can still apply it.
  EXPECT_EQ(apply_peer_commit(bob.state, group, b("c2"), (*commit)->message).error(), Failure::Invalid);
  ASSERT_EQ(apply_peer_commit(bob.state, group, b("c1"), (*commit)->message).value_or(0), 2u);

  // Sealed before bob's own commit, so it belongs to epoch 2 while alice is still at 1 with her
  // commit pending.
  auto next = seal(bob.state, group, b("epoch two"), b("a"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->epoch, 2u);
  // Bob moves on to epoch 3 with a commit of his own.
  auto bobs = *create_refresh_commit(bob.state, group, b("c3"));
  // An error and "nothing was pending" both become nullopt here, so the assertion passes only if a
  // commit was really merged.
  ASSERT_TRUE(merge_pending_commit(bob.state, group).value_or(std::nullopt));
  auto later = seal(bob.state, group, b("epoch three"), b("a"));
  // Alice's pending commit leads to epoch 2, which can't open a message of epoch 3, so it must not
  // be merged for this one.
  EXPECT_EQ(open(alice.state, group, b("a"), later->message).error(), Failure::Storage);
  EXPECT_TRUE(pending_commit(alice.state, group)->first);
  // A message of epoch 2 shows that bob applied her commit, so open merges it first.
  auto opened = open(alice.state, group, b("a"), next->message);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->epoch, 2u);
  EXPECT_EQ(*pending_commit(alice.state, group), (std::pair<bool, uint64_t>{false, 2}));
  // Now at epoch 2, alice can apply bob's commit and reach 3. The message refused earlier then
  // opens, so that refusal cost nothing.
  EXPECT_EQ(apply_peer_commit(alice.state, group, b("c3"), bobs->message).value_or(0), 3u);
  EXPECT_EQ(bytes(open(alice.state, group, b("a"), later->message)->data), b("epoch three"));

  // The result tells whether there was a commit to drop: false now, true once a new one is
  // pending.
  EXPECT_FALSE(*discard_pending_commit(alice.state, group));
  ASSERT_TRUE(*create_refresh_commit(alice.state, group, b("c4")));
  EXPECT_TRUE(*discard_pending_commit(alice.state, group));
  EXPECT_FALSE(pending_commit(alice.state, group)->first);
  EXPECT_EQ(merge_pending_commit(alice.state, b("none")).error(), Failure::Invalid);
  // For an unknown group this succeeds with an empty optional, whereas merging reports Invalid.
  EXPECT_FALSE(*create_refresh_commit(alice.state, b("none"), b("c")));
}

TEST_F(Conversation, ASecondGroupIdOrAStrangerCredentialIsRefusedOnJoin) {
  Device carol;
  auto binding = *mls_bootstrap::take_binding(bob.state, bob.identity, kNow);
  auto setup = *create_group(alice.state, b("conversation-002"), binding, kNow);
  // Both refused joins are measured against this size.
  auto before = bob.state.store.size();
  // The Welcome names another group id than the conversation's.
  EXPECT_EQ(join_group(bob.state, b("conversation-003"), alice.state.credential, setup.welcome, false, kNow).error(),
            Failure::MlsFailed);
  // The peer's credential is not the bound one.
  EXPECT_EQ(join_group(bob.state, b("conversation-002"), carol.state.credential, setup.welcome, false, kNow).error(),
            Failure::MlsFailed);
  EXPECT_EQ(bob.state.store.size(), before);
  // The same Welcome still works, so neither refusal used up the key package it needs.
  EXPECT_TRUE(join_group(bob.state, b("conversation-002"), alice.state.credential, setup.welcome, false, kNow));
  EXPECT_EQ(group_ids(bob.state).size(), 2u);
  EXPECT_TRUE(delete_group(bob.state, b("conversation-002")));
  // Deleting a group that is already gone succeeds too, so a caller may repeat it.
  EXPECT_TRUE(delete_group(bob.state, b("conversation-002")));
  EXPECT_EQ(group_ids(bob.state), std::vector<base::Bytes>{group});
}

TEST(ConversationSetup, APeerBindingThatFailsItsCheckIsRefused) {
  Device alice, bob;
  auto binding = *mls_bootstrap::take_binding(bob.state, bob.identity, kNow);
  // The expiry is exclusive: a binding is already refused at the very millisecond of
  // expires_at_ms.
  auto r = create_group(alice.state, b("g"), binding, binding.expires_at_ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::Invalid);
  // The time is back to kNow, which leaves the altered signature as the reason for the refusal.
  binding.signature[3] ^= 1;
  EXPECT_EQ(create_group(alice.state, b("g"), binding, kNow).error(), Failure::Invalid);
}

}  // namespace
}  // namespace korvane::mls_conversation
