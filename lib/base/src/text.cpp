// UTF-8 validation and iteration; UUID text.
#include <base/text.hpp>

namespace base {

namespace {

// Decodes one code point at text[pos]; returns its length, or 0 when the sequence is
// ill-formed (overlong, a surrogate, above U+10FFFF, truncated or a stray continuation byte).
size_t decode_one(std::string_view text, size_t pos, char32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - pos < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    uint8_t b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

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

std::string uuid_text(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0xf]);
  }
  return out;
}

Result<Uuid, CodecError> uuid_parse(std::string_view text) {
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
