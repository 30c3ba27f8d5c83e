/*
 * Reads the user-dirs.dirs file under the given home and lets the base parser choose the downloads
 * folder; a missing file is passed on as nullopt.
 */
#include <korvane/daemon/user_dirs.hpp>

#include <base/user_dirs.hpp>

#include <fstream>
#include <sstream>

namespace korvane::daemon::user_dirs {

std::string downloads_folder(const std::string& home) {
  std::optional<std::string> text;
  std::ifstream in(home + "/.config/user-dirs.dirs", std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  return base::user_dirs::downloads_folder(home, text);
}

}  // namespace korvane::daemon::user_dirs
