// UTF-8 validation and iteration: the validator, the length and the iterator agree, and the
// code points of accepted text, written out again in UTF-8, give back the same bytes.
#include <base/text.hpp>

#include <cstdlib>
#include <string>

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
    base::utf8_append(rebuilt, *cp);
    ++count;
    if (it.offset() != rebuilt.size()) std::abort();
  }
  if (it.failed() == valid) std::abort();
  if (valid && (rebuilt != text || count != *length)) std::abort();
  // Everything before the fault is itself well-formed text.
  if (!valid && text.substr(0, it.offset()) != rebuilt) std::abort();
  return 0;
}
