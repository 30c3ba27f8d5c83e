// A js-libp2p process from tests/peers/p2p/relay.mjs started inside a network namespace, spoken
// to with JSON lines: commands on its stdin, answers and events read by a thread of its own.
// The process is killed when the object goes.
#pragma once

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace p2p::nat_test {

class JsNode {
 public:
  JsNode(const std::string& ns, const nlohmann::json& options) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(90);
      dup2(out[1], 1);
      dup2(in[0], 0);  // the script stops when this pipe closes
      close(out[0]);
      close(in[1]);
      if (chdir(KORVANE_PEERS_DIR) != 0) _exit(126);
      std::string arg = options.dump();
      execl(KORVANE_NODE, "node", "--import", "./p2p/polyfill.mjs", "p2p/relay.mjs", arg.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    reader_ = std::thread([this] { read_lines(); });
    if (auto r = wait_event("ready", std::chrono::seconds(20))) {
      peer_ = (*r)["peer"].get<std::string>();
      for (const auto& a : (*r)["addrs"]) addrs_.push_back(a.get<std::string>());
    }
  }
  ~JsNode() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }
  JsNode(const JsNode&) = delete;
  JsNode& operator=(const JsNode&) = delete;

  bool ok() const { return !peer_.empty(); }
  const std::string& peer() const { return peer_; }
  const std::vector<std::string>& addrs() const { return addrs_; }

  // The first event of that name not taken yet.
  std::optional<nlohmann::json> wait_event(const std::string& name, std::chrono::milliseconds limit) {
    return wait([&](const nlohmann::json& j) { return j.value("event", "") == name; }, limit);
  }
  // Sends a command and waits for its answer.
  std::optional<nlohmann::json> call(nlohmann::json cmd, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    int id = next_id_++;
    cmd["id"] = id;
    std::string line = cmd.dump() + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    return wait([&](const nlohmann::json& j) { return j.contains("id") && j["id"] == id; }, limit);
  }

 private:
  template <class Pred>
  std::optional<nlohmann::json> wait(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (pred(*it)) {
          auto j = *it;
          lines_.erase(it);
          return j;
        }
      }
      if (closed_ || cv_.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
    }
  }

  void read_lines() {
    std::string line;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        auto j = nlohmann::json::parse(line, nullptr, false);
        line.clear();
        if (!j.is_object()) continue;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
  bool closed_ = false;
  int next_id_ = 1;
  std::string peer_;
  std::vector<std::string> addrs_;
};

}  // namespace p2p::nat_test
