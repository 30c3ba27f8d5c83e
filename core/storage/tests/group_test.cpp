// Groups: record checks, last-writer-wins merging that converges in every order, the clock-skew
// bound, membership of the source, messages and history responses.
#include "records_fixture.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/storage/group.hpp>

#include <algorithm>

namespace korvane::storage {
namespace {

using protocol::DeviceId;
using protocol::GroupMemberState;
using testing::uuid;

// Fixed clock of 2027 in milliseconds, handed to each merge and history call, so the skew and
// expiry limits can be hit to the exact millisecond.
constexpr uint64_t kNow = 1'800'000'000'000;

// The id is derived from a key of 32 equal bytes, so the same n gives the same device on each
// call.
DeviceId dev(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return protocol::device_id_from_key(k);
}

// Devices 1..5 sorted by their ids, so member lists can be built in order.
std::vector<DeviceId> sorted_devices(int n) {
  // Ids are derived from keys and need not rise with n, so the order has to come from the sort.
  std::vector<DeviceId> out;
  for (int i = 1; i <= n; ++i) out.push_back(dev(static_cast<uint8_t>(i)));
  std::sort(out.begin(), out.end());
  return out;
}

// The author comes before the state here so that the state can default to joined; the aggregate
// below takes the state second.
StoredGroupMember member(const DeviceId& d, uint64_t at, const DeviceId& by,
                         GroupMemberState state = GroupMemberState::joined) {
  return StoredGroupMember{d, state, at, by};
}

class GroupTest : public testing::RecordsTest {
 protected:
  // devs_ is declared ahead of the ids copied out of it. Members are built in declaration order,
  // so moving devs_ below them would read an unbuilt vector. The sort also gives creator_ < other_
  // < third_ < me_, which the member lists rely on.
  GroupTest() : devs_(sorted_devices(5)), creator_(devs_[0]), other_(devs_[1]), third_(devs_[2]), me_(devs_[3]) {}

  // A valid record to vary: members in ascending id order, all times at 100, and me_ and third_
  // left out. Later edits win or lose by being newer or older than 100.
  StoredGroup record(uint8_t id = 1) {
    StoredGroup g;
    g.group_id = uuid(id);
    g.name = "friends";
    g.name_at_ms = 100;
    g.name_by = creator_;
    g.created_at_ms = 100;
    g.created_by = creator_;
    g.members = {member(creator_, 100, creator_), member(other_, 100, creator_)};
    return g;
  }
  // For merges that must succeed. An error is reported as a test failure and then reads as
  // Unchanged, so tests that expect an error call merge_group_record themselves.
  GroupMergeOutcome merge(const StoredGroup& g, std::optional<DeviceId> source, uint64_t now = kNow) {
    auto r = group::merge_group_record(conn(), g, me_, source, now);
    EXPECT_TRUE(r.has_value()) << (r ? "" : std::string(error_text(r.error())));
    return r.value_or(GroupMergeOutcome::Unchanged);
  }
  StoredGroupMessage message(uint8_t id, uint64_t at, const DeviceId& sender, uint8_t group = 1) {
    return StoredGroupMessage{uuid(group), uuid(id), sender, at, "hello " + std::to_string(id)};
  }

  std::vector<DeviceId> devs_;
  DeviceId creator_, other_, third_, me_;
};

TEST_F(GroupTest, RecordsAreCheckedBeforeTheStoreIsRead) {
  auto with = [&](auto change) {
    auto g = record();
    change(g);
    return g;
  };
  // Each record breaks one rule of an otherwise valid one: order, repeated member, member count,
  // name length, zero times, and a creation time of 2^63, one past the largest signed 64-bit
  // value.
  StoredGroup refused[] = {
      with([&](StoredGroup& g) { std::swap(g.members[0], g.members[1]); }),
      with([&](StoredGroup& g) { g.members[1] = g.members[0]; }),
      with([&](StoredGroup& g) {
        g.members.clear();
        // The last byte counts 0 to 32, so the 33 ids are distinct and ascending and the refusal
        // can't come from order or repeats.
        for (int i = 0; i < 33; ++i) {
          std::array<uint8_t, 34> d{};
          d[33] = static_cast<uint8_t>(i);
          g.members.push_back(member(d, 1, creator_));
        }
      }),
      with([](StoredGroup& g) { g.name = ""; }),
      with([](StoredGroup& g) { g.name = std::string(129, 'n'); }),
      with([](StoredGroup& g) { g.name_at_ms = 0; }),
      with([](StoredGroup& g) { g.created_at_ms = uint64_t{1} << 63; }),
      with([](StoredGroup& g) { g.members[0].updated_at_ms = 0; }),
  };
  std::string before = dump();
  for (auto& g : refused)
    EXPECT_EQ(group::merge_group_record(conn(), g, me_, std::nullopt, kNow).error(), StorageError::InvalidGroup);
  // The refused records must leave no trace, so the whole store is compared and not just the group
  // tables.
  EXPECT_EQ(dump(), before);

  // 128 bytes of a two-byte character are 64 characters: counted in bytes, accepted.
  auto g = record();
  g.name.clear();
  // Each pass adds two bytes, so 64 passes reach 128, the longest name accepted; the 129-byte name
  // above is one too many.
  for (int i = 0; i < 64; ++i) g.name += "\xC3\xA9";
  EXPECT_EQ(merge(g, std::nullopt), GroupMergeOutcome::Created);
  // Merging what is already stored is a success without effect, so a record may arrive more than
  // once.
  EXPECT_EQ(merge(g, std::nullopt), GroupMergeOutcome::Unchanged);
  EXPECT_EQ((*group::load_group(conn(), uuid(1)))->name, g.name);

  auto conflict = record();
  // The group is now stored with creation time 100. A record that is well formed but gives 101 for
  // the same id contradicts it, and that is a conflict, not a newer value to take over.
  conflict.created_at_ms = 101;
  EXPECT_EQ(group::merge_group_record(conn(), conflict, me_, std::nullopt, kNow).error(), StorageError::GroupConflict);
}

// Four concurrent edits of one group, merged in every one of the 24 orders, leave the same group.
TEST_F(GroupTest, LastWriterWinsConvergesInEveryOrder) {
  std::vector<StoredGroup> edits;
  auto base = record();
  base.members.push_back(member(third_, 100, creator_));
  std::sort(base.members.begin(), base.members.end(),
            [](const StoredGroupMember& a, const StoredGroupMember& b) { return a.device < b.device; });
  auto edit = [&](auto change) {
    auto g = base;
    change(g);
    edits.push_back(g);
  };
  // There is no check for a missing device, so d must be in the record. That is why the last edit
  // appends me_ instead of looking it up.
  auto find = [](StoredGroup& g, const DeviceId& d) -> StoredGroupMember& {
    return *std::find_if(g.members.begin(), g.members.end(), [&](const auto& m) { return m.device == d; });
  };
  // Same name time, two authors: the later author text wins. Members: a newer removal, an
  // equal-time tie broken by the author, and an older change that must lose.
  edit([&](StoredGroup& g) {
    g.name = "by other";
    g.name_at_ms = 500;
    g.name_by = other_;
    // Ties at time 300 with the joined row of the next edit, so only the author decides which of
    // the two states stays.
    find(g, third_) = member(third_, 300, other_, GroupMemberState::removed);
  });
  edit([&](StoredGroup& g) {
    g.name = "by third";
    g.name_at_ms = 500;
    g.name_by = third_;
    find(g, third_) = member(third_, 300, third_);
  });
  edit([&](StoredGroup& g) {
    g.name = "older";
    g.name_at_ms = 400;
    g.name_by = third_;
    // A removal at 200, which must beat both the joined row at 100 in the base and the one at 150
    // in the last edit, whichever arrives first.
    find(g, other_) = member(other_, 200, creator_, GroupMemberState::removed);
  });
  edit([&](StoredGroup& g) {
    find(g, other_) = member(other_, 150, third_);
    // The only edit that knows me_, so the merge has to add a member the other three records leave
    // out, and keep it when they come later.
    g.members.push_back(member(me_, 250, creator_));
    std::sort(g.members.begin(), g.members.end(),
              [](const StoredGroupMember& a, const StoredGroupMember& b) { return a.device < b.device; });
  });

  // next_permutation stops after the last order in sorting sequence, so the list must start sorted
  // for all 24 to be visited.
  std::vector<int> order{0, 1, 2, 3};
  std::optional<StoredGroup> first;
  uint8_t gid = 10;
  do {
    // Each order builds its own group, with ids 11 to 34, so no result leans on an earlier one.
    ++gid;
    for (int i : order) {
      auto g = edits[static_cast<size_t>(i)];
      g.group_id = uuid(gid);
      // Received from the creator, a joined member in every edit.
      ASSERT_TRUE(group::merge_group_record(conn(), g, me_, creator_, kNow).has_value());
    }
    auto merged = **group::load_group(conn(), uuid(gid));
    // The id is the one field meant to differ between orders; clearing it lets whole records be
    // compared.
    merged.group_id = {};
    if (!first) {
      first = merged;
      // The tie goes to the greater id text. The expected name is worked out here because the
      // devices are sorted by id bytes, which need not match the order of their texts.
      EXPECT_EQ(merged.name, std::string(protocol::device_id_text(other_) > protocol::device_id_text(third_)
                                             ? "by other"
                                             : "by third"));
      auto t = std::find_if(merged.members.begin(), merged.members.end(), [&](auto& m) { return m.device == third_; });
      EXPECT_EQ(t->updated_by,
                protocol::device_id_text(other_) > protocol::device_id_text(third_) ? other_ : third_);
      auto o = std::find_if(merged.members.begin(), merged.members.end(), [&](auto& m) { return m.device == other_; });
      EXPECT_EQ(o->state, GroupMemberState::removed);
      // Creator, other, third and me: a removed member stays in the list with its state, so that
      // an older joined row can still lose to it.
      EXPECT_EQ(merged.members.size(), 4u);
    } else {
      EXPECT_EQ(merged, *first);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// Walks one group through the merge outcomes, so each step depends on the state the one before it
// left behind.
TEST_F(GroupTest, OutcomesSkewBoundAndSelfReadmission) {
  ASSERT_EQ(merge(record(), creator_), GroupMergeOutcome::Created);
  auto join = record();
  join.members.push_back(member(me_, 200, creator_));
  std::sort(join.members.begin(), join.members.end(),
            [](const StoredGroupMember& a, const StoredGroupMember& b) { return a.device < b.device; });
  join.name = "renamed";
  join.name_at_ms = 200;
  // The name changes in the same merge, yet the outcome is Joined: this device becoming a member
  // takes precedence over Updated.
  EXPECT_EQ(merge(join, creator_), GroupMergeOutcome::Joined);
  // A record that omits a member leaves it alone.
  auto partial = record();
  partial.members = {member(creator_, 100, creator_)};
  EXPECT_EQ(merge(partial, creator_), GroupMergeOutcome::Unchanged);

  auto ahead = record();
  ahead.name = "future";
  // One millisecond past the bound of 300000. The late name is passed over without an error, and
  // the stored "renamed" stays.
  ahead.name_at_ms = kNow + 300001;
  EXPECT_EQ(merge(ahead, creator_), GroupMergeOutcome::Unchanged);
  ahead.name_at_ms = kNow + 300000;
  EXPECT_EQ(merge(ahead, creator_), GroupMergeOutcome::Updated);
  EXPECT_EQ((*group::load_group(conn(), uuid(1)))->name, "future");

  auto fresh = record(2);
  // A group not yet stored has no earlier name to fall back on, so a time beyond the bound is
  // pulled back to now instead of the name being dropped.
  fresh.name_at_ms = kNow + 400000;
  EXPECT_EQ(merge(fresh, creator_), GroupMergeOutcome::Created);
  EXPECT_EQ((*group::load_group(conn(), uuid(2)))->name_at_ms, kNow);

  // "other" is removed by the creator; its own record cannot bring it back, the creator's can.
  auto removal = record();
  // The record's name time of 100 is long outdated by now, so the Updated outcome comes from the
  // member row alone: 300 beats 100.
  removal.members[1] = member(other_, 300, creator_, GroupMemberState::removed);
  EXPECT_EQ(merge(removal, creator_), GroupMergeOutcome::Updated);
  auto back = removal;
  for (auto& m : back.members)
    if (m.device == other_) m = member(other_, 400, other_);
  // A removed device is no joined member: its record changes nothing at all.
  std::string before = dump();
  EXPECT_EQ(merge(back, other_), GroupMergeOutcome::Unchanged);
  EXPECT_EQ(dump(), before);
  // The row still names other_ as its author. What counts is that the creator, a joined member,
  // delivers it, and that 400 is newer than the removal at 300.
  EXPECT_EQ(merge(back, creator_), GroupMergeOutcome::Updated);
  EXPECT_TRUE(*group::member_state(conn(), uuid(1), protocol::device_id_text(other_)));
}

TEST_F(GroupTest, OnlyJoinedMembersChangeAGroupOrWriteIntoIt) {
  std::string before = dump();
  // A new group from a device that is not among its joined members is not created.
  EXPECT_EQ(merge(record(), me_), GroupMergeOutcome::Unchanged);
  EXPECT_EQ(dump(), before);
  // Without a source there is no sender whose membership could be checked, so the same record is
  // now created.
  ASSERT_EQ(merge(record(), std::nullopt), GroupMergeOutcome::Created);

  before = dump();
  auto hijack = record();
  hijack.name = "mine now";
  // Newer than the stored 100, so the name would win on time; only the missing membership of
  // third_ holds it back.
  hijack.name_at_ms = 900;
  hijack.name_by = third_;
  EXPECT_EQ(merge(hijack, third_), GroupMergeOutcome::Unchanged);
  EXPECT_EQ(group::store_message(conn(), message(1, 10, third_)).error(), StorageError::InvalidGroupMessage);
  EXPECT_EQ(dump(), before);
  // Same message id and time as the refused one: the refusal did not use up the id.
  EXPECT_EQ(*group::store_message(conn(), message(1, 10, other_)), GroupMessageOutcome::Stored);
}

TEST_F(GroupTest, MessagesAndPages) {
  // An unknown group is an ordinary outcome, while a malformed message or a sender outside the
  // group is an error.
  EXPECT_EQ(*group::store_message(conn(), message(1, 10, creator_)), GroupMessageOutcome::MissingGroup);
  ASSERT_EQ(merge(record(), std::nullopt), GroupMergeOutcome::Created);
  EXPECT_EQ(*group::store_message(conn(), message(1, 10, creator_)), GroupMessageOutcome::Stored);
  EXPECT_EQ(*group::store_message(conn(), message(1, 10, creator_)), GroupMessageOutcome::Duplicate);
  auto empty = message(2, 10, creator_);
  empty.body.clear();
  EXPECT_EQ(group::store_message(conn(), empty).error(), StorageError::InvalidGroupMessage);
  // Messages 1 and 2 share time 10 on purpose, so the pages below also show how ties are ordered.
  ASSERT_TRUE(group::store_message(conn(), message(2, 10, creator_)));
  ASSERT_TRUE(group::store_message(conn(), message(3, 20, other_)));

  auto ids = [](const std::vector<StoredGroupMessage>& page) {
    std::vector<uint8_t> out;
    for (const auto& m : page) out.push_back(m.message_id[0]);
    return out;
  };
  // Newest first, and the greater id first within one time: 20 gives 3, then 10 gives 2 and 1.
  EXPECT_EQ(ids(*group::list_messages_before(conn(), uuid(1), 100, 10)), (std::vector<uint8_t>{3, 2, 1}));
  // The time bound is exclusive, so message 3 at exactly 20 is left out.
  EXPECT_EQ(ids(*group::list_messages_before(conn(), uuid(1), 20, 10)), (std::vector<uint8_t>{2, 1}));
  EXPECT_EQ(ids(*group::list_messages_before(conn(), uuid(1), 100, 1)), (std::vector<uint8_t>{3}));
  EXPECT_TRUE(group::list_messages_before(conn(), uuid(9), 100, 10)->empty());
  EXPECT_EQ(group::list_messages_before(conn(), uuid(1), 100, uint64_t{1} << 63).error(),
            StorageError::InvalidGroupMessage);

  EXPECT_TRUE(*group::add_member_if_absent(conn(), uuid(1), third_, 5, creator_));
  // An existing row is kept even though 6 is later than 5; this call does not follow
  // last-writer-wins.
  EXPECT_FALSE(*group::add_member_if_absent(conn(), uuid(1), third_, 6, creator_));
  EXPECT_EQ(group::add_member_if_absent(conn(), uuid(9), third_, 5, creator_).error(), StorageError::Database);
  EXPECT_EQ(group::list_groups(conn())->size(), 1u);
}

TEST_F(GroupTest, HistoryResponsesNeedAnAskedJoinedResponderInTime) {
  ASSERT_EQ(merge(record(), std::nullopt), GroupMergeOutcome::Created);
  // The closing false says that more pages follow. One sender is a member and the other is not, so
  // the count shows which messages were taken.
  GroupHistoryResponse page{uuid(1), {message(1, 10, creator_), message(2, 11, third_)}, false};
  // Nothing has been asked yet. An unasked response gives the empty outcome, not an error.
  EXPECT_EQ(*group::apply_history_response(conn(), other_, page, kNow), GroupHistoryOutcome{});

  ASSERT_TRUE(group::mark_history_asked(conn(), uuid(1), other_, kNow + 1000));
  // The marker's key holds both the group and the responder, so asking one device does not admit
  // another.
  EXPECT_EQ(count("SELECT count(*) FROM runtime_metadata WHERE key = '" +
                  group::history_marker_key(uuid(1), protocol::device_id_text(other_)) + "'"),
            1);
  // The deadline itself is already too late. The marker outlives this attempt, since the same page
  // is accepted at kNow further down.
  EXPECT_EQ(*group::apply_history_response(conn(), other_, page, kNow + 1000), GroupHistoryOutcome{});
  ASSERT_TRUE(group::mark_history_asked(conn(), uuid(1), third_, kNow + 1000));
  EXPECT_EQ(*group::apply_history_response(conn(), third_, page, kNow), GroupHistoryOutcome{});  // not a member

  auto bad = page;
  // A time of 0 is invalid. One bad message refuses the page as a whole, so the valid ones ahead
  // of it are not stored either.
  bad.messages.push_back(message(3, 0, creator_));
  std::string before = dump();
  EXPECT_EQ(group::apply_history_response(conn(), other_, bad, kNow).error(), StorageError::InvalidGroupMessage);
  EXPECT_EQ(dump(), before);

  // The message of "third" (no member row) is skipped and not counted; the marker stays.
  EXPECT_EQ(*group::apply_history_response(conn(), other_, page, kNow), (GroupHistoryOutcome{true, 1}));
  // The closing true marks the final page. It is stored and uses up the marker, so sending it
  // again finds nothing asked and gives the empty outcome.
  GroupHistoryResponse last{uuid(1), {message(4, 12, other_)}, true};
  EXPECT_EQ(*group::apply_history_response(conn(), other_, last, kNow), (GroupHistoryOutcome{true, 1}));
  EXPECT_EQ(*group::apply_history_response(conn(), other_, last, kNow), GroupHistoryOutcome{});
}

}  // namespace
}  // namespace korvane::storage
