// Test support: a client of "core.sock" that speaks the real frame codec with plain blocking
// calls, each read giving up after 5 s or the given time.
#pragma once

#include <korvane/daemon/answer.hpp>
#include <korvane/local_ipc/frame.hpp>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::daemon {

struct RawClient {
  explicit RawClient(const std::filesystem::path& path, time_t read_limit_seconds = 5) {
    // Close-on-exec, so that programs a test starts hold no copy of the connection.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{read_limit_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawClient() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void send(LocalIpcOperation op, std::string payload, uint8_t id = 1) {
    local_ipc::LocalIpcRequest r;
    r.request_id[0] = id;
    r.operation = op;
    r.payload.assign(payload.begin(), payload.end());
    auto bytes = local_ipc::encode_frame(r);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(::write(fd, bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
  }
  // The next frame, or none at the end of input.
  std::optional<local_ipc::LocalIpcFrame> read() {
    uint8_t prefix[4];
    if (!exact(prefix, 4)) return std::nullopt;
    size_t n = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
    base::Bytes frame(prefix, prefix + 4);
    frame.resize(4 + n);
    if (!exact(frame.data() + 4, n)) return std::nullopt;
    auto d = local_ipc::decode_frame(frame);
    if (!d) return std::nullopt;
    return *d;
  }
  local_ipc::LocalIpcResponse call(LocalIpcOperation op, std::string payload, uint8_t id = 1) {
    send(op, std::move(payload), id);
    for (;;) {
      auto f = read();
      if (!f) return local_ipc::LocalIpcResponse{{}, LocalIpcResponseError::internal, {}};
      if (auto* r = std::get_if<local_ipc::LocalIpcResponse>(&*f)) return *r;
    }
  }
  bool exact(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd = -1;
  bool ok = false;
};

}  // namespace korvane::daemon
