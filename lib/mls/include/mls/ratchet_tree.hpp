// The ratchet tree: array-form storage of leaf and parent nodes, resolutions, filtered direct
// paths, tree hashes, parent hashes, the structural and leaf checks a joiner runs, and the
// changes Add, Update and Remove make.
#pragma once

#include <mls/crypto.hpp>
#include <mls/tree_math.hpp>

#include <optional>

namespace mls {

// What a leaf node is checked against.
struct LeafCheck {
  std::optional<LeafNodeSource> source;  // required source; unset accepts any
  Bytes group_id;                        // signature context for update and commit leaves
  uint32_t leaf_index = 0;
  std::optional<uint64_t> now;           // seconds; when set, a key_package lifetime must cover it
};

// Signature, key sizes, credential type listed in the capabilities, non-default extensions
// listed in the capabilities, cipher suite 3 and version mls10 in the capabilities, source,
// lifetime.
Result<void> validate_leaf_node(const LeafNode& leaf, const LeafCheck& check);

// Signs leaf for its position (group id and index matter for update and commit leaves).
Result<void> sign_leaf_node(LeafNode& leaf, const SignatureKey& key, ByteView group_id, uint32_t leaf_index);

class RatchetTree {
 public:
  RatchetTree() = default;

  // Imports the ratchet_tree extension form: the last node must be non-blank; the array is
  // extended with blanks to a full tree; leaves must sit at even and parents at odd indices.
  static Result<RatchetTree> from_nodes(const RatchetTreeNodes& nodes);
  // The same form back, trailing blanks dropped.
  RatchetTreeNodes to_nodes() const;
  // Every node, trailing blanks included, and back (for stored state, where the width is kept
  // as it is).
  const RatchetTreeNodes& all_nodes() const { return nodes_; }
  static Result<RatchetTree> from_all_nodes(RatchetTreeNodes nodes);

  // A tree of one leaf.
  static RatchetTree with_leaf(LeafNode leaf);

  uint32_t n_leaves() const { return static_cast<uint32_t>((nodes_.size() + 1) / 2); }
  uint32_t width() const { return static_cast<uint32_t>(nodes_.size()); }
  bool blank(uint32_t node) const { return node >= nodes_.size() || !nodes_[node].has_value(); }
  const LeafNode* leaf(uint32_t leaf_index) const;
  const ParentNode* parent(uint32_t node) const;
  // The HPKE public key of a non-blank node.
  const Bytes* encryption_key(uint32_t node) const;
  const std::optional<Node>& node(uint32_t index) const { return nodes_.at(index); }
  void set_node(uint32_t index, std::optional<Node> n) { nodes_.at(index) = std::move(n); }
  void set_leaf(uint32_t leaf_index, LeafNode leaf) { nodes_.at(2 * leaf_index) = Node(std::move(leaf)); }

  // Non-blank nodes covering the subtree; unmerged leaves follow their parent. Leaves in
  // excluded (leaf indices) are left out wherever they appear.
  std::vector<uint32_t> resolution(uint32_t node, const std::vector<uint32_t>& excluded = {}) const;
  // The direct path without the nodes whose copath child has an empty resolution.
  std::vector<uint32_t> filtered_direct_path(uint32_t leaf_index) const;
  // The copath child of each node of the filtered direct path, in the same order.
  std::vector<uint32_t> filtered_copath(uint32_t leaf_index) const;

  Bytes root_hash() const;
  // The tree hash of every node, by node index.
  std::vector<Bytes> tree_hashes() const;
  // The parent hash of parent node p computed with sibling s (p's child off the path).
  Bytes parent_hash_of(uint32_t p, uint32_t s, const std::vector<Bytes>& hashes) const;

  // Every non-blank parent is covered by exactly one valid parent-hash link.
  Result<void> verify_parent_hashes() const;
  // What a joiner checks besides the tree hash: leaf nodes (signatures with group_id),
  // unmerged-leaf rules, unique keys, credential types supported by every member, parent hashes.
  Result<void> validate(ByteView group_id, std::optional<uint64_t> now = std::nullopt) const;

  // Add: the leftmost blank leaf (the tree grows when none is left); returns the leaf index.
  uint32_t add_leaf(LeafNode leaf);
  // Update: replaces the leaf and blanks its direct path.
  Result<void> update_leaf(uint32_t leaf_index, LeafNode leaf);
  // Remove: blanks the leaf and its direct path, then drops empty right halves.
  Result<void> remove_leaf(uint32_t leaf_index);
  void blank_direct_path(uint32_t leaf_index);
  // The leaf index whose leaf node equals leaf, if any.
  std::optional<uint32_t> find_leaf(const LeafNode& leaf) const;

  bool operator==(const RatchetTree&) const = default;

 private:
  Bytes tree_hash_excluding(uint32_t node, const std::vector<uint32_t>& excluded_leaves) const;
  Bytes hash_node(uint32_t node, const Bytes& left, const Bytes& right, const std::vector<uint32_t>* excluded) const;
  std::vector<std::optional<Node>> nodes_;
};

}  // namespace mls
