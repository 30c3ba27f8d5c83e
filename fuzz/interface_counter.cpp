// Interface counter text: the reader accepts exactly an optional "+" and decimal digits of an
// unsigned 64-bit value, with white space around, and reads that value.
#include <korvane/daemon/hotspot.hpp>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto got = korvane::daemon::hotspot::parse_counter(text);
  // Reference: trim, one optional "+", then from_chars over all the rest.
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b < e && text[b] == '+') ++b;
  std::optional<std::uint64_t> want;
  if (b < e && text[b] >= '0' && text[b] <= '9') {
    std::uint64_t v = 0;
    auto r = std::from_chars(text.data() + b, text.data() + e, v);
    if (r.ec == std::errc() && r.ptr == text.data() + e) want = v;
  }
  if (got != want) std::abort();
  return 0;
}
