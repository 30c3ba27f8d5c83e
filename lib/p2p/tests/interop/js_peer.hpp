// A js-libp2p reference node (tests/peers/p2p/peer.mjs) in a child process, spoken to with JSON
// lines over pipes that the test's io_context reads.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <istream>
#include <string>

#include "../host_fixture.hpp"

namespace p2p::test {

using nlohmann::json;

class JsPeer {
 public:
  JsPeer(asio::io_context& io, const json& options, const char* script = "p2p/peer.mjs") : io_(io), out_(io) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      if (chdir(KORVANE_PEERS_DIR) != 0) _exit(126);
      std::string arg = options.dump();
      execl(KORVANE_NODE, "node", "--import", "./p2p/polyfill.mjs", script, arg.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_fd_ = to_child[1];
    out_.assign(from_child[0]);
    read_next();
    bool ready = run_until(io_, [&] { return find_event("ready") != nullptr; }, std::chrono::milliseconds(20000));
    EXPECT_TRUE(ready) << "js peer did not start";
    if (ready) {
      const json* r = find_event("ready");
      peer_id_ = (*r)["peer"].get<std::string>();
      if (!(*r)["addrs"].empty()) addr_ = (*r)["addrs"][0].get<std::string>();
    }
  }

  ~JsPeer() {
    if (in_fd_ >= 0) close(in_fd_);
    asio::error_code ec;
    out_.close(ec);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  const std::string& peer_id() const { return peer_id_; }
  const std::string& address() const { return addr_; }

  // Sends a command and waits for its answer.
  json call(json cmd, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    int id = ++next_id_;
    cmd["id"] = id;
    std::string line = cmd.dump() + "\n";
    EXPECT_EQ(write(in_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    json result;
    bool found = false;
    bool got = run_until(io_, [&] {
      if (found) return true;
      for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (it->contains("id") && (*it)["id"] == id) {
          result = *it;
          lines_.erase(it);
          found = true;
          return true;
        }
      return false;
    }, limit);
    EXPECT_TRUE(got) << "no answer to " << cmd.dump();
    return result;
  }

  // Sends a command without waiting for its answer.
  void send(json cmd) {
    cmd["id"] = ++next_id_;
    std::string line = cmd.dump() + "\n";
    EXPECT_EQ(write(in_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The first event of this kind (and, when given, matching pred), or null.
  const json* find_event(const std::string& kind, std::function<bool(const json&)> pred = {}) const {
    for (auto& l : lines_)
      if (l.value("event", "") == kind && (!pred || pred(l))) return &l;
    return nullptr;
  }
  size_t count_events(const std::string& kind) const {
    size_t n = 0;
    for (auto& l : lines_)
      if (l.value("event", "") == kind) ++n;
    return n;
  }
  bool wait_event(const std::string& kind, std::function<bool(const json&)> pred = {},
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return run_until(io_, [&] { return find_event(kind, pred) != nullptr; }, limit);
  }

 private:
  void read_next() {
    asio::async_read_until(out_, buf_, '\n', [this](const asio::error_code& ec, size_t) {
      if (ec) return;
      std::istream is(&buf_);
      std::string line;
      std::getline(is, line);
      auto j = json::parse(line, nullptr, false);
      if (getenv("JS_DEBUG")) fprintf(stderr, "js> %s\n", line.c_str());
      if (!j.is_discarded()) lines_.push_back(std::move(j));
      read_next();
    });
  }

  asio::io_context& io_;
  asio::posix::stream_descriptor out_;
  asio::streambuf buf_;
  int in_fd_ = -1;
  pid_t pid_ = -1;
  int next_id_ = 0;
  std::deque<json> lines_;
  std::string peer_id_;
  std::string addr_;
};

}  // namespace p2p::test
