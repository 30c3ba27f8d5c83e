// Help and version parsers: never crash; flags begin "--" and subcommands come out sorted and
// unique.
#include <korvane/coding-tools/facts.hpp>

#include <algorithm>
#include <cstdlib>

using namespace korvane::coding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = parse_help_text(text, text);
  for (const auto& flag : f.flags)
    if (!flag.starts_with("--")) std::abort();
  if (!std::is_sorted(f.subcommands.begin(), f.subcommands.end()) ||
      std::adjacent_find(f.subcommands.begin(), f.subcommands.end()) != f.subcommands.end())
    std::abort();
  return 0;
}
