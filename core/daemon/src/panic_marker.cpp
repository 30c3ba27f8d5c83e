/*
 * Keeps a marker file that counts as present only when its content is exactly kContent. read tells
 * present, absent and invalid apart; write relies on it to leave an existing marker alone, and
 * otherwise puts a new one in place through a temporary file and a rename. write and remove sync
 * the directory after changing it, so the change survives a crash.
 */
#include <korvane/daemon/panic_marker.hpp>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::daemon::panic_marker {
namespace fs = std::filesystem;

namespace {

base::Result<void, PanicMarkerError> io() { return base::unexpected(PanicMarkerError::io); }

// A rename or unlink changes the directory, not the file, so the directory needs its own fsync.
bool sync_directory(const fs::path& dir) {
  int fd;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  ::close(fd);
  return r == 0;
}

}  // namespace

base::Result<bool, PanicMarkerError> read(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file or parent is the normal "no marker" answer; other failures are errors.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return base::unexpected(PanicMarkerError::io);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::unexpected(PanicMarkerError::io);
  std::string content;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::unexpected(PanicMarkerError::io);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > kContent.size()) break;  // already too long to be the marker
  }
  ::close(fd);
  if (content == kContent) return true;
  return base::unexpected(PanicMarkerError::invalid_marker);
}

base::Result<void, PanicMarkerError> write(const fs::path& path) {
  auto present = read(path);
  // A file with other content makes write fail; it is not overwritten.
  if (!present) return base::unexpected(present.error());
  if (*present) return {};
  if (!path.has_parent_path()) return io();
  fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io();
  // In the same directory as the marker, because rename cannot cross file systems.
  fs::path temporary = dir / kTemporaryName;
  int fd;
  do fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return io();
  size_t done = 0;
  // One call may write fewer bytes than asked, so the loop continues from `done`.
  while (done < kContent.size()) {
    ssize_t n = ::write(fd, kContent.data() + done, kContent.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return io();
    }
    done += static_cast<size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave the marker's name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return io();
  }
  if (::close(fd) != 0) return io();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return io();
  if (!sync_directory(dir)) return io();
  return {};
}

base::Result<void, PanicMarkerError> remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // Removing an absent marker succeeds, so remove can be repeated.
    if (errno == ENOENT) return {};
    return io();
  }
  if (!path.has_parent_path() || !sync_directory(path.parent_path())) return io();
  return {};
}

}  // namespace korvane::daemon::panic_marker
