#include <korvane/daemon/process.hpp>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace korvane::daemon::process {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<std::string> find_tool(const std::vector<std::string>& folders, const std::string& program) {
  for (const auto& dir : folders) {
    std::string path = dir + "/" + program;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::nullopt;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    stdin_ = std::exchange(o.stdin_, -1);
    stdout_ = std::exchange(o.stdout_, -1);
  }
  return *this;
}

std::optional<Child> Child::start(const Spawn& s) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (s.stdin_mode == Stream::pipe && ::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (s.stdout_mode == Stream::pipe && ::pipe2(out, O_CLOEXEC) != 0) {
    close_fd(in[0]);
    close_fd(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (s.stdin_mode == Stream::pipe) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (s.stdout_mode == Stream::pipe) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal dispositions and an empty mask, as the leader of a
  // process group of its own: a kill then reaches whatever it started too, and the signals a
  // terminal sends to the daemon's group do not. Its standard streams are never the terminal, so
  // being outside the terminal's foreground group costs it nothing.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> argv_s{s.path};
  argv_s.insert(argv_s.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = s.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, s.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  if (rc != 0) {
    close_fd(in[1]);
    close_fd(out[0]);
    return std::nullopt;
  }
  Child c;
  c.pid_ = pid;
  c.pidfd_ = pidfd_open(pid);
  if (c.pidfd_ < 0) {
    // Without a pidfd the child cannot be held safely: end it now.
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_fd(in[1]);
    close_fd(out[0]);
    return std::nullopt;
  }
  c.stdin_ = in[1];
  c.stdout_ = out[0];
  return c;
}

std::optional<int> Child::reap(int options, bool* done) {
  *done = false;
  if (pidfd_ < 0) return std::nullopt;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | options);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Already reaped elsewhere: nothing to hold any more.
    close_fd(pidfd_);
    *done = true;
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  close_fd(pidfd_);
  *done = true;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return std::nullopt;
}

std::optional<int> Child::wait() {
  bool done = false;
  auto st = reap(0, &done);
  close_fd(stdin_);
  close_fd(stdout_);
  return st;
}

std::optional<std::optional<int>> Child::try_wait() {
  bool done = false;
  auto st = reap(WNOHANG, &done);
  if (!done) return std::nullopt;
  return st;
}

std::optional<std::optional<int>> Child::wait_for(std::chrono::milliseconds limit) {
  if (pidfd_ < 0) return try_wait();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto done = try_wait()) return done;
    // Rounded up, so that the wait gives up only once the whole limit is spent, never with part of
    // a millisecond still left.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The pidfd turns readable once the process has ended; a signal cutting the wait short only
    // takes the loop round again.
    pollfd p{pidfd_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT32_MAX)));
  }
}

asio::awaitable<std::optional<int>> Child::async_wait(asio::any_io_executor ex) {
  if (pidfd_ < 0) co_return std::nullopt;
  int dup = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  asio::posix::stream_descriptor d(ex, dup);
  co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  co_return wait();
}

bool Child::unreaped() const {
  if (pidfd_ < 0) return false;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

void Child::kill_and_reap() {
  if (pidfd_ >= 0) {
    // The group bears the child's process id, which no other process can hold while the child,
    // running or ended, is not yet reaped: only then is the group signalled. The child itself is
    // signalled through its pidfd, in case it left its group.
    if (unreaped()) ::kill(-pid_, SIGKILL);
    pidfd_send_signal(pidfd_, SIGKILL);
    wait();
  }
  close_fd(stdin_);
  close_fd(stdout_);
}

std::optional<Output> run(const Spawn& spawn, size_t limit, std::optional<std::chrono::milliseconds> time_limit) {
  Spawn s = spawn;
  s.stdout_mode = Stream::pipe;
  auto child = Child::start(s);
  if (!child) return std::nullopt;
  int fd = child->take_stdout();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + time_limit.value_or(std::chrono::milliseconds(0));
  // The time left until the deadline, rounded up to whole milliseconds.
  auto left = [&] {
    auto l = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max<std::chrono::milliseconds>(l, std::chrono::milliseconds(0));
  };
  Output o;
  char buf[8192];
  for (;;) {
    if (time_limit) {
      pollfd p{fd, POLLIN, 0};
      const auto wait = std::min<std::chrono::milliseconds::rep>(left().count(), INT32_MAX);
      int r = wait > 0 ? ::poll(&p, 1, static_cast<int>(wait)) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        o.timed_out = true;
        break;
      }
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = limit - std::min(limit, o.out.size());
    o.out.append(buf, std::min(room, static_cast<size_t>(n)));
    if (static_cast<size_t>(n) > room) o.overflow = true;
  }
  ::close(fd);
  if (!time_limit) {
    o.status = child->wait();
  } else if (auto done = o.timed_out ? std::nullopt : child->wait_for(left())) {
    o.status = *done;
  } else {
    o.timed_out = true;
    child->kill_and_reap();
  }
  return o;
}

asio::awaitable<std::optional<Output>> async_run(asio::any_io_executor ex, Spawn spawn, size_t limit) {
  spawn.stdout_mode = Stream::pipe;
  auto child = Child::start(spawn);
  if (!child) co_return std::nullopt;
  asio::posix::stream_descriptor out(ex, child->take_stdout());
  Output o;
  char buf[8192];
  for (;;) {
    std::error_code ec;
    size_t n = co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    size_t room = limit - std::min(limit, o.out.size());
    o.out.append(buf, std::min(room, n));
    if (n > room) {
      o.overflow = true;
      break;
    }
  }
  if (o.overflow) {
    child->kill_and_reap();
    co_return o;
  }
  o.status = co_await child->async_wait(ex);
  co_return o;
}

}  // namespace korvane::daemon::process
