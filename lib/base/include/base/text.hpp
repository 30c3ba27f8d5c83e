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

// Decodes one character at text[pos] (pos < text.size()) and returns its length. An ill-formed
// sequence yields U+FFFD and the length of its maximal ill-formed subpart (at least 1).
size_t utf8_decode_lossy(std::string_view text, size_t pos, char32_t& cp);

// The bytes as UTF-8, with U+FFFD in place of each maximal ill-formed subpart (the rule Python's
// "replace" and most decoders follow).
std::string utf8_lossy(std::string_view bytes);

// Appends one code point (at most U+10FFFF) as UTF-8.
void utf8_append(std::string& out, char32_t cp);

using Uuid = std::array<uint8_t, 16>;
// Canonical lower-case 8-4-4-4-12 text.
std::string uuid_text(const Uuid& id);
// Parses canonical text (either case of hex digit); refuses other forms.
Result<Uuid, CodecError> uuid_parse(std::string_view text);
// True when the id carries version 4 and the RFC 4122 variant.
bool uuid_is_v4(const Uuid& id);

}  // namespace base
