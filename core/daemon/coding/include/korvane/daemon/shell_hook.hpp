// The shell hook: one managed line in ".bashrc" and ".zshrc" and a managed fish file, each of
// which makes the shell evaluate what the command line prints for "shell-init" and the shell's
// name. Installing puts exactly one current managed line in each start-up file it handles;
// removing drops every managed line and the fish file while it still begins with the marker.
//
// Files are read as UTF-8 text (a file that is not is an error and is left alone) and replaced
// through a hidden temporary sibling of the link-resolved target that is flushed to the disk,
// renamed over the target, and followed by a flush of the folder, so a crash leaves either the
// old file or the new one and a start-up file that is a symbolic link stays a link.
// Every operation blocks on the file system.
#pragma once

#include <base/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::daemon::shell_hook {

inline constexpr std::string_view kMarker = "# korvane: coding sessions, managed by KorVane";
inline constexpr std::string_view kFishFile = ".config/fish/conf.d/korvane.fish";

enum class ShellHookErrorKind : uint8_t { read_failed = 0, not_text = 1, write_failed = 2, remove_failed = 3 };

struct ShellHookError {
  ShellHookErrorKind kind = ShellHookErrorKind::read_failed;
  std::filesystem::path path;
  int error = 0;  // errno of the failed call; 0 for not_text
  // "cannot read <path>: <reason>" and the like.
  std::string text() const;
};

// The line for ".bashrc" ("bash") or ".zshrc" ("zsh"), without a line end; the program's path in
// POSIX single quotes.
std::string managed_line(std::string_view program, std::string_view shell_name);
// The whole managed fish file; the program's path quoted for fish.
std::string fish_file(std::string_view program);
// True when the line, with Unicode white space at its end removed, ends with the marker.
bool is_managed(std::string_view line);
// The lines of a text: each ends at a newline (a carriage return just before it dropped); a last
// line without a newline counts too.
std::vector<std::string_view> split_lines(std::string_view text);

// Installs the hook for `program`; `shell` (the user's login shell) decides whether a missing
// ".bashrc" or ".zshrc" is created. The files written, or the first error.
base::Result<std::vector<std::filesystem::path>, ShellHookError> install(const std::filesystem::path& home,
                                                                         const std::filesystem::path& program,
                                                                         const std::optional<std::string>& shell);
// Removes the hook. The files rewritten or deleted, or the first error.
base::Result<std::vector<std::filesystem::path>, ShellHookError> remove(const std::filesystem::path& home);

// Replaces `target` (symbolic links resolved) with `content`: the temporary sibling
// ".<name>.korvane-<pid>" is written with the target's permission bits (0644 when they cannot
// be read), flushed, renamed over it, and the folder flushed.
base::Result<void, ShellHookError> replace_start_file(const std::filesystem::path& target, std::string_view content);

}  // namespace korvane::daemon::shell_hook
