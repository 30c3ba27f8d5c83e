// The command line `korvane` hosting the fake tool as `claude` in a tmux pane, in a temporary
// home: a runtime folder of its own (0700) whose sessions folder the coding-session host watches.
// KORVANE_BIN names the command line, KORVANE_FAKE_TOOL the fake tool's script.
#pragma once

#include <korvane/daemon/coding_sessions.hpp>
#include <korvane/daemon/process.hpp>

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane::daemon::testing {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A tmux server of the test's own.
class Pane {
 public:
  Pane() : name_("kh" + std::to_string(::getpid())) {}
  ~Pane() { tmux({"kill-server"}); }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  process::Output tmux(std::vector<std::string> args) {
    process::Spawn spawn;
    spawn.path = "/usr/bin/tmux";
    spawn.args = {"-L", name_, "-f", "/dev/null"};
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    spawn.env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
    auto out = process::run(spawn);
    return out ? *out : process::Output{};
  }
  // What the pane of the session "main" shows now.
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "main"}).out; }
  // Types the text and Enter, as a user at the pane.
  void type_line(const std::string& text) {
    tmux({"send-keys", "-t", "main", "-l", text});
    tmux({"send-keys", "-t", "main", "Enter"});
  }

 private:
  std::string name_;
};

// The temporary home: `claude` on PATH is the fake tool, which notes what it does in tool.log and
// keeps every byte it writes to its terminal in tool.out.
class ToolHome {
 public:
  ToolHome() {
    std::filesystem::create_directories(run());
    ::chmod(run().c_str(), 0700);
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_symlink(KORVANE_FAKE_TOOL, root / "bin/claude");
  }

  std::filesystem::path run() const { return root / "run"; }
  std::filesystem::path log() const { return root / "tool.log"; }
  std::filesystem::path out() const { return root / "tool.out"; }

  // The sessions folder under the runtime folder, made as the daemon makes it.
  std::optional<std::filesystem::path> sessions() const {
    return coding_sessions::sessions_dir([this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_RUNTIME_DIR") return run().string();
      return std::nullopt;
    });
  }

  // The shell command that runs `korvane claude` with only this home's environment, the tool
  // keeping what it writes in `trace`; the shell stays when the command line ends.
  std::string command(const std::filesystem::path& trace) const {
    std::string assigns;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
             {"HOME", (root / "home").string()},
             {"XDG_RUNTIME_DIR", run().string()},
             {"XDG_STATE_HOME", (root / "state").string()},
             {"XDG_CONFIG_HOME", (root / "config").string()},
             {"FAKE_LOG", log().string()},
             {"FAKE_TRACE", trace.string()},
             {"TERM", "xterm-256color"}})
      assigns += k + "=" + shell_quote(v) + " ";
    // A ThreadSanitizer build's options (its suppressions, halting on a report) go on as well.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) assigns += "TSAN_OPTIONS=" + shell_quote(tsan) + " ";
    return "env -i " + assigns + shell_quote(KORVANE_BIN) + " claude; sleep 600";
  }
  // Starts `korvane claude` in the pane's session "main" (100 by 30), tracing into out().
  void start(Pane& pane) const {
    pane.tmux({"new-session", "-d", "-s", "main", "-c", root.path().string(), "-x", "100", "-y", "30", "sh", "-c",
               command(out())});
  }
  // One more `korvane claude` in a window of its own behind the first, tracing into `trace`.
  void start_another(Pane& pane, const std::filesystem::path& trace) const {
    pane.tmux({"new-window", "-d", "-t", "main", "-c", root.path().string(), "sh", "-c", command(trace)});
  }

  TempHome root;
};

}  // namespace korvane::daemon::testing
