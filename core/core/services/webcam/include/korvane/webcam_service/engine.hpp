// The webcam service's session engine: one device lends its camera (role camera: it captures,
// encodes and sends) and another feeds the video to its virtual camera (role viewer). The viewer
// asks with start_webcam and the camera side's user consents, or the camera side shares on its
// own with share_webcam; a viewer that is idle takes such an offer without asking. The engine
// holds the one session slot, handles the commands, the peer's session steps, the live tasks'
// events and the 1 s tick with its time limits, and publishes views. Everything outside it is
// reached through WebcamPorts; it runs on one task.
#pragma once

#include <korvane/webcam_service/live.hpp>

#include <async/mpsc.hpp>
#include <async/task.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace korvane::webcam_service {

using protocol::WebcamFacing;
using Mono = std::chrono::steady_clock::time_point;

enum class WebcamPhase : uint8_t { idle, requesting, awaiting_consent, offering, live, stalled, stopped };
enum class WebcamRole : uint8_t { camera, viewer };

struct WebcamStats {
  uint64_t frames = 0;
  uint64_t dropped = 0;
  uint32_t fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t lag_ms = 0;
  uint32_t kbps = 0;
  friend bool operator==(const WebcamStats&, const WebcamStats&) = default;
};

struct WebcamView {
  WebcamPhase state = WebcamPhase::idle;
  std::optional<WebcamStopReason> reason;  // with stopped
  std::optional<WebcamRole> role;
  std::optional<DeviceId> peer;
  std::optional<SessionId> session;
  std::optional<WebcamFacing> facing;
  WebcamStats stats;
  friend bool operator==(const WebcamView&, const WebcamView&) = default;
};

class WebcamPorts {
 public:
  virtual ~WebcamPorts() = default;
  virtual DeviceId self() const = 0;
  // The core is initialized (store, identity, MLS worker, transport).
  virtual bool ready() const = 0;
  // The user is present: the foreground flag, or an attended instant less than 10 s old.
  virtual bool user_present() = 0;
  virtual bool foreground() = 0;
  virtual bool session_resume() = 0;
  // The installed webcam host; null when the slot is empty.
  virtual std::shared_ptr<hosts::WebcamHost> host() = 0;

  // The core error code of a failed send, or none.
  virtual asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                                protocol::WebcamStep step) = 0;
  // The camera grant in that direction (0: the peer lends its camera here, 1: this device lends
  // it to the peer): none when held and understood, otherwise the code.
  virtual asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer, uint8_t direction) = 0;
  // The peer is reached only through the relay.
  virtual asio::awaitable<bool> relay_only(DeviceId peer) = 0;
  virtual asio::awaitable<std::string> peer_label(DeviceId peer) = 0;
  virtual asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer) = 0;
  virtual asio::awaitable<void> ensure_connected(DeviceId peer) = 0;
  // Whether a resumed stream's path may carry the session.
  virtual asio::awaitable<bool> path_allows(DeviceId peer) = 0;
  // Registers "/korvane/video/1" (taking it over from an earlier registration) and answers its
  // next stream each call; none when it cannot listen.
  virtual std::optional<live_stream::Acceptor> listen_live() = 0;
};

class WebcamEvents {
 public:
  virtual ~WebcamEvents() = default;
  virtual void view(const WebcamView& view) = 0;
  virtual void sink_status(uint8_t status) = 0;
  virtual void error(const std::string& code) = 0;
};

namespace webcam_command {
struct Start { DeviceId peer{}; WebcamFacing facing = WebcamFacing::front; };
struct Share { DeviceId peer{}; WebcamFacing facing = WebcamFacing::front; };
struct Stop {};
struct Get {};
struct Decide { SessionId session{}; bool allow = false; };
struct Switch { WebcamFacing facing = WebcamFacing::front; };
struct CaptureFailed { WebcamStopReason reason = WebcamStopReason::unspecified; };
}  // namespace webcam_command
using WebcamCommand = std::variant<webcam_command::Start, webcam_command::Share, webcam_command::Stop,
                                   webcam_command::Get, webcam_command::Decide, webcam_command::Switch,
                                   webcam_command::CaptureFailed>;

class WebcamEngine {
 public:
  WebcamEngine(asio::any_io_executor executor, std::shared_ptr<WebcamPorts> ports, WebcamEvents& events,
               const base::Clock& clock);
  ~WebcamEngine();
  WebcamEngine(const WebcamEngine&) = delete;
  WebcamEngine& operator=(const WebcamEngine&) = delete;

  asio::awaitable<void> handle(WebcamCommand command);
  // A session step the peer sent, its origin already checked against its sender.
  asio::awaitable<void> handle_step(DeviceId sender, SessionId session, protocol::WebcamStep step);
  // The peer's camera grant was revoked.
  asio::awaitable<void> grant_revoked(DeviceId peer);
  // An event of the live tasks (its stream moved out); it must live until the call completes.
  asio::awaitable<void> on_live(WebcamLiveEvent& event);
  asio::awaitable<void> tick();
  // The service stops: a running session ends with peer_gone, the peer told.
  asio::awaitable<void> stop();

  async::mpsc::Receiver<WebcamLiveEvent>& live_events() { return live_.second; }
  WebcamView view() const;

 private:
  struct Session;
  asio::awaitable<std::optional<std::string>> readiness(DeviceId peer, uint8_t direction, bool share);
  asio::awaitable<void> start(DeviceId peer, WebcamFacing facing);
  asio::awaitable<void> share(DeviceId peer, WebcamFacing facing);
  asio::awaitable<void> offer_camera(DeviceId peer, SessionId id, WebcamFacing facing);
  asio::awaitable<void> decide(SessionId id, bool allow);
  asio::awaitable<void> switch_camera(WebcamFacing facing);
  asio::awaitable<void> on_request(DeviceId sender, SessionId id, const protocol::WebcamRequest& r);
  asio::awaitable<void> on_offer(DeviceId sender, SessionId id, const protocol::WebcamOffer& o);
  asio::awaitable<void> on_answer(const protocol::WebcamAnswer& a);
  asio::awaitable<void> refuse(DeviceId peer, SessionId id, WebcamStopReason reason);
  asio::awaitable<void> end_session(WebcamStopReason reason, bool tell);
  asio::awaitable<void> announce_stop(WebcamStopReason reason, WebcamRole role, DeviceId peer, SessionId id, bool tell);
  void accept_stream(DeviceId peer, p2p::StreamPtr stream);
  void ensure_acceptor();
  void poll_sink_status();
  void publish();
  uint64_t wall_ms() const;
  bool matches(DeviceId sender, SessionId id) const;

  asio::any_io_executor executor_;
  std::shared_ptr<WebcamPorts> ports_;
  WebcamEvents& events_;
  const base::Clock& clock_;
  std::unique_ptr<Session> session_;
  video::VideoRates rates_;
  std::map<DeviceId, Mono> recent_declines_;
  std::optional<uint8_t> last_sink_status_;
  std::pair<async::mpsc::Sender<WebcamLiveEvent>, async::mpsc::Receiver<WebcamLiveEvent>> live_ =
      async::mpsc::channel<WebcamLiveEvent>(kLiveQueue);
  std::optional<async::JoinHandle<void>> acceptor_;
};

}  // namespace korvane::webcam_service
