// What every live video stream shares between its tasks: the receiving side's stream state
// (frame opener, feedback sealer and the two admission buckets, under one mutex), the counters a
// live task keeps for its service, and the sending side's bit-rate rule, which turns each
// receiver report into a new encoder target.
//
// The stream state is built once per session, when the viewer is ready, and every stream of the
// session uses it, also one that resumes a broken stream: its opener keeps refusing sequences it
// has seen and its sealer keeps counting, so no nonce is used twice under the session's key.
#pragma once

#include <korvane/input/bucket.hpp>
#include <korvane/video/feedback.hpp>
#include <korvane/video/frame.hpp>

#include <base/clock.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace korvane::video {

// Written by the live tasks, read by the service's tick without a lock.
struct LiveVideoStats {
  std::atomic<uint64_t> frames{0};  // frames sent or received
  std::atomic<uint64_t> bytes{0};   // their payload bytes
  std::atomic<uint64_t> last_frame_ms{0};     // wall clock, ms since the epoch
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> last_feedback_ms{0};  // wall clock, ms since the epoch
  std::atomic<uint32_t> lag_ms{0};            // from the latest receiver report
  std::atomic<uint8_t> front_camera{0};       // the front-camera flag of the last frame
};

// The rates a service's tick derives from a stream's counters between two ticks: frames a second
// and kilobits a second, saturating and capped at 32 bits. The first sample only records.
struct VideoRates {
  std::optional<std::chrono::steady_clock::time_point> at;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint32_t fps = 0;
  uint32_t kbps = 0;
  void sample(std::chrono::steady_clock::time_point now, uint64_t frames_now, uint64_t bytes_now);
};

// The receiving side of one session's video: frames are admitted (90 a second with a burst of
// 450, and 3 MiB a second with a burst of 15 MiB; the bytes bucket is charged only when the
// frames bucket admitted the frame) and opened, and feedback is sealed, each under the lock.
class LiveStreamState {
 public:
  // The session's key with the frame salt (opening) and the feedback salt (sealing).
  static std::shared_ptr<LiveStreamState> create(base::ByteView key, uint32_t frame_salt, uint32_t feedback_salt);

  // Admits a frame whose header named length (payload + 16) at now_ms (monotonic), before its
  // body is read.
  bool admit(uint64_t now_ms, uint32_t length);
  base::Result<OpenedFrame, VideoFrameError> open(const VideoFrameHeader& header, base::ByteView body);
  base::Result<std::array<uint8_t, kFeedbackSize>, FeedbackError> seal_feedback(
      const std::optional<ReceiverReport>& report);

  LiveStreamState(base::ByteView key, uint32_t frame_salt, uint32_t feedback_salt);

 private:
  std::mutex mutex_;
  FrameOpener opener_;
  FeedbackSealer sealer_;
  input::TokenBucket frames_ = input::TokenBucket::full(90, 450'000);
  input::TokenBucket bytes_ = input::TokenBucket::full(3'145'728, 15'728'640'000);
};

// The sender's encoder target, between its floor and ceiling. The time of the last change is on
// the monotonic clock: the 5 s before a raise is a time limit, and a wall clock set back would
// hold the rate down for as long as it was set back.
struct BitrateController {
  uint64_t last_change_ms = 0;  // monotonic
  uint32_t floor = 0;
  uint32_t ceiling = 0;
  uint32_t target = 0;
};

// Applies one opened feedback packet: notes the feedback time; a key-frame request sets
// key_frame_request; a report stores its lag, lowers the target by 30 % (not below the floor)
// when its dropped count grew or its lag or other measure is 151 or more, else raises it by 10 %
// (not above the ceiling) once 5 s have passed since the last change; last_dropped then becomes
// the report's dropped count.
void apply_feedback(const Feedback& feedback, LiveVideoStats& stats, bool& key_frame_request,
                    BitrateController& controller, uint32_t& last_dropped, const base::Clock& clock);

// Lowers the target by 30 %, not below the floor (trouble in a report, or frames dropped by the
// send queue), and notes the change.
void lower_target(BitrateController& controller, uint64_t now_ms);

}  // namespace korvane::video
