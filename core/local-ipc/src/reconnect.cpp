// The back-off between connection attempts and the kept connection of a client of "core.sock".
#include <korvane/local_ipc/reconnect.hpp>

#include <algorithm>
#include <utility>

namespace korvane::local_ipc {

namespace {

// The failures by which a connection shows it was cut off: the queue or the wait ended with the
// connection, or the socket broke (the daemon's close read as the end of input, a write refused).
// A frame that did not decode is no such thing.
bool cut_off(const LocalIpcClientError& e) {
  return e == ClientErrorKind::client_closed || (e == ClientErrorKind::transport_failed && !e.frame);
}

}  // namespace

Backoff::Duration Backoff::after_failure() {
  Duration wait = std::min(next_, cap_);
  next_ = std::min(wait * 2, cap_);
  return wait;
}

Backoff::Duration Backoff::after_close(Duration lived) {
  if (lived >= cap_) {
    reset();
    return Duration::zero();
  }
  return after_failure();
}

asio::awaitable<base::Result<LocalIpcClient, LocalIpcClientError>> KeptConnection::get() {
  if (held_ && !held_->is_closed()) co_return *held_;
  held_.reset();
  auto path = path_ ? path_() : std::nullopt;
  if (!path) co_return base::unexpected(LocalIpcClientError{ClientErrorKind::daemon_unavailable, {}, {}, {}});
  auto made = co_await LocalIpcClient::connect(std::move(*path), options_);
  if (!made) co_return base::unexpected(made.error());
  held_ = std::move(made).value();
  co_return *held_;
}

asio::awaitable<base::Result<ReplyResult, LocalIpcClientError>> KeptConnection::request(LocalIpcOperation operation,
                                                                                        base::Bytes payload) {
  // A connection held before this call may have been closed by the daemon while its closing was
  // not yet seen here; one made for this call has no such excuse.
  bool may_repeat = holds();
  for (;;) {
    auto connection = co_await get();
    if (!connection) co_return base::unexpected(connection.error());
    auto slot = connection->enqueue(fresh_request_id(), operation, payload);
    if (!slot) {
      if (cut_off(slot.error()) && std::exchange(may_repeat, false)) {
        held_.reset();
        continue;
      }
      co_return base::unexpected(slot.error());
    }
    auto reply = co_await await_reply(std::move(slot).value());
    if (!reply && cut_off(reply.error()) && std::exchange(may_repeat, false)) {
      held_.reset();
      continue;
    }
    co_return reply;
  }
}

}  // namespace korvane::local_ipc
