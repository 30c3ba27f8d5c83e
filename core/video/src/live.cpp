/*
 * Holds the arithmetic behind the live tasks: rates from counters, admission by cost, and encoder
 * targets from reports. The stream state only adds its lock around the frame and feedback
 * functions, so their sequence checks and updates happen as one step. The bit-rate functions take
 * no lock; their controller and last dropped count belong to the caller, who passes the same ones
 * for each packet.
 */
#include <korvane/video/live.hpp>

#include <algorithm>
#include <limits>

namespace korvane::video {
namespace {

uint64_t wall_ms(const base::Clock& clock) {
  const int64_t now = clock.now_ms();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

uint32_t capped(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

void VideoRates::sample(std::chrono::steady_clock::time_point now, uint64_t frames_now, uint64_t bytes_now) {
  if (at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *at).count();
    const uint64_t elapsed = ms < 1 ? 1 : uint64_t(ms);
    // A counter that went down, as after a restart, counts as no progress instead of wrapping to a
    // huge difference.
    const uint64_t df = frames_now > frames ? frames_now - frames : 0;
    const uint64_t db = bytes_now > bytes ? bytes_now - bytes : 0;
    fps = capped(saturating_mul(df, 1000) / elapsed);
    // Bytes a second divided by 125 are kilobits a second: 250,000 bytes in 2,000 ms give 125,000,
    // then 1,000.
    kbps = capped(saturating_mul(db, 1000) / elapsed / 125);
  }
  at = now;
  frames = frames_now;
  bytes = bytes_now;
}

LiveStreamState::LiveStreamState(base::ByteView key, uint32_t frame_salt, uint32_t feedback_salt)
    : opener_(key, frame_salt), sealer_(key, feedback_salt) {}

std::shared_ptr<LiveStreamState> LiveStreamState::create(base::ByteView key, uint32_t frame_salt,
                                                         uint32_t feedback_salt) {
  return std::make_shared<LiveStreamState>(key, frame_salt, feedback_salt);
}

bool LiveStreamState::admit(uint64_t now_ms, uint32_t length) {
  std::lock_guard lock(mutex_);
  if (!frames_.charge(now_ms, 1000)) return false;
  // Costs are in thousandths, so one byte costs 1,000 units. A frame refused here has still used
  // up its place in the frames bucket.
  return bytes_.charge(now_ms, uint64_t{length} * 1000);
}

base::Result<OpenedFrame, VideoFrameError> LiveStreamState::open(const VideoFrameHeader& header, base::ByteView body) {
  std::lock_guard lock(mutex_);
  return open_frame(opener_, header, body);
}

base::Result<std::array<uint8_t, kFeedbackSize>, FeedbackError> LiveStreamState::seal_feedback(
    const std::optional<ReceiverReport>& report) {
  std::lock_guard lock(mutex_);
  // Qualified because the member of the same name hides the free function.
  return video::seal_feedback(sealer_, report);
}

void lower_target(BitrateController& c, uint64_t now_ms) {
  // Widened first, as seven times a large 32-bit target would overflow.
  const uint64_t lowered = uint64_t{c.target} * 7 / 10;
  c.target = static_cast<uint32_t>(std::max<uint64_t>(lowered, c.floor));
  c.last_change_ms = now_ms;
}

void apply_feedback(const Feedback& feedback, LiveVideoStats& stats, bool& key_frame_request, BitrateController& c,
                    uint32_t& last_dropped, const base::Clock& clock) {
  stats.last_feedback_ms.store(wall_ms(clock));
  const auto* report = std::get_if<ReceiverReport>(&feedback);
  if (!report) {
    key_frame_request = true;
    return;
  }
  stats.lag_ms.store(report->lag_ms);
  const uint64_t now = input::monotonic_ms(clock);
  if (report->dropped > last_dropped || report->lag_ms >= 151 || report->aux_value >= 151) {
    // Needs no waiting time, unlike a raise, so trouble in consecutive reports lowers the target
    // each time.
    lower_target(c, now);
  } else if ((now > c.last_change_ms ? now - c.last_change_ms : 0) >= 5000) {
    const uint64_t raised = std::min<uint64_t>(uint64_t{c.target} * 11 / 10, std::numeric_limits<uint32_t>::max());
    c.target = static_cast<uint32_t>(std::min<uint64_t>(raised, c.ceiling));
    c.last_change_ms = now;
  }
  // Stored even when it is smaller, so growth from the new count is noticed.
  last_dropped = report->dropped;
}

}  // namespace korvane::video
