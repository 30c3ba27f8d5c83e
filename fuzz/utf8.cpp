// UTF-8 validation and iteration: the validator, the length and the iterator agree, and the
// code points of accepted text, written out again in UTF-8, give back the same bytes.
#include <base/text.hpp>

#include <cstdlib>
#include <string>

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = base::utf8_valid(text);
  auto length = base::utf8_length(text);
  if (valid != length.has_value()) std::abort();

  base::Utf8Iterator it(text);
  std::string rebuilt;
  size_t count = 0;
  while (auto cp = it.next()) {
    if (*cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) std::abort();
    append_utf8(rebuilt, *cp);
    ++count;
    if (it.offset() != rebuilt.size()) std::abort();
  }
  if (it.failed() == valid) std::abort();
  if (valid && (rebuilt != text || count != *length)) std::abort();
  // Everything before the fault is itself well-formed text.
  if (!valid && text.substr(0, it.offset()) != rebuilt) std::abort();
  return 0;
}
