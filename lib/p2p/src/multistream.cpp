#include <p2p/multistream.hpp>
#include <p2p/varint.hpp>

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
  uint64_t len = 0;
  size_t n = 0;
  switch (peek_uvarint(buf_, len, n)) {
    case VarintStatus::need_more: return Status::need_more;
    case VarintStatus::invalid: return Status::invalid;
    case VarintStatus::complete: break;
  }
  if (len == 0 || len > kMaxMessage) return Status::invalid;
  if (buf_.size() - n < len) return Status::need_more;
  const uint8_t* body = buf_.data() + n;
  if (body[len - 1] != '\n') return Status::invalid;
  for (size_t i = 0; i + 1 < len; ++i)
    if (body[i] == '\n') return Status::invalid;
  text.assign(reinterpret_cast<const char*>(body), len - 1);
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n + len));
  return Status::message;
}

base::Bytes Reader::take_rest() {
  base::Bytes out;
  out.swap(buf_);
  return out;
}

}  // namespace p2p::multistream
