// The daemon's downloads folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::daemon::user_dirs {

// The downloads folder: from ".config/user-dirs.dirs" under the home folder when it lies inside
// the home folder and is not the home folder itself, else "Downloads" (the tray's rule).
std::string downloads_folder(const std::string& home);

}  // namespace korvane::daemon::user_dirs
