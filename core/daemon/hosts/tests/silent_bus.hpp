// Session buses that take a connection and never answer it, for the tests of what a notification
// sent toward one holds up: a listening Unix socket whose accepted connections are held open
// without a byte written, and a real dbus-daemon stopped with SIGSTOP. The address a client is
// given can name a symbolic link, which the test points at one bus or another while the client runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace silent_bus {

namespace fs = std::filesystem;

// The socket path of a "unix:path=..." address (up to its first "," or ";"); empty for others.
inline std::string address_path(const std::string& address) {
  constexpr std::string_view prefix = "unix:path=";
  if (address.compare(0, prefix.size(), prefix) != 0) return "";
  return address.substr(prefix.size(), address.find_first_of(",;") - prefix.size());
}

// Makes `link` a symbolic link to `target` in one step (a new link renamed over the old).
inline void point(const fs::path& link, const fs::path& target) {
  fs::path fresh = link;
  fresh += ".new";
  fs::remove(fresh);
  fs::create_symlink(target, fresh);
  fs::rename(fresh, link);
}

// Whether a stream connection to the Unix socket at `path` is taken (accepted or queued).
inline bool connectable(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The connections queued at the listening Unix socket at `path` and never accepted, read from the
// kernel's table of this network namespace (each is listed with the listener's path, without the
// listener's flag).
inline size_t queued_connections(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the heading
  size_t n = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t b = line.find_first_not_of(' ', pos);
      if (b == std::string::npos) break;
      size_t e = line.find(' ', b);
      f.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      pos = e == std::string::npos ? line.size() : e;
    }
    // Num RefCount Protocol Flags Type St Inode Path; the listener's flags hold 0x10000.
    if (f.size() < 8 || f[7] != path) continue;
    if ((std::stoul(f[3], nullptr, 16) & 0x10000u) == 0) ++n;
  }
  return n;
}

// A Unix socket at `path` that accepts every connection and never writes a byte.
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    fs::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ready_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    if (!ready_) return;
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 && errno == EINTR) continue;
        if (c < 0) return;  // shut down
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~Listener() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    if (fd_ >= 0) ::close(fd_);
    for (int c : held_) ::close(c);
    fs::remove(path_);
  }
  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }
  size_t accepted() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ready_ = false;
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<int> held_;
};

// A dbus-daemon of the session type listening at `path`, stopped with SIGSTOP once it takes
// connections; let go on and ended when this goes.
class StoppedDaemon {
 public:
  explicit StoppedDaemon(std::string path) : path_(std::move(path)) {
    fs::remove(path_);
    std::string address = "--address=unix:path=" + path_;
    const char* argv[] = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 250 && pid_ > 0; ++i) {
      if (connectable(path_)) {
        ready_ = ::kill(pid_, SIGSTOP) == 0;
        // Connections it had accepted are listed with its path as well; count from here.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        before_ = queued_connections(path_);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~StoppedDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    fs::remove(path_);
  }
  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }
  // The connections made to it since it was stopped.
  size_t waiting() const { return queued_connections(path_) - before_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
  bool ready_ = false;
  size_t before_ = 0;
};

}  // namespace silent_bus
