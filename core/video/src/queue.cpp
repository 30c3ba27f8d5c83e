/*
 * Settles the wait for a key frame first and the limits second.
 */
#include <korvane/video/queue.hpp>

namespace korvane::video {

bool queue_push(VideoSendQueue& q, QueuedFrame frame) {
  const bool key = frame.flags.key_frame;
  // Ends the wait early; a key frame over the byte limit starts it again below.
  if (key) q.waiting_for_key_frame = false;
  if (!key && q.waiting_for_key_frame) {
    ++q.dropped;
    return true;
  }
  const size_t length = frame.access_unit.size();
  if (q.frames.size() + 1 > q.max_frames || q.bytes + length > q.max_bytes) {
    q.dropped += q.frames.size();
    q.frames.clear();
    q.bytes = 0;
    // A key frame that fits alone goes into the emptied queue, since it needs no earlier picture.
    if (!key || length > q.max_bytes) {
      ++q.dropped;
      q.waiting_for_key_frame = true;
      q.key_frame_requested = true;
      return true;
    }
  }
  q.bytes += length;
  q.frames.push_back(std::move(frame));
  return false;
}

}  // namespace korvane::video
