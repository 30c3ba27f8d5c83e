/*
 * Runs a coding tool on a pseudo terminal and serves one client at a time over the session socket.
 * run_session puts the terminal in raw mode, starts the helper threads and builds a Session, whose
 * run() makes at most two attempts, the second without extra arguments when the tool refused them.
 * Each attempt sits in loop(), which polls the wake descriptor, the signalfd and the sockets and
 * calls the handler for whatever is ready. The handlers run on that one thread, so Context needs
 * no lock, while state shared with helper threads sits in Shared and Attempt behind mutexes and
 * atomics.
 */
#include <korvane/cli/session.hpp>

#include "internal.hpp"
#include "server.hpp"

#include <korvane/coding-tools/record.hpp>
#include <korvane/coding-tools/text.hpp>
#include <korvane/coding-tools/wire.hpp>

#include <base/clock.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace korvane::cli {

using namespace coding;
namespace fs = std::filesystem;

// Returns only when execv fails, after printing the reason; callers then return 126. The pointers
// in av point into the strings of a, so a must not change once av is filled.
void exec_tool(const fs::path& path, const std::string& name, const Args& args) {
  std::vector<std::string> a;
  a.push_back(name);
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  ::execv(path.c_str(), av.data());
  std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
}

namespace host {
namespace {

constexpr int kTickMs = 250;
// The longest that one message may hold up the loop thread when the client's queue is full.
constexpr auto kBoundedSend = std::chrono::milliseconds(500);
// Largest Output payload: 150000 bytes go out as 65536, 65536 and 18928.
constexpr size_t kOutputPiece = 65536;

// The terminal attributes to restore, reachable from the terminate handler.
std::optional<struct termios> g_saved_termios;
std::terminate_handler g_previous_terminate = nullptr;

// Does nothing while no attributes are saved, so it may be called before raw mode is set and after
// the reset in run_session.
void restore_terminal() {
  if (g_saved_termios) ::tcsetattr(0, TCSANOW, &*g_saved_termios);
}

// A size with a zero in it counts as unknown, so callers get 24 by 80 rather than an empty screen.
std::pair<uint16_t, uint16_t> terminal_size() {
  struct winsize ws {};
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) return {ws.ws_row, ws.ws_col};
  return {24, 80};
}

std::string folder_name() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return "";
  return base::utf8_lossy(cwd.filename().string());
}

struct Context {
  ToolFacts facts;
  Meta meta;
  std::optional<uint64_t> client;  // the attached connection's number
  bool client_done_pending = false;
  // Output position up to which the client has been served. Empty from attach until its Resume,
  // and nothing is delivered while it is empty.
  std::optional<uint64_t> client_offset;
  uint16_t rows = 24, cols = 80;
  // hook_args and hook_seen describe the current attempt and are set anew by run_attempt; working
  // carries over between attempts.
  bool working = false, hook_seen = false, hook_args = false;
};

class Session final : public ServerRequests {
 public:
  // sig_fd is borrowed: run_session opens and closes it. launch is held by reference and must
  // outlive the Session.
  Session(SessionLaunch& launch, std::shared_ptr<Shared> shared, Context ctx, int sig_fd)
      : launch_(launch), shared_(std::move(shared)), ctx_(std::move(ctx)), sig_fd_(sig_fd),
        rng_(static_cast<unsigned>(Clock::now().time_since_epoch().count())) {}

  // Answers (run directly, status).
  std::pair<bool, int> run() {
    server_.emplace(launch_.listener_fd, *this);
    // The server has the listener now; -1 marks that launch no longer holds it.
    launch_.listener_fd = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = run_attempt(attempt);
      // Only a failed start on the first attempt answers true, which makes run_session execute the
      // tool directly. On the second attempt the same failure ends with status 1.
      if (r.kind == AttemptEnd::start_failed) return {attempt == 0, 1};
      // The second attempt adds no extra arguments, so its hook_args is false and it cannot ask
      // for another retry.
      if (r.kind == AttemptEnd::retry) continue;
      return {false, finish(r.status)};
    }
    return {false, 1};
  }

 private:
  struct AttemptEnd {
    enum Kind { done, retry, start_failed } kind;
    int status;
  };

  AttemptEnd run_attempt(int attempt_no) {
    const CodingTool& tool = *launch_.adapter;
    Args extras;
    bool configured = false;
    if (attempt_no == 0 && launch_.add_hook_args) {
      extras = tool.extra_args(ctx_.facts, launch_.context, launch_.args);
      configured = tool.notifications_configured(ctx_.facts, launch_.context, launch_.args);
    }
    // The extras go before the user's own arguments, straight after the program path.
    std::vector<std::string> argv{launch_.tool_path.string()};
    argv.insert(argv.end(), extras.begin(), extras.end());
    argv.insert(argv.end(), launch_.args.begin(), launch_.args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // Values inherited from a surrounding session are left out, so the tool sees one entry of
      // each name, the one added below.
      if (v.starts_with("KORVANE_WRAPPED=") || v.starts_with("KORVANE_SESSION=") ||
          v.starts_with("KORVANE_SESSION_SOCK="))
        continue;
      env.emplace_back(v);
    }
    env.push_back("KORVANE_WRAPPED=1");
    env.push_back("KORVANE_SESSION=" + launch_.session_id);
    env.push_back("KORVANE_SESSION_SOCK=" + launch_.socket_path.string());

    auto child = spawn_on_pty(ctx_.rows, ctx_.cols, launch_.tool_path.string(), argv, env);
    if (!child) return {AttemptEnd::start_failed, 1};
    // Three descriptors for the same terminal have separate lives: the output pump reads from one,
    // input is written to another, and master_ stays here for resizing.
    int reader = ::fcntl(child->master, F_DUPFD_CLOEXEC, 0);
    int writer = ::fcntl(child->master, F_DUPFD_CLOEXEC, 0);
    if (reader < 0 || writer < 0) {
      ::kill(child->pid, SIGKILL);
      ::close(child->master);
      if (reader >= 0) ::close(reader);
      if (writer >= 0) ::close(writer);
      return {AttemptEnd::start_failed, 1};
    }
    {
      // Replaced under the lock, so code that holds it while writing cannot have the descriptor
      // closed or reused under it.
      std::lock_guard lock(shared_->writer_mu);
      if (shared_->pty_writer >= 0) ::close(shared_->pty_writer);
      shared_->pty_writer = writer;
    }
    master_ = child->master;
    tool_sid_ = child->pid;
    // A fresh Attempt each time keeps the first attempt's exit status and notices out of the
    // second.
    attempt_ = std::make_shared<Attempt>();
    attempt_->pid = child->pid;
    start_exit_watcher(shared_, attempt_, child->pid);
    std::thread output = start_output_pump(shared_, attempt_, reader, configured);

    // With hooks known to be silent, or with neither extras nor the tool's own configured
    // notifications, state is guessed from output alone. A retry has no extras and configured is
    // false, so it runs as limited.
    ctx_.meta.alerts = (ctx_.facts.hooks_silent || (extras.empty() && !configured)) ? Alerts::limited : Alerts::full;
    ctx_.hook_seen = false;
    ctx_.hook_args = !extras.empty();
    write_session_record(ctx_.meta, launch_.record_path);
    auto attempt_start = Clock::now();

    int status = loop();

    {
      std::lock_guard lock(shared_->writer_mu);
      if (shared_->pty_writer >= 0) ::close(shared_->pty_writer);
      shared_->pty_writer = -1;
    }
    // The pump gets up to 1 s to read the tool's last output before it is delivered and before
    // early_output is searched below.
    join_within(std::move(output), std::chrono::seconds(1));
    deliver_output();

    bool retry = false;
    // A refusal needs all of these: extras were added, status 1 or 2, under 3 s, and the adapter's
    // marker in the early output. Exit 2 after 0.4 s with the marker is retried; after 5 s it
    // counts as the tool's own result. The wait for the pump counts towards the 3 s.
    if (ctx_.hook_args && (status == 1 || status == 2) && Clock::now() - attempt_start < std::chrono::seconds(3)) {
      if (auto marker = tool.refusal_marker()) {
        std::lock_guard lock(shared_->early_mu);
        retry = shared_->early_output.find(*marker) != std::string::npos;
      }
    }
    ::close(master_);
    master_ = -1;
    if (retry) {
      // Kept in the facts, which extra_args receives, and written to the cache for this tool path.
      ctx_.facts.args_refused = true;
      update_facts_cache(launch_.tool_path, ctx_.facts);
      return {AttemptEnd::retry, status};
    }
    return {AttemptEnd::done, status};
  }

  // Destroying a joinable std::thread ends the program, hence the detached waiter. It shares
  // ownership of holder and done because it may outlast this call.
  static void join_within(std::thread t, std::chrono::milliseconds limit) {
    // The thread is handed to a waiter; when it takes longer it is left to end on its own.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto holder = std::make_shared<std::thread>(std::move(t));
    std::thread([holder, done] {
      holder->join();
      done->store(true);
    }).detach();
    auto until = Clock::now() + limit;
    while (!done->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  int finish(int status) {
    if (ctx_.client) {
      // Exit has to be queued before close_sender, which shuts the writing side once the queue is
      // out.
      send_to_client(Exit{static_cast<uint32_t>(status)});
      uint64_t client = *ctx_.client;
      server_->close_sender(client);
      ctx_.client.reset();
      // At most 1 s for that connection's writer to deliver what is queued.
      server_->drain(client, Clock::now() + std::chrono::seconds(1));
    }
    return status;
  }

  void send_to_client(const WireMessage& m) {
    if (ctx_.client) server_->send_bounded(*ctx_.client, m, Clock::now() + kBoundedSend);
  }

  void send_held_list() {
    std::vector<uint64_t> seqs;
    {
      std::lock_guard lock(shared_->arbiter_mu);
      // Copied under the lock and sent after it is released, since a send can wait 500 ms.
      seqs = shared_->arbiter.held_seqs();
    }
    send_to_client(Event{event::Held{std::move(seqs)}});
  }

  void send_meta() { send_to_client(ctx_.meta); }

  void send_state_event(const ToolSignal& s) {
    switch (s.kind) {
      case ToolSignal::Kind::working:
        // Working is reported only on the change into it, as limited mode may raise it on every
        // delivery. The other two are sent each time and clear the flag, so the next working
        // signal is reported again.
        if (ctx_.working) return;
        ctx_.working = true;
        send_to_client(Event{event::Working{}});
        return;
      case ToolSignal::Kind::needs_you:
        ctx_.working = false;
        send_to_client(Event{event::NeedsYou{s.text}});
        return;
      case ToolSignal::Kind::done:
        ctx_.working = false;
        send_to_client(Event{event::Done{s.text}});
        return;
      case ToolSignal::Kind::none:
        return;
    }
  }

  void deliver_output() {
    // Without reliable hooks, recent output is taken as the sign of work; on_tick ends that state
    // after a quiet spell.
    if (ctx_.meta.alerts == Alerts::limited && !ctx_.working && output_recent(*shared_))
      send_state_event({ToolSignal::Kind::working, ""});
    if (!ctx_.client_offset || !ctx_.client) return;
    uint64_t client = *ctx_.client;
    // Held over the ring read and, on the snapshot path, until the screen is rendered, so that end
    // and the picture belong together.
    std::unique_lock term(shared_->term_mu);
    auto r = shared_->ring.read_since(*ctx_.client_offset);
    if (auto* bytes = std::get_if<std::string>(&r)) {
      term.unlock();
      uint64_t offset = *ctx_.client_offset;
      for (size_t at = 0; at < bytes->size(); at += kOutputPiece) {
        std::string piece = bytes->substr(at, kOutputPiece);
        size_t n = piece.size();
        // A full queue stops the loop, and the offset stays at the first byte not queued. From
        // offset 1000 with the third piece refused, it becomes 132072 and the next delivery goes
        // on there.
        if (!server_->try_send(client, Output{offset, std::move(piece)})) break;
        offset += n;
      }
      ctx_.client_offset = offset;
      return;
    }
    // The ring gave no bytes for this offset, so the client gets the whole screen and continues
    // from the ring's end.
    uint64_t end = shared_->ring.end();
    std::unique_lock<std::mutex> screen;
    take_screen(*shared_, screen);
    // The 7 taken off the limit are the bytes of the home and clear sequences put in front.
    std::string bytes = "\x1b[H\x1b[2J" + shared_->screen.render(kMaxOffsetPayloadBytes - 7);
    screen.unlock();
    term.unlock();
    // If the snapshot is not queued the offset stays, and the next delivery tries again.
    if (server_->try_send(client, Snapshot{end, std::move(bytes)})) ctx_.client_offset = end;
  }

  // ---- requests from connections ---------------------------------------------------------------

  void on_attach(uint64_t connection) override {
    // The newest connection wins; what was queued for the earlier one is still written out.
    if (ctx_.client) server_->close_sender(*ctx_.client);
    ctx_.client = connection;
    ctx_.client_done_pending = true;
    // The new client must say where it stands with a Resume before it gets output.
    ctx_.client_offset.reset();
    send_meta();
    send_to_client(ctx_.working ? Event{event::Working{}} : Event{event::Idle{}});
    send_held_list();
  }

  void on_message(uint64_t connection, const WireMessage& m) override {
    // A replaced connection can still send frames; they must not reach the tool.
    if (!ctx_.client || *ctx_.client != connection) return;
    if (auto* in = std::get_if<Input>(&m)) {
      uint64_t now = shared_->now_ms();
      InputArbiter::Delivery d;
      {
        std::lock_guard lock(shared_->arbiter_mu);
        d = shared_->arbiter.deliver(in->lease, in->seq, in->action, now);
      }
      // The lock is released before writing to the terminal, and Ack follows the write.
      if (d.outcome == AckOutcome::written) write_pty(*shared_, d.bytes);
      send_to_client(Ack{in->lease, in->seq, d.outcome});
      if (d.outcome == AckOutcome::held || d.outcome == AckOutcome::cancelled) send_held_list();
    } else if (auto* r = std::get_if<Resume>(&m)) {
      ctx_.client_offset = r->offset;
      deliver_output();
    }
  }

  void on_hook(const Hook& h) override {
    ctx_.hook_seen = true;
    // A hook that arrives shows that the added arguments work, so an earlier verdict of silent
    // hooks is withdrawn, in the cache as well.
    if (ctx_.hook_args && ctx_.meta.alerts == Alerts::limited) {
      if (ctx_.facts.hooks_silent) {
        ctx_.facts.hooks_silent = false;
        update_facts_cache(launch_.tool_path, ctx_.facts);
      }
      ctx_.meta.alerts = Alerts::full;
      write_session_record(ctx_.meta, launch_.record_path);
      send_meta();
    }
    send_state_event(launch_.adapter->hook_signal(h.event, h.payload));
  }

  void on_detach(uint64_t connection) override {
    // The detach of a replaced connection must leave the current client in place.
    if (ctx_.client && *ctx_.client == connection) {
      ctx_.client.reset();
      ctx_.client_offset.reset();
    }
  }

  // A process of the tool's own tree must not act as the daemon: it could answer the tool's own
  // approval prompts.
  bool refuse_daemon(pid_t peer) override { return in_process_tree(peer, tool_sid_); }

  // ---- the loop --------------------------------------------------------------------------------

  void on_signal() {
    struct signalfd_siginfo si;
    // Reads until the queue is empty; sig_fd_ is nonblocking, so the last read fails instead of
    // stalling the loop.
    while (::read(sig_fd_, &si, sizeof si) == sizeof si) {
      if (si.ssi_signo == SIGWINCH) {
        auto [rows, cols] = terminal_size();
        ctx_.rows = rows;
        ctx_.cols = cols;
        struct winsize ws {};
        ws.ws_row = rows;
        ws.ws_col = cols;
        // Setting the size on the master makes the kernel signal the tool's foreground group.
        if (master_ >= 0) ::ioctl(master_, TIOCSWINSZ, &ws);
        {
          // Same lock order as in deliver_output: term_mu first, then the screen.
          std::unique_lock term(shared_->term_mu);
          std::unique_lock<std::mutex> screen;
          take_screen(*shared_, screen);
          shared_->screen.resize(rows, cols);
        }
        ctx_.meta.cols = cols;
        ctx_.meta.rows = rows;
        write_session_record(ctx_.meta, launch_.record_path);
        send_meta();
      } else if (si.ssi_signo == SIGHUP || si.ssi_signo == SIGTERM) {
        if (attempt_) {
          std::lock_guard lock(attempt_->mu);
          // Checked under the lock because the pid may belong to another process once the exit is
          // recorded. The loop goes on until that status arrives.
          if (!attempt_->exit_status) ::kill(attempt_->pid, SIGKILL);
        }
      }
    }
  }

  void on_tick() {
    uint64_t now = shared_->now_ms();
    std::optional<InputArbiter::Release> release;
    std::optional<uint64_t> submitted;
    {
      std::lock_guard lock(shared_->arbiter_mu);
      release = shared_->arbiter.ready(now);
      submitted = shared_->arbiter.submitted_ms();
    }
    if (release) {
      write_pty(*shared_, release->bytes);
      send_held_list();
    }
    // Hooks count as silent when none came for more than 30 s after a submission. Submitted at
    // 10000, the tick at 40000 changes nothing and one at 40001 switches to limited. The
    // comparison keeps the unsigned difference from wrapping.
    if (ctx_.hook_args && !ctx_.hook_seen && launch_.adapter->start_hook_event() && submitted &&
        (now > *submitted ? now - *submitted : 0) >= 30001 && ctx_.meta.alerts == Alerts::full) {
      ctx_.facts.hooks_silent = true;
      update_facts_cache(launch_.tool_path, ctx_.facts);
      ctx_.meta.alerts = Alerts::limited;
      write_session_record(ctx_.meta, launch_.record_path);
      send_meta();
    }
    if (ctx_.meta.alerts == Alerts::limited) {
      uint64_t last = shared_->last_output_ms.load();
      // Five quiet seconds stand for done: last output at 12000 gives done from 17000 on, and only
      // if working was reported.
      if ((now > last ? now - last : 0) >= 5000 && ctx_.working) send_state_event({ToolSignal::Kind::done, ""});
    }
  }

  int loop() {
    auto next_tick = Clock::now();
    for (;;) {
      std::vector<struct pollfd> fds;
      fds.push_back({shared_->wake_fd, POLLIN, 0});
      fds.push_back({sig_fd_, POLLIN, 0});
      auto now = Clock::now();
      auto wake_at = next_tick;
      server_->poll_fds(fds, wake_at);
      // The cast cuts fractions off, so 1 ms is added to avoid waking just before the deadline and
      // polling again with zero. An overdue deadline gives 0.
      int timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1));
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return 1;
      now = Clock::now();

      // The six inputs, tried from a random start so that none has priority.
      bool exit_ready = false, notice_ready = false, output_ready = false;
      // Cleared before the flags below are sampled, so a wake that comes later makes the next poll
      // return at once.
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(shared_->wake_fd, &v, sizeof v);
      }
      {
        std::lock_guard lock(attempt_->mu);
        exit_ready = attempt_->exit_status.has_value();
        notice_ready = !attempt_->notices.empty();
      }
      output_ready = shared_->output_notice.load();
      // Server entries start at index 2, after the wake and signal descriptors.
      bool requests_ready = server_->ready(fds, 2, now);
      bool signal_ready = (fds[1].revents & POLLIN) != 0;
      bool tick_ready = now >= next_tick;

      // A start of 4 gives the order 4, 5, 0, 1, 2, 3.
      int start = static_cast<int>(rng_() % 6);
      for (int k = 0; k < 6; ++k) {
        switch ((start + k) % 6) {
          case 0:
            if (exit_ready) {
              std::lock_guard lock(attempt_->mu);
              // Leaves the pass at once; run_attempt delivers the remaining output afterwards.
              return *attempt_->exit_status;
            }
            break;
          case 1:
            // The flag is cleared before delivering, so output that arrives meanwhile raises it
            // again.
            if (output_ready && shared_->output_notice.exchange(false)) deliver_output();
            break;
          case 2:
            if (requests_ready) server_->handle(fds, 2, now);
            break;
          case 3:
            if (notice_ready) {
              std::deque<OscNotice> notices;
              {
                std::lock_guard lock(attempt_->mu);
                // Taken out in one swap so that the sends below run without the lock.
                notices.swap(attempt_->notices);
              }
              for (const auto& nt : notices) send_state_event(launch_.adapter->notice_signal(nt));
            }
            break;
          case 4:
            if (signal_ready) on_signal();
            break;
          case 5:
            if (tick_ready) {
              on_tick();
              next_tick += std::chrono::milliseconds(kTickMs);
              // After a stall the missed ticks are dropped: with next_tick at 1000 and now at
              // 3000, the next is at 3250, not a burst of eight.
              if (next_tick < now) next_tick = now + std::chrono::milliseconds(kTickMs);
            }
            break;
        }
      }
    }
  }

  SessionLaunch& launch_;
  std::shared_ptr<Shared> shared_;
  Context ctx_;
  int sig_fd_;
  std::optional<SocketServer> server_;
  int master_ = -1;
  // Handed to in_process_tree as the tool's session id; it keeps the last attempt's value.
  pid_t tool_sid_ = -1;
  std::shared_ptr<Attempt> attempt_;
  std::minstd_rand rng_;
};

// Failures are ignored, so files already gone do no harm. It must run before exec_tool, which does
// not come back on success.
void remove_session_files(const SessionLaunch& launch) {
  for (const auto& p : launch.remove_on_exit) ::unlink(p.c_str());
  ::unlink(launch.record_path.c_str());
}

[[noreturn]] void on_terminate() {
  // The terminal is restored first, so whatever the previous handler prints appears on a normal
  // screen.
  restore_terminal();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace
}  // namespace host

int run_session(SessionLaunch launch) {
  using namespace host;
  // The fallback without a session: the tool replaces this process with the user's arguments
  // unchanged. 126 is returned only if that fails.
  auto run_directly = [&]() {
    remove_session_files(launch);
    if (launch.listener_fd >= 0) ::close(launch.listener_fd);
    exec_tool(launch.tool_path, std::string(launch.adapter->program()), launch.args);
    return 126;
  };
  struct termios saved;
  if (!::isatty(0) || ::tcgetattr(0, &saved) != 0) return run_directly();
  struct termios raw = saved;
  // Keys reach the tool as plain bytes: with ISIG off, Ctrl-C is passed on instead of interrupting
  // this process.
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~OPOST;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(0, TCSANOW, &raw) != 0) return run_directly();
  g_saved_termios = saved;
  g_previous_terminate = std::set_terminate(on_terminate);

  // The loop hears these signals through a signalfd; every thread started from here on inherits
  // the blocked mask (the tool's child unblocks them before it runs the tool).
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGWINCH);
  sigaddset(&sigs, SIGHUP);
  sigaddset(&sigs, SIGTERM);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &sigs, &old_mask);
  ::signal(SIGPIPE, SIG_IGN);
  // Nonblocking, as on_signal relies on a failing read to stop.
  int sig_fd = ::signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);

  auto [rows, cols] = terminal_size();
  auto shared = std::make_shared<Shared>(rows, cols, launch.adapter->plain_prompts());
  start_screen_feeder(shared);
  start_stdin_pump(shared);

  Context ctx;
  ctx.facts = launch.facts;
  ctx.meta.version = 1;
  ctx.meta.session = launch.session_id;
  ctx.meta.tool = std::string(launch.adapter->id());
  ctx.meta.tool_name = std::string(launch.adapter->display_name());
  if (launch.facts.version) ctx.meta.tool_version = launch.facts.version->text();
  ctx.meta.folder = folder_name();
  int64_t wall = base::system_clock().now_ms();
  // A clock before 1970 is stored as 0 rather than wrapping to a huge number.
  ctx.meta.started_at_ms = wall < 0 ? 0 : static_cast<uint64_t>(wall);
  ctx.meta.cols = cols;
  ctx.meta.rows = rows;
  // Only a starting value; run_attempt sets it before the record is first written.
  ctx.meta.alerts = Alerts::limited;
  ctx.rows = rows;
  ctx.cols = cols;

  // Every descendant of the tool stays below this process, even one that leaves its parent: the
  // session socket refuses the daemon's role to the tool's whole tree.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::pair<bool, int> result{false, 1};
  {
    // The inner block destroys the Session, and its server with it, before the terminal is
    // restored and the files are removed.
    Session session(launch, shared, std::move(ctx), sig_fd);
    result = session.run();
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);  // kept across exec otherwise
  restore_terminal();
  g_saved_termios.reset();
  if (sig_fd >= 0) ::close(sig_fd);
  remove_session_files(launch);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The signal mask survives exec, so it had to be put back before the tool is started here.
  if (result.first) {
    exec_tool(launch.tool_path, std::string(launch.adapter->program()), launch.args);
    return 126;
  }
  return result.second;
}

}  // namespace korvane::cli
