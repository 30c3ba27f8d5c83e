// The tasks that carry a mirror session's picture over its screen stream. The shown side opens the
// stream and writes the 16-byte session id, then sealed video frames; the viewer answers on the
// same stream with sealed 38-byte feedback packets (receiver reports every 500 ms, key-frame
// requests when it needs one).
//
// The shown side has one video sender for the whole session: its frame sealer and feedback opener
// keep counting across a resumed stream. The viewer's frame opener and feedback sealer live in the
// session's LiveStreamState, which every reader of the session is given, so a resumed stream
// continues both sequences instead of reusing nonces.
#pragma once

#include <korvane/live_stream/resume.hpp>
#include <korvane/live_stream/stream_io.hpp>
#include <korvane/core/hosts.hpp>
#include <korvane/protocol/application.hpp>
#include <korvane/video/feedback.hpp>
#include <korvane/video/frame.hpp>
#include <korvane/video/live.hpp>

#include <async/mpsc.hpp>

#include <base/clock.hpp>
#include <base/random.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace korvane::mirror_service {

using SessionId = std::array<uint8_t, 16>;
using live_stream::StreamIo;
using protocol::MirrorStopReason;

inline constexpr auto kResumeWindow = std::chrono::seconds(8);
inline constexpr auto kResumeRetry = std::chrono::milliseconds(300);

// One encoded access unit from the capture.
struct CapturedFrame {
  base::Bytes access_unit;
  uint64_t timestamp_us = 0;
  bool key_frame = false;
};

// Shared between the video sender and the capture: the encoder's target and the two flags.
struct CaptureControl {
  std::atomic<uint32_t> target_bps{0};
  std::atomic<bool> stopped{false};           // set by the capture or the service: the sender ends
  std::atomic<bool> key_frame_wanted{false};  // set by the sender, cleared by the encoder
  uint32_t width = 0;
  uint32_t height = 0;
};

struct BitrateLimits {
  uint32_t initial = 8'000'000;
  uint32_t lowest = 2'000'000;
  uint32_t highest = 16'000'000;
};

// How the sender gets a new stream after a write failed. Without `enabled` answering true the
// sender gives up at once.
using live_stream::ResumeHooks;

struct SenderArgs {
  p2p::StreamPtr stream;
  SessionId session{};
  async::mpsc::Receiver<CapturedFrame> frames;
  std::shared_ptr<CaptureControl> control;
  BitrateLimits limits;
  base::SecretBytes key;  // 32 bytes, wiped when dropped
  uint32_t frame_salt = 0;
  uint32_t feedback_salt = 0;
  std::shared_ptr<video::LiveVideoStats> stats;
  ResumeHooks resume;
  const base::Clock* clock = nullptr;
};

// Why the sender ended; every end is reported to the service without a stop reason.
enum class SenderEnd : uint8_t { capture_stopped, capture_closed, sealing_failed, gave_up };

// The shown side's video sender (with its feedback reader).
asio::awaitable<SenderEnd> write_video(SenderArgs args);

struct ReaderArgs {
  p2p::StreamPtr stream;
  SessionId session{};
  std::shared_ptr<video::LiveStreamState> state;
  std::shared_ptr<hosts::MirrorWindowHandle> window;
  std::shared_ptr<video::LiveVideoStats> stats;
  const base::Clock* clock = nullptr;
};

// How the viewer's reader ended: `silent` for a stream of another session (nothing is reported);
// otherwise the stop reason to report, none when the stream broke and may come back.
struct ReaderEnd {
  bool silent = false;
  std::optional<MirrorStopReason> reason;
};

// The viewer's video reader (with its feedback writer).
asio::awaitable<ReaderEnd> read_video(ReaderArgs args);

}  // namespace korvane::mirror_service
