// Getting a client of "core.sock" back to full service after the daemon closed its connection.
//
// The daemon closes every connection when it stops; when it leaves a limited mode (starting,
// vault_locked, vault_unavailable, recovery_required) for ready it closes every connection that
// mode answered, and the core's full server takes the next ones on the same path. A closed
// LocalIpcClient stays closed, so a client that keeps a connection makes a new one. What such
// clients share is here:
//
// - Backoff: the waits between connection attempts, first, then doubling up to a cap. A
//   connection that stayed open at least the cap counts as served and starts the waits over, so
//   the close of a connection that lived (the daemon turned ready, or restarted) is followed by an
//   attempt at once, while a daemon that takes connections and closes them at once is tried again
//   only after growing waits, never in a tight loop.
// - KeptConnection: one connection held for a caller's requests, replaced by a new one once it
//   has closed. Its request goes once more on a new connection when a connection it already held
//   closed without answering, which is how a connection cut off by the daemon's change to ready
//   (or by a restart the caller had not seen yet) looks. Only requests that may be repeated go
//   through it: the daemon may have taken one whose answer the close swallowed.
//
// Neither prints anything or waits by itself: when and how long to wait is the caller's.
#pragma once

#include <korvane/local_ipc/client.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace korvane::local_ipc {

class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;
  Backoff(Duration first, Duration cap) : first_(first), cap_(cap), next_(first) {}

  // The wait after an attempt that failed: first, then twice the one before, at most the cap.
  Duration after_failure();
  // The wait before connecting again once a connection that was open for `lived` has closed:
  // none after one that lived at least the cap (the waits start over), otherwise as after a
  // failed attempt.
  Duration after_close(Duration lived);
  void reset() { next_ = first_; }

 private:
  Duration first_;
  Duration cap_;
  Duration next_;
};

class KeptConnection {
 public:
  // `path` is asked at every connection attempt; none makes the attempt fail as
  // DaemonUnavailable without connecting.
  explicit KeptConnection(std::function<std::optional<std::string>()> path, ClientOptions options = {})
      : path_(std::move(path)), options_(options) {}

  // The held connection while it is open; otherwise a new one, which is then held.
  asio::awaitable<base::Result<LocalIpcClient, LocalIpcClientError>> get();

  // One request with a fresh id on the held connection (a new one when none is held or it has
  // closed). When a connection that was held before this call closes without answering, the
  // request goes once more, with a new id, on a new connection. The outer error: the request
  // was never queued (no connection could be made, or the queue refused it); the inner result
  // is the answer or how waiting for it failed. The connection is kept either way; the caller
  // releases it when it wants the next request to start afresh.
  asio::awaitable<base::Result<ReplyResult, LocalIpcClientError>> request(LocalIpcOperation operation,
                                                                          base::Bytes payload);

  // Drops the held connection; the next call connects anew.
  void release() { held_.reset(); }
  // True while a connection is held that has not been seen to close.
  bool holds() const { return held_ && !held_->is_closed(); }

 private:
  std::function<std::optional<std::string>()> path_;
  ClientOptions options_;
  std::optional<LocalIpcClient> held_;
};

}  // namespace korvane::local_ipc
