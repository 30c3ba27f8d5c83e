// The feedback half of every live video stream (the mirrored screen, the webcam feed). The
// receiving side writes a sealed receiver report at once and then every 500 ms, and each key-frame
// request its reader hands over; the sending side opens each 38-byte packet and passes it on to
// its sender. Both end quietly: a packet that fails any check ends the sending side's reader,
// which its sender takes as a lost stream.
#pragma once

#include <korvane/live_stream/stream_io.hpp>
#include <korvane/video/feedback.hpp>
#include <korvane/video/live.hpp>

#include <async/mpsc.hpp>

#include <base/clock.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace korvane::live_stream {

inline constexpr auto kFeedbackInterval = std::chrono::milliseconds(500);

// The sending side's feedback opener, shared by the sender and each of its feedback readers so
// that a resumed stream keeps refusing sequences already seen.
struct SharedFeedbackOpener {
  std::mutex mu;
  video::FeedbackOpener opener;
  SharedFeedbackOpener(base::ByteView key, uint32_t salt) : opener(key, salt) {}
};

// Reads and opens packets (admission on the monotonic clock) until the stream ends or a packet
// fails; each opened one notes the feedback time and is offered to `out` without waiting (a full
// channel drops it, a closed one ends the reader).
asio::awaitable<void> read_video_feedback(std::shared_ptr<StreamIo> io, std::shared_ptr<SharedFeedbackOpener> opener,
                                          std::shared_ptr<video::LiveVideoStats> stats,
                                          async::mpsc::Sender<video::Feedback> out, const base::Clock* clock);

// Writes a report from the receiving counters at once and every 500 ms (missed turns are
// skipped), and a key-frame request for each item of `requests`, until the channel closes or
// sealing or writing fails.
asio::awaitable<void> write_video_feedback(std::shared_ptr<StreamIo> io, std::shared_ptr<video::LiveStreamState> state,
                                           std::shared_ptr<video::LiveVideoStats> stats,
                                           async::mpsc::Receiver<int> requests);

}  // namespace korvane::live_stream
