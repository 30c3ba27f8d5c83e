/*
 * Keeps the state of each timing rule between calls and takes the time as an argument. The lag
 * estimate needs no common clock: the unknown difference between the two clocks is in every offset
 * and cancels when the smallest is subtracted. Offsets of -900,000 and then -850,000 us give a lag
 * of 50 ms.
 */
#include <korvane/video/pacing.hpp>

#include <algorithm>
#include <limits>

namespace korvane::video {

uint32_t LagEstimator::on_frame(int64_t arrival_us, uint64_t timestamp_us) {
  // Timestamps beyond the signed range are clamped; the difference saturates instead of wrapping.
  const int64_t t = timestamp_us > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                 : static_cast<int64_t>(timestamp_us);
  int64_t offset = 0;
  // t is not negative, so the subtraction can only overflow downwards.
  if (__builtin_sub_overflow(arrival_us, t, &offset)) offset = std::numeric_limits<int64_t>::min();
  if (!started_) {
    started_ = true;
    window_start_us_ = arrival_us;
    window_min_ = offset;
  } else if (arrival_us - window_start_us_ >= kWindowUs) {
    // The finished window's minimum stays in use for one more window, unless a long pause made it
    // too old.
    if (window_start_us_ > arrival_us - kKeepUs) {
      previous_min_ = window_min_;
    } else {
      previous_min_.reset();
    }
    window_start_us_ = arrival_us;
    window_min_ = offset;
  } else {
    window_min_ = std::min(window_min_, offset);
  }
  const int64_t baseline = previous_min_ ? std::min(window_min_, *previous_min_) : window_min_;
  int64_t behind = 0;
  // The baseline includes the current offset, so the difference is never negative.
  if (__builtin_sub_overflow(offset, baseline, &behind)) return std::numeric_limits<uint32_t>::max();
  const int64_t ms = behind / 1000;
  return ms > int64_t(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                             : static_cast<uint32_t>(ms);
}

KeyFrameVerdict KeyFrameWait::on_frame(bool is_idr, bool has_parameter_sets) {
  if (!waiting_) return {true, false};
  if (is_idr && has_parameter_sets) {
    waiting_ = false;
    return {true, false};
  }
  const bool request = !requested_;
  requested_ = true;
  return {false, request};
}

bool KeyFramePacer::check(uint64_t now_ms) {
  if (!pending_) return false;
  // A time before the last honoured one also counts as too early; the request stays pending.
  if (last_honoured_ms_ && (now_ms < *last_honoured_ms_ || now_ms - *last_honoured_ms_ < 1000)) return false;
  pending_ = false;
  last_honoured_ms_ = now_ms;
  return true;
}

ReceiverReport make_report(uint64_t frames, uint64_t dropped, uint32_t lag_ms) {
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  return {static_cast<uint32_t>(std::min(frames, kMax32)), static_cast<uint32_t>(std::min(dropped, kMax32)), 0,
          static_cast<uint16_t>(std::min<uint32_t>(lag_ms, 65535))};
}

}  // namespace korvane::video
