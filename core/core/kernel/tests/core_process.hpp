// A core run as a process of its own (the exchange_core program named by KERNEL_EXCHANGE_CORE),
// for the tests that kill a core with SIGKILL and start it again on the same store.
#pragma once

#include "../../../storage/tests/test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace korvane::kernel::testing {

// One core in a process of its own (the exchange_core program): commands go to its standard
// input, the events it reports come back a line each from its standard output. The program gets
// the store folder and then `options`; with a network namespace named (one `ip netns` made), the
// process runs in it.
class CoreProcess {
 public:
  explicit CoreProcess(std::string dir, std::vector<std::string> options = {}, std::string netns = "")
      : dir_(std::move(dir)), options_(std::move(options)), netns_(std::move(netns)) {}
  ~CoreProcess() { kill(); }

  void start() {
    std::string program = storage::testing::program_from_env("KERNEL_EXCHANGE_CORE");
    ASSERT_FALSE(program.empty());
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    std::vector<const char*> argv{program.c_str(), dir_.c_str()};
    for (const auto& o : options_) argv.push_back(o.c_str());
    argv.push_back(nullptr);
    const std::string ns_path = "/run/netns/" + netns_;
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      if (!netns_.empty()) {
        int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(126);
      }
      execv(program.c_str(), const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    partial_.clear();
    runs_ += 1;
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
      auto n = write(in_, l.data() + done, l.size() - done);
      if (n <= 0) return;  // the process has gone; its lines tell the rest
      done += size_t(n);
    }
  }

  // Takes what the process has written so far, waiting at most `wait` for the first bytes.
  void pump(std::chrono::milliseconds wait) {
    if (out_ < 0) return;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, int(wait.count())) <= 0) return;
    char buf[4096];
    for (;;) {
      auto n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      partial_.append(buf, size_t(n));
    }
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
      lines.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }

  bool seen(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  size_t count(const std::string& line) const { return size_t(std::count(lines.begin(), lines.end(), line)); }
  size_t index(const std::string& line) const {
    return size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind("error ", 0) == 0 || l.rfind("failed ", 0) == 0 || l == "lagged") out.push_back(l);
    return out;
  }

  // SIGKILL, as a crash or a power cut would end it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  // Waits for the process to end by itself (after `stopped`).
  bool wait_exit(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        pump(std::chrono::milliseconds(0));
        close_pipes();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      pump(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  pid_t pid() const { return pid_; }

  std::vector<std::string> lines;  // of every run, in order

 private:
  void reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    pump(std::chrono::milliseconds(0));
    close_pipes();
  }
  void close_pipes() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
  }

  std::string dir_;
  std::vector<std::string> options_;
  std::string netns_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string partial_;
  int runs_ = 0;
};

}  // namespace korvane::kernel::testing
