// Text helpers of the coding tools: Unicode white space over UTF-8.
#pragma once

#include <base/text.hpp>

#include <string>
#include <string_view>

namespace korvane::coding {

// Calls f(code point, byte offset, byte length) for each character of well-formed UTF-8.
template <class F>
void for_each_char(std::string_view utf8, F&& f);

bool is_unicode_space(char32_t c);

// Removes Unicode white space at the start and/or the end of well-formed UTF-8.
std::string trim_unicode_space(std::string_view utf8, bool start, bool end);

template <class F>
void for_each_char(std::string_view utf8, F&& f) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c;
    size_t n = base::utf8_decode_lossy(utf8, pos, c);
    f(c, pos, n);
    pos += n;
  }
}

}  // namespace korvane::coding
