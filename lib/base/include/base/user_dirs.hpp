// The desktop's user folders as its "user-dirs.dirs" file names them (XDG_DOWNLOAD_DIR,
// XDG_PICTURES_DIR, ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::user_dirs {

// The absolute folder the file's text gives for `key`: the first line that, with Unicode white
// space trimmed at both ends, reads key=value and whose value (double quotes stripped at both
// ends, a leading "$HOME" and the slashes after it replaced by the home folder) is absolute.
// None without text or without such a line.
std::optional<std::string> lookup(std::string_view home, std::optional<std::string_view> text, std::string_view key);

}  // namespace base::user_dirs
