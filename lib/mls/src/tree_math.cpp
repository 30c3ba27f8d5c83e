/*
 * Computes relations in a binary tree stored as an array, using only the bits of the node index.
 * Leaves have even indices, and the number of trailing one bits gives a parent's level. Functions
 * taking n expect a leaf count, not an array width; the tree code uses powers of two.
 */
#include <mls/tree_math.hpp>

namespace mls::tree_math {

namespace {
uint32_t log2_floor(uint32_t x) {
  if (x == 0) return 0;
  uint32_t k = 0;
  while ((x >> k) > 1) ++k;
  return k;
}
}  // namespace

uint32_t level(uint32_t x) {
  if ((x & 1) == 0) return 0;
  uint32_t k = 0;
  while (((x >> k) & 1) == 1) ++k;
  return k;
}

uint32_t node_width(uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }

// Four leaves give width 7 and root 3. Zero leaves give 0, although no such node exists.
uint32_t root(uint32_t n) {
  uint32_t w = node_width(n);
  return (uint32_t{1} << log2_floor(w)) - 1;
}

std::optional<uint32_t> left(uint32_t x) {
  uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  // Node 3 has level 2: clearing bit 1 gives its left child 1, while right flips bits 1 and 2 to
  // reach 5.
  return x ^ (uint32_t{1} << (k - 1));
}

std::optional<uint32_t> right(uint32_t x) {
  uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  return x ^ (uint32_t{3} << (k - 1));
}

std::optional<uint32_t> parent(uint32_t x, uint32_t n) {
  if (x == root(n) || x >= node_width(n)) return std::nullopt;
  uint32_t k = level(x);
  uint32_t b = (x >> (k + 1)) & 1;
  // Sets the lowest zero bit and clears the one above it. Node 5 has level 1, so 5 becomes 7 and
  // then 3.
  return (x | (uint32_t{1} << k)) ^ (b << (k + 1));
}

std::optional<uint32_t> sibling(uint32_t x, uint32_t n) {
  auto p = parent(x, n);
  if (!p) return std::nullopt;
  return x < *p ? right(*p) : left(*p);
}

// Runs from the nearest parent to the root and leaves out x itself; the root gives an empty list.
std::vector<uint32_t> direct_path(uint32_t x, uint32_t n) {
  std::vector<uint32_t> d;
  while (auto p = parent(x, n)) {
    d.push_back(*p);
    x = *p;
  }
  return d;
}

std::vector<uint32_t> copath(uint32_t x, uint32_t n) {
  std::vector<uint32_t> c;
  while (auto p = parent(x, n)) {
    c.push_back(*sibling(x, n));
    x = *p;
  }
  return c;
}

bool in_subtree(uint32_t x, uint32_t ancestor) {
  uint32_t k = level(ancestor);
  // The subtree under a node at level k spans the 2^(k+1)-1 indices centred on it.
  uint32_t half = (uint32_t{1} << k) - 1;
  return x >= ancestor - half && x <= ancestor + half;
}

// If one node is an ancestor of the other, that node is returned. Otherwise both are shifted until
// equal: 4 and 6 meet at 1 after two shifts, giving 4 + 2 - 1 = 5.
uint32_t common_ancestor(uint32_t x, uint32_t y) {
  uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  uint32_t xn = x, yn = y, k = 0;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  return (xn << k) + (uint32_t{1} << (k - 1)) - 1;
}

}  // namespace mls::tree_math
