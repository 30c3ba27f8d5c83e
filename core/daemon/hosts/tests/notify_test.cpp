// Notification delivery against python-dbusmock's notification daemon on a private session bus
// (the test runs under dbus-run-session), with a stub "korvane" on PATH that records its
// environment.
#include <korvane/daemon/notify_linux.hpp>

#include "mock.hpp"
#include "silent_bus.hpp"
#include "stub_ui.hpp"

#include <async/async.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>

using namespace std::chrono_literals;
using dbus::Value;
using dbus_test::run;
namespace nl = korvane::daemon::notify_linux;
namespace notify = korvane::daemon::notify;
namespace fs = std::filesystem;

namespace {

const notify::DesktopNotification kCoding{"A is typing", "For A <b>&", std::string("Open session"), "coding"};
const notify::DesktopNotification kLock{"Locked from A", "A locked it.", std::nullopt, "lock"};

std::unique_ptr<bt_test::Mock> notification_daemon(const std::string& capabilities) {
  auto m = std::make_unique<bt_test::Mock>("notification_daemon", nl::kService, false,
                                           "{\"capabilities\": \"" + capabilities + "\"}");
  EXPECT_TRUE(m->ready());
  return m;
}

asio::awaitable<void> emit(dbus::Connection& conn, std::string member, uint32_t id, std::string text) {
  dbus::MethodCall call{nl::kService, nl::kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
                        dbus::values(Value::string(nl::kInterface), Value::string(std::move(member)),
                                     Value::string("us"),
                                     Value::array("v", dbus::values(Value::variant(Value::u32(id)),
                                                                    Value::variant(Value::string(std::move(text))))))};
  auto r = co_await conn.call(std::move(call));
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
}

// A client of these tests: its pictures' folder is one that no machine has (/dev/null is no
// folder), so that none of these notifications carries a picture, whatever is installed where the
// daemon looks for them. The pictures have a test of their own.
nl::NotificationClient client_of(asio::any_io_executor ex, asio::any_io_executor pool) {
  nl::NotificationClient client(std::move(ex), std::move(pool));
  client.picture_folder = "/dev/null/korvane-notify";
  return client;
}

std::shared_ptr<dbus::Connection> session(asio::io_context& io) {
  auto c = dbus::Connection::open_address(io.get_executor(), *nl::session_bus_address());
  EXPECT_TRUE(c);
  return c ? *c : nullptr;
}

bool reaped(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(NotifyDelivery, NotifyArgumentsWithActionsAndMarkup) {
  auto mock = notification_daemon("actions body body-markup");
  asio::io_context io;
  asio::thread_pool blocking{1};
  auto client = client_of(io.get_executor(), blocking.get_executor());
  bool sent = run(io, [](nl::NotificationClient& c) -> asio::awaitable<bool> {
    bool a = co_await nl::send_notification(c, kCoding);
    bool b = co_await nl::send_notification(c, kLock);
    co_return a && b;
  }(client));
  EXPECT_TRUE(sent);
  EXPECT_EQ(client.actions, nl::Capability::present);
  EXPECT_EQ(client.pending->size(), 2u);
  const std::string log = mock->log();
  // One connection: the capabilities are read once.
  size_t first = log.find("GetCapabilities");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("GetCapabilities", first + 1), std::string::npos);
  // The peer's text arrives escaped for a service that renders markup.
  EXPECT_NE(log.find("Notify \"KorVane\" 0 \"app.korvane.client\" \"A is typing\" \"For A &lt;b&gt;&amp;\" "
                     "[\"default\", \"Open KorVane\", \"open\", \"Open session\"] "
                     "{\"desktop-entry\": \"app.korvane.client\"} -1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"Locked from A\" \"A locked it.\" [\"default\", \"Open KorVane\"]"), std::string::npos) << log;
  dbus_test::drain(io);
}

TEST(NotifyDelivery, WithoutActionsOrMarkupTheBodyIsPlainAndNoActionsAreOffered) {
  auto mock = notification_daemon("body");
  asio::io_context io;
  asio::thread_pool blocking{1};
  auto client = client_of(io.get_executor(), blocking.get_executor());
  EXPECT_TRUE(run(io, nl::send_notification(client, kCoding)));
  EXPECT_EQ(client.actions, nl::Capability::absent);
  EXPECT_EQ(client.pending->size(), 1u);  // recorded all the same
  EXPECT_NE(mock->log().find("\"For A <b>&\" [] {\"desktop-entry\""), std::string::npos) << mock->log();
  dbus_test::drain(io);
}

TEST(NotifyDelivery, ActivationStartsTheUiOnceWithItsTokenAndReapsIt) {
  stub_ui::StubUi ui;
  auto mock = notification_daemon("actions body");
  asio::io_context io;
  asio::thread_pool blocking{1};
  auto client = client_of(io.get_executor(), blocking.get_executor());
  auto tester = session(io);
  ASSERT_TRUE(tester);
  run(io, [](nl::NotificationClient& c, dbus::Connection& t) -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await nl::send_notification(c, kCoding));  // id 1
    CO_ASSERT_TRUE(co_await nl::send_notification(c, kLock));    // id 2
    // A flood of tokens for other programs' notifications stores nothing.
    for (uint32_t id = 100; id < 400; ++id) co_await emit(t, "ActivationToken", id, "foreign");
    co_await emit(t, "ActivationToken", 1, "tok-1");
    co_await emit(t, "ActionInvoked", 1, "open");
    co_await emit(t, "ActionInvoked", 1, "default");  // already handled
    co_await emit(t, "ActionInvoked", 77, "default");  // never ours
    co_await emit(t, "ActionInvoked", 2, "default");   // no token
    co_await async::sleep_for(300ms);
    EXPECT_EQ(c.pending->size(), 0u);
    EXPECT_EQ(c.pending->tokens(), 0u);
  }(client, *tester));
  auto runs = ui.runs(2);
  ASSERT_EQ(runs.size(), 2u);
  // The two runs are separate processes, so either may write its line first.
  std::vector<std::string> tokens{runs[0].second, runs[1].second};
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<std::string>{"none", "tok-1"}));
  for (auto& [pid, token] : runs) EXPECT_TRUE(reaped(pid)) << pid;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ui.runs(3).size(), 2u);
  tester.reset();
  dbus_test::drain(io);
}

// A notification server that restarts takes a new unique name and numbers from 1 again, and its
// signals pass the match on the service's name: an id it sends is another program's notification
// until it gave that id to us. The old server's ids leave once it has gone.
TEST(NotifyDelivery, AfterTheServerRestartsOnlyTheIdsTheNewServerGaveStartTheUi) {
  stub_ui::StubUi ui;
  auto first = notification_daemon("actions body");
  asio::io_context io;
  asio::thread_pool blocking{1};
  auto client = client_of(io.get_executor(), blocking.get_executor());
  auto tester = session(io);
  ASSERT_TRUE(tester);
  EXPECT_TRUE(run(io, [](nl::NotificationClient& c) -> asio::awaitable<bool> {
    bool a = co_await nl::send_notification(c, kCoding);  // id 1
    bool b = co_await nl::send_notification(c, kLock);    // id 2
    co_return a && b;
  }(client)));
  EXPECT_EQ(client.pending->size(), 2u);

  first->stop();
  auto second = notification_daemon("actions body");
  run(io, [](nl::NotificationClient& c, dbus::Connection& t) -> asio::awaitable<void> {
    for (int i = 0; i < 150 && c.pending->size() > 0; ++i) co_await async::sleep_for(20ms);
    EXPECT_EQ(c.pending->size(), 0u) << "the ids of the server that went are forgotten";
    // The new server's own notifications 1 and 2, of another program.
    co_await emit(t, "ActivationToken", 1, "foreign");
    co_await emit(t, "ActionInvoked", 1, "default");
    co_await emit(t, "ActionInvoked", 2, "open");
    co_await async::sleep_for(300ms);
    // Ours on the new server is its id 1 again.
    CO_ASSERT_TRUE(co_await nl::send_notification(c, kLock));
    EXPECT_EQ(c.pending->size(), 1u);
    co_await emit(t, "ActivationToken", 1, "tok-new");
    co_await emit(t, "ActionInvoked", 1, "default");
    co_await async::sleep_for(300ms);
    EXPECT_EQ(c.pending->size(), 0u);
  }(client, *tester));
  auto runs = ui.runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].second, "tok-new");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ui.runs(2).size(), 1u);
  EXPECT_NE(second->log().find("\"Locked from A\""), std::string::npos) << second->log();
  tester.reset();
  dbus_test::drain(io);
}

TEST(NotifyDelivery, AFailedSendDropsTheConnectionAndTheNextReadsCapabilitiesAgain) {
  asio::io_context io;
  asio::thread_pool blocking{1};
  auto client = client_of(io.get_executor(), blocking.get_executor());
  {
    // No service on the bus: the call fails and the connection is dropped.
    EXPECT_FALSE(run(io, nl::send_notification(client, kLock)));
    EXPECT_FALSE(client.connection);
  }
  auto mock = notification_daemon("actions");
  EXPECT_TRUE(run(io, nl::send_notification(client, kLock)));
  EXPECT_TRUE(client.connection);
  EXPECT_EQ(client.actions, nl::Capability::present);
  mock->stop();
  EXPECT_FALSE(run(io, nl::send_notification(client, kLock)));
  EXPECT_FALSE(client.connection);
  auto again = notification_daemon("body");
  EXPECT_TRUE(run(io, nl::send_notification(client, kLock)));
  EXPECT_EQ(client.actions, nl::Capability::absent);
  EXPECT_NE(again->log().find("GetCapabilities"), std::string::npos);

  // No bus at all: every send answers false and tries again.
  auto nobus = client_of(io.get_executor(), blocking.get_executor());
  nobus.address = "unix:path=/nonexistent/bus";
  EXPECT_FALSE(run(io, nl::send_notification(nobus, kLock)));
  EXPECT_FALSE(run(io, nl::send_notification(nobus, kLock)));
  dbus_test::drain(io);
}

// The daemon's notification task on a subscription that has already fallen behind: the lost
// events show nothing, the retained ones become their notifications in event order (the snapshot
// names the phone for the ones after it), and the task ends when its token is cancelled, or when
// the broadcast closes.
TEST(NotifyTask, EventsBecomeNotificationsInOrderPastALagUntilTheTaskIsStopped) {
  namespace core = korvane::core;
  namespace ev = korvane::core::events;
  auto mock = notification_daemon("actions body");
  asio::io_context io;
  asio::thread_pool blocking{1};
  notify::DeviceId phone{};
  phone.fill(7);
  auto [tx, rx] = async::broadcast::channel<core::CoreEvent>(4);
  for (int i = 0; i < 4; ++i) tx.send(ev::LockedByPeer{phone});  // overwritten before the task reads
  ev::TrustedDevicesSnapshot names;
  korvane::shared::RawSummary summary;
  summary.device_id = phone;
  summary.device_label = "Pixel";
  names.devices.push_back(summary);
  tx.send(names);
  tx.send(ev::LockedByPeer{phone});
  tx.send(ev::SpeakerOutputSilent{phone});
  tx.send(ev::CodingControlTaken{phone, "s1"});

  async::CancelToken stop;
  const std::string log = run(io, [](async::broadcast::Receiver<core::CoreEvent> events, async::CancelToken token,
                                      bt_test::Mock& m, asio::io_context& ctx,
                                      asio::any_io_executor pool) -> asio::awaitable<std::string> {
    auto task = async::spawn(ctx, nl::run_notifications(std::move(events), token,
                                                        client_of(ctx.get_executor(), pool)));
    std::string seen;
    for (int i = 0; i < 150 && seen.find("is typing") == std::string::npos; ++i) {
      co_await async::sleep_for(20ms);
      seen = m.log();
    }
    token.cancel();
    auto joined = co_await task.join();
    EXPECT_TRUE(joined);  // it returned by itself, not aborted
    co_return seen;
  }(std::move(rx), stop, *mock, io, blocking.get_executor()));
  std::vector<size_t> at;
  for (const char* summary_text : {"\"Locked from Pixel\" \"Pixel locked this laptop through KorVane.\"",
                                   "\"This laptop's sound is off\"", "\"Pixel is typing in a coding session\""}) {
    at.push_back(log.find(summary_text));
    EXPECT_NE(at.back(), std::string::npos) << summary_text << "\n" << log;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
  EXPECT_EQ(log.find("Your phone"), std::string::npos) << log;
  EXPECT_NE(log.find("[\"default\", \"Open KorVane\", \"open\", \"Open session\"]"), std::string::npos) << log;

  // The broadcast closing ends the task as well.
  auto [tx2, rx2] = async::broadcast::channel<core::CoreEvent>(4);
  tx2.send(ev::LockedByPeer{phone});
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(run(io, [](async::broadcast::Receiver<core::CoreEvent> events, asio::io_context& ctx,
                         asio::any_io_executor pool) -> asio::awaitable<bool> {
    auto task = async::spawn(ctx, nl::run_notifications(std::move(events), async::CancelToken{},
                                                        client_of(ctx.get_executor(), pool)));
    co_return static_cast<bool>(co_await task.join());
  }(std::move(rx2), io, blocking.get_executor())));
  EXPECT_NE(mock->log().find("\"Locked from Your phone\""), std::string::npos) << mock->log();
  dbus_test::drain(io);
}

// The notification task beside other work on one runtime thread, as in the daemon: two
// notifications toward a session bus that takes the connection and never answers, then two more
// once the address leads to the real bus again. The other work (a 10 ms ticker) never waits behind
// a connection's greeting; the first two are lost, the last two arrive in event order.
TEST(NotifyTask, ABusThatNeverAnswersHoldsUpNoOtherWorkAndTheNotificationsAfterItKeepTheirOrder) {
  namespace core = korvane::core;
  namespace ev = korvane::core::events;
  using Clock = std::chrono::steady_clock;
  auto mock = notification_daemon("actions body");
  const fs::path dir = fs::temp_directory_path() / ("korvane-silent-" + std::to_string(getpid()));
  fs::create_directories(dir);
  silent_bus::Listener silent((dir / "silent").native());
  ASSERT_TRUE(silent.ready());
  const fs::path bus = dir / "bus";
  silent_bus::point(bus, silent.path());
  const std::string real = silent_bus::address_path(nl::session_bus_address().value_or(""));
  ASSERT_FALSE(real.empty());

  asio::io_context io;
  asio::thread_pool blocking{1};
  notify::DeviceId phone{};
  phone.fill(7);
  auto [tx, rx] = async::broadcast::channel<core::CoreEvent>(8);
  tx.send(ev::LockedByPeer{phone});
  tx.send(ev::LockedByPeer{phone});
  tx.send(ev::SpeakerOutputSilent{phone});
  tx.send(ev::CodingControlTaken{phone, "s1"});
  auto client = client_of(io.get_executor(), blocking.get_executor());
  client.address = "unix:path=" + bus.native();

  Clock::duration longest{};
  const std::string log = run(
      io,
      [](async::broadcast::Receiver<core::CoreEvent> events, nl::NotificationClient c, silent_bus::Listener& hole,
         fs::path link, std::string back, bt_test::Mock& m, Clock::duration& stall) -> asio::awaitable<std::string> {
        async::CancelToken stop;
        auto ex = co_await asio::this_coro::executor;
        // The task may start at once, inside spawn: the ticker's time counts from before it.
        auto last = Clock::now();
        auto task = async::spawn(ex, nl::run_notifications(std::move(events), stop, std::move(c)));
        std::string seen;
        bool swapped = false;
        for (const auto end = last + 30s; Clock::now() < end && seen.find("is typing") == std::string::npos;) {
          co_await async::sleep_for(10ms);
          const auto now = Clock::now();
          stall = std::max(stall, now - last);
          last = now;
          // The second notification is on its way to the silent bus: the ones after it find the real one.
          if (!swapped && hole.accepted() >= 2) {
            silent_bus::point(link, back);
            swapped = true;
          }
          seen = m.log();
        }
        stop.cancel();
        (void)co_await task.join();
        co_return seen;
      }(std::move(rx), std::move(client), silent, bus, real, *mock, longest),
      1);
  std::cerr << "longest wait of the ticker: " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
            << " ms\n";
  EXPECT_LT(longest, 100ms);
  EXPECT_EQ(silent.accepted(), 2u);
  EXPECT_EQ(log.find("\"Locked from"), std::string::npos) << log;
  const size_t silence = log.find("\"This laptop's sound is off\"");
  const size_t coding = log.find("is typing in a coding session");
  EXPECT_NE(silence, std::string::npos) << log;
  EXPECT_NE(coding, std::string::npos) << log;
  EXPECT_LT(silence, coding) << log;
  fs::remove_all(dir);
  dbus_test::drain(io);
}

TEST(NotifyPending, KeepsTheNewestIdsAndTokensOnlyForThem) {
  nl::PendingNotifications p;
  p.set_token(5, ":1.1", "early");  // not pending yet: dropped
  for (uint32_t id = 1; id <= 300; ++id) p.add(id, ":1.1");
  EXPECT_EQ(p.size(), nl::PendingNotifications::kPendingLimit);
  p.set_token(10, ":1.1", "old");  // pushed out already
  p.set_token(300, ":1.1", "t");
  EXPECT_EQ(p.tokens(), 1u);
  EXPECT_FALSE(p.take(10, ":1.1"));
  EXPECT_EQ(p.take(300, ":1.1"), std::optional<std::optional<std::string>>(std::string("t")));
  EXPECT_EQ(p.take(299, ":1.1"), std::make_optional(std::optional<std::string>()));
  EXPECT_FALSE(p.take(299, ":1.1"));
  EXPECT_EQ(nl::escape_markup("a<&>b"), "a&lt;&amp;&gt;b");
}

// An id is ours only in the words of the server that gave it; a server that is gone or replaced
// takes its ids with it.
TEST(NotifyPending, IdsBelongToTheServerThatGaveThem) {
  nl::PendingNotifications p;
  p.add(1, ":1.5");
  p.add(2, ":1.5");
  p.set_token(1, ":1.9", "foreign");  // another server's id 1
  EXPECT_EQ(p.tokens(), 0u);
  EXPECT_FALSE(p.take(1, ":1.9"));
  EXPECT_EQ(p.size(), 2u);
  p.set_token(1, ":1.5", "mine");
  EXPECT_EQ(p.take(1, ":1.5"), std::optional<std::optional<std::string>>(std::string("mine")));

  p.forget(":1.9");  // not a server of ours: nothing changes
  EXPECT_EQ(p.size(), 1u);
  p.forget(":1.5");
  EXPECT_EQ(p.size(), 0u);

  // A reply of a new owner of the service's name ends the ids of the one before.
  p.add(7, ":1.5");
  p.add(1, ":1.9");
  EXPECT_EQ(p.size(), 1u);
  EXPECT_FALSE(p.take(7, ":1.5"));
  EXPECT_EQ(p.take(1, ":1.9"), std::make_optional(std::optional<std::string>()));
}
