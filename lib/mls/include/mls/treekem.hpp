// TreeKEM: creating an UpdatePath for our own leaf, and merging and decrypting the UpdatePath
// of another member.
#pragma once

#include <mls/ratchet_tree.hpp>

#include <map>

namespace mls {

// The HPKE private keys a member holds: its leaf's and those of ancestors it learnt.
struct TreeKeys {
  uint32_t own_leaf = 0;
  std::map<uint32_t, SecretBytes> private_keys;  // by node index

  TreeKeys clone() const;
};

// The key pair a path secret gives a node.
Result<hpke::KeyPair> node_key_pair(ByteView path_secret);

// Sets the private keys of node and of every non-blank node above it, deriving the next path
// secret at each, and checks each against the public key in the tree (a joiner's path secret).
Result<void> implant_path_secret(const RatchetTree& tree, TreeKeys& keys, uint32_t node, ByteView path_secret);

struct PreparedPath {
  uint32_t leaf_index = 0;
  std::vector<uint32_t> filtered_path;    // node indices, leaf to root
  std::vector<uint32_t> filtered_copath;  // the copath child of each
  std::vector<SecretBytes> path_secrets;  // one per filtered path node
  SecretBytes commit_secret;
  TreeKeys keys;                          // the new private keys: leaf and path nodes
};

// Replaces our leaf (fresh encryption key, source commit, its parent hash, signed for
// group_id and leaf_index) and the nodes of its filtered direct path in tree. leaf supplies the
// credential, capabilities, extensions and signature key to keep.
Result<PreparedPath> prepare_update_path(RatchetTree& tree, uint32_t leaf_index, LeafNode leaf,
                                         const SignatureKey& signature_key, ByteView group_id);
// Encrypts the path secrets to the copath resolutions (without the leaves in excluded, the
// members added by the same commit), under the provisional group context.
Result<UpdatePath> encrypt_update_path(const RatchetTree& tree, const PreparedPath& prepared,
                                       ByteView encoded_group_context, const std::vector<uint32_t>& excluded);
// The path secret a new member at new_leaf receives: the one of the lowest common ancestor.
std::optional<SecretBytes> path_secret_for_leaf(const PreparedPath& prepared, uint32_t new_leaf);

// Checks another member's UpdatePath against tree (leaf node from a commit, signed, a fresh
// encryption key, one node per filtered direct path node, no key already in the tree) and
// merges it, checking the leaf's parent hash.
Result<void> apply_update_path(RatchetTree& tree, uint32_t sender, const UpdatePath& path, ByteView group_id);

struct DecryptedPath {
  uint32_t node = 0;       // the filtered path node whose secret we decrypted
  SecretBytes path_secret;  // that secret
  SecretBytes commit_secret;
};
// Decrypts our path secret from a merged UpdatePath, checks the derived public keys and
// replaces our keys for the sender's direct path.
Result<DecryptedPath> decrypt_update_path(const RatchetTree& merged_tree, uint32_t sender, const UpdatePath& path,
                                          TreeKeys& keys, ByteView encoded_group_context,
                                          const std::vector<uint32_t>& excluded);

}  // namespace mls
