// The mirror service's session engine: the one session slot with its phases, the commands and the
// peer's session steps that move it, the notices of its own tasks, the 1 s tick with the time
// limits and statistics, and the views it publishes. Everything outside the engine (the peer's
// grants, the session-step sending, the transport's paths and live streams, the installed host,
// the foreground and resume switches) is reached through MirrorPorts; what it publishes goes to a
// MirrorSink. The engine runs on one task: every method is called from it, one at a time.
#pragma once

#include <korvane/mirror_service/input_path.hpp>
#include <korvane/mirror_service/live.hpp>

#include <async/mpsc.hpp>
#include <async/task.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <map>
#include <string>
#include <variant>

namespace korvane::mirror_service {

using DeviceId = std::array<uint8_t, 34>;
using Mono = std::chrono::steady_clock::time_point;

enum class Phase : uint8_t {
  idle, requesting, awaiting_consent, awaiting_projection, offering, sharing, needs_viewer, viewing,
};
enum class Role : uint8_t { shown = 0, viewer = 1, none = 2 };
enum class ViewState : uint8_t {
  idle, requesting, awaiting_consent, awaiting_projection, offering, needs_viewer, live, stalled, stopped,
};

struct MirrorStats {
  uint64_t frames = 0;
  uint32_t fps = 0, kbps = 0, width = 0, height = 0;
  uint64_t dropped = 0;
  uint32_t lag_ms = 0;
  friend bool operator==(const MirrorStats&, const MirrorStats&) = default;
};

struct MirrorView {
  ViewState state = ViewState::idle;
  std::optional<MirrorStopReason> reason;  // with stopped
  Role role = Role::none;
  std::optional<DeviceId> peer;
  std::optional<SessionId> session;
  bool wants_control = false;
  bool control = false;
  bool locked = false, typing = false;
  MirrorStats stats;
  friend bool operator==(const MirrorView&, const MirrorView&) = default;
};

// The picture a capture encodes, and the rates it starts at.
struct EncodingParameters {
  uint32_t width = 0, height = 0, fps = 0;
  uint32_t max_fps = 0;
  uint32_t bitrate = 0;
};

// What the mirror host's extra operation for capture (open_extra with kStartCapture) is given;
// the host answers a std::shared_ptr<CaptureHandle> as the opaque object, or none.
inline constexpr uint64_t kStartCapture = 1;
struct CaptureStart {
  EncodingParameters params;
  async::mpsc::Sender<CapturedFrame> frames;
  std::shared_ptr<CaptureControl> control;
};
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  virtual void stop() = 0;
};

// What the mirror host's extra operation for input (attach_extra) is given: the session's
// std::shared_ptr<input::InputShared>, whose action queue the host's consumer drains; the host
// answers a std::shared_ptr<InputHandle> as the opaque object, or none when it cannot take input.
class InputHandle {
 public:
  virtual ~InputHandle() = default;
  // Control ended: the host stops consuming the state's actions.
  virtual void stop() = 0;
};

enum class Capability : uint8_t { screen_share, remote_control };
enum class Direction : uint8_t { viewing = 0, shown = 1 };

class MirrorPorts {
 public:
  virtual ~MirrorPorts() = default;
  virtual DeviceId self() const = 0;
  // None while no core is running (before the kernel initialised).
  virtual bool ready() const = 0;
  virtual std::shared_ptr<hosts::MirrorHost> host() = 0;
  virtual bool foreground() = 0;
  virtual bool session_resume() = 0;
  // The core error code of a failed send, or none.
  virtual asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                                protocol::MirrorStep step) = 0;
  // None when the peer holds the grant and understands it; otherwise the core error code.
  virtual asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer, Capability capability,
                                                                  Direction direction) = 0;
  // 0 to 3; 4 when the transport does not list the peer or gives no answer.
  virtual asio::awaitable<uint8_t> path_kind(DeviceId peer) = 0;
  virtual asio::awaitable<std::string> peer_label(DeviceId peer) = 0;
  virtual asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer, std::string protocol) = 0;
  virtual asio::awaitable<void> ensure_connected(DeviceId peer) = 0;
  // Registers the protocol and answers its next stream each call; none when it cannot listen.
  using Acceptor = std::function<asio::awaitable<std::optional<std::pair<DeviceId, p2p::StreamPtr>>>()>;
  virtual std::optional<Acceptor> listen_live(std::string protocol) = 0;
};

class MirrorSink {
 public:
  virtual ~MirrorSink() = default;
  virtual void view(const MirrorView& view) = 0;
  virtual void viewer_status(uint8_t status) = 0;
  virtual void error(const std::string& code) = 0;
};

// The notices of the engine's own tasks.
namespace notice {
struct ScreenStream {
  DeviceId peer{};
  p2p::StreamPtr stream;
};
struct InputStream {
  DeviceId peer{};
  p2p::StreamPtr stream;
};
struct ControlEnded {
  SessionId session{};
};
struct ViewerReady {
  SessionId session{};
};
struct LiveEnded {
  SessionId session{};
  std::optional<MirrorStopReason> reason;
};
}  // namespace notice
using Notice = std::variant<notice::ScreenStream, notice::InputStream, notice::ViewerReady, notice::LiveEnded,
                            notice::ControlEnded>;
inline constexpr size_t kNoticeQueue = 16;

// The direct profile: the only path class mirroring runs on.
struct MirrorProfile {
  BitrateLimits rates;
  uint32_t max_long_side = 1920;
  uint32_t max_fps = 60;
};

// The commands of the mirror route.
namespace command {
struct StartMirror { DeviceId peer{}; bool control = false; };
struct ShareMirror { DeviceId peer{}; bool control = false; };
struct StopMirror {};
struct GetMirror {};
struct DecideRequest { SessionId session{}; bool allow = false; bool control = false; };
struct ProjectionResult { SessionId session{}; bool granted = false; uint32_t display_width = 0, display_height = 0; };
struct DropControl {};
struct CaptureFailed { MirrorStopReason reason = MirrorStopReason::unspecified; };
}  // namespace command
using Command = std::variant<command::StartMirror, command::ShareMirror, command::StopMirror, command::GetMirror,
                             command::DecideRequest, command::ProjectionResult, command::DropControl,
                             command::CaptureFailed>;

class MirrorEngine {
 public:
  MirrorEngine(asio::any_io_executor executor, std::shared_ptr<MirrorPorts> ports, MirrorSink& sink,
               const base::Clock& clock);
  ~MirrorEngine();
  MirrorEngine(const MirrorEngine&) = delete;
  MirrorEngine& operator=(const MirrorEngine&) = delete;

  asio::awaitable<void> handle(Command command);
  // A session step a peer sent, as the messaging worker handed it over.
  asio::awaitable<void> handle_step(DeviceId sender, SessionId session, protocol::MirrorStep step);
  // A peer's grant was withdrawn.
  asio::awaitable<void> capability_withdrawn(DeviceId peer, Capability capability);
  // A peer's grant of the capability (code) may have changed: when the peer no longer holds it,
  // it was withdrawn. Other capabilities change nothing.
  asio::awaitable<void> capability_changed(DeviceId peer, uint8_t capability);
  // The notice is taken from (its stream moved out); it must live until the call completes.
  asio::awaitable<void> on_notice(Notice& notice);
  asio::awaitable<void> tick();
  // The service stops running: the session ends with peer_gone, the peer told.
  asio::awaitable<void> stop();

  // The next notice of the engine's tasks (none once the channel closed).
  async::mpsc::Receiver<Notice>& notices() { return notices_rx_; }

  Phase phase() const;
  MirrorView view() const;

 private:
  struct Session;
  asio::awaitable<void> end_session(MirrorStopReason reason, bool notify_peer);
  asio::awaitable<void> finish_stop(SessionId id, DeviceId peer, Role role, MirrorStopReason reason, bool notify_peer);
  void close_live(Session& s, MirrorStopReason reason);
  asio::awaitable<void> drop_control(bool notify_peer);
  asio::awaitable<std::optional<MirrorProfile>> profile_for(DeviceId peer);
  asio::awaitable<void> on_request(DeviceId sender, SessionId id, const protocol::MirrorRequest& r);
  asio::awaitable<void> on_offer(DeviceId sender, SessionId id, const protocol::MirrorOffer& o);
  asio::awaitable<void> on_answer(DeviceId sender, SessionId id, const protocol::MirrorAnswer& a);
  asio::awaitable<void> viewer_ready(SessionId id);
  void accept_screen_stream(DeviceId peer, p2p::StreamPtr stream);
  void accept_input_stream(DeviceId peer, p2p::StreamPtr stream);
  void listen_screen();
  void listen_input();
  void close_input(Session& s);
  asio::awaitable<bool> control_available(DeviceId peer);
  asio::awaitable<void> start_viewer_input(SessionId id);
  void publish();
  void publish_refused(MirrorStopReason reason, Role role, DeviceId peer);
  bool matches(DeviceId sender, SessionId id) const;
  SessionId new_session_id();

  asio::any_io_executor executor_;
  std::shared_ptr<MirrorPorts> ports_;
  MirrorSink& sink_;
  const base::Clock& clock_;
  std::unique_ptr<Session> session_;
  MirrorProfile direct_;
  std::map<DeviceId, Mono> declines_;
  video::VideoRates sample_;
  uint8_t viewer_status_ = 3;
  std::pair<async::mpsc::Sender<Notice>, async::mpsc::Receiver<Notice>> notices_ =
      async::mpsc::channel<Notice>(kNoticeQueue);
  async::mpsc::Sender<Notice>& notices_tx_ = notices_.first;
  async::mpsc::Receiver<Notice>& notices_rx_ = notices_.second;
  std::optional<async::JoinHandle<void>> screen_listener_, input_listener_;
};

}  // namespace korvane::mirror_service
