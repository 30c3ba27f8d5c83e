// The agent's staging folders in the runtime directory: "korvane/clipboard-out", where desktop
// images are written for the daemon to offer, and "korvane/clipboard-images", where the daemon
// lands images offered by the phone.
//
// Every folder on the way is private: created 0700 when missing, otherwise accepted only as a
// real directory (no symbolic link) of the effective user without group or other permission
// bits, the same test the daemon applies to its own folder; anything else is refused and left as
// it is. Staged files get names of their own (never overwriting another file), and a staged file
// is deleted when the daemon releases its offer, or by the clean-up backstop after 7 days or
// when the folder holds more than 128 MiB.
//
// A landed image is needed only until the agent has read it (the clipboard then serves it from
// memory), so it is deleted once read, and each handled landing leaves at most the few newest
// landed files (those whose landing is still to be handled) in "clipboard-images".
#pragma once

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::session_agent {

inline constexpr std::string_view kClipboardOut = "clipboard-out";
inline constexpr std::string_view kClipboardImages = "clipboard-images";

// Staged images older than this are removed at the next write.
inline constexpr int64_t kStagedMaxAgeMs = 7LL * 24 * 3600 * 1000;
// Above this many bytes of staged images in all, the oldest are removed (never the newest).
inline constexpr uint64_t kStagedMaxBytes = 128ull << 20;

// The runtime directory from XDG_RUNTIME_DIR when it is set, absolute and UTF-8.
std::optional<std::string> runtime_directory_from_env();

// runtime_dir / "korvane" / name, each folder made or checked as described above.
base::Result<std::filesystem::path, std::error_code> runtime_subdir(const std::string& runtime_dir,
                                                                     std::string_view name);

// Writes a new staged image "clipboard-<number>.png" (or "clipboard-<number>-<k>.png" when that
// name is taken) with mode 0600, then runs the clean-up backstop with `now_ms`. A failed write
// leaves no file behind.
base::Result<std::filesystem::path, std::error_code> write_clipboard_file(const std::filesystem::path& folder,
                                                                           base::ByteView bytes, uint64_t number,
                                                                           int64_t now_ms,
                                                                           uint64_t max_bytes = kStagedMaxBytes);

// Whether a file name is one the agent gives to staged images.
bool is_staged_name(std::string_view name);

// The backstop: staged files modified more than 7 days before `now_ms` go, then the oldest while
// more than 128 MiB remain; `keep` (the file just written) always stays.
void prune_staged_images(const std::filesystem::path& folder, int64_t now_ms, const std::filesystem::path& keep,
                         uint64_t max_bytes = kStagedMaxBytes);

// Deletes a staged image whose offer the daemon released: only a regular file (not a link) with a
// staged name lying directly in the folder. Returns whether it deleted one.
bool release_staged_image(const std::filesystem::path& folder, std::string_view source_path);

// Landed images kept in "clipboard-images" by each clean-up.
inline constexpr size_t kLandedImagesKept = 4;

// Deletes a landed image the agent has read: only a regular file (not a link) lying directly in
// the folder. Returns whether it deleted one.
bool remove_landed_image(const std::filesystem::path& folder, std::string_view path);

// Leaves only the `keep` most recently modified landed files in the folder; files whose names
// begin with "." (the daemon's files of transfers still under way) are never touched.
void prune_landed_images(const std::filesystem::path& folder, size_t keep = kLandedImagesKept);

// The bytes of a landed image when its real location is directly inside `folder` and it begins
// with the PNG signature; otherwise none.
std::optional<base::Bytes> read_staged_image(const std::filesystem::path& folder, const std::string& file);

bool has_png_signature(base::ByteView bytes);

}  // namespace korvane::session_agent
