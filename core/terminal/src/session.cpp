// The session task: connect, check the server key, authenticate with "none", open a channel with
// a pseudo-terminal and a shell or command, then move bytes both ways until one side ends.
//
// libssh runs in non-blocking mode inside the session's strand. Whenever a libssh call answers
// "again", the task waits for the session's socket in the runtime's reactor (readable, and
// writable while libssh holds output) against the cancellation token, and calls it again. No
// libssh time limit applies: only the token gives up.
#include <korvane/terminal/terminal.hpp>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <asio/posix/stream_descriptor.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

namespace korvane::terminal {

namespace {

// Re-keying limits, as the SSH client the terminal was designed around uses them.
constexpr uint64_t kRekeyBytes = 1073741824;
constexpr uint32_t kRekeySeconds = 3600;
// Output handled in one go before the loop looks at its other sources again.
constexpr size_t kOutputPerTurn = 256 * 1024;

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};

// The session's socket as a select() source: ready when the socket is readable, or writable
// while libssh has output waiting to be sent, or when `ready_now` says that libssh has already
// taken in something to act on (libssh reads the socket inside other calls too, for instance
// while it flushes a write).
//
// Each wait registers a duplicate of the descriptor with the reactor afresh: a descriptor added to
// the reactor reports its current state, while one kept registered only reports changes, and
// libssh itself reads the socket between our waits.
class SocketReady {
 public:
  explicit SocketReady(ssh_session s) : s_(s) {}

  std::function<bool()> ready_now;

  std::optional<std::monostate> poll() {
    if (ready_now && ready_now()) return std::monostate{};
    pollfd p{ssh_get_fd(s_), events(), 0};
    if (p.fd < 0) return std::monostate{};  // nothing to wait for: let the caller find out
    if (::poll(&p, 1, 0) > 0) return std::monostate{};
    return std::nullopt;
  }

  template <class H>
  void wait(H&& h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    auto ex = asio::get_associated_executor(h);
    int fd = ::dup(ssh_get_fd(s_));
    auto op = std::make_shared<Op<std::decay_t<H>>>(std::forward<H>(h), ex, fd);
    if (fd < 0) {
      asio::post(ex, [op] { op->complete(); });
      return;
    }
    if (slot.is_connected()) {
      slot.assign([w = std::weak_ptr(op)](asio::cancellation_type t) {
        if (t == asio::cancellation_type::none) return;
        if (auto o = w.lock()) o->cancel();
      });
    }
    op->start(events() & POLLOUT);
  }

 private:
  template <class H>
  struct Op : std::enable_shared_from_this<Op<H>> {
    Op(H h, const asio::any_io_executor& ex, int fd) : handler(std::move(h)), sd(ex) {
      if (fd >= 0) sd.assign(fd);
    }
    void start(bool want_write) {
      auto self = this->shared_from_this();
      pending = want_write ? 2 : 1;
      sd.async_wait(asio::posix::descriptor_base::wait_read, [self](std::error_code) { self->one_done(); });
      if (want_write)
        sd.async_wait(asio::posix::descriptor_base::wait_write, [self](std::error_code) { self->one_done(); });
    }
    void cancel() {
      std::error_code ec;
      sd.cancel(ec);
    }
    void one_done() {
      cancel();  // the first readiness is enough; end the other wait
      if (--pending == 0) complete();
    }
    void complete() {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::error_code ec;
      sd.close(ec);
      H h(std::move(handler));
      std::move(h)(std::error_code{});
    }
    H handler;
    asio::posix::stream_descriptor sd;
    int pending = 0;
  };

  short events() const {
    int flags = ssh_get_poll_flags(s_);
    short ev = 0;
    if (flags & SSH_READ_PENDING) ev |= POLLIN;
    if (flags & SSH_WRITE_PENDING) ev |= POLLOUT;
    return ev ? ev : short(POLLIN);
  }

  ssh_session s_;
};

enum class Wait { Ready, Cancelled };

// Waits for the socket or the token.
asio::awaitable<Wait> wait_socket(SocketReady& sock, const async::CancelToken& token) {
  auto r = co_await async::select(token, sock);
  co_return r.index() == 0 ? Wait::Cancelled : Wait::Ready;
}

class Session {
 public:
  Session(TerminalParams params, TerminalSettings settings, async::mpsc::Sender<TerminalEvent> events,
          async::mpsc::Receiver<TerminalInput> input, async::CancelToken token)
      : p_(std::move(params)),
        settings_(std::move(settings)),
        events_(std::move(events)),
        input_(std::move(input)),
        token_(std::move(token)) {}

  asio::awaitable<base::Result<std::optional<uint32_t>, TerminalError>> run() {
    using R = base::Result<std::optional<uint32_t>, TerminalError>;
    if (!routes_via_tailnet(p_.address, p_.port)) co_return base::unexpected(TerminalError::NotOnTailnet);

    auto key_rejected = std::make_shared<std::atomic<bool>>(false);
    TerminalHandler handler(events_, p_.expected_fingerprint, settings_.sign_in_host, key_rejected);

    if (auto e = co_await connect(handler, *key_rejected)) co_return base::unexpected(*e);
    if (auto e = co_await authenticate(handler)) co_return base::unexpected(*e);
    if (auto e = co_await open_channel()) co_return base::unexpected(*e);

    TerminalEvent connected{Connected{}};
    (void)co_await async::with_cancel(token_, events_.send(std::move(connected)));

    sock_->ready_now = [this] { return ready_now(); };
    co_await loop();
    sock_->ready_now = nullptr;
    end();
    co_return R(exit_status_);
  }

  ~Session() { end(); }

 private:
  // Creates the libssh session with its options, connects and checks the server key.
  asio::awaitable<std::optional<TerminalError>> connect(TerminalHandler& handler, std::atomic<bool>& key_rejected) {
    static std::once_flag init;
    std::call_once(init, [] { ssh_init(); });
    ssh_.reset(ssh_new());
    if (!ssh_) co_return TerminalError::Connect;
    ssh_session s = ssh_.get();
    const std::string host = p_.address.to_string();
    unsigned int port = p_.port;
    int no = 0;
    uint64_t rekey_bytes = kRekeyBytes;
    uint32_t rekey_seconds = kRekeySeconds;
    // No ssh_config (no proxy command, no changed algorithms) and no known-hosts files: the pin
    // comes from the caller.
    bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_USER, p_.user.c_str()) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_NODELAY, &no) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == SSH_OK &&
              ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) == SSH_OK;
    if (!ok) co_return TerminalError::Connect;
    ssh_set_blocking(s, 0);
    sock_.emplace(s);

    for (;;) {
      int rc = ssh_connect(s);
      if (rc == SSH_OK) break;
      if (rc != SSH_AGAIN) co_return TerminalError::Connect;
      if (co_await wait_socket(*sock_, token_) == Wait::Cancelled) co_return TerminalError::Closed;
    }

    // libssh has no key callback inside the key exchange: the key is judged as soon as the
    // exchange is over, before anything else is sent; a rejected key ends the connection.
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK) co_return TerminalError::Connect;
    // The key's wire-encoded blob, which libssh hands out in base64.
    char* b64 = nullptr;
    int rc = ssh_pki_export_pubkey_base64(key, &b64);
    ssh_key_free(key);
    if (rc != SSH_OK) co_return TerminalError::Connect;
    auto blob = base::base64_decode(b64);
    ssh_string_free_char(b64);
    if (!blob) co_return TerminalError::Connect;
    base::Bytes bytes = std::move(blob).value();
    auto accepted = co_await async::with_cancel(token_, handler.verify_server_key(bytes));
    if (!accepted) co_return TerminalError::Closed;
    if (!*accepted) {
      ssh_disconnect(s);
      co_return key_rejected.load() ? TerminalError::HostKeyChanged : TerminalError::Connect;
    }
    co_return std::nullopt;
  }

  // The "none" method for the user; banners that arrive meanwhile go to the handler.
  asio::awaitable<std::optional<TerminalError>> authenticate(TerminalHandler& handler) {
    ssh_session s = ssh_.get();
    std::string last_banner;
    for (;;) {
      int rc = ssh_userauth_none(s, nullptr);
      if (char* b = ssh_get_issue_banner(s)) {
        std::string banner(b);
        ssh_string_free_char(b);
        if (banner != last_banner) {
          last_banner = banner;
          if (!co_await async::with_cancel(token_, handler.on_banner(banner))) co_return TerminalError::Closed;
        }
      }
      if (rc == SSH_AUTH_SUCCESS) co_return std::nullopt;
      if (rc != SSH_AUTH_AGAIN) co_return TerminalError::Refused;
      if (co_await wait_socket(*sock_, token_) == Wait::Cancelled) co_return TerminalError::Closed;
    }
  }

  // Repeats a libssh call that may answer "again" until it answers otherwise. The token still
  // ends the wait: a server that never answers must not hold the session.
  template <class F>
  asio::awaitable<std::optional<int>> until_done(F f) {
    for (;;) {
      int rc = f();
      if (rc != SSH_AGAIN) co_return rc;
      if (co_await wait_socket(*sock_, token_) == Wait::Cancelled) co_return std::nullopt;
    }
  }

  // Channel, pseudo-terminal, then the shell or exec request, whose reply is not waited for.
  asio::awaitable<std::optional<TerminalError>> open_channel() {
    channel_.reset(ssh_channel_new(ssh_.get()));
    if (!channel_) co_return TerminalError::Session;
    ssh_channel ch = channel_.get();
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
      static_cast<Session*>(self)->exit_status_ = static_cast<uint32_t>(status);
    };
    // Data stays in libssh's buffers (the callback takes none of it); the callbacks only note
    // that something arrived, whichever libssh call took it in.
    callbacks_.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t, int, void* self) -> int {
      static_cast<Session*>(self)->channel_activity_ = true;
      return 0;
    };
    callbacks_.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<Session*>(self)->channel_activity_ = true;
    };
    callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<Session*>(self)->channel_activity_ = true;
    };
    ssh_set_channel_callbacks(ch, &callbacks_);

    auto rc = co_await until_done([ch] { return ssh_channel_open_session(ch); });
    if (!rc) co_return TerminalError::Closed;
    if (*rc != SSH_OK) co_return TerminalError::Session;
    // libssh asks for a reply to the pseudo-terminal request and waits for it; it sends the
    // terminal type, the size in characters, pixel sizes 0 and no terminal modes.
    rc = co_await until_done([this, ch] {
      return ssh_channel_request_pty_size(ch, "xterm-256color", p_.cols, p_.rows);
    });
    if (!rc) co_return TerminalError::Closed;
    if (*rc != SSH_OK) co_return TerminalError::Session;
    int r = start_request();
    if (r == SSH_AGAIN) {
      request_pending_ = true;
    } else if (r != SSH_OK && ssh_get_error_code(ssh_.get()) != SSH_REQUEST_DENIED) {
      co_return TerminalError::Session;
    }
    co_return std::nullopt;
  }

  // Sends the shell or exec request; called again, it collects the reply.
  int start_request() {
    ssh_channel ch = channel_.get();
    return p_.command ? ssh_channel_request_exec(ch, p_.command->c_str()) : ssh_channel_request_shell(ch);
  }

  enum class Step { Go, Stop };

  // Whether libssh already holds something for the loop: channel data, end of data or the
  // channel's close taken in since the loop last looked (libssh reads the socket inside other
  // calls too), the reply to the shell or command request, or window for pending input.
  bool ready_now() {
    ssh_channel ch = channel_.get();
    if (request_pending_ && start_request() != SSH_AGAIN) {
      request_pending_ = false;
      return true;
    }
    if (channel_activity_) return true;
    if (ssh_channel_is_closed(ch) || !ssh_is_connected(ssh_.get())) return true;
    return !pending_.empty() && ssh_channel_window_size(ch) > 0;
  }

  asio::awaitable<void> loop() {
    // An event of the session's own lets the loop ask libssh to take in what the socket holds,
    // whatever the channel's state.
    event_ = ssh_event_new();
    if (!event_ || ssh_event_add_session(event_, ssh_.get()) != SSH_OK) co_return;
    for (;;) {
      // No input is taken while earlier input still waits for window, nor while the shell or
      // command request has no reply yet (libssh sends no other channel request meanwhile).
      const bool take_input = pending_.empty() && !request_pending_;
      auto r = co_await async::select_fair(token_, async::when(take_input, input_), *sock_);
      Step step = Step::Go;
      switch (r.index()) {
        case 0: co_return;
        case 1: {
          auto& msg = std::get<1>(r);
          if (!msg) co_return;  // every sender is gone
          step = take(std::move(*msg));
          break;
        }
        case 2: step = co_await on_socket(); break;
      }
      if (step == Step::Stop) co_return;
    }
  }

  Step take(TerminalInput msg) {
    if (auto* d = std::get_if<InputData>(&msg)) {
      pending_ = std::move(d->data);
      pending_at_ = 0;
      return write_pending();
    }
    auto& rs = std::get<InputResize>(msg);
    if (ssh_channel_change_pty_size(channel_.get(), rs.cols, rs.rows) != SSH_OK) return Step::Stop;
    return Step::Go;
  }

  // Writes as much of the pending input as the remote window takes; the rest waits for the
  // window to open.
  Step write_pending() {
    ssh_channel ch = channel_.get();
    while (pending_at_ < pending_.size()) {
      uint32_t window = ssh_channel_window_size(ch);
      if (window == 0) break;
      size_t n = std::min<size_t>(window, pending_.size() - pending_at_);
      int rc = ssh_channel_write(ch, pending_.data() + pending_at_, static_cast<uint32_t>(n));
      if (rc == SSH_ERROR) return Step::Stop;
      if (rc <= 0) break;
      pending_at_ += static_cast<size_t>(rc);
    }
    if (pending_at_ >= pending_.size()) {
      pending_.clear();
      pending_at_ = 0;
    }
    return Step::Go;
  }

  // The socket is ready: let libssh take what arrived, hand out what the channel holds, write
  // pending input, and see whether the channel has ended.
  asio::awaitable<Step> on_socket() {
    ssh_channel ch = channel_.get();
    size_t handed = 0;
    channel_activity_ = false;
    for (;;) {
      (void)ssh_event_dopoll(event_, 0);
      if (request_pending_ && start_request() != SSH_AGAIN) request_pending_ = false;
      bool progress = false;
      for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
        int n = ssh_channel_read_nonblocking(ch, buf_.data(), static_cast<uint32_t>(buf_.size()), is_stderr);
        if (n == SSH_ERROR) co_return Step::Stop;
        if (n <= 0) continue;
        progress = true;
        handed += static_cast<size_t>(n);
        TerminalEvent ev{Output{base::Bytes(buf_.begin(), buf_.begin() + n)}};
        auto sent = co_await async::with_cancel(token_, events_.send(std::move(ev)));
        if (!sent || !*sent) co_return Step::Stop;  // cancelled, or nobody receives events
      }
      if (!pending_.empty() && write_pending() == Step::Stop) co_return Step::Stop;
      // The end is the channel's close (or the connection's loss), not the remote's end of
      // data: OpenSSH may send the exit status after its end of data, just before the close.
      if (ssh_channel_is_closed(ch) || !ssh_is_connected(ssh_.get())) {
        if (!progress || (ssh_channel_poll(ch, 0) <= 0 && ssh_channel_poll(ch, 1) <= 0)) co_return Step::Stop;
        continue;  // hand out what is left first
      }
      if (!progress) co_return Step::Go;
      if (handed >= kOutputPerTurn) {
        channel_activity_ = true;  // more may be buffered: come back after the other sources
        co_return Step::Go;
      }
    }
  }

  void end() {
    if (event_) {
      ssh_event_remove_session(event_, ssh_.get());
      ssh_event_free(event_);
      event_ = nullptr;
    }
    if (channel_) {
      ssh_channel_close(channel_.get());
      channel_.reset();
    }
    if (ssh_) {
      if (ssh_is_connected(ssh_.get())) ssh_disconnect(ssh_.get());
      sock_.reset();
      ssh_.reset();
    }
  }

  TerminalParams p_;
  TerminalSettings settings_;
  async::mpsc::Sender<TerminalEvent> events_;
  async::mpsc::Receiver<TerminalInput> input_;
  async::CancelToken token_;
  std::unique_ptr<ssh_session_struct, SessionFree> ssh_;
  std::unique_ptr<ssh_channel_struct, ChannelFree> channel_;
  std::optional<SocketReady> sock_;
  ssh_event event_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  std::optional<uint32_t> exit_status_;
  bool request_pending_ = false;
  bool channel_activity_ = false;
  base::Bytes pending_;
  size_t pending_at_ = 0;
  std::array<uint8_t, kMaxOutputEvent> buf_{};
};

}  // namespace

asio::awaitable<base::Result<std::optional<uint32_t>, TerminalError>> session_future(
    TerminalParams params, TerminalSettings settings, async::mpsc::Sender<TerminalEvent> events,
    async::mpsc::Receiver<TerminalInput> input, async::CancelToken token) {
  Session s(std::move(params), std::move(settings), std::move(events), std::move(input), std::move(token));
  co_return co_await s.run();
}

asio::awaitable<void> terminal_session_task(TerminalParams params, TerminalSettings settings,
                                            async::mpsc::Sender<TerminalEvent> events,
                                            async::mpsc::Receiver<TerminalInput> input,
                                            async::CancelToken token) {
  auto r = co_await session_future(std::move(params), std::move(settings), events, std::move(input), token);
  TerminalEvent last = r ? TerminalEvent{Closed{*r}} : TerminalEvent{Failed{r.error()}};
  (void)co_await events.send(std::move(last));
}

}  // namespace korvane::terminal
