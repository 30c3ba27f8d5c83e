#include "internal.hpp"

#include <base/fd.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace korvane::cli::host {

Shared::Shared(uint16_t rows, uint16_t cols, bool plain_prompts)
    : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), arbiter(plain_prompts), screen(rows, cols) {}

Shared::~Shared() {
  {
    std::lock_guard lock(term_mu);
    feeder_stop = true;
  }
  screen_cv.notify_all();
  if (feeder.joinable()) feeder.join();
  if (wake_fd >= 0) ::close(wake_fd);
}

uint64_t Shared::now_ms() const {
  auto d = std::chrono::steady_clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void Shared::wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

namespace {

}  // namespace

void write_pty(Shared& shared, std::string_view bytes) {
  std::lock_guard lock(shared.writer_mu);
  if (shared.pty_writer >= 0) (void)base::write_all(shared.pty_writer, bytes);
}

bool output_recent(const Shared& shared) {
  uint64_t now = shared.now_ms();
  uint64_t last = shared.last_output_ms.load();
  return (now > last ? now - last : 0) < 1000;
}

void take_screen(Shared& shared, std::unique_lock<std::mutex>& screen_lock) {
  screen_lock = std::unique_lock(shared.screen_mu);
  std::string pending = std::move(shared.screen_pending);
  shared.screen_pending.clear();
  if (!pending.empty()) shared.screen.feed(pending);
}

void start_screen_feeder(const std::shared_ptr<Shared>& shared) {
  Shared* sh = shared.get();
  sh->feeder = std::thread([sh] {
    std::unique_lock term(sh->term_mu);
    for (;;) {
      sh->screen_cv.wait(term, [&] { return sh->feeder_stop || !sh->screen_pending.empty(); });
      if (sh->feeder_stop) return;
      std::string batch = std::move(sh->screen_pending);
      sh->screen_pending.clear();
      // The screen lock is taken before the terminal lock is let go, so whoever takes both next
      // sees these bytes parsed before any that follow.
      std::unique_lock screen(sh->screen_mu);
      term.unlock();
      sh->screen.feed(batch);
      screen.unlock();
      sh->screen_cv.notify_all();
      term.lock();
    }
  });
}

std::optional<Child> spawn_on_pty(uint16_t rows, uint16_t cols, const std::string& program,
                                  const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return std::nullopt;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(master);
    ::close(slave);
    return std::nullopt;
  }
  std::vector<char*> av, ev;
  std::vector<std::string> a = argv, e = env;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(master);
    ::close(slave);
    ::close(report[0]);
    ::close(report[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGWINCH, SIGHUP, SIGTERM, SIGINT, SIGQUIT}) ::signal(s, SIG_DFL);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::close(master);
    ::execve(program.c_str(), av.data(), ev.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(slave);
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return std::nullopt;
  }
  return Child{pid, master};
}

std::string mode_sequences(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while ((i = bytes.find('\x1b', i)) != std::string_view::npos) {
    if (i + 1 >= bytes.size()) break;
    char c = bytes[i + 1];
    if (c == '=' || c == '>' || c == 'c') {
      out.append(bytes.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '[' && i + 2 < bytes.size() && bytes[i + 2] == '?') {
      size_t j = i + 3;
      while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';') && j - i < 64) ++j;
      if (j < bytes.size() && (bytes[j] == 'h' || bytes[j] == 'l')) out.append(bytes.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    ++i;
  }
  return out;
}

void skip_unparsed(std::string& pending) {
  // Keep the newest half, from a line start; of the older part keep only what sets modes, so the
  // modes stay exact and the screen shows the newest output.
  size_t keep_from = pending.size() - kScreenPendingLimit / 2;
  size_t nl = pending.find('\n', keep_from);
  if (nl == std::string::npos) return;
  keep_from = nl + 1;
  std::string modes = mode_sequences(std::string_view(pending).substr(0, keep_from));
  pending = modes + "\x1b[0m" + pending.substr(keep_from);
}

void start_stdin_pump(std::shared_ptr<Shared> shared) {
  std::thread([shared] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::string_view chunk(buf, static_cast<size_t>(n));
      write_pty(*shared, chunk);
      uint64_t now = shared->now_ms();
      std::lock_guard lock(shared->arbiter_mu);
      shared->arbiter.note_local(chunk, now);
    }
  }).detach();
}

std::thread start_output_pump(std::shared_ptr<Shared> shared, std::shared_ptr<Attempt> attempt, int reader,
                              bool strip) {
  return std::thread([shared, attempt, reader, strip] {
    {
      std::lock_guard lock(shared->early_mu);
      shared->early_output.clear();
    }
    std::optional<coding::OscScanner> scanner(std::in_place, strip);
    std::string buf(16384, '\0');
    std::string out;
    for (;;) {
      ssize_t n = ::read(reader, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      std::vector<coding::OscNotice> notices;
      out.clear();
      if (scanner) {
        try {
          notices = scanner->scan(chunk, out);
        } catch (...) {
          scanner.reset();
          out.assign(chunk);
          notices.clear();
        }
      } else {
        out.assign(chunk);
      }
      (void)base::write_all(1, out);
      {
        std::lock_guard lock(shared->early_mu);
        size_t room = kEarlyOutputLimit - std::min(kEarlyOutputLimit, shared->early_output.size());
        shared->early_output.append(out, 0, std::min(room, out.size()));
      }
      {
        std::unique_lock lock(shared->term_mu);
        if (!shared->screen_failed) {
          try {
            shared->ring.append(out);
            shared->screen_pending.append(out);
            if (shared->screen_pending.size() > kScreenPendingLimit) skip_unparsed(shared->screen_pending);
          } catch (...) {
            shared->screen_failed = true;
          }
        }
      }
      shared->screen_cv.notify_all();
      shared->last_output_ms.store(shared->now_ms());
      shared->output_notice.store(true);
      if (!notices.empty()) {
        std::lock_guard lock(attempt->mu);
        for (auto& n : notices) attempt->notices.push_back(std::move(n));
      }
      shared->wake();
    }
    ::close(reader);
    {
      std::lock_guard lock(attempt->mu);
      attempt->notices_closed = true;
    }
    shared->wake();
  });
}

void start_exit_watcher(std::shared_ptr<Shared> shared, std::shared_ptr<Attempt> attempt, pid_t pid) {
  std::thread([shared, attempt, pid] {
    int status = 1;
    for (;;) {
      int st = 0;
      // Any child: the host is a child subreaper, so the tool's descendants whose parents ended
      // are its children too, and are reaped here as they end.
      pid_t r = ::waitpid(-1, &st, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (r != pid) continue;
      if (WIFEXITED(st)) {
        status = WEXITSTATUS(st);
        break;
      }
      if (WIFSIGNALED(st)) {
        status = 128 + WTERMSIG(st);
        break;
      }
    }
    {
      std::lock_guard lock(attempt->mu);
      attempt->exit_status = status;
    }
    shared->wake();
  }).detach();
}

}  // namespace korvane::cli::host
