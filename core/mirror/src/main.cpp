// korvane-mirror: shows one mirrored phone screen in a window and controls the phone from it.
// The daemon's mirror socket path is the only argument; the session's ticket, 64 hexadecimal
// characters, comes on the first line of standard input.
#include "sdl_window.hpp"

#include <korvane/daemon/crash_record.hpp>
#include <korvane/mirror/incoming.hpp>
#include <korvane/mirror/session.hpp>
#include <korvane/mirror/socket.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The bytes up to and including the first line feed, or to the end of input; none on a read
// error or a line far longer than any ticket.
std::optional<std::string> read_line() {
  std::string line;
  char c;
  while (line.size() < 4096) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return line;
    line.push_back(c);
    if (c == '\n') return line;
  }
  return std::nullopt;
}

int mirror_main(int argc, char** argv) {
  using namespace korvane::mirror;
  korvane::daemon::install_panic_hook("korvane-mirror");
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (argc < 2) {
    say("korvane-mirror: started without a socket");
    return 2;
  }
  std::string path = argv[1];
  auto line = read_line();
  std::optional<Ticket> ticket = line ? parse_ticket_line(*line) : std::nullopt;
  if (!ticket) {
    say("korvane-mirror: no ticket on standard input");
    return 2;
  }
  SessionOptions options;
  options.report = std::getenv("KORVANE_MIRROR_REPORT") != nullptr;
  if (const char* home = std::getenv("HOME")) options.home = home;
  options.print = say;
  options.open_folder = open_folder;
  SdlSystem sdl;
  SessionResult result = run_mirror_session(path, *ticket, sdl, options);
  if (auto* reason = std::get_if<MirrorEndReason>(&result)) {
    say("korvane-mirror: ended: " + std::string(end_reason_text(*reason)));
    return 0;
  }
  say("korvane-mirror: " + std::get<std::string>(result));
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return mirror_main(argc, argv); }
