// The mirror socket server and the mirror window host: the daemon's side of "mirror.sock".
// Windows the core opens are registered by session id; a window program presents a one-shot
// ticket as its first frame, receives the screen information, then the core's messages through
// the window's outgoing queue, and sends input records back.
//
// The listener and each connection run on threads of their own with blocking sockets; every
// queue between them and the core is tried without waiting.
#pragma once

#include <korvane/core/hosts.hpp>
#include <korvane/mirror_socket/framing.hpp>

#include <async/mpsc.hpp>
#include <async/watch.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::daemon::mirror {

using SessionId = std::array<uint8_t, 16>;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kOutgoingFrames = 6;
inline constexpr size_t kInputRecords = 256;
inline constexpr uint32_t kInputPerSecond = 250;
inline constexpr auto kTicketLife = std::chrono::seconds(30);
inline constexpr auto kTicketWait = std::chrono::seconds(3);

struct MirrorSocketState;

enum class SendOutcome : uint8_t { queued, full, closed };

class MirrorWindow final : public hosts::MirrorWindowHandle {
 public:
  MirrorWindow(hosts::MirrorWindowOpen request, std::weak_ptr<MirrorSocketState> host);

  async::watch::Receiver<bool> watch_state() override;
  uint8_t send_frame(bool key_frame, uint64_t timestamp, base::Bytes video) override;
  void send_state(uint32_t flags) override;
  void send_notice() override;
  std::optional<async::mpsc::Receiver<base::Bytes>> take_pending() override;
  void end_window(uint8_t reason) override;

  // Encodes and tries the outgoing queue, under the window's lock.
  SendOutcome send(const mirror_socket::MirrorWindowEvent& event);

  const hosts::MirrorWindowOpen& request() const { return request_; }
  bool attached() const;
  bool ended() const { return ended_.load(); }
  bool disconnected() const { return disconnected_.load(); }

 private:
  friend void serve_window(std::shared_ptr<MirrorSocketState> state, int fd);
  hosts::MirrorWindowOpen request_;
  std::shared_ptr<async::watch::Sender<bool>> attached_;
  std::optional<async::mpsc::Sender<base::Bytes>> input_;
  std::mutex pending_mu_;
  std::optional<async::mpsc::Receiver<base::Bytes>> pending_;
  std::weak_ptr<MirrorSocketState> host_;
  std::mutex out_mu_;
  std::optional<async::mpsc::Sender<base::Bytes>> outgoing_;
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> ended_{false};
};

struct MirrorTicket {
  std::string ticket;  // 64 lower-case hexadecimal digits
  std::string socket;
  std::string label;
};

struct MirrorSocketState {
  std::string socket_path;
  std::string window_program;
  uint32_t uid = 0;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  std::mutex sessions_mu;
  std::map<SessionId, std::shared_ptr<MirrorWindow>> sessions;
  std::mutex tickets_mu;
  std::map<mirror_socket::Ticket, std::pair<SessionId, Clock::time_point>> tickets;

  int listener = -1;
  std::atomic<bool> stopping{false};
  ~MirrorSocketState();
};

// Binds "mirror.sock" in the runtime folder and starts accepting; the error text otherwise.
base::Result<std::shared_ptr<MirrorSocketState>, std::string> serve_socket(const std::string& runtime_folder,
                                                                           uint32_t uid, std::string window_program);
std::optional<MirrorTicket> grant_ticket(MirrorSocketState& state, const SessionId& session);
std::shared_ptr<MirrorWindow> redeem_ticket(MirrorSocketState& state, const mirror_socket::Ticket& ticket);
// The connection of one window (the listener starts it on a thread of its own).
void serve_window(std::shared_ptr<MirrorSocketState> state, int fd);

// The input rate limit of one connection: at most 250 records per window of one second.
class InputLimiter {
 public:
  bool admit(Clock::time_point now);

 private:
  std::optional<Clock::time_point> start_;
  uint32_t count_ = 0;
};

class SocketMirrorHost final : public hosts::MirrorHost {
 public:
  explicit SocketMirrorHost(std::shared_ptr<MirrorSocketState> state) : state_(std::move(state)) {}
  std::string debug_text() const override { return "SocketMirrorHost"; }
  uint8_t availability() const override;
  hosts::HostResult<std::shared_ptr<hosts::MirrorWindowHandle>> open_window(hosts::MirrorWindowOpen request) override;

 private:
  std::shared_ptr<MirrorSocketState> state_;
};

}  // namespace korvane::daemon::mirror
