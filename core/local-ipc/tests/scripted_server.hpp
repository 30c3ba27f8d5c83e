// Test support: a scripted daemon on a Unix socket, speaking the real frame codec with plain
// blocking calls, and an asynchronous runtime on a thread of its own for the client under test.
#pragma once

#include <korvane/local_ipc/frame.hpp>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace ipc_test {

using namespace korvane::local_ipc;

// An io_context run by one thread; start() hands a coroutine to it and returns its future.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  template <class T>
  std::future<T> start(asio::awaitable<T> aw) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    asio::co_spawn(io_, [](asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        p->set_value();
      } else {
        p->set_value(co_await std::move(a));
      }
    }(std::move(aw), promise), asio::detached);
    return fut;
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return start(std::move(aw)).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Waits for a future with a generous limit, so that a hang fails the test instead of stalling it.
template <class T>
T get(std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out waiting for the client");
  return f.get();
}

inline void write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error("server write failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads exactly n bytes; false on the end of the stream or after `limit`.
inline bool read_exact(int fd, uint8_t* p, size_t n, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (n > 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One accepted client connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // The next frame the client wrote, none at the end of the stream or after `limit`.
  std::optional<LocalIpcFrame> read(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    uint8_t prefix[4];
    if (!read_exact(fd_, prefix, 4, limit)) return std::nullopt;
    size_t len = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
    base::Bytes frame(4 + len);
    std::memcpy(frame.data(), prefix, 4);
    if (!read_exact(fd_, frame.data() + 4, len, limit)) return std::nullopt;
    last_frame_ = frame;
    auto decoded = decode_frame(frame);
    if (!decoded) throw std::runtime_error("client wrote an undecodable frame");
    return std::move(decoded).value();
  }
  // The next request; fails the caller's expectations by throwing when something else came.
  LocalIpcRequest request(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto f = read(limit);
    if (!f || !std::holds_alternative<LocalIpcRequest>(*f)) throw std::runtime_error("expected a request");
    return std::get<LocalIpcRequest>(std::move(*f));
  }
  // The bytes of the frame read last, length prefix included.
  const base::Bytes& last_frame() const { return last_frame_; }
  void send_raw(const base::Bytes& bytes) { write_all(fd_, bytes.data(), bytes.size()); }
  void send(const LocalIpcFrame& frame) {
    auto bytes = encode_frame(frame);
    if (!bytes) throw std::runtime_error("frame does not encode");
    send_raw(bytes.value());
  }
  void answer(const LocalIpcRequest& req, LocalIpcResponseError error = LocalIpcResponseError::ok,
              base::Bytes payload = {}) {
    send(LocalIpcResponse{req.request_id, error, std::move(payload)});
  }
  void event(uint64_t sequence, LocalIpcEventKind kind, std::string_view payload) {
    send(LocalIpcEvent{sequence, kind, base::Bytes(payload.begin(), payload.end())});
  }
  // Reads the handshake and accepts it.
  LocalIpcRequest accept_handshake() {
    auto req = request();
    if (req.operation != operation::subscribe_events) throw std::runtime_error("handshake is not operation 2");
    answer(req);
    return req;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  base::Bytes last_frame_;
  int fd_;
};

// A listening Unix socket.
class Server {
 public:
  explicit Server(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 256) != 0)
      throw std::runtime_error("server cannot listen on " + path_);
  }
  ~Server() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  Peer accept(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) throw std::runtime_error("no client came");
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) throw std::runtime_error("accept failed");
    return Peer(c);
  }
  // True when a client is waiting to be accepted within `limit`.
  bool pending(std::chrono::milliseconds limit) {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace ipc_test
