// The small timing rules of the live video tasks, apart from their streams so that tests drive
// them with chosen times:
//
// - the receiver's lag estimate: how much later than usual a frame arrives, measured against the
//   smallest arrival offset of the last 5 to 10 seconds;
// - the receiver's wait for a decodable key frame, with at most one key-frame request per wait;
// - the sender's pacing of key-frame requests: at most one key frame a second on request, later
//   requests merging into the pending one;
// - the receiver report built from the running counters, each saturating at its field's width.
#pragma once

#include <korvane/video/feedback.hpp>

#include <cstdint>
#include <optional>

namespace korvane::video {

class LagEstimator {
 public:
  static constexpr int64_t kWindowUs = 5'000'000;
  static constexpr int64_t kKeepUs = 10'000'000;

  // arrival_us: since the reader started (monotonic); timestamp_us: the frame's header. Answers
  // the lag in ms, 4294967295 when it does not fit.
  uint32_t on_frame(int64_t arrival_us, uint64_t timestamp_us);
  void clear() { *this = LagEstimator(); }

 private:
  bool started_ = false;
  int64_t window_start_us_ = 0;
  int64_t window_min_ = 0;
  std::optional<int64_t> previous_min_;
};

// Whether an opened frame goes on to the window, and whether a key-frame request is to be sent.
struct KeyFrameVerdict {
  bool pass = false;
  bool request = false;
};

class KeyFrameWait {
 public:
  // A frame that is an IDR picture carrying both parameter sets ends the wait; any other frame
  // during the wait is dropped, the first of them with a request.
  KeyFrameVerdict on_frame(bool is_idr, bool has_parameter_sets);
  // The window was busy: wait for a key frame again, with a new request allowed.
  void restart() { waiting_ = true, requested_ = false; }
  bool waiting() const { return waiting_; }

 private:
  bool waiting_ = true;
  bool requested_ = false;
};

class KeyFramePacer {
 public:
  void request() { pending_ = true; }
  // At a check before the sender waits (now_ms monotonic): true when a pending request is to be
  // honoured now, which is at once for the first and then no sooner than 1000 ms after the last.
  bool check(uint64_t now_ms);
  bool pending() const { return pending_; }

 private:
  bool pending_ = false;
  std::optional<uint64_t> last_honoured_ms_;
};

// A receiver report from the running counters: frames and dropped saturate at 4294967295, the lag
// at 65535; the other measure is 0.
ReceiverReport make_report(uint64_t frames, uint64_t dropped, uint32_t lag_ms);

}  // namespace korvane::video
