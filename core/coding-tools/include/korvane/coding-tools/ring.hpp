// The output ring: the session's most recent tool output, addressed by absolute offsets counted
// from 0 at the start of the session. Appending keeps at most `limit` bytes, dropping the oldest;
// a read before the retained start is TooOld, after the end BeyondEnd. No lock of its own: the
// session's terminal-state lock guards it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::coding {

class OutputRing {
 public:
  struct TooOld {};
  struct BeyondEnd {};
  using ReadResult = std::variant<std::string, TooOld, BeyondEnd>;

  explicit OutputRing(size_t initial = 65536, size_t limit = 4194304);

  void append(std::string_view bytes);
  ReadResult read_since(uint64_t offset) const;

  uint64_t start() const { return start_; }
  uint64_t end() const { return start_ + len_; }
  size_t size() const { return len_; }

 private:
  void grow(size_t need);

  std::vector<char> buf_;
  size_t head_ = 0;  // position of the oldest byte in buf_
  size_t len_ = 0;
  uint64_t start_ = 0;
  size_t limit_;
};

}  // namespace korvane::coding
