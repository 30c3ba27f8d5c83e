/*
 * Reads and writes whole buffers over raw descriptors, retrying calls that a signal interrupts,
 * and sorts accept errors into transient ones and the rest.
 */
#include <base/fd.hpp>

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

namespace base {

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> read_file(const char* path, size_t limit) {
  // O_NONBLOCK keeps open from waiting for a writer when the path names a FIFO.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Checked before appending, so exactly limit bytes are returned and one more gives nullopt
    // rather than a truncated prefix.
    if (n < 0 || out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool transient_accept_error(int err) {
  switch (err) {
    case ECONNRESET: case ECONNABORTED: case EAGAIN: case EINTR: case ENOMEM:
    case ENFILE: case EMFILE: case EPROTO: case ENOBUFS:
      return true;
    default:
      return false;
  }
}

}  // namespace base
