/*
 * Checks the index arithmetic of a tree stored as an array, with leaves at even indices and
 * parents at odd ones. Published vectors cover each node's children, parent and sibling, and a
 * hand-worked tree of eight leaves covers paths, common ancestors and subtrees. The functions are
 * pure, so no state links one check to the next.
 */
#include "vectors.hpp"

#include <mls/tree_math.hpp>

#include <gtest/gtest.h>

namespace {

namespace tm = mls::tree_math;

// A null in the vectors means that the node has no such relative, as with the children of a leaf
// or the parent of the root.
std::optional<uint32_t> opt(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<uint32_t>();
}

TEST(MlsTreeMath, Vectors) {
  auto vectors = mls_test::load_vectors("tree-math.json");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    uint32_t n = v["n_leaves"];
    ASSERT_EQ(tm::node_width(n), v["n_nodes"].get<uint32_t>()) << n;
    ASSERT_EQ(tm::root(n), v["root"].get<uint32_t>()) << n;
    for (uint32_t i = 0; i < tm::node_width(n); ++i) {
      ASSERT_EQ(tm::left(i), opt(v["left"][i])) << n << " " << i;
      ASSERT_EQ(tm::right(i), opt(v["right"][i])) << n << " " << i;
      // Parent and sibling take the leaf count because it decides where the root is; the children
      // follow from the index alone.
      ASSERT_EQ(tm::parent(i, n), opt(v["parent"][i])) << n << " " << i;
      ASSERT_EQ(tm::sibling(i, n), opt(v["sibling"][i])) << n << " " << i;
    }
  }
}

// The direct paths, copaths and common ancestors of the eight-leaf example tree.
TEST(MlsTreeMath, PathsAndAncestors) {
  // Paths run upwards, leaving out the node itself and including the root. The copath lists the
  // sibling at each step, so node 0 has 2 beside it, then 5 beside 1, then 11 beside 3.
  EXPECT_EQ(tm::direct_path(0, 8), (std::vector<uint32_t>{1, 3, 7}));
  EXPECT_EQ(tm::copath(0, 8), (std::vector<uint32_t>{2, 5, 11}));
  EXPECT_EQ(tm::direct_path(12, 8), (std::vector<uint32_t>{13, 11, 7}));
  EXPECT_EQ(tm::copath(12, 8), (std::vector<uint32_t>{14, 9, 3}));
  EXPECT_TRUE(tm::direct_path(7, 8).empty());
  EXPECT_EQ(tm::common_ancestor(0, 2), 1u);
  EXPECT_EQ(tm::common_ancestor(0, 14), 7u);
  EXPECT_EQ(tm::common_ancestor(8, 12), 11u);
  EXPECT_EQ(tm::common_ancestor(4, 4), 4u);
  // Node 3 covers nodes 0 to 6, so it is itself the common ancestor of 3 and 4, and node 8 falls
  // outside it.
  EXPECT_EQ(tm::common_ancestor(3, 4), 3u);
  EXPECT_TRUE(tm::in_subtree(6, 3));
  EXPECT_FALSE(tm::in_subtree(8, 3));
  EXPECT_TRUE(tm::in_subtree(3, 3));
}

}  // namespace
