// The local IPC client: connecting, the reader and the driver of one connection.
#include <korvane/local_ipc/client.hpp>

#include <async/select.hpp>
#include <async/task.hpp>
#include <async/time.hpp>

#include <base/random.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <variant>

namespace korvane::local_ipc {

using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// Also used by LocalIpcClientError::message() to name the daemon's reason for a rejection.
std::string_view response_error_name(LocalIpcResponseError error) {
  switch (error) {
    case LocalIpcResponseError::ok: return "Ok";
    case LocalIpcResponseError::incompatible_protocol: return "IncompatibleProtocol";
    case LocalIpcResponseError::unauthenticated_peer: return "UnauthenticatedPeer";
    case LocalIpcResponseError::overloaded: return "Overloaded";
    case LocalIpcResponseError::timeout: return "Timeout";
    case LocalIpcResponseError::invalid_state: return "InvalidState";
    case LocalIpcResponseError::recovery_required: return "RecoveryRequired";
    case LocalIpcResponseError::invalid_request: return "InvalidRequest";
    case LocalIpcResponseError::internal: return "Internal";
    case LocalIpcResponseError::busy: return "Busy";
  }
  // Reached when the value matches no case, such as an integer cast to the enumeration; it then
  // reads as an internal error.
  return "Internal";
}

std::string LocalIpcClientError::message() const {
  switch (kind) {
    case ClientErrorKind::daemon_unavailable: return "local IPC daemon unavailable";
    case ClientErrorKind::authentication_failed: return "local IPC daemon authentication failed";
    case ClientErrorKind::client_overloaded: return "local IPC client overloaded";
    case ClientErrorKind::client_closed: return "local IPC client closed";
    case ClientErrorKind::timed_out: return "local IPC operation timed out";
    case ClientErrorKind::transport_failed: return "local IPC transport failed";
    // Here the text depends on a second field: with `rejected` set to busy it reads "local IPC
    // command rejected: Busy".
    case ClientErrorKind::command_rejected:
      return "local IPC command rejected: " + std::string(response_error_name(rejected));
    case ClientErrorKind::correlation_failed: return "local IPC response correlation failed";
  }
  return "local IPC transport failed";
}

RequestId fresh_request_id() {
  RequestId id{};
  // Without the system's random source no request can be made; an id of zeros with the version
  // bits still never matches a response the daemon made up.
  (void)base::random_fill(id);
  // Bytes 6 and 8 get the version 4 and variant bits of a random UUID: a random 0xF3 becomes 0x43
  // at index 6 and 0xB3 at index 8. The other 122 bits stay as drawn.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

// The handle's side of the event broadcast: it creates subscriptions only while the driver holds
// the sending side, and never keeps the broadcast open by itself.
struct LocalIpcClient::Events {
  // connect() gives the strong reference to the driver, so lock() fails once the driver has
  // dropped it, and subscribe() then hands out a stream that has ended.
  std::weak_ptr<async::broadcast::Sender<LocalIpcEvent>> sender;
};

namespace {

// The fields go in the order kind, system error code, frame error, daemon's answer. Each of these
// helpers sets the kind and at most one of the others.
LocalIpcClientError error_of(ClientErrorKind kind) { return LocalIpcClientError{kind, {}, {}, {}}; }
LocalIpcClientError io_error(ClientErrorKind kind, std::error_code ec) { return LocalIpcClientError{kind, ec, {}, {}}; }
LocalIpcClientError frame_error(FrameErrorKind f) {
  return LocalIpcClientError{ClientErrorKind::transport_failed, {}, f, {}};
}
LocalIpcClientError rejected(LocalIpcResponseError e) {
  return LocalIpcClientError{ClientErrorKind::command_rejected, {}, {}, e};
}

using FrameResult = base::Result<LocalIpcFrame, LocalIpcClientError>;

// A socket operation ended by a time limit or a stop signal ends its coroutine the way every
// cancelled await does, so that with_timeout and with_cancel see a cancellation, not a result.
void rethrow_cancel(std::error_code ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

// Reads one frame: the 4-byte length, at most kMaxBody body bytes, then the decode.
asio::awaitable<FrameResult> read_frame(Socket& sock) {
  std::array<uint8_t, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(sock, asio::buffer(prefix), asio::experimental::as_tuple(asio::use_awaitable));
  rethrow_cancel(ec);
  if (ec) co_return base::unexpected(io_error(ClientErrorKind::transport_failed, ec));
  uint32_t len = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
  // The limit is checked before the buffer is allocated, so the length sent by the peer cannot
  // make this side reserve more than kMaxBody plus the prefix. The prefix is big-endian: 00 00 01
  // 02 means 258.
  if (len > kMaxBody) co_return base::unexpected(frame_error(FrameErrorKind::too_large));
  // The prefix is kept in front of the body because decode_frame takes a whole frame and compares
  // the length with the bytes after it.
  base::Bytes frame(4 + static_cast<size_t>(len));
  std::memcpy(frame.data(), prefix.data(), 4);
  // An empty body needs no second read. The four bytes still go to decode_frame, which refuses
  // them because they hold no version.
  if (len > 0) {
    auto [ec2, n2] = co_await asio::async_read(sock, asio::buffer(frame.data() + 4, len),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    rethrow_cancel(ec2);
    if (ec2) co_return base::unexpected(io_error(ClientErrorKind::transport_failed, ec2));
  }
  auto decoded = decode_frame(frame);
  // Of the codec's error just the kind is kept; the request id that comes with an unknown
  // operation is dropped here.
  if (!decoded) co_return base::unexpected(frame_error(decoded.error().kind));
  co_return std::move(decoded).value();
}

// Writes all of `bytes` within `limit`.
asio::awaitable<base::Result<void, LocalIpcClientError>> write_all(Socket& sock, const base::Bytes& bytes,
                                                                   Clock::duration limit) {
  // The coroutine reads its captures through this lambda object, so the object must outlive the
  // await below; as a named local it does.
  auto write = [&sock, &bytes]() -> asio::awaitable<std::error_code> {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
    rethrow_cancel(ec);
    // A short count without an error becomes a broken pipe, so that success means the socket took
    // the whole frame.
    if (!ec && n != bytes.size()) ec = std::make_error_code(std::errc::broken_pipe);
    co_return ec;
  };
  auto r = co_await async::with_timeout(write(), limit);
  // An empty outer result is the time limit; the inner value is the write's own error code. A
  // write cut off by the limit may leave part of a frame on the stream, so the connection cannot
  // be used for another frame afterwards.
  if (!r) co_return base::unexpected(error_of(ClientErrorKind::timed_out));
  if (r.value()) co_return base::unexpected(io_error(ClientErrorKind::transport_failed, r.value()));
  co_return base::Result<void, LocalIpcClientError>{};
}

// An item of the frame channel from the reader to the driver.
using FrameItem = FrameResult;

// Reads frames until the stop fires, a read fails or the channel refuses an item. A failure is
// passed on before the task ends, so the driver first receives the reason and then finds the
// channel ended.
asio::awaitable<void> client_read_task(std::shared_ptr<Socket> sock, async::mpsc::Sender<FrameItem> tx,
                                       async::CancelToken stop) {
  for (;;) {
    auto got = co_await async::with_cancel(stop, read_frame(*sock));
    if (!got) co_return;
    FrameItem item = std::move(got).value();
    // An event of an unknown kind is skipped and reading goes on: the whole frame was consumed by
    // its length, so the next read starts at a frame boundary. Other errors end the reader.
    if (!item && item.error().frame == FrameErrorKind::unknown_event_kind) continue;
    // Noted now because `item` is moved into the channel on the next line.
    bool failed = !item;
    auto sent = co_await async::with_cancel(stop, tx.send(std::move(item)));
    if (!sent || !sent.value()) co_return;
    if (failed) co_return;
  }
}

// What the driver coroutine of one connection owns. Both sockets are the same connection through
// two descriptors, and reader_sock belongs to the reader task until the driver has joined it.
// `timeout` applies separately to the write of a request and to each wait for a frame.
struct Driver {
  std::shared_ptr<Socket> reader_sock;
  std::shared_ptr<Socket> writer_sock;
  async::mpsc::Receiver<QueuedRequest> queue;
  std::shared_ptr<async::broadcast::Sender<LocalIpcEvent>> events;
  async::CancelToken stop;
  async::watch::Sender<bool> closed;
  Clock::duration timeout;
};

// An event that arrives while nobody is subscribed is dropped.
void forward(Driver& d, LocalIpcEvent event) {
  if (d.events->receiver_count() > 0) d.events->send(std::move(event));
}

// Handles one request; true when the connection must close afterwards.
asio::awaitable<bool> handle_request(Driver& d, async::mpsc::Receiver<FrameItem>& frames, QueuedRequest req) {
  // A failed send is ignored: the caller may have given up its slot, and that is no reason to end
  // the connection.
  auto finish = [&req](ReplyResult result) { (void)req.reply.send(std::move(result)); };
  LocalIpcRequest frame{req.request_id, req.operation, req.payload};
  auto encoded = encode_frame(LocalIpcFrame(std::move(frame)));
  if (!encoded) {
    finish(base::unexpected(frame_error(encoded.error().kind)));
    co_return true;
  }
  auto bytes = std::move(encoded).value();
  // No frame is taken from the channel during the write. The reader can leave one there and then
  // waits in its own send.
  auto written = co_await write_all(*d.writer_sock, bytes, d.timeout);
  if (!written) {
    finish(base::unexpected(written.error()));
    co_return true;
  }
  // The answer for the two exits below that set nothing: the stop and the reader's end.
  ReplyResult result = base::unexpected(error_of(ClientErrorKind::client_closed));
  for (;;) {
    // The timer is made anew on each pass, so the limit covers the gap between frames and not the
    // whole wait: with a limit of 5 s, an event after 4 s leaves another 5 s for the response.
    auto got = co_await async::select(d.stop, frames, async::after(d.timeout));
    if (got.index() == 0) break;  // stopped: the caller learns the connection closed
    if (got.index() == 2) {
      result = base::unexpected(error_of(ClientErrorKind::timed_out));
      break;
    }
    auto item = std::get<1>(std::move(got));
    if (!item) break;  // the reader ended
    if (!*item) {
      result = base::unexpected(item->error());
      break;
    }
    auto& f = item->value();
    // Events may come between a request and its response; they go to the subscribers and the wait
    // continues.
    if (auto* ev = std::get_if<LocalIpcEvent>(&f)) {
      forward(d, std::move(*ev));
      continue;
    }
    auto* resp = std::get_if<LocalIpcResponse>(&f);
    // One request is in flight at a time, so the first frame that is not an event must be its
    // response. Another type or id means that the two sides no longer agree on the order, and the
    // connection is given up.
    if (!resp || resp->request_id != req.request_id) {
      result = base::unexpected(error_of(ClientErrorKind::correlation_failed));
      break;
    }
    // A refusal by the daemon is a complete answer. Its kind is not among the closing ones below,
    // so the connection goes on to the next request.
    if (resp->error == LocalIpcResponseError::ok) result = std::move(resp->payload);
    else result = base::unexpected(rejected(resp->error));
    break;
  }
  // A close request ends the connection whatever the daemon answered.
  bool close = req.operation == operation::close;
  if (!result) {
    // The kind must be read before finish() moves the result away.
    auto k = result.error().kind;
    close = close || k == ClientErrorKind::client_closed || k == ClientErrorKind::timed_out ||
            k == ClientErrorKind::transport_failed || k == ClientErrorKind::correlation_failed;
  }
  finish(std::move(result));
  co_return close;
}

// Serves the connection: it takes requests one at a time and is the one place that writes once
// connect() has returned. While handle_request runs, this loop stands still and later requests
// wait in the queue. Each way out of the loop leads through the same closing steps.
asio::awaitable<void> client_drive_task(Driver d) {
  auto ex = co_await asio::this_coro::executor;
  // With room for a single frame, a busy driver holds back the reader instead of letting frames
  // pile up in memory.
  auto [frame_tx, frame_rx] = async::mpsc::channel<FrameItem>(1);
  // A child token: stopping the connection also stops the reader, while the driver can cancel the
  // reader alone when it ends for another reason.
  async::CancelToken reader_stop = d.stop.child();
  auto reader = async::spawn(ex, client_read_task(d.reader_sock, std::move(frame_tx), reader_stop));
  for (;;) {
    // Frames are watched here too, so events reach subscribers and a lost connection is noticed
    // while no request is in flight.
    auto got = co_await async::select_fair(d.stop, d.queue, frame_rx);
    if (got.index() == 0) break;
    if (got.index() == 1) {
      auto req = std::get<1>(std::move(got));
      if (!req) break;
      if (co_await handle_request(d, frame_rx, std::move(*req))) break;
      continue;
    }
    auto item = std::get<2>(std::move(got));
    // Either the reader ended or it passed on an error. No request is waiting, so the reason goes
    // to nobody and callers just see the connection closed.
    if (!item || !*item) break;
    auto* ev = std::get_if<LocalIpcEvent>(&item->value());
    if (!ev) break;  // a response or a request nobody asked for
    forward(d, std::move(*ev));
  }
  // Closing: stop the reader, shut down our sending direction, wait for the reader's end.
  reader_stop.cancel();
  std::error_code ignored;
  d.writer_sock->shutdown(Socket::shutdown_send, ignored);
  // The join comes before the sockets are closed, since the reader uses reader_sock until it ends.
  co_await reader.join();
  d.closed.send(true);
  d.writer_sock->close(ignored);
  d.reader_sock->close(ignored);
  {
    // Lets go of the driver's strong reference to the event sender, which ends the stream for the
    // subscribers.
    auto drop = std::move(d.events);
  }
  d.queue.close();
  // Requests still queued are dropped with the receiver: their callers get ClientClosed.
  auto dropped = std::move(d.queue);
}

}  // namespace

asio::awaitable<base::Result<LocalIpcClient, LocalIpcClientError>> LocalIpcClient::connect(std::string path,
                                                                                           ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // One byte of sun_path is kept for the ending zero: with an array of 108 bytes, as on Linux, the
  // longest path is 107.
  if (path.size() > sizeof(sockaddr_un::sun_path) - 1)
    co_return base::unexpected(io_error(ClientErrorKind::daemon_unavailable, std::make_error_code(std::errc::filename_too_long)));
  // The kernel ends a socket path at a zero byte, and on Linux a leading zero selects the abstract
  // namespace, so such a path could name another socket than the caller meant.
  if (path.find('\0') != std::string::npos)
    co_return base::unexpected(io_error(ClientErrorKind::daemon_unavailable, std::make_error_code(std::errc::invalid_argument)));

  auto sock = std::make_shared<Socket>(ex);
  std::error_code ec;
  sock->open(asio::local::stream_protocol(), ec);
  if (!ec) {
    int fd = sock->native_handle();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto [cec] = co_await sock->async_connect(asio::local::stream_protocol::endpoint(path),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    ec = cec;
  }
  if (ec) co_return base::unexpected(io_error(ClientErrorKind::daemon_unavailable, ec));

  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel's record of the other side must show this process's effective user id. The check
  // comes before the first write, so a daemon of another user receives no bytes.
  if (::getsockopt(sock->native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      cred.uid != ::geteuid()) {
    sock->close(ec);
    co_return base::unexpected(error_of(ClientErrorKind::authentication_failed));
  }

  auto fail = [&sock](LocalIpcClientError e) -> base::Result<LocalIpcClient, LocalIpcClientError> {
    std::error_code ignored;
    sock->close(ignored);
    return base::unexpected(std::move(e));
  };

  // The handshake: a subscribe_events request that must be answered with ok and an empty payload
  // before a client exists. It is written and read directly here, because reader and driver do not
  // run yet.
  RequestId id = fresh_request_id();
  LocalIpcRequest hello{id, operation::subscribe_events, {}};
  auto encoded = encode_frame(LocalIpcFrame(std::move(hello)));
  if (!encoded) co_return fail(frame_error(encoded.error().kind));
  auto bytes = std::move(encoded).value();
  auto written = co_await write_all(*sock, bytes, options.request_timeout);
  if (!written) co_return fail(written.error());

  auto answer = co_await async::with_timeout(read_frame(*sock), options.request_timeout);
  if (!answer) co_return fail(error_of(ClientErrorKind::timed_out));
  auto frame = std::move(answer).value();
  if (!frame) co_return fail(frame.error());
  auto* resp = std::get_if<LocalIpcResponse>(&frame.value());
  // Events are not skipped at this point: the first frame must be the response.
  if (!resp || resp->request_id != id) co_return fail(error_of(ClientErrorKind::correlation_failed));
  if (resp->error != LocalIpcResponseError::ok || !resp->payload.empty()) co_return fail(rejected(resp->error));

  // The reader reads through a second descriptor of the same socket, so that reading and writing
  // never share one socket object across strands.
  int dup_fd = ::fcntl(sock->native_handle(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) co_return fail(io_error(ClientErrorKind::transport_failed, std::error_code(errno, std::system_category())));
  auto reader_sock = std::make_shared<Socket>(ex);
  reader_sock->assign(asio::local::stream_protocol(), dup_fd, ec);
  // After a failed assign the descriptor still belongs to this function and must be closed by
  // hand; after a successful one reader_sock closes it.
  if (ec) {
    ::close(dup_fd);
    co_return fail(io_error(ClientErrorKind::transport_failed, ec));
  }

  auto [queue_tx, queue_rx] = async::mpsc::channel<QueuedRequest>(kRequestQueue);
  // The receiver that comes with the channel is dropped at once; kept, it would count in
  // receiver_count() and forward() would send events to nobody.
  auto [events_tx, first_rx] = async::broadcast::channel<LocalIpcEvent>(kEventRing);
  { auto drop = std::move(first_rx); }
  auto strong = std::make_shared<async::broadcast::Sender<LocalIpcEvent>>(std::move(events_tx));
  auto events = std::make_shared<Events>();
  // Must be set before `strong` is moved into the driver.
  events->sender = strong;
  async::CancelToken stop;
  auto [closed_tx, closed_rx] = async::watch::channel<bool>(false);

  // Aggregate initialization: the values must follow the order of Driver's fields. The driver gets
  // a child of the token that the returned client keeps.
  Driver d{std::move(reader_sock), sock, std::move(queue_rx), std::move(strong), stop.child(), std::move(closed_tx),
           options.request_timeout};
  async::spawn(ex, client_drive_task(std::move(d)));
  co_return LocalIpcClient(std::move(queue_tx), std::move(events), std::move(stop), std::move(closed_rx));
}

// Does not wait: a full queue fails at once as client_overloaded, an ended one as client_closed.
// On an error the request was not queued; on success the slot later yields the reply, or ends
// empty when the driver drops the request.
base::Result<ReplySlot, LocalIpcClientError> LocalIpcClient::enqueue(const RequestId& id, LocalIpcOperation op,
                                                                     base::Bytes payload) const {
  auto [reply_tx, reply_rx] = async::oneshot::channel<ReplyResult>();
  QueuedRequest req{std::move(payload), id, std::move(reply_tx), op};
  auto sent = queue_.try_send(std::move(req));
  if (!sent) {
    return base::unexpected(error_of(sent.error() == async::ChannelError::Full ? ClientErrorKind::client_overloaded
                                                                               : ClientErrorKind::client_closed));
  }
  return std::move(reply_rx);
}

asio::awaitable<ReplyResult> await_reply(ReplySlot slot) {
  auto r = co_await slot.recv();
  // The sending side went away without an answer, as happens to requests still queued when the
  // driver closes.
  if (!r) co_return base::unexpected(error_of(ClientErrorKind::client_closed));
  co_return std::move(r).value();
}

// Concurrent callers share one queue. The time limits begin when the driver takes the request up,
// so time spent in the queue does not count.
asio::awaitable<ReplyResult> LocalIpcClient::request(LocalIpcOperation op, base::Bytes payload) const {
  RequestId id = fresh_request_id();
  auto slot = enqueue(id, op, std::move(payload));
  if (!slot) co_return base::unexpected(slot.error());
  ReplySlot rx = std::move(slot).value();
  co_return co_await await_reply(std::move(rx));
}

async::broadcast::Receiver<LocalIpcEvent> LocalIpcClient::subscribe() const {
  if (auto sender = events_->sender.lock()) return sender->subscribe();
  auto [tx, rx] = async::broadcast::channel<LocalIpcEvent>(1);
  return std::move(rx);  // tx is dropped here: the stream has already ended
}

// Turns true late in the driver's closing, after the reader was joined, so a caller whose request
// just failed can still read false for a moment.
bool LocalIpcClient::is_closed() const { return *closed_.borrow(); }

}  // namespace korvane::local_ipc
