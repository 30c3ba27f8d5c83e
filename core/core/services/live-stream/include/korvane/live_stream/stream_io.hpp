// A live peer stream as the live media tasks (mirror, audio) use it: one task reads exact byte counts while another
// writes whole packets. Received bytes wait in an inbox (reading from the stream pauses while
// more than 4 MiB wait there, which closes the peer's flow-control window); a write waits while
// more than 4 MiB are unacknowledged, so a slow path shows up as a blocked sender, not as memory.
#pragma once

#include <p2p/host.hpp>

#include <base/bytes.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>

namespace korvane::live_stream {

class StreamIo {
 public:
  explicit StreamIo(p2p::StreamPtr stream);
  ~StreamIo();
  StreamIo(const StreamIo&) = delete;
  StreamIo& operator=(const StreamIo&) = delete;

  // Fills `out` completely; false once the stream ended or failed first.
  asio::awaitable<bool> read_exact(std::span<uint8_t> out);
  // Waits for at least one byte and takes as many as are there, up to out.size(); 0 once the
  // stream ended or failed with nothing left.
  asio::awaitable<size_t> read_some(std::span<uint8_t> out);
  // Queues the bytes whole; false when the stream failed or its write side is gone.
  asio::awaitable<bool> write(base::ByteView bytes);
  // Whether the stream ended with an error (reset, or the connection lost).
  bool failed() const;
  void close_write();
  void reset();
  const p2p::StreamPtr& stream() const { return stream_; }

 private:
  struct Inbox;
  // Moves what waits in the inbox (up to out.size()) into out; ended tells whether the stream
  // ended with nothing more to come.
  size_t take_waiting(std::span<uint8_t> out, bool& ended);
  p2p::StreamPtr stream_;
  std::shared_ptr<Inbox> in_;
};

}  // namespace korvane::live_stream
