// The daemon client of a daemon-mode core object: one local IPC connection to "core.sock" for
// requests and events, and the intake task that owns the connection over its life, reconnects
// with a growing wait (local_ipc::Backoff), and publishes the daemon's events into the object's
// own broadcast.
#pragma once

#include <korvane/core/command.hpp>
#include <korvane/core/event.hpp>
#include <korvane/local_ipc/client.hpp>

#include <async/broadcast.hpp>
#include <async/cancel.hpp>

#include <base/result.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace korvane::bridge {

using core::CoreErrorCode;
using core::CoreEvent;

struct DaemonOptions {
  // The wait between reconnection attempts; empty: a real timer. Tests inject their own clock.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  local_ipc::ClientOptions client;
};

// A local IPC client failure as the kind the UI sees.
CoreErrorCode map_client_error(const local_ipc::LocalIpcClientError& e);
// A daemon error number as the kind the UI sees.
CoreErrorCode map_daemon_error(uint8_t number);
// One event from the daemon's JSON; none when it cannot be read or a pairing code display in it
// fails its check.
std::optional<CoreEvent> decode_daemon_event(std::string_view json);

class DaemonClient : public std::enable_shared_from_this<DaemonClient> {
 public:
  // Reads XDG_RUNTIME_DIR, makes the first connection attempt (blocking the calling worker until
  // it reports) and starts the intake. A failed attempt is no error: the intake keeps trying.
  static base::Result<std::shared_ptr<DaemonClient>, std::string> start(asio::any_io_executor executor,
                                                                        async::broadcast::Sender<CoreEvent> events,
                                                                        DaemonOptions options = {});

  base::Result<void, CoreErrorCode> send_command(uint8_t operation, const core::CoreCommand& command);
  base::Result<local_ipc::ReplySlot, CoreErrorCode> request(uint8_t operation);
  // Awaits the answer on the runtime; a failure becomes an error event.
  void read_response(local_ipc::ReplySlot slot);
  // Awaits a greeting's answer and publishes the lifecycle state (and ready).
  void publish_lifecycle(local_ipc::ReplySlot slot);
  base::Result<void, CoreErrorCode> shutdown();
  std::optional<local_ipc::LocalIpcClient> current_connection();
  // The foreground cell: 0 never set, 1 background, 2 foreground.
  void store_foreground(bool foreground) { foreground_.exchange(foreground ? 2 : 1); }
  // Release of the core object: stops the intake and, with a live connection, queues the close
  // request and gives the connection's writer a bounded time to flush it.
  void close_for_release();
  void publish(CoreEvent event) { events_.send(std::move(event)); }
  bool connected() { return current_connection().has_value(); }

 private:
  DaemonClient(asio::any_io_executor ex, async::broadcast::Sender<CoreEvent> events, std::string dir,
               DaemonOptions options)
      : ex_(std::move(ex)), events_(std::move(events)), dir_(std::move(dir)), options_(std::move(options)) {}
  asio::awaitable<void> intake(std::optional<local_ipc::LocalIpcClient> initial);
  asio::awaitable<base::Result<local_ipc::LocalIpcClient, local_ipc::LocalIpcClientError>> connect();
  void request_snapshot(const local_ipc::LocalIpcClient& connection);
  void set_slot(std::optional<local_ipc::LocalIpcClient> connection);

  asio::any_io_executor ex_;
  async::broadcast::Sender<CoreEvent> events_;
  std::string dir_;
  DaemonOptions options_;
  std::shared_mutex slot_mu_;
  std::optional<local_ipc::LocalIpcClient> slot_;
  std::atomic<uint8_t> foreground_{0};
  std::atomic<bool> shutting_down_{false};
  async::CancelToken stop_;
};

}  // namespace korvane::bridge
