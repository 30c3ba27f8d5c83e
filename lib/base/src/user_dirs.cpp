#include <base/user_dirs.hpp>

#include <base/text.hpp>
#include <base/white_space.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

namespace fs = std::filesystem;

// Whether the existing folder `real` (links followed) is home, or one of the folders above it,
// under any name: compared by device and inode, so a bind mount of one is caught as well.
bool home_or_above(const fs::path& real_home, const struct stat& folder) {
  for (fs::path p = real_home;; p = p.parent_path()) {
    struct stat a {};
    if (::stat(p.c_str(), &a) == 0 && a.st_dev == folder.st_dev && a.st_ino == folder.st_ino) return true;
    if (p == p.parent_path()) return false;
  }
}

// Whether `folder`, links followed, is a directory this user may make entries in, with its device
// and inode in `st`. Judged as the kernel judges this process's writes (effective ids, groups,
// ACLs, a read-only mount, the server on NFS) rather than by its owner: a drive mounted without an
// owner option is root's and mode 1777, and NFS id mapping may show a home's folders as nobody's.
// All of it is read from one open folder, so a link replaced meanwhile cannot make the access
// test and the device and inode describe two folders.
bool writable_folder(const std::string& folder, struct stat& st) {
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
  ::close(fd);
  return ok;
}

// Whether received files may land in the existing `folder`: links followed, it is a directory this
// user may write into that is neither home nor above it. Where it lies does not matter: a
// downloads folder linked to another disk serves as well as one inside home.
bool may_land_in(const fs::path& real_home, const std::string& folder) {
  struct stat f {};
  if (!writable_folder(folder, f)) return false;
  return !home_or_above(real_home, f);
}

// Whether the missing part of `folder` may be made: the deepest folder of it that exists (links
// followed) is one this user may write into, and is home itself or not above home. So "Downloads"
// is made in home, or inside a folder the user may write on another disk, but nothing is made in
// a folder the user may not write, nor beside home through a link that climbs out of it.
bool may_make(const fs::path& real_home, const std::string& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  fs::path existing = resolved;
  struct stat e {};
  while (::stat(existing.c_str(), &e) != 0) {
    if (errno != ENOENT || existing == existing.parent_path()) return false;
    existing = existing.parent_path();
  }
  if (!writable_folder(existing.string(), e)) return false;
  struct stat h {};
  if (::stat(real_home.c_str(), &h) == 0 && h.st_dev == e.st_dev && h.st_ino == e.st_ino) return true;
  return !home_or_above(real_home, e);
}

// Makes the folder with its missing parents where that is allowed, and checks it once it exists.
bool make_landing(std::string_view home, const std::string& folder) {
  std::error_code ec;
  auto real_home = fs::canonical(std::string(home), ec);
  if (ec) {
    // A home folder that does not exist yet is made along with the folder, and the folder is
    // then judged as any other.
    if (fs::exists(fs::symlink_status(std::string(home)))) return false;
    fs::create_directories(folder, ec);
    if (ec) return false;
    real_home = fs::canonical(std::string(home), ec);
    if (ec) return false;
    return may_land_in(real_home, folder);
  }
  struct stat f {};
  if (::stat(folder.c_str(), &f) != 0) {
    if (errno != ENOENT || !may_make(real_home, folder)) return false;
    fs::create_directories(folder, ec);
    if (ec) return false;
  }
  return may_land_in(real_home, folder);
}

}  // namespace

std::optional<std::string> make_landing_folder(std::string_view home, const std::string& folder) {
  if (make_landing(home, folder)) return folder;
  std::string fallback(home);
  if (!fallback.ends_with('/')) fallback += '/';
  fallback += "Downloads";
  if (fallback != folder && make_landing(home, fallback)) return fallback;
  return std::nullopt;
}

}  // namespace base::user_dirs
