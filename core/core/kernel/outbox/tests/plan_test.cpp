// Planning a pass, the back-off schedule and the in-flight table, without a store.
#include "harness.hpp"

namespace korvane::kernel::testing {
namespace {

// The delay is 1000 ms doubled once per attempt and held at 60000. Six attempts would give 64000,
// so that is the first count the cap changes. 40 and UINT32_MAX check that huge counts neither
// overflow nor wrap round to a short delay.
TEST(BackOff, DoublesFromOneSecondAndHoldsAtSixtySeconds) {
  struct Case {
    uint32_t attempts;
    int64_t delay_ms;
  };
  for (auto c : {Case{0, 1000}, Case{1, 2000}, Case{2, 4000}, Case{3, 8000}, Case{4, 16000}, Case{5, 32000},
                 Case{6, 60000}, Case{7, 60000}, Case{40, 60000}, Case{UINT32_MAX, 60000}}) {
    EXPECT_EQ(back_off_delay_ms(c.attempts), c.delay_ms) << c.attempts;
  }
}

TEST(BackOff, NeverSchedulesPastExpiryAndSaturates) {
  auto e = entry_of(id_of(1), {1}, 1000, 1000 + 5000);
  e.attempt_count = 3;  // 8 s
  // 2000 plus the 8000 delay is 10000, past the expiry at 6000, so the expiry is used.
  EXPECT_EQ(next_attempt_ms(2000, e), 6000);
  e.expires_at_ms = INT64_MAX;
  EXPECT_EQ(next_attempt_ms(2000, e), 10000);
  // Adding 8000 here would overflow int64_t, so the sum has to stop at INT64_MAX.
  EXPECT_EQ(next_attempt_ms(INT64_MAX - 10, e), INT64_MAX);
}

TEST(InFlight, ClaimAddWaiterRelease) {
  InFlightTable t;
  EXPECT_FALSE(t.add_waiter(id_of(1), id_of(9)));  // absent: nothing
  EXPECT_TRUE(t.keys().empty());
  t.claim(id_of(2));
  t.claim(id_of(1));
  EXPECT_TRUE(t.add_waiter(id_of(1), id_of(9)));
  EXPECT_TRUE(t.add_waiter(id_of(1), id_of(8)));
  EXPECT_EQ(t.keys(), (std::set<Uuid>{id_of(1), id_of(2)}));
  // Waiters come back in the order they were added, 9 before 8, and the claim goes with them,
  // which is why the next release finds nothing.
  EXPECT_EQ(t.release(id_of(1)), (std::vector<Uuid>{id_of(9), id_of(8)}));
  EXPECT_TRUE(t.release(id_of(1)).empty());
  EXPECT_TRUE(t.add_waiter(id_of(2), id_of(7)));
  t.claim(id_of(2));  // a new claim starts an empty list
  EXPECT_TRUE(t.release(id_of(2)).empty());
}

// Message ids start from 0x50 to stay apart from the conversation ids: conversation 2 with n 1
// gives fifteen bytes of 0x52 and a last byte of 1.
StoredOutboxEntry to_conversation(uint8_t conversation, uint8_t n) {
  auto id = id_of(0x50 + conversation, n);
  return entry_of(id, envelope_to(wire::Recipient::to_conversation(id_of(conversation)), id, kStart), kStart);
}

std::vector<Uuid> ids(const std::vector<StoredOutboxEntry>& entries) {
  std::vector<Uuid> out;
  for (const auto& e : entries) out.push_back(e.message_id);
  return out;
}

TEST(Plan, FourSlotsInOrderOfFirstOccurrenceTheRestDeferred) {
  // Conversations 1..5 in due order, conversation 2 twice (its entries stay in list order).
  std::vector<StoredOutboxEntry> due{to_conversation(1, 0), to_conversation(2, 0), to_conversation(3, 0),
                                     to_conversation(2, 1), to_conversation(4, 0), to_conversation(5, 0)};
  // Conversations 1 to 4 take the four slots. The second entry of 2 joins its group without
  // costing a slot, and 5 is left over.
  auto plan = plan_outbox_pass(due, {}, kStart);
  ASSERT_EQ(plan.groups.size(), 4u);
  for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(plan.groups[i].conversation_id, id_of(i + 1));
  EXPECT_EQ(ids(plan.groups[1].entries), (std::vector<Uuid>{due[1].message_id, due[3].message_id}));
  EXPECT_EQ(plan.deferred, (std::vector<Uuid>{due[5].message_id}));
  EXPECT_TRUE(plan.waiting.empty());
  EXPECT_TRUE(plan.rejected.empty());
}

TEST(Plan, InFlightConversationsWaitAndTakeSlots) {
  std::vector<StoredOutboxEntry> due{to_conversation(1, 0), to_conversation(2, 0), to_conversation(3, 0),
                                     to_conversation(4, 0)};
  struct Case {
    std::set<Uuid> in_flight;
    size_t groups, waiting, deferred;
  };
  // A conversation in flight uses a slot even when it has nothing due. With 1 and 9 in flight two
  // slots remain: 1 waits, 2 and 3 get groups and 4 is deferred. Five in flight must count as no
  // free slots, not as a negative number.
  for (const auto& c : {Case{{id_of(1)}, 3, 1, 0}, Case{{id_of(1), id_of(9)}, 2, 1, 1},
                        Case{{id_of(6), id_of(7), id_of(8), id_of(9)}, 0, 0, 4},
                        Case{{id_of(5), id_of(6), id_of(7), id_of(8), id_of(9)}, 0, 0, 4}}) {
    auto plan = plan_outbox_pass(due, c.in_flight, kStart);
    EXPECT_EQ(plan.groups.size(), c.groups) << c.in_flight.size();
    EXPECT_EQ(plan.waiting.size(), c.waiting) << c.in_flight.size();
    EXPECT_EQ(plan.deferred.size(), c.deferred) << c.in_flight.size();
  }
  auto plan = plan_outbox_pass(due, {id_of(3)}, kStart);
  ASSERT_EQ(plan.waiting.size(), 1u);
  EXPECT_EQ(plan.waiting[0], std::make_pair(id_of(3), due[2].message_id));
}

TEST(Plan, RejectsWhatCannotBeDelivered) {
  auto id = id_of(0x70);
  struct Case {
    const char* what;
    base::Bytes envelope;
    CoreErrorCode code;
  };
  std::vector<Case> cases{
      {"undecodable", {0xff, 0x00, 0x13}, CoreErrorCode::storage},
      {"to a device", envelope_to(wire::Recipient::to_device(device_of(2)), id, kStart), CoreErrorCode::invalid_input},
      {"to a group", envelope_to(wire::Recipient::to_group(id_of(3)), id, kStart), CoreErrorCode::invalid_input},
  };
  {
    // A ciphertext above the kernel's 1 MiB bound, which the transport alone would allow.
    wire::EnvelopeV1 e;
    e.id = id;
    e.sender = device_of(1);
    e.recipient = wire::Recipient::to_conversation(id_of(1));
    // 1048577 is 1024 * 1024 + 1, a single byte over the bound.
    e.ciphertext.assign(1048577, 7);
    e.replay.sequence = 1;
    e.created_at_ms = kStart;
    e.expires_at_ms = kStart + kWeek;
    cases.push_back({"ciphertext over 1 MiB", *wire::encode_envelope_from_slice(e), CoreErrorCode::storage});
  }
  // Expired long ago (beyond the clock tolerance) by the time of the pass.
  cases.push_back({"expired envelope", envelope_to(wire::Recipient::to_conversation(id_of(1)), id, kStart - 2 * kWeek),
                   CoreErrorCode::storage});
  for (const auto& c : cases) {
    // The stored row itself is valid for a week after the pass, so the expired case can only be
    // refused for the expiry inside its envelope, a week before the pass.
    auto entry = entry_of(id, c.envelope, kStart - 3 * kWeek, kStart + kWeek);
    // A deliverable entry goes along each time and must still get its group, so one bad entry does
    // not stop the pass.
    auto plan = plan_outbox_pass({entry, to_conversation(1, 0)}, {}, kStart);
    ASSERT_EQ(plan.rejected.size(), 1u) << c.what;
    // The id comes from the row, so even an envelope that can't be decoded is reported under its
    // message id.
    EXPECT_EQ(plan.rejected[0].first.message_id, id) << c.what;
    EXPECT_EQ(plan.rejected[0].second, c.code) << c.what;
    EXPECT_EQ(plan.groups.size(), 1u) << c.what;
  }
}

}  // namespace
}  // namespace korvane::kernel::testing
