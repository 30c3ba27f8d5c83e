// The hotspot service's steps on fake ports, a recording fake host and an injected clock: the
// automatic request after 10 s of poor connectivity and its 300 s hold-back, the asking, joining
// and online phases with their checks, scans and usage reports, the join results, the lender's
// request window and silence, the network filter and the minute's announce token (against Node's
// HMAC).
#include <korvane/hotspot/service.hpp>

#include <crypto/crypto.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <set>

namespace korvane::hotspot {
namespace {

using Kind = LinkState::Kind;

// Ids differ only in their third byte, so they sort by n: device(1) comes before device(2).
DeviceId device(uint8_t n) {
  DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  d[2] = n;
  return d;
}

// Fills all 32 bytes with n, so keys for different n differ and a failed comparison is easy to
// read.
std::array<uint8_t, 32> key_of(uint8_t n) {
  std::array<uint8_t, 32> k{};
  k.fill(n);
  return k;
}

// io.run() returns when the coroutine has no work left, so a service call is over before the
// test's next line looks at its effects.
void run(asio::awaitable<void> aw) {
  asio::io_context io;
  asio::co_spawn(io, std::move(aw), asio::detached);
  io.run();
}

struct Sent {
  DeviceId peer;
  protocol::HotspotStep step;
};
struct Join {
  std::string network_id;
  DeviceId peer;
};
struct Announce {
  std::array<uint8_t, 10> token;
  uint32_t seconds;
};
struct Requested {
  DeviceId peer;
  std::optional<std::string> label;
  bool manual;
};

// Stands in for storage, peers, host and clock. Tests set the plain fields to choose each answer
// and read the vectors to see what the service did. Nothing here moves time or finishes a join by
// itself; the test has to do both.
class FakePorts final : public HotspotPorts {
 public:
  // Both clocks start at round values and are moved together by advance_s, so timeouts on one and
  // timestamps on the other stay in step.
  uint64_t mono = 1'000'000;
  uint64_t wall = 1'700'000'000'000;
  bool ready = true;

  std::vector<StoredHotspotLink> rows;
  bool store_fails = false;
  // Pairs of peer and direction. The helpers use direction 0 for a borrower link and 1 for a
  // lender link, the same numbers as the row's role.
  std::set<std::pair<DeviceId, uint8_t>> grants;
  std::set<DeviceId> understanding;
  std::map<DeviceId, std::string> labels;
  std::vector<Sent> sent;
  bool send_fails = false;
  // Each generated key is filled with the next byte, 0x40 and then 0x41, so it can't be confused
  // with the small key_of values the tests give to stored links.
  uint8_t next_key = 0x40;

  bool host = true;
  Connectivity conn = Connectivity::full;
  std::optional<std::vector<Network>> saved;
  // By default the scan works but doesn't see the network, which keeps a request in the asking
  // stage. An unexpected value means the scan itself failed.
  std::function<HostResult<bool>(const std::string&)> scan = [](const std::string&) -> HostResult<bool> {
    return false;
  };
  // By default the network isn't the active one. Tests that keep a session online must replace
  // this.
  std::function<HostResult<bool>(const std::string&)> active = [](const std::string&) -> HostResult<bool> {
    return false;
  };
  HostResult<uint64_t> used = uint64_t(0);
  bool may_announce = true;
  bool announce_ok = true;
  std::vector<std::string> scans;
  std::vector<std::string> checks;
  std::vector<Announce> announces;
  std::vector<Join> joins;

  std::vector<View> views;
  std::vector<std::vector<Network>> listed;
  std::vector<Requested> requests;
  std::vector<std::vector<AnnounceEntry>> keys;
  std::vector<Error> errors;
  // The order of the view and key events.
  std::vector<char> order;

  uint64_t mono_ms() override { return mono; }
  uint64_t wall_ms() override { return wall; }
  bool initialized() override { return ready; }

  // Sorts a copy by device id, so the service loads links in a fixed order however the test added
  // them, while rows keeps its own order.
  asio::awaitable<Result<std::vector<StoredHotspotLink>>> list_links() override {
    if (store_fails) co_return base::unexpected(Error{StoreFailure{3}});
    auto out = rows;
    std::sort(out.begin(), out.end(),
              [](const StoredHotspotLink& a, const StoredHotspotLink& b) { return a.device_id < b.device_id; });
    co_return out;
  }
  // Removes the peer's old row before adding the new one. A peer thus has one row even when its
  // role changes from lender to borrower.
  asio::awaitable<Result<void>> put_link(StoredHotspotLink link) override {
    if (store_fails) co_return base::unexpected(Error{StoreFailure{3}});
    std::erase_if(rows, [&](const StoredHotspotLink& l) { return l.device_id == link.device_id; });
    rows.push_back(std::move(link));
    co_return Result<void>{};
  }
  // Deleting an unknown peer succeeds, and store_fails has no effect here.
  asio::awaitable<Result<void>> delete_link(DeviceId peer) override {
    std::erase_if(rows, [&](const StoredHotspotLink& l) { return l.device_id == peer; });
    co_return Result<void>{};
  }
  asio::awaitable<Result<bool>> has_grant(DeviceId peer, uint8_t direction) override {
    co_return grants.count({peer, direction}) > 0;
  }
  asio::awaitable<Result<bool>> understands(DeviceId peer) override { co_return understanding.count(peer) > 0; }
  asio::awaitable<std::optional<std::string>> label(DeviceId peer) override {
    auto f = labels.find(peer);
    if (f == labels.end()) co_return std::nullopt;
    co_return f->second;
  }
  // The step is recorded before the failure is returned, so sent lists attempts and not only
  // deliveries.
  asio::awaitable<Result<void>> send(DeviceId peer, protocol::HotspotStep step) override {
    sent.push_back({peer, std::move(step)});
    if (send_fails) co_return base::unexpected(Error{Code::timeout});
    co_return Result<void>{};
  }
  std::optional<std::array<uint8_t, 32>> announce_key() override { return key_of(next_key++); }

  bool host_installed() override { return host; }
  Connectivity connectivity() override { return conn; }
  asio::awaitable<std::optional<std::vector<Network>>> list_networks() override { co_return saved; }
  // Noting the id before answering lets tests count scans whatever the answer is.
  asio::awaitable<HostResult<bool>> scan_networks(std::string id) override {
    scans.push_back(id);
    co_return scan(id);
  }
  asio::awaitable<HostResult<bool>> link_state(std::string id) override {
    checks.push_back(id);
    co_return active(id);
  }
  asio::awaitable<HostResult<uint64_t>> usage(std::string) override { co_return used; }
  asio::awaitable<bool> can_announce() override { co_return may_announce; }
  asio::awaitable<bool> announce(std::array<uint8_t, 10> token, uint32_t seconds) override {
    announces.push_back({token, seconds});
    co_return announce_ok;
  }
  // Only notes the join. The session then waits until the test plays the join task's part by
  // calling join_result.
  void spawn_join(std::string network_id, DeviceId peer) override { joins.push_back({std::move(network_id), peer}); }

  void view_changed(const View& v) override {
    views.push_back(v);
    // A single letter per event is enough to check that the view goes out before the keys.
    order.push_back('v');
  }
  void networks(const std::vector<Network>& n) override { listed.push_back(n); }
  void requested(const DeviceId& peer, const std::optional<std::string>& label, bool manual) override {
    requests.push_back({peer, label, manual});
  }
  void announce_keys(const std::vector<AnnounceEntry>& k) override {
    keys.push_back(k);
    order.push_back('k');
  }
  void error(Error e) override { errors.push_back(e); }

  // ---- Test helpers ----
  void borrower_link(uint8_t n, std::string network_id = {}) {
    // Without a name the network id follows the device: n = 1 gives "net-1" and "Phone 1". The row
    // goes into the fake store only, so the service knows nothing of it until it loads its links.
    if (network_id.empty()) network_id = "net-" + std::to_string(n);
    rows.push_back({device(n), 0, storage::HotspotNetwork{network_id, "Phone " + std::to_string(n)}, key_of(n), 1});
    grant(n, 0);
  }
  // A lender row holds no network, and its grant has direction 1. As with a borrower link, the
  // service must load links afterwards.
  void lender_link(uint8_t n) {
    rows.push_back({device(n), 1, std::nullopt, key_of(n), 1});
    grant(n, 1);
  }
  // Also marks the peer as understanding the capability. Erasing the grant later leaves that mark,
  // so a test can take away the permission alone.
  void grant(uint8_t n, uint8_t direction) {
    grants.insert({device(n), direction});
    understanding.insert(device(n));
  }
  // Moves time without a tick, for tests that send steps at chosen moments and don't want the
  // timed work to run in between.
  void advance_s(uint64_t s) {
    mono += s * 1000;
    wall += s * 1000;
  }
  // Picks out one step type sent to one device, in sending order, as copies. Failed sends are
  // included.
  template <class Step>
  std::vector<Step> sent_of(uint8_t n) const {
    std::vector<Step> out;
    for (const auto& s : sent)
      if (s.peer == device(n))
        if (const auto* step = std::get_if<Step>(&s.step)) out.push_back(*step);
    return out;
  }
  std::vector<uint8_t> acks_to(uint8_t n) const {
    std::vector<uint8_t> out;
    for (const auto& a : sent_of<protocol::HotspotAck>(n)) out.push_back(a.outcome);
    return out;
  }
  // Reads the latest published view, so at least one view must have been published before. A
  // missing link fails the test and returns an empty LinkView, which lets the remaining checks
  // run.
  LinkView link_view(uint8_t n) const {
    for (const auto& l : views.back().links)
      if (l.peer_device_id == device(n)) return l;
    ADD_FAILURE() << "no link for device " << int(n);
    return {};
  }
};

class HotspotTest : public ::testing::Test {
 protected:
  // Declared before service, which refers to it: members are built in this order and destroyed in
  // reverse.
  FakePorts ports;
  HotspotService service{ports};

  void tick() { run(service.tick()); }
  // The clock moves before each tick, so ticks(10) ends with a tick exactly 10 s after the start.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      ports.advance_s(1);
      tick();
    }
  }
  // Ticks once a second until the predicate holds; the seconds it took, or -1.
  int ticks_until(const std::function<bool()>& done, int limit) {
    // Counting starts at 1 because the predicate is first asked after a second has passed. A
    // condition that already holds on entry therefore gives 1, not 0.
    for (int s = 1; s <= limit; ++s) {
      ports.advance_s(1);
      tick();
      if (done()) return s;
    }
    // No real wait is negative, so a timeout fails the caller's comparison with an expected number
    // of seconds.
    return -1;
  }
};

// ---- Automatic requests ----

TEST_F(HotspotTest, PoorConnectivityAsksAfterTenSecondsThenHoldsBackFiveMinutes) {
  // The timeline counts from the first tick, which sees poor connectivity at 0 s: request at 10 s,
  // failure at 130 s, second request at 310 s.
  ports.borrower_link(1);
  ports.conn = Connectivity::none;
  tick();  // loads the links; the connectivity turns poor now
  ASSERT_TRUE(service.links_loaded());
  const int waited = ticks_until([&] { return !ports.sent_of<protocol::HotspotRequest>(1).empty(); }, 30);
  EXPECT_EQ(waited, 10);
  ASSERT_EQ(ports.sent_of<protocol::HotspotRequest>(1).size(), 1u);
  EXPECT_FALSE(ports.sent_of<protocol::HotspotRequest>(1)[0].manual);
  ASSERT_EQ(ports.announces.size(), 1u);
  // The clock hasn't moved since the announcement, so the expected token is computed for the same
  // minute.
  EXPECT_EQ(ports.announces[0].token, announce_token(key_of(1), ports.wall));
  EXPECT_EQ(ports.announces[0].seconds, 60u);
  EXPECT_TRUE(ports.views.back().announcing);
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::asking);
  EXPECT_EQ(ports.link_view(1).state.at_ms, ports.wall);

  // The network never shows: failed not_found once asked_at is 120 s old.
  const int failed = ticks_until([&] { return !service.target(); }, 200);
  EXPECT_EQ(failed, 120);
  EXPECT_EQ(ports.link_view(1).state, LinkState::failed(Reason::not_found));
  EXPECT_FALSE(ports.views.back().announcing);

  // The next automatic request comes 300 s after the first.
  const int again = ticks_until([&] { return ports.sent_of<protocol::HotspotRequest>(1).size() == 2; }, 400);
  // The clock already stands 120 s after the first request, so 180 s of the 300 s hold-back
  // remain.
  EXPECT_EQ(again, 300 - 120);
}

// Each case gets its own ports and service, so a hold-back from one can't hide a request in the
// next. The first tick comes at 1 s and notes the poor state, so a request is due at 11 s; 15
// rounds leave room for it.
TEST_F(HotspotTest, OnlyNoneAndLimitedStartAutomaticRequests) {
  const struct {
    Connectivity conn;
    bool asks;
  } cases[] = {
      {Connectivity::unknown, false}, {Connectivity::none, true}, {Connectivity::portal, false},
      {Connectivity::limited, true},  {Connectivity::full, false},
  };
  for (const auto& c : cases) {
    FakePorts p;
    HotspotService s{p};
    p.borrower_link(1);
    p.conn = c.conn;
    for (int i = 0; i < 15; ++i) {
      p.advance_s(1);
      run(s.tick());
    }
    EXPECT_EQ(!p.sent_of<protocol::HotspotRequest>(1).empty(), c.asks) << int(c.conn);
  }
}

// One round passes over two phones for different reasons and must still reach the third: device
// 1's network is already active and device 2 has lost its grant.
TEST_F(HotspotTest, ActivePhoneIsSkippedAndRefusedPhoneHeldBackWhileNextIsAsked) {
  ports.borrower_link(1);
  ports.borrower_link(2);
  ports.borrower_link(3);
  // The phone still understands the capability, so the missing grant alone causes the refusal.
  ports.grants.erase({device(2), 0});  // device 2's request is refused
  ports.active = [](const std::string& id) -> HostResult<bool> { return id == "net-1"; };
  ports.conn = Connectivity::limited;
  tick();
  ticks(10);
  EXPECT_TRUE(ports.sent_of<protocol::HotspotRequest>(1).empty());
  EXPECT_TRUE(ports.sent_of<protocol::HotspotRequest>(2).empty());
  ASSERT_EQ(ports.sent_of<protocol::HotspotRequest>(3).size(), 1u);
  ASSERT_TRUE(service.target());
  EXPECT_EQ(service.target()->peer, device(3));
  EXPECT_EQ(service.request_times().size(), 3u);  // every phone held back, even the refused one
}

// Regaining full connectivity removes the reason for an automatic request, while a manual one was
// asked for by the user and must outlive it.
TEST_F(HotspotTest, FullConnectivityAbandonsAnAutomaticRequestButNotAManualOne) {
  ports.borrower_link(1);
  ports.conn = Connectivity::none;
  tick();
  ticks(10);
  ASSERT_TRUE(service.target());
  ports.conn = Connectivity::full;
  ticks(1);
  EXPECT_FALSE(service.target());
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::idle);

  run(service.request_hotspot(device(1)));
  ASSERT_TRUE(service.target());
  // 30 s stays well inside the 120 s limit for finding the network, so the request may not have
  // timed out. Scans 5 s apart leave room for at least five.
  ticks(30);
  ASSERT_TRUE(service.target());
  EXPECT_EQ(service.target()->stage, Stage::asking);
  EXPECT_GE(ports.scans.size(), 5u);
}

// ---- A session from asking to online and back ----

TEST_F(HotspotTest, JoinGoesOnlineReportsUsageEveryMinuteAndLeavesWhenTheLinkDrops) {
  ports.borrower_link(1);
  // Connectivity is still full here, so this tick loads the links without starting the wait for an
  // automatic request.
  tick();
  bool in_range = false;
  // Captures in_range by reference, so the phone can come into range later without replacing the
  // function.
  ports.scan = [&](const std::string&) -> HostResult<bool> { return in_range; };
  run(service.request_hotspot(device(1)));
  ASSERT_EQ(ports.sent_of<protocol::HotspotRequest>(1).size(), 1u);
  EXPECT_TRUE(ports.sent_of<protocol::HotspotRequest>(1)[0].manual);
  ports.conn = Connectivity::none;

  ticks(12);
  EXPECT_EQ(ports.scans.size(), 3u);  // at 1, 6 and 11 s: at least 5 s apart
  in_range = true;
  // Five ticks are sure to contain the next scan, due at 16 s, which finds the network and starts
  // the join.
  ticks(5);
  ASSERT_EQ(ports.joins.size(), 1u);
  EXPECT_EQ(ports.joins[0].network_id, "net-1");
  EXPECT_EQ(service.target()->stage, Stage::joining);
  ticks(3);
  EXPECT_EQ(ports.joins.size(), 1u);  // a joining session waits for its join task

  run(service.join_result(kJoinJoined, device(1)));
  ASSERT_TRUE(service.target());
  EXPECT_EQ(service.target()->stage, Stage::online);
  EXPECT_EQ(ports.sent_of<protocol::HotspotOnline>(1).size(), 1u);
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::online);
  EXPECT_EQ(ports.link_view(1).bytes, 0u);

  // The default answer is false, so the link must be reported as active for the session to stay
  // online through the next minutes.
  ports.active = [](const std::string&) -> HostResult<bool> { return true; };
  ports.used = uint64_t(4096);
  const int first = ticks_until([&] { return !ports.sent_of<protocol::HotspotUsage>(1).empty(); }, 100);
  EXPECT_EQ(first, 60);
  EXPECT_EQ(ports.sent_of<protocol::HotspotUsage>(1)[0].bytes, 4096u);
  EXPECT_EQ(ports.link_view(1).bytes, 4096u);
  ports.used = base::unexpected(HostFault::failed);
  ticks(60);  // a failed read reports nothing
  EXPECT_EQ(ports.sent_of<protocol::HotspotUsage>(1).size(), 1u);
  ports.used = uint64_t(9000);
  const int second = ticks_until([&] { return ports.sent_of<protocol::HotspotUsage>(1).size() == 2; }, 100);
  // The failed read used up its turn. The reports fall due at 60, 120 and 180 s; the one at 120 s
  // is lost and isn't tried again on the next tick.
  EXPECT_EQ(second, 60);

  ports.active = [](const std::string&) -> HostResult<bool> { return base::unexpected(HostFault::failed); };
  // Accepts a range because the test fixes only that a failed link check ends the session within
  // five seconds, not on which tick.
  const int dropped = ticks_until([&] { return !service.target(); }, 10);
  EXPECT_GE(dropped, 1);
  EXPECT_LE(dropped, 5);
  EXPECT_EQ(ports.sent_of<protocol::HotspotOffline>(1).size(), 1u);
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::idle);
  ticks(10);
  // Ten more ticks must not repeat the offline report, since the session is already gone.
  EXPECT_EQ(ports.sent_of<protocol::HotspotOffline>(1).size(), 1u);
}

// Drives one request through a single scan and, where given, a join result. A row with a shown
// state expects the target to be gone, and its stage is then not read; a row without one expects
// the session to go on in that stage.
TEST_F(HotspotTest, AskingEndsAsTheScanAndTheJoinSay) {
  const struct {
    const char* what;
    HostResult<bool> scan;
    std::optional<uint8_t> join;
    std::optional<LinkState> shown;  // none: still a target
    Stage stage;
  } cases[] = {
      {"scan gone", base::unexpected(HostFault::not_found), std::nullopt, LinkState::failed(Reason::forgotten), {}},
      {"scan fails", base::unexpected(HostFault::failed), std::nullopt, LinkState::failed(Reason::unavailable), {}},
      {"joined", true, kJoinJoined, std::nullopt, Stage::online},
      {"join gone", true, kJoinGone, LinkState::failed(Reason::forgotten), {}},
      {"join failed", true, kJoinFailed, LinkState::failed(Reason::join_failed), {}},
      {"join outcome 0", true, uint8_t(0), LinkState::failed(Reason::join_failed), {}},
  };
  for (const auto& c : cases) {
    FakePorts p;
    HotspotService s{p};
    p.borrower_link(1);
    p.conn = Connectivity::none;
    run(s.load_links());
    run(s.request_hotspot(device(1)));
    p.scan = [&](const std::string&) { return c.scan; };
    // One second is enough for the first scan, so the result shows after a single tick.
    p.advance_s(1);
    run(s.tick());
    if (c.join) run(s.join_result(*c.join, device(1)));
    if (c.shown) {
      EXPECT_FALSE(s.target()) << c.what;
      EXPECT_EQ(p.link_view(1).state, *c.shown) << c.what;
    } else {
      ASSERT_TRUE(s.target()) << c.what;
      EXPECT_EQ(s.target()->stage, c.stage) << c.what;
    }
  }
}

// A late or misdirected join result must not move the session. The first arrives before any join
// began, the second names a peer that isn't the target, and neither may leave a recorded state
// behind.
TEST_F(HotspotTest, JoinResultCountsOnlyForAJoiningSessionOfThatPeer) {
  ports.borrower_link(1);
  ports.borrower_link(2);
  run(service.load_links());
  run(service.request_hotspot(device(1)));
  ports.conn = Connectivity::none;
  run(service.join_result(kJoinJoined, device(1)));  // still asking
  EXPECT_EQ(service.target()->stage, Stage::asking);
  ports.scan = [](const std::string&) -> HostResult<bool> { return true; };
  ticks(1);
  ASSERT_EQ(service.target()->stage, Stage::joining);
  run(service.join_result(kJoinFailed, device(2)));  // another peer
  EXPECT_EQ(service.target()->stage, Stage::joining);
  // Had the failure for device 2 been taken, it would show up here as a recorded state.
  EXPECT_TRUE(service.peer_states().empty());
}

// The link check comes before the scan: an active network needs neither scan nor join, so the
// session skips the joining stage and still tells the lender it is online.
TEST_F(HotspotTest, AskingWithTheNetworkAlreadyActiveGoesOnlineAtOnce) {
  ports.borrower_link(1);
  run(service.load_links());
  run(service.request_hotspot(device(1)));
  ports.active = [](const std::string&) -> HostResult<bool> { return true; };
  ticks(1);
  ASSERT_TRUE(service.target());
  EXPECT_EQ(service.target()->stage, Stage::online);
  EXPECT_TRUE(ports.scans.empty());
  EXPECT_EQ(ports.sent_of<protocol::HotspotOnline>(1).size(), 1u);
}

// ---- Requests, announcements and the view ----

TEST_F(HotspotTest, RequestRefusalsAndBluetoothTrouble) {
  ports.borrower_link(1);
  ports.lender_link(2);
  run(service.load_links());

  run(service.request_hotspot(device(2)));  // only a lender link
  ASSERT_EQ(ports.errors.size(), 1u);
  EXPECT_EQ(ports.errors.back(), Error{Code::invalid_input});

  ports.may_announce = false;
  run(service.request_hotspot(device(1)));
  // The count is unchanged because Bluetooth trouble isn't an error. The request goes on asking,
  // and only the view's flag tells of it.
  EXPECT_EQ(ports.errors.size(), 1u);
  EXPECT_TRUE(ports.views.back().bluetooth_unavailable);
  EXPECT_FALSE(ports.views.back().announcing);
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::asking);

  ports.may_announce = true;
  // Now announcing is allowed but the call itself fails, which must set the same flag. The next
  // good announcement clears it.
  ports.announce_ok = false;
  run(service.request_hotspot(device(1)));
  EXPECT_TRUE(ports.views.back().bluetooth_unavailable);
  ports.announce_ok = true;
  run(service.request_hotspot(device(1)));
  EXPECT_FALSE(ports.views.back().bluetooth_unavailable);
  EXPECT_TRUE(ports.views.back().announcing);
  // Announcing ends on the first tick at or after its 60 s, with a view.
  ticks(59);
  EXPECT_TRUE(ports.views.back().announcing);
  const size_t before = ports.views.size();
  ticks(1);
  EXPECT_GT(ports.views.size(), before);
  EXPECT_FALSE(ports.views.back().announcing);

  ports.grants.clear();
  run(service.request_hotspot(device(1)));
  EXPECT_EQ(ports.errors.back(), Error{Code::permission_denied});
  ports.host = false;
  run(service.request_hotspot(device(1)));
  // The grants are still empty at this point, so this result also shows that a missing host is
  // reported ahead of a missing permission.
  EXPECT_EQ(ports.errors.back(), Error{Code::feature_unavailable});
  run(service.get_hotspot());
  EXPECT_FALSE(ports.views.back().connectivity);
}

// With a host, 30 s without connectivity would be long enough for an automatic request. Without
// one, not even the start of the poor period is noted.
TEST_F(HotspotTest, NoHostTickOnlyLoadsAndExpiresLenders) {
  ports.borrower_link(1);
  ports.host = false;
  ports.conn = Connectivity::none;
  tick();
  ticks(30);
  EXPECT_TRUE(service.links_loaded());
  EXPECT_TRUE(ports.sent.empty());
  EXPECT_FALSE(service.degraded_since());
}

// A link that isn't the target shows what was last recorded for it. Device 1 keeps its refusal
// while device 2 is asked; device 2 has nothing recorded when it is replaced, so it falls back to
// idle.
TEST_F(HotspotTest, NewRequestReplacesTheTargetAndTheOldLinkShowsItsRecordedState) {
  ports.borrower_link(1);
  ports.borrower_link(2);
  run(service.load_links());
  run(service.request_hotspot(device(1)));
  run(service.step(device(1), protocol::HotspotAck{kAckRefused}));
  EXPECT_EQ(ports.link_view(1).state, LinkState::failed(Reason::declined));
  run(service.request_hotspot(device(2)));
  EXPECT_EQ(ports.link_view(2).state.kind, Kind::asking);
  EXPECT_EQ(ports.link_view(1).state, LinkState::failed(Reason::declined));
  run(service.request_hotspot(device(1)));
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::asking);
  EXPECT_EQ(ports.link_view(2).state.kind, Kind::idle);
}

// Outcomes 3, 4 and 5 end the request as declined. 1 and 2 leave it running, and so do the values
// 0 and 9.
TEST_F(HotspotTest, AcksFromTheLender) {
  const struct {
    uint8_t outcome;
    bool asking_kept;
  } cases[] = {{1, true}, {2, true}, {3, false}, {4, false}, {5, false}, {0, true}, {9, true}};
  for (const auto& c : cases) {
    FakePorts p;
    HotspotService s{p};
    p.borrower_link(1);
    run(s.load_links());
    run(s.request_hotspot(device(1)));
    run(s.step(device(1), protocol::HotspotAck{c.outcome}));
    EXPECT_EQ(s.target().has_value(), c.asking_kept) << int(c.outcome);
    if (!c.asking_kept) {
      EXPECT_EQ(p.link_view(1).state, LinkState::failed(Reason::declined)) << int(c.outcome);
    }
  }
  // Without a target only a refusal is recorded.
  ports.borrower_link(1);
  run(service.load_links());
  run(service.step(device(1), protocol::HotspotAck{kAckSilenced}));
  EXPECT_TRUE(service.peer_states().empty());
  run(service.step(device(1), protocol::HotspotAck{kAckRefused}));
  EXPECT_EQ(service.peer_states().at(device(1)), LinkState::failed(Reason::declined));
}

// ---- Links ----

TEST_F(HotspotTest, LinkHotspotStoresTheSavedNetworkAndSendsAFreshKey) {
  // Starts as a lender with the borrower's grant added, so linking has to turn the existing row
  // round and not add a second one.
  ports.lender_link(1);
  ports.grant(1, 0);
  ports.saved = std::vector<Network>{{"uuid-a", "Phone"}, {"uuid-b", "Home"}};
  run(service.load_links());

  run(service.link_hotspot(device(1), "uuid-zz"));
  EXPECT_EQ(ports.errors.back(), Error{Code::invalid_input});
  // An id that isn't among the saved networks is turned down before anything is written, so the
  // lender row survives.
  EXPECT_EQ(ports.rows.size(), 1u);
  EXPECT_EQ(ports.rows[0].role, 1);

  run(service.link_hotspot(device(1), "uuid-a"));
  ASSERT_EQ(ports.rows.size(), 1u);
  EXPECT_EQ(ports.rows[0].role, 0);
  ASSERT_TRUE(ports.rows[0].network);
  EXPECT_EQ(ports.rows[0].network->network_name, "Phone");
  ASSERT_EQ(ports.sent_of<protocol::HotspotLink>(1).size(), 1u);
  // Both ends must hold the same key, so the one sent has to equal the one stored.
  EXPECT_EQ(ports.sent_of<protocol::HotspotLink>(1)[0].announce_key, ports.rows[0].announce_key);
  ASSERT_EQ(service.links().size(), 1u);
  EXPECT_EQ(ports.link_view(1).role, 0);
  EXPECT_EQ(ports.link_view(1).network_name, "Phone");

  // A failed send keeps the stored link but publishes no view.
  ports.send_fails = true;
  const size_t views = ports.views.size();
  run(service.link_hotspot(device(1), "uuid-b"));
  EXPECT_EQ(ports.errors.back(), Error{Code::timeout});
  // The row is written before the step is sent, which is why it already names uuid-b although the
  // send failed.
  EXPECT_EQ(ports.rows[0].network->network_id, "uuid-b");
  EXPECT_EQ(service.links()[0].network->network_id, "uuid-b");
  EXPECT_EQ(ports.views.size(), views);

  // An empty optional means the host gave no list at all, which is a different error from a list
  // without the wanted id.
  ports.saved.reset();
  run(service.link_hotspot(device(1), "uuid-a"));
  EXPECT_EQ(ports.errors.back(), Error{Code::feature_unavailable});
}

// Here the peer starts the link, and this device becomes the lender only if the grant in direction
// 1 exists and the row can be stored. Each attempt is answered with an ack that tells which of
// these failed.
TEST_F(HotspotTest, LinkStepsFromAPeer) {
  ports.grant(1, 1);
  run(service.load_links());
  run(service.step(device(1), protocol::HotspotLink{key_of(9)}));
  EXPECT_EQ(ports.acks_to(1), std::vector<uint8_t>{kAckLinked});
  ASSERT_EQ(ports.rows.size(), 1u);
  EXPECT_EQ(ports.rows[0].role, 1);
  ASSERT_FALSE(ports.keys.empty());
  ASSERT_EQ(ports.keys.back().size(), 1u);
  EXPECT_EQ(ports.keys.back()[0].key, key_of(9));

  run(service.step(device(2), protocol::HotspotLink{key_of(8)}));  // no grant
  EXPECT_EQ(ports.acks_to(2), std::vector<uint8_t>{kAckRefused});
  // The grant is present this time, so the failing store is the only cause left for the negative
  // ack.
  ports.grant(3, 1);
  ports.store_fails = true;
  run(service.step(device(3), protocol::HotspotLink{key_of(7)}));
  EXPECT_EQ(ports.acks_to(3), std::vector<uint8_t>{kAckNotStored});
  ports.store_fails = false;
  EXPECT_EQ(ports.rows.size(), 1u);

  // The peer's unlink removes the link without an answer.
  run(service.step(device(1), protocol::HotspotUnlink{}));
  EXPECT_TRUE(ports.rows.empty());
  EXPECT_TRUE(service.links().empty());
  EXPECT_TRUE(ports.sent_of<protocol::HotspotUnlink>(1).empty());
  // The key list is published again after the removal, so the host side stops listening for the
  // old peer's key.
  EXPECT_TRUE(ports.keys.back().empty());
}

// Unlinking works for both roles, but a revoked grant acts on the lender link. Unlinking the phone
// being asked must also end the request, or the target would name a link that no longer exists.
TEST_F(HotspotTest, UnlinkAndRevocation) {
  ports.borrower_link(1);
  ports.lender_link(2);
  run(service.load_links());
  run(service.unlink_hotspot(device(3)));
  EXPECT_EQ(ports.errors.back(), Error{Code::invalid_input});
  run(service.request_hotspot(device(1)));
  run(service.unlink_hotspot(device(1)));
  EXPECT_FALSE(service.target());
  EXPECT_EQ(ports.sent_of<protocol::HotspotUnlink>(1).size(), 1u);

  // A revoked hotspot grant forgets a lender link only.
  run(service.capability_revoked(device(2), protocol::Capability::camera));
  // Device 2's link is the one left, since device 1 was unlinked above and another capability's
  // revocation changes nothing.
  EXPECT_EQ(service.links().size(), 1u);
  run(service.capability_revoked(device(2), protocol::Capability::hotspot));
  EXPECT_TRUE(service.links().empty());
  EXPECT_EQ(ports.sent_of<protocol::HotspotUnlink>(2).size(), 1u);
  EXPECT_TRUE(ports.rows.empty());
}

TEST_F(HotspotTest, GetHotspotPublishesTheViewThenTheKeys) {
  ports.lender_link(1);
  ports.labels[device(1)] = "Laptop";
  run(service.load_links());
  // Drops the events recorded while loading, so only those of get_hotspot are compared.
  ports.order.clear();
  run(service.get_hotspot());
  EXPECT_EQ(ports.order, (std::vector<char>{'v', 'k'}));
  ASSERT_EQ(ports.keys.back().size(), 1u);
  EXPECT_EQ(ports.keys.back()[0].peer_label, "Laptop");
  EXPECT_EQ(ports.link_view(1).state, LinkState{});
  EXPECT_EQ(ports.link_view(1).bytes, 0u);
  EXPECT_FALSE(ports.link_view(1).network_name);
}

// A failed load must leave the service marked as not loaded. Otherwise it would go on with an
// empty list and never see the stored link.
TEST_F(HotspotTest, FailedLoadIsRetriedByTheNextTick) {
  ports.borrower_link(1);
  ports.store_fails = true;
  tick();
  EXPECT_FALSE(service.links_loaded());
  ports.store_fails = false;
  ticks(1);
  EXPECT_TRUE(service.links_loaded());
  EXPECT_EQ(service.links().size(), 1u);
}

// ---- The lender side ----

TEST_F(HotspotTest, LenderRequestWindowAndSilence) {
  ports.lender_link(1);
  run(service.load_links());

  // Two manual requests 10 s apart: one user notice, two acks "taken".
  run(service.step(device(1), protocol::HotspotRequest{true}));
  // The second request falls inside the request window: the user isn't told again, but the
  // borrower still gets its ack.
  ports.advance_s(10);
  run(service.step(device(1), protocol::HotspotRequest{true}));
  EXPECT_EQ(ports.requests.size(), 1u);
  EXPECT_EQ(ports.acks_to(1), (std::vector<uint8_t>{kAckTaken, kAckTaken}));
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::requested);

  // Silenced: an automatic request gets ack 3; a manual one is taken and lifts the silence.
  run(service.dismiss_hotspot_request(device(1), true));
  EXPECT_EQ(ports.acks_to(1).back(), kAckSilenced);
  // For a silenced link at_ms holds the end of the silence, not its start.
  EXPECT_EQ(ports.link_view(1).state, (LinkState{Kind::silenced, ports.wall + kSilenceMs, Reason::not_found}));
  // 400 s is long enough to earn a new notice, as the automatic requests further down show, so it
  // is the silence that keeps the count at one.
  ports.advance_s(400);
  run(service.step(device(1), protocol::HotspotRequest{false}));
  EXPECT_EQ(ports.acks_to(1).back(), kAckSilenced);
  EXPECT_EQ(ports.requests.size(), 1u);
  run(service.step(device(1), protocol::HotspotRequest{true}));
  EXPECT_EQ(ports.acks_to(1).back(), kAckTaken);
  ASSERT_EQ(ports.requests.size(), 2u);
  EXPECT_TRUE(ports.requests.back().manual);
  // Zero stands for no silence.
  EXPECT_EQ(service.lender_entries().at(device(1)).silenced_until_ms, 0u);

  // Two automatic requests 4 minutes apart: told once.
  ports.advance_s(400);
  run(service.step(device(1), protocol::HotspotRequest{false}));
  ports.advance_s(240);
  run(service.step(device(1), protocol::HotspotRequest{false}));
  // Two notices so far and one for the first automatic request make three; the one 240 s later
  // adds none.
  EXPECT_EQ(ports.requests.size(), 3u);
  EXPECT_EQ(ports.acks_to(1).back(), kAckTaken);

  // No lender link: refused.
  ports.borrower_link(2);
  // The new row is known to the service only after a reload. A borrower link doesn't entitle the
  // peer to ask, hence the refusal.
  run(service.load_links());
  run(service.step(device(2), protocol::HotspotRequest{true}));
  EXPECT_EQ(ports.acks_to(2), std::vector<uint8_t>{kAckRefused});
}

// The silence ends by comparing times when the view is built, without a tick. 1800 s lands exactly
// on its end, which already counts as passed.
TEST_F(HotspotTest, SilenceShowsIdleOnceItHasPassed) {
  ports.lender_link(1);
  run(service.load_links());
  run(service.dismiss_hotspot_request(device(1), true));
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::silenced);
  ports.advance_s(1800);
  run(service.get_hotspot());
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::idle);
  // Without silence, only a pending request is cleared.
  run(service.step(device(1), protocol::HotspotOnline{}));
  // Dismissing without silence must not hide a borrower that is online, so the state stays as it
  // was.
  run(service.dismiss_hotspot_request(device(1), false));
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::online);
  run(service.dismiss_hotspot_request(device(2), false));
  EXPECT_EQ(ports.errors.back(), Error{Code::invalid_input});
}

// Each report restarts the quiet period. Online comes at 0 s and usage at 100 s, so the link turns
// idle at 250 s. Were the period counted from the first report, only 50 s would remain here.
TEST_F(HotspotTest, LenderFollowsReportsAndExpiresAfter150Quiet) {
  ports.lender_link(1);
  ports.borrower_link(2);
  run(service.load_links());
  run(service.step(device(1), protocol::HotspotOnline{}));
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::online);
  ticks(100);
  run(service.step(device(1), protocol::HotspotUsage{777}));
  EXPECT_EQ(ports.link_view(1).bytes, 777u);
  const int quiet = ticks_until([&] { return ports.link_view(1).state.kind == Kind::idle; }, 200);
  EXPECT_EQ(quiet, 150);
  // The byte count belongs to the ended session and goes back to zero with it.
  EXPECT_EQ(ports.link_view(1).bytes, 0u);

  run(service.step(device(1), protocol::HotspotUsage{5}));
  run(service.step(device(1), protocol::HotspotOffline{}));
  EXPECT_EQ(ports.link_view(1).state.kind, Kind::idle);
  // Reports from a peer with only a borrower link are ignored.
  const size_t views = ports.views.size();
  run(service.step(device(2), protocol::HotspotUsage{5}));
  EXPECT_EQ(ports.views.size(), views);
}

// ---- The network filter and the announce token ----

TEST(HotspotNetworks, FilterKeepsTheFirst64WellFormedEntries) {
  // Seven bad entries come first, each with one defect: empty id, name of 65 bytes, tab, DEL, a C1
  // control, id of 129 bytes, empty name. None of them may use up one of the 64 places.
  std::vector<Network> listed;
  listed.push_back({"", "empty id"});
  listed.push_back({"a", std::string(65, 'n')});
  listed.push_back({"b", "tab\there"});
  listed.push_back({"c", "del\x7f"});
  listed.push_back({"d", "c1 \xc2\x85 control"});
  listed.push_back({std::string(129, 'i'), "long id"});
  listed.push_back({"e", ""});
  // The two bytes c3 a9 form one letter. A filter that looked at single bytes above 0x7f would
  // wrongly drop it, though the C1 control above also consists of such bytes.
  listed.push_back({"f", "caf\xc3\xa9"});  // not a control character
  for (int i = 0; i < 70; ++i) listed.push_back({"id-" + std::to_string(i), "name-" + std::to_string(i)});
  const auto kept = filter_networks(listed);
  // One place goes to "f" and 63 to id-0 up to id-62, so the last seven entries are cut off.
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept[0].id, "f");
  EXPECT_EQ(kept[1].id, "id-0");
  EXPECT_EQ(kept.back().id, "id-62");
  // The size counts bytes: three letters and a two-byte é make 5.
  EXPECT_EQ(kept[0].name.size(), 5u);

  FakePorts p;
  HotspotService s{p};
  p.saved = listed;
  run(s.list_hotspot_networks());
  ASSERT_EQ(p.listed.size(), 1u);
  EXPECT_EQ(p.listed[0], kept);
  p.host = false;
  run(s.list_hotspot_networks());
  EXPECT_EQ(p.errors.back(), Error{Code::feature_unavailable});
}

// Writes the high half of each byte first, in lowercase, to match Node's hex digest: 0x1f becomes
// "1f".
std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Node's HMAC of the label and the big-endian minute number, as hexadecimal.
std::string node_hmac(const std::array<uint8_t, 32>& key, uint64_t minute) {
  // With -e, Node puts the first extra argument at argv[1], so the key is 1 and the minute 2. The
  // script uses single quotes only, because the shell command wraps it in double quotes. BigInt
  // keeps minute numbers exact as 64-bit values.
  const std::string script =
      "const c=require('crypto');const b=Buffer.alloc(8);b.writeBigUInt64BE(BigInt(process.argv[2]));"
      "process.stdout.write(c.createHmac('sha256',Buffer.from(process.argv[1],'hex'))"
      ".update(Buffer.concat([Buffer.from('korvane/hotspot-ble/v1'),b])).digest('hex'))";
  const std::string command =
      std::string(KORVANE_NODE) + " -e \"" + script + "\" " + hex(key.data(), key.size()) + " " + std::to_string(minute);
  FILE* pipe = popen(command.c_str(), "r");
  // An empty string can't have the 64 digits the caller requires, so a pipe that didn't open fails
  // the test with a clear message.
  if (!pipe) return {};
  std::string out;
  char buf[128];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

// A token is a leading byte 1 followed by the first nine bytes of the HMAC. Comparing with a
// separate implementation catches mistakes in the label, the byte order or the minute that a check
// against our own code would miss.
TEST(HotspotToken, EachMinutesTokenMatchesNodesHmac) {
  std::array<uint8_t, 32> key{};
  // Gives 32 different bytes, 3 up to 220, so a key read in the wrong order would change the
  // result.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 3);
  const uint64_t wall = 1'766'000'000'000;
  const auto token = announce_token(key, wall);
  EXPECT_EQ(token[0], 1);
  // This time lies 20,000 ms into its minute, so the checks go back to 1,765,999,980,000 and on to
  // 1,766,000,039,999. Both ends share the token, and one minute later it changes.
  EXPECT_EQ(announce_token(key, wall - wall % 60000), token);
  EXPECT_EQ(announce_token(key, wall - wall % 60000 + 59999), token);
  EXPECT_NE(announce_token(key, wall + 60000), token);
  EXPECT_NE(announce_token(key_of(1), wall), token);
  // Minute 0 and the largest signed time test the ends of the range. The latter's minute number
  // needs six bytes, against four for the current one, so it would show a counter cut to 32 bits.
  for (uint64_t at : {uint64_t(0), wall, wall + 60000, uint64_t(INT64_MAX)}) {
    const auto t = announce_token(key, at);
    const std::string node = node_hmac(key, at / 60000);
    ASSERT_EQ(node.size(), 64u) << "node did not answer";
    // Skips the leading byte and compares the other nine, which are 18 hexadecimal digits.
    EXPECT_EQ(hex(t.data() + 1, 9), node.substr(0, 18)) << at;
  }
}

}  // namespace
}  // namespace korvane::hotspot
