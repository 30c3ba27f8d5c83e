// The session agent: the capture loop (desktop copies to the daemon), the event loop (the
// daemon's copies, offered images and mirror windows to the desktop) and the start-up that picks
// which of them can run.
#pragma once

#include <korvane/local_ipc/client.hpp>
#include <korvane/session_agent/x11.hpp>

#include <base/bytes.hpp>
#include <base/clock.hpp>
#include <base/text.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::session_agent {

inline constexpr std::string_view kProgram = "korvane-session-agent";

// One line on standard error, "korvane-session-agent: " first.
using Printer = std::function<void(std::string_view line)>;
Printer stderr_printer();

struct AgentTimings {
  std::chrono::steady_clock::duration retry = std::chrono::seconds(5);         // reconnection pauses
  std::chrono::steady_clock::duration fetch_expiry = std::chrono::seconds(15);  // a lazy fetch's wait
  local_ipc::ClientOptions client;
};

// "core.sock" under XDG_RUNTIME_DIR (read at every call); none when that is unset or relative.
std::optional<std::string> daemon_socket_path();
// A connection to that socket, or none.
asio::awaitable<std::optional<local_ipc::LocalIpcClient>> connect_daemon(local_ipc::ClientOptions options = {});

// The command payloads the agent sends.
std::string post_clipboard_json(std::string_view text);
std::string post_clipboard_image_json(std::string_view source_path);
std::string accept_file_offer_json(const base::Uuid& transfer_id, std::string_view destination_directory);
std::string mirror_ticket_request_json(const base::Uuid& session_id);

// ---- capture ----

struct CaptureOptions {
  AgentTimings timings;
  const base::Clock* clock = nullptr;  // the system clock when none
  Printer print;
};

// Reads the desktop's copies and posts them; returns only when the display fails. A copy that
// finds the connection of the last post closed by the daemon is posted on a new one.
asio::awaitable<DisplayError> run_capture_loop(SelectionWatcher& watcher, std::shared_ptr<SelectionOwner> owner,
                                               CaptureOptions options);

// ---- event loop ----

using Environment = std::vector<std::pair<std::string, std::string>>;
// The agent's own values of the seven variables a mirror window gets, those that are set.
Environment mirror_environment_snapshot();

struct EventLoopOptions {
  AgentTimings timings;
  Printer print;
};

// Listens to the daemon for ever: places received copies, fetches offered images, opens mirror
// windows, and deletes staged images whose offer the daemon released.
asio::awaitable<void> run_event_loop(std::optional<std::filesystem::path> mirror_program,
                                     std::shared_ptr<SelectionOwner> owner, EventLoopOptions options);

// The body of the thread "mirror-launcher".
void mirror_launcher_thread(std::optional<std::filesystem::path> mirror_program,
                            std::shared_ptr<SelectionOwner> owner);

// ---- mirror windows ----

struct MirrorTicket {
  std::string ticket;
  std::string socket;
  std::string label;
};
std::optional<MirrorTicket> parse_mirror_ticket(std::string_view json);

// Starts the window with the socket as its only argument, exactly `env` as its environment and
// the ticket line on its standard input; a child that did not take the line is killed and reaped.
base::Result<pid_t, std::string> spawn_with_stdin(const std::filesystem::path& program, const MirrorTicket& ticket,
                                                  const Environment& env);

// ---- start-up ----

// Starts the tray thread "tray" on the runtime folder; it is never joined.
void spawn_tray_thread(const std::string& runtime_directory);

// The program's entry; returns its exit status.
int agent_main();

}  // namespace korvane::session_agent
