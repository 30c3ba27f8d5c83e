// Forwarding of an SSH terminal session's events into the UI's terminal stream.
#pragma once

#include "post.hpp"

#include <korvane/terminal/terminal.hpp>

#include <async/cancel.hpp>
#include <async/mpsc.hpp>

#include <asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::bridge {

// The session's events, in their order of life: auth_url, host_key, opened, output, then exited
// or failed as the last one.
struct TerminalSessionEvent {
  int32_t kind = 0;                  // 0 auth_url .. 5 failed
  std::string text;                  // auth_url, host_key
  std::vector<uint8_t> output;       // output
  std::optional<uint32_t> exit_status;  // exited
  uint8_t failure = 0;               // failed: the failure code 0..7
};
inline constexpr size_t kTerminalEventQueue = 256;

// The input side of an open session as the bridge keeps it.
struct OpenTerminal {
  uint64_t id = 0;  // which session this is, so that an ending task clears only its own
  std::optional<async::mpsc::Sender<terminal::TerminalInput>> requests;
  async::CancelToken token;
};

struct TerminalSlot {
  std::mutex mu;
  std::optional<OpenTerminal> session;
};

// The name of a failure code, "" for a code outside the table.
std::string_view terminal_failure_name(uint8_t code);

// Forwards the events to the stream until the session ends or the stream is gone, then takes
// session `session_id` (only that one) out of the slot.
void start_terminal_forwarding(asio::any_io_executor executor, async::mpsc::Receiver<TerminalSessionEvent> events,
                               StreamHandle stream, std::shared_ptr<TerminalSlot> slot, uint64_t session_id);
// The same for the events of a running session.
void start_terminal_forwarding(asio::any_io_executor executor, async::mpsc::Receiver<terminal::TerminalEvent> events,
                               StreamHandle stream, std::shared_ptr<TerminalSlot> slot, uint64_t session_id);

}  // namespace korvane::bridge
