// The microphone service's session engine: one paired device serves as the other's microphone.
// The `microphone` side captures and sends, the `listener` side plays what arrives into a virtual
// microphone. A session starts by a request (the listener asks, the other side's user consents
// and offers its stream key) or a lend (the microphone side offers; a peer holding the grant is
// accepted without asking). The engine holds the one session slot, handles the commands, the
// peer's session steps, the live tasks' events and the 1 s tick with its time limits, and
// publishes views. Everything outside it is reached through MicrophonePorts; it runs on one task.
#pragma once

#include <korvane/audio_service/live.hpp>
#include <korvane/live_stream/transport_links.hpp>
#include <korvane/core/hosts.hpp>
#include <korvane/protocol/application.hpp>

#include <async/mpsc.hpp>
#include <async/task.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace korvane::audio_service {

using protocol::MicrophoneStopReason;

enum class MicPhase : uint8_t { idle, requesting, awaiting_consent, offering, live, paused, stalled, stopped };
enum class MicRole : uint8_t { microphone, listener };

struct MicStats {
  uint64_t frames = 0;
  uint64_t dropped = 0;
  uint32_t depth_ms = 0;
  uint64_t underruns = 0;
  friend bool operator==(const MicStats&, const MicStats&) = default;
};

struct MicrophoneView {
  MicPhase state = MicPhase::idle;
  std::optional<MicrophoneStopReason> reason;  // with stopped
  std::optional<MicRole> role;
  std::optional<DeviceId> peer;
  std::optional<SessionId> session;
  MicStats stats;
  friend bool operator==(const MicrophoneView&, const MicrophoneView&) = default;
};

// A running capture of this device's microphone; closing it ends the chunks.
class MicrophoneCapture {
 public:
  virtual ~MicrophoneCapture() = default;
  virtual void close() = 0;
};

// Why opening the capture failed: 2 is the user's refusal, anything else the device.
inline constexpr uint8_t kCapturePermissionDenied = 2;

class MicrophonePorts {
 public:
  virtual ~MicrophonePorts() = default;
  virtual DeviceId self() const = 0;
  // The core is initialized (store, identity, MLS worker, transport).
  virtual bool ready() const = 0;
  // The user is present (the foreground flag, or an attended instant less than 10 s old).
  virtual bool user_present() = 0;
  virtual bool foreground() = 0;
  virtual bool session_resume() = 0;

  // The installed microphone host; false when the slot is empty.
  virtual bool host_installed() = 0;
  virtual bool can_capture() = 0;
  // The virtual microphone: 0 ready.
  virtual uint8_t availability() = 0;
  // The host's session calls below may wait on the sound server for long: they run on the core's
  // pool for blocking work where it has one, and the engine goes on once each has completed.
  // Starts capturing 960-byte chunks into the channel; the error is the failure's kind.
  virtual asio::awaitable<base::Result<std::shared_ptr<MicrophoneCapture>, uint8_t>> open_capture(
      async::mpsc::Sender<base::Bytes> chunks) = 0;
  virtual asio::awaitable<std::shared_ptr<hosts::MicrophoneFeed>> open_feed(
      std::shared_ptr<audio::SharedJitterBuffer> buffer, std::string label) = 0;
  // Closes the capture, or the feed; complete once the host has undone it.
  virtual asio::awaitable<void> close_capture(std::shared_ptr<MicrophoneCapture> capture) = 0;
  virtual asio::awaitable<void> close_feed(std::shared_ptr<hosts::MicrophoneFeed> feed) = 0;

  // The core error code of a failed send, or none.
  virtual asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                                protocol::MicrophoneStep step) = 0;
  // Direction 0: the peer may be this device's microphone; 1: this device's may serve the peer.
  // None when the grant is held and the peer understands it; otherwise the code.
  virtual asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer, uint8_t direction) = 0;
  // The peer is reached only through the relay.
  virtual asio::awaitable<bool> relay_only(DeviceId peer) = 0;
  virtual asio::awaitable<std::string> peer_label(DeviceId peer) = 0;
  virtual asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer) = 0;
  virtual asio::awaitable<void> ensure_connected(DeviceId peer) = 0;
  // Whether a resumed stream's path may carry the session.
  virtual asio::awaitable<bool> path_allows(DeviceId peer) = 0;
  // Registers "/korvane/mic/1" (taking it over from an earlier registration) and answers its next
  // stream each call; none when it cannot listen.
  using Acceptor = live_stream::Acceptor;
  virtual std::optional<Acceptor> listen_live() = 0;
};

class MicrophoneSink {
 public:
  virtual ~MicrophoneSink() = default;
  virtual void view(const MicrophoneView& view) = 0;
  virtual void sink_status(uint8_t status) = 0;
  virtual void error(const std::string& code) = 0;
};

namespace mic_command {
struct Request { DeviceId peer{}; };
struct Lend { DeviceId peer{}; };
struct Stop {};
struct Get {};
struct Decide { SessionId session{}; bool allow = false; };
struct CaptureFailed { MicrophoneStopReason reason = MicrophoneStopReason::unspecified; };
struct Paused { bool paused = false; };
}  // namespace mic_command
using MicCommand = std::variant<mic_command::Request, mic_command::Lend, mic_command::Stop, mic_command::Get,
                                mic_command::Decide, mic_command::CaptureFailed, mic_command::Paused>;

class MicrophoneEngine {
 public:
  MicrophoneEngine(asio::any_io_executor executor, std::shared_ptr<MicrophonePorts> ports, MicrophoneSink& sink,
                   const base::Clock& clock);
  ~MicrophoneEngine();
  MicrophoneEngine(const MicrophoneEngine&) = delete;
  MicrophoneEngine& operator=(const MicrophoneEngine&) = delete;

  asio::awaitable<void> handle(MicCommand command);
  // A session step the peer sent, its origin already checked against its sender.
  asio::awaitable<void> handle_step(DeviceId sender, SessionId session, protocol::MicrophoneStep step);
  // The peer's `microphone` grant was revoked.
  asio::awaitable<void> grant_revoked(DeviceId peer);
  // An event of the live tasks (its stream moved out); it must live until the call completes.
  asio::awaitable<void> on_live(LiveAudioEvent& event);
  asio::awaitable<void> tick();
  // The service stops: a running session ends with peer_gone, the peer told.
  asio::awaitable<void> stop();

  async::mpsc::Receiver<LiveAudioEvent>& live_events() { return live_.second; }
  MicrophoneView view() const;

 private:
  struct Session;
  asio::awaitable<void> end_session(MicrophoneStopReason reason, bool tell);
  asio::awaitable<void> announce_stop(MicrophoneStopReason reason, MicRole role, DeviceId peer, SessionId id, bool tell);
  asio::awaitable<void> offer(SessionId id, DeviceId peer);
  asio::awaitable<void> on_request(DeviceId sender, SessionId id);
  asio::awaitable<void> on_offer(DeviceId sender, SessionId id, const protocol::MicrophoneOffer& o);
  asio::awaitable<void> on_answer(const protocol::MicrophoneAnswer& a);
  void accept_stream(DeviceId peer, p2p::StreamPtr stream);
  void ensure_acceptor();
  // Releases what the session holds, each host object's undo awaited.
  asio::awaitable<void> release(Session& s);
  // The same without waiting, for the engine's destruction.
  void teardown(Session& s);
  void publish();
  bool matches(DeviceId sender, SessionId id) const;
  std::optional<SessionId> new_session_id();
  uint64_t wall_ms() const;

  asio::any_io_executor executor_;
  std::shared_ptr<MicrophonePorts> ports_;
  MicrophoneSink& sink_;
  const base::Clock& clock_;
  std::unique_ptr<Session> session_;
  std::map<DeviceId, Mono> declines_;
  std::optional<uint8_t> last_sink_status_;
  std::pair<async::mpsc::Sender<LiveAudioEvent>, async::mpsc::Receiver<LiveAudioEvent>> live_ =
      async::mpsc::channel<LiveAudioEvent>(kLiveQueue);
  std::optional<async::JoinHandle<void>> acceptor_;
};

}  // namespace korvane::audio_service
