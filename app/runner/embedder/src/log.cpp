/*
 * Joins the fields into one escaped line and appends it with a single write. The file is opened
 * anew for each event, so no state is kept between calls.
 */
#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace embedder {

namespace {

void append_escaped(std::string& out, const std::string& field) {
  // Unsigned, so bytes from 0x80 up, as in UTF-8 text, do not compare as negative and get escaped.
  for (unsigned char c : field) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      // Room for four characters and the terminator: a tab becomes \x09.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

void log_event(std::initializer_list<std::string> fields) {
  const char* path = std::getenv("KORVANE_EMBEDDER_LOG");
  if (path == nullptr || *path == '\0') return;
  std::string line = std::to_string(getpid());
  for (const auto& f : fields) {
    line += '\t';
    append_escaped(line, f);
  }
  line += '\n';
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: with O_APPEND the lines of several processes never interleave.
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

}  // namespace embedder
