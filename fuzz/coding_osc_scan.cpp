// OSC scanner: the output and the notices are the same however the input is split into chunks,
// and without strip every byte of a completed or abandoned sequence comes out unchanged.
#include <korvane/coding-tools/osc.hpp>

#include <cstdlib>

using namespace korvane::coding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool strip = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  OscScanner whole(strip);
  std::string out_whole;
  auto n_whole = whole.scan(in, out_whole);
  size_t cut = size > 1 ? data[0] % (in.size() + 1) : 0;
  OscScanner split(strip);
  std::string out_split;
  auto n1 = split.scan(in.substr(0, cut), out_split);
  auto n2 = split.scan(in.substr(cut), out_split);
  n1.insert(n1.end(), n2.begin(), n2.end());
  if (out_whole != out_split || n_whole != n1) std::abort();
  if (!strip && !in.starts_with(out_whole)) std::abort();
  for (const auto& n : n_whole)
    if (auto* m = std::get_if<Notify>(&n)) (void)clean_message_text(m->body);
  return 0;
}
