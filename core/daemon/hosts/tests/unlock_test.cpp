// The logind host against python-dbusmock's logind on a private system bus (the test plays the
// screen locker with SetLockedHint), and the route check with the real `ip` in the test's own
// network namespace (veth kv0 10.77.0.1/24) and dbusmock's NetworkManager.
#include <korvane/daemon/unlock.hpp>

#include "logind.hpp"

#include <async/async.hpp>

#include <filesystem>

using namespace std::chrono_literals;
using bt_test::shell;
using logind_test::gdbus;
using logind_test::Logind;
using logind_test::set_session;
using dbus_test::run;
using korvane::hosts::SessionLockOutcome;
using korvane::hosts::UnlockHostState;
namespace un = korvane::daemon::unlock;
namespace fs = std::filesystem;

namespace {

// The host runs on the executor of the coroutine that awaits this. The pointer may come back null,
// so callers test it before use.
asio::awaitable<std::shared_ptr<un::LogindUnlockHost>> start_host(un::Options o) {
  auto ex = co_await asio::this_coro::executor;
  auto op = un::LogindUnlockHost::start(ex, std::move(o));
  co_return co_await std::move(op);
}

// The same start with default options, for the tests that don't choose the folders searched for
// `ip`.
asio::awaitable<std::shared_ptr<un::LogindUnlockHost>> start_host() {
  un::Options o;
  auto op = start_host(std::move(o));
  co_return co_await std::move(op);
}

// Waits for the watched state to satisfy `pred`, at most 3 s.
asio::awaitable<UnlockHostState> wait_state(un::LogindUnlockHost& host, std::function<bool(const UnlockHostState&)> pred) {
  // The state is tested before any waiting, so one that already satisfies `pred` returns at once.
  // After the deadline the latest state is returned even though `pred` fails, with nothing to mark
  // it, so callers check the fields they rely on.
  auto rx = host.watch_state();
  auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    auto s = rx.get();
    if (pred(s) || std::chrono::steady_clock::now() > deadline) co_return s;
    // The 100 ms limit wakes the loop even when nothing is published; without it a silent host
    // would keep the deadline from being looked at.
    auto changed = rx.changed();
    (void)co_await async::with_timeout(std::move(changed), 100ms);
  }
}

// Plays the screen locker: once `member` has been called on the session, sets LockedHint.
asio::awaitable<void> locker(const Logind& logind, std::string member, size_t calls, bool locked) {
  // Polls for about 2 s (100 turns of 20 ms), then gives up silently and leaves the hint as it
  // was. `calls` is a running total over the mock's life, not a count from now. The leading space
  // in the pattern keeps "Lock" from matching the end of "Unlock", and the newline keeps it from
  // matching a longer name.
  for (int i = 0; i < 100; ++i) {
    if (logind.count(" " + member + "\n") >= calls) {
      // Casting const away is valid only because the caller's Logind object is itself not const.
      const_cast<Logind&>(logind).set_locked(locked);
      co_return;
    }
    co_await async::sleep_for(20ms);
  }
}

}  // namespace

TEST(UnlockAddresses, RefusedRangesAndStandardForms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"127.0.0.1", std::nullopt},      {"127.255.0.9", std::nullopt},     {"0.0.0.0", std::nullopt},
      {"224.0.0.1", std::nullopt},      {"239.1.1.1", std::nullopt},       {"100.100.1.1", std::nullopt},
      {"100.64.0.0", std::nullopt},     {"::1", std::nullopt},             {"::", std::nullopt},
      {"ff02::1", std::nullopt},        {"fd7a:115c:a1e0::1", std::nullopt}, {"not an address", std::nullopt},
      {"", std::nullopt},               {"100.128.0.1", "100.128.0.1"},    {"100.63.255.255", "100.63.255.255"},
      {"255.255.255.255", "255.255.255.255"}, {"192.168.1.20", "192.168.1.20"},
      {"fd7a:115c:a1e1::1", "fd7a:115c:a1e1::1"}, {"FE80:0:0:0:0:0:0:0001", "fe80::1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(un::checkable_address(in), out) << in;
}

// An interface is returned only for an array of exactly one object with a string "dev" and neither
// "gateway" nor "via". A "type" that is missing, "unicast" or not a string (the 7) is accepted;
// "local" and "broadcast" are not. Cut-off JSON gives nullopt like any other refusal.
TEST(UnlockAddresses, RouteOutputTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"([{"dst":"10.0.0.2","dev":"wlan0","prefsrc":"10.0.0.1","flags":[],"uid":0,"cache":[]}])", "wlan0"},
      {R"([{"dst":"10.0.0.2","dev":"eth0","type":"unicast"}])", "eth0"},
      {R"([{"dst":"10.0.0.2","dev":"eth0","type":7}])", "eth0"},
      {R"([{"dst":"8.8.8.8","gateway":"10.0.0.1","dev":"eth0"}])", std::nullopt},
      {R"([{"dst":"8.8.8.8","via":{"family":"inet6"},"dev":"eth0"}])", std::nullopt},
      {R"([{"type":"local","dst":"10.0.0.1","dev":"lo"}])", std::nullopt},
      {R"([{"type":"broadcast","dst":"10.0.0.255","dev":"eth0"}])", std::nullopt},
      {R"([{"dst":"10.0.0.2"}])", std::nullopt},
      {R"([{"dst":"10.0.0.2","dev":3}])", std::nullopt},
      {R"([{"dev":"a"},{"dev":"b"}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"dev":"eth0"})", std::nullopt},
      {R"([{"dev":"eth0")", std::nullopt},
      {R"(["eth0"])", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(un::direct_route_interface(in), out) << in;
  // Well-formed JSON with one entry and one interface, but 16425 bytes long: 22 before the
  // padding, 16400 of it and 3 after. Output of that size is refused whatever it says.
  std::string big = R"([{"dev":"eth0","pad":")" + std::string(16400, 'x') + R"("}])";
  EXPECT_EQ(un::direct_route_interface(big), std::nullopt);
}

TEST(LogindHost, SessionEligibility) {
  Logind logind;
  asio::io_context io;
  struct Case {
    const char* prop;
    const char* bad;
    const char* good;
  };
  // Each row makes one property unsuitable and then puts it back, so a refusal has a single cause.
  // The wayland row is the exception: its "bad" value is expected to be accepted.
  const Case cases[] = {
      {"Remote", "true", "false"},         {"Active", "false", "true"},
      {"Class", "<'greeter'>", "<'user'>"}, {"Type", "<'tty'>", "<'x11'>"},
      {"Type", "<'wayland'>", "<'x11'>"},  {"Seat", "<('', objectpath '/')>", "<('seat0', objectpath '/org/freedesktop/login1/seat/seat0')>"},
      {"User", "<(uint32 1000, objectpath '/org/freedesktop/login1/user/0')>",
       "<(uint32 0, objectpath '/org/freedesktop/login1/user/0')>"},
  };
  // The lambda takes its state as parameters because these are kept in the coroutine's frame,
  // while captures would live in the closure object.
  run(io, [](Logind& l, const Case* cs, size_t n) -> asio::awaitable<void> {
    auto host = co_await start_host();
    CO_ASSERT_TRUE(host);
    auto ok = co_await host->read_session();
    // The untouched session must be eligible first; otherwise the refusals below would prove
    // nothing.
    CO_ASSERT_TRUE(!ok.failed && ok.state);
    EXPECT_EQ(ok.state->session, "c1");
    EXPECT_EQ(ok.state->locked, std::optional<bool>(false));
    for (size_t i = 0; i < n; ++i) {
      std::string bad = cs[i].bad;
      // A property is set as a variant, so a bare `true` becomes `<true>`; values already written
      // with the brackets stay as they are.
      if (bad.front() != '<') bad = "<" + bad + ">";
      std::string good = cs[i].good;
      if (good.front() != '<') good = "<" + good + ">";
      set_session(cs[i].prop, bad);
      auto r = co_await host->read_session();
      bool wayland = std::string(cs[i].bad) == "<'wayland'>";
      EXPECT_FALSE(r.failed) << cs[i].prop;
      // An unsuitable session is an answer, not an error: `failed` stays false and `state` is
      // empty.
      EXPECT_EQ(static_cast<bool>(r.state), wayland) << cs[i].prop << " " << cs[i].bad;
      set_session(cs[i].prop, good);
    }
    // No graphical session: Display carries an empty id.
    l.set_display("");
    auto none = co_await host->read_session();
    EXPECT_FALSE(none.failed);
    EXPECT_FALSE(none.state);
  }(logind, cases, std::size(cases)));
  dbus_test::drain(io);
}

// Follows the generation from the first published state through a new session, a quiet spell and a
// message without effect. An unlock depends on this number, as LockAndUnlock shows.
TEST(LogindHost, WatcherPublishesAndCountsLogindMessages) {
  Logind logind(false);
  asio::io_context io;
  run(io, [](Logind& l) -> asio::awaitable<void> {
    auto host = co_await start_host();
    CO_ASSERT_TRUE(host);
    // Generation 0 means nothing has been published yet. The first state is number 1, here with no
    // session and so no known lock state.
    auto first = co_await wait_state(*host, [](const UnlockHostState& s) { return s.generation != 0; });
    EXPECT_EQ(first, (UnlockHostState{"", 1, std::nullopt}));
    l.set_display("c1");  // a logind message and a change
    auto seen = co_await wait_state(*host, [](const UnlockHostState& s) { return s.session == "c1"; });
    EXPECT_EQ(seen.locked, std::optional<bool>(false));
    // From 1, the message and the change each add one, which makes 3. More messages may arrive,
    // hence a lower bound.
    EXPECT_GE(seen.generation, 3u);
    // Ticks that find nothing new publish nothing.
    co_await async::sleep_for(300ms);
    // The receiver is taken only after the pause above, so that late effects of the new session
    // don't count as changes in the 700 ms that follow.
    auto rx = host->watch_state();
    co_await async::sleep_for(700ms);
    EXPECT_FALSE(rx.has_changed()) << un::debug_text(rx.get()) << " after " << un::debug_text(seen);
    // A message that changes nothing still moves the generation.
    set_session("IdleHint", "<false>");
    auto bumped = co_await wait_state(*host, [g = seen.generation](const UnlockHostState& s) { return s.generation > g; });
    EXPECT_EQ(bumped.session, "c1");
    EXPECT_GT(bumped.generation, seen.generation);
  }(logind));
  dbus_test::drain(io);
}

// The steps build on each other: the mock's call counts are totals, and each step starts from the
// lock state that the one before it left.
TEST(LogindHost, LockAndUnlock) {
  Logind logind;
  asio::io_context io;
  run(io, [](Logind& l) -> asio::awaitable<void> {
    auto host = co_await start_host();
    CO_ASSERT_TRUE(host);
    co_await wait_state(*host, [](const UnlockHostState& s) { return s.locked.has_value(); });

    // The expected state must say locked: nothing is called otherwise.
    auto unlocked = host->watch_state().get();
    EXPECT_FALSE(co_await host->unlock_session(unlocked));

    auto ex = co_await asio::this_coro::executor;
    // The locker must be running before the lock is requested, because lock_session reports
    // `locked` only once the hint is set, and the two take turns on the same io_context.
    async::spawn(ex, locker(l, "Lock", 1, true));
    EXPECT_EQ(co_await host->lock_session(), SessionLockOutcome::locked);
    EXPECT_EQ(l.count(" GetSession"), 1u);
    // The second request is answered without another GetSession or Lock call, as the unchanged
    // counts below show.
    EXPECT_EQ(co_await host->lock_session(), SessionLockOutcome::already_locked);
    EXPECT_EQ(l.count(" GetSession"), 1u);
    EXPECT_EQ(l.count(" Lock\n"), 1u);

    // An unlock prepared before a logind message and performed after it fails without Unlock.
    auto locked = co_await wait_state(*host, [](const UnlockHostState& s) { return s.locked == true; });
    set_session("IdleHint", "<false>");
    // Waits until the host itself has seen the message. Before that, its generation would still
    // equal the one in `locked` and the unlock could go through.
    co_await wait_state(*host, [g = locked.generation](const UnlockHostState& s) { return s.generation > g; });
    EXPECT_FALSE(co_await host->unlock_session(locked));
    EXPECT_EQ(l.count(" Unlock\n"), 0u);

    // Lets outstanding messages arrive first: one that came after `current` was read would make it
    // stale, and the unlock would be refused as above.
    co_await async::sleep_for(300ms);
    auto current = host->watch_state().get();
    async::spawn(ex, locker(l, "Unlock", 1, false));
    EXPECT_TRUE(co_await host->unlock_session(current));
    EXPECT_EQ(l.count(" Unlock\n"), 1u);

    // Lock called, but the locker never sets the hint: failed after 5 s.
    auto before = std::chrono::steady_clock::now();
    // The session is unlocked again by now, so Lock is really called, for the second time in this
    // test. No locker is running to answer it.
    EXPECT_EQ(co_await host->lock_session(), SessionLockOutcome::failed);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 4900ms);
    EXPECT_EQ(l.count(" Lock\n"), 2u);
  }(logind));
  dbus_test::drain(io);
}

// Starting the host needs only the bus. Without logind a read sets `failed`, unlike an unsuitable
// session, which is read successfully and gives no state.
TEST(LogindHost, NoLogindMeansUnknownAndFailed) {
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    auto host = co_await start_host();
    CO_ASSERT_TRUE(host);  // the bus is there, logind is not
    auto r = co_await host->read_session();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(co_await host->lock_session(), SessionLockOutcome::failed);
  }());
  dbus_test::drain(io);
}

// Routes come from the kernel of the test's network namespace and device properties from the
// mocked NetworkManager, so a test can change either side alone.
class RouteCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nm.mock.ready());
    // kv0 is the direct link; 10.88.0.0/16 lies behind a gateway on it.
    ASSERT_EQ(shell("ip route add 10.88.0.0/16 via 10.77.0.9 dev kv0").second, 0);
    device_ = nm.add_ethernet("kv0");
    stub_ = fs::temp_directory_path() / ("korvane-ip-" + std::to_string(getpid()));
    fs::create_directories(stub_);
  }
  // The route belongs to the namespace and outlives the fixture; left in place, it would make `ip
  // route add` fail in the next test's SetUp.
  void TearDown() override {
    shell("ip route del 10.88.0.0/16");
    fs::remove_all(stub_);
  }
  void set_device(const std::string& prop, const std::string& value) { nm.set_device(device_, prop, value); }
  // Replaces any earlier stub. It takes effect only for a check that is given `stub_` as its
  // folder.
  void stub_ip(const std::string& body) {
    std::ofstream(stub_ / "ip") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(stub_ / "ip", fs::perms::owner_all);
  }
  // Each call starts a new host on its own io_context, so nothing is carried over between checks.
  // A host that doesn't start also gives false.
  bool check(const std::string& address, std::vector<std::string> folders = un::default_ip_folders()) {
    asio::io_context io;
    bool r = run(io, [](std::string a, std::vector<std::string> f) -> asio::awaitable<bool> {
      un::Options o;
      o.ip_folders = std::move(f);
      auto host = co_await start_host(o);
      if (!host) co_return false;
      co_return co_await host->check_route(a);
    }(address, std::move(folders)));
    dbus_test::drain(io);
    return r;
  }
  Logind logind;
  logind_test::NetworkManager nm;
  std::string device_;
  fs::path stub_;
};

TEST_F(RouteCheck, DirectLinkOnly) {
  EXPECT_TRUE(check("10.77.0.2"));
  EXPECT_FALSE(check("10.88.1.1"));  // through a gateway
  EXPECT_FALSE(check("10.77.0.1"));  // our own address: a local route
  EXPECT_FALSE(check("127.0.0.1"));
  set_device("State", "<uint32 70>");
  EXPECT_FALSE(check("10.77.0.2"));
  set_device("State", "<uint32 100>");
  set_device("DeviceType", "<uint32 14>");
  EXPECT_FALSE(check("10.77.0.2"));
  set_device("DeviceType", "<uint32 2>");
  // True again with State and DeviceType set back to accepted values, so the two refusals before
  // it came from those properties.
  EXPECT_TRUE(check("10.77.0.2"));
  set_device("Real", "<false>");
  EXPECT_FALSE(check("10.77.0.2"));
  set_device("Real", "<true>");
  set_device("IpInterface", "<'other'>");  // not managed
  EXPECT_FALSE(check("10.77.0.2"));
  EXPECT_FALSE(check("10.77.0.2", {"/nonexistent"}));  // no ip
}

TEST_F(RouteCheck, RefusedAddressesNeverRunIpAndAHangingIpIsKilledAtTwoSeconds) {
  const std::string calls = (stub_ / "calls").string();
  // The stub logs its arguments and answers with a direct route on kv0, so an address refused
  // below is refused by the host and not by what `ip` said.
  stub_ip("echo \"$@\" >> " + calls + "\necho '[{\"dev\":\"kv0\"}]'");
  for (const char* a : {"127.0.0.1", "::1", "0.0.0.0", "::", "224.0.0.1", "ff02::1", "100.100.1.1",
                        "fd7a:115c:a1e0::1"}) {
    EXPECT_FALSE(check(a, {stub_.string()})) << a;
  }
  EXPECT_FALSE(fs::exists(calls));
  EXPECT_TRUE(check("10.77.0.2", {stub_.string()}));
  // The whole log is compared, which also shows that one check runs `ip` exactly once.
  EXPECT_EQ(shell("cat " + calls).first, "-j route get 10.77.0.2\n");
  std::string env = (stub_ / "env").string();
  // `exec` keeps the shell's process id, so the id written beforehand is that of the hanging
  // sleep.
  stub_ip("env > " + env + "\necho $$ > " + (stub_ / "pid").string() + "\nexec sleep 30");
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(check("10.77.0.2", {stub_.string()}));
  auto took = std::chrono::steady_clock::now() - before;
  // The measured time includes starting the host, so the upper bound is looser than the lower one.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  std::string pid = shell("cat " + (stub_ / "pid").string()).first;
  ASSERT_FALSE(pid.empty());
  // Drops the newline that echo wrote. With it the path below would name no process and the check
  // would pass whatever happened.
  pid.pop_back();
  // A killed process that nobody has waited for keeps its /proc entry, so a missing entry proves
  // both steps.
  EXPECT_FALSE(fs::exists("/proc/" + pid));  // killed and reaped
  // Its environment is LANG alone (the shell adds its own few).
  std::string e = shell("cat " + env).first;
  EXPECT_NE(e.find("LANG=C.UTF-8"), std::string::npos);
  EXPECT_EQ(e.find("DBUS_SYSTEM_BUS_ADDRESS"), std::string::npos);
}
