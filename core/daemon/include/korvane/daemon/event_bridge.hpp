// The event bridge: the task that carries the core's events to the local clients. For each event
// it keeps the lifecycle cell current, writes a status line for lifecycle and service changes,
// encodes the event as JSON and publishes it on the client hub with its kind. An event whose JSON
// would not fit a frame, and every gap in the core's broadcast (the bridge fell behind), reaches
// the clients as the fixed `error` {backpressure} event instead.
#pragma once

#include <korvane/core/event.hpp>
#include <korvane/daemon/client_hub.hpp>
#include <korvane/daemon/requests.hpp>

#include <async/broadcast.hpp>
#include <async/cancel.hpp>
#include <async/task.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::daemon::event_bridge {

// The largest event JSON that is published: 1 MiB less 1,024 bytes, leaving room in the frame.
inline constexpr size_t kMaxEventJson = (1u << 20) - 1024;

// Where status lines go: "korvaned: " and the line, one call per line.
using StatusSink = std::function<void(std::string_view line)>;
void write_to_stderr(std::string_view line);

local_ipc::LocalIpcEventKind event_kind(const core::CoreEvent& event);
void record_lifecycle(LifecycleCell& cell, const core::CoreEvent& event);
// The status line for the event, without the program's prefix, or none.
std::optional<std::string> print_status(const core::CoreEvent& event);
// Publishes the fixed error event with kind core_status.
void fixed_error_json(ClientHub& hub);
// Handles one event: lifecycle cell, status line, JSON, publication.
void forward(const core::CoreEvent& event, ClientHub& hub, LifecycleCell& cell, const StatusSink& status);

// The task's body: returns when `shutdown` fires or the core's broadcast closes.
asio::awaitable<void> run(async::broadcast::Receiver<core::CoreEvent> events, std::shared_ptr<ClientHub> hub,
                          std::shared_ptr<LifecycleCell> cell, async::CancelToken shutdown,
                          StatusSink status = write_to_stderr);

// Starts `run` on the executor. The daemon's main task passes a child of its shutdown token, so
// that stopping the daemon stops the bridge before the core goes away.
async::JoinHandle<void> spawn(asio::any_io_executor executor, async::broadcast::Receiver<core::CoreEvent> events,
                              std::shared_ptr<ClientHub> hub, std::shared_ptr<LifecycleCell> cell,
                              async::CancelToken shutdown, StatusSink status = write_to_stderr);

}  // namespace korvane::daemon::event_bridge
