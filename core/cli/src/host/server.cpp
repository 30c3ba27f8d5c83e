#include "server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::cli::host {

using namespace coding;

namespace {

constexpr auto kGreeting = std::chrono::seconds(2);

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // "pid (comm) S ppid ..."; the name may hold blanks and parentheses.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  size_t p = text.find(' ', close + 2);
  if (p == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::strtol(text.c_str() + p + 1, nullptr, 10));
}

// Whether the number names a live process, whether or not this user may read it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The children of every thread of the process, as the kernel lists them; none when the lists
// cannot be read.
std::optional<std::vector<pid_t>> children_of(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return std::nullopt;
  std::vector<pid_t> out;
  bool read_any = false;
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "children");
    if (!in) continue;
    read_any = true;
    long child;
    while (in >> child) out.push_back(static_cast<pid_t>(child));
  }
  if (!read_any) return std::nullopt;
  return out;
}

// Whether `pid` is among this process's descendants, found from here downwards; none when the
// kernel does not list children, or when a live descendant cannot be read, since `pid` may lie
// below it. While this process is a child subreaper every live process of the tool's tree lies
// below it, so a tree that can be read whole answers for certain.
std::optional<bool> below_self(pid_t pid) {
  std::vector<pid_t> todo{::getpid()};
  std::unordered_set<pid_t> seen(todo.begin(), todo.end());
  while (!todo.empty() && seen.size() < 65536) {
    pid_t p = todo.back();
    todo.pop_back();
    auto kids = children_of(p);
    if (!kids) {
      if (p == ::getpid()) return std::nullopt;
      if (!alive(p)) continue;  // ended meanwhile
      // A live process of the tool's tree that this user may not read: /proc hides one that made
      // itself non-dumpable, or a setuid helper, and the client may lie below it.
      return std::nullopt;
    }
    for (pid_t k : *kids) {
      if (k == pid) return true;
      if (seen.insert(k).second) todo.push_back(k);
    }
  }
  return false;
}

}  // namespace

bool in_process_tree(pid_t pid, pid_t tool_sid) {
  if (pid <= 0) return true;
  pid_t sid = ::getsid(pid);
  // A peer that cannot be looked up may have ended, its number free to be taken by any process.
  if (sid < 0) return true;
  if (tool_sid > 0 && sid == tool_sid) return true;
  pid_t self = ::getpid();
  for (int attempt = 0; attempt < 3; ++attempt) {
    pid_t p = pid;
    bool ended = false;
    for (int i = 0; i < 4096 && !ended; ++i) {
      if (p == self) return true;
      if (p <= 1) return false;
      if (auto next = parent_of(p)) {
        p = *next;
        continue;
      }
      // An ancestor that ended while it was followed: its children have been given a new
      // parent (this process, for one of the tool's tree), so follow the chain again.
      if (!alive(p)) {
        ended = true;
        continue;
      }
      // A live ancestor this user may not read: another user's process where /proc hides them
      // (an ssh login, a display manager). Decide from this process downwards instead.
      return below_self(pid).value_or(true);
    }
    if (!ended) return true;  // deeper than any real tree
  }
  return true;
}

SocketServer::~SocketServer() {
  for (auto& [n, c] : conns_) ::close(c.fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

SocketServer::Conn* SocketServer::find(uint64_t number) {
  auto it = conns_.find(number);
  return it == conns_.end() ? nullptr : &it->second;
}

void SocketServer::poll_fds(std::vector<pollfd>& fds, Clock::time_point& wake_at) {
  fds.push_back({listen_fd_, POLLIN, 0});
  polled_.clear();
  for (auto& [n, c] : conns_) {
    short ev = 0;
    if (!c.read_ended) ev |= POLLIN;
    if (c.role == Conn::Role::daemon && !c.writer_ended && !c.outq.empty()) ev |= POLLOUT;
    fds.push_back({c.fd, ev, 0});
    polled_.push_back(n);
    if (c.role != Conn::Role::daemon && !c.read_ended) wake_at = std::min(wake_at, c.deadline);
  }
}

bool SocketServer::ready(const std::vector<pollfd>& fds, size_t first, Clock::time_point now) const {
  for (size_t i = first; i < fds.size() && i <= first + polled_.size(); ++i)
    if (fds[i].revents) return true;
  for (const auto& [n, c] : conns_)
    if (c.role != Conn::Role::daemon && !c.read_ended && now >= c.deadline) return true;
  return false;
}

void SocketServer::handle(const std::vector<pollfd>& fds, size_t first, Clock::time_point now) {
  if (fds[first].revents & POLLIN) accept_ready();
  for (size_t k = 0; k < polled_.size() && first + 1 + k < fds.size(); ++k) {
    const pollfd& p = fds[first + 1 + k];
    Conn* c = find(polled_[k]);
    if (!c) continue;
    if (p.revents & POLLOUT) flush_writer(*c);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_ready(*c);
  }
  for (auto& [n, c] : conns_)
    if (c.role != Conn::Role::daemon && !c.read_ended && now >= c.deadline) end_reading(c);
  reap();
}

void SocketServer::accept_ready() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // nothing pending, or an error that is dropped
    }
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    Conn c;
    c.fd = fd;
    c.number = ++counter_;
    // Looked up at once, while the process that connected is most surely the one the number names.
    c.daemon_refused = requests_.refuse_daemon(cred.pid);
    c.deadline = Clock::now() + kGreeting;
    conns_.emplace(c.number, std::move(c));
  }
}

void SocketServer::end_reading(Conn& c) {
  if (c.read_ended) return;
  c.read_ended = true;
  if (c.role == Conn::Role::daemon) {
    // The writer stops at once: what is still queued for this connection is discarded.
    c.outq.clear();
    c.writer_ended = true;
    requests_.on_detach(c.number);
  } else {
    c.writer_ended = true;
  }
}

void SocketServer::read_ready(Conn& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      handle_frames(c);
      end_reading(c);
      return;
    }
    c.rbuf.append(buf, static_cast<size_t>(n));
    handle_frames(c);
    if (c.read_ended) return;
  }
}

void SocketServer::handle_frames(Conn& c) {
  while (!c.read_ended) {
    auto r = decode_wire_message(c.rbuf);
    if (std::holds_alternative<NeedMore>(r)) return;
    if (std::holds_alternative<WireError>(r)) {
      end_reading(c);
      return;
    }
    WireMessage& m = std::get<WireMessage>(r);
    switch (c.role) {
      case Conn::Role::greeting: {
        auto* hello = std::get_if<Hello>(&m);
        if (!hello) {
          end_reading(c);
          return;
        }
        if (hello->role == Role::hook) {
          c.role = Conn::Role::hook;
          c.deadline = Clock::now() + kGreeting;
        } else {
          if (c.daemon_refused) {
            end_reading(c);
            return;
          }
          c.role = Conn::Role::daemon;
          requests_.on_attach(c.number);
        }
        break;
      }
      case Conn::Role::hook:
        if (auto* h = std::get_if<Hook>(&m)) requests_.on_hook(*h);
        end_reading(c);
        return;
      case Conn::Role::daemon:
        requests_.on_message(c.number, m);
        break;
    }
  }
}

void SocketServer::flush_writer(Conn& c) {
  while (!c.writer_ended && !c.outq.empty()) {
    const std::string& f = c.outq.front();
    ssize_t n = ::send(c.fd, f.data() + c.out_pos, f.size() - c.out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.writer_ended = true;
      c.outq.clear();
      return;
    }
    c.out_pos += static_cast<size_t>(n);
    if (c.out_pos == f.size()) {
      c.outq.pop_front();
      c.out_pos = 0;
    }
  }
  if (!c.writer_ended && c.sender_closed && c.outq.empty()) {
    ::shutdown(c.fd, SHUT_WR);
    c.writer_ended = true;
  }
}

void SocketServer::pump_writes_until(Conn& c, Clock::time_point until, bool until_empty) {
  for (;;) {
    flush_writer(c);
    if (c.writer_ended) return;
    if (until_empty ? c.outq.empty() : c.outq.size() < kQueue) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    struct pollfd p {c.fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

bool SocketServer::try_send(uint64_t connection, const WireMessage& m) {
  Conn* c = find(connection);
  if (!c || c->sender_closed || c->writer_ended || c->outq.size() >= kQueue) return false;
  c->outq.push_back(encode_wire_message(m));
  flush_writer(*c);
  return true;
}

void SocketServer::send_bounded(uint64_t connection, const WireMessage& m, Clock::time_point deadline) {
  Conn* c = find(connection);
  if (!c || c->sender_closed || c->writer_ended) return;
  if (c->outq.size() >= kQueue) pump_writes_until(*c, deadline, false);
  (void)try_send(connection, m);
}

void SocketServer::close_sender(uint64_t connection) {
  Conn* c = find(connection);
  if (!c) return;
  c->sender_closed = true;
  flush_writer(*c);
}

void SocketServer::drain(uint64_t connection, Clock::time_point deadline) {
  while (Conn* c = find(connection)) {
    if (c->writer_ended || Clock::now() >= deadline) return;
    pump_writes_until(*c, deadline, true);
  }
}

void SocketServer::reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second.done()) {
      ::close(it->second.fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace korvane::cli::host
