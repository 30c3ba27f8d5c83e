// A python-dbusmock stand-in started on the private system bus for one test, loaded from a
// template file under tests/integration/, with its call log in a temporary file.
#pragma once

#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace bt_test {

class Mock {
 public:
  Mock(const std::string& template_file, const std::string& bus_name) {
    char log_template[] = "/tmp/korvane-mock-XXXXXX";
    int fd = mkstemp(log_template);
    if (fd >= 0) close(fd);
    log_path_ = log_template;
    std::string tpl = std::string(KORVANE_TEST_TEMPLATES) + "/" + template_file;
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", tpl.c_str(), "-l",
                          log_path_.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Wait until it owns its name.
    std::string cmd = "dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:" + bus_name + " 2>/dev/null | grep -q 'boolean true'";
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (std::system(cmd.c_str()) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Mock() { stop(); std::remove(log_path_.c_str()); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool ready() const { return ready_; }
  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string log_path_;
};

// Runs a shell command; its standard output and exit status.
inline std::pair<std::string, int> shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace bt_test
