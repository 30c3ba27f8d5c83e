// The sound server's command-line tools (pactl, parec, pacat) and the readers of what pactl
// prints. Tools are found only in fixed folders and run with an environment of exactly
// XDG_RUNTIME_DIR, HOME and LANG. Everything here is synchronous: callers use the blocking pool
// or threads of their own.
#pragma once

#include <korvane/daemon/process.hpp>

#include <base/result.hpp>

#include <chrono>
#include <cstdint>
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
// what it started. A session's stop runs at most four in turn against a sound server that answers
// nothing, so a stop, and the daemon's shutdown waiting for it, still ends.
inline constexpr std::chrono::milliseconds kSessionToolLimit{2000};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual std::string debug_text() const = 0;
  // The tool's standard output once it exited with status 0.
  virtual ToolResult<std::string> pactl(const std::vector<std::string>& args) const = 0;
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
  ToolResult<process::Child> parec(const std::vector<std::string>& args) const override;
  ToolResult<process::Child> pacat(const std::vector<std::string>& args) const override;
  bool locate(const std::vector<std::string>& programs) const override;

  // The prepared command: the program's path and the fixed environment.
  ToolResult<process::Spawn> command(const std::string& program, const std::vector<std::string>& args) const;

 private:
  std::string runtime_directory_;
  std::string home_;
  std::vector<std::string> folders_;
  std::optional<std::chrono::milliseconds> time_limit_;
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
std::vector<std::string> find_modules(const CommandRunner& runner, const std::vector<ModuleMatch>& matches);
// The index a "load-module" call printed.
std::optional<std::string> module_id(const ToolResult<std::string>& output);

// The device name a state file holds, unless it is the host's own.
std::optional<std::string> read_saved_name(const std::string& path, std::string_view own_name);
// Mode 0600, written completely and synced; missing parent folders are made.
bool write_state_file(const std::string& path, std::string_view name);

}  // namespace korvane::daemon::sound_tools
