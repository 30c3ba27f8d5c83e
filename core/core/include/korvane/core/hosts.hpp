// The eight host interfaces through which the services reach the platform, and the slots the
// daemon installs them into. Every host is called concurrently from several tasks and must be
// safe for that. Operations returning asio::awaitable are the asynchronous ones.
#pragma once

#include <async/mpsc.hpp>
#include <async/oneshot.hpp>
#include <async/watch.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::hosts {

// A host's own failure; its kinds and texts are the implementer's.
struct HostError {
  uint32_t kind = 0;
  std::string text;
  std::string message() const { return text; }
};
template <class T>
using HostResult = base::Result<T, HostError>;

// An opaque handle or object passed through the extra operations.
using Opaque = std::shared_ptr<void>;

// The logind session the host watches: its id, a counter that moves on every change seen, and
// whether it is locked (none while unknown).
struct UnlockHostState {
  std::string session;
  uint64_t generation = 0;
  std::optional<bool> locked;
  friend bool operator==(const UnlockHostState&, const UnlockHostState&) = default;
};

enum class SessionLockOutcome : uint8_t { locked = 0, already_locked = 1, failed = 2 };

class SessionLockHost {
 public:
  virtual ~SessionLockHost() = default;
  virtual std::string debug_text() const = 0;
  virtual async::watch::Receiver<UnlockHostState> watch_state() = 0;
  virtual asio::awaitable<SessionLockOutcome> lock_session() = 0;
};

// The computer's coding-session host (declared in korvane/core/coding_host.hpp).
class CodingHost;

// Mirror windows.
struct MirrorWindowOpen {
  std::string label;
  std::array<uint8_t, 16> session_id{};
  uint32_t width = 0;
  uint32_t height = 0;
  std::array<uint8_t, 34> peer{};
  bool control = false;
};

class MirrorWindowHandle {
 public:
  virtual ~MirrorWindowHandle() = default;
  // Whether a window program is attached.
  virtual async::watch::Receiver<bool> watch_state() = 0;
  // 0 queued, 1 dropped (no window attached yet, or its queue is full), 2 the window is gone.
  virtual uint8_t send_frame(bool key_frame, uint64_t timestamp, base::Bytes video) = 0;
  // Three flags, one per byte (bits 0-7, 8-15, 16-23), each 0 or 1.
  virtual void send_state(uint32_t flags) = 0;
  virtual void send_notice() = 0;
  // The window's input records (each its type byte and payload), handed out once.
  virtual std::optional<async::mpsc::Receiver<base::Bytes>> take_pending() = 0;
  virtual void end_window(uint8_t reason) = 0;
};

class MirrorHost {
 public:
  virtual ~MirrorHost() = default;
  virtual std::string debug_text() const = 0;
  // 2 and 3 make the mirror service refuse the command that needs it.
  virtual uint8_t support_level() const { return 2; }
  virtual std::optional<Opaque> open_extra(uint64_t /*value*/, Opaque /*object*/) { return std::nullopt; }
  virtual std::optional<Opaque> attach_extra(Opaque /*object*/) { return std::nullopt; }
  // 0 available, 1 the mirror window program is missing.
  virtual uint8_t availability() const = 0;
  virtual HostResult<std::shared_ptr<MirrorWindowHandle>> open_window(MirrorWindowOpen request) = 0;
};

// Unlocking the session from the phone.
class UnlockHost {
 public:
  virtual ~UnlockHost() = default;
  virtual std::string debug_text() const = 0;
  virtual uint8_t support_level() const { return 0; }
  virtual async::watch::Receiver<UnlockHostState> watch_state() = 0;
  // Whether the phone's address is reached directly over a local link.
  virtual asio::awaitable<bool> check_route(std::string address) = 0;
  // Unlocks only while the session is still exactly the expected state.
  virtual asio::awaitable<bool> unlock_session(UnlockHostState expected) = 0;
  // Broadcasts the identifier, in order, for `seconds`; true once the broadcast is registered.
  virtual asio::awaitable<bool> advertise_nearby(std::array<uint8_t, 8> identifier, uint32_t seconds) = 0;
  // Told once the last enrolled phone's key is gone; true when the host failed to act on it.
  virtual bool on_last_key_removed() { return false; }
};

// The camera: on the viewing side a virtual camera fed with the peer's access units, on the
// lending side (a phone) the local camera and its encoder.
struct VideoParameters {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // flags: bit 0 key frame, bits 24-31 rotation code 0-3 (clockwise quarter turns). 0 taken,
  // 1 dropped (the caller sends nothing more before a key frame), anything else ended for good.
  virtual uint8_t push_frame(uint32_t flags, base::Bytes access_unit) = 0;
  virtual void close() = 0;
};

// What a lending camera's encoder aims at.
struct CaptureConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;
};
// One encoded access unit (Annex B) as the encoder delivers it, with its four header flags.
struct EncodedFrame {
  base::Bytes access_unit;
  uint64_t timestamp_us = 0;
  bool key_frame = false;
  bool flag_bit1 = false;  // carried to the sink unchanged
  uint8_t rotation = 0;    // 0-3 clockwise quarter turns
  bool front_camera = false;
};
// Shared between the service, the video sender and the encoder, read and written without locks.
struct EncoderControl {
  std::atomic<uint32_t> target_bitrate{4'000'000};
  std::atomic<bool> stop{false};                 // the sender ends
  std::atomic<bool> key_frame_requested{false};  // the encoder produces a key frame next and clears it
  std::atomic<uint8_t> facing{1};                // 1 front, 2 back
};
class WebcamCapture {
 public:
  virtual ~WebcamCapture() = default;
  virtual void close() = 0;
};

class WebcamHost {
 public:
  virtual ~WebcamHost() = default;
  virtual std::string debug_text() const = 0;
  // Whether this device lends its camera (the desktop's host does not).
  virtual bool can_capture() const { return false; }
  // Starts the camera (facing 1 front, 2 back) and its encoder, feeding encoded frames into the
  // channel and following the control; none when it cannot.
  virtual std::shared_ptr<WebcamCapture> open_capture(CaptureConfig /*config*/, uint8_t /*facing*/,
                                                      async::mpsc::Sender<EncodedFrame> /*frames*/,
                                                      std::shared_ptr<EncoderControl> /*control*/) {
    return nullptr;
  }
  // 0 ready, 1 not installed, 2 busy, 3 unavailable.
  virtual uint8_t availability() const = 0;
  // Opens the virtual camera for the format under the peer's label; refused with a kind 0 to 3
  // (0 and 1: no virtual camera, 2: busy, 3: the decoder failed).
  virtual HostResult<std::shared_ptr<VideoSink>> open_sink(VideoParameters format, std::string label) = 0;
};

// Hotspot joins and announcements.
// The computer's internet connectivity, in NetworkManager's numbers.
enum class Connectivity : uint8_t { unknown = 0, none = 1, portal = 2, limited = 3, full = 4 };

enum class HotspotHostError : uint8_t { unavailable = 0, not_found = 1, failed = 2 };

constexpr std::string_view error_text(HotspotHostError e) {
  switch (e) {
    case HotspotHostError::unavailable: return "hotspot unavailable";
    case HotspotHostError::not_found: return "network not found";
    case HotspotHostError::failed: return "hotspot step failed";
  }
  return "hotspot error";
}

template <class T>
using HotspotResult = base::Result<T, HotspotHostError>;

// A saved Wi-Fi network: its network id (the saved connection's uuid) and its shown name.
struct HotspotNetwork {
  std::string id;
  std::string name;
  friend bool operator==(const HotspotNetwork&, const HotspotNetwork&) = default;
};

// Every operation concerning one network takes its network id.
class HotspotHost {
 public:
  virtual ~HotspotHost() = default;
  virtual std::string debug_text() const = 0;
  virtual async::watch::Receiver<Connectivity> watch_state() = 0;
  // None when the saved networks cannot be listed.
  virtual asio::awaitable<std::optional<std::vector<HotspotNetwork>>> list_networks() = 0;
  // Whether the network is in radio range now.
  virtual asio::awaitable<HotspotResult<bool>> scan_networks(std::string network_id) = 0;
  virtual asio::awaitable<HotspotResult<void>> join(std::string network_id) = 0;
  // Whether the network is the active link.
  virtual asio::awaitable<HotspotResult<bool>> link_state(std::string network_id) = 0;
  // Bytes over the link since it was joined (or first asked about).
  virtual asio::awaitable<HotspotResult<uint64_t>> usage(std::string network_id) = 0;
  // Broadcasts the service data for `seconds`; answers once the broadcast is registered.
  virtual asio::awaitable<HotspotResult<void>> announce(std::array<uint8_t, 10> service_data, uint32_t seconds) = 0;
  virtual asio::awaitable<bool> can_announce() = 0;
};

// The speaker and its Bluetooth path.
enum class BluetoothHostError : uint8_t { unavailable = 0, failed = 1 };

constexpr std::string_view error_text(BluetoothHostError e) {
  switch (e) {
    case BluetoothHostError::unavailable: return "bluetooth unavailable";
    case BluetoothHostError::failed: return "bluetooth step failed";
  }
  return "bluetooth error";
}

template <class T>
using BluetoothResult = base::Result<T, BluetoothHostError>;

enum class BluetoothSpeakerState : uint8_t { unpaired = 0, paired = 1, connected = 2, streaming = 3, adapter_off = 4 };

// One pairing question: the device's address (upper-case hexadecimal pairs), the six-digit
// passkey both devices show, and the reply (true accepts; dropping it unanswered refuses).
struct PairingConfirmationRequest {
  std::string address;
  uint32_t passkey = 0;
  async::oneshot::Sender<bool> reply;
};

// What an opened pairing window hands back: calling it (once) gives the undo of the window to
// await; dropping it uncalled undoes nothing.
class BluetoothWindowCloser {
 public:
  struct Undo {
    virtual ~Undo() = default;
    virtual asio::awaitable<void> run() = 0;
  };
  explicit BluetoothWindowCloser(std::unique_ptr<Undo> undo) : undo_(std::move(undo)) {}
  BluetoothWindowCloser(BluetoothWindowCloser&&) noexcept = default;
  BluetoothWindowCloser& operator=(BluetoothWindowCloser&&) noexcept = default;

  asio::awaitable<void> close() && { return run_undo(std::move(undo_)); }

 private:
  static asio::awaitable<void> run_undo(std::unique_ptr<Undo> undo) {
    if (undo) co_await undo->run();
  }
  std::unique_ptr<Undo> undo_;
};

class BluetoothSpeakerHost {
 public:
  virtual ~BluetoothSpeakerHost() = default;
  virtual std::string debug_text() const = 0;
  // (address, powered)
  virtual asio::awaitable<BluetoothResult<std::pair<std::string, bool>>> adapter_address() = 0;
  virtual asio::awaitable<BluetoothResult<BluetoothWindowCloser>> open_window(
      uint32_t seconds, async::mpsc::Sender<PairingConfirmationRequest> requests) = 0;
  virtual asio::awaitable<BluetoothResult<void>> trust_device(std::string address) = 0;
  virtual asio::awaitable<BluetoothResult<void>> set_audio_profile(std::string address) = 0;
  virtual asio::awaitable<BluetoothResult<void>> disconnect_device(std::string address) = 0;
  virtual asio::awaitable<BluetoothResult<void>> remove_device(std::string address) = 0;
  virtual asio::awaitable<BluetoothResult<BluetoothSpeakerState>> device_state(std::string address) = 0;
  // True: the desktop's default output is silent; false: audible; none: undetermined.
  virtual asio::awaitable<std::optional<bool>> output_silent() = 0;
};

}  // namespace korvane::hosts
namespace korvane::audio {
struct SharedJitterBuffer;
}  // namespace korvane::audio
namespace korvane::hosts {
// A live session's received samples behind their lock, played by the speaker's output or the
// virtual microphone.
using AudioBuffer = audio::SharedJitterBuffer;

class SpeakerCapture {
 public:
  virtual ~SpeakerCapture() = default;
  virtual void stop_capture() = 0;
};

// This device playing a peer's sound out of the session's buffer.
class SpeakerOutput {
 public:
  virtual ~SpeakerOutput() = default;
  // The app lost (true) or regained (false) the audio focus.
  virtual void set_unfocused(bool unfocused) = 0;
  virtual void close() = 0;
};

class SpeakerHost {
 public:
  virtual ~SpeakerHost() = default;
  virtual std::string debug_text() const = 0;
  virtual HostResult<std::shared_ptr<SpeakerCapture>> open_capture(std::string label,
                                                                   async::mpsc::Sender<base::Bytes> capture) = 0;
  // Starts playing the buffer; none when this device cannot play a peer's sound (the default,
  // which the desktop keeps).
  virtual std::shared_ptr<SpeakerOutput> open_output(std::shared_ptr<AudioBuffer> /*buffer*/) { return nullptr; }
  virtual std::shared_ptr<BluetoothSpeakerHost> bluetooth() = 0;
};

// The virtual microphone.
class MicrophoneFeed {
 public:
  virtual ~MicrophoneFeed() = default;
  virtual void close_feed() = 0;
};

class MicrophoneHost {
 public:
  virtual ~MicrophoneHost() = default;
  virtual std::string debug_text() const = 0;
  // Whether this device can lend its microphone (the desktop's host cannot).
  virtual bool can_capture() const { return false; }
  // Starts capturing 10 ms chunks of mono 16-bit audio into the channel; the returned object's
  // release ends the capture. An error of kind 2 means the user denied the microphone. The default
  // releases the sender (closing its channel when it was the last one).
  virtual HostResult<Opaque> open_capture(async::mpsc::Sender<base::Bytes> sender) {
    [[maybe_unused]] auto released = std::move(sender);
    return base::unexpected(HostError{1, "this device lends no microphone"});
  }
  // 0 when the sound server answers, 1 otherwise.
  virtual uint8_t availability() const = 0;
  virtual HostResult<std::shared_ptr<MicrophoneFeed>> open_feed(std::shared_ptr<AudioBuffer> buffer,
                                                                std::string name) = 0;
};

// A host slot: the value is the installed host, or null.
template <class H>
using SlotSender = async::watch::Sender<std::shared_ptr<H>>;
template <class H>
using SlotReceiver = async::watch::Receiver<std::shared_ptr<H>>;
template <class H>
using HostSlot = std::shared_ptr<SlotSender<H>>;

// The receivers of the eight slots, in the slot order of the core handle.
struct HostReceivers {
  SlotReceiver<SpeakerHost> speaker;
  SlotReceiver<WebcamHost> webcam;
  SlotReceiver<MicrophoneHost> microphone;
  SlotReceiver<MirrorHost> mirror;
  SlotReceiver<HotspotHost> hotspot;
  SlotReceiver<UnlockHost> unlock;
  SlotReceiver<SessionLockHost> session_lock;
  SlotReceiver<CodingHost> coding;
};

}  // namespace korvane::hosts
