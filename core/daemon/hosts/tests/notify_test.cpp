// Notification delivery against python-dbusmock's notification daemon on a private session bus
// (the test runs under dbus-run-session), with a stub "korvane" on PATH that records its
// environment.
#include <korvane/daemon/notify_linux.hpp>

#include "mock.hpp"

#include <async/async.hpp>

#include <algorithm>
#include <filesystem>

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

// The stub desktop UI: appends its pid and its activation token (or "none") to a file.
class StubUi {
 public:
  StubUi() {
    dir_ = fs::temp_directory_path() / ("korvane-ui-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    out_ = dir_ / "runs";
    std::ofstream(dir_ / "korvane") << "#!/bin/sh\necho \"$$ ${XDG_ACTIVATION_TOKEN-none}\" >> " << out_.string()
                                    << "\n";
    fs::permissions(dir_ / "korvane", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    unsetenv("XDG_ACTIVATION_TOKEN");
  }
  ~StubUi() {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The recorded runs, once `n` have been written (or after 3 s).
  std::vector<std::pair<pid_t, std::string>> runs(size_t n) const {
    std::vector<std::pair<pid_t, std::string>> out;
    for (int i = 0; i < 150; ++i) {
      out.clear();
      std::ifstream in(out_);
      pid_t pid = 0;
      std::string token;
      while (in >> pid >> token) out.emplace_back(pid, token);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }

 private:
  fs::path dir_, out_;
  std::string old_path_;
};

asio::awaitable<void> emit(dbus::Connection& conn, std::string member, uint32_t id, std::string text) {
  dbus::MethodCall call{nl::kService, nl::kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
                        dbus::values(Value::string(nl::kInterface), Value::string(std::move(member)),
                                     Value::string("us"),
                                     Value::array("v", dbus::values(Value::variant(Value::u32(id)),
                                                                    Value::variant(Value::string(std::move(text))))))};
  auto r = co_await conn.call(std::move(call));
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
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
  nl::NotificationClient client(io.get_executor());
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
  nl::NotificationClient client(io.get_executor());
  EXPECT_TRUE(run(io, nl::send_notification(client, kCoding)));
  EXPECT_EQ(client.actions, nl::Capability::absent);
  EXPECT_EQ(client.pending->size(), 1u);  // recorded all the same
  EXPECT_NE(mock->log().find("\"For A <b>&\" [] {\"desktop-entry\""), std::string::npos) << mock->log();
  dbus_test::drain(io);
}

TEST(NotifyDelivery, ActivationStartsTheUiOnceWithItsTokenAndReapsIt) {
  StubUi ui;
  auto mock = notification_daemon("actions body");
  asio::io_context io;
  nl::NotificationClient client(io.get_executor());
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

TEST(NotifyDelivery, AFailedSendDropsTheConnectionAndTheNextReadsCapabilitiesAgain) {
  asio::io_context io;
  nl::NotificationClient client(io.get_executor());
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
  nl::NotificationClient nobus(io.get_executor());
  nobus.address = "unix:path=/nonexistent/bus";
  EXPECT_FALSE(run(io, nl::send_notification(nobus, kLock)));
  EXPECT_FALSE(run(io, nl::send_notification(nobus, kLock)));
  dbus_test::drain(io);
}

TEST(NotifyPending, KeepsTheNewestIdsAndTokensOnlyForThem) {
  nl::PendingNotifications p;
  p.set_token(5, "early");  // not pending yet: dropped
  for (uint32_t id = 1; id <= 300; ++id) p.add(id);
  EXPECT_EQ(p.size(), nl::PendingNotifications::kPendingLimit);
  p.set_token(10, "old");  // pushed out already
  p.set_token(300, "t");
  EXPECT_EQ(p.tokens(), 1u);
  EXPECT_FALSE(p.take(10));
  EXPECT_EQ(p.take(300), std::optional<std::optional<std::string>>(std::string("t")));
  EXPECT_EQ(p.take(299), std::make_optional(std::optional<std::string>()));
  EXPECT_FALSE(p.take(299));
  EXPECT_EQ(nl::escape_markup("a<&>b"), "a&lt;&amp;&gt;b");
}
