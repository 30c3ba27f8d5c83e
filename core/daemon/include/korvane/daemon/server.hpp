// The local IPC server on "core.sock": an accept loop that admits at most `max_connections`
// sessions, and one session per connection. A session reads its client's frames itself, one at a
// time and never ahead of the one it answers (the first byte of a frame may take forever, the
// rest must come within the frame time limit), answers every request with one response in order, replays
// remembered answers for repeated request ids, and after a successful subscribe streams the hub's
// events. The accept loop's own runtime serves one session; the others run in parallel on worker
// threads the server starts as it needs them and ends with itself, so a handler is called from
// several threads at once. What a request does is the SessionHandler's: the normal server's
// handler drives the core and counts the foreground clients, the limited server's only greets
// and resets.
#pragma once

#include <korvane/daemon/answer.hpp>
#include <korvane/daemon/client_hub.hpp>
#include <korvane/local_ipc/endpoint.hpp>

#include <async/cancel.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

namespace korvane::daemon::server {

inline constexpr size_t kMaxConnections = 32;
inline constexpr std::chrono::seconds kFrameTimeLimit{10};

class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // Executes one request; never waits. Called from the threads of several sessions at once.
  virtual Answer handle(LocalIpcOperation operation, base::ByteView payload) = 0;
  // Whether the sessions keep the foreground count (the normal server only).
  virtual bool counts_foreground() const { return false; }
  // The is_foreground value that a request declares, if it declares one.
  virtual std::optional<bool> foreground_value(LocalIpcOperation, base::ByteView) { return std::nullopt; }
  // Tells the core that no application is in the foreground; its result is ignored.
  virtual void send_background() {}
};

// Shared by the accept loop and its sessions.
struct Counters {
  std::atomic<size_t> connections{0};  // running sessions
  std::atomic<size_t> foreground{0};   // sessions whose foreground flag is set
  std::atomic<size_t> permits{0};      // connection permits taken
};

// The endpoint a server serves: its own, or one lent by a caller that serves it on afterwards.
using ServedEndpoint = std::variant<local_ipc::LocalIpcEndpoint, local_ipc::LocalIpcEndpoint*>;

struct ServerSettings {
  ServedEndpoint endpoint;
  std::shared_ptr<SessionHandler> handler;
  async::CancelToken shutdown;
  std::shared_ptr<ClientHub> hub;
  size_t max_connections = kMaxConnections;
  size_t replay_capacity = 256;
  std::chrono::steady_clock::duration frame_limit = kFrameTimeLimit;
  // Optional: lets a caller watch the counts (tests, diagnostics).
  std::shared_ptr<Counters> counters;
};

// Runs until the shutdown token is cancelled (success once the sessions have ended; a session
// that ended abnormally cancels the token itself) or the listener fails for good (its error; the
// sessions are aborted). Its own endpoint, and with it the socket file, goes when this returns; a
// lent one stays open with its owner, and connections not yet accepted wait there for the next
// server.
asio::awaitable<base::Result<void, local_ipc::LocalIpcError>> accept_task(ServerSettings settings);

}  // namespace korvane::daemon::server
