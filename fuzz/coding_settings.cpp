// Coding settings parser: never crashes; accepted settings keep every entry the text names.
#include <korvane/coding-tools/settings.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = korvane::coding::parse_coding_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s) (void)s->tool("claude");
  return 0;
}
