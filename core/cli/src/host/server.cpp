#include "server.hpp"

#include <base/fd.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvane::cli::host {

using namespace coding;

namespace {

constexpr auto kGreeting = std::chrono::seconds(2);

// What /proc tells of a process or a thread from its stat file; none when it cannot be read (it
// ended, or /proc hides it).
struct Stat {
  char state = '?';
  pid_t ppid = 0;
  unsigned long flags = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

std::optional<Stat> stat_at(const std::string& path) {
  auto read = base::read_file(path.c_str());
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // "pid (comm) S ppid pgrp session tty tpgid flags ... starttime ..."; the name may hold blanks
  // and parentheses.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  Stat s;
  std::string skip;
  if (!(rest >> s.state >> s.ppid)) return std::nullopt;
  for (int i = 0; i < 4; ++i) rest >> skip;
  rest >> s.flags;
  for (int i = 0; i < 12; ++i) rest >> skip;
  if (!(rest >> s.start)) return std::nullopt;
  return s;
}

std::string proc_path(pid_t pid) { return "/proc/" + std::to_string(pid); }

std::optional<pid_t> parent_of(pid_t pid) {
  auto s = stat_at(proc_path(pid) + "/stat");
  if (!s) return std::nullopt;
  return s->ppid;
}

// Whether the number names a live process, whether or not this user may read it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Whether the thread of the process is there, whether or not this user may read it.
bool thread_alive(pid_t pid, const std::string& tid) {
  return ::syscall(SYS_tgkill, pid, std::strtol(tid.c_str(), nullptr, 10), 0) == 0 || errno == EPERM;
}

constexpr unsigned long kExiting = 0x4;  // PF_EXITING: the thread has begun to end

bool ended(const Stat& s) { return s.state == 'Z' || s.state == 'X'; }

// Appends the children the kernel lists for one thread; false when the list cannot be opened, or
// may have skipped one: a listed child reaped while the list is read makes the kernel take up
// the list again by position.
bool read_thread_children(const std::string& task, std::vector<pid_t>& out) {
  auto text = base::read_file((task + "/children").c_str());
  if (!text) return false;
  size_t from = out.size();
  std::istringstream in(*text);
  long child;
  while (in >> child) out.push_back(static_cast<pid_t>(child));
  for (size_t i = from; i < out.size(); ++i)
    if (!alive(out[i])) return false;
  return true;
}

// The threads of the process in the kernel's order, which is also the order in which an ending
// thread looks for the one to hand its children to. Listed in one reading of the task folder: a
// reading stops early when the thread it stands on ends, which a second reading that finds more
// tells (`partial`). None when the folder cannot be read.
enum class Listing { listed, unread, partial };

Listing list_threads(const std::string& dir, std::vector<std::string>& tids) {
  tids.clear();
  for (size_t size = 1 << 15; size <= (1 << 24); size *= 2) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Listing::unread;
    std::vector<char> buf(size);
    ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return Listing::unread;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + at);
      if (entry->d_name[0] != '.') tids.emplace_back(entry->d_name);
      at += entry->d_reclen;
    }
    ssize_t more = ::getdents64(fd, buf.data(), buf.size());
    ::close(fd);
    if (more == 0) return Listing::listed;
    if (static_cast<size_t>(n) + 1024 < size) return Listing::partial;
    tids.clear();  // the folder did not fit: again, with room for it
  }
  return Listing::partial;
}

enum class Read { listed, ended, hidden, changed };

// The children of every thread of the process, read so that a process that stays its child while
// they are read is among them; `changed` when that cannot be said, `hidden` when /proc hides the
// live process, `ended` when it is gone.
//
// A thread that ends hands its children to the first thread of its process that is not ending,
// and a process handed up by an ending descendant lands there too. That thread is read last, so
// that a thread read before it that ends has handed it what it held; when every thread is ending,
// what they hold goes up to a subreaper above.
Read read_children(pid_t pid, std::vector<pid_t>& out) {
  out.clear();
  std::string dir = proc_path(pid) + "/task/";
  std::vector<std::string> tids;
  switch (list_threads(dir, tids)) {
    case Listing::unread: return alive(pid) ? Read::hidden : Read::ended;
    case Listing::partial: return Read::changed;
    case Listing::listed: break;
  }
  std::optional<std::string> first;
  std::vector<std::string> others;
  bool another_live = false;
  for (const auto& tid : tids) {
    auto s = stat_at(dir + tid + "/stat");
    if (!s) {
      if (thread_alive(pid, tid)) return Read::hidden;
      continue;
    }
    if (ended(*s)) continue;  // (a zombie leader) what it held went on when it ended
    bool ending = s->flags & kExiting;
    if (!first && !ending) {
      first = tid;
      continue;
    }
    another_live = another_live || !ending;
    others.push_back(tid);
  }
  for (const auto& tid : others)
    if (!read_thread_children(dir + tid, out) && thread_alive(pid, tid)) return Read::changed;
  if (!first) return Read::listed;
  if (!read_thread_children(dir + *first, out) && (another_live || thread_alive(pid, *first))) return Read::changed;
  auto s = stat_at(dir + *first + "/stat");
  if (s && !ended(*s) && !(s->flags & kExiting)) return Read::listed;
  // The first thread began to end: what it holds goes to the next live thread, read before it or
  // started meanwhile, and only up when there is none.
  if (another_live) return Read::changed;
  std::vector<std::string> now;
  if (list_threads(dir, now) == Listing::partial) return Read::changed;
  for (const auto& tid : now)
    if (std::find(tids.begin(), tids.end(), tid) == tids.end()) return Read::changed;
  return Read::listed;
}

constexpr int kWalks = 8;
constexpr size_t kMostProcesses = 65536;

// Whether `pid` is among this process's descendants, found from here downwards; none when the
// kernel does not list children, when a live descendant cannot be read, since `pid` may lie below
// it, or when the tree keeps changing under the reads.
//
// While this process is a child subreaper every live process of the tool's tree lies below it,
// and none leaves. A walk down can still miss `pid`: an ancestor of it that ends before it is
// listed hands its children up, to a subreaper already read. So every process visited is read
// again, in the reverse order of the walk (each before those above it): what an ending ancestor
// hands up lands on the nearest subreaper above it, a visited process, and when that one ends
// too, on one above it, read later. There it is a process the walk never listed that started no
// later than `pid`, as every ancestor of `pid` did, unlike one started meanwhile. Finding one
// makes the walk inconclusive, and it is made again, a bounded number of times.
std::optional<bool> below_self(pid_t pid) {
  pid_t self = ::getpid();
  unsigned long long started_by;
  if (auto s = stat_at(proc_path(pid) + "/stat")) {
    started_by = s->start;
  } else {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    long hz = ::sysconf(_SC_CLK_TCK);
    started_by = static_cast<unsigned long long>(now.tv_sec) * hz +
                 static_cast<unsigned long long>(now.tv_nsec) / (1000000000 / hz);
  }
  std::vector<pid_t> kids;
  for (int walk = 0; walk < kWalks; ++walk) {
    std::vector<pid_t> todo{self}, visited;
    std::unordered_set<pid_t> seen(todo.begin(), todo.end());
    bool changed = false;
    while (!todo.empty() && !changed) {
      if (seen.size() > kMostProcesses) return std::nullopt;
      pid_t p = todo.back();
      todo.pop_back();
      switch (read_children(p, kids)) {
        case Read::ended:
          if (p == self) return std::nullopt;
          continue;  // what it held went up to a subreaper, read again below
        case Read::hidden:
          // A live process of the tool's tree that this user may not read: /proc hides one that
          // made itself non-dumpable, or a setuid helper, and the client may lie below it.
          return std::nullopt;
        case Read::changed:
          changed = true;
          continue;
        case Read::listed:
          break;
      }
      visited.push_back(p);
      for (pid_t k : kids) {
        if (k == pid) return true;
        if (seen.insert(k).second) todo.push_back(k);
      }
    }
    for (auto it = visited.rbegin(); it != visited.rend() && !changed; ++it) {
      Read r = read_children(*it, kids);
      if (r == Read::ended) continue;
      if (r != Read::listed) {
        changed = true;
        break;
      }
      for (pid_t k : kids) {
        if (k == pid) return true;
        if (seen.count(k)) continue;
        auto s = stat_at(proc_path(k) + "/stat");
        if (!s || s->start <= started_by) changed = true;
      }
    }
    if (!changed) return false;
  }
  return std::nullopt;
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
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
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
