// The core's interface to the computer's coding-session host and what it hands the core: each
// live session's last record and activity, and the events of the running sessions.
#pragma once

#include <korvane/coding-tools/wire.hpp>
#include <korvane/core/hosts.hpp>

#include <async/mpsc.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::hosts {

enum class CodingActivityKind : uint8_t { working, needs_you, idle };
struct CodingActivity {
  CodingActivityKind kind = CodingActivityKind::idle;
  std::string text;  // the needs_you text; empty otherwise
  bool operator==(const CodingActivity&) const = default;
};
struct CodingHostSession {
  coding::Meta meta;
  CodingActivity activity;
  bool operator==(const CodingHostSession&) const = default;
};
namespace coding_host_event {
struct Sessions {
  std::vector<CodingHostSession> sessions;
};
// A session's event of kind needs_you or done (others are dropped by the receiver).
struct Attention {
  std::string session;
  coding::Event event;
};
struct Output {
  std::string session;
  uint64_t offset = 0;
  std::string bytes;
};
struct Screen {
  std::string session;
  uint64_t offset = 0;
  std::string bytes;
};
struct Ack {
  std::string session;
  coding::Ack ack;
};
struct Held {
  std::string session;
  std::vector<uint64_t> seqs;
};
struct Ended {
  std::string session;
  uint32_t value = 0;
};
}  // namespace coding_host_event
using CodingHostEvent =
    std::variant<coding_host_event::Sessions, coding_host_event::Attention, coding_host_event::Output,
                 coding_host_event::Screen, coding_host_event::Ack, coding_host_event::Held, coding_host_event::Ended>;
inline constexpr size_t kCodingHostEventQueue = 256;

// None of the operations waits. Every attach hands out a fresh receiver of the host's events: the
// host feeds the newest and ends the older one, and sends its session list again to it.
class CodingHost {
 public:
  virtual ~CodingHost() = default;
  virtual std::string debug_text() const = 0;
  virtual std::optional<async::mpsc::Receiver<CodingHostEvent>> attach() = 0;
  virtual std::vector<CodingHostSession> list_sessions() = 0;
  // True when the request was queued towards the session.
  virtual bool resume_output(const std::string& session, uint64_t offset) = 0;
  virtual bool send_input(const std::string& session, coding::Input input) = 0;
};

}  // namespace korvane::hosts
