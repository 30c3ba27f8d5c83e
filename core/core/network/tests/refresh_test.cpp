// The network refresh on a scripted transport and a fake clock: when the status is fetched, what
// an answer changes, the removals retried, the version reported once per process, and the paths,
// relay settings and view pushed at the end of every run.
#include "fixture.hpp"

namespace korvane::network::testing {
namespace {

using namespace std::chrono_literals;

// First in this program: the version is kept once per process.
TEST(AppVersion, TrimmedAndSetOnce) {
  // A version that trims to nothing is not stored and does not use up the one chance to set it:
  // after the blank call "1.2.3" is still accepted, while "9.9.9" finds a value in place and is
  // ignored.
  set_app_version("   ");
  EXPECT_EQ(app_version(), std::nullopt);
  set_app_version("  1.2.3 \n");
  set_app_version("9.9.9");
  EXPECT_EQ(app_version(), "1.2.3");
}

// Tests steer the scripted server through server_members, linked and status_fails. The answer
// reads them when a request arrives, so a change made between two runs takes effect in the next
// one.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same value as in the AppVersion test, so a report reads "1.2.3" whether that test ran
    // earlier in this process or a test here runs alone.
    set_app_version("1.2.3");
    b.trusted.devices = {phone};
    fresh_start();
    b.transport.flags.relay_connected = true;
    server_members = {{b.own.peer(), pb::DevicePlatform::linux, kDay}, {phone.peer(), pb::DevicePlatform::android, kDay}};
    b.transport.answer = [this](const pb::AccountRequest& r) -> Response {
      if (op_of(r) == "status") {
        if (status_fails) return base::unexpected(tq::TransportError::Failed);
        auto s = linked_status(server_members, 30 * kDay);
        s.linked = linked;
        return pb::AccountResponse{s};
      }
      // The peer's name chooses the outcome: "unreachable" gets no answer, "refused" gets one that
      // says no, and other names succeed.
      if (auto* rm = std::get_if<pb::AccountRequest::RemoveDevice>(&r.value)) {
        if (rm->peer == "unreachable") return base::unexpected(tq::TransportError::TimedOut);
        if (rm->peer == "refused") return pb::AccountResponse{pb::AccountResponse::Error{pb::AccountErrorCode::forbidden}};
      }
      return pb::AccountResponse{pb::AccountResponse::Done{}};
    };
  }
  // The in-memory state of a core that has just started.
  void fresh_start() {
    // Only the in-memory state is replaced. The store keeps the account and the members, as over a
    // restart, and the transport keeps its log of requests.
    b.shared() = NetworkShared{};
    b.shared().relay.settings = {relay.peer(), "relay.test", "192.0.2.7", ""};
    b.shared().relay.resolver = [](std::string) -> asio::awaitable<std::vector<asio::ip::address>> {
      co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    };
  }
  void sync() { b.run(sync_account(b.shared(), b.ctx, limits)); }
  size_t statuses() const { return b.transport.count("status"); }
  // Members as if fetched `age` ago, listing both devices.
  void members_aged(std::chrono::milliseconds age) {
    // The expiry counts from the fetch, so members 20 hours old are stale but still valid for 29
    // days and 4 hours: ageing them tests the refetch, not the end of the membership.
    uint64_t fetched = b.now() - uint64_t(age.count());
    b.save(NetworkMembers{"acc-1", {{b.own.peer(), "linux", fetched + 30 * kDay}, {phone.peer(), "android", fetched + 30 * kDay}},
                          fetched, fetched + 30 * kDay, false});
  }

  Bench b;
  Device phone = make_device("phone");
  Device relay = make_device("relay");
  std::vector<pb::Member> server_members;
  bool linked = true;
  bool status_fails = false;
  RefreshLimits limits;
};

TEST_F(Refresh, FirstConnectedRunFetchesStoresAndReportsTheVersionOnce) {
  b.sign_in();
  // Members this new give no reason to fetch, so the status seen below is due to the first
  // connected run itself.
  members_aged(0ms);
  sync();
  EXPECT_EQ(b.transport.ops(), (std::vector<std::string>{"status", "report_version"}));
  EXPECT_EQ(std::get<pb::AccountRequest::ReportVersion>(b.transport.requests[1].value).app_version, "1.2.3");
  ASSERT_TRUE(b.shared().last_status);
  EXPECT_EQ(b.members()->verified_until_ms, b.now() + 30 * kDay);
  ASSERT_EQ(b.transport.relays.size(), 1u);
  EXPECT_TRUE(b.shared().relay_configured);
  ASSERT_EQ(b.events.got.views.size(), 1u);
  EXPECT_EQ(b.events.got.views[0].email, "me@example.org");
  EXPECT_TRUE(b.events.got.views[0].paused.empty());

  // A moved link counter asks again; the version is not reported a second time.
  b.transport.counter = 7;
  sync();
  EXPECT_EQ(statuses(), 2u);
  EXPECT_EQ(b.transport.count("report_version"), 1u);
  sync();
  EXPECT_EQ(statuses(), 2u) << "nothing asks for it";
  EXPECT_EQ(b.events.got.views.size(), 1u) << "the view did not change";
}

TEST_F(Refresh, StaleMembersAfterTwentyHoursUnlessAStatusFailedRecently) {
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool failed_before;
    bool fetched;
  };
  std::vector<Case> cases = {
      {"19 hours", 19h, false, false},
      {"20 hours", 20h, false, true},
      {"20 hours, a status failed 4 minutes ago", 20h, true, false},
  };
  for (const auto& c : cases) {
    fresh_start();
    b.sign_in();
    members_aged(0ms);
    sync();  // the first sighting fetches
    // The failing run needs refresh_needed, since nothing else asks for a status by then. The
    // failure it records still holds back, 4 minutes later, the fetch that 20-hour-old members
    // would otherwise cause.
    if (c.failed_before) {
      status_fails = true;
      b.shared().refresh_needed = true;
      sync();
      status_fails = false;
      b.advance(4min);
    }
    // Written after the runs above, because a successful status stores members fetched at the
    // present time. The limit includes its own value: 19 hours does not fetch, exactly 20 hours
    // does.
    members_aged(c.age);
    size_t before = statuses();
    sync();
    EXPECT_EQ(statuses() - before, c.fetched ? 1u : 0u) << c.name;
  }
}

TEST_F(Refresh, UnlistedDeviceAsksEveryTwoMinutesForHalfAnHourThenHourly) {
  b.sign_in();
  server_members = {{b.own.peer(), pb::DevicePlatform::linux, kDay}};  // the phone is not listed
  sync();
  ASSERT_EQ(statuses(), 1u);
  // (minutes since the first run, fetched)
  std::vector<std::pair<int, bool>> runs = {{1, false}, {2, true},  {3, false}, {4, true},  {30, true},
                                           {32, false}, {60, false}, {89, false}, {90, true}, {92, false}};
  int at = 0;
  // Up to minute 30, two minutes since the last fetch are enough. At 32 they no longer are, and
  // the hour counts from the last fetch, at 30, not from the first run: 60 and 89 are 30 and 59
  // minutes after it, 90 is the full hour.
  for (auto [minute, fetched] : runs) {
    b.advance(std::chrono::minutes(minute - at));
    at = minute;
    size_t before = statuses();
    sync();
    EXPECT_EQ(statuses() - before, fetched ? 1u : 0u) << "minute " << minute;
  }
  // Once the phone is listed the early trigger is gone.
  server_members.push_back({phone.peer(), pb::DevicePlatform::android, kDay});
  // The last fetch was 2 minutes ago, at 90, so the hourly pace would hold this run back; the
  // request brings in the server's new list now.
  b.shared().refresh_needed = true;
  sync();
  b.advance(2min);
  size_t before = statuses();
  sync();
  EXPECT_FALSE(b.shared().unlisted_since);
  EXPECT_EQ(statuses(), before);
}

TEST_F(Refresh, AFailedOrSlowStatusChangesNothing) {
  b.sign_in();
  // An hour-old fetch time makes a rewrite visible: a status that got through would store members
  // fetched now, which differ from before. Members fetched just now could be replaced by equal
  // ones unnoticed.
  members_aged(1h);
  auto before = b.members();
  limits.request_limit = 100ms;
  b.transport.delay = 2s;
  sync();
  EXPECT_EQ(statuses(), 1u);
  EXPECT_TRUE(b.shared().last_status_failure);
  EXPECT_EQ(b.members(), before);
  EXPECT_FALSE(b.shared().last_status);
  EXPECT_EQ(b.transport.count("report_version"), 0u);
  b.transport.delay = 0ms;
  b.shared().refresh_needed = true;
  sync();
  EXPECT_EQ(statuses(), 2u) << "a requested refresh is not held back by the failure";
  EXPECT_FALSE(b.shared().last_status_failure);
}

TEST_F(Refresh, UnlinkedDeviceIsSignedOut) {
  b.sign_in();
  members_aged(0ms);
  // The answer arrives without an error; linked being false is what clears the account, the
  // members and the last status. A status that merely fails must not do this, or a short outage
  // would sign the device out.
  linked = false;
  sync();
  EXPECT_FALSE(b.signed_in());
  EXPECT_FALSE(b.members());
  EXPECT_FALSE(b.shared().last_status);
  EXPECT_EQ(b.transport.count("report_version"), 0u);
  ASSERT_EQ(b.events.got.views.size(), 1u);
  EXPECT_FALSE(b.events.got.views[0].signed_in);
  ASSERT_EQ(b.events.got.views[0].paused.size(), 1u);
  EXPECT_EQ(b.events.got.views[0].paused[0].reason, PausedReason::not_signed_in);
}

TEST_F(Refresh, SignedOutFetchesNothingButStillPushesAndPublishes) {
  sync();
  EXPECT_TRUE(b.transport.requests.empty());
  EXPECT_TRUE(b.transport.relays.empty());
  EXPECT_EQ(b.transport.paths.size(), 1u);
  ASSERT_EQ(b.transport.preferences.size(), 1u);
  // Signed out, the settings still go out, so the transport is told false rather than left with an
  // earlier true.
  EXPECT_FALSE(b.transport.preferences[0].second);
  EXPECT_EQ(b.events.got.views.size(), 1u);
}

TEST_F(Refresh, PendingRemovalsRetriedWhileConnected) {
  b.sign_in();
  storage::CircleIntroductions intro;
  intro.removed_peers = {"done", "unreachable", "refused"};
  b.save(intro);
  b.transport.flags.relay_connected = false;
  sync();
  EXPECT_EQ(b.transport.count("remove_device"), 0u);
  // Being disconnected reads as never_seen before the first connection and as lost after one, so
  // the same flag gives two different results in this test.
  EXPECT_EQ(b.shared().server_presence, ServerPresence::never_seen);
  b.transport.flags.relay_connected = true;
  sync();
  EXPECT_EQ(b.transport.count("remove_device"), 3u);
  // An answer settles a removal even when it refuses: "done" and "refused" leave the list, and
  // only "unreachable", which got no answer, is kept for another run.
  EXPECT_EQ(b.intro().removed_peers, std::vector<std::string>{"unreachable"});
  EXPECT_EQ(b.shared().server_presence, ServerPresence::connected);
  b.transport.flags.relay_connected = false;
  sync();
  EXPECT_EQ(b.shared().server_presence, ServerPresence::lost);
}

TEST_F(Refresh, AnUnreadableAccountEndsTheRun) {
  // An account that cannot be read is not taken for a signed-out one: the run reports one error
  // and stops before publishing, so no signed-out view appears.
  b.store.stop();
  sync();
  EXPECT_EQ(b.events.got.errors.size(), 1u);
  EXPECT_TRUE(b.transport.requests.empty());
  EXPECT_TRUE(b.events.got.views.empty());
  // The store is still stopped, so a run that got as far as the account would add a second error;
  // the count staying at 1 shows that it ends before that.
  b.ctx.transport = nullptr;
  sync();
  EXPECT_EQ(b.events.got.errors.size(), 1u) << "without a transport nothing runs";
}

// At start, before any refresh: the relay when signed in, then the paths and the relay settings
// from the stored account, without a word to the account server; what was pushed is remembered.
TEST_F(Refresh, StartPushesRelayPathsAndSettingsFromTheStoredAccount) {
  Device stranger = make_device("unpaired member");
  b.sign_in();
  uint64_t now = b.now();
  b.save(NetworkMembers{"acc-1",
                        {{b.own.peer(), "linux", now + 30 * kDay},
                         {phone.peer(), "android", now + 30 * kDay},
                         {stranger.peer(), "android", now + 30 * kDay}},
                        now, now + 30 * kDay, false});
  b.run(push_transport_settings(b.shared(), b.ctx));
  EXPECT_TRUE(b.transport.requests.empty());
  ASSERT_EQ(b.transport.relays.size(), 1u);
  ASSERT_TRUE(b.transport.relays[0].has_value());
  EXPECT_EQ(b.transport.relays[0]->peer.to_string(), relay.peer());
  ASSERT_EQ(b.transport.paths.size(), 1u);
  // Of the three members, this device and the trusted phone are left out of the paths, so only the
  // stranger remains. The relay settings below are the reverse: they name the phone, by its device
  // id, and not the stranger.
  ASSERT_EQ(b.transport.paths[0].size(), 1u);
  EXPECT_EQ(b.transport.paths[0][0].to_string(), stranger.peer());
  EXPECT_EQ(b.reloads, 1);
  ASSERT_EQ(b.transport.preferences.size(), 1u);
  EXPECT_EQ(b.transport.preferences[0], (std::pair<std::vector<DeviceId>, bool>{{phone.id()}, true}));
  EXPECT_TRUE(b.events.got.order.empty());

  // The first refresh finds the relay and the paths as pushed: neither goes out again.
  b.transport.flags.relay_connected = false;
  sync();
  EXPECT_EQ(b.transport.relays.size(), 1u);
  EXPECT_EQ(b.transport.paths.size(), 1u);
  // Unlike the relay and the paths, the settings go out again although the stored account is the
  // same.
  EXPECT_EQ(b.transport.preferences.size(), 2u);
}

TEST_F(Refresh, StartSignedOutPushesPathsAndSettingsWithoutRelay) {
  b.run(push_transport_settings(b.shared(), b.ctx));
  EXPECT_TRUE(b.transport.relays.empty());
  ASSERT_EQ(b.transport.paths.size(), 1u);
  EXPECT_TRUE(b.transport.paths[0].empty());
  ASSERT_EQ(b.transport.preferences.size(), 1u);
  EXPECT_FALSE(b.transport.preferences[0].second);
  EXPECT_TRUE(b.events.got.order.empty());

  // Without a running transport nothing is pushed.
  b.ctx.transport = nullptr;
  b.run(push_transport_settings(b.shared(), b.ctx));
  EXPECT_EQ(b.transport.paths.size(), 1u);
  EXPECT_EQ(b.transport.preferences.size(), 1u);
}

}  // namespace
}  // namespace korvane::network::testing
