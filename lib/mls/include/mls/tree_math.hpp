// Index arithmetic of left-balanced binary trees stored as arrays: leaves at even indices
// (leaf i at node 2i), parents at odd indices. n is the number of leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mls::tree_math {

inline uint32_t leaf_to_node(uint32_t leaf) { return 2 * leaf; }
inline uint32_t node_to_leaf(uint32_t node) { return node / 2; }
inline bool is_leaf(uint32_t node) { return (node & 1) == 0; }

// Leaves have level 0; a parent's level is one more than its children's.
uint32_t level(uint32_t x);
// Nodes needed for n leaves.
uint32_t node_width(uint32_t n);
uint32_t root(uint32_t n);
// Children of a parent node; nullopt for a leaf.
std::optional<uint32_t> left(uint32_t x);
std::optional<uint32_t> right(uint32_t x);
// Parent and sibling; nullopt for the root (and for nodes outside the tree).
std::optional<uint32_t> parent(uint32_t x, uint32_t n);
std::optional<uint32_t> sibling(uint32_t x, uint32_t n);
// Leaf-to-root order, root included, x excluded.
std::vector<uint32_t> direct_path(uint32_t x, uint32_t n);
// Siblings of x and of each direct-path node below the root.
std::vector<uint32_t> copath(uint32_t x, uint32_t n);
// The lowest node whose subtree holds both x and y.
uint32_t common_ancestor(uint32_t x, uint32_t y);
// Whether the subtree under ancestor contains node x.
bool in_subtree(uint32_t x, uint32_t ancestor);

}  // namespace mls::tree_math
