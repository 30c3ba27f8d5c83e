#include <korvane/daemon/server.hpp>

#include <korvane/daemon/replay_cache.hpp>

#include <base/fd.hpp>

#include <async/mpsc.hpp>
#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>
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

ReaderEvent decoded_event(const base::Bytes& frame) {
  auto decoded = local_ipc::decode_frame(frame);
  if (decoded) return std::move(*decoded);
  if (decoded.error().kind == local_ipc::FrameErrorKind::unknown_operation)
    return UnknownOperation{decoded.error().request_id};
  return ReaderEnd{};
}

// The frame being read: its bytes so far (the 4-byte prefix until the length is known, then the
// whole frame) and when its clock runs out.
struct Incoming {
  base::Bytes frame = base::Bytes(4);
  size_t at = 0;
  Clock::time_point deadline{};
};

enum class Step { frame, more, end };

// Takes what the socket already holds of the frame, without waiting and without reading past
// its end: the whole frame, more needed, or the end of the input (also for a length above the
// largest body).
Step take_ready(Socket& socket, Incoming& in) {
  if (!read_ready(socket, in.frame, in.at)) return Step::end;
  if (in.at < 4) return Step::more;
  if (in.frame.size() == 4) {
    auto length = body_length(in.frame);
    if (!length) return Step::end;
    in.frame.resize(4 + *length);
    if (!read_ready(socket, in.frame, in.at)) return Step::end;
  }
  return in.at == in.frame.size() ? Step::frame : Step::more;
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

// How a session that waits for its client's bytes is woken for anything else: the shutdown
// token, an event for its subscription, its frame clock running out, an abort of its task. Each
// of them interrupts the pending read, and the session looks again at what is due. Used only on
// the session's strand; the callbacks keep it alive after the session.
struct Wake {
  asio::cancellation_signal read;
  bool reading = false;         // a read is pending: `read` may be emitted
  bool events_waiting = false;  // a readiness wait on the subscription is pending
  bool events_ready = false;    // the subscription has something (an event or an error)
  asio::cancellation_signal events;
  bool token_waiting = false;  // a wait for the shutdown token is pending
  asio::cancellation_signal token;

  void interrupt() {
    if (reading) read.emit(asio::cancellation_type::terminal);
  }
};

// Waits for the subscription to have something; the session is then woken.
void watch_events(async::broadcast::Receiver<local_ipc::LocalIpcEvent>& events, const std::shared_ptr<Wake>& wake,
                  const asio::any_io_executor& ex) {
  wake->events_waiting = true;
  events.async_wait_ready(asio::bind_cancellation_slot(
      wake->events.slot(), asio::bind_executor(ex, [wake](std::error_code ec) {
        wake->events_waiting = false;
        if (ec) return;
        wake->events_ready = true;
        wake->interrupt();
      })));
}

// One connection. The session reads its client's frames itself, one at a time and never past
// the frame it is on, so a client that sends faster than it is answered is held back by the
// socket's buffers; the frame's clock starts with its first byte. A request is answered as soon
// as its last byte is read, on the same thread and without a hand-over to another task.
asio::awaitable<void> client_session(Socket socket, std::shared_ptr<Shared> shared, async::CancelToken token) {
  auto ex = co_await asio::this_coro::executor;
  auto state = co_await asio::this_coro::cancellation_state;
  SessionHandler& handler = *shared->handler;
  const Clock::duration limit = shared->frame_limit;
  {
    std::error_code ec;
    socket.non_blocking(true, ec);
  }
  auto wake = std::make_shared<Wake>();
  wake->token_waiting = true;
  token.async_wait_ready(asio::bind_cancellation_slot(
      wake->token.slot(), asio::bind_executor(ex, [wake](std::error_code ec) {
        wake->token_waiting = false;
        if (!ec) wake->interrupt();
      })));
  asio::steady_timer frame_clock(ex);
  std::optional<ReplayCache> cache;
  cache.emplace(shared->replay_capacity);
  std::optional<async::broadcast::Receiver<local_ipc::LocalIpcEvent>> events;
  bool foreground = false;
  Incoming in;

  for (;;) {
    if (token.is_cancelled()) break;
    if (wake->events_ready) {
      wake->events_ready = false;
      bool end = false;
      for (;;) {
        auto event = events->try_recv();
        if (!event) {
          end = event.error().kind != async::broadcast::RecvErrorKind::Empty;  // lagged or closed
          break;
        }
        local_ipc::LocalIpcFrame frame = std::move(*event);
        if (!co_await write_frame(socket, limit, frame)) {
          end = true;
          break;
        }
      }
      if (end || token.is_cancelled()) break;
      watch_events(*events, wake, ex);
    }
    if (in.at > 0 && Clock::now() >= in.deadline) break;  // the rest of the frame came too late

    // Wait for the client's next bytes, unless something else wakes the session first. An abort
    // of the task reaches this read through the forwarder put into the task's slot.
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    wake->reading = true;
    bool forwarding = state.slot().is_connected();
    if (forwarding) state.slot().assign([wake](asio::cancellation_type) { wake->interrupt(); });
    std::error_code ec;
    size_t n = co_await socket.async_read_some(
        asio::buffer(in.frame.data() + in.at, in.frame.size() - in.at),
        asio::bind_cancellation_slot(wake->read.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    wake->reading = false;
    wake->read.slot().clear();
    if (forwarding) state.slot().clear();
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    if (ec == asio::error::operation_aborted) continue;  // woken: look again at what is due
    if (ec || n == 0) break;
    bool first = in.at == 0;
    in.at += n;
    if (first) in.deadline = Clock::now() + limit;
    auto step = take_ready(socket, in);
    if (step == Step::end) break;
    if (step == Step::more) {
      if (first) {
        frame_clock.expires_at(in.deadline);
        frame_clock.async_wait(asio::bind_executor(ex, [wake](std::error_code e) {
          if (!e) wake->interrupt();
        }));
      }
      continue;
    }
    if (!first) frame_clock.cancel();
    ReaderEvent item = decoded_event(in.frame);
    in = Incoming{};

    if (std::holds_alternative<ReaderEnd>(item)) break;
    if (auto* unknown = std::get_if<UnknownOperation>(&item)) {
      local_ipc::LocalIpcFrame answer = local_ipc::LocalIpcResponse{unknown->request_id,
                                                                    LocalIpcResponseError::incompatible_protocol, {}};
      if (!co_await write_frame(socket, limit, answer)) break;
      continue;
    }
    auto& frame = std::get<local_ipc::LocalIpcFrame>(item);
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
    if (request->operation == local_ipc::operation::subscribe_events && ok && !events) {
      events.emplace(shared->hub->subscribe());
      watch_events(*events, wake, ex);
    }
    if (request->operation == local_ipc::operation::close) break;
  }

  // Ending, in order: subscription and cache, reading, our sending direction, foreground, counter.
  if (wake->events_waiting) wake->events.emit(asio::cancellation_type::terminal);
  if (wake->token_waiting) wake->token.emit(asio::cancellation_type::terminal);
  events.reset();
  cache.reset();
  frame_clock.cancel();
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
// session is placed on a worker of the server's own, a context with one thread, so that
// different connections are served in parallel instead of queueing behind each other on one
// thread. A worker is started only when every running one already serves a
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

  // Ends every worker. Called once every session has ended: what is left (waits of ended
  // sessions on their way out) is dropped with the contexts.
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
    if (!got && base::transient_accept_error(got.error().cause.value())) {
      co_await async::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    bool lasting = !got;
    if (!co_await out.send(std::move(got)) || lasting) co_return;
  }
}

}  // namespace

asio::awaitable<base::Result<void, LocalIpcError>> accept_task(ServerSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto counters = settings.counters ? settings.counters : std::make_shared<Counters>();
  auto shared = std::make_shared<Shared>(
      Shared{settings.handler, settings.hub, counters, settings.replay_capacity, settings.frame_limit});
  const size_t limit = std::max<size_t>(settings.max_connections, 1);
  auto [accepted_tx, accepted] = async::mpsc::channel<base::Result<Socket, LocalIpcError>>(1);
  auto [ends_tx, ends] = async::mpsc::channel<SessionEnd>(limit + 1);
  auto* lent = std::get_if<local_ipc::LocalIpcEndpoint*>(&settings.endpoint);
  auto* endpoint = lent ? *lent : &std::get<local_ipc::LocalIpcEndpoint>(settings.endpoint);
  auto acceptor = async::spawn(ex, acceptor_task(endpoint, std::move(accepted_tx)));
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
