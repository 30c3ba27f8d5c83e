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
#include <vector>

extern char** environ;

namespace bt_test {

class Mock {
 public:
  Mock(const std::string& template_file, const std::string& bus_name)
      : Mock(std::string(KORVANE_TEST_TEMPLATES) + "/" + template_file, bus_name, true, "") {}
  // A template by path or by dbusmock's own name, on the system or the session bus, with its
  // parameters as JSON (empty for none).
  Mock(const std::string& tpl, const std::string& bus_name, bool system, const std::string& parameters) {
    char log_template[] = "/tmp/korvane-mock-XXXXXX";
    int fd = mkstemp(log_template);
    if (fd >= 0) close(fd);
    log_path_ = log_template;
    std::vector<const char*> argv = {"/usr/bin/python3", "-m", "dbusmock", system ? "--system" : "--session",
                                     "-t", tpl.c_str(), "-l", log_path_.c_str()};
    if (!parameters.empty()) {
      argv.push_back("-p");
      argv.push_back(parameters.c_str());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Wait until it owns its name.
    std::string cmd = std::string("dbus-send ") + (system ? "--system" : "--session") +
                      " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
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
