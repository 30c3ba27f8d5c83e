// The account state in a real store: members with removals hidden for an hour, the server clock
// offset and the clock floor, which a server time may lower but never raise; the account's devices
// matched to trusted devices; and the account view published only when it changed.
#include "fixture.hpp"

namespace korvane::network::testing {
namespace {

using namespace std::chrono_literals;
using R = AccountRefusalReason;

TEST(AccountState, MembersStoredWithRecentRemovalsHidden) {
  Bench b;
  uint64_t now = b.now();
  storage::CircleIntroductions intro;
  // Each removal ends differently. At 30 minutes and still listed, p-hidden is kept out of the
  // members and its entry stays; at 61 minutes p-back is shown again and its entry goes;
  // p-unlisted, one minute old, loses its entry because the server no longer lists it.
  intro.recent_peers = {{"p-hidden", now - 30 * 60'000}, {"p-back", now - 61 * 60'000}, {"p-unlisted", now - 60'000}};
  intro.removed_peers = {"kept"};
  b.save(intro);
  auto status = linked_status({{"p-hidden", pb::DevicePlatform::android, kHour},
                               {"p-back", pb::DevicePlatform::linux, kHour},
                               {"p-new", pb::DevicePlatform::windows, 2 * kHour}});
  b.run(store_account_state(b.ctx, status));

  auto stored = b.members();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (NetworkMembers{"acc-1", {{"p-back", "linux", now + kHour}, {"p-new", "windows", now + 2 * kHour}},
                                     now, now + kDay, false}));
  auto after = b.intro();
  EXPECT_EQ(after.recent_peers, (std::vector<storage::CircleIntroductions::Recent>{{"p-hidden", now - 30 * 60'000}}));
  EXPECT_EQ(after.removed_peers, std::vector<std::string>{"kept"});
}

TEST(AccountState, ServerClockOffset) {
  Bench b;
  auto status = linked_status();
  b.run(store_account_state(b.ctx, status));
  EXPECT_EQ(b.run(server_time_ms(b.ctx)), std::nullopt) << "a server time of 0 stores no offset";

  status.server_time_ms = b.now() + 5'000;
  b.run(store_account_state(b.ctx, status));
  b.advance(1'000ms);
  // What is kept is the offset, not the server's time: once the clock has moved 1 s the answer has
  // moved with it, from start + 5 s to start + 6 s.
  EXPECT_EQ(b.run(server_time_ms(b.ctx)), b.now() + 5'000);

  status.server_time_ms = b.now() - 7'000;
  b.run(store_account_state(b.ctx, status));
  EXPECT_EQ(b.run(server_time_ms(b.ctx)), b.now() - 7'000);

  NetworkContext no_store = b.ctx;
  no_store.storage = nullptr;
  EXPECT_EQ(b.run(server_time_ms(no_store)), std::nullopt);
}

// The five results fit min(floor, max(local, server)). A floor 10 days ahead comes down to local
// time when the server is an hour behind, and to the server's time when it is an hour ahead; a
// server 20 days ahead leaves it alone. If the server could raise it, one wrong answer might put
// the floor years ahead.
TEST(AccountState, ServerTimeOnlyEverLowersTheClockFloor) {
  struct Case {
    const char* name;
    int64_t floor;        // stored before the answer
    int64_t server_from;  // server time - local time
    int64_t expected;     // floor afterwards
  };
  const int64_t ahead = kStart + int64_t(10 * kDay);
  std::vector<Case> cases = {
      {"far-future server time", kStart, int64_t(3650 * kDay), kStart},
      {"server a little ahead", kStart, 60'000, kStart},
      {"floor ahead of both clocks, server behind", ahead, -int64_t(kHour), kStart},
      {"floor ahead of both clocks, server ahead of local", ahead, int64_t(kHour), kStart + int64_t(kHour)},
      {"floor ahead, server even further ahead", ahead, int64_t(20 * kDay), ahead},
  };
  for (const auto& c : cases) {
    Bench b;
    // The bench's own store is replaced, since the floor has to be in place before the answer. The
    // context is given only an address, so seeded must live until the run has ended.
    Store seeded(c.floor);
    b.ctx.storage = &seeded.owner();
    auto status = linked_status();
    status.server_time_ms = uint64_t(kStart + c.server_from);
    b.run(store_account_state(b.ctx, status));
    EXPECT_EQ(seeded.floor(), c.expected) << c.name;
  }
}

TEST(AccountDevices, ListedWithTheirPairedDevices) {
  Bench b;
  Device phone = make_device("phone");
  Device old = make_device("old laptop");
  // The old laptop stays among the trusted devices, but being superseded its row carries no paired
  // device. This device's own row has none either, as it is not paired with itself.
  old.superseded = true;
  b.trusted.devices = {phone, old};
  b.transport.answer = [&](const pb::AccountRequest&) {
    return Response(pb::AccountResponse{pb::AccountResponse::Devices{
        {{phone.peer(), pb::DevicePlatform::android, 11, false},
         {b.own.peer(), pb::DevicePlatform::linux, 22, true},
         {old.peer(), pb::DevicePlatform::windows, 33, false}}}});
  };
  b.run(list_account_devices(b.ctx));
  ASSERT_EQ(b.events.got.device_lists.size(), 1u);
  EXPECT_EQ(b.events.got.device_lists[0],
            (std::vector<AccountDeviceView>{
                {phone.peer(), core::AccountDevicePlatform::android, 11, false, core::PairedDevice{phone.id(), "phone"}},
                {b.own.peer(), core::AccountDevicePlatform::linux, 22, true, std::nullopt},
                {old.peer(), core::AccountDevicePlatform::windows, 33, false, std::nullopt}}));
  EXPECT_EQ(b.transport.ops(), std::vector<std::string>{"list_devices"});
}

TEST(AccountDevices, RefusalsForEveryOtherOutcome) {
  struct Case {
    const char* name;
    Response answer;
    R reason;
  };
  // The not_signed_in code and an answer of the wrong kind have no reason of their own here and
  // both become unavailable. Done is refused although it reports no error, because it carries no
  // list.
  std::vector<Case> cases = {
      {"no account server", base::unexpected(tq::TransportError::Config), R::not_configured},
      {"busy transport", base::unexpected(tq::TransportError::Busy), R::rate_limited},
      {"no answer in time", base::unexpected(tq::TransportError::TimedOut), R::unreachable},
      {"suspended", pb::AccountResponse{pb::AccountResponse::Error{pb::AccountErrorCode::suspended}}, R::suspended},
      {"not signed in", pb::AccountResponse{pb::AccountResponse::Error{pb::AccountErrorCode::not_signed_in}},
       R::unavailable},
      {"another answer", pb::AccountResponse{pb::AccountResponse::Done{}}, R::unavailable},
  };
  for (const auto& c : cases) {
    Bench b;
    b.transport.answer = [&](const pb::AccountRequest&) { return c.answer; };
    b.run(list_account_devices(b.ctx));
    EXPECT_EQ(b.events.got.refusals, std::vector<R>{c.reason}) << c.name;
    EXPECT_TRUE(b.events.got.device_lists.empty()) << c.name;
  }
  Bench b;
  b.ctx.transport = nullptr;
  b.run(list_account_devices(b.ctx));
  EXPECT_EQ(b.events.got.refusals, std::vector<R>{R::not_configured});
}

TEST(AccountView, PublishedWhenChangedOrForced) {
  Bench b;
  // Nothing has been published yet, so the first unforced call counts as a change; the second
  // finds an equal view and stays silent. The forced calls publish equal views too, which makes 1
  // + 2 = 3.
  b.run(publish_account(b.shared(), b.ctx, false));
  b.run(publish_account(b.shared(), b.ctx, false));
  ASSERT_EQ(b.events.got.views.size(), 1u);
  NetworkAccountView signed_out;
  signed_out.relay_allowed = true;
  signed_out.anywhere_allowed = true;
  EXPECT_EQ(b.events.got.views[0], signed_out);
  b.run(publish_account(b.shared(), b.ctx, true));
  b.run(publish_account(b.shared(), b.ctx, true));
  EXPECT_EQ(b.events.got.views.size(), 3u);

  // Signed in after a restart: until the first answer, no e-mail and no device count.
  b.sign_in();
  b.transport.flags = {true, true, false};
  b.run(publish_account(b.shared(), b.ctx, false));
  ASSERT_EQ(b.events.got.views.size(), 4u);
  auto v = b.events.got.views.back();
  EXPECT_TRUE(v.signed_in && v.server_connected && v.reachable_anywhere);
  EXPECT_EQ(v.email, std::nullopt);
  EXPECT_EQ(v.devices, std::nullopt);
  // No members are stored, so no end date is known, and that is not read as an expired one:
  // otherwise a fresh sign-in would at once ask for another.
  EXPECT_EQ(v.verified_until_ms, std::nullopt);
  EXPECT_FALSE(v.needs_sign_in_again);
}

TEST(AccountView, MembersPausedAndUnpaired) {
  Bench b;
  Device phone = make_device("phone");
  Device tablet = make_device("tablet");
  b.trusted.devices = {phone, tablet};
  b.sign_in();
  uint64_t now = b.now();
  b.save(NetworkMembers{"acc-1",
                        {{b.own.peer(), "linux", now + kDay},
                         {phone.peer(), "android", now + kDay},
                         {"12D3KooWstrangerOne", "other", now + kDay},
                         {"12D3KooWstrangerTwo", "windows", now + kDay}},
                        now, now + kDay, false});
  b.shared().last_status = linked_status();
  b.run(publish_account(b.shared(), b.ctx, false));
  ASSERT_EQ(b.events.got.views.size(), 1u);
  auto v = b.events.got.views[0];
  EXPECT_EQ(v.email, "me@example.org");
  EXPECT_EQ(v.devices, 2u);
  EXPECT_EQ(v.verified_until_ms, now + kDay);
  // Members and trusted devices are compared both ways: the strangers are members without a
  // trusted device and are only counted, while the tablet is trusted but no member and is paused.
  // The phone is in both, so it is neither counted nor paused.
  EXPECT_EQ(v.unpaired_members, 2u);
  EXPECT_EQ(v.paused, (std::vector<PausedDevice>{{protocol::device_id_text(tablet.id()), PausedReason::not_on_this_account}}));

  // A month and a day later the account needs a new sign-in and every device is paused for it.
  b.advance(std::chrono::milliseconds(31 * kDay));
  // No new answer came in. The clock alone changes the view, from verified until day 1 to 30 days
  // past it, and that is enough for an unforced call to publish.
  b.run(publish_account(b.shared(), b.ctx, false));
  ASSERT_EQ(b.events.got.views.size(), 2u);
  v = b.events.got.views[1];
  EXPECT_TRUE(v.needs_sign_in_again);
  // The strangers are no longer counted, and the tablet's reason is no longer not_on_this_account:
  // the need to sign in again takes the place of what the outdated list says.
  EXPECT_EQ(v.unpaired_members, 0u);
  ASSERT_EQ(v.paused.size(), 2u);
  for (const auto& p : v.paused) EXPECT_EQ(p.reason, PausedReason::needs_sign_in_again);
}

}  // namespace
}  // namespace korvane::network::testing
