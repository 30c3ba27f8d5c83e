// Session record parser: any accepted text writes back to a text that parses to the same record.
#include <korvane/coding-tools/record.hpp>

#include <cstdlib>

using namespace korvane::coding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = parse_meta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto again = parse_meta(encode_meta(*m));
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
