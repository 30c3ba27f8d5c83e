#include <p2p/frame.hpp>
#include <p2p/varint.hpp>

namespace p2p {

void append_frame(base::Bytes& out, base::ByteView body) {
  append_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

base::Bytes encode_frame(base::ByteView body) {
  base::Bytes out;
  append_frame(out, body);
  return out;
}

FrameBuffer::Status FrameBuffer::peek(base::ByteView& body) {
  front_ = 0;
  uint64_t len = 0;
  size_t n = 0;
  switch (peek_uvarint(buf_, len, n)) {
    case VarintStatus::need_more: return Status::need_more;
    case VarintStatus::invalid: return Status::bad_prefix;
    case VarintStatus::complete: break;
  }
  if (len > max_) return Status::too_long;
  if (buf_.size() - n < len) return Status::need_more;
  body = base::ByteView(buf_).subspan(n, static_cast<size_t>(len));
  front_ = n + static_cast<size_t>(len);
  return Status::frame;
}

void FrameBuffer::pop() {
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(front_));
  front_ = 0;
}

base::Bytes FrameBuffer::take_rest() {
  base::Bytes out;
  out.swap(buf_);
  front_ = 0;
  return out;
}

}  // namespace p2p
