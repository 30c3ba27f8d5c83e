#include <korvane/coding-tools/text.hpp>

namespace korvane::coding {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

namespace {

// Length of the well-formed character at pos, or 0 with bad = length of the maximal ill-formed
// subpart (at least 1).
size_t well_formed_at(std::string_view s, size_t pos, char32_t& cp, size_t& bad) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) break;
    unsigned char t = b(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) break;
    cp = cp << 6 | (t & 0x3F);
  }
  if (i > need) return need + 1;
  bad = i;
  return 0;
}

}  // namespace

size_t decode_utf8_at(std::string_view s, size_t pos, char32_t& out) {
  size_t bad = 0;
  size_t n = well_formed_at(s, pos, out, bad);
  if (n) return n;
  out = 0xFFFD;
  return bad;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp;
    size_t bad = 0;
    size_t n = well_formed_at(s, pos, cp, bad);
    if (n) {
      out.append(s.substr(pos, n));
      pos += n;
    } else {
      out += "\xEF\xBF\xBD";
      pos += bad;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim_unicode_space(std::string_view s, bool start, bool end) {
  size_t first = s.size(), last = 0;
  bool any = false;
  for_each_char(s, [&](char32_t c, size_t off, size_t n) {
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

}  // namespace korvane::coding
