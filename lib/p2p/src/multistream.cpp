#include <p2p/multistream.hpp>
#include <p2p/varint.hpp>

#include <algorithm>

namespace p2p::multistream {

void append_message(base::Bytes& out, std::string_view text) {
  append_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

base::Bytes encode_message(std::string_view text) {
  base::Bytes out;
  append_message(out, text);
  return out;
}

Reader::Status Reader::next(std::string& text) {
  base::ByteView body;
  auto st = frames_.peek(body);
  if (st == FrameBuffer::Status::need_more) return Status::need_more;
  if (st != FrameBuffer::Status::frame) return Status::invalid;
  if (body.empty() || body.back() != '\n') return Status::invalid;
  if (std::find(body.begin(), body.end() - 1, '\n') != body.end() - 1) return Status::invalid;
  text.assign(reinterpret_cast<const char*>(body.data()), body.size() - 1);
  frames_.pop();
  return Status::message;
}

}  // namespace p2p::multistream
