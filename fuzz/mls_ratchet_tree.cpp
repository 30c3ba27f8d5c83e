// Ratchet-tree import from arbitrary bytes: the decoded node vector and the checked tree.
#include <mls/messages.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto nodes = mls::decode_from_bytes<mls::RatchetTreeNodes>(mls::ByteView(data, size));
  if (nodes) {
    auto again = mls::encode_to_bytes(*nodes);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  }
  return 0;
}
