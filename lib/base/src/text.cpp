// UTF-8 validation and iteration; UUID text.
#include <base/text.hpp>

namespace base {

namespace {

// Decodes the character at text[pos]. Returns its length, or 0 when the sequence is ill-formed
// (overlong, a surrogate, above U+10FFFF, truncated or a stray continuation byte); then bad is
// the length of the maximal ill-formed subpart (at least 1).
size_t decode_one(std::string_view text, size_t pos, char32_t& cp, size_t& bad) {
  // char may be signed, so bytes from 0x80 up must be made unsigned before the range tests.
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need;
  // Bounds for the second byte only, narrowed below for four lead bytes; later bytes use 80 to bf.
  // After e0, for instance, it must be at least a0, since less would encode a value that fits in
  // two bytes.
  uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
  size_t i = 1;
  for (; i <= need && pos + i < text.size(); ++i) {
    uint8_t b = byte(pos + i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) break;
    // Each continuation byte adds six bits. For e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
    cp = cp << 6 | (b & 0x3f);
  }
  if (i > need) return need + 1;
  // i counts the lead byte and the continuation bytes accepted before the break. For e2 82 41 it
  // is 2, so decoding can resume at 41; for ed a0 it is 1.
  bad = i;
  return 0;
}

size_t decode_one(std::string_view text, size_t pos, char32_t& cp) {
  size_t bad = 0;
  return decode_one(text, pos, cp, bad);
}

}  // namespace

// Returns nullopt both at the end and on ill-formed input; failed_ tells the two apart. A failure
// is final and leaves pos_ at the start of the bad sequence.
std::optional<char32_t> Utf8Iterator::next() {
  if (failed_ || pos_ >= text_.size()) return std::nullopt;
  char32_t cp = 0;
  size_t len = decode_one(text_, pos_, cp);
  if (len == 0) {
    failed_ = true;
    return std::nullopt;
  }
  pos_ += len;
  return cp;
}

std::optional<size_t> utf8_length(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) {
    char32_t cp;
    size_t len = decode_one(text, pos, cp);
    if (len == 0) return std::nullopt;
    pos += len;
  }
  return n;
}

bool utf8_valid(std::string_view text) { return utf8_length(text).has_value(); }

// Needs pos below text.size(), since the first byte is read without a check. The result is at
// least 1 even for bad input, so a caller that adds it to pos moves forward.
size_t utf8_decode_lossy(std::string_view text, size_t pos, char32_t& cp) {
  size_t bad = 0;
  size_t n = decode_one(text, pos, cp, bad);
  if (n) return n;
  cp = 0xfffd;
  return bad;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    size_t bad = 0;
    size_t n = decode_one(bytes, pos, cp, bad);
    if (n) {
      out.append(bytes.substr(pos, n));
      pos += n;
    } else {
      // One U+FFFD stands for each ill-formed subpart. A single stray byte grows to three, so the
      // result can outgrow the reserved size.
      out += "\xef\xbf\xbd";
      pos += bad;
    }
  }
  return out;
}

// cp must be a valid scalar value, as surrogates and values above U+10FFFF are not checked for.
// U+20AC takes the three-byte branch and gives e2 82 ac.
void utf8_append(std::string& out, char32_t cp) {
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

std::string uuid_text(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0xf]);
  }
  return out;
}

Result<Uuid, CodecError> uuid_parse(std::string_view text) {
  // This exact length keeps every later index in range: 16 digit pairs and four hyphens use up all
  // 36 characters. A misplaced hyphen fails as bad_character, because hex refuses it.
  if (text.size() != 36) return unexpected(CodecError::bad_length);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Uuid id{};
  size_t pos = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != '-') return unexpected(CodecError::bad_character);
      ++pos;
    }
    int hi = hex(text[pos]);
    int lo = hex(text[pos + 1]);
    if (hi < 0 || lo < 0) return unexpected(CodecError::bad_character);
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

bool uuid_is_v4(const Uuid& id) { return (id[6] & 0xf0) == 0x40 && (id[8] & 0xc0) == 0x80; }

}  // namespace base
