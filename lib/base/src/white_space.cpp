/*
 * Defines which code points are white space and trims them from both ends of UTF-8 text in one
 * forward pass.
 */
#include <base/white_space.hpp>

#include <base/text.hpp>

namespace base {

bool is_white_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t first = std::string_view::npos, end = 0;
  Utf8Iterator it(text);
  for (;;) {
    size_t at = it.offset();
    auto c = it.next();
    if (!c) {
      // Decoding cannot go on past ill-formed bytes, so they count as text, and everything after
      // them is kept, trailing spaces included.
      if (it.failed() && first == std::string_view::npos) first = at;
      if (it.failed()) end = text.size();
      break;
    }
    if (!is_white_space(*c)) {
      if (first == std::string_view::npos) first = at;
      end = it.offset();
    }
  }
  if (first == std::string_view::npos) return {};
  return text.substr(first, end - first);
}

}  // namespace base
