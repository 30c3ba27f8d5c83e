// The coding switch on temporary homes: the settings file's content, the paths, the probe with
// its time limit, one application of each state, and the task reading the core's events.
#include <korvane/daemon/coding_switch.hpp>
#include <korvane/daemon/process.hpp>
#include <korvane/daemon/shell_hook.hpp>

#include "support.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <async/time.hpp>

#include <csignal>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane::daemon::coding_switch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;

// Every path lies under the temporary home, so applying the switch in these tests leaves the real
// home alone. The shell is fixed to bash, which is why the tests look at .bashrc. An empty program
// stands for an installation with no command line.
CodingSwitchPaths paths_in(const TempHome& home, std::optional<fs::path> program) {
  CodingSwitchPaths p;
  p.home = home.path();
  p.settings_file = home / ".config/korvane/coding-sessions.json";
  p.switch_file = home / ".local/state/korvane/coding-switch";
  p.command_line = std::move(program);
  p.shell = "/bin/bash";
  return p;
}

// Reads the settings file with a separate JSON program, so the checks don't rely on the code that
// wrote it. The result is jq's raw output with its final newline, hence expected values such as
// "true\n". With sort_keys, -S orders the keys of every object.
std::string jq(const fs::path& file, const std::string& filter, bool sort_keys = false) {
  process::Spawn spawn;
  spawn.path = "/usr/bin/jq";
  if (sort_keys) spawn.args.push_back("-S");
  spawn.args.push_back(filter);
  spawn.args.push_back(file.string());
  auto out = process::run(spawn);
  // An empty status also differs from 0 and counts as failure. The marker matches no expected
  // value, so a failed run shows up in the comparison itself.
  if (!out || out->status != std::optional<int>(0)) return "<jq failed>";
  return out->out;
}

// Old text that is missing, not JSON or not an object gives a fresh object holding just the flag.
// An object keeps its other keys, at every depth, and they come out in byte order: b, B, a plus
// the flag become B, a, b, enabled, since capitals sort before small letters. The null stays, and
// the é is written as itself rather than as an escape.
TEST(CodingSwitchSettings, ContentTable) {
  struct Case {
    std::optional<std::string> old;
    bool enabled;
    std::string content;
  } cases[] = {
      {std::nullopt, true, "{\n  \"enabled\": true\n}\n"},
      {"not json", false, "{\n  \"enabled\": false\n}\n"},
      {"[1,2]", true, "{\n  \"enabled\": true\n}\n"},
      {"{\"tools\":{\"zed\":{\"extras\":false,\"enabled\":true}},\"enabled\":false}", true,
       "{\n  \"enabled\": true,\n  \"tools\": {\n    \"zed\": {\n      \"enabled\": true,\n      \"extras\": false\n"
       "    }\n  }\n}\n"},
      {"{\"b\":1,\"B\":\"\u00e9\",\"a\":null}", false,
       "{\n  \"B\": \"\u00e9\",\n  \"a\": null,\n  \"b\": 1,\n  \"enabled\": false\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_content(c.old, c.enabled), c.content) << c.old.value_or("<none>");
}

TEST(CodingSwitchPathsTest, ResolvedFromTheEnvironment) {
  TempHome home;
  home.command_line("libexec/korvane");
  std::map<std::string, std::string> env{{"HOME", home.path().string()}, {"SHELL", "/usr/bin/zsh"}};
  // Holds the map by reference, so each change to env below is seen by the next resolve_paths
  // call.
  auto lookup = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // The second argument is the daemon's own path. The command line is looked for in that same
  // folder, so libexec/korvaned finds libexec/korvane, while bin/korvaned further down finds
  // nothing.
  auto p = resolve_paths(lookup, home / "libexec/korvaned");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->settings_file, home / ".config/korvane/coding-sessions.json");
  EXPECT_EQ(p->switch_file, home / ".local/state/korvane/coding-switch");
  EXPECT_EQ(p->command_line, std::optional<fs::path>(home / "libexec/korvane"));
  EXPECT_EQ(p->shell, std::optional<std::string>("/usr/bin/zsh"));

  // These folders replace .config and .local/state under the home, and the korvane part is still
  // added below them.
  env["XDG_CONFIG_HOME"] = "/c";
  env["XDG_STATE_HOME"] = "/s";
  // The byte 0xff can't occur in UTF-8. Such a shell is left out of the result, but the other
  // paths still resolve.
  env["SHELL"] = "/bin/\xff";
  p = resolve_paths(lookup, home / "bin/korvaned");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->settings_file, fs::path("/c/korvane/coding-sessions.json"));
  EXPECT_EQ(p->switch_file, fs::path("/s/korvane/coding-switch"));
  EXPECT_EQ(p->command_line, std::nullopt) << "no command line beside this program";
  EXPECT_EQ(p->shell, std::nullopt) << "a shell that is not UTF-8";

  // A variable set to nothing counts as unset, so the paths fall back to the home folder instead
  // of starting at "/korvane".
  env["XDG_CONFIG_HOME"] = "";
  env["XDG_STATE_HOME"] = "";
  p = resolve_paths(lookup, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->settings_file, home / ".config/korvane/coding-sessions.json");
  EXPECT_EQ(p->switch_file, home / ".local/state/korvane/coding-switch");

  // Both XDG variables are empty here, so without HOME there is no base for either file and the
  // whole result is empty.
  env.erase("HOME");
  EXPECT_FALSE(resolve_paths(lookup, {}));
}

TEST(CodingSwitchFiles, SwitchFileStatesAndPrivateWrites) {
  TempHome home;
  const auto file = home / "state/korvane/coding-switch";
  EXPECT_EQ(read_switch_file(file), SwitchState::unknown);
  // The folders state/korvane don't exist yet, so the write has to make them. It returns 0 on
  // success.
  ASSERT_EQ(write_private_file(file, "on\n"), 0);
  EXPECT_EQ(read_switch_file(file), SwitchState::on);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so none of those may be
  // set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(home / "state/korvane/coding-switch.tmp"));
  // The match is on the exact bytes: "on" or "off" followed by one newline. A missing or doubled
  // newline, capitals or a carriage return all read as unknown.
  const std::pair<std::string, SwitchState> contents[] = {
      {"off\n", SwitchState::off}, {"on", SwitchState::unknown}, {"on\n\n", SwitchState::unknown},
      {"ON\n", SwitchState::unknown}, {"off\r\n", SwitchState::unknown}};
  for (const auto& [text, state] : contents) {
    home.write("state/korvane/coding-switch", text);
    EXPECT_EQ(read_switch_file(file), state) << text;
  }
}

// Runs the coroutine to its end on an event loop of its own, so callers get a plain bool.
bool probe_now(const fs::path& program, std::chrono::steady_clock::duration limit = kProbeLimit) {
  asio::io_context io;
  return async_test::run(io, probe(program, limit));
}

TEST(CodingSwitchProbe, OnlyAProgramExitingWithZeroPasses) {
  TempHome home;
  const auto stdin_file = home / "stdin-seen";
  struct Case {
    std::string body;
    bool passes;
  } cases[] = {
      {"exit 0\n", true},
      {"[ \"$1 $2\" = 'shell-init bash' ] || exit 3\necho 'claude() { :; }'\n", true},
      {"exit 1\n", false},
      {"kill -9 $$\n", false},
      {"head -c 200000 /dev/zero\n", true},  // more output than a pipe holds, read and dropped
      {"cat > '" + stdin_file.string() + "'\n", true},  // standard input is the null device
  };
  for (const auto& c : cases) {
    auto program = home.script("probe", c.body);
    EXPECT_EQ(probe_now(program), c.passes) << c.body;
  }
  // The file exists and is empty: the cat script ran and met the end of its input at once. Had it
  // inherited a terminal or an open pipe, it could have waited until the limit.
  EXPECT_EQ(home.read("stdin-seen"), "");
  EXPECT_FALSE(probe_now(home / "missing"));
}

TEST(CodingSwitchProbe, AHangingProgramIsKilledAtTheLimit) {
  TempHome home;
  const auto pid_file = home / "pid";
  // The shell writes its own pid and exec then keeps that pid, so the file names the sleeping
  // process itself and not a parent of it.
  auto program = home.script("hang", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_now(program));
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the probe waited for its limit instead of failing early. The upper
  // one is generous for slow machines yet well short of the 60 s sleep.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 20s);
  auto pid = TempHome::read_path(pid_file);
  ASSERT_TRUE(pid);
  // Signal 0 delivers nothing and just asks whether the pid exists. A killed child that nobody has
  // waited for still exists as a zombie, so this also needs the probe to have reaped it.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0) << "the probe is gone";
}

void apply_now(const CodingSwitchPaths& paths, bool enabled) {
  asio::io_context io;
  async_test::run(io, apply(paths, enabled));
}

// No switch file exists at the start, so the state is unknown and the hook gets installed. The
// second half switches off again and expects .bashrc back byte for byte.
TEST(CodingSwitchApply, SwitchedOnWithSettingsKeptHookInstalledAndStateRecorded) {
  TempHome home;
  auto paths = paths_in(home, home.command_line());
  home.write(".config/korvane/coding-sessions.json", R"({"tools":{"claude":{"enabled":true}},"enabled":false})");
  home.write(".bashrc", "a\n");
  apply_now(paths, true);
  EXPECT_EQ(jq(paths.settings_file, ".enabled, .tools.claude.enabled"), "true\ntrue\n");
  EXPECT_EQ(jq(paths.settings_file, "."),
            "{\n  \"enabled\": true,\n  \"tools\": {\n    \"claude\": {\n      \"enabled\": true\n    }\n  }\n}\n");
  // Compares the raw bytes with jq's sorted form, which pins down the layout as well as the
  // values.
  EXPECT_EQ(*home.read(".config/korvane/coding-sessions.json"), jq(paths.settings_file, ".", true))
      << "keys sorted, two spaces, a final newline";
  EXPECT_EQ(home.read(".bashrc"), "a\n" + shell_hook::managed_line(paths.command_line->native(), "bash") + "\n");
  EXPECT_EQ(home.read(".local/state/korvane/coding-switch"), "on\n");

  apply_now(paths, false);
  EXPECT_EQ(jq(paths.settings_file, ".enabled"), "false\n");
  EXPECT_EQ(home.read(".bashrc"), "a\n");
  EXPECT_EQ(home.read(".local/state/korvane/coding-switch"), "off\n");
}

// The settings are written even when the hook can't be installed. The switch file stays absent, so
// the state still reads as unknown and isn't mistaken for a finished installation.
TEST(CodingSwitchApply, WhatStopsAnInstallLeavesTheSwitchFileUnwritten) {
  struct Case {
    std::string name;
    std::optional<std::string> probe_body;  // none: no command line
    bool bashrc_is_folder = false;
  } cases[] = {
      {"no command line", std::nullopt},
      {"a probe exiting with 1", "exit 1\n"},
      {"an unreadable start-up file", "exit 0\n", true},
  };
  for (const auto& c : cases) {
    TempHome home;
    std::optional<fs::path> program;
    if (c.probe_body) program = home.script("bin/korvane", *c.probe_body);
    // A folder in place of the file can't be read as one even by root, whom permission bits would
    // not stop.
    if (c.bashrc_is_folder) fs::create_directories(home / ".bashrc");
    auto paths = paths_in(home, program);
    apply_now(paths, true);
    EXPECT_EQ(jq(paths.settings_file, ".enabled"), "true\n") << c.name;
    EXPECT_FALSE(fs::exists(paths.switch_file)) << c.name;
    if (!c.bashrc_is_folder) {
      EXPECT_FALSE(fs::exists(home / ".bashrc")) << c.name;
    }
  }
}

TEST(CodingSwitchApply, ARecordedStateIsNotAppliedToTheStartFilesAgain) {
  TempHome home;
  auto paths = paths_in(home, home.command_line());
  // The user took the line out while the switch file says on: it stays out.
  home.write(".bashrc", "mine\n");
  home.write(".local/state/korvane/coding-switch", "on\n");
  apply_now(paths, true);
  EXPECT_EQ(home.read(".bashrc"), "mine\n");
  EXPECT_EQ(home.read(".local/state/korvane/coding-switch"), "on\n");
  // Recorded off: a line the user put back stays too.
  const std::string line = shell_hook::managed_line(paths.command_line->native(), "bash");
  home.write(".bashrc", line + "\n");
  home.write(".local/state/korvane/coding-switch", "off\n");
  apply_now(paths, false);
  EXPECT_EQ(home.read(".bashrc"), line + "\n");
  // An unreadable switch file counts as unknown: the removal runs.
  home.write(".local/state/korvane/coding-switch", "garbage");
  // The file holds just the managed line and its newline. Taking the line out leaves no lines, and
  // the final newline is kept, which gives "\n"; with "a" in front, as in the test above, the same
  // removal gives "a\n".
  apply_now(paths, false);
  EXPECT_EQ(home.read(".bashrc"), "\n") << "the lines left, and the final newline the file had";
  EXPECT_EQ(home.read(".local/state/korvane/coding-switch"), "off\n");
}

// The lock service is in the list and enabled whatever the argument, so a reader has to pick the
// entry by its kind. With nullopt the report says nothing about coding sessions.
core::CoreEvent snapshot(std::optional<bool> coding) {
  core::events::ServicesSnapshot s;
  s.services.push_back({supervisor::ServiceKind::lock, {}, true});
  if (coding) s.services.push_back({supervisor::ServiceKind::coding_sessions, {}, *coding});
  return s;
}
core::CoreEvent changed(supervisor::ServiceKind kind, bool enabled) {
  return core::events::ServiceChanged{{kind, {}, enabled}};
}

TEST(CodingSwitchTask, AppliesTheFirstReportAndThenOnlyChanges) {
  TempHome home;
  auto paths = paths_in(home, home.command_line());
  const auto settings = paths.settings_file;
  asio::io_context io;
  auto channel = async::broadcast::channel<core::CoreEvent>(64);
  auto& tx = channel.first;
  auto& rx = channel.second;
  async::CancelToken stop;
  // Polls up to 500 times, 10 ms apart, so about 5 s. It suspends instead of blocking because the
  // task under test shares this event loop and would otherwise not get to run.
  auto wait_for = [&](auto done) -> asio::awaitable<bool> {
    for (int i = 0; i < 500 && !done(); ++i) co_await async::sleep_for(10ms);
    co_return done();
  };
  auto scenario = [&]() -> asio::awaitable<void> {
    auto task = start(co_await asio::this_coro::executor, std::move(rx), stop, paths);
    // Neither this report nor the lock change mentions coding sessions, so the first value to
    // apply is the one in the snapshot after them.
    tx.send(snapshot(std::nullopt));
    tx.send(changed(supervisor::ServiceKind::lock, false));
    tx.send(snapshot(true));
    bool on = co_await wait_for([&] { return read_switch_file(paths.switch_file) == SwitchState::on; });
    EXPECT_TRUE(on);
    // The same value again reads and writes nothing.
    fs::remove(settings);
    // The settings file was just removed, so its return would give away a second application of
    // the same value.
    tx.send(changed(supervisor::ServiceKind::coding_sessions, true));
    tx.send(snapshot(true));
    co_await async::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(settings));
    // A change is applied.
    tx.send(changed(supervisor::ServiceKind::coding_sessions, false));
    bool off = co_await wait_for([&] { return read_switch_file(paths.switch_file) == SwitchState::off; });
    EXPECT_TRUE(off);
    // Read as soon as the switch file says off, so this relies on the settings being written
    // before the switch file.
    EXPECT_EQ(jq(settings, ".enabled"), "false\n");
    stop.cancel();
    auto joined = co_await task.join();
    EXPECT_TRUE(joined);
  };
  async_test::run(io, scenario());
}

TEST(CodingSwitchTask, EndsWhenTheCoreStops) {
  TempHome home;
  asio::io_context io;
  auto channel = async::broadcast::channel<core::CoreEvent>(4);
  auto scenario = [&]() -> asio::awaitable<void> {
    // This token is not cancelled anywhere, so the end of the task must come from the channel: the
    // sole sender is destroyed next, which closes it.
    auto task =
        start(co_await asio::this_coro::executor, std::move(channel.second), async::CancelToken(), paths_in(home, {}));
    { auto gone = std::move(channel.first); }
    // The time limit turns a task that hangs into a failed check instead of a test that doesn't
    // return.
    auto ended = co_await async::with_timeout(task.join(), 5s);
    EXPECT_TRUE(ended);
  };
  async_test::run(io, scenario());
}

}  // namespace
}  // namespace korvane::daemon::coding_switch
