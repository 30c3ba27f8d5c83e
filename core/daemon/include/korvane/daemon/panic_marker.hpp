// The panic marker "panic.marker": 17 bytes, "KORVANE-PANIC-V1" and a line feed, whose presence
// in the data folder means the user asked for this installation to be erased. A write is made
// durable through the temporary sibling "panic-tmp", fsync, rename and an fsync of the folder, so
// a crash leaves either no marker or the whole one; a file of other content is never overwritten.
// All three operations block on the file system.
#pragma once

#include <base/result.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace korvane::daemon::panic_marker {

inline constexpr std::string_view kContent = "KORVANE-PANIC-V1\n";
inline constexpr std::string_view kFileName = "panic.marker";
inline constexpr std::string_view kTemporaryName = "panic-tmp";

enum class PanicMarkerError : uint8_t { io = 0, invalid_marker = 1 };

// True for a valid marker, false when nothing is there (symbolic links followed); a file of other
// content is invalid_marker, a failed check or read io.
base::Result<bool, PanicMarkerError> read(const std::filesystem::path& path);
// Success when a valid marker is in place and durable.
base::Result<void, PanicMarkerError> write(const std::filesystem::path& path);
// Success when nothing is at the path (a symbolic link itself is removed); the folder is synced.
base::Result<void, PanicMarkerError> remove(const std::filesystem::path& path);

}  // namespace korvane::daemon::panic_marker
