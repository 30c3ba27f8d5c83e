// korvaned's desktop notifications with a phone: the real daemon program on a store seeded as
// paired with a phone core on the real components (run in this process), python-dbusmock's logind
// on the private system bus as the daemon's session lock, its notification daemon on the private
// session bus beside the keyring that holds the daemon's key, and a stub "korvane" on PATH.
//
// The phone locks the laptop: the daemon shows "Locked from ..." with its actions and hints, and
// the service's activation of it, after an activation token, starts the stub with that token.
// With the notification service gone the next lock is not shown, the daemon prints nothing and
// serves on; the lock after that reaches the service that came back. SIGTERM still ends the daemon
// in order. Runs only inside a network namespace of its own, with a private system bus and a
// private session bus (with-keyring.sh).
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"

#include "logind.hpp"
#include "stub_ui.hpp"

#include <korvane/vault/vault.hpp>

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

// The daemon program with this process's environment; its standard error kept in a file.
class Daemon {
 public:
  explicit Daemon(std::string program) {
    err_ = fs::temp_directory_path() / ("korvaned-err-" + std::to_string(getpid()));
    const char* argv[] = {program.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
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
    data_dir = fs::path(data_home) / "korvane";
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

}  // namespace
}  // namespace korvane::kernel
