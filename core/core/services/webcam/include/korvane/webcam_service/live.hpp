// The tasks that carry a webcam session's video over its stream "/korvane/video/1". The camera
// side opens the stream, writes the 16-byte session id, then sealed H.264 access units; the
// viewer opens them, checks them, hands them to the virtual camera's sink from the first key frame
// on, and answers on the same stream with sealed feedback (a receiver report every 500 ms, a
// key-frame request when it has to wait for one).
//
// The sender keeps its frame sealer, feedback opener, queue and bit-rate state across a resumed
// stream; the viewer's frame opener, admission buckets and feedback sealer live in the session's
// LiveStreamState, which every reader of the session is given, so no nonce is used twice.
#pragma once

#include <korvane/core/hosts.hpp>
#include <korvane/live_stream/resume.hpp>
#include <korvane/live_stream/stream_io.hpp>
#include <korvane/live_stream/transport_links.hpp>
#include <korvane/protocol/application.hpp>
#include <korvane/video/live.hpp>
#include <korvane/video/pacing.hpp>

#include <async/mpsc.hpp>

#include <base/clock.hpp>
#include <base/random.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace korvane::webcam_service {

using SessionId = std::array<uint8_t, 16>;
using DeviceId = std::array<uint8_t, 34>;
using protocol::WebcamStopReason;

inline constexpr auto kResumeWindow = std::chrono::seconds(8);
inline constexpr auto kResumeAttempt = std::chrono::seconds(2);
inline constexpr auto kResumeRetry = std::chrono::milliseconds(300);
// The sender's queue: at most 3 frames and 512 KiB of encoded payload.
inline constexpr size_t kQueueFrames = 3;
inline constexpr size_t kQueueBytes = 524'288;
inline constexpr uint32_t kStartBitrate = 4'000'000;
inline constexpr uint32_t kFloorBitrate = 1'000'000;
inline constexpr uint32_t kCeilingBitrate = 6'000'000;
// Both feedback channels, in packets.
inline constexpr size_t kFeedbackQueue = 8;

// What the live tasks tell the webcam service.
namespace live_event {
struct IncomingStream {
  DeviceId peer{};
  p2p::StreamPtr stream;
};
// No reason: the stream was interrupted and may come back.
struct Ended {
  SessionId session{};
  std::optional<WebcamStopReason> reason;
};
}  // namespace live_event
using WebcamLiveEvent = std::variant<live_event::IncomingStream, live_event::Ended>;
inline constexpr size_t kLiveQueue = 8;

// The acceptor: hands each incoming stream to the live channel until the listener or the channel
// ends.
asio::awaitable<void> accept_streams(live_stream::Acceptor next, async::mpsc::Sender<WebcamLiveEvent> live);

// The sink's flags word for an opened frame: bit 0 key frame, bits 1 and 4 the header's extra
// bits unchanged, bits 24-31 the rotation code.
uint32_t sink_flags(const video::FrameFlags& flags);

struct ReaderArgs {
  p2p::StreamPtr stream;
  SessionId session{};
  std::shared_ptr<video::LiveStreamState> state;
  std::shared_ptr<hosts::VideoSink> sink;
  std::shared_ptr<video::LiveVideoStats> stats;
  async::mpsc::Sender<WebcamLiveEvent> live;
  const base::Clock* clock = nullptr;
};

// One viewer stream's frames between its reads: each header checked and admitted before its body
// is read (so no body over 1 MiB and 16 bytes is ever allocated and the session's buckets bound
// the work), each body opened and checked as an access unit, the wait for a key frame, the sink's
// answer and the receiving counters. read_video runs one per stream.
class ViewerFrames {
 public:
  ViewerFrames(std::shared_ptr<video::LiveStreamState> state, std::shared_ptr<hosts::VideoSink> sink,
               std::shared_ptr<video::LiveVideoStats> stats, const base::Clock& clock);

  // The length of the body to read next; none ends the stream with no reason.
  std::optional<uint32_t> on_header(std::span<const uint8_t, video::kFrameHeaderSize> head);

  struct Outcome {
    bool end = false;                        // the stream ends...
    std::optional<WebcamStopReason> reason;  // ...with this reason; none is an interruption
    bool key_frame_request = false;          // ask the sender for a key frame
  };
  // The body that follows the header last admitted.
  Outcome on_body(base::ByteView body);

 private:
  std::shared_ptr<video::LiveStreamState> state_;
  std::shared_ptr<hosts::VideoSink> sink_;
  std::shared_ptr<video::LiveVideoStats> stats_;
  const base::Clock& clock_;
  std::chrono::steady_clock::time_point started_;
  std::optional<video::VideoFrameHeader> header_;
  video::LagEstimator lag_;
  video::KeyFrameWait wait_;
};

// The viewer's reader with its feedback writer. A stream whose first 16 bytes are not the
// session's id ends with nothing reported; every other end reports Ended (decoder_failed for a
// unit that is not a valid access unit or a sink that failed for good, else no reason).
asio::awaitable<void> read_video(ReaderArgs args);

struct WriterArgs {
  p2p::StreamPtr stream;
  SessionId session{};
  base::SecretBytes key;  // 32 bytes, wiped when dropped
  uint32_t frame_salt = 0;
  uint32_t feedback_salt = 0;
  async::mpsc::Receiver<hosts::EncodedFrame> frames;
  std::shared_ptr<hosts::EncoderControl> control;
  std::shared_ptr<video::LiveVideoStats> stats;
  // No hooks, or `enabled` not answering true: a lost stream ends the sender at once.
  std::optional<live_stream::ResumeHooks> resume;
  async::mpsc::Sender<WebcamLiveEvent> live;
  const base::Clock* clock = nullptr;
};

// Why the sender ended; each end reports Ended without a reason.
enum class WriterEnd : uint8_t { stopped, frames_closed, sealing_failed, gave_up };

// The camera side's sender with its feedback reader.
asio::awaitable<WriterEnd> write_video(WriterArgs args);

}  // namespace korvane::webcam_service
