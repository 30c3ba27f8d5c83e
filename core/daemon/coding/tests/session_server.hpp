// A small session server for the host tests: one listening socket in the sessions folder that
// speaks the coding wire with the connection the daemon makes, from the test's own thread.
#pragma once

#include <korvane/coding-tools/wire.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::daemon::testing {

class SessionServer {
 public:
  explicit SessionServer(const std::filesystem::path& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
      ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
  }
  ~SessionServer() {
    close_connection();
    if (listener_ >= 0) ::close(listener_);
  }
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Takes the daemon's connection; false when none came within the limit.
  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    close_connection();
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    buffer_.clear();
    return conn_ >= 0;
  }
  // Accepts and checks that the daemon's first frame is its Hello.
  bool accept_daemon(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!accept(limit)) return false;
    auto hello = next();
    if (!hello || !(*hello == coding::WireMessage(coding::Hello{coding::Role::daemon, 1}))) {
      ADD_FAILURE() << "the first frame is not the daemon's Hello";
      return false;
    }
    return true;
  }

  void send(const coding::WireMessage& message) { send_raw(coding::encode_wire_message(message)); }
  void send_raw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // The next message the daemon sent, or none within the limit or at the end of the connection.
  std::optional<coding::WireMessage> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto decoded = coding::decode_wire_message(buffer_);
      if (auto* m = std::get_if<coding::WireMessage>(&decoded)) return *m;
      if (std::holds_alternative<coding::WireError>(decoded)) return std::nullopt;
      if (!read_some(deadline)) return std::nullopt;
    }
  }
  // True when the daemon closed the connection within the limit (what it sent is dropped).
  bool closed_by_daemon(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(deadline)) buffer_.clear();
    return eof_;
  }
  void close_connection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  int connection() const { return conn_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    eof_ = false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[65536];
    ssize_t n = ::recv(conn_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  std::filesystem::path path_;
  int listener_ = -1;
  int conn_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace korvane::daemon::testing
