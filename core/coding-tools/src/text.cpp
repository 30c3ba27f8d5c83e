/*
 * Trims Unicode white space from strings and quotes text as a single word for POSIX shells or for
 * fish.
 */
#include <korvane/coding-tools/text.hpp>

namespace korvane::coding {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim_unicode_space(std::string_view s, bool start, bool end) {
  size_t first = s.size(), last = 0;
  bool any = false;
  for_each_char(s, [&](char32_t c, size_t off, size_t n) {
    // first and last are byte offsets around the outermost non-space characters, with last one
    // past the end, so multi-byte characters stay whole.
    if (is_unicode_space(c)) return;
    if (!any) first = off;
    any = true;
    last = off + n;
  });
  if (!any) return (start || end) ? std::string() : std::string(s);
  size_t b = start ? first : 0;
  size_t e = end ? last : s.size();
  return std::string(s.substr(b, e - b));
}

std::string posix_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside POSIX single quotes, so a quote closes the string, adds an
    // escaped quote and opens it again.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // fish does read backslash escapes inside single quotes, so the backslash itself must be
    // doubled too.
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace korvane::coding
