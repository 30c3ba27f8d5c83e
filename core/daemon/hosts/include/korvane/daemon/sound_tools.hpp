// The sound server's command-line tools (pactl, parec, pacat) and the readers of what pactl
// prints. Tools are found only in fixed folders and run with an environment of exactly
// XDG_RUNTIME_DIR, HOME and LANG. Everything here is synchronous: callers use the blocking pool
// or threads of their own.
#pragma once

#include <korvane/daemon/process.hpp>

#include <base/result.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::daemon::sound_tools {

enum class ToolError : uint8_t { unavailable = 0, failed = 1 };

constexpr std::string_view error_text(ToolError e) {
  return e == ToolError::unavailable ? "sound tool unavailable" : "sound tool failed";
}

template <class T>
using ToolResult = base::Result<T, ToolError>;

std::vector<std::string> default_tool_folders();

// How long each pactl of the speaker's and the microphone's hosts may run before it is killed with
// what it started.
inline constexpr std::chrono::milliseconds kSessionToolLimit{2000};
// How long a session's stop may spend on pactl in all, however late the sound server answers: a
// call it has no time left for is cut or not made, and what stays undone stays recorded in the
// state file for the next repair. The stop keeps one full call's time for each unload at its end
// and gives the default and the streams the rest: over a server answering just under the limit,
// the microphone's default (two calls) and its two unloads still fit.
inline constexpr std::chrono::milliseconds kStopToolBudget{8000};
static_assert(kStopToolBudget >= 4 * kSessionToolLimit);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual std::string debug_text() const = 0;
  // The tool's standard output once it exited with status 0.
  virtual ToolResult<std::string> pactl(const std::vector<std::string>& args) const = 0;
  // The same, also ended by `deadline`: asked after it, it fails (Failed) without running; still
  // running at it, it is killed (Failed).
  virtual ToolResult<std::string> pactl_until(const std::vector<std::string>& args,
                                              std::chrono::steady_clock::time_point deadline) const = 0;
  // Running children: parec with its standard output, pacat with its standard input a pipe.
  virtual ToolResult<process::Child> parec(const std::vector<std::string>& args) const = 0;
  virtual ToolResult<process::Child> pacat(const std::vector<std::string>& args) const = 0;
  virtual bool locate(const std::vector<std::string>& programs) const = 0;
};

// Runs pactl to its end, or, given a time limit, kills a pactl still running when it is spent,
// with whatever it started (Failed).
class SystemRunner final : public CommandRunner {
 public:
  SystemRunner(std::string runtime_directory, std::string home,
               std::vector<std::string> folders = default_tool_folders(),
               std::optional<std::chrono::milliseconds> time_limit = std::nullopt)
      : runtime_directory_(std::move(runtime_directory)),
        home_(std::move(home)),
        folders_(std::move(folders)),
        time_limit_(time_limit) {}
  std::string debug_text() const override;
  ToolResult<std::string> pactl(const std::vector<std::string>& args) const override;
  ToolResult<std::string> pactl_until(const std::vector<std::string>& args,
                                      std::chrono::steady_clock::time_point deadline) const override;
  ToolResult<process::Child> parec(const std::vector<std::string>& args) const override;
  ToolResult<process::Child> pacat(const std::vector<std::string>& args) const override;
  bool locate(const std::vector<std::string>& programs) const override;

  // The prepared command: the program's path and the fixed environment.
  ToolResult<process::Spawn> command(const std::string& program, const std::vector<std::string>& args) const;

 private:
  ToolResult<std::string> run_pactl(const std::vector<std::string>& args,
                                    std::optional<std::chrono::milliseconds> limit) const;
  std::string runtime_directory_;
  std::string home_;
  std::vector<std::string> folders_;
  std::optional<std::chrono::milliseconds> time_limit_;
};

// Another runner whose pactl runs all end by one deadline as well (see `pactl_until`): a sequence
// of calls through it ends by then, whatever the server does. It holds a reference to the runner.
class DeadlineRunner final : public CommandRunner {
 public:
  DeadlineRunner(const CommandRunner& runner, std::chrono::steady_clock::time_point deadline)
      : runner_(runner), deadline_(deadline) {}
  std::string debug_text() const override { return runner_.debug_text(); }
  ToolResult<std::string> pactl(const std::vector<std::string>& args) const override {
    return runner_.pactl_until(args, deadline_);
  }
  ToolResult<std::string> pactl_until(const std::vector<std::string>& args,
                                      std::chrono::steady_clock::time_point deadline) const override {
    return runner_.pactl_until(args, std::min(deadline, deadline_));
  }
  ToolResult<process::Child> parec(const std::vector<std::string>& args) const override { return runner_.parec(args); }
  ToolResult<process::Child> pacat(const std::vector<std::string>& args) const override { return runner_.pacat(args); }
  bool locate(const std::vector<std::string>& programs) const override { return runner_.locate(programs); }

 private:
  const CommandRunner& runner_;
  std::chrono::steady_clock::time_point deadline_;
};

// 1-256 bytes of ASCII letters, digits, "-", ".", ":" and "_", not beginning with "-", after
// surrounding whitespace is trimmed. The trimmed name when it obeys.
std::optional<std::string> device_name(std::string_view text);
// 1 to 10 ASCII digits.
bool is_index(std::string_view text);
std::string_view trim(std::string_view text);

struct ListEntry {
  std::string index;
  std::string driver;  // the fourth column, empty when there is none
  friend bool operator==(const ListEntry&, const ListEntry&) = default;
};
struct ModuleMatch {
  std::string module;
  std::string token;
};

// Readers of the "list short" tables.
std::optional<std::string> find_index_in(std::string_view table, std::string_view name);
std::vector<ListEntry> list_entries_in(std::string_view table, std::string_view index);
std::vector<std::string> find_modules_in(std::string_view table, const std::vector<ModuleMatch>& matches);

std::optional<std::string> find_index(const CommandRunner& runner, const std::string& kind, std::string_view name);
std::vector<ListEntry> list_entries(const CommandRunner& runner, const std::string& kind, std::string_view index);
// The index a "load-module" call printed.
std::optional<std::string> module_id(const ToolResult<std::string>& output);

// Makes `saved` the default of its kind ("sink" or "source") again. True once that is done: the
// server took it, or it lists its devices of that kind without this one (a device gone meanwhile
// cannot be put back; the server picks a default of its own once the virtual device goes).
bool set_default(const CommandRunner& runner, const std::string& kind, const std::string& saved);

// How a session's end or a repair left the default of its kind.
struct Settling {
  // The default that stands once settled: `saved` when it is that one or was put back, else the
  // one found (empty when its name breaks the device-name rule); none when the server did not say
  // or refused.
  std::optional<std::string> standing;
  // The host's own device was the default when it was read.
  bool own_default = false;
  // The module list, when the judgment read it (after the default).
  std::optional<std::string> modules;
};
// Settles the default of its kind ("sink" or "source") as a session's end or a repair leaves it,
// judged before anything of the host's is unloaded (unloading its device makes the server pick
// another default):
// - the host's own device `own_name` is the default, or `saved` is: `saved` is put back
//   (`set_default`), or stands;
// - another device is the default while the own one still exists (the module `device` that makes
//   it is listed): the user chose it, and it stands;
// - the own device is gone (the sound server restarted, or its module went): the server chose
//   that default, so `saved` is put back.
// The module list is read after the default: an own device listed then was there beside the
// default read before it, as nothing but the host makes it again.
Settling restore_default(const CommandRunner& runner, const std::string& kind, std::string_view own_name,
                         const ModuleMatch& device, const std::string& saved);
// Those of `modules`, indexes a session loaded, that still hold modules of the host's own, in
// their order; none when that cannot be told. All of them when its device was the default as the
// settling read it (the server then is the one the session loaded them into, and indexes are not
// reused while one runs); else those that the module list (the settling's, or one read now) shows
// at that index as one of `matches`: once the server restarted, an old index can name a module of
// another's.
std::optional<std::vector<std::string>> own_modules(const CommandRunner& runner, const Settling& settling,
                                                    const std::vector<std::string>& modules,
                                                    const std::vector<ModuleMatch>& matches);
// Unloads the modules, the host's own (`matches` tells which are). True once none of them is
// loaded any more: each unload was taken, or the module list read after a refused one no longer
// shows it as one of the host's.
bool unload_modules(const CommandRunner& runner, const std::vector<std::string>& modules,
                    const std::vector<ModuleMatch>& matches);
// The repair both hosts run at the daemon's start and before each session: what an earlier session
// left behind (its saved default in the state file, its modules found by `matches`) is undone,
// `put_back` settling the default and the streams first (`restore_default`; true once settled),
// then the modules that the list, read again once the default is settled, shows as the host's are
// unloaded. The state file goes only once the default is settled and every module is unloaded; a
// server that does not list its modules, or a step not done, leaves it for the next repair. True
// when nothing an earlier session left is known to remain.
bool repair(const CommandRunner& runner, const std::string& state_file, std::string_view own_name,
            const std::vector<ModuleMatch>& matches, const std::function<bool(const std::string&)>& put_back);

// The device name a state file holds, unless it is the host's own.
std::optional<std::string> read_saved_name(const std::string& path, std::string_view own_name);
// Mode 0600, written completely and synced; missing parent folders are made.
bool write_state_file(const std::string& path, std::string_view name);

}  // namespace korvane::daemon::sound_tools
