// Reads a whole file without blocking on a FIFO or a device at the open.
#pragma once

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>

namespace korvane::coding {

// The file's bytes, or nullopt when it cannot be read or holds more than `limit` bytes.
inline std::optional<std::string> read_file(const char* path,
                                            size_t limit = std::numeric_limits<size_t>::max()) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace korvane::coding
