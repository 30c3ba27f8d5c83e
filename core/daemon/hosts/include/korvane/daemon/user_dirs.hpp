// The daemon's downloads folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::daemon::user_dirs {

// The downloads folder: from ".config/user-dirs.dirs" under the home folder, else "Downloads".
std::string downloads_folder(const std::string& home);

}  // namespace korvane::daemon::user_dirs
