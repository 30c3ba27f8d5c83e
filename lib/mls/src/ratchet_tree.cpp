/*
 * Holds a binary tree of public keys in one flat array, leaves at even indices and parents at odd
 * ones, where an empty slot is a blank node. The array is kept at a full-tree width (1, 3, 7, 15),
 * so relations between nodes come from index arithmetic alone. Edits blank or mark the nodes above
 * a changed leaf, and resolution then tells which keys still cover a subtree. Path filtering rests
 * on resolution, while tree hashes and parent hashes bind the contents together. Trees built from
 * a node list get only a shape check; validate does the full check and should run before the
 * contents are relied on.
 */
#include <mls/ratchet_tree.hpp>

#include <algorithm>
#include <set>

namespace mls {

namespace tm = tree_math;

namespace {

Error invalid(ErrorKind k, std::string cause) { return Error(k, std::move(cause)); }

bool contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }
bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Types 1 to 5 may appear in a leaf without being listed in its capabilities; type 6, for example,
// must be listed.
bool is_default_extension(uint16_t t) { return t >= 1 && t <= 5; }

// Smallest width of the form 2^k - 1 that holds n nodes: 5 nodes give 1, 3, 7 and so 7. An input
// of 0 gives 1, which is why callers test for an empty list themselves.
uint32_t full_width(size_t n) {
  uint32_t w = 1;
  while (w < n) w = 2 * w + 1;
  return w;
}

}  // namespace

// Checks run from cheap to costly, with the signature last, and the first failure is returned. The
// optional source and now in check switch their tests off when unset, so a caller that leaves now
// empty accepts an expired key package leaf.
Result<void> validate_leaf_node(const LeafNode& leaf, const LeafCheck& check) {
  if (leaf.encryption_key.size() != hpke::kNpk)
    return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "encryption key size"));
  if (leaf.signature_key.size() != 32)
    return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "signature key size"));
  if (leaf.credential.credential_type != credential_type::basic)
    return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "only basic credentials are supported"));
  const auto& caps = leaf.capabilities;
  if (!contains(caps.credentials, leaf.credential.credential_type))
    return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "credential type not in capabilities"));
  if (!contains(caps.versions, kProtocolVersionMls10))
    return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "mls10 not in capabilities"));
  if (!contains(caps.cipher_suites, kCipherSuite3))
    return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "cipher suite not in capabilities"));
  // Insertion into the set fails on a repeated type, which makes duplicates an error even for the
  // default extension types.
  std::set<uint16_t> seen;
  for (const auto& e : leaf.extensions) {
    if (!seen.insert(e.extension_type).second)
      return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "duplicate extension"));
    if (!is_default_extension(e.extension_type) && !contains(caps.extensions, e.extension_type))
      return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "extension not in capabilities"));
  }
  if (check.source && leaf.leaf_node_source != *check.source)
    return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "unexpected leaf node source"));
  // Both ends of the lifetime are inclusive, and leaves from another source are not held to it.
  if (check.now && leaf.leaf_node_source == LeafNodeSource::key_package &&
      (*check.now < leaf.lifetime.not_before || *check.now > leaf.lifetime.not_after))
    return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "outside its lifetime"));
  // The group id and leaf index go into the signed bytes, so they must be the values that
  // sign_leaf_node was given or verification fails.
  Bytes tbs = leaf_node_tbs(leaf, check.group_id, check.leaf_index);
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", tbs, leaf.signature))
    return base::unexpected(invalid(ErrorKind::invalid_leaf_node, "signature does not verify"));
  return {};
}

// Signs the leaf as it stands, so set its other fields first: a later change to a signed field
// invalidates the signature.
Result<void> sign_leaf_node(LeafNode& leaf, const SignatureKey& key, ByteView group_id, uint32_t leaf_index) {
  leaf.signature = BASE_TRY(sign_with_label(key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, leaf_index)));
  return {};
}

// Takes the short form that to_nodes produces, with trailing blanks cut off, and pads it back to
// full width. A list of 5 nodes becomes 7 slots, the last two blank. A list that ends in a blank
// is refused, so one tree has one short form.
Result<RatchetTree> RatchetTree::from_nodes(const RatchetTreeNodes& nodes) {
  if (nodes.empty()) return base::unexpected(invalid(ErrorKind::invalid_tree, "no nodes"));
  if (!nodes.back()) return base::unexpected(invalid(ErrorKind::invalid_tree, "trailing blank node"));
  RatchetTree t;
  t.nodes_ = nodes;
  t.nodes_.resize(full_width(nodes.size()));
  for (uint32_t i = 0; i < t.nodes_.size(); ++i) {
    if (!t.nodes_[i]) continue;
    bool leaf = std::holds_alternative<LeafNode>(*t.nodes_[i]);
    // Leaves must sit at even indices and parents at odd ones; later code calls std::get on the
    // strength of this.
    if (leaf != tm::is_leaf(i))
      return base::unexpected(invalid(ErrorKind::invalid_tree, "node kind at index " + std::to_string(i)));
  }
  return t;
}

// Takes the untrimmed form, whose length must already be 1, 3, 7 and so on. Trailing blanks are
// allowed, so a tree with a blank right half keeps its width here, while from_nodes would narrow
// it.
Result<RatchetTree> RatchetTree::from_all_nodes(RatchetTreeNodes nodes) {
  if (nodes.empty() || full_width(nodes.size()) != nodes.size())
    return base::unexpected(invalid(ErrorKind::invalid_tree, "width is not that of a full tree"));
  RatchetTree t;
  t.nodes_ = std::move(nodes);
  for (uint32_t i = 0; i < t.nodes_.size(); ++i)
    if (t.nodes_[i] && std::holds_alternative<LeafNode>(*t.nodes_[i]) != tm::is_leaf(i))
      return base::unexpected(invalid(ErrorKind::invalid_tree, "node kind at index " + std::to_string(i)));
  return t;
}

// Trims a copy and leaves the tree as it was. A tree with only blank nodes gives an empty list,
// which from_nodes rejects.
RatchetTreeNodes RatchetTree::to_nodes() const {
  RatchetTreeNodes out = nodes_;
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

RatchetTree RatchetTree::with_leaf(LeafNode leaf) {
  RatchetTree t;
  t.nodes_.emplace_back(Node(std::move(leaf)));
  return t;
}

// Returns null for a blank leaf as well as for an index outside the tree. The pointer refers into
// nodes_, so resizing the tree or replacing that leaf ends its use.
const LeafNode* RatchetTree::leaf(uint32_t leaf_index) const {
  uint32_t x = 2 * leaf_index;
  // The range test comes first, so a doubled index that wrapped around is never used for the
  // lookup.
  if (leaf_index >= n_leaves() || !nodes_[x]) return nullptr;
  return std::get_if<LeafNode>(&*nodes_[x]);
}

// A leaf index also gives null, because get_if finds the other alternative.
const ParentNode* RatchetTree::parent(uint32_t node) const {
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  return std::get_if<ParentNode>(&*nodes_[node]);
}

const Bytes* RatchetTree::encryption_key(uint32_t node) const {
  if (blank(node)) return nullptr;
  if (const auto* l = std::get_if<LeafNode>(&*nodes_[node])) return &l->encryption_key;
  return &std::get<ParentNode>(*nodes_[node]).encryption_key;
}

// Lists the nodes whose keys together reach the members under node. A filled parent stands for its
// subtree, followed by its unmerged leaves, which do not know its key; a blank parent is replaced
// by the resolutions of its children. With node 1 filled and leaf 1 unmerged there, node 5 blank
// and leaves 2 and 3 present, node 3 being blank resolves to 1, 2, 4, 6. Path encryption and
// decryption pair ciphertexts with this order, so it must stay stable.
std::vector<uint32_t> RatchetTree::resolution(uint32_t node, const std::vector<uint32_t>& excluded) const {
  std::vector<uint32_t> out;
  if (node >= nodes_.size()) return out;
  if (tm::is_leaf(node)) {
    if (nodes_[node] && !contains(excluded, tm::node_to_leaf(node))) out.push_back(node);
    return out;
  }
  if (const ParentNode* p = parent(node)) {
    out.push_back(node);
    // Exclusion drops only leaves; the parent itself stays listed even when leaves below it are
    // excluded.
    for (uint32_t l : p->unmerged_leaves)
      if (!contains(excluded, l)) out.push_back(tm::leaf_to_node(l));
    return out;
  }
  out = resolution(*tm::left(node), excluded);
  auto r = resolution(*tm::right(node), excluded);
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Walks from the leaf to the root and drops a parent when the child beside the path resolves to
// nothing, since a new secret there would have no one to be sent to. In a four-leaf tree with leaf
// 1 blank and leaves 2 and 3 present, leaf 0 skips node 1 and gets just node 3.
std::vector<uint32_t> RatchetTree::filtered_direct_path(uint32_t leaf_index) const {
  std::vector<uint32_t> out;
  uint32_t n = n_leaves();
  uint32_t x = tm::leaf_to_node(leaf_index);
  while (auto p = tm::parent(x, n)) {
    if (!resolution(*tm::sibling(x, n)).empty()) out.push_back(*p);
    x = *p;
  }
  return out;
}

// Uses the same test as filtered_direct_path, so the two lists have equal length and entry i here
// is the child of path entry i that lies off the path. Callers index them together; change both
// conditions or neither.
std::vector<uint32_t> RatchetTree::filtered_copath(uint32_t leaf_index) const {
  std::vector<uint32_t> out;
  uint32_t n = n_leaves();
  uint32_t x = tm::leaf_to_node(leaf_index);
  while (auto p = tm::parent(x, n)) {
    uint32_t s = *tm::sibling(x, n);
    if (!resolution(s).empty()) out.push_back(s);
    x = *p;
  }
  return out;
}

// Hashes one node from its content and its children's hashes, which the caller supplies. The
// leading byte separates leaves from parents and the next flag marks blank nodes, so the cases
// cannot encode alike. With excluded set, the node is hashed as if those leaves had never been
// added: the leaf counts as blank and drops out of unmerged lists.
Bytes RatchetTree::hash_node(uint32_t node, const Bytes& left, const Bytes& right,
                             const std::vector<uint32_t>* excluded) const {
  Writer w;
  if (tm::is_leaf(node)) {
    uint32_t li = tm::node_to_leaf(node);
    w.u8(1);
    w.u32(li);
    const LeafNode* l = leaf(li);
    if (l && excluded && contains(*excluded, li)) l = nullptr;
    w.u8(l ? 1 : 0);
    if (l) encode(w, *l);
  } else {
    w.u8(2);
    const ParentNode* p = parent(node);
    w.u8(p ? 1 : 0);
    if (p) {
      if (excluded) {
        // The filtering works on a copy because the tree itself must not change while it is being
        // hashed.
        ParentNode copy = *p;
        std::erase_if(copy.unmerged_leaves, [&](uint32_t l) { return contains(*excluded, l); });
        encode(w, copy);
      } else {
        encode(w, *p);
      }
    }
    w.opaque(left);
    w.opaque(right);
  }
  return hash(w.bytes());
}

// Fills the array level by level so both children are ready before their parent. Level 0 visits 0,
// 2, 4 and on, level 1 visits 1, 5, 9, and level 2 visits 3, 11. The result is indexed by node and
// is a snapshot that later edits do not update.
std::vector<Bytes> RatchetTree::tree_hashes() const {
  std::vector<Bytes> h(nodes_.size());
  if (nodes_.empty()) return h;
  uint32_t top = tm::level(tm::root(n_leaves()));
  for (uint32_t lvl = 0; lvl <= top; ++lvl) {
    uint32_t step = uint32_t{1} << (lvl + 1);
    for (uint32_t x = (uint32_t{1} << lvl) - 1; x < nodes_.size(); x += step) {
      if (lvl == 0)
        h[x] = hash_node(x, {}, {}, nullptr);
      else
        h[x] = hash_node(x, h[*tm::left(x)], h[*tm::right(x)], nullptr);
    }
  }
  return h;
}

// Rehashes the whole tree on each call, so keep the result if it is needed repeatedly. An empty
// tree gives empty bytes.
Bytes RatchetTree::root_hash() const {
  if (nodes_.empty()) return {};
  return tree_hashes()[tm::root(n_leaves())];
}

// Recurses over the full subtree without reusing tree_hashes, since leaving out leaves can change
// the hash at any level.
Bytes RatchetTree::tree_hash_excluding(uint32_t node, const std::vector<uint32_t>& excluded) const {
  if (tm::is_leaf(node)) return hash_node(node, {}, {}, &excluded);
  return hash_node(node, tree_hash_excluding(*tm::left(node), excluded),
                   tree_hash_excluding(*tm::right(node), excluded), &excluded);
}

// Node p must be filled, as its content is read without a check, and s is its child off the path.
// The result includes p's own parent hash, so that must be final before this is called;
// link_parent_hashes therefore works from the top down.
Bytes RatchetTree::parent_hash_of(uint32_t p, uint32_t s, const std::vector<Bytes>& hashes) const {
  const ParentNode* pn = parent(p);
  Writer w;
  w.opaque(pn->encryption_key);
  w.opaque(pn->parent_hash);
  w.opaque(hashes.at(s));
  return hash(w.bytes());
}

// For each filled parent P, looks for the one node D beneath it that was set in the same path
// update. Either child may be the side C holding D, so both are tried with the other as sibling S.
// Unmerged leaves must exist in the tree, because leaves found through the resolution are read
// without a null check; validate ensures this first.
Result<void> RatchetTree::verify_parent_hashes() const {
  for (uint32_t p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent(p);
    if (!pn) continue;
    int links = 0;
    for (auto [c, s] : {std::pair{*tm::left(p), *tm::right(p)}, std::pair{*tm::right(p), *tm::left(p)}}) {
      Writer w;
      w.opaque(pn->encryption_key);
      w.opaque(pn->parent_hash);
      // P's unmerged leaves arrived after P was set, so S is hashed without them to recover the
      // value it had then.
      w.opaque(tree_hash_excluding(s, pn->unmerged_leaves));
      Bytes ph = hash(w.bytes());
      auto res = resolution(c);
      // P's unmerged leaves under C, as node indices.
      std::vector<uint32_t> unmerged_under_c;
      for (uint32_t l : pn->unmerged_leaves)
        if (tm::in_subtree(tm::leaf_to_node(l), c)) unmerged_under_c.push_back(tm::leaf_to_node(l));
      std::sort(unmerged_under_c.begin(), unmerged_under_c.end());
      for (uint32_t d : res) {
        const Bytes* d_ph = nullptr;
        if (tm::is_leaf(d)) {
          const LeafNode* l = leaf(tm::node_to_leaf(d));
          // Only a leaf from a commit takes part in the parent hash chain; others can never be D.
          if (l->leaf_node_source == LeafNodeSource::commit) d_ph = &l->parent_hash;
        } else {
          d_ph = &parent(d)->parent_hash;
        }
        if (!d_ph || *d_ph != ph) continue;
        std::vector<uint32_t> rest;
        for (uint32_t x : res)
          if (x != d) rest.push_back(x);
        std::sort(rest.begin(), rest.end());
        // Apart from D, the resolution of C may hold just the leaves added since P was set. With P
        // at node 3, leaf 1 unmerged at nodes 3 and 1, and C at node 1, the resolution is 1, 2;
        // taking out D = 1 leaves 2, which matches.
        if (rest == unmerged_under_c) ++links;
      }
    }
    // No link means that P is not vouched for from below, and two links would make its origin
    // ambiguous.
    if (links != 1)
      return base::unexpected(invalid(ErrorKind::parent_hash_invalid, "parent node " + std::to_string(p)));
  }
  return {};
}

// Goes from single leaves to comparisons between leaves, then to parents, and ends with the parent
// hashes. Leaf errors are reported as invalid_tree with the leaf index in front of the cause.
Result<void> RatchetTree::validate(ByteView group_id, std::optional<uint64_t> now) const {
  if (nodes_.empty()) return base::unexpected(invalid(ErrorKind::invalid_tree, "empty tree"));
  uint32_t n = n_leaves();
  std::set<Bytes> sig_keys, enc_keys;
  std::vector<uint16_t> credential_types;
  for (uint32_t i = 0; i < n; ++i) {
    const LeafNode* l = leaf(i);
    if (!l) continue;
    LeafCheck check;
    check.group_id.assign(group_id.begin(), group_id.end());
    check.leaf_index = i;
    check.now = now;
    if (auto r = validate_leaf_node(*l, check); !r)
      return base::unexpected(Error(ErrorKind::invalid_tree, "leaf " + std::to_string(i) + ": " + r.error().message()));
    if (!sig_keys.insert(l->signature_key).second)
      return base::unexpected(invalid(ErrorKind::invalid_tree, "duplicate signature key"));
    if (!enc_keys.insert(l->encryption_key).second)
      return base::unexpected(invalid(ErrorKind::invalid_tree, "duplicate encryption key"));
    if (!contains(credential_types, l->credential.credential_type))
      credential_types.push_back(l->credential.credential_type);
  }
  // A second pass is needed because the credential types in use are known only after the last leaf
  // has been read.
  for (uint32_t i = 0; i < n; ++i)
    if (const LeafNode* l = leaf(i))
      for (uint16_t t : credential_types)
        if (!contains(l->capabilities.credentials, t))
          return base::unexpected(invalid(ErrorKind::invalid_tree, "credential type not supported by every member"));

  for (uint32_t p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent(p);
    if (!pn) continue;
    // Goes into the same set as the leaf keys, so a parent cannot share a key with a leaf either.
    if (!enc_keys.insert(pn->encryption_key).second)
      return base::unexpected(invalid(ErrorKind::invalid_tree, "duplicate encryption key"));
    // Sorted with no equal neighbours means strictly increasing, so 1, 3 passes and 1, 1 does not.
    if (!std::is_sorted(pn->unmerged_leaves.begin(), pn->unmerged_leaves.end()) ||
        std::adjacent_find(pn->unmerged_leaves.begin(), pn->unmerged_leaves.end()) != pn->unmerged_leaves.end())
      return base::unexpected(invalid(ErrorKind::invalid_tree, "unmerged leaves not in increasing order"));
    for (uint32_t l : pn->unmerged_leaves) {
      uint32_t x = tm::leaf_to_node(l);
      if (l >= n || !leaf(l) || !tm::in_subtree(x, p))
        return base::unexpected(invalid(ErrorKind::invalid_tree, "unmerged leaf not a member below its parent"));
      // A leaf unmerged at p is also unknown to the filled nodes between them. If leaf 0 is
      // unmerged at node 3 and node 1 is filled, node 1 must list it too.
      for (uint32_t a : tm::direct_path(x, n)) {
        if (a == p) break;
        const ParentNode* an = parent(a);
        if (an && !contains(an->unmerged_leaves, l))
          return base::unexpected(invalid(ErrorKind::invalid_tree, "unmerged leaf missing on an intermediate node"));
      }
    }
  }
  return verify_parent_hashes();
}

// Takes the leftmost blank leaf and widens the tree only when there is none. Returns the leaf
// index, not the node index.
uint32_t RatchetTree::add_leaf(LeafNode leaf_node) {
  uint32_t n = n_leaves();
  uint32_t li = 0;
  while (li < n && !blank(tm::leaf_to_node(li))) ++li;
  if (li == n) {
    if (nodes_.empty()) {
      nodes_.resize(1);
    } else {
      // Doubling puts the old tree on the left and a blank root above it, so existing indices stay
      // valid. A full tree of 4 leaves grows from width 7 to 15, with the new leaf 4 at node 8.
      nodes_.resize(nodes_.size() * 2 + 1);
    }
  }
  uint32_t x = tm::leaf_to_node(li);
  // Filled ancestors keep their keys, which the new member does not hold, so the leaf is recorded
  // as unmerged there. The path is computed after the resize in order to include the new levels.
  for (uint32_t a : tm::direct_path(x, n_leaves())) {
    if (!nodes_[a]) continue;
    auto& um = std::get<ParentNode>(*nodes_[a]).unmerged_leaves;
    // Inserting at the upper bound keeps the list increasing, as validate demands.
    um.insert(std::upper_bound(um.begin(), um.end(), li), li);
  }
  nodes_[x] = Node(std::move(leaf_node));
  return li;
}

// Leaves the leaf itself alone. Blanking also discards the unmerged lists of these nodes, so no
// stale entry for the leaf remains above it.
void RatchetTree::blank_direct_path(uint32_t leaf_index) {
  for (uint32_t a : tm::direct_path(tm::leaf_to_node(leaf_index), n_leaves())) nodes_[a].reset();
}

// Blanks the path because the member's earlier state may know the secrets above it. The membership
// test comes first, so a failed call changes nothing.
Result<void> RatchetTree::update_leaf(uint32_t leaf_index, LeafNode leaf_node) {
  if (!leaf(leaf_index)) return base::unexpected(invalid(ErrorKind::invalid_argument, "no such member"));
  blank_direct_path(leaf_index);
  nodes_[tm::leaf_to_node(leaf_index)] = Node(std::move(leaf_node));
  return {};
}

Result<void> RatchetTree::remove_leaf(uint32_t leaf_index) {
  if (!leaf(leaf_index)) return base::unexpected(invalid(ErrorKind::invalid_argument, "no such member"));
  blank_direct_path(leaf_index);
  nodes_[tm::leaf_to_node(leaf_index)].reset();
  // Drop the right half while it holds no member.
  while (nodes_.size() > 1) {
    // In a full tree the middle index is the root, so cutting there drops the root with the right
    // half. Width 15 gives half 7, and leaves 8 to 14 are tested. The loop repeats for smaller
    // halves and stops at width 1, so a single blank node can remain.
    uint32_t half = static_cast<uint32_t>(nodes_.size() / 2);
    bool empty = true;
    for (uint32_t i = half + 1; i < nodes_.size(); i += 2)
      if (nodes_[i]) empty = false;
    if (!empty) break;
    nodes_.resize(half);
  }
  return {};
}

// Compares whole leaves, signature included, and so does not find a member whose leaf has since
// been replaced.
std::optional<uint32_t> RatchetTree::find_leaf(const LeafNode& l) const {
  for (uint32_t i = 0; i < n_leaves(); ++i)
    if (const LeafNode* x = leaf(i); x && *x == l) return i;
  return std::nullopt;
}

}  // namespace mls
