/*
 * Replaces the keys on a member's path to the root and shares the secrets behind them with the
 * rest of the group. The sender runs prepare_update_path, which changes its tree, and then
 * encrypt_update_path, which seals each path secret to the resolution beside that step. A receiver
 * checks and merges the public part with apply_update_path and recovers the secrets with
 * decrypt_update_path. Both ends walk the same filtered path and resolution order, since
 * ciphertexts are matched by position. A new member handed one path secret uses
 * implant_path_secret to derive the keys from there up.
 */
#include <mls/treekem.hpp>

#include <algorithm>
#include <set>

namespace mls {

namespace tm = tree_math;

namespace {

Error path_error(std::string cause) { return Error(ErrorKind::invalid_update_path, std::move(cause)); }

// Sets the parent hashes along the filtered path from the root down and returns the one the
// leaf must carry.
Bytes link_parent_hashes(RatchetTree& tree, const std::vector<uint32_t>& fdp, const std::vector<uint32_t>& copath) {
  // With no path nodes there is no parent to bind to, so the leaf carries an empty parent hash.
  if (fdp.empty()) return {};
  auto hashes = tree.tree_hashes();  // copath subtrees are untouched by the path
  // Starts just below the top, whose parent hash stays empty, because each hash takes in the one
  // above it. For a path of three, entry 1 is set from entry 2 and then entry 0 from entry 1.
  for (size_t i = fdp.size() - 1; i-- > 0;) {
    ParentNode pn = *tree.parent(fdp[i]);
    pn.parent_hash = tree.parent_hash_of(fdp[i + 1], copath[i + 1], hashes);
    tree.set_node(fdp[i], Node(std::move(pn)));
  }
  return tree.parent_hash_of(fdp[0], copath[0], hashes);
}

}  // namespace

TreeKeys TreeKeys::clone() const {
  TreeKeys k;
  k.own_leaf = own_leaf;
  for (const auto& [n, s] : private_keys) k.private_keys.emplace(n, s.clone());
  return k;
}

// The node key comes from a separate "node" secret, while "path" leads to the next step up, so a
// node's private key does not reveal the secrets above it.
Result<hpke::KeyPair> node_key_pair(ByteView path_secret) {
  SecretBytes node_secret = BASE_TRY(derive_secret(path_secret, "node"));
  return hpke::derive_key_pair(node_secret.view());
}

// Walks from node to the root and confirms each derived key against the public tree. Keys are
// stored as the walk goes, so after a mismatch the lower ones are already in place.
Result<void> implant_path_secret(const RatchetTree& tree, TreeKeys& keys, uint32_t node, ByteView path_secret) {
  SecretBytes secret(path_secret);
  uint32_t n = tree.n_leaves();
  std::optional<uint32_t> x = node;
  while (x) {
    // Blank nodes were filtered out of the sender's path and used up no secret, so the chain must
    // not advance for them either.
    if (!tree.blank(*x)) {
      hpke::KeyPair kp = BASE_TRY(node_key_pair(secret.view()));
      if (kp.public_key != *tree.encryption_key(*x))
        return base::unexpected(path_error("path secret does not match node " + std::to_string(*x)));
      keys.private_keys[*x] = std::move(kp.private_key);
      secret = BASE_TRY(derive_secret(secret.view(), "path"));
    }
    x = tm::parent(*x, n);
  }
  return {};
}

// The tree must already hold the caller's leaf and is modified in place: the path is blanked,
// filled with new keys and hash-linked, and the signed leaf goes in last. The returned secrets
// match that tree.
Result<PreparedPath> prepare_update_path(RatchetTree& tree, uint32_t leaf_index, LeafNode leaf,
                                         const SignatureKey& signature_key, ByteView group_id) {
  if (!tree.leaf(leaf_index)) return base::unexpected(Error(ErrorKind::invalid_argument, "our leaf is blank"));
  PreparedPath p;
  p.leaf_index = leaf_index;
  p.keys.own_leaf = leaf_index;
  p.filtered_path = tree.filtered_direct_path(leaf_index);
  p.filtered_copath = tree.filtered_copath(leaf_index);
  // Nodes dropped by the filter must end up blank too, so the full path is cleared before the
  // filtered nodes are set.
  tree.blank_direct_path(leaf_index);

  SecretBytes secret(kHashSize);
  if (!base::random_fill(secret.span())) return base::unexpected(Error(ErrorKind::random_failed));
  for (uint32_t node : p.filtered_path) {
    hpke::KeyPair kp = BASE_TRY(node_key_pair(secret.view()));
    tree.set_node(node, Node(ParentNode{kp.public_key, {}, {}}));
    p.keys.private_keys[node] = std::move(kp.private_key);
    SecretBytes next = BASE_TRY(derive_secret(secret.view(), "path"));
    p.path_secrets.push_back(std::move(secret));
    secret = std::move(next);
  }
  // After the loop secret is already one step past the top node. With an empty path no step was
  // taken, so one is made here.
  p.commit_secret = p.filtered_path.empty() ? BASE_TRY(derive_secret(secret.view(), "path")) : std::move(secret);

  // The leaf key is generated independently of the path secrets, so no path secret reveals it.
  hpke::KeyPair leaf_kp = BASE_TRY(hpke::generate_key_pair());
  leaf.encryption_key = leaf_kp.public_key;
  leaf.leaf_node_source = LeafNodeSource::commit;
  leaf.lifetime = {};
  leaf.signature_key = signature_key.public_key;
  // Has to follow the new path keys, which it hashes, and precede signing, which covers it.
  leaf.parent_hash = link_parent_hashes(tree, p.filtered_path, p.filtered_copath);
  BASE_TRY(sign_leaf_node(leaf, signature_key, group_id, leaf_index));
  tree.set_leaf(leaf_index, std::move(leaf));
  p.keys.private_keys[tm::leaf_to_node(leaf_index)] = std::move(leaf_kp.private_key);
  return p;
}

// The excluded leaves get no ciphertext. The receiver must use the same list, or its count and
// positions will not match.
Result<UpdatePath> encrypt_update_path(const RatchetTree& tree, const PreparedPath& p, ByteView encoded_group_context,
                                       const std::vector<uint32_t>& excluded) {
  UpdatePath up;
  up.leaf_node = *tree.leaf(p.leaf_index);
  for (size_t i = 0; i < p.filtered_path.size(); ++i) {
    UpdatePathNode node;
    node.encryption_key = *tree.encryption_key(p.filtered_path[i]);
    for (uint32_t r : tree.resolution(p.filtered_copath[i], excluded))
      node.encrypted_path_secret.push_back(BASE_TRY(encrypt_with_label(
          *tree.encryption_key(r), "UpdatePathNode", encoded_group_context, p.path_secrets[i].view())));
    up.nodes.push_back(std::move(node));
  }
  return up;
}

// Finds the lowest node above both leaves, from which a new member can derive the rest. For leaves
// 0 and 3 that is node 3. Returns nothing if that node is not on the filtered path.
std::optional<SecretBytes> path_secret_for_leaf(const PreparedPath& p, uint32_t new_leaf) {
  uint32_t lca = tm::common_ancestor(tm::leaf_to_node(p.leaf_index), tm::leaf_to_node(new_leaf));
  for (size_t i = 0; i < p.filtered_path.size(); ++i)
    if (p.filtered_path[i] == lca) return p.path_secrets[i].clone();
  return std::nullopt;
}

// Merges another member's path into a copy and assigns it only after the parent hash matches, so a
// failed call leaves the tree as it was. The lifetime is not checked, as check.now stays unset.
Result<void> apply_update_path(RatchetTree& tree, uint32_t sender, const UpdatePath& path, ByteView group_id) {
  const LeafNode* current = tree.leaf(sender);
  if (!current) return base::unexpected(path_error("sender leaf is blank"));
  LeafCheck check;
  check.source = LeafNodeSource::commit;
  check.group_id.assign(group_id.begin(), group_id.end());
  check.leaf_index = sender;
  if (auto r = validate_leaf_node(path.leaf_node, check); !r)
    return base::unexpected(path_error(r.error().message()));
  if (path.leaf_node.encryption_key == current->encryption_key)
    return base::unexpected(path_error("leaf encryption key not refreshed"));

  auto fdp = tree.filtered_direct_path(sender);
  auto copath = tree.filtered_copath(sender);
  if (path.nodes.size() != fdp.size()) return base::unexpected(path_error("wrong number of path nodes"));

  // Seeding the set with the leaf key catches a path node that repeats it, as well as two equal
  // path nodes.
  std::set<Bytes> fresh{path.leaf_node.encryption_key};
  for (const auto& n : path.nodes)
    if (n.encryption_key.size() != hpke::kNpk || !fresh.insert(n.encryption_key).second)
      return base::unexpected(path_error("path key repeated or malformed"));
  // Compares with the tree before the merge, so reusing one of the sender's old path keys is
  // refused too.
  for (uint32_t i = 0; i < tree.width(); ++i)
    if (const Bytes* k = tree.encryption_key(i); k && fresh.count(*k))
      return base::unexpected(path_error("path key already in the tree"));

  RatchetTree merged = tree;
  merged.blank_direct_path(sender);
  for (size_t i = 0; i < fdp.size(); ++i) merged.set_node(fdp[i], Node(ParentNode{path.nodes[i].encryption_key, {}, {}}));
  Bytes leaf_ph = link_parent_hashes(merged, fdp, copath);
  if (path.leaf_node.parent_hash != leaf_ph) return base::unexpected(Error(ErrorKind::parent_hash_invalid, "committer leaf"));
  merged.set_leaf(sender, path.leaf_node);
  tree = std::move(merged);
  return {};
}

// Gives the same path and resolution before or after apply_update_path, because both depend on
// subtrees beside the sender's path. The caller's keys change only after all derived keys have
// matched.
Result<DecryptedPath> decrypt_update_path(const RatchetTree& tree, uint32_t sender, const UpdatePath& path,
                                          TreeKeys& keys, ByteView encoded_group_context,
                                          const std::vector<uint32_t>& excluded) {
  uint32_t own = tm::leaf_to_node(keys.own_leaf);
  if (keys.own_leaf == sender) return base::unexpected(path_error("our own path"));
  auto fdp = tree.filtered_direct_path(sender);
  auto copath = tree.filtered_copath(sender);
  if (path.nodes.size() != fdp.size()) return base::unexpected(path_error("wrong number of path nodes"));
  size_t i = 0;
  while (i < copath.size() && !tm::in_subtree(own, copath[i])) ++i;
  if (i == copath.size()) return base::unexpected(path_error("no path node covers our leaf"));

  auto res = tree.resolution(copath[i], excluded);
  const auto& cts = path.nodes[i].encrypted_path_secret;
  if (cts.size() != res.size()) return base::unexpected(path_error("wrong number of encrypted path secrets"));
  size_t j = 0;
  while (j < res.size() && !keys.private_keys.count(res[j])) ++j;
  if (j == res.size()) return base::unexpected(path_error("no key of ours in the resolution"));

  DecryptedPath out;
  out.node = fdp[i];
  out.path_secret = BASE_TRY(decrypt_with_label(keys.private_keys.at(res[j]).view(), "UpdatePathNode",
                                                encoded_group_context, cts[j].kem_output, cts[j].ciphertext));
  std::map<uint32_t, SecretBytes> derived;
  SecretBytes secret = out.path_secret.clone();
  // Derives upwards from the shared node; lower path nodes are not above our leaf, so we get no
  // keys for them.
  for (size_t m = i; m < fdp.size(); ++m) {
    hpke::KeyPair kp = BASE_TRY(node_key_pair(secret.view()));
    if (kp.public_key != path.nodes[m].encryption_key)
      return base::unexpected(path_error("derived key differs from the path"));
    derived[fdp[m]] = std::move(kp.private_key);
    secret = BASE_TRY(derive_secret(secret.view(), "path"));
  }
  out.commit_secret = std::move(secret);
  // Old keys go for the unfiltered path, since nodes dropped by the filter are now blank and their
  // keys obsolete. This must precede storing the new ones, which use some of the same indices.
  for (uint32_t a : tm::direct_path(tm::leaf_to_node(sender), tree.n_leaves())) keys.private_keys.erase(a);
  for (auto& [n, k] : derived) keys.private_keys[n] = std::move(k);
  return out;
}

}  // namespace mls
