#include <base/user_dirs.hpp>

#include <base/text.hpp>
#include <base/white_space.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace base::user_dirs {

namespace {

std::string_view trim(std::string_view line) { return base::trim_white_space(line); }

// The path's components, empty and "." ones skipped; none when one is "..".
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(pos, slash - pos);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.push_back(c);
    pos = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> lookup(std::string_view home, std::optional<std::string_view> text, std::string_view key) {
  if (!text) return std::nullopt;
  std::string_view all = *text;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string path;
    if (value.size() >= 5 && value.substr(0, 5) == "$HOME") {
      value.remove_prefix(5);
      while (!value.empty() && value.front() == '/') value.remove_prefix(1);
      path = std::string(home);
      if (!value.empty()) {
        if (!path.ends_with('/')) path += '/';
        path += value;
      }
    } else {
      path = std::string(value);
    }
    if (!path.empty() && path.front() == '/') return path;
  }
  return std::nullopt;
}

bool landing_folder_allowed(std::string_view home, std::string_view folder) {
  if (home.empty() || home.front() != '/' || folder.empty() || folder.front() != '/') return false;
  auto h = components(home);
  auto f = components(folder);
  if (!h || !f || f->size() <= h->size()) return false;
  return std::equal(h->begin(), h->end(), f->begin());
}

std::string downloads_folder(std::string_view home, std::optional<std::string_view> text) {
  if (auto found = lookup(home, text, "XDG_DOWNLOAD_DIR"); found && landing_folder_allowed(home, *found)) return *found;
  std::string fallback(home);
  if (!fallback.ends_with('/')) fallback += '/';
  return fallback + "Downloads";
}

namespace {

// Whether `folder`, links followed as far as it exists, lies inside the home folder (links
// followed too) by the same rule as the text. Nothing is created.
bool resolves_inside_home(std::string_view home, const std::string& folder) {
  std::error_code ec;
  auto real_home = std::filesystem::canonical(std::string(home), ec);
  if (ec) return false;
  auto real_folder = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  return landing_folder_allowed(real_home.native(), real_folder.native());
}

// Creates the folder with its missing parents once it is known to resolve inside home, and checks
// it again once it exists (a folder, inside home, not home itself).
bool make_inside_home(std::string_view home, const std::string& folder) {
  if (!resolves_inside_home(home, folder)) return false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  struct stat f {}, h {};
  if (::stat(folder.c_str(), &f) != 0 || !S_ISDIR(f.st_mode)) return false;
  if (!resolves_inside_home(home, folder)) return false;
  // The same folder as home under another name (a bind mount, say).
  std::string home_path(home);
  return ::stat(home_path.c_str(), &h) != 0 || f.st_dev != h.st_dev || f.st_ino != h.st_ino;
}

}  // namespace

std::optional<std::string> make_landing_folder(std::string_view home, const std::string& folder) {
  if (make_inside_home(home, folder)) return folder;
  std::string fallback(home);
  if (!fallback.ends_with('/')) fallback += '/';
  fallback += "Downloads";
  if (fallback != folder && make_inside_home(home, fallback)) return fallback;
  return std::nullopt;
}

}  // namespace base::user_dirs
