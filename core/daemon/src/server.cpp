#include <korvane/daemon/server.hpp>

#include <korvane/daemon/replay_cache.hpp>

#include <async/mpsc.hpp>
#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <unistd.h>

namespace korvane::daemon::server {
namespace {

using local_ipc::LocalIpcError;
using local_ipc::LocalIpcErrorKind;
using local_ipc::Socket;
using Clock = std::chrono::steady_clock;
using stream = asio::local::stream_protocol;

struct ReaderEnd {};
struct UnknownOperation {
  local_ipc::RequestId request_id{};
};
using ReaderEvent = std::variant<local_ipc::LocalIpcFrame, UnknownOperation, ReaderEnd>;

// What every session of one server shares.
struct Shared {
  std::shared_ptr<SessionHandler> handler;
  std::shared_ptr<ClientHub> hub;
  std::shared_ptr<Counters> counters;
  size_t replay_capacity;
  Clock::duration frame_limit;
};

// Reads into [at, size) of `frame` without waiting, as far as the socket has bytes. False on end
// of input or a read error; `at` tells how far it got.
bool read_ready(Socket& socket, base::Bytes& frame, size_t& at) {
  while (at < frame.size()) {
    std::error_code ec;
    size_t n = socket.read_some(asio::buffer(frame.data() + at, frame.size() - at), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec || n == 0) return false;
    at += n;
  }
  return true;
}

// Announced body length of a complete prefix, or none when it is above the largest body.
std::optional<size_t> body_length(const base::Bytes& frame) {
  uint32_t length = (uint32_t{frame[0]} << 24) | (uint32_t{frame[1]} << 16) | (uint32_t{frame[2]} << 8) | frame[3];
  if (length > local_ipc::kMaxBody) return std::nullopt;
  return size_t{length};
}

// The rest of a frame, waiting for it: the prefix to its end, then the body. None on end of input,
// a read error or a length above the largest body.
asio::awaitable<std::optional<base::Bytes>> read_rest(Socket& socket, base::Bytes frame, size_t at) {
  std::error_code ec;
  if (at < 4) {
    co_await asio::async_read(socket, asio::buffer(frame.data() + at, 4 - at), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    at = 4;
  }
  if (frame.size() == 4) {
    auto length = body_length(frame);
    if (!length) co_return std::nullopt;
    frame.resize(4 + *length);
  }
  if (at < frame.size()) {
    co_await asio::async_read(socket, asio::buffer(frame.data() + at, frame.size() - at),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
  }
  co_return frame;
}

ReaderEvent decoded_event(const base::Bytes& frame) {
  auto decoded = local_ipc::decode_frame(frame);
  if (decoded) return std::move(*decoded);
  if (decoded.error().kind == local_ipc::FrameErrorKind::unknown_operation)
    return UnknownOperation{decoded.error().request_id};
  return ReaderEnd{};
}

asio::awaitable<ReaderEvent> read_frame(Socket& socket, Clock::duration limit) {
  // Waits for the first byte; whatever else of the length prefix came with it is taken too.
  base::Bytes frame(4);
  std::error_code ec;
  size_t at = co_await socket.async_read_some(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || at == 0) co_return ReaderEnd{};
  // The frame's clock starts with its first byte. The rest of a small frame has usually arrived
  // with it: take what is there without arming the clock, and wait only for what is missing.
  if (!read_ready(socket, frame, at)) co_return ReaderEnd{};
  if (at == 4) {
    auto length = body_length(frame);
    if (!length) co_return ReaderEnd{};
    frame.resize(4 + *length);
    if (!read_ready(socket, frame, at)) co_return ReaderEnd{};
    if (at == frame.size()) co_return decoded_event(frame);
  }
  auto rest = read_rest(socket, std::move(frame), at);
  auto whole = co_await async::with_timeout(std::move(rest), limit);
  if (!whole || !*whole) co_return ReaderEnd{};
  co_return decoded_event(**whole);
}

// The reader task: frames into the one-slot channel until the end of input or the session's end.
asio::awaitable<void> reader_task(Socket socket, Clock::duration limit, async::mpsc::Sender<ReaderEvent> slot) {
  for (;;) {
    ReaderEvent event = co_await read_frame(socket, limit);
    bool end = std::holds_alternative<ReaderEnd>(event);
    auto sent = co_await slot.send(std::move(event));
    if (!sent || end) co_return;
  }
}

// Writes one frame whole within the time limit.
asio::awaitable<bool> write_frame(Socket& socket, Clock::duration limit, const local_ipc::LocalIpcFrame& frame) {
  auto bytes = local_ipc::encode_frame(frame);
  if (!bytes) co_return false;
  // What the socket takes at once needs no clock; only a write that has to wait is timed.
  size_t at = 0;
  while (at < bytes->size()) {
    std::error_code ec;
    size_t n = socket.write_some(asio::buffer(bytes->data() + at, bytes->size() - at), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec || n == 0) co_return false;
    at += n;
  }
  if (at == bytes->size()) co_return true;
  auto write = [](Socket& s, const base::Bytes& b, size_t from) -> asio::awaitable<bool> {
    std::error_code ec;
    size_t n = co_await asio::async_write(s, asio::buffer(b.data() + from, b.size() - from),
                                          asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && n == b.size() - from;
  };
  auto op = write(socket, *bytes, at);
  auto done = co_await async::with_timeout(std::move(op), limit);
  co_return done && *done;
}

asio::awaitable<void> client_session(Socket socket, std::shared_ptr<Shared> shared, async::CancelToken token) {
  auto ex = co_await asio::this_coro::executor;
  SessionHandler& handler = *shared->handler;
  const Clock::duration limit = shared->frame_limit;
  // The reader gets its own descriptor of the same connection, so reading and writing never
  // share one socket object.
  std::optional<async::JoinHandle<void>> reader;
  std::optional<async::mpsc::Receiver<ReaderEvent>> slot;
  {
    auto [tx, rx] = async::mpsc::channel<ReaderEvent>(1);
    slot.emplace(std::move(rx));
    int fd = ::dup(socket.native_handle());
    if (fd >= 0) {
      Socket reading(ex);
      std::error_code ec;
      reading.assign(stream(), fd, ec);
      if (!ec) reading.non_blocking(true, ec);
      if (ec) ::close(fd);
      else reader.emplace(async::spawn(ex, reader_task(std::move(reading), limit, std::move(tx))));
    }
  }
  {
    std::error_code ec;
    socket.non_blocking(true, ec);
  }
  std::optional<ReplayCache> cache;
  cache.emplace(shared->replay_capacity);
  std::optional<async::broadcast::Receiver<local_ipc::LocalIpcEvent>> events;
  bool foreground = false;

  while (reader) {
    std::optional<ReaderEvent> item;
    if (events) {
      auto got = co_await async::select_fair(token, *slot, *events);
      if (got.index() == 0) break;
      if (got.index() == 2) {
        auto& event = std::get<2>(got);
        if (!event) break;  // lagged or closed
        local_ipc::LocalIpcFrame frame = std::move(*event);
        if (!co_await write_frame(socket, limit, frame)) break;
        continue;
      }
      item = std::move(std::get<1>(got));
    } else {
      auto got = co_await async::select_fair(token, *slot);
      if (got.index() == 0) break;
      item = std::move(std::get<1>(got));
    }
    if (!item || std::holds_alternative<ReaderEnd>(*item)) break;
    if (auto* unknown = std::get_if<UnknownOperation>(&*item)) {
      local_ipc::LocalIpcFrame answer = local_ipc::LocalIpcResponse{unknown->request_id,
                                                                    LocalIpcResponseError::incompatible_protocol, {}};
      if (!co_await write_frame(socket, limit, answer)) break;
      continue;
    }
    auto& frame = std::get<local_ipc::LocalIpcFrame>(*item);
    auto* request = std::get_if<local_ipc::LocalIpcRequest>(&frame);
    if (!request) break;  // a response or an event from the client

    std::optional<bool> declared;
    if (handler.counts_foreground()) declared = handler.foreground_value(request->operation, request->payload);
    auto now = Clock::now();
    auto found = cache->lookup(request->request_id, request->operation, request->payload, now);
    Answer answer;
    if (found.verdict == ReplayCache::Verdict::replay) {
      answer = *found.answer;
    } else if (found.verdict == ReplayCache::Verdict::reused_id) {
      answer = Answer{LocalIpcResponseError::invalid_request, {}};
    } else {
      answer = handler.handle(request->operation, request->payload);
      if (answer.error != LocalIpcResponseError::ok) answer.payload.clear();
      cache->store(request->request_id, request->operation, request->payload, answer, now);
    }
    if (answer.error == LocalIpcResponseError::ok && declared) {
      if (*declared && !foreground) {
        shared->counters->foreground.fetch_add(1);
        foreground = true;
      } else if (!*declared && foreground) {
        shared->counters->foreground.fetch_sub(1);
        foreground = false;
      }
    }
    bool ok = answer.error == LocalIpcResponseError::ok;
    local_ipc::LocalIpcFrame response = local_ipc::LocalIpcResponse{request->request_id, answer.error,
                                                                    std::move(answer.payload)};
    if (!co_await write_frame(socket, limit, response)) break;
    if (request->operation == local_ipc::operation::subscribe_events && ok && !events)
      events.emplace(shared->hub->subscribe());
    if (request->operation == local_ipc::operation::close) break;
  }

  // Ending, in order: subscription and cache, reader, our sending direction, foreground, counter.
  events.reset();
  cache.reset();
  if (reader) reader->abort();
  slot.reset();
  std::error_code ignored;
  socket.shutdown(stream::socket::shutdown_send, ignored);
  if (foreground && shared->counters->foreground.fetch_sub(1) == 1) handler.send_background();
  if (shared->counters->connections.fetch_sub(1) == 1 && handler.counts_foreground()) handler.send_background();
}

struct SessionEnd {
  uint64_t id = 0;
  bool abnormal = false;
};

// The threads the sessions run on. The accept loop runs on its caller's runtime (in korvaned one
// thread, shared with the core and the transport), which also serves one session itself: a lone
// client, the usual case, is answered without any hand-over between threads. Every further
// session is placed, together with its reader, on a worker of the server's own, a context with
// one thread, so that different connections are served in parallel instead of queueing behind
// each other on one thread, while a session and its reader still hand frames to each other
// without crossing threads. A worker is started only when every running one already serves a
// session, so there are never more workers than sessions that ran at once (fewer than the
// connection limit); an idle worker waits for the next session.
class SessionWorkers {
 public:
  // Where a session runs, and the count of sessions there that it takes a share of.
  struct Place {
    asio::any_io_executor executor;
    std::shared_ptr<std::atomic<size_t>> load;
    bool home = false;  // the caller's runtime: the connection stays where it was accepted
  };

  SessionWorkers(asio::any_io_executor home, size_t limit) : home_(std::move(home)), limit_(limit) {}
  SessionWorkers(const SessionWorkers&) = delete;
  SessionWorkers& operator=(const SessionWorkers&) = delete;
  ~SessionWorkers() { stop(); }

  // The caller's runtime while it serves no session, else the least busy worker, or a new one
  // while every worker is busy and the limit allows. When no thread can be started the busy
  // workers, or failing them the caller's runtime, take the session.
  Place place() {
    if (home_load_->load() == 0) return take(Place{home_, home_load_, true});
    Worker* best = nullptr;
    for (auto& w : workers_)
      if (!best || w->load->load() < best->load->load()) best = w.get();
    if ((!best || best->load->load() > 0) && workers_.size() < limit_) {
      try {
        auto w = std::make_unique<Worker>();
        Worker* raw = w.get();
        w->thread = std::thread([raw] { raw->io.run(); });
        workers_.push_back(std::move(w));
        best = raw;
      } catch (const std::system_error&) {
      }
    }
    if (!best) return take(Place{home_, home_load_, true});
    return take(Place{best->io.get_executor(), best->load, false});
  }

  // Ends every worker. Called once every session has ended: what is left (readers on their way
  // out) is dropped with the contexts.
  void stop() {
    for (auto& w : workers_) {
      w->work.reset();
      w->io.stop();
      if (w->thread.joinable()) w->thread.join();
    }
    workers_.clear();
  }

 private:
  struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::shared_ptr<std::atomic<size_t>> load = std::make_shared<std::atomic<size_t>>(0);
  };
  static Place take(Place p) {
    p.load->fetch_add(1);
    return p;
  }
  asio::any_io_executor home_;
  std::shared_ptr<std::atomic<size_t>> home_load_ = std::make_shared<std::atomic<size_t>>(0);
  size_t limit_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

asio::awaitable<void> run_session(Socket socket, std::shared_ptr<Shared> shared, async::CancelToken token,
                                  uint64_t id, async::mpsc::Sender<SessionEnd> ends,
                                  std::shared_ptr<std::atomic<size_t>> load) {
  bool abnormal = false;
  try {
    co_await client_session(std::move(socket), shared, std::move(token));
  } catch (...) {
    abnormal = true;
  }
  load->fetch_sub(1);
  shared->counters->permits.fetch_sub(1);
  (void)ends.try_send(SessionEnd{id, abnormal});
}

// The connection moved onto the reactor of `executor`; none when it could not be moved (it is
// then closed).
std::optional<Socket> moved_to(Socket socket, const asio::any_io_executor& executor) {
  std::error_code ec;
  int fd = socket.release(ec);
  if (ec) return std::nullopt;
  Socket there(executor);
  there.assign(stream(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return there;
}

// Accepts admitted peers and hands them on; passing failures pause 100 ms, refused peers are
// skipped. Ends after handing on a lasting failure.
asio::awaitable<void> acceptor_task(local_ipc::LocalIpcEndpoint* endpoint,
                                    async::mpsc::Sender<base::Result<Socket, LocalIpcError>> out) {
  for (;;) {
    auto got = co_await endpoint->accept_peer();
    if (!got && got.error().kind == LocalIpcErrorKind::peer_rejected) continue;
    if (!got && transient_accept_error(got.error().cause.value())) {
      co_await async::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    bool lasting = !got;
    if (!co_await out.send(std::move(got)) || lasting) co_return;
  }
}

}  // namespace

bool transient_accept_error(int err) {
  switch (err) {
    case ECONNRESET: case ECONNABORTED: case EAGAIN: case EINTR: case ENOMEM:
    case ENFILE: case EMFILE: case EPROTO: case ENOBUFS:
      return true;
    default:
      return false;
  }
}

asio::awaitable<base::Result<void, LocalIpcError>> accept_task(ServerSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto counters = settings.counters ? settings.counters : std::make_shared<Counters>();
  auto shared = std::make_shared<Shared>(
      Shared{settings.handler, settings.hub, counters, settings.replay_capacity, settings.frame_limit});
  const size_t limit = std::max<size_t>(settings.max_connections, 1);
  auto [accepted_tx, accepted] = async::mpsc::channel<base::Result<Socket, LocalIpcError>>(1);
  auto [ends_tx, ends] = async::mpsc::channel<SessionEnd>(limit + 1);
  auto acceptor = async::spawn(ex, acceptor_task(&settings.endpoint, std::move(accepted_tx)));
  SessionWorkers workers(ex, limit - 1);
  std::map<uint64_t, async::JoinHandle<void>> sessions;
  uint64_t next_id = 0;
  std::optional<LocalIpcError> failure;

  for (;;) {
    auto got = co_await async::select_fair(settings.shutdown, accepted, async::when(!sessions.empty(), ends));
    if (got.index() == 0) break;
    if (got.index() == 2) {
      auto& end = std::get<2>(got);
      if (!end) continue;
      sessions.erase(end->id);
      if (end->abnormal) {
        settings.shutdown.cancel();
        break;
      }
      continue;
    }
    auto& item = std::get<1>(got);
    if (!item) {  // the acceptor ended without a word: treat as a failed listener
      failure = LocalIpcError{LocalIpcErrorKind::listener_failed};
      break;
    }
    if (!*item) {
      failure = item->error();
      break;
    }
    Socket socket = std::move(**item);
    if (counters->permits.load() >= limit) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto place = workers.place();
    if (!place.home) {
      auto moved = moved_to(std::move(socket), place.executor);
      if (!moved) {
        place.load->fetch_sub(1);
        continue;
      }
      socket = std::move(*moved);
    }
    counters->permits.fetch_add(1);
    counters->connections.fetch_add(1);
    uint64_t id = next_id++;
    sessions.emplace(id, async::spawn(place.executor, run_session(std::move(socket), shared,
                                                                  settings.shutdown.child(), id, ends_tx,
                                                                  std::move(place.load))));
  }

  acceptor.abort();
  (void)co_await acceptor.join();
  if (failure) {
    for (auto& [id, task] : sessions) task.abort();
    for (auto& [id, task] : sessions) (void)co_await task.join();
    sessions.clear();
    workers.stop();
    co_return base::unexpected(*failure);
  }
  // Drain: the sessions see their cancelled child tokens and end by themselves.
  settings.shutdown.cancel();
  while (!sessions.empty()) {
    auto end = co_await ends.recv();
    if (!end) break;
    sessions.erase(end->id);
    if (end->abnormal) {
      for (auto& [id, task] : sessions) task.abort();
      break;
    }
  }
  for (auto& [id, task] : sessions) (void)co_await task.join();
  sessions.clear();
  workers.stop();
  co_return base::Result<void, LocalIpcError>{};
}

}  // namespace korvane::daemon::server
