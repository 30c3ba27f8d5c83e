// A ts-mls member (tests/peers/mls/tsmls_peer.mjs) in a child process, spoken to with one JSON
// object per line over pipes; each call blocks until its answer arrives.
#pragma once

#include <mls/codec.hpp>
#include <mls/messages.hpp>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace mls_interop {

using nlohmann::json;

// Starts a ts-mls driver as a child process and exchanges JSON lines with it, with helpers that
// carry binary values and MLS messages as hex. A call writes one numbered command to the child's
// input, then reads its output until a line with the same number arrives or the time limit passes.
// Bytes read beyond that line stay buffered for the next call, so calls on one peer must not
// overlap. Driver trouble comes back as an answer with ok=false, while bad hex or undecodable
// messages throw.
inline std::string to_hex(mls::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Two digits make one byte, high half first: "4F" gives 4 << 4 | 15 = 79. Either letter case is
// accepted, and an empty string gives empty bytes.
inline mls::Bytes from_hex(const std::string& s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit");
  };
  if (s.size() % 2) throw std::runtime_error("odd hex length");
  mls::Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
  return out;
}

inline mls::Bytes from_hex(const json& j) { return from_hex(j.get<std::string>()); }

// An encoded MLSMessage as hex, and back (throws on bytes that do not decode).
inline std::string message_hex(const mls::MlsMessage& m) {
  auto b = mls::encode_to_bytes(m);
  if (!b) throw std::runtime_error("encode failed");
  return to_hex(*b);
}

inline mls::MlsMessage message_of(const json& j) {
  auto m = mls::decode_from_bytes<mls::MlsMessage>(from_hex(j));
  if (!m) throw std::runtime_error("not an MLSMessage: " + m.error().message());
  return *m;
}

class TsMlsPeer {
 public:
  TsMlsPeer() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[0]);
      // The child must drop its own copy of the write end, or its input would never reach end of
      // file when the parent closes.
      close(to_child[1]);
      close(from_child[0]);
      close(from_child[1]);
      if (chdir(KORVANE_PEERS_DIR) != 0) _exit(126);
      execl(KORVANE_NODE, "node", "mls/tsmls_peer.mjs", nullptr);
      // _exit skips the exit handlers and stream buffers inherited from the test program, which
      // belong to the parent.
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_fd_ = to_child[1];
    out_fd_ = from_child[0];
  }

  // A copy would close the same descriptors and wait for the same child twice.
  TsMlsPeer(const TsMlsPeer&) = delete;
  TsMlsPeer& operator=(const TsMlsPeer&) = delete;

  ~TsMlsPeer() {
    close(in_fd_);  // the driver ends when its input does
    close(out_fd_);
    // Waits up to 100 times 20 ms, about two seconds, before killing; the last waitpid collects
    // the killed child so it does not linger as a zombie.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // Sends a command and returns its answer; a dead or silent driver gives ok=false.
  json call(json cmd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int id = ++next_id_;
    cmd["id"] = id;
    std::string line = cmd.dump() + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t n = write(in_fd_, line.data() + done, line.size() - done);
      if (n <= 0) return {{"ok", false}, {"error", "driver input closed"}};
      done += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Looks in the buffer before polling, since one read may have brought several lines.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        json j = json::parse(answer, nullptr, false);
        if (j.is_discarded()) return {{"ok", false}, {"error", "unreadable answer: " + answer}};
        // An answer with another number, such as a late one to a call that had timed out, is
        // dropped and the search goes on.
        if (j.value("id", -1) == id) return j;
        continue;
      }
      // Rounding up keeps a remainder such as 0.4 ms as a 1 ms wait instead of an early timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {{"ok", false}, {"error", "no answer in time"}};
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) return {{"ok", false}, {"error", "driver exited"}};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int next_id_ = 0;
  std::string buffer_;
};

}  // namespace mls_interop
