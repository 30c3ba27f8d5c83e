#include "durable_file.hpp"

#include <base/fd.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::daemon::durable_file {

namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_retrying(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

int sync_folder(const std::filesystem::path& folder) {
  int fd = open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int r = fsync_retrying(fd);
  int e = r == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace

int replace(const std::filesystem::path& temporary, const std::filesystem::path& target, std::string_view content,
            mode_t mode) {
  int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  auto fail = [&](int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return e;
  };
  if (!base::write_all(fd, content)) return fail(errno ? errno : EIO);
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (fsync_retrying(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  return sync_folder(target.parent_path());
}

int read(const std::filesystem::path& path, std::string& out) {
  out.clear();
  int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  // Only a plain file is read: a folder, a FIFO or a device under that name is an error.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace korvane::daemon::durable_file
