// The daemon's own platform hosts at start-up, on a private system bus where dbusmock plays
// logind: with the tools and the bus there every desktop host is installed; without a bus the
// bus hosts stay empty and the start stays quick; with a real sound server the start puts back
// what a killed session left.
#include <korvane/daemon/daemon.hpp>

#include "mock.hpp"
#include "pulse.hpp"

#include <korvane/daemon/sound_tools.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace korvane::daemon {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a live core and the environment its hosts read. start_platform_hosts fills the host slots
// in handle, and each test then borrows from those slots to see what was installed and what stayed
// null.
struct DesktopHosts : ::testing::Test {
  asio::io_context io;
  asio::thread_pool blocking{1};
  // Keeps io.run() from returning while nothing is queued. Without the guard the runner threads
  // could end before a test posts any work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> runners;
  // Built together with the fixture, before SetUp starts the runners, so whatever the core posts
  // to io waits until those threads run it.
  core::CoreHandle handle = core::start(io.get_executor(), nullptr, std::nullopt, 8, 8);
  fs::path root;
  std::optional<std::string> saved_home, saved_state, saved_bus;

  void SetUp() override {
    // Two threads serve one io_context, so one blocked handler does not stop the others, and
    // handlers may run at the same time.
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
    char tmpl[] = "/tmp/korvane-hosts-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    // Read before anything is changed. An unset variable is kept as nullopt, which TearDown tells
    // apart from one set to the empty string.
    saved_home = get("HOME");
    saved_state = get("XDG_STATE_HOME");
    saved_bus = get("DBUS_SYSTEM_BUS_ADDRESS");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
  }
  // The order matters: the guard goes and io is stopped before the joins, or run() would never
  // return. Joining has to come before the members are destroyed, because destroying a joinable
  // std::thread ends the program. The folder goes last, once no runner can still use it.
  void TearDown() override {
    restore("HOME", saved_home);
    restore("XDG_STATE_HOME", saved_state);
    restore("DBUS_SYSTEM_BUS_ADDRESS", saved_bus);
    (void)core::send_command(handle, core::cmd::Shutdown{});
    work.reset();
    io.stop();
    for (auto& r : runners) r.join();
    fs::remove_all(root);
  }
  static std::optional<std::string> get(const char* name) {
    // Copied at once, since a later setenv or unsetenv of the same name may invalidate the pointer
    // from getenv.
    if (auto* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  // Measures just the call itself on the steady clock, so a change of the wall time cannot distort
  // the limits the tests set.
  std::chrono::steady_clock::duration start() {
    auto t = std::chrono::steady_clock::now();
    start_platform_hosts(handle, root / "run", io, blocking.get_executor(), default_host_seams());
    return std::chrono::steady_clock::now() - t;
  }
};

TEST_F(DesktopHosts, WithTheToolsAndTheSystemBusPresentEveryDesktopHostIsInstalled) {
  // Has to be ready before start(), because the test looks at the slots straight after that call
  // and does not wait for a late logind.
  bt_test::Mock logind("logind_mock.py", "org.freedesktop.login1");
  ASSERT_TRUE(logind.ready());
  auto took = start();
  EXPECT_LT(took, 3s);

  // The pointer is copied out of the slot, so the borrow ends with this statement while the host
  // stays alive for the checks below.
  auto speaker = *handle.speaker_host->borrow();
  ASSERT_NE(speaker, nullptr);
  const std::string run = (root / "run").native(), home = (root / "home").native();
  // The debug text is how the test sees the chosen paths. The speaker keeps its state under the
  // run folder, while the microphone uses .local/state under HOME because SetUp cleared
  // XDG_STATE_HOME.
  EXPECT_NE(speaker->debug_text().find("state_file: \"" + run + "/korvane/speaker-default-sink\""), std::string::npos)
      << speaker->debug_text();
  EXPECT_NE(speaker->debug_text().find("bluetooth: Some"), std::string::npos) << speaker->debug_text();
  auto microphone = *handle.microphone_host->borrow();
  ASSERT_NE(microphone, nullptr);
  EXPECT_NE(microphone->debug_text().find(home + "/.local/state/korvane/microphone-default-source"),
            std::string::npos)
      << microphone->debug_text();
  EXPECT_NE(*handle.webcam_host->borrow(), nullptr);
  auto unlock = *handle.unlock_host->borrow();
  auto lock = *handle.session_lock_host->borrow();
  ASSERT_NE(unlock, nullptr);
  ASSERT_NE(lock, nullptr);
  // dynamic_cast to void* yields the address of the whole object, whichever interface the pointer
  // has. Equal addresses prove that one object fills both the unlock and the session lock slot.
  EXPECT_EQ(dynamic_cast<void*>(unlock.get()), dynamic_cast<void*>(lock.get()));
  EXPECT_EQ(*handle.coding_host->borrow(), nullptr);
}

// The bus address names a socket that was never created, so connecting has nothing to reach. The
// speaker is still installed, just without its Bluetooth part, while unlock, session lock and
// hotspot stay null.
TEST_F(DesktopHosts, WithoutASystemBusTheBusHostsStayEmptyAndTheStartStaysQuick) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").native()).c_str(), 1);
  auto took = start();
  EXPECT_LT(took, 1s);
  auto speaker = *handle.speaker_host->borrow();
  ASSERT_NE(speaker, nullptr);
  EXPECT_NE(speaker->debug_text().find("bluetooth: None"), std::string::npos) << speaker->debug_text();
  EXPECT_NE(*handle.microphone_host->borrow(), nullptr);
  EXPECT_NE(*handle.webcam_host->borrow(), nullptr);
  EXPECT_EQ(*handle.unlock_host->borrow(), nullptr);
  EXPECT_EQ(*handle.session_lock_host->borrow(), nullptr);
  EXPECT_EQ(*handle.hotspot_host->borrow(), nullptr);
}

// Rebuilds by hand the state a killed session leaves, checks that start-up undoes it, then runs
// one capture through the installed speaker to show that the slot is usable afterwards.
TEST_F(DesktopHosts, TheStartPutsBackWhatAKilledSoundSessionLeftAndTheInstalledSpeakerWorks) {
  pulse_test::Pulse pulse;
  ASSERT_TRUE(pulse.ready());
  ::setenv("HOME", pulse.home().c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").native()).c_str(), 1);
  // A speaker and a microphone session killed midway: their sinks loaded, ours the defaults.
  pulse.pactl({"load-module", "module-null-sink", "sink_name=korvane_speaker"});
  pulse.pactl({"load-module", "module-null-sink", "sink_name=korvane_mic_feed"});
  pulse.pactl({"set-default-sink", "korvane_speaker"});
  const fs::path speaker_state = pulse.runtime() / "korvane/speaker-default-sink";
  const fs::path mic_state = pulse.home() / ".local/state/korvane/microphone-default-source";
  // The state files name the devices to go back to. The microphone's is a source, so it holds
  // user_sink.monitor, the monitor of that sink.
  ASSERT_TRUE(sound_tools::write_state_file(speaker_state.string(), "user_sink"));
  ASSERT_TRUE(sound_tools::write_state_file(mic_state.string(), "user_sink.monitor"));
  // Confirms the starting point. Without it the later check for user_sink could pass even if
  // start-up had changed nothing.
  ASSERT_EQ(pulse.default_sink(), "korvane_speaker");

  auto t = std::chrono::steady_clock::now();
  // Called directly and not through start(), since the run folder must be the sound server's own,
  // where speaker_state was written.
  start_platform_hosts(handle, pulse.runtime(), io, blocking.get_executor(), default_host_seams());
  EXPECT_LT(std::chrono::steady_clock::now() - t, 3s);
  EXPECT_EQ(pulse.default_sink(), "user_sink");
  // An empty index means that no sink of that name is loaded any more.
  EXPECT_EQ(pulse.sink_index("korvane_speaker"), "");
  EXPECT_EQ(pulse.sink_index("korvane_mic_feed"), "");
  // The files are gone once they have been used, so a later start finds no old default to put
  // back.
  EXPECT_FALSE(fs::exists(speaker_state));
  EXPECT_FALSE(fs::exists(mic_state));

  // The slot holds the real speaker: a capture makes our sink the default, its release undoes it.
  auto speaker = *handle.speaker_host->borrow();
  ASSERT_NE(speaker, nullptr);
  // rx stays in scope to the end of the test, so the receiving side remains open during the
  // capture.
  auto [tx, rx] = async::mpsc::channel<base::Bytes>(8);
  auto capture = speaker->open_capture("Pixel 9", std::move(tx));
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_EQ(pulse.default_sink(), "korvane_speaker");
  (*capture)->stop_capture();
  // Destroys the capture object before the default sink is read again, so the check sees the state
  // after both the stop and the release.
  capture->reset();
  EXPECT_EQ(pulse.default_sink(), "user_sink");
}

}  // namespace
}  // namespace korvane::daemon
