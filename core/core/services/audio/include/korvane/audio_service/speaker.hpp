// The speaker service's session engine: the sound of one paired device plays on another. The
// `source` captures its sound and sends it; the `speaker` plays what arrives. This device becomes
// the source by start_speaker (it offers a stream key, the peer answers); a peer holding the
// audio_output grant that offers its own sound is played without asking, when the installed host
// can play at all. The engine holds the one session slot, handles the commands, the peer's
// session steps, the live tasks' events and the 1 s tick with its time limits, and publishes
// views. Everything outside it is reached through SpeakerPorts; it runs on one task.
//
// The same engine holds the Bluetooth speaker link, which lets a peer pair with this device's
// adapter and play its sound here over Bluetooth: as the requester it asks the peer to open a
// pairing window, relays the passkey and asks for the audio profile; as the window device it opens
// its adapter for 120 s, matches the relayed passkey against the agent's confirmation (or lets
// the local user decide after 10 s), stores the peer's Bluetooth address, connects the peer's
// audio source profile and sweeps the linked devices' states. A network session and a Bluetooth
// link with the same peer exclude each other.
#pragma once

#include <korvane/audio_service/live.hpp>
#include <korvane/core/hosts.hpp>
#include <korvane/live_stream/transport_links.hpp>
#include <korvane/protocol/application.hpp>

#include <async/mpsc.hpp>
#include <async/task.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::audio_service {

using protocol::SpeakerStopReason;

enum class SpeakerPhase : uint8_t { idle, offering, playing, stalled, stopped };
enum class SpeakerRole : uint8_t { source, speaker };

struct SpeakerStats {
  uint64_t frames = 0;
  uint64_t underruns = 0;
  uint32_t depth_ms = 0;
  friend bool operator==(const SpeakerStats&, const SpeakerStats&) = default;
};

struct SpeakerView {
  SpeakerPhase state = SpeakerPhase::idle;
  std::optional<SpeakerStopReason> reason;  // with stopped
  std::optional<SpeakerRole> role;
  std::optional<DeviceId> peer;
  SpeakerStats stats;
  friend bool operator==(const SpeakerView&, const SpeakerView&) = default;
};

using BluetoothState = protocol::BluetoothSpeakerState;

// What bluetooth_speaker_changed shows of one peer's Bluetooth speaker link.
struct BluetoothView {
  DeviceId peer{};
  BluetoothState state = BluetoothState::unpaired;
  std::optional<uint64_t> window_closes_at_ms;
  std::optional<std::string> adapter_address;
  std::optional<uint32_t> confirm_passkey;
  friend bool operator==(const BluetoothView&, const BluetoothView&) = default;
};

// The buffered sample frames as milliseconds (48 a millisecond), saturated to 32 bits.
uint32_t speaker_depth_ms(uint64_t buffered_frames);

class SpeakerPorts {
 public:
  virtual ~SpeakerPorts() = default;
  virtual DeviceId self() const = 0;
  // The core is initialized (store, identity, MLS worker, transport).
  virtual bool ready() const = 0;
  // The user is present (the foreground flag, or an attended instant less than 10 s old).
  virtual bool user_present() = 0;
  virtual bool session_resume() = 0;

  // The installed speaker host; false when the slot is empty.
  virtual bool host_installed() = 0;
  // The host's session calls below may wait on the sound server for long: they run on the core's
  // pool for blocking work where it has one, and the engine goes on once each has completed.
  // Starts capturing this device's sound into the channel as 1920-byte chunks; null when it cannot.
  virtual asio::awaitable<std::shared_ptr<hosts::SpeakerCapture>> open_capture(
      std::string label, async::mpsc::Sender<base::Bytes> chunks) = 0;
  // Starts playing the buffer; null when this device cannot play.
  virtual asio::awaitable<std::shared_ptr<hosts::SpeakerOutput>> open_output(
      std::shared_ptr<audio::SharedJitterBuffer> buffer) = 0;
  // Stops the capture, or closes the output; complete once the host has undone it.
  virtual asio::awaitable<void> stop_capture(std::shared_ptr<hosts::SpeakerCapture> capture) = 0;
  virtual asio::awaitable<void> close_output(std::shared_ptr<hosts::SpeakerOutput> output) = 0;

  // The core error code of a failed send, or none.
  virtual asio::awaitable<std::optional<std::string>> send_step(DeviceId peer, SessionId session,
                                                                protocol::AudioStep step) = 0;
  // Direction 0: this device may play its sound on the peer; none when the grant is held and the
  // peer understands it, otherwise the code.
  virtual asio::awaitable<std::optional<std::string>> check_grant(DeviceId peer) = 0;
  // Direction 1: the peer may play its sound here; none when the store cannot tell.
  virtual asio::awaitable<std::optional<bool>> peer_may_play(DeviceId peer) = 0;
  // The peer is reached only through the relay.
  virtual asio::awaitable<bool> relay_only(DeviceId peer) = 0;
  virtual asio::awaitable<std::string> peer_label(DeviceId peer) = 0;
  virtual asio::awaitable<std::optional<p2p::StreamPtr>> open_live(DeviceId peer) = 0;
  virtual asio::awaitable<void> ensure_connected(DeviceId peer) = 0;
  // Whether a resumed stream's path may carry the session.
  virtual asio::awaitable<bool> path_allows(DeviceId peer) = 0;
  // Registers "/korvane/audio/1" (taking it over from an earlier registration) and answers its
  // next stream each call; none when it cannot listen.
  using Acceptor = live_stream::Acceptor;
  virtual std::optional<Acceptor> listen_live() = 0;

  // The Bluetooth link's needs.
  // The foreground flag alone (an attended instant does not count here).
  virtual bool foreground() = 0;
  // The installed speaker host's Bluetooth host; null without one.
  virtual std::shared_ptr<hosts::BluetoothSpeakerHost> bluetooth() = 0;
  // Direction 0 of audio_output: this device may play its sound on the peer; none when the store
  // cannot tell (or the core is not initialized).
  virtual asio::awaitable<std::optional<bool>> may_play_on(DeviceId peer) = 0;
  // The peer understands audio_output; none when the store cannot tell.
  virtual asio::awaitable<std::optional<bool>> understands(DeviceId peer) = 0;
  // The peer's stored Bluetooth address; none when there is none or it cannot be read.
  virtual asio::awaitable<std::optional<std::string>> link_address(DeviceId peer) = 0;
  // Stores the peer's Bluetooth address; whether that succeeded.
  virtual asio::awaitable<bool> store_link(DeviceId peer, std::string address, uint64_t at_ms) = 0;
  // Deletes the peer's stored link; the address it removed, or none.
  virtual asio::awaitable<std::optional<std::string>> delete_link(DeviceId peer) = 0;
  // The trusted devices (superseded ones left out); empty when they cannot be listed.
  virtual asio::awaitable<std::vector<DeviceId>> trusted_devices() = 0;
};

class SpeakerSink {
 public:
  virtual ~SpeakerSink() = default;
  virtual void view(const SpeakerView& view) = 0;
  virtual void error(const std::string& code) = 0;
  virtual void bluetooth(const BluetoothView& view) = 0;
  // A linked device's sound arrives but this device's output is muted or at zero volume.
  virtual void output_silent(DeviceId peer) = 0;
};

namespace speaker_command {
struct Start { DeviceId peer{}; };
struct Stop {};
struct Get {};
struct Focus { bool focused = false; };
struct OpenBluetooth { DeviceId peer{}; };
struct ConnectBluetooth { DeviceId peer{}; bool connect = false; };
struct RelayPasskey { DeviceId peer{}; uint32_t passkey = 0; };
struct DecidePairing { bool accept = false; };
}  // namespace speaker_command
using SpeakerCommand =
    std::variant<speaker_command::Start, speaker_command::Stop, speaker_command::Get, speaker_command::Focus,
                 speaker_command::OpenBluetooth, speaker_command::ConnectBluetooth, speaker_command::RelayPasskey,
                 speaker_command::DecidePairing>;

class SpeakerEngine {
 public:
  SpeakerEngine(asio::any_io_executor executor, std::shared_ptr<SpeakerPorts> ports, SpeakerSink& sink,
                const base::Clock& clock);
  ~SpeakerEngine();
  SpeakerEngine(const SpeakerEngine&) = delete;
  SpeakerEngine& operator=(const SpeakerEngine&) = delete;

  asio::awaitable<void> handle(SpeakerCommand command);
  // A session step the peer sent, its origin already checked against its sender.
  asio::awaitable<void> handle_step(DeviceId sender, SessionId session, protocol::AudioStep step);
  // The peer's `audio_output` grant was revoked: a session it plays here ends, and its pairing
  // window, stored link and bond go.
  asio::awaitable<void> grant_revoked(DeviceId peer);
  // The kernel forgot a device whose Bluetooth address was stored: the bond goes.
  asio::awaitable<void> device_forgotten(std::string address);
  // An event of the live tasks (its stream moved out); it must live until the call completes.
  asio::awaitable<void> on_live(LiveAudioEvent& event);
  asio::awaitable<void> tick();
  // The service stops: a running session ends with "unavailable", the peer told.
  asio::awaitable<void> stop();

  async::mpsc::Receiver<LiveAudioEvent>& live_events() { return live_.second; }
  SpeakerView view() const;
  // Whether a pairing window is open.
  bool window_open() const { return window_ != nullptr; }

 private:
  struct Session;
  struct PairingWindow;
  // A Bluetooth request this device sent: the peer and the request id.
  struct SentRequest {
    DeviceId peer{};
    SessionId id{};
  };
  enum class Decision : uint8_t { relayed, user_accept, user_refuse };
  asio::awaitable<void> tick_session();
  asio::awaitable<void> tick_bluetooth();
  asio::awaitable<void> sweep(hosts::BluetoothSpeakerHost& bt);
  asio::awaitable<std::optional<std::string>> bluetooth_checks(DeviceId peer);
  asio::awaitable<void> open_bluetooth(DeviceId peer);
  asio::awaitable<void> connect_bluetooth(DeviceId peer, bool connect);
  asio::awaitable<void> relay_passkey(DeviceId peer, uint32_t passkey);
  asio::awaitable<bool> handle_bluetooth_step(DeviceId sender, SessionId id, protocol::AudioStep& step);
  asio::awaitable<void> on_window_request(DeviceId peer, SessionId id);
  asio::awaitable<void> on_connect(DeviceId peer, SessionId id, bool connect);
  asio::awaitable<void> on_confirmation(hosts::PairingConfirmationRequest request);
  asio::awaitable<void> decide(Decision source);
  asio::awaitable<void> close_window();
  asio::awaitable<void> hand_over(DeviceId peer);
  // Sends the state step (with the request id, or a new one) and publishes the state.
  asio::awaitable<void> report_state(DeviceId peer, std::optional<SessionId> id, BluetoothState state);
  asio::awaitable<void> refuse(DeviceId peer, SessionId id, SpeakerStopReason reason);
  asio::awaitable<void> end_session(SpeakerStopReason reason, bool tell);
  asio::awaitable<void> start(DeviceId peer);
  asio::awaitable<void> on_offer(DeviceId sender, SessionId id, const protocol::AudioOffer& o);
  asio::awaitable<void> on_answer(const protocol::AudioAnswer& a);
  asio::awaitable<void> answer(DeviceId peer, SessionId id, bool accepted, SpeakerStopReason reason);
  void accept_stream(DeviceId peer, p2p::StreamPtr stream);
  void ensure_acceptor();
  void publish();
  void publish_stopped(SpeakerStopReason reason, DeviceId peer);
  uint64_t wall_ms() const;

  asio::any_io_executor executor_;
  std::shared_ptr<SpeakerPorts> ports_;
  SpeakerSink& sink_;
  const base::Clock& clock_;
  std::unique_ptr<Session> session_;
  std::pair<async::mpsc::Sender<LiveAudioEvent>, async::mpsc::Receiver<LiveAudioEvent>> live_ =
      async::mpsc::channel<LiveAudioEvent>(kLiveQueue);
  std::optional<async::JoinHandle<void>> acceptor_;

  std::unique_ptr<PairingWindow> window_;
  std::optional<SentRequest> last_bluetooth_request_;
  std::optional<SentRequest> pending_connect_;
  // The last state the sweep saw of each linked device.
  std::map<DeviceId, BluetoothState> bluetooth_states_;
  uint64_t sweep_counter_ = 0;
};

}  // namespace korvane::audio_service
