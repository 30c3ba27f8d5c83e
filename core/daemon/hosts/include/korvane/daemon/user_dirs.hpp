// The desktop's user folders as "user-dirs.dirs" names them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::daemon::user_dirs {

// The absolute folder the file's text gives for a 16-byte key such as "XDG_DOWNLOAD_DIR"; a
// value under "$HOME" is joined to the home folder. None without text or without such a line.
std::optional<std::string> lookup(const std::string& home, const std::optional<std::string>& text,
                                  std::string_view key);

// The downloads folder: from ".config/user-dirs.dirs" under the home folder, else "Downloads".
std::string downloads_folder(const std::string& home);

}  // namespace korvane::daemon::user_dirs
