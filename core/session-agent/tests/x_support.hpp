// Test support: a private Xvfb per fixture, and running X clients (xclip, the python owner).
#pragma once

#include <base/bytes.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace x_test {

// A started process with optional pipes to its stdin and from its stdout.
class Process {
 public:
  Process(const std::vector<std::string>& argv, bool pipe_stdin, bool pipe_stdout) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pipe_stdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_stdin) {
      ::close(in[0]);
      in_ = in[1];
    }
    if (pipe_stdout) {
      ::close(out[1]);
      out_ = out[0];
    }
  }
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)) {}
  ~Process() {
    close_stdin();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void write_stdin(const base::Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::write(in_, b.data() + off, b.size() - off);
      if (n <= 0) throw std::runtime_error("write to child");
      off += static_cast<size_t>(n);
    }
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Reads one line from stdout within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  // All of stdout until the end, and the exit status.
  std::pair<base::Bytes, int> finish(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    base::Bytes all;
    auto end = std::chrono::steady_clock::now() + limit;
    uint8_t buf[65536];
    while (out_ >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
    }
    int status = 0;
    // A child that is still running after the limit is killed, so that a hang fails the test
    // instead of stalling it.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return {all, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  pid_t pid() const { return pid_; }
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// A private X server; DISPLAY is set to it for the test's lifetime.
class Xvfb {
 public:
  // Each server gets a display number of its own chosen from the process id, so that test
  // programs running side by side never meet on one number; a taken number is skipped.
  explicit Xvfb(bool xfixes = true) {
    static int counter = 0;
    for (int attempt = 0; attempt < 50 && display_.empty(); ++attempt) {
      int n = 100 + static_cast<int>((::getpid() * 37 + (counter++) * 11) % 3000);
      start(n, xfixes);
    }
    if (display_.empty()) throw std::runtime_error("Xvfb did not start");
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  void start(int n, bool xfixes) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"Xvfb", ":" + std::to_string(n), "-displayfd", std::to_string(fds[1]),
                                     "-nolisten", "tcp", "-noreset", "-screen", "0", "64x64x24"};
    if (!xfixes) {
      argv.push_back("-extension");
      argv.push_back("XFIXES");
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execvp("Xvfb", args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
      kill();
      return;
    }
    display_ = ":" + number;
  }
  ~Xvfb() { kill(); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

inline std::string hex(const base::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// A PNG-looking byte string of `n` bytes (the signature, then a pattern).
inline base::Bytes png_bytes(size_t n) {
  base::Bytes b(n);
  const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (size_t i = 0; i < n; ++i) b[i] = i < 8 ? sig[i] : static_cast<uint8_t>((i * 131) >> 3);
  return b;
}

inline void write_file(const std::string& path, const base::Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace x_test
