// Fuzz target: the Annex B splitter. The units are contiguous, in order, each begins with a
// three-byte start code, and the last runs to the end of the data.
#include <korvane/mirror/video.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  base::ByteView input(data, size);
  auto units = mirror::split_annexb(input);
  const uint8_t* expected = nullptr;
  for (auto unit : units) {
    if (unit.size() < 3 || unit[0] != 0 || unit[1] != 0 || unit[2] != 1) std::abort();
    if (expected != nullptr && unit.data() != expected) std::abort();
    expected = unit.data() + unit.size();
  }
  if (!units.empty() && expected != data + size) std::abort();
  return 0;
}
