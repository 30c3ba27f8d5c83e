// Text helpers of the coding tools: lossy UTF-8 decoding and Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace korvane::coding {

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal ill-formed subpart (the rule
// Python's "replace" and most decoders follow).
std::string utf8_lossy(std::string_view bytes);

// Calls f(code point, byte offset, byte length) for each character of well-formed UTF-8.
template <class F>
void for_each_char(std::string_view utf8, F&& f);

bool is_unicode_space(char32_t c);

// Removes Unicode white space at the start and/or the end of well-formed UTF-8.
std::string trim_unicode_space(std::string_view utf8, bool start, bool end);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Decodes one character of well-formed UTF-8 at pos; returns its length (1 for a stray byte).
size_t decode_utf8_at(std::string_view s, size_t pos, char32_t& out);

template <class F>
void for_each_char(std::string_view utf8, F&& f) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c;
    size_t n = decode_utf8_at(utf8, pos, c);
    f(c, pos, n);
    pos += n;
  }
}

}  // namespace korvane::coding
