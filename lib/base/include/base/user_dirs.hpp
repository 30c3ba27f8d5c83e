// The desktop's user folders as its "user-dirs.dirs" file names them (XDG_DOWNLOAD_DIR,
// XDG_PICTURES_DIR, ...), and the rule for the folder received files land in.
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

// Whether received files may land in `folder`: it lies inside `home` (component by component,
// compared as text) and is not the home folder itself. Empty and "." components are skipped; a
// ".." component is never accepted, since it is not resolved. Files landing in the home folder
// itself would add start-up files (".bash_profile", ".xsessionrc", ...) under a dot-name.
bool landing_folder_allowed(std::string_view home, std::string_view folder);

// The downloads folder for received files: what the file's text gives for "XDG_DOWNLOAD_DIR" when
// landing_folder_allowed, else "Downloads" in the home folder.
std::string downloads_folder(std::string_view home, std::optional<std::string_view> text);

// The folder received files land in, created with its missing parents (default permissions):
// `folder` when, links followed, it is a directory this user may write into (whoever owns it) that
// is neither the home folder nor a folder above it, wherever it lies (a downloads folder linked to
// another disk is taken); else "Downloads" in the home folder under the same rule. The missing
// part is made only inside a folder this user may write into that is home or not above it, so
// nothing is made beside or above home through a link that climbs out of it. None when neither
// can be had.
std::optional<std::string> make_landing_folder(std::string_view home, const std::string& folder);

}  // namespace base::user_dirs
