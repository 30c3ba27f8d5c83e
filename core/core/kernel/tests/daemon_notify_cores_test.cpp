// korvaned's desktop notifications with a phone: the real daemon program on a store seeded as
// paired with a phone core on the real components (run in this process), python-dbusmock's logind
// on the private system bus as the daemon's session lock, its notification daemon on the private
// session bus beside the keyring that holds the daemon's key, and a stub "korvane" on PATH.
//
// The phone locks the laptop: the daemon shows "Locked from ..." with its actions and hints, and
// the service's activation of it, after an activation token, starts the stub with that token.
// With the notification service gone the next lock is not shown, the daemon prints nothing and
// serves on; the lock after that reaches the service that came back. SIGTERM still ends the daemon
// in order. Locks notified toward a session bus that takes the connection and never answers (a
// silent socket, a stopped dbus-daemon) leave every request on "core.sock" answered at once. The
// speaker's output probe, on python-dbusmock's BlueZ with the phone's link streaming, shows the
// silence notification when pactl says the output is muted; a pactl that never ends is killed
// within the probe's bound while the daemon answers on. The phone lends its microphone to the
// daemon's virtual microphone while pactl takes half a second a call, then while it never ends:
// the daemon's sessions start, stop or fail as pactl and its time limit let them, and "core.sock"
// is answered at once throughout; SIGTERM while a pactl that started a child hangs ends the daemon
// in order within that limit, leaving neither running; SIGTERM during a live session over a pactl
// that answers each call just under that limit ends it in order too, the user's source put back
// and both modules unloaded. Runs only inside a network namespace of its own, with a private
// system bus and a private session bus (with-keyring.sh).
#include "kernel_cores.hpp"
#include "microphone_host.hpp"
#include "pairing_seed.hpp"

#include "logind.hpp"
#include "silent_bus.hpp"
#include "process_state.hpp"
#include "stub_ui.hpp"

#include <korvane/local_ipc/client.hpp>
#include <korvane/local_ipc/endpoint.hpp>
#include <korvane/local_ipc/reconnect.hpp>
#include <korvane/vault/vault.hpp>

#include <async/time.hpp>

#include <asio/co_spawn.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <sstream>

extern char** environ;

namespace korvane::kernel {
namespace {

using namespace std::chrono_literals;
namespace ev = core::events;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::cli;
using testing::in_own_namespace;

constexpr const char* kNotifications = "org.freedesktop.Notifications";

// The daemon program with this process's environment, variables in `overrides` ("NAME=value")
// put in place of the same names, started through `wrapper` (a command line that ends by running
// its last argument, the program); its standard error kept in a file.
class Daemon {
 public:
  explicit Daemon(std::string program, const std::vector<std::string>& overrides = {},
                  std::vector<std::string> wrapper = {}) {
    err_ = fs::temp_directory_path() / ("korvaned-err-" + std::to_string(getpid()));
    std::vector<std::string> args = std::move(wrapper);
    args.push_back(program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& o : overrides) replaced = replaced || o.compare(0, name.size(), name) == 0;
      if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    if (running()) {
      kill(pid_, SIGKILL);
      (void)wait_exit(5s);
    }
    fs::remove(err_);
  }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }
  // The exit status, once it ended within `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (running() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  void terminate() { kill(pid_, SIGTERM); }
  std::vector<std::string> lines() const {
    std::ifstream in(err_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path err_;
};

// Hellos to the daemon on "core.sock", one every 20 ms on a connection of their own once the
// daemon is ready, each timed from its request to its answer (or to its failure, at the client's
// 10 s limit), from a thread of their own until this goes.
class Pinger {
 public:
  Pinger() : thread_([this] { run(); }) {}
  ~Pinger() {
    stop_ = true;
    thread_.join();
  }
  Clock::duration longest() const {
    std::lock_guard lock(mu_);
    return longest_;
  }
  size_t answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  size_t failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  std::string summary() const {
    std::lock_guard lock(mu_);
    return std::to_string(answered_) + " hellos answered, " + std::to_string(failed_) + " failed, the longest wait " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count()) + " ms";
  }

 private:
  void run() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string socket = (fs::path(runtime ? runtime : "") / std::string(local_ipc::kServiceFolder) /
                                std::string(local_ipc::kSocketName))
                                   .native();
    asio::io_context io;
    asio::co_spawn(io, hellos(socket), [&io](std::exception_ptr) { io.stop(); });
    io.run();
  }
  asio::awaitable<void> hellos(std::string socket) {
    // The daemon may still be binding its socket, or answer as a daemon still starting on a
    // connection it closes once it is ready: the untimed greetings go on, on a new connection
    // when the last one closed, until one answers "ready". That connection is then kept.
    local_ipc::KeptConnection kept([socket] { return std::optional<std::string>(socket); });
    const std::string_view ready = "\"ready\"";
    std::optional<local_ipc::LocalIpcClient> client;
    while (!client && !stop_) {
      auto greeted = co_await kept.request(local_ipc::operation::hello, {});
      if (greeted && *greeted && base::as_text(**greeted) == ready) {
        auto held = co_await kept.get();
        if (held) client = std::move(held).value();
        continue;
      }
      co_await async::sleep_for(50ms);
    }
    if (!client) co_return;
    while (!stop_) {
      const auto asked = Clock::now();
      auto answer = co_await client->request(local_ipc::operation::hello, {});
      const auto took = Clock::now() - asked;
      {
        std::lock_guard lock(mu_);
        longest_ = std::max(longest_, took);
        ++(answer ? answered_ : failed_);
      }
      co_await async::sleep_for(20ms);
    }
    client->stop();
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Clock::duration longest_{};
  size_t answered_ = 0;
  size_t failed_ = 0;
  std::thread thread_;
};

std::unique_ptr<bt_test::Mock> notification_service() {
  auto m = std::make_unique<bt_test::Mock>("notification_daemon", kNotifications, false,
                                           "{\"capabilities\": \"actions body\"}");
  EXPECT_TRUE(m->ready());
  return m;
}

// A signal of the notification service, as the service sends it when the user acts.
void emit(const std::string& member, uint32_t id, const std::string& text) {
  EXPECT_EQ(bt_test::shell(std::string("gdbus call --session -d ") + kNotifications +
                           " -o /org/freedesktop/Notifications -m org.freedesktop.DBus.Mock.EmitSignal " +
                           kNotifications + " " + member + " us \"[<uint32 " + std::to_string(id) + ">, <'" + text +
                           "'>]\" >/dev/null")
                .second,
            0)
      << member;
}

class DaemonNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    program = storage::testing::program_from_env("KORVANED");
    if (!in_own_namespace() || !std::getenv("DBUS_SYSTEM_BUS_ADDRESS") || !std::getenv("KORVANE_KEYRING_RESTART") ||
        !data_home || program.empty())
      GTEST_SKIP() << "needs a network namespace, a private system bus, the keyring session and KORVANED";
    // The daemon's key in the keyring, and its store seeded as paired with the phone's.
    auto key = vault::SecretServiceVault().load_or_create_key(vault::kPrimaryVaultId, true);
    ASSERT_TRUE(key.has_value());
    secret.emplace(std::move(*key));
    // Every case starts from a fresh store beside the key the keyring keeps.
    data_dir = fs::path(data_home) / "korvane";
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    fs::permissions(data_dir, fs::perms::owner_all);
    ASSERT_EQ(testing::seed_pair(data_dir.native(), phone.dir.path(), ids, *secret), "");
    // Both understand lock (22); the laptop granted the phone lock, and knows it by its label.
    ASSERT_EQ(laptop_sql("UPDATE trusted_devices SET understood_capabilities = 4194304, device_label = 'Pixel 8';"
                         "INSERT INTO pairing_capability_grants SELECT device_id, 1, 22 FROM trusted_devices;"),
              "");
    ASSERT_EQ(cli(phone.dir.db(), "UPDATE trusted_devices SET understood_capabilities = 4194304;"
                                  "INSERT INTO pairing_capability_grants SELECT device_id, 0, 22 FROM trusted_devices;"),
              "");
    logind.emplace();
    ASSERT_TRUE(logind->mock.ready());
    logind->lock_on_request();
  }
  void TearDown() override {
    if (phone.handle) {
      phone.send(core::cmd::Shutdown{});
      (void)run(20s, [&] { return !phone.all<ev::Stopped>().empty(); });
    }
  }

  std::string laptop_sql(const std::string& sql) {
    return storage::testing::sqlcipher_cli((data_dir / std::string(storage::kDatabaseFileName)).native(), *secret, sql);
  }

  bool run(std::chrono::seconds limit, const std::function<bool()>& done) {
    return testing::run_all({&phone}, limit, done, 5ms);
  }

  // The phone core, named "Pixel 8" in its profile too, until its conversation with the daemon's
  // core is established on both sides.
  void start_phone() {
    phone.start();
    phone.send(core::cmd::Initialize{});
    core::cmd::SetDeviceDefaults defaults;
    defaults.label = "Pixel 8";
    defaults.platform = protocol::DevicePlatform::Android;
    defaults.hardware_key.fill(9);
    phone.send(std::move(defaults));
    int polls = 0;
    auto established = "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;";
    ASSERT_TRUE(run(90s, [&] {
      return ++polls % 100 == 0 && cli(phone.dir.db(), established) == "1\n" && laptop_sql(established) == "1\n";
    })) << daemon->text();
  }

  // The phone locks the laptop's unlocked session, at least the laptop's spacing of requests after
  // the last outcome came back (the laptop admitted that request before it answered); the outcome
  // the phone saw.
  std::optional<protocol::SessionLockOutcome> lock_from_phone() {
    const auto spaced = last_outcome + 3500ms;
    (void)run(10s, [&] { return Clock::now() >= spaced; });
    logind->set_locked(false);
    phone.seen.clear();
    phone.send(core::cmd::RequestLock{ids[0]});
    std::optional<protocol::SessionLockOutcome> outcome;
    (void)run(30s, [&] {
      for (const auto& c : phone.all<ev::SessionLockChanged>())
        for (const auto& v : c.views)
          if (v.last_outcome) outcome = v.last_outcome;
      return outcome.has_value();
    });
    last_outcome = Clock::now();
    return outcome;
  }

  // The microphone (24) granted both ways and understood beside the seeded lock; the daemon run in
  // a mount namespace where the scripts stand in for pactl and pacat; the phone connected, in the
  // foreground, with a microphone host of its own to lend.
  void start_with_sound_tools(const fs::path& pactl, const fs::path& pacat) {
    const std::string microphone =
        "INSERT INTO pairing_capability_grants SELECT device_id, 0, 24 FROM trusted_devices;"
        "INSERT INTO pairing_capability_grants SELECT device_id, 1, 24 FROM trusted_devices;"
        "UPDATE trusted_devices SET understood_capabilities = understood_capabilities | 16777216;";
    ASSERT_EQ(laptop_sql(microphone), "");
    ASSERT_EQ(cli(phone.dir.db(), microphone), "");
    for (const auto& script : {pactl, pacat}) fs::permissions(script, fs::perms::owner_all);
    daemon.emplace(program, std::vector<std::string>{},
                   std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                            "mount --bind \"$0\" /usr/bin/pactl && mount --bind \"$1\" /usr/bin/pacat && "
                                            "shift && exec \"$@\"",
                                            pactl.native(), pacat.native()});
    start_phone();
    if (HasFatalFailure()) return;
    core::install_microphone_host(*phone.handle, std::make_shared<testing::FakeMicrophoneHost>(phone.io.get_executor(), true));
    phone.send(core::cmd::SetAppForeground{true});
  }
  // The phone's last microphone view.
  std::optional<core::MicrophoneView> microphone_view() {
    auto views = phone.all<ev::MicrophoneChanged>();
    if (views.empty()) return std::nullopt;
    return views.back().view;
  }
  bool microphone_in(core::MicrophonePhase phase) {
    auto v = microphone_view();
    return v && v->state.phase == phase;
  }

  // The service's call log once it holds `what` (or after 10 s).
  static std::string log_with(const bt_test::Mock& service, const std::string& what) {
    std::string log;
    for (int i = 0; i < 500; ++i) {
      log = service.log();
      if (log.find(what) != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return log;
  }

  std::string program;
  std::optional<base::SecretBytes> secret;
  fs::path data_dir;
  testing::LoggingCore phone;
  protocol::DeviceId ids[2]{};  // the laptop's, the phone's
  std::optional<logind_test::Logind> logind;
  std::optional<Daemon> daemon;
  Clock::time_point last_outcome{};
};

TEST_F(DaemonNotifications, ALockFromThePhoneIsShownActivatedAndRetriedAfterTheServiceWasGone) {
  stub_ui::StubUi ui;
  auto service = notification_service();
  daemon.emplace(program);
  start_phone();
  if (HasFatalFailure()) return;

  // The lock is shown with our name, picture name, both actions and the desktop entry.
  ASSERT_EQ(lock_from_phone(), protocol::SessionLockOutcome::locked) << daemon->text();
  const std::string shown =
      "Notify \"KorVane\" 0 \"app.korvane.client\" \"Locked from Pixel 8\" "
      "\"Pixel 8 locked this laptop through KorVane.\" [\"default\", \"Open KorVane\"] {\"desktop-entry\": "
      "\"app.korvane.client\"";
  std::string log = log_with(*service, shown);
  ASSERT_NE(log.find(shown), std::string::npos) << log << daemon->text();
  const bool picture = fs::is_regular_file("/usr/share/korvane/notify/lock.svg");
  EXPECT_EQ(log.find("\"image-path\": \"/usr/share/korvane/notify/lock.svg\"") != std::string::npos, picture) << log;
  EXPECT_NE(log.find("} -1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Notify", log.find(shown) + 1), std::string::npos) << "one notification only\n" << log;

  // The user opens it (the service's first id): the stub starts with the token that came first.
  emit("ActivationToken", 1, "token-from-the-shell");
  emit("ActionInvoked", 1, "default");
  auto runs = ui.runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].second, "token-from-the-shell");

  // No notification service: the lock still locks, the daemon serves on and prints nothing.
  service->stop();
  const auto before = daemon->lines();
  ASSERT_EQ(lock_from_phone(), protocol::SessionLockOutcome::locked) << daemon->text();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(daemon->lines(), before);

  // The service back: the next lock reaches it, on a connection that asks for its capabilities.
  auto again = notification_service();
  ASSERT_EQ(lock_from_phone(), protocol::SessionLockOutcome::locked) << daemon->text();
  log = log_with(*again, shown);
  EXPECT_NE(log.find(shown), std::string::npos) << log << daemon->text();
  EXPECT_NE(log.find("GetCapabilities"), std::string::npos) << log;
  EXPECT_EQ(daemon->lines(), before);
  EXPECT_EQ(ui.runs(2).size(), 1u);

  // SIGTERM with the notification task running: the ordered shutdown, status 0.
  const auto asked = Clock::now();
  daemon->terminate();
  EXPECT_EQ(daemon->wait_exit(15s), std::optional<int>(0)) << daemon->text();
  EXPECT_LT(Clock::now() - asked, 10s);
  EXPECT_EQ(daemon->text().find("did not stop cleanly"), std::string::npos) << daemon->text();
  EXPECT_EQ(daemon->text().find("refused shutdown"), std::string::npos) << daemon->text();
}

// The daemon's session-bus address names a link the test points at one bus after another. Locks
// from the phone are notified toward a socket that takes the connection and never writes, then
// toward a dbus-daemon stopped with SIGSTOP: each notification's connection is taken and never
// answered, and meanwhile every hello on "core.sock" is answered within 100 ms. With the address
// on the real bus again, the next lock reaches the service, and only that one.
TEST_F(DaemonNotifications, LocksNotifiedTowardABusThatNeverAnswersLeaveCoreSockAnswered) {
  const std::string real = silent_bus::address_path(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_FALSE(real.empty());
  storage::testing::TempDir buses;
  const fs::path link = fs::path(buses.path()) / "session-bus";
  silent_bus::point(link, real);
  daemon.emplace(program, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + link.native()});
  start_phone();
  if (HasFatalFailure()) return;
  const auto before = daemon->lines();
  Pinger pings;
  ASSERT_TRUE(run(10s, [&] { return pings.answered() > 0; })) << pings.summary();

  // A notification gives up a bus that never answers after 5 s, then the next one is tried: the
  // bus is let go only once it has taken every connection and the last has been given up.
  const auto given_up = [&] { (void)run(6s, [] { return false; }); };
  {
    silent_bus::Listener silent((fs::path(buses.path()) / "silent").native());
    ASSERT_TRUE(silent.ready());
    silent_bus::point(link, silent.path());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(lock_from_phone(), protocol::SessionLockOutcome::locked) << daemon->text();
    EXPECT_TRUE(run(20s, [&] { return silent.accepted() >= 3; })) << silent.accepted();
    given_up();
    EXPECT_EQ(silent.accepted(), 3u);
  }
  {
    silent_bus::StoppedDaemon stopped((fs::path(buses.path()) / "stopped").native());
    ASSERT_TRUE(stopped.ready());
    silent_bus::point(link, stopped.path());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(lock_from_phone(), protocol::SessionLockOutcome::locked) << daemon->text();
    EXPECT_TRUE(run(15s, [&] { return stopped.waiting() >= 2; })) << stopped.waiting();
    given_up();
    EXPECT_EQ(stopped.waiting(), 2u);
  }
  std::cerr << "while 5 notifications went toward buses that never answer: " << pings.summary() << "\n";
  EXPECT_LT(pings.longest(), 100ms) << pings.summary();
  EXPECT_EQ(pings.failed(), 0u) << pings.summary();

  silent_bus::point(link, real);
  auto service = notification_service();
  ASSERT_EQ(lock_from_phone(), protocol::SessionLockOutcome::locked) << daemon->text();
  const std::string shown = "\"Locked from Pixel 8\"";
  std::string log = log_with(*service, shown);
  EXPECT_NE(log.find(shown), std::string::npos) << log << daemon->text();
  (void)run(2s, [] { return false; });
  log = service->log();
  EXPECT_EQ(log.find(shown, log.find(shown) + 1), std::string::npos) << "one notification only\n" << log;
  EXPECT_LT(pings.longest(), 100ms) << pings.summary();
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(daemon->lines(), before);
}

// BlueZ's mock with the phone's link streaming: the speaker service's first sweep asks the host
// whether this computer's output is silent, and the probe asks pactl. The daemon runs in a mount
// namespace of its own where the test's script stands in for pactl (the daemon finds its tools in
// fixed folders, never through PATH): it records each probe query's process and then answers, or
// never ends. A muted output is shown as the silence notification; a query that never ends is
// killed within the probe's bound (2 s a query), nothing is shown, and every hello on "core.sock"
// is answered within 100 ms throughout.
TEST_F(DaemonNotifications, TheSpeakerProbeShowsASilentOutputAndAHungPactlIsKilledWithinItsBound) {
  const std::string phone_address = "AA:BB:CC:DD:EE:FF";
  ASSERT_EQ(laptop_sql("INSERT INTO bluetooth_speaker_links SELECT device_id, '" + phone_address +
                       "', 0 FROM trusted_devices;"),
            "");
  bt_test::Mock bluez("bluez_mock.py", "org.bluez");
  ASSERT_TRUE(bluez.ready());
  const std::string dev = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
  for (const std::string& call : std::vector<std::string>{"AddAdapter hci0 korvane-test",
                                                          "AddDevice hci0 " + phone_address + " phone",
                                                          "AddTransport " + dev + " sep1/fd0 active"})
    ASSERT_EQ(bt_test::shell("gdbus call --system -d org.bluez -o / -m org.bluez.Mock." + call + " >/dev/null").second, 0)
        << call;
  auto service = notification_service();
  storage::testing::TempDir tools;
  const fs::path pactl = fs::path(tools.path()) / "pactl";
  const fs::path queries = fs::path(tools.path()) / "queries";
  const std::string shown = "\"This laptop's sound is off\"";
  struct Case {
    const char* name;
    std::string answer;  // what the script does after recording the query
    bool hangs;
  };
  const std::vector<Case> cases = {
      {"a muted output", "echo 'Mute: yes'", false},
      {"a pactl that never ends", "exec sleep infinity", true},
  };
  std::vector<std::string> left;  // processes of the script, ended by the test when the daemon did not
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(queries);
    std::ofstream(pactl) << "#!/bin/sh\ncase \"$1\" in\n  get-sink-mute|get-sink-volume)\n    echo $$ >> "
                         << queries.native() << "\n    " << c.answer << "\n    ;;\n  *) exit 1 ;;\nesac\n";
    fs::permissions(pactl, fs::perms::owner_all);
    const auto shown_count = [&] {
      const std::string log = service->log();
      size_t n = 0;
      for (size_t at = log.find(shown); at != std::string::npos; at = log.find(shown, at + 1)) ++n;
      return n;
    };
    const size_t notified = shown_count();
    daemon.emplace(program, std::vector<std::string>{},
                   std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                            "mount --bind \"$0\" /usr/bin/pactl && exec \"$@\"", pactl.native()});
    Pinger pings;
    std::string pid;
    const auto probed = [&] {
      pid = testing::read_all(queries.native());
      pid = pid.substr(0, pid.find('\n'));
      return !pid.empty();
    };
    for (const auto end = Clock::now() + 40s; Clock::now() < end && !probed();) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(pid.empty()) << "the probe never ran\n" << daemon->text();
    left.push_back(pid);
    const auto asked = Clock::now();
    if (c.hangs) {
      while (fs::exists("/proc/" + pid) && Clock::now() - asked < 10s) std::this_thread::sleep_for(20ms);
      const auto lived = Clock::now() - asked;
      std::cerr << "the hung pactl was ended after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(lived).count() << " ms\n";
      EXPECT_FALSE(fs::exists("/proc/" + pid)) << "still running";
      EXPECT_LT(lived, 2s + 1s);
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(shown_count(), notified) << service->log();
    } else {
      for (const auto end = Clock::now() + 10s; Clock::now() < end && shown_count() == notified;)
        std::this_thread::sleep_for(20ms);
      EXPECT_EQ(shown_count(), notified + 1) << service->log() << daemon->text();
    }
    std::cerr << "with " << c.name << ": " << pings.summary() << "\n";
    EXPECT_GT(pings.answered(), 0u) << pings.summary();
    EXPECT_EQ(pings.failed(), 0u) << pings.summary();
    EXPECT_LT(pings.longest(), 100ms) << pings.summary();
    daemon->terminate();
    EXPECT_EQ(daemon->wait_exit(15s), std::optional<int>(0)) << daemon->text();
    daemon.reset();
  }
  for (const auto& p : left) ::kill(std::stoi(p), SIGKILL);
}

// The phone lends its microphone to the daemon, whose virtual microphone drives the sound server
// through pactl. The daemon runs in a mount namespace where the test's scripts stand in for pactl
// (each call recorded, then answered as a sound server that holds only the modules the daemon
// loads answers) and for pacat (it takes what it is fed). With every pactl call taking 500 ms, the
// session's start (eight calls) and its stop (five) each take seconds; with the first query of a
// start never ending, that start waits until the test ends the hung pactl, and is then refused.
// Meanwhile every hello on "core.sock" is answered within 100 ms.
TEST_F(DaemonNotifications, MicrophoneSessionsOverASlowOrHungPactlLeaveCoreSockAnswered) {
  using MicPhase = core::MicrophonePhase;
  using MicReason = protocol::MicrophoneStopReason;
  storage::testing::TempDir tools;
  const fs::path pactl = fs::path(tools.path()) / "pactl";
  const fs::path pacat = fs::path(tools.path()) / "pacat";
  const fs::path calls = fs::path(tools.path()) / "calls";
  const fs::path mode = fs::path(tools.path()) / "mode";
  const fs::path loaded = fs::path(tools.path()) / "loaded";
  // Each call is recorded as its process and arguments; "slow" makes every call take 500 ms,
  // "hang" makes get-default-source never end, and "fork" makes it start a child of its own
  // (recorded as "process started-by parent") before it never ends.
  std::ofstream(pactl) << "#!/bin/sh\necho \"$$ $*\" >> " << calls.native() << "\ncase \"$(cat " << mode.native()
                       << ")\" in\n  slow) sleep 0.5 ;;\n"
                       << "  hang) [ \"$1\" = get-default-source ] && exec sleep infinity ;;\n"
                       << "  fork) if [ \"$1\" = get-default-source ]; then\n"
                       << "    sleep infinity & echo \"$! started-by $$\" >> " << calls.native() << "\n"
                       << "    exec sleep infinity\n"
                       << "  fi ;;\nesac\n"
                       << "case \"$1\" in\n  get-default-source) echo alsa_input.test ;;\n"
                       << "  get-default-sink) echo alsa_output.test ;;\n"
                       << "  load-module) if [ \"$2\" = module-null-sink ]; then index=41; else index=42; fi\n"
                       << "    printf '%s\\t%s\\t%s\\n' $index \"$2\" \"$*\" >> " << loaded.native() << "\n"
                       << "    echo $index ;;\n"
                       << "  unload-module) sed -i \"/^$2\\t/d\" " << loaded.native() << " ;;\n"
                       << "  list) [ \"$3\" = modules ] && cat " << loaded.native() << " 2>/dev/null ;;\nesac\nexit 0\n";
  std::ofstream(pacat) << "#!/bin/sh\nexec cat >/dev/null\n";
  std::ofstream(mode) << "slow";
  start_with_sound_tools(pactl, pacat);
  if (HasFatalFailure()) return;
  const auto view = [&] { return microphone_view(); };
  const auto in = [&](MicPhase phase) { return microphone_in(phase); };
  // The recorded calls ("process arguments" lines) from the first whose arguments begin with
  // `args` on; empty while there is none.
  const auto calls_from = [&](const std::string& args) {
    const std::string log = testing::read_all(calls.native());
    for (size_t at = 0; at < log.size();) {
      const size_t end = std::min(log.find('\n', at), log.size());
      const size_t space = log.find(' ', at);
      if (space < end && log.compare(space + 1, args.size(), args) == 0) return log.substr(at);
      at = end + 1;
    }
    return std::string();
  };
  // The processes of every recorded call and of every child one started.
  const auto recorded = [&] {
    std::vector<std::string> pids;
    std::istringstream log(testing::read_all(calls.native()));
    for (std::string line; std::getline(log, line);) pids.push_back(line.substr(0, line.find(' ')));
    return pids;
  };

  struct Case {
    const char* name;
    const char* mode;
  };
  for (const Case& c : {Case{"a pactl that takes 500 ms a call", "slow"}, Case{"a pactl that never ends", "hang"}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(mode) << c.mode;
    fs::remove(calls);
    phone.seen.clear();
    Pinger pings;
    ASSERT_TRUE(run(10s, [&] { return pings.answered() > 0; })) << pings.summary();
    phone.send(core::cmd::LendMicrophone{ids[0]});
    if (std::string_view(c.mode) == "slow") {
      // The start's last call comes before the daemon answers; the phone then goes live.
      ASSERT_TRUE(run(30s, [&] { return in(MicPhase::live) && view()->stats.frames >= 100; }))
          << phone.errors() << testing::read_all(calls.native()) << daemon->text();
      EXPECT_NE(calls_from("set-default-source korvane_microphone"), "") << testing::read_all(calls.native());
      phone.send(core::cmd::StopMicrophone{});
      ASSERT_TRUE(run(10s, [&] { return in(MicPhase::stopped); }));
      EXPECT_EQ(view()->state.reason, MicReason::user);
      // The daemon's side undoes its changes: the remapped source goes before its sink.
      ASSERT_TRUE(run(20s, [&] { return calls_from("unload-module 41") != ""; }))
          << testing::read_all(calls.native()) << daemon->text();
      EXPECT_NE(calls_from("unload-module 42").find("unload-module 41"), std::string::npos)
          << testing::read_all(calls.native());
    } else {
      std::string hung;
      ASSERT_TRUE(run(20s, [&] {
        hung = calls_from("get-default-source");
        return !hung.empty();
      })) << testing::read_all(calls.native()) << daemon->text();
      const auto seen = Clock::now();
      hung = hung.substr(0, hung.find(' '));
      // The start waits on the hung query until its time limit kills it, the daemon answering on;
      // then the session fails.
      (void)run(1s, [] { return false; });
      EXPECT_FALSE(hosts_test::process_ended(hung));
      EXPECT_TRUE(in(MicPhase::offering));
      EXPECT_TRUE(run(10s, [&] { return in(MicPhase::stopped); })) << phone.errors() << daemon->text();
      const auto took = Clock::now() - seen;
      std::cerr << "the hung query ended the start after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
      EXPECT_LT(took, 6s);
      EXPECT_TRUE(hosts_test::process_ended(hung)) << hung << " left running";
      if (!hosts_test::process_ended(hung)) {
        // Still waiting: the rest of the test needs the query ended.
        ::kill(std::stoi(hung), SIGKILL);
        ASSERT_TRUE(run(10s, [&] { return in(MicPhase::stopped); })) << phone.errors() << daemon->text();
      }
      EXPECT_EQ(view()->state.reason, MicReason::no_virtual_microphone);
    }
    (void)run(1s, [] { return false; });
    std::cerr << "with " << c.name << ": " << pings.summary() << "\n";
    EXPECT_GT(pings.answered(), 0u) << pings.summary();
    EXPECT_EQ(pings.failed(), 0u) << pings.summary();
    EXPECT_LT(pings.longest(), 100ms) << pings.summary();
  }

  // SIGTERM while a start waits on a query that never ends and has started a child of its own:
  // the daemon still stops in order within the query's time limit and its own stop, leaving no
  // query and no child of one running.
  std::ofstream(mode) << "fork";
  fs::remove(calls);
  phone.send(core::cmd::LendMicrophone{ids[0]});
  ASSERT_TRUE(run(20s, [&] { return calls_from("started-by") != ""; }))
      << testing::read_all(calls.native()) << daemon->text();
  const auto asked = Clock::now();
  daemon->terminate();
  const auto status = daemon->wait_exit(12s);
  const auto stopping = Clock::now() - asked;
  std::cerr << "SIGTERM with a hung query: "
            << (status ? "exited " + std::to_string(*status) : std::string("still running")) << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count() << " ms\n";
  EXPECT_EQ(status, std::optional<int>(0)) << daemon->text();
  EXPECT_LT(stopping, 6s);
  for (const auto& pid : recorded()) {
    EXPECT_TRUE(run(2s, [&] { return hosts_test::process_ended(pid); }))
        << pid << " left running\n" << testing::read_all(calls.native());
    if (!hosts_test::process_ended(pid)) ::kill(std::stoi(pid), SIGKILL);
  }
  if (!status) {
    const auto later = daemon->wait_exit(15s);
    std::cerr << "once the queries were killed: "
              << (later ? "exited " + std::to_string(*later) : std::string("still running")) << "\n"
              << daemon->text();
  }
}

// SIGTERM while the daemon's virtual microphone is live over a pactl that answers each call in
// 1.9 s, just under its limit, with the virtual source still the default and three recordings on
// it to move back: the close runs within its budget, so the daemon's core stops before the daemon
// stops waiting for it and the daemon ends in order (status 0), having put the user's source back
// and unloaded both modules.
TEST_F(DaemonNotifications, SigtermDuringAMicrophoneSessionOverAPactlJustUnderItsLimitEndsInOrder) {
  storage::testing::TempDir tools;
  const fs::path pactl = fs::path(tools.path()) / "pactl";
  const fs::path pacat = fs::path(tools.path()) / "pacat";
  const fs::path calls = fs::path(tools.path()) / "calls";
  const fs::path mode = fs::path(tools.path()) / "mode";
  // Each call recorded; "late" makes every call take 1.9 s, with the virtual source the default
  // and holding three recordings.
  std::ofstream(pactl) << "#!/bin/sh\necho \"$*\" >> " << calls.native() << "\nlate=$(cat " << mode.native()
                       << ")\n[ \"$late\" = late ] && sleep 1.9\n"
                       << "case \"$1\" in\n"
                       << "  get-default-source) [ \"$late\" = late ] && echo korvane_microphone || echo alsa_input.test ;;\n"
                       << "  get-default-sink) echo alsa_output.test ;;\n"
                       << "  load-module) [ \"$2\" = module-null-sink ] && echo 41 || echo 42 ;;\n"
                       << "  list) [ \"$late\" = late ] && case \"$3\" in\n"
                       << "    sources) printf '7\\tkorvane_microphone\\n8\\talsa_input.test\\n' ;;\n"
                       << "    source-outputs) printf '30\\t7\\n31\\t7\\n32\\t7\\n' ;;\n"
                       << "  esac ;;\nesac\nexit 0\n";
  std::ofstream(pacat) << "#!/bin/sh\nexec cat >/dev/null\n";
  std::ofstream(mode) << "prompt";
  start_with_sound_tools(pactl, pacat);
  if (HasFatalFailure()) return;
  phone.send(core::cmd::LendMicrophone{ids[0]});
  ASSERT_TRUE(run(30s, [&] {
    auto v = microphone_view();
    return v && v->state.phase == core::MicrophonePhase::live && v->stats.frames >= 100;
  })) << phone.errors() << testing::read_all(calls.native()) << daemon->text();
  fs::remove(calls);
  std::ofstream(mode) << "late";
  const auto asked = Clock::now();
  daemon->terminate();
  const auto status = daemon->wait_exit(30s);
  const auto stopping = Clock::now() - asked;
  const std::string made = testing::read_all(calls.native());
  std::cerr << "SIGTERM over a pactl answering in 1.9 s: "
            << (status ? "exited " + std::to_string(*status) : std::string("still running")) << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count() << " ms\n"
            << made;
  EXPECT_EQ(status, std::optional<int>(0)) << daemon->text();
  EXPECT_LT(stopping, 10s);  // the daemon's wait for its core's stop
  EXPECT_NE(made.find("set-default-source alsa_input.test"), std::string::npos) << made;
  EXPECT_NE(made.find("unload-module 42"), std::string::npos) << made;
  EXPECT_NE(made.find("unload-module 41"), std::string::npos) << made;
}

}  // namespace
}  // namespace korvane::kernel
