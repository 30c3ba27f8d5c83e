// The tasks that carry a live audio session over its stream. The sending side opens the stream,
// writes the 16-byte session id, then sealed audio frames, one per 10 ms capture chunk; the
// receiving side puts the opened samples into the session's jitter buffer and answers on the
// same stream: the microphone's listener with a sealed heartbeat every 500 ms, the speaker's with
// the byte 0x01 every second.
//
// A session keeps its frame sealer, its frame opener, its heartbeat sealer and opener, its
// jitter buffer and its statistics for its whole life: a resumed stream continues every sequence
// and the receiver keeps refusing anything at or below what it already accepted.
#pragma once

#include <korvane/audio/frame.hpp>
#include <korvane/audio/heartbeat.hpp>
#include <korvane/audio/jitter.hpp>
#include <korvane/live_stream/resume.hpp>
#include <korvane/live_stream/stream_io.hpp>
#include <korvane/live_stream/transport_links.hpp>
#include <korvane/core/hosts.hpp>

#include <async/mpsc.hpp>

#include <base/clock.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace korvane::audio_service {

using SessionId = std::array<uint8_t, 16>;
using DeviceId = std::array<uint8_t, 34>;
using live_stream::ResumeHooks;
using live_stream::StreamIo;

inline constexpr auto kHeartbeatInterval = std::chrono::milliseconds(500);
inline constexpr auto kResumeWindow = std::chrono::seconds(8);
inline constexpr auto kResumeAttempt = std::chrono::seconds(2);
inline constexpr auto kResumeRetry = std::chrono::milliseconds(300);
// The sender never sends a chunk more than this many chunks behind the newest one captured.
inline constexpr size_t kCaptureBacklog = 8;
// The capture channel between the host's capture and the send task, in chunks.
inline constexpr size_t kCaptureQueue = 16;

struct LiveReceiveStats {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> last_frame_ms{0};
};

struct LiveSendStats {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> last_frame_ms{0};
  std::atomic<uint64_t> dropped{0};
  // Microphone: the last accepted heartbeat (also stamped at each resume attempt) and the
  // listener's jitter depth it reported.
  std::atomic<uint64_t> last_heartbeat_ms{0};
  std::atomic<uint32_t> peer_depth_ms{0};
  // Speaker: when the listener's keep-alive bytes last came (0 until the first; also stamped at
  // each resume attempt once set).
  std::atomic<uint64_t> last_answer_ms{0};
};

// The receiving side's crypto: the frame opener and (microphone) the heartbeat sealer, each
// behind its own lock, so that opening frames and sealing heartbeats never wait for each other.
struct ReceiverCrypto {
  std::mutex opener_mu;
  audio::AudioFrameOpener opener;
  std::mutex heartbeat_mu;
  std::optional<audio::HeartbeatSealer> heartbeat;
  ReceiverCrypto(audio::AudioFrameOpener frame_opener, std::optional<audio::HeartbeatSealer> heartbeat_sealer)
      : opener(std::move(frame_opener)), heartbeat(std::move(heartbeat_sealer)) {}
};

// The sending side's heartbeat opener, shared with the reader of each stream.
struct SharedHeartbeatOpener {
  std::mutex mu;
  audio::HeartbeatOpener opener;
  explicit SharedHeartbeatOpener(audio::HeartbeatOpener o) : opener(std::move(o)) {}
};

// What the live tasks tell their service.
namespace live_event {
struct IncomingStream {
  DeviceId peer{};
  p2p::StreamPtr stream;
};
struct Ended {
  SessionId session{};
};
// A pairing question of the Bluetooth host's agent, forwarded from an open pairing window.
struct Confirmation {
  hosts::PairingConfirmationRequest request;
};
}  // namespace live_event
using LiveAudioEvent = std::variant<live_event::IncomingStream, live_event::Ended, live_event::Confirmation>;
// The live channel between a service's tasks and its engine, in events.
inline constexpr size_t kLiveQueue = 8;

// Hands each stream the acceptor answers to the live channel as IncomingStream, until the
// listener or the channel ends.
asio::awaitable<void> pump_incoming(live_stream::Acceptor next, async::mpsc::Sender<LiveAudioEvent> live);

using Mono = std::chrono::steady_clock::time_point;
// At least `limit` whole seconds from `since` to `now` on the monotonic clock, as the sessions'
// time limits compare them.
inline bool at_least(Mono since, Mono now, std::chrono::seconds limit) {
  return now >= since && std::chrono::duration_cast<std::chrono::seconds>(now - since) >= limit;
}

struct ReceiveArgs {
  p2p::StreamPtr stream;
  SessionId session{};
  std::shared_ptr<ReceiverCrypto> crypto;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;
  std::shared_ptr<LiveReceiveStats> stats;
  async::mpsc::Sender<LiveAudioEvent> live;
  const base::Clock* clock = nullptr;
};

// The frame loop of a receiving stream: headers checked before admission, admission (150 a
// wall-clock second) before the body is read, frames opened in rising sequence into the jitter
// buffer. Returns on the first refusal or when the stream ends; nothing is sent to the peer.
asio::awaitable<void> receive_frames(StreamIo& io, ReceiverCrypto& crypto, audio::SharedJitterBuffer& jitter,
                                     LiveReceiveStats& stats, const base::Clock& clock);

// The microphone's receive task: the session preface (a stream of another session is dropped and
// nothing reported), the heartbeat writer beside the frame loop, then Ended on the live channel.
asio::awaitable<void> receive_microphone(ReceiveArgs args);

// The speaker's receive task: the preface as for the microphone, then the frame loop beside the
// keep-alive writer (the byte 0x01 every second, the first at once); when either ends the other
// goes, and Ended is reported.
asio::awaitable<void> receive_speaker(ReceiveArgs args);

struct SendArgs {
  p2p::StreamPtr stream;
  SessionId session{};
  std::shared_ptr<audio::AudioFrameSealer> sealer;
  std::shared_ptr<SharedHeartbeatOpener> heartbeat;  // microphone only
  async::mpsc::Receiver<base::Bytes> capture;
  std::shared_ptr<LiveSendStats> stats;
  async::mpsc::Sender<LiveAudioEvent> live;
  std::optional<ResumeHooks> resume;  // none: a broken stream ends the task
  const base::Clock* clock = nullptr;
};

// Why a send task ended (it reports Ended in every case).
enum class SendEnd : uint8_t { capture_closed, sealing_failed, gave_up };

// The microphone's send task: the heartbeat reader beside the frame loop; after a write failure
// it resumes within 8 s (while the hooks allow) with the same sealer and capture.
asio::awaitable<SendEnd> send_microphone(SendArgs args);

// The speaker's send task: the same frame loop and resume, the listener's bytes drained beside it
// (they only tell that the listener is there).
asio::awaitable<SendEnd> send_speaker(SendArgs args);

}  // namespace korvane::audio_service
