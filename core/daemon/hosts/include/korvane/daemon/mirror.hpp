// The mirror socket server and the mirror window host: the daemon's side of "mirror.sock".
// Windows the core opens are registered by session id; a window program presents a one-shot
// ticket as its first frame, receives the screen information, then the core's messages through
// the window's outgoing queue, and sends input records back.
//
// The listener and each connection run on threads of their own with blocking sockets; every
// queue between them and the core is tried without waiting. At most kMaxConnections connections
// are served at once (one that finds them all taken, or whose thread cannot start, is closed at
// once), and a window that does not take a frame within kWriteLimit is dropped, so neither a
// flood of connections nor a window that stopped reading can hold threads without bound.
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
#include <set>
#include <string>
#include <vector>

namespace korvane::daemon::mirror {

using SessionId = std::array<uint8_t, 16>;
using DeviceId = std::array<uint8_t, 34>;
using TransferId = mirror_socket::TransferId;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kOutgoingFrames = 6;
inline constexpr size_t kInputRecords = 256;
inline constexpr uint32_t kInputPerSecond = 250;
inline constexpr auto kTicketLife = std::chrono::seconds(30);
inline constexpr auto kTicketWait = std::chrono::seconds(3);
inline constexpr uint64_t kLargestDrop = uint64_t(16) << 30;
inline constexpr auto kProgressInterval = std::chrono::milliseconds(500);
inline constexpr size_t kMaxConnections = 32;
inline constexpr auto kWriteLimit = std::chrono::seconds(10);
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// What the daemon does for the windows' file transfers; both may run concurrently from several
// connections.
struct Operations {
  // Offers each file, in order, to the one device; false at the first offer the core refused.
  std::function<bool(const std::vector<std::string>& paths, const DeviceId& device)> offer_files;
  // Accepts the transfer into the downloads folder; false when that could not be asked.
  std::function<bool(const TransferId& id)> accept_transfer;
};

// A transfer event of the core as the windows see it.
struct TransferEvent {
  enum class Kind : uint8_t { offered, progress, completed, failed };
  Kind kind = Kind::offered;
  TransferId id{};
  DeviceId origin{};       // offered
  std::string text;        // offered: the file name; completed: where it was stored
  uint64_t size = 0;       // offered: the size; progress: the bytes transferred
  uint64_t total = 0;      // progress
};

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
  // Claims the window for the one connection that redeemed a ticket of it: true for the first
  // claim only, so that of two tickets redeemed at once exactly one connection is served. A
  // connection that fails before the window counts as attached gives its claim back.
  bool claim() { return !claimed_.exchange(true); }
  bool claimed() const { return claimed_.load(); }
  bool ended() const { return ended_.load(); }
  bool disconnected() const { return disconnected_.load(); }

  // The transfers of this window: offered by its peer while it was connected, and accepted by it
  // (with the time progress was last forwarded).
  std::mutex transfer_mu;
  std::set<TransferId> offers;
  std::map<TransferId, std::optional<Clock::time_point>> accepted;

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
  std::atomic<bool> claimed_{false};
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
  Operations operations;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  std::mutex sessions_mu;
  std::map<SessionId, std::shared_ptr<MirrorWindow>> sessions;
  std::mutex tickets_mu;
  std::map<mirror_socket::Ticket, std::pair<SessionId, Clock::time_point>> tickets;

  int listener = -1;
  std::atomic<bool> stopping{false};
  // The connections being served; shared with each connection's thread, which outlives its
  // reference to the state.
  std::shared_ptr<std::atomic<size_t>> connections = std::make_shared<std::atomic<size_t>>(0);
  ~MirrorSocketState();
};

// Binds "mirror.sock" in the runtime folder and starts accepting; the error text otherwise.
base::Result<std::shared_ptr<MirrorSocketState>, std::string> serve_socket(const std::string& runtime_folder,
                                                                           uint32_t uid, std::string window_program,
                                                                           Operations operations = {});
std::optional<MirrorTicket> grant_ticket(MirrorSocketState& state, const SessionId& session);
// The window of a live, unexpired ticket (used up by this call), claimed for the caller's
// connection; none when the window has ended or another connection holds it.
std::shared_ptr<MirrorWindow> redeem_ticket(MirrorSocketState& state, const mirror_socket::Ticket& ticket);
// The connection of one window (the listener starts it on a thread of its own).
void serve_window(std::shared_ptr<MirrorSocketState> state, int fd);

// A dropped path as it may be offered: absolute, resolved, outside /proc, /sys and /dev, a
// readable regular file of at most 16 GiB, valid UTF-8. The resolved path, or none.
std::optional<std::string> check_dropped_path(const std::string& path);
// A window's drop: refused at the first refused path (nothing offered) or when the offer fails;
// else the number of files, at most 255.
mirror_socket::SendFilesResult check_dropped_paths(MirrorSocketState& state, MirrorWindow& window,
                                                   const std::vector<std::string>& paths);
// A window accepts one of the offers it was shown; anything else is ignored.
void accept_offer(MirrorWindow& window, MirrorSocketState& state, const TransferId& id);
// Relays one transfer event to every connected window it concerns.
void on_transfer_event(MirrorSocketState& state, const TransferEvent& event);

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
