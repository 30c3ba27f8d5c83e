// The coding switch: the daemon task that carries the core's service switch `coding_sessions`
// out to the desktop. On the first report of the switch after start, and on every change after
// it, the task sets the member "enabled" of the command line's "coding-sessions.json" (keeping
// every other member), installs or removes the shell hook when the switch file "coding-switch"
// says it was last applied the other way (or is unreadable), and then records the applied state
// there ("on" or "off" and a newline). A failure is silent and leaves the switch file as it was,
// so a later application tries again.
//
// The hook is installed only when the command line `korvane` lies beside the daemon's program and
// its probe — the program started from an argument list with "shell-init" and "bash", standard
// input and error on the null device — exits with status 0 within 3 s (it is killed then).
#pragma once

#include <korvane/core/event.hpp>

#include <async/broadcast.hpp>
#include <async/cancel.hpp>
#include <async/task.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::daemon::coding_switch {

struct CodingSwitchPaths {
  std::filesystem::path home;
  std::filesystem::path settings_file;  // <config>/korvane/coding-sessions.json
  std::filesystem::path switch_file;    // <state>/korvane/coding-switch
  std::optional<std::filesystem::path> command_line;
  std::optional<std::string> shell;
  bool operator==(const CodingSwitchPaths&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// None when HOME is unset or not absolute. `program` is the daemon's own executable; the command
// line is the regular file "korvane" in its folder (links followed).
std::optional<CodingSwitchPaths> resolve_paths(const EnvLookup& env, const std::filesystem::path& program);
// The same for this process (its environment and /proc/self/exe).
std::optional<CodingSwitchPaths> resolve_paths();

enum class SwitchState : uint8_t { on, off, unknown };
SwitchState read_switch_file(const std::filesystem::path& path);

// "coding-sessions.json" after setting "enabled": the old object (or an empty one when the old
// bytes are missing, not JSON or not an object), indented by two spaces, members sorted by their
// keys' bytes, with a newline at the end.
std::string settings_content(const std::optional<std::string>& old, bool enabled);

// Writes a private file (0600) through the sibling with the extension "tmp", flushed, renamed
// over it and its folder flushed; missing folders are made. 0 or the errno of the failed step.
int write_private_file(const std::filesystem::path& path, std::string_view content);

inline constexpr std::chrono::seconds kProbeLimit{3};
// True when `program shell-init bash` exits normally with status 0 within `limit`.
asio::awaitable<bool> probe(std::filesystem::path program, std::chrono::steady_clock::duration limit = kProbeLimit);

// Applies one state of the switch (the whole of it, probe included) and reports nothing.
asio::awaitable<void> apply(const CodingSwitchPaths& paths, bool enabled,
                            std::chrono::steady_clock::duration probe_limit = kProbeLimit);

// The `enabled` of the first `coding_sessions` view a services event carries; none for other
// events and for a list without it.
std::optional<bool> coding_sessions_enabled(const core::CoreEvent& event);

// The task: until the token is cancelled or the broadcast closes, applies the first reported
// state and every change after it.
asio::awaitable<void> run(async::broadcast::Receiver<core::CoreEvent> events, async::CancelToken stop,
                          CodingSwitchPaths paths, std::chrono::steady_clock::duration probe_limit = kProbeLimit);

async::JoinHandle<void> start(asio::any_io_executor ex, async::broadcast::Receiver<core::CoreEvent> events,
                              async::CancelToken stop, CodingSwitchPaths paths);

}  // namespace korvane::daemon::coding_switch
