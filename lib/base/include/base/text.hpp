// UTF-8 validation and code-point iteration; UUID v4 text.
#pragma once

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// True when text is well-formed UTF-8: shortest forms only, no surrogates, at most U+10FFFF.
bool utf8_valid(std::string_view text);

// Walks the code points of well-formed UTF-8. next() returns nullopt at the end or at the first
// ill-formed sequence (then failed() is true).
class Utf8Iterator {
 public:
  explicit Utf8Iterator(std::string_view text) : text_(text) {}
  std::optional<char32_t> next();
  bool failed() const { return failed_; }
  size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Number of code points, or nullopt when the text is not well-formed.
std::optional<size_t> utf8_length(std::string_view text);

using Uuid = std::array<uint8_t, 16>;
// Canonical lower-case 8-4-4-4-12 text.
std::string uuid_text(const Uuid& id);
// Parses canonical text (either case of hex digit); refuses other forms.
Result<Uuid, CodecError> uuid_parse(std::string_view text);
// True when the id carries version 4 and the RFC 4122 variant.
bool uuid_is_v4(const Uuid& id);

}  // namespace base
