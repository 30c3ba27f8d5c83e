// Facts cache parser: an accepted cache written out again parses to the same cache.
#include <korvane/coding-tools/facts.hpp>

#include <cstdlib>

using namespace korvane::coding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = parse_facts_cache(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  auto again = parse_facts_cache(encode_facts_cache(*c));
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
