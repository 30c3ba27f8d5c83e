/*
 * Finds the daemon's directories from the environment, guards the core's data directory with a
 * lock file, and reads the battery state from sysfs. runtime_dirs only computes paths; core_lock
 * and create_private_dir create directories and restrict them to their owner. The CoreLock that
 * core_lock returns holds the lock for as long as it lives.
 */
#include <korvane/daemon/paths.hpp>

#include <base/text.hpp>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::daemon {
namespace fs = std::filesystem;

namespace {

// A relative path is treated like an unset variable, so the result does not depend on the working
// directory.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

bool chmod_retrying(const fs::path& p, mode_t mode) {
  int r;
  do r = ::chmod(p.c_str(), mode);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad() || !base::utf8_valid(s.str())) return std::nullopt;
  return s.str();
}

}  // namespace

std::string_view error_text(DaemonPathsError e) {
  return e == DaemonPathsError::runtime_unavailable ? "daemon runtime directory is unavailable"
                                                     : "daemon data directory is unavailable";
}

std::string_view error_text(CoreOwnershipError e) {
  switch (e) {
    case CoreOwnershipError::directory_rejected: return "core data directory rejected";
    case CoreOwnershipError::file_rejected: return "core ownership file rejected";
    case CoreOwnershipError::already_owned: return "encrypted core is already owned";
    case CoreOwnershipError::setup_failed: return "core ownership setup failed";
  }
  return "core ownership setup failed";
}

// Creates nothing. With XDG_DATA_HOME=/data the data directory is /data/korvane; without it,
// HOME=/home/u gives /home/u/.local/share/korvane.
base::Result<DaemonPaths, DaemonPathsError> runtime_dirs() {
  auto runtime = absolute_env("XDG_RUNTIME_DIR");
  if (!runtime) return base::unexpected(DaemonPathsError::runtime_unavailable);
  fs::path data_home;
  if (auto d = absolute_env("XDG_DATA_HOME")) data_home = *d;
  else if (auto h = absolute_env("HOME")) data_home = fs::path(*h) / ".local/share";
  else return base::unexpected(DaemonPathsError::data_unavailable);
  return DaemonPaths{*runtime, data_home / "korvane"};
}

CoreLock::~CoreLock() {
  // A negative descriptor means that this object holds no lock. The lock file itself stays on
  // disk.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// Checks the directory first, then the file in it, and takes the lock last. Each failure after the
// open closes the descriptor; on success it passes to the CoreLock.
base::Result<CoreLock, CoreOwnershipError> core_lock(const fs::path& dir, uid_t uid) {
  using Err = CoreOwnershipError;
  if (dir.empty() || !dir.is_absolute()) return base::unexpected(Err::directory_rejected);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the directory fails the S_ISDIR
  // check below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::unexpected(Err::setup_failed);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || ::lstat(dir.c_str(), &st) != 0) return base::unexpected(Err::setup_failed);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return base::unexpected(Err::directory_rejected);
  if (!chmod_retrying(dir, 0700)) return base::unexpected(Err::setup_failed);

  fs::path file = dir / ".korvane-core.lock";
  // O_NOFOLLOW makes the open fail with ELOOP if the file is a symbolic link, and O_CLOEXEC keeps
  // the descriptor, and so the lock, out of programs started later.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::unexpected(errno == ELOOP ? Err::file_rejected : Err::setup_failed);
  struct stat fst {};
  if (::fstat(fd, &fst) != 0) {
    ::close(fd);
    return base::unexpected(Err::setup_failed);
  }
  // An existing file with other permissions, say 0644, is refused and not repaired.
  if (!S_ISREG(fst.st_mode) || (fst.st_mode & 07777) != 0600 || fst.st_uid != uid) {
    ::close(fd);
    return base::unexpected(Err::file_rejected);
  }
  // LOCK_NB returns at once when another holder exists. The lock belongs to this open of the file,
  // so a second core_lock in the same process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    ::close(fd);
    return base::unexpected(e == EWOULDBLOCK ? Err::already_owned : Err::setup_failed);
  }
  return CoreLock(file, fd);
}

base::Result<void, PrivateDirError> create_private_dir(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  // The chmod also applies to a directory that already existed.
  if (ec || !chmod_retrying(directory, 0700)) return base::unexpected(PrivateDirError{});
  return {};
}

// Returns the first battery with a usable capacity, in whatever order the directory lists them.
// Entries of another type or with unreadable values are skipped.
std::optional<BatteryState> read_battery(const fs::path& root) {
  fs::path supplies = root / "sys/class/power_supply";
  std::error_code ec;
  fs::directory_iterator it(supplies, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path entry = it->path();
    auto type = read_text(entry / "type");
    if (!type || trim(*type) != "Battery") continue;
    auto capacity = read_text(entry / "capacity");
    if (!capacity) continue;
    std::string_view c = trim(*capacity);
    if (!c.empty() && c[0] == '+') c.remove_prefix(1);
    if (c.empty()) continue;
    unsigned value = 0;
    bool digits = true;
    for (char ch : c) {
      // The limit is tested before multiplying, so a long number cannot overflow: "99999" reaches
      // 999 after three digits and the fourth marks it invalid.
      if (ch < '0' || ch > '9' || value > 255) digits = false;
      else value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    // 100 is accepted; "101" parses but skips the entry.
    if (!digits || value > 100) continue;
    auto status = read_text(entry / "status");
    // A missing or unreadable status counts as not charging.
    bool charging = status && trim(*status) == "Charging";
    return BatteryState{static_cast<uint8_t>(value), charging};
  }
  return std::nullopt;
}

}  // namespace korvane::daemon
