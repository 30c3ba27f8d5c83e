// Length-prefixed frames: a uvarint length, then that many bytes. The buffer cuts frames out of
// a byte stream that arrives in pieces and keeps whatever follows the frames taken (protocols
// that hand the same stream over to another use once their messages are done).
#pragma once

#include <base/bytes.hpp>

#include <cstddef>

namespace p2p {

// The body with its uvarint length in front.
void append_frame(base::Bytes& out, base::ByteView body);
base::Bytes encode_frame(base::ByteView body);

class FrameBuffer {
 public:
  // too_long: the length prefix says more than max_frame; bad_prefix: the prefix is not a valid
  // uvarint. Both are known as soon as the prefix is complete, before any body byte arrives.
  enum class Status { frame, need_more, bad_prefix, too_long };

  explicit FrameBuffer(size_t max_frame) : max_(max_frame) {}

  void feed(base::ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // Looks at the first frame without taking it; frame: body views it inside the buffer, valid
  // until the next call that changes the buffer.
  Status peek(base::ByteView& body);
  // Drops the frame the last peek returned.
  void pop();
  // Bytes received after the last frame taken.
  base::Bytes take_rest();
  size_t buffered() const { return buf_.size(); }
  void clear() { buf_.clear(); }

 private:
  base::Bytes buf_;
  size_t max_;
  size_t front_ = 0;  // size of the frame peek found, prefix included
};

}  // namespace p2p
