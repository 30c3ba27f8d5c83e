/*
 * Connects mirror sessions in the daemon to a window program over a Unix socket. A session opened
 * by the host is registered in the shared MirrorSocketState; a ticket granted for it is then sent
 * back by the program as its first frame. The accept thread gives each connection its own thread,
 * which redeems the ticket, reads requests and starts a second thread for writing. Daemon calls
 * reach that writer only through the window's bounded queue, so a slow window costs dropped
 * messages and not a blocked caller. The sessions, tickets and transfers each have a mutex, and no
 * function here holds two of these at once.
 */
#include <korvane/daemon/mirror.hpp>

#include <korvane/input/wire.hpp>

#include <base/fd.hpp>
#include <base/random.hpp>
#include <base/text.hpp>

#include <fcntl.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace korvane::daemon::mirror {

namespace ms = mirror_socket;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

bool expired(Clock::time_point issued, Clock::time_point now) {
  // The age is cut to whole seconds, so 1.9 s counts as 1, and a ticket whose age equals
  // kTicketLife has expired. A `now` earlier than `issued` counts as not expired.
  return now >= issued && std::chrono::duration_cast<std::chrono::seconds>(now - issued) >= kTicketLife;
}

enum class Written : uint8_t { whole, failed, stalled };

// Writes `bytes` in full before `deadline`: failed when the socket refuses, stalled when the
// window has not taken them all by then. The socket stays blocking for the reading side; each
// write here is tried without waiting and the wait is a poll with what is left of the time.
Written write_before(int fd, base::ByteView bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE for
    // the whole daemon.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Written::failed;
    // Rounded up: with 0.3 ms left the wait is 1 ms, where rounding down would give 0 and report a
    // stall too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Written::stalled;
    pollfd p{fd, POLLOUT, 0};
    // A hang-up or socket error also ends the wait with r > 0; the next send then meets the error
    // and returns failed.
    int r = ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (r < 0 && errno != EINTR) return Written::failed;
    if (r == 0) return Written::stalled;
  }
  return Written::whole;
}

// Takes encoded frames off the queue and writes each in full; at the queue's end shuts the
// writing direction down. A frame the window does not take within kWriteLimit drops the window:
// both directions are shut down, so the connection's reading side ends as well.
void write_window(int fd, async::mpsc::Receiver<base::Bytes> frames) {
  for (;;) {
    auto frame = frames.blocking_recv();
    if (!frame) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
    switch (write_before(fd, *frame, Clock::now() + kWriteLimit)) {
      case Written::whole:
        continue;
      case Written::failed:
        return;
      case Written::stalled:
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
  }
}

// The next whole frame of the connection, read before `deadline` when one is given; none when
// the deadline passes, the stream ends or fails, or a length is impossible.
std::optional<ms::Frame> next_frame(int fd, ms::FrameReader& reader, std::optional<Clock::time_point> deadline) {
  uint8_t buf[65536];
  for (;;) {
    // Frames already buffered come first, since one recv can bring several. The outer optional is
    // empty for an impossible length, the inner one while the frame is still incomplete.
    auto f = reader.next();
    if (!f) return std::nullopt;
    if (*f) return std::move(**f);
    if (deadline) {
      // The time left is worked out anew on each turn, so a peer that sends single bytes cannot
      // stretch the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean the peer has closed its writing side, which ends the stream like an error
    // does.
    if (n <= 0) return std::nullopt;
    reader.feed(base::ByteView(buf, static_cast<size_t>(n)));
  }
}

// One of the connection places, given back when the connection's thread ends (or never starts).
class ConnectionPlace {
 public:
  explicit ConnectionPlace(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  ConnectionPlace(ConnectionPlace&&) = default;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() {
    // A moved-from place holds a null pointer, so however often the place is moved on its way into
    // the thread, the count goes down once.
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<size_t>> count_;
};

// Serves the connection on a thread of its own; when no thread can be started the connection is
// closed and the listener goes on.
void start_connection(std::shared_ptr<MirrorSocketState> state, int fd) {
  // Taken on the accept thread before the new thread exists, so the next pass of the accept loop
  // already counts this connection. It must also come before `state` is moved from below.
  ConnectionPlace place(state->connections);
  try {
    std::thread([state = std::move(state), fd, place = std::move(place)]() mutable { serve_window(std::move(state), fd); })
        .detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

// Holds only a weak pointer while waiting, so this thread does not keep the state alive. The 200
// ms poll limit bounds how long it takes to notice that the state is gone or stopping.
void accept_windows(std::weak_ptr<MirrorSocketState> weak, int listener) {
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    int error = r < 0 ? errno : 0;
    auto state = weak.lock();  // held while the listener is used: the state's end closes it
    if (!state || state->stopping.load()) return;
    int fd = -1;
    if (r > 0) {
      // The accepted socket does not inherit the listener's non-blocking mode on Linux; next_frame
      // relies on this when it reads without a deadline.
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) error = errno;
    }
    if (fd < 0) {
      if (error == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
      // Only a lasting accept error ends the listener. A failed poll (r < 0) takes the pause below
      // instead.
      if (r > 0 && !base::transient_accept_error(error)) return;
      // Short of descriptors, threads or memory for now: pause, then accept on.
      state.reset();
      // The strong reference was dropped first, so the pause does not delay the state's
      // destruction.
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel reports the user id of the connecting process; another user, a failed query or a
    // full set of places closes the connection before anything is read. Only this thread adds
    // places, so the check and the later increment cannot overshoot the limit.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != state->uid ||
        state->connections->load() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    start_connection(std::move(state), fd);
  }
}

}  // namespace

// The accept thread holds a strong reference across accept4, so this close cannot fall between its
// check and its accept. The socket file stays on disk and the next serve_socket removes it.
MirrorSocketState::~MirrorSocketState() {
  stopping.store(true);
  if (listener >= 0) ::close(listener);
}

// Both ends of the input queue exist from the start: records go in through input_, while the
// receiver waits in pending_ for take_pending. There is no outgoing queue until serve_window
// connects a program.
MirrorWindow::MirrorWindow(hosts::MirrorWindowOpen request, std::weak_ptr<MirrorSocketState> host)
    : request_(std::move(request)), host_(std::move(host)) {
  auto [tx, rx] = async::watch::channel<bool>(false);
  attached_ = std::make_shared<async::watch::Sender<bool>>(std::move(tx));
  auto [in_tx, in_rx] = async::mpsc::channel<base::Bytes>(kInputRecords);
  input_.emplace(std::move(in_tx));
  pending_.emplace(std::move(in_rx));
}

bool MirrorWindow::attached() const { return *attached_->borrow(); }

async::watch::Receiver<bool> MirrorWindow::watch_state() { return attached_->subscribe(); }

SendOutcome MirrorWindow::send(const ms::MirrorWindowEvent& event) {
  std::lock_guard lock(out_mu_);
  // Without a connection the message is dropped and reported as full, so send_frame tells its
  // caller to carry on (1) and not that the window is over (2).
  if (!outgoing_) return SendOutcome::full;
  auto sent = outgoing_->try_send(ms::encode_to_window(event));
  if (sent) return SendOutcome::queued;
  return sent.error() == async::ChannelError::Full ? SendOutcome::full : SendOutcome::closed;
}

uint8_t MirrorWindow::send_frame(bool key_frame, uint64_t timestamp, base::Bytes video) {
  // Checked first because a window that has ended or disconnected has no outgoing queue, which
  // send alone would report as merely full.
  if (ended_.load() || disconnected_.load()) return 2;
  switch (send(ms::Video{key_frame, timestamp, std::move(video)})) {
    case SendOutcome::queued: return 0;
    case SendOutcome::full: return 1;
    case SendOutcome::closed: return 2;
  }
  return 2;
}

// Each of the three low bytes is one flag, set when the byte is not zero: 0x010001 gives true,
// false, true.
void MirrorWindow::send_state(uint32_t flags) {
  (void)send(ms::State{(flags & 0xff) != 0, ((flags >> 8) & 0xff) != 0, ((flags >> 16) & 0xff) != 0});
}

void MirrorWindow::send_notice() { (void)send(ms::ControlEnded{}); }

std::optional<async::mpsc::Receiver<base::Bytes>> MirrorWindow::take_pending() {
  std::lock_guard lock(pending_mu_);
  auto r = std::move(pending_);
  // Moving out of an optional leaves it engaged, so without the reset a second call would return a
  // moved-from receiver instead of none.
  pending_.reset();
  return r;
}

void MirrorWindow::end_window(uint8_t reason) {
  // The exchange lets one caller through, so a repeated or concurrent end does nothing and the
  // first reason stands.
  if (ended_.exchange(true)) return;
  (void)send(ms::Ended{reason});
  {
    std::lock_guard lock(out_mu_);
    // Dropped after Ended is queued: the writer still sends what is in the queue, then shuts its
    // direction down. If the queue was full, the window sees only the end of the stream.
    outgoing_.reset();
  }
  if (auto host = host_.lock()) {
    std::lock_guard lock(host->sessions_mu);
    auto it = host->sessions.find(request_.session_id);
    // open_window may have put a newer window under the same session id; the pointer comparison
    // keeps this one from removing it.
    if (it != host->sessions.end() && it->second.get() == this) host->sessions.erase(it);
  }
}

// Counts in fixed one-second spans, each started by the first request after the last span ran out,
// not over a sliding second. With a limit of N, one request at 0 s, N-1 at 0.9 s and N at 1.0 s
// are all admitted.
bool InputLimiter::admit(Clock::time_point now) {
  if (!start_ || now - *start_ >= std::chrono::seconds(1)) {
    start_ = now;
    count_ = 1;
    return true;
  }
  ++count_;
  return count_ <= kInputPerSecond;
}

base::Result<std::shared_ptr<MirrorSocketState>, std::string> serve_socket(const std::string& runtime_folder,
                                                                           uint32_t uid, std::string window_program,
                                                                           Operations operations) {
  struct stat dir {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
  // test below.
  if (::lstat(runtime_folder.c_str(), &dir) != 0) return base::unexpected(errno_text(errno));
  // No group or other permission bits may be set: mode 0700 passes, 0750 is refused.
  if (!S_ISDIR(dir.st_mode) || (dir.st_mode & 077) != 0 || dir.st_uid != uid) {
    return base::unexpected(std::string("insecure runtime directory"));
  }
  std::string path = runtime_folder + "/mirror.sock";
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0) {
    // Only a socket of the same user, as an earlier run leaves behind, is removed; bind would fail
    // while it exists. Anything else is left untouched.
    if (!S_ISSOCK(old.st_mode) || old.st_uid != uid) return base::unexpected(std::string("something else is at the socket"));
    if (::unlink(path.c_str()) != 0) return base::unexpected(errno_text(errno));
  }
  sockaddr_un addr{};
  // One byte is kept for the terminating zero, which the zeroed `addr` supplies since memcpy
  // copies only the text.
  if (path.size() > sizeof(addr.sun_path) - 1) return base::unexpected(std::string("path must be shorter than SUN_LEN"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking so that a connection that vanishes between poll and accept4 gives EAGAIN instead
  // of holding up the accept thread.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::unexpected(errno_text(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::unexpected(errno_text(e));
  }
  int rc;
  do {
    // bind creates the file with a mode that depends on the umask; until this call narrows it, the
    // folder's own mode keeps other users out.
    rc = ::chmod(path.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return base::unexpected(errno_text(e));
  }
  auto state = std::make_shared<MirrorSocketState>();
  state->socket_path = path;
  state->window_program = std::move(window_program);
  state->uid = uid;
  state->operations = std::move(operations);
  state->listener = fd;
  try {
    std::thread(accept_windows, std::weak_ptr<MirrorSocketState>(state), fd).detach();
  } catch (const std::system_error& e) {
    return base::unexpected(errno_text(e.code().value()));  // the state closes the listener
  }
  return state;
}

// Gives none for an unknown session, one whose window is already claimed, or when random bytes
// cannot be had. Several tickets may be outstanding for one session, and the first one redeemed
// takes the window.
std::optional<MirrorTicket> grant_ticket(MirrorSocketState& state, const SessionId& session) {
  std::string label;
  {
    std::lock_guard lock(state.sessions_mu);
    auto it = state.sessions.find(session);
    if (it == state.sessions.end() || it->second->claimed()) return std::nullopt;
    label = it->second->request().label;
  }
  ms::Ticket ticket{};
  if (!base::random_fill(ticket)) return std::nullopt;
  const auto now = state.now();
  {
    std::lock_guard lock(state.tickets_mu);
    // Each grant sweeps out expired tickets, so those that were not redeemed do not pile up.
    for (auto it = state.tickets.begin(); it != state.tickets.end();) {
      it = expired(it->second.second, now) ? state.tickets.erase(it) : std::next(it);
    }
    state.tickets[ticket] = {session, now};
  }
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (uint8_t b : ticket) {
    // High half first, two digits a byte: 0x3f becomes "3f".
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return MirrorTicket{text, state.socket_path, label};
}

std::shared_ptr<MirrorWindow> redeem_ticket(MirrorSocketState& state, const ms::Ticket& ticket) {
  std::pair<SessionId, Clock::time_point> entry;
  {
    std::lock_guard lock(state.tickets_mu);
    auto it = state.tickets.find(ticket);
    if (it == state.tickets.end()) return nullptr;
    entry = it->second;
    // Removed before any further check, so a ticket works once at most, even when it turns out to
    // be expired or its session is gone.
    state.tickets.erase(it);
  }
  if (expired(entry.second, state.now())) return nullptr;
  std::shared_ptr<MirrorWindow> window;
  {
    std::lock_guard lock(state.sessions_mu);
    auto it = state.sessions.find(entry.first);
    if (it == state.sessions.end()) return nullptr;
    window = it->second;
  }
  // The claim comes last, so no earlier refusal has to give it back.
  if (window->ended() || !window->claim()) return nullptr;
  return window;
}

// Runs the whole life of one connection and owns `fd`, which every path closes. The claim is given
// back only when setting up fails; after a connection that got going it stays, so grant_ticket
// gives no more tickets for that window.
void serve_window(std::shared_ptr<MirrorSocketState> state, int fd) {
  ms::FrameReader reader;
  auto first = next_frame(fd, reader, Clock::now() + kTicketWait);
  std::shared_ptr<MirrorWindow> window;
  // The size test keeps the copy within the ticket array.
  if (first && first->kind == ms::kind::ticket && first->payload.size() == 32) {
    ms::Ticket t{};
    std::copy(first->payload.begin(), first->payload.end(), t.begin());
    window = redeem_ticket(*state, t);
  }
  if (!window) {
    ::close(fd);
    return;
  }
  state.reset();  // the connection needs only its window from here
  auto [tx, rx] = async::mpsc::channel<base::Bytes>(kOutgoingFrames);
  const auto& req = window->request();
  ms::ScreenInfo info{req.label, static_cast<uint16_t>(std::min<uint32_t>(req.width, 65535)),
                      static_cast<uint16_t>(std::min<uint32_t>(req.height, 65535)), req.control};
  // Written directly, before the writer thread and the queue exist, so the screen information is
  // the first frame the program receives.
  if (write_before(fd, ms::encode_to_window(info), Clock::now() + kWriteLimit) != Written::whole) {
    window->claimed_.store(false);
    ::close(fd);
    return;
  }
  // The writer starts before the window counts as connected: when it cannot start, the window
  // stays unconnected, as after a failed first write.
  std::thread writer;
  try {
    writer = std::thread(write_window, fd, std::move(rx));
  } catch (const std::system_error&) {
    window->claimed_.store(false);
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(window->out_mu_);
    // Set before attached_ turns true, so whoever reacts to that change finds a queue to send to.
    window->outgoing_.emplace(std::move(tx));
  }
  window->attached_->send(true);
  InputLimiter limiter;
  for (;;) {
    auto frame = next_frame(fd, reader, std::nullopt);
    if (!frame) break;
    auto request = ms::decode_from_window(frame->kind, frame->payload);
    if (!request) break;
    if (auto* in = std::get_if<ms::InputRequest>(&*request)) {
      // Input over the limit is dropped without an answer and the connection goes on.
      if (!limiter.admit(Clock::now())) continue;
      auto bytes = input_wire::encode_record_bytes(in->record);
      // A full input queue drops the record; waiting here would also hold up file requests and the
      // notice of a close.
      if (bytes) (void)window->input_->try_send(std::move(*bytes));
    } else if (auto* drop = std::get_if<ms::SendFilesRequest>(&*request)) {
      auto host = window->host_.lock();
      auto result = host ? check_dropped_paths(*host, *window, drop->paths) : ms::SendFilesResult{true, 0};
      (void)window->send(result);
    } else if (auto* accept = std::get_if<ms::AcceptFileRequest>(&*request)) {
      if (auto host = window->host_.lock()) accept_offer(*window, *host, accept->id);
    } else {
      break;  // close, or a second ticket
    }
  }
  // Set before the queue goes, so that send_frame reports the end (2) and not a full queue (1)
  // once the queue is missing.
  window->disconnected_.store(true);
  {
    std::lock_guard lock(window->out_mu_);
    window->outgoing_.reset();
  }
  // Dropping the sender above lets the writer finish the queue and return. It must be joined
  // before the close, or it could write to a descriptor number already given to something else.
  writer.join();
  ::close(fd);
}

namespace {

// Whether `path` is `top` or lies beneath it, by whole components.
bool within(std::string_view path, std::string_view top) {
  // The character after the prefix must be a slash: "/proc/1" lies within "/proc", "/process" does
  // not.
  return path == top || (path.size() > top.size() && path.substr(0, top.size()) == top && path[top.size()] == '/');
}

}  // namespace

std::optional<std::string> check_dropped_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  char resolved_buf[PATH_MAX];
  // Links and ".." are resolved first, so the folder and file rules below apply to the real
  // target, and that path is the one returned.
  if (!::realpath(path.c_str(), resolved_buf)) return std::nullopt;
  std::string resolved(resolved_buf);
  for (std::string_view top : {"/proc", "/sys", "/dev"})
    if (within(resolved, top)) return std::nullopt;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kLargestDrop) return std::nullopt;
  // Opened only to learn whether the daemon may read the file; the descriptor is closed at once.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  if (!base::utf8_valid(resolved)) return std::nullopt;
  return resolved;
}

ms::SendFilesResult check_dropped_paths(MirrorSocketState& state, MirrorWindow& window,
                                        const std::vector<std::string>& paths) {
  std::vector<std::string> resolved;
  for (const auto& p : paths) {
    auto r = check_dropped_path(p);
    // One refused path refuses the whole drop, and nothing is offered.
    if (!r) return {true, 0};
    resolved.push_back(std::move(*r));
  }
  if (!state.operations.offer_files || !state.operations.offer_files(resolved, window.request().peer)) return {true, 0};
  // The reply's count is a single byte, so 300 files are reported as 255 although all were
  // offered.
  return {false, static_cast<uint8_t>(std::min<size_t>(resolved.size(), 255))};
}

void accept_offer(MirrorWindow& window, MirrorSocketState& state, const TransferId& id) {
  {
    std::lock_guard lock(window.transfer_mu);
    if (window.offers.erase(id) == 0) return;
    // Recorded before the accept call, so progress that arrives during the call finds its entry.
    // The empty time lets the first progress through at once. The lock is not held across the
    // call, as on_transfer_event takes it too.
    window.accepted[id] = std::nullopt;
  }
  if (state.operations.accept_transfer && state.operations.accept_transfer(id)) return;
  {
    std::lock_guard lock(window.transfer_mu);
    window.accepted.erase(id);
  }
  (void)window.send(ms::Transfer{id, ms::TransferDropped{}});
}

void on_transfer_event(MirrorSocketState& state, const TransferEvent& event) {
  std::vector<std::shared_ptr<MirrorWindow>> windows;
  {
    std::lock_guard lock(state.sessions_mu);
    // The windows are copied out so that sessions_mu is free while each is handled; the shared
    // pointers keep them alive if their session ends meanwhile.
    for (const auto& [id, w] : state.sessions) windows.push_back(w);
  }
  using K = TransferEvent::Kind;
  for (const auto& w : windows) {
    // A window that is not connected yet misses the event altogether: an offer made before then is
    // not recorded and cannot be accepted later.
    if (!w->attached() || w->ended()) continue;
    std::optional<ms::TransferUpdate> update;
    {
      std::lock_guard lock(w->transfer_mu);
      switch (event.kind) {
        case K::offered:
          if (event.origin == w->request().peer) {
            w->offers.insert(event.id);
            update = ms::TransferOffered{event.size, event.text};
          }
          break;
        case K::progress: {
          auto it = w->accepted.find(event.id);
          if (it == w->accepted.end()) break;
          const auto now = state.now();
          // Progress that comes too soon is skipped without moving the stored time, so steady
          // events still get through once per kProgressInterval.
          if (it->second && now - *it->second < kProgressInterval) break;
          it->second = now;
          update = ms::TransferProgress{event.size, event.total};
          break;
        }
        case K::completed:
          // Completion and failure are not throttled, and erasing the entry means only the first
          // of them is reported.
          if (w->accepted.erase(event.id)) update = ms::TransferCompleted{event.text};
          break;
        case K::failed:
          if (w->accepted.erase(event.id)) update = ms::TransferDropped{};
          break;
      }
    }
    if (update) (void)w->send(ms::Transfer{event.id, std::move(*update)});
  }
}

uint8_t SocketMirrorHost::availability() const {
  struct stat st {};
  return ::stat(state_->window_program.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 0 : 1;
}

hosts::HostResult<std::shared_ptr<hosts::MirrorWindowHandle>> SocketMirrorHost::open_window(
    hosts::MirrorWindowOpen request) {
  if (availability() != 0) return base::unexpected(hosts::HostError{1, "mirror window program missing"});
  // The window keeps only a weak reference to the state, so the session map and its windows do not
  // keep each other alive.
  auto window = std::make_shared<MirrorWindow>(std::move(request), state_);
  std::lock_guard lock(state_->sessions_mu);
  for (auto it = state_->sessions.begin(); it != state_->sessions.end();) {
    it = it->second->ended() ? state_->sessions.erase(it) : std::next(it);
  }
  // Replaces a window already open under this session id without ending it; anyone still holding
  // the old one can go on using it.
  state_->sessions[window->request().session_id] = window;
  return std::shared_ptr<hosts::MirrorWindowHandle>(std::move(window));
}

}  // namespace korvane::daemon::mirror
