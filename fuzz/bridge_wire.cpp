// Fuzz target: the bridge's wire functions. The first byte picks a function id, the rest is the
// argument buffer (the handle is read but not resolved). Decoding either yields the arguments
// with the buffer read exactly, or fails with a panic of the decoding step; nothing else.
#include "table.hpp"
#include "wire.hpp"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::bridge;
  if (size == 0) return 0;
  const Row* row = find_row(data[0]);
  if (!row) return 0;
  std::vector<uint8_t> buffer(data + 1, data + size);
  // Half the time the declared data is shorter than the allocation.
  size_t length = buffer.size() - (buffer.size() > 0 && (size & 1) ? 1 : 0);
  Cursor c(buffer.data(), buffer.size(), length);
  try {
    if (row->handle) c.read_u64();
    for (const auto& a : row->args) read_arg(c, a.kind);
    c.end();
    if (c.position() != length) std::abort();
  } catch (const WirePanic&) {
    if (c.position() > buffer.size()) std::abort();
  }
  return 0;
}
