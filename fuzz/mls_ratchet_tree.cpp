// Ratchet-tree import from arbitrary bytes: decoding, the array checks, and everything a joiner
// computes over an imported tree (hashes, resolutions, paths, parent hashes, validation).
#include <mls/ratchet_tree.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto nodes = mls::decode_from_bytes<mls::RatchetTreeNodes>(mls::ByteView(data, size));
  if (!nodes) return 0;
  auto again = mls::encode_to_bytes(*nodes);
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  auto tree = mls::RatchetTree::from_nodes(*nodes);
  if (!tree) return 0;
  (void)tree->root_hash();
  for (uint32_t i = 0; i < tree->width(); ++i) (void)tree->resolution(i);
  for (uint32_t l = 0; l < tree->n_leaves(); ++l) (void)tree->filtered_direct_path(l);
  (void)tree->validate(mls::Bytes{1, 2, 3});
  if (tree->to_nodes() != *nodes) std::abort();
  return 0;
}
