// Replacing a file that other programs read: a finished temporary sibling, flushed, renamed over
// the target, then the folder flushed, so a crash leaves either the old content or the new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace korvane::daemon::durable_file {

// Writes `content` to `temporary` (created or truncated), gives it `mode`, flushes it and renames
// it over `target`, then flushes the target's folder. 0, or the errno of the failed step; the
// temporary file is removed after a failure.
int replace(const std::filesystem::path& temporary, const std::filesystem::path& target, std::string_view content,
            mode_t mode);

// Reads the whole file: 0 with its bytes, ENOENT when it does not exist, another errno else.
int read(const std::filesystem::path& path, std::string& out);

}  // namespace korvane::daemon::durable_file
