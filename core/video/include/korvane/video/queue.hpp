// The video sender's bounded queue of encoded frames. It drops frames rather than let latency
// grow: when a frame would overflow the frame or byte limit, everything queued is thrown away at
// once and the queue waits for the next key frame, so the receiver never gets a picture whose
// references were dropped.
#pragma once

#include <korvane/video/frame.hpp>

#include <base/bytes.hpp>

#include <cstdint>
#include <deque>

namespace korvane::video {

struct QueuedFrame {
  base::Bytes access_unit;
  uint64_t timestamp_us = 0;
  FrameFlags flags;
};

struct VideoSendQueue {
  std::deque<QueuedFrame> frames;
  size_t bytes = 0;  // payload bytes queued
  size_t max_frames = 3;
  size_t max_bytes = 1'048'576;
  uint64_t dropped = 0;  // frames dropped since the queue was made
  bool waiting_for_key_frame = false;
  bool key_frame_requested = false;  // read and cleared by the sender
};

// Consumes the frame; true when it was dropped (earlier frames dropped show in the drop count).
bool queue_push(VideoSendQueue& queue, QueuedFrame frame);

}  // namespace korvane::video
