/*
 * Keeps the newest bytes of a stream, at most limit_, in a circular buffer that grows on demand.
 * head_ is the index of the oldest byte and start_ its offset in the whole stream; append moves
 * them together, so read_since can tell offsets already dropped from those not yet reached.
 */
#include <korvane/coding-tools/ring.hpp>

#include <algorithm>
#include <cstring>

namespace korvane::coding {

// At least one byte is allocated even for a zero limit, because positions are taken modulo
// buf_.size().
OutputRing::OutputRing(size_t initial, size_t limit) : buf_(std::max<size_t>(std::min(initial, limit), 1)), limit_(limit) {}

void OutputRing::grow(size_t need) {
  if (need <= buf_.size()) return;
  size_t cap = std::min(std::max(need, buf_.size() * 2), std::max(limit_, need));
  std::vector<char> next(cap);
  size_t first = std::min(len_, buf_.size() - head_);
  std::memcpy(next.data(), buf_.data() + head_, first);
  std::memcpy(next.data() + first, buf_.data(), len_ - first);
  buf_ = std::move(next);
  head_ = 0;
}

void OutputRing::append(std::string_view bytes) {
  if (bytes.empty() || limit_ == 0) {
    start_ += limit_ == 0 ? bytes.size() : 0;
    return;
  }
  if (bytes.size() > limit_) {
    start_ += len_ + (bytes.size() - limit_);
    len_ = 0;
    head_ = 0;
    bytes = bytes.substr(bytes.size() - limit_);
  } else if (len_ + bytes.size() > limit_) {
    // With a limit of 8, 6 bytes held and 5 arriving, drop is 3: head_ and start_ advance by 3,
    // and the 3 bytes left plus 5 new ones fill the limit.
    size_t drop = len_ + bytes.size() - limit_;
    head_ = (head_ + drop) % buf_.size();
    len_ -= drop;
    start_ += drop;
  }
  grow(len_ + bytes.size());
  size_t tail = (head_ + len_) % buf_.size();
  size_t first = std::min(bytes.size(), buf_.size() - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  len_ += bytes.size();
}

OutputRing::ReadResult OutputRing::read_since(uint64_t offset) const {
  if (offset < start_) return TooOld{};
  if (offset > end()) return BeyondEnd{};
  size_t skip = static_cast<size_t>(offset - start_);
  size_t n = len_ - skip;
  std::string out(n, '\0');
  size_t from = (head_ + skip) % buf_.size();
  size_t first = std::min(n, buf_.size() - from);
  std::memcpy(out.data(), buf_.data() + from, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  return out;
}

}  // namespace korvane::coding
