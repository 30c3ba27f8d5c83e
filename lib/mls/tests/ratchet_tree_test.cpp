// Ratchet trees against the tree-validation and tree-operations vectors, and the import and
// validation refusals a joiner relies on.
#include "vectors.hpp"

#include <mls/ratchet_tree.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

using mls_test::hex;
using mls_test::to_hex;

// Goes through the wire form, so each vector also exercises decoding and the shape checks of
// from_nodes.
mls::RatchetTree import(const nlohmann::json& j) {
  auto nodes = mls::decode_from_bytes<mls::RatchetTreeNodes>(hex(j));
  EXPECT_TRUE(nodes);
  auto t = mls::RatchetTree::from_nodes(*nodes);
  EXPECT_TRUE(t);
  return *t;
}

TEST(MlsRatchetTree, TreeValidationVectors) {
  int ran = 0;
  for (const auto& v : mls_test::load_vectors("tree-validation.json")) {
    if (v["cipher_suite"] != 3) continue;
    ++ran;
    SCOPED_TRACE("tree " + std::to_string(ran));
    auto tree = import(v["tree"]);
    // There is one hash per node, leaves and parents alike. The loop below indexes the vector by
    // node, so the sizes have to match before it starts.
    ASSERT_EQ(tree.width(), v["tree_hashes"].size());
    auto hashes = tree.tree_hashes();
    for (uint32_t i = 0; i < tree.width(); ++i) {
      EXPECT_EQ(to_hex(hashes[i]), v["tree_hashes"][i].get<std::string>()) << "node " << i;
      // The lists are compared in order, which matters because the ciphertexts of an UpdatePath
      // follow the order of the resolution.
      EXPECT_EQ(tree.resolution(i), v["resolutions"][i].get<std::vector<uint32_t>>()) << "node " << i;
    }
    EXPECT_TRUE(tree.verify_parent_hashes());
    // The group id is needed because leaves that came from a commit or an update sign over it.
    auto valid = tree.validate(hex(v["group_id"]));
    EXPECT_TRUE(valid) << valid.error().message();
    // Re-export is byte-exact.
    EXPECT_EQ(to_hex(*mls::encode_to_bytes(tree.to_nodes())), v["tree"].get<std::string>());
  }
  EXPECT_GT(ran, 0);
}

// The vectors of this file are all for suite 1, which shares suite 3's hash; tree changes and
// tree hashes do not involve the AEAD, so they run here unchanged.
TEST(MlsRatchetTree, TreeOperationsVectors) {
  int ran = 0;
  for (const auto& v : mls_test::load_vectors("tree-operations.json")) {
    ++ran;
    SCOPED_TRACE("operation " + std::to_string(ran));
    auto tree = import(v["tree_before"]);
    // Checked before the change, so that a bad import is not mistaken for a bad operation.
    EXPECT_EQ(to_hex(tree.root_hash()), v["tree_hash_before"].get<std::string>());
    auto proposal = mls::decode_from_bytes<mls::Proposal>(hex(v["proposal"]));
    ASSERT_TRUE(proposal);
    // Used only by an update, which replaces the leaf of its own sender. A remove names its leaf,
    // and an add takes the place the tree picks.
    uint32_t sender = v["proposal_sender"];
    if (auto* add = std::get_if<mls::Add>(&*proposal)) {
      // The returned index is not checked here; a wrong position would change the exported nodes
      // compared below.
      tree.add_leaf(add->key_package.leaf_node);
    } else if (auto* upd = std::get_if<mls::Update>(&*proposal)) {
      ASSERT_TRUE(tree.update_leaf(sender, upd->leaf_node));
    } else if (auto* rem = std::get_if<mls::Remove>(&*proposal)) {
      ASSERT_TRUE(tree.remove_leaf(rem->removed));
    } else {
      FAIL() << "unexpected proposal type";
    }
    EXPECT_EQ(to_hex(*mls::encode_to_bytes(tree.to_nodes())), v["tree_after"].get<std::string>());
    EXPECT_EQ(to_hex(tree.root_hash()), v["tree_hash_after"].get<std::string>());
  }
  EXPECT_GT(ran, 0);
}

// At least eight leaf positions, blanks included, so that the tests below have several levels of
// parents and two real halves to work with. The group id comes back through the pointer because
// validate() needs the one the leaves were signed for.
mls::RatchetTree first_valid_tree(mls::Bytes* group_id) {
  for (const auto& v : mls_test::load_vectors("tree-validation.json")) {
    if (v["cipher_suite"] != 3) continue;
    auto t = import(v["tree"]);
    if (t.n_leaves() >= 8) {
      *group_id = hex(v["group_id"]);
      return t;
    }
  }
  ADD_FAILURE() << "no tree of eight leaves";
  return {};
}

TEST(MlsRatchetTree, ImportRefusals) {
  mls::LeafNode leaf;
  mls::ParentNode parent;
  struct Case {
    mls::RatchetTreeNodes nodes;
    const char* why;
  } cases[] = {
      {{}, "no nodes"},
      {{mls::Node(leaf), std::nullopt}, "a trailing blank"},
      {{mls::Node(parent)}, "a parent at a leaf position"},
      {{mls::Node(leaf), mls::Node(leaf), mls::Node(leaf)}, "a leaf at a parent position"},
  };
  // Default nodes without keys or signatures are enough here: from_nodes judges the shape, and
  // validate() judges the contents.
  for (const auto& c : cases) EXPECT_FALSE(mls::RatchetTree::from_nodes(c.nodes)) << c.why;
  auto t = mls::RatchetTree::from_nodes({mls::Node(leaf), std::nullopt, mls::Node(leaf)});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width(), 3u);
  // Five nodes reach leaf 2, which needs a tree of four leaves and so 2 * 4 - 1 = 7 nodes. The
  // missing ones are added as blanks.
  t = mls::RatchetTree::from_nodes({mls::Node(leaf), std::nullopt, std::nullopt, std::nullopt, mls::Node(leaf)});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width(), 7u) << "extended to a full tree";
}

// Changes a joiner must notice in an otherwise valid tree.
TEST(MlsRatchetTree, ValidationRefusals) {
  mls::Bytes gid;
  auto good = first_valid_tree(&gid);
  // The unchanged tree must pass, or the refusals below would show nothing.
  ASSERT_TRUE(good.validate(gid));

  // Parents sit at odd indices. A result of 0 means that none is filled, as index 0 is a leaf.
  auto first_parent = [](const mls::RatchetTree& t) {
    for (uint32_t i = 1; i < t.width(); i += 2)
      if (t.parent(i)) return i;
    return 0u;
  };
  struct Case {
    const char* what;
    std::function<void(mls::RatchetTree&)> change;
  } cases[] = {
      {"a leaf signature", [](auto& t) {
         auto l = *t.leaf(0);
         l.signature[0] ^= 1;
         t.set_leaf(0, l);
       }},
      {"a leaf validated under another group id", [&](auto&) { gid.push_back(0); }},
      {"a parent key", [&](auto& t) {
         // The parent hash stored below this node covers its public key, so changing the key
         // breaks the chain.
         uint32_t p = first_parent(t);
         auto pn = *t.parent(p);
         pn.encryption_key[0] ^= 1;
         t.set_node(p, mls::Node(pn));
       }},
      {"a parent hash", [&](auto& t) {
         uint32_t p = first_parent(t);
         auto pn = *t.parent(p);
         pn.parent_hash.push_back(0);
         t.set_node(p, mls::Node(pn));
       }},
      {"a duplicate encryption key", [](auto& t) {
         // Only the refusal is asserted, not its reason, since a change can break more than one
         // rule: the copied key also invalidates the signature of leaf 1.
         auto l0 = *t.leaf(0);
         auto l1 = *t.leaf(1);
         l1.encryption_key = l0.encryption_key;
         t.set_leaf(1, l1);
       }},
      {"an unmerged leaf that is blank", [&](auto& t) {
         // Leaf n + 5 lies past the last leaf position, so no member can be there. In a tree of
         // eight leaves it would be leaf 13.
         uint32_t root = mls::tree_math::root(t.n_leaves());
         auto pn = *t.parent(root);
         pn.unmerged_leaves.push_back(t.n_leaves() + 5);
         t.set_node(root, mls::Node(pn));
       }},
  };
  for (const auto& c : cases) {
    auto t = good;
    // One case changes the group id instead of the tree, and it does so through a captured
    // reference, so the value is restored after each round.
    mls::Bytes saved = gid;
    c.change(t);
    EXPECT_FALSE(t.validate(gid)) << c.what;
    gid = saved;
  }
}

TEST(MlsRatchetTree, AddFillsTheLeftmostBlankThenGrows) {
  mls::Bytes gid;
  auto t = first_valid_tree(&gid);
  uint32_t n = t.n_leaves();
  // The same leaf is added repeatedly. add_leaf accepts the duplicate keys, which are for
  // validate() to refuse.
  auto l = *t.leaf(0);
  ASSERT_TRUE(t.remove_leaf(1));
  // Leaf 1 is only blanked; the tree cannot shrink while its right half has members.
  EXPECT_EQ(t.n_leaves(), n);
  EXPECT_EQ(t.add_leaf(l), 1u);
  while (t.n_leaves() == n) t.add_leaf(l);
  // The adds used up the remaining blanks first, and the one after that doubled the tree and
  // landed at leaf n.
  EXPECT_EQ(t.n_leaves(), 2 * n);
  // Removing the only member of the right half shrinks the tree back.
  ASSERT_TRUE(t.remove_leaf(n));
  EXPECT_EQ(t.n_leaves(), n);
  // The tree has n leaves again, so n + 3 no longer exists.
  EXPECT_FALSE(t.remove_leaf(n + 3)) << "outside the tree";
}

}  // namespace
