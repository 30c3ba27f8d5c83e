// The crash record: when a program stops on an internal fatal error it leaves
// <state home>/korvane/last-panic-<program>.json, one compact JSON object with at_ms, location,
// message (at most 300 characters), program, thread and version, in that order. The folder is
// made 0700 and the file is written 0600 through a temporary sibling and renamed into place.
// The state home is XDG_STATE_HOME when it is absolute, else HOME/.local/state when HOME is
// absolute; otherwise no record is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace korvane::daemon {

inline constexpr std::string_view kProgramVersion = "0.5.9";

std::optional<std::filesystem::path> panic_record_path(std::string_view program);

// The record's JSON text.
std::string panic_record_json(uint64_t at_ms, std::string_view location, std::string_view message,
                              std::string_view program, std::string_view thread);

// Writes the record for a failure now, on this thread; best effort, every failure ignored.
void panic_hook(const std::filesystem::path& path, std::string_view program, std::string_view message,
                const std::source_location& where);

// Installs the crash handler for `program` as the process's terminate handler, keeping the
// earlier one, which still runs afterwards. Installs nothing when no state home is known.
// Returns whether it installed.
bool install_panic_hook(std::string_view program);

// Stops the program on an internal fatal error: records it (when installed), then ends the
// program through the earlier terminate handler.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace korvane::daemon
