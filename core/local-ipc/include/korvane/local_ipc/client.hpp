// The client of the daemon's local IPC socket: one connection to "core.sock".
//
// connect() checks that the server runs under our effective user id and opens with the start of
// the event stream (operation 2) as its handshake. The open connection is then run by two tasks
// on the executor that ran connect(): a reader that turns the byte stream into frames and hands
// them on one at a time, and a driver that writes queued requests one at a time, matches each
// response to its request and forwards events to subscribers. The connection never reconnects
// and prints nothing; reporting and reconnecting are the caller's business (reconnect.hpp holds
// what the callers share for it).
//
// The handle is cheap to copy; copies share the connection. The connection closes once the last
// copy is gone, on stop(), after the answer to the shutdown request (operation 14), after a
// request failed in a way that leaves the stream unusable, or when the daemon says something
// unasked for or goes away while nothing is in flight.
#pragma once

#include <korvane/local_ipc/frame.hpp>

#include <async/broadcast.hpp>
#include <async/cancel.hpp>
#include <async/mpsc.hpp>
#include <async/oneshot.hpp>
#include <async/watch.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::local_ipc {

// The name of a response error as the client's texts show it ("Ok", "InvalidRequest", ...).
std::string_view response_error_name(LocalIpcResponseError error);

enum class ClientErrorKind : uint8_t {
  daemon_unavailable,
  authentication_failed,
  client_overloaded,
  client_closed,
  timed_out,
  transport_failed,
  command_rejected,
  correlation_failed,
};

struct LocalIpcClientError {
  ClientErrorKind kind{};
  // The I/O error of daemon_unavailable and transport_failed, when there was one.
  std::error_code io;
  // The frame error of transport_failed, when the cause was a frame.
  std::optional<FrameErrorKind> frame;
  // The response's error of command_rejected.
  LocalIpcResponseError rejected = LocalIpcResponseError::ok;

  // The fixed text of the kind; only command_rejected adds its cause (the error's name).
  std::string message() const;
  friend bool operator==(const LocalIpcClientError& e, ClientErrorKind k) { return e.kind == k; }
};

using ReplyResult = base::Result<base::Bytes, LocalIpcClientError>;
using ReplySlot = async::oneshot::Receiver<ReplyResult>;

struct QueuedRequest {
  base::Bytes payload;
  RequestId request_id{};
  async::oneshot::Sender<ReplyResult> reply;
  LocalIpcOperation operation = 0;
};

struct ClientOptions {
  // The limit of each write and of each wait for a frame while an answer is due.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
};

inline constexpr size_t kRequestQueue = 128;
inline constexpr size_t kEventRing = 512;

// A fresh version-4 request id from the operating system's random source.
RequestId fresh_request_id();

class LocalIpcClient {
 public:
  // Connects to the socket at `path`; the connection's tasks run on the caller's executor.
  static asio::awaitable<base::Result<LocalIpcClient, LocalIpcClientError>> connect(
      std::string path, ClientOptions options = {});

  // Queues one request and waits for its answer: the response payload (empty for an accepted
  // command) or the failure.
  asio::awaitable<ReplyResult> request(LocalIpcOperation operation, base::Bytes payload) const;

  // Queues one request without waiting; the slot yields its answer. ClientOverloaded when 128
  // requests already wait, ClientClosed once the connection has closed.
  base::Result<ReplySlot, LocalIpcClientError> enqueue(const RequestId& id, LocalIpcOperation operation,
                                                       base::Bytes payload) const;

  // Every event forwarded from now on, in order. After the end of the connection the receiver
  // reports the end of the stream at once.
  async::broadcast::Receiver<LocalIpcEvent> subscribe() const;

  // True once the connection has ended; the receiver can be waited on.
  bool is_closed() const;
  async::watch::Receiver<bool> closed_flag() const { return closed_; }

  // Makes the driver close the connection.
  void stop() const { stop_.cancel(); }

 private:
  struct Events;
  LocalIpcClient(async::mpsc::Sender<QueuedRequest> queue, std::shared_ptr<Events> events,
                 async::CancelToken stop, async::watch::Receiver<bool> closed)
      : queue_(std::move(queue)), events_(std::move(events)), stop_(std::move(stop)), closed_(std::move(closed)) {}

  mutable async::mpsc::Sender<QueuedRequest> queue_;
  std::shared_ptr<Events> events_;
  async::CancelToken stop_;
  async::watch::Receiver<bool> closed_;
};

// Reads an expected answer's reply slot; a slot dropped unanswered gives ClientClosed.
asio::awaitable<ReplyResult> await_reply(ReplySlot slot);

}  // namespace korvane::local_ipc
