// TreeKEM against the treekem vectors of cipher suite 3: every member decrypts every published
// UpdatePath, and every member decrypts an UpdatePath we create for each sender.
#include "vectors.hpp"

#include <mls/treekem.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using mls_test::hex;
using mls_test::to_hex;

// What one member holds privately: its decryption keys by node index, and the seed needed to sign
// an UpdatePath as that member.
struct Member {
  mls::TreeKeys keys;
  mls::Bytes signature_seed;
};

TEST(MlsTreeKem, Vectors) {
  int ran = 0;
  for (const auto& v : mls_test::load_vectors("treekem.json")) {
    if (v["cipher_suite"] != 3) continue;
    ++ran;
    SCOPED_TRACE("vector " + std::to_string(ran));
    auto nodes = mls::decode_from_bytes<mls::RatchetTreeNodes>(hex(v["ratchet_tree"]));
    ASSERT_TRUE(nodes);
    auto tree = *mls::RatchetTree::from_nodes(*nodes);
    auto group_id = hex(v["group_id"]);

    std::map<uint32_t, Member> members;
    for (const auto& lp : v["leaves_private"]) {
      uint32_t index = lp["index"];
      Member m;
      m.keys.own_leaf = index;
      auto priv = hex(lp["encryption_priv"]);
      // Each private key is checked against the public tree before use, so that a decryption
      // failure further down points at the path code and not at mismatched input.
      ASSERT_EQ(*mls::hpke::public_key_of(priv), tree.leaf(index)->encryption_key) << "leaf " << index;
      // Keys are stored by node index, and leaf i is node 2 * i: leaf 3 has its key at node 6.
      m.keys.private_keys[2 * index] = mls::SecretBytes(mls::ByteView(priv));
      for (const auto& ps : lp["path_secrets"]) {
        uint32_t node = ps["node"];
        // A path secret is not a key itself; the node's key pair is derived from it.
        auto kp = mls::node_key_pair(hex(ps["path_secret"]));
        ASSERT_TRUE(kp);
        ASSERT_FALSE(tree.blank(node));
        ASSERT_EQ(kp->public_key, *tree.encryption_key(node)) << "node " << node;
        m.keys.private_keys[node] = std::move(kp->private_key);
      }
      m.signature_seed = hex(lp["signature_priv"]);
      members.emplace(index, std::move(m));
    }

    // The tree hash is left out here because it differs for each path and is filled in once that
    // path has been applied.
    mls::GroupContext gc;
    gc.group_id = group_id;
    gc.epoch = v["epoch"];
    gc.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);

    for (const auto& u : v["update_paths"]) {
      uint32_t sender = u["sender"];
      SCOPED_TRACE("sender " + std::to_string(sender));
      auto path = mls::decode_from_bytes<mls::UpdatePath>(hex(u["update_path"]));
      ASSERT_TRUE(path);
      // Each path starts from the vector's original tree, so it is applied to a copy.
      auto merged = tree;
      auto applied = mls::apply_update_path(merged, sender, *path, group_id);
      ASSERT_TRUE(applied) << applied.error().message();
      EXPECT_EQ(to_hex(merged.root_hash()), u["tree_hash_after"].get<std::string>());
      // The path secrets are encrypted under the context of the tree after the change. The path
      // therefore has to be applied first, and its root hash put into the context, before anything
      // can be decrypted.
      gc.tree_hash = merged.root_hash();
      auto gc_bytes = *mls::encode_to_bytes(gc);
      for (auto& [j, m] : members) {
        if (j == sender) continue;
        // Decryption adds the new path keys to the set it is given. The copy keeps them from
        // reaching the next path, which starts again from the original keys.
        auto keys = m.keys.clone();
        auto d = mls::decrypt_update_path(merged, sender, *path, keys, gc_bytes, {});
        ASSERT_TRUE(d) << "leaf " << j << ": " << d.error().message();
        // The path secret depends on where the receiver's branch meets the sender's, so it is
        // listed per leaf, while the commit secret is the same for the whole group.
        EXPECT_EQ(to_hex(d->path_secret.view()), u["path_secrets"][j].get<std::string>()) << "leaf " << j;
        EXPECT_EQ(to_hex(d->commit_secret.view()), u["commit_secret"].get<std::string>()) << "leaf " << j;
      }

      // Our own UpdatePath for the same sender.
      auto ours = tree;
      auto key = *mls::signature_key_from_seed(members.at(sender).signature_seed);
      // Creating a path takes two steps because the group context lies between them: preparing
      // updates the tree, the new root hash goes into the context, and only then can the secrets
      // be encrypted under it.
      auto prepared = mls::prepare_update_path(ours, sender, *tree.leaf(sender), key, group_id);
      ASSERT_TRUE(prepared) << prepared.error().message();
      EXPECT_TRUE(ours.verify_parent_hashes());
      gc.tree_hash = ours.root_hash();
      auto ours_gc = *mls::encode_to_bytes(gc);
      auto created = mls::encrypt_update_path(ours, *prepared, ours_gc, {});
      ASSERT_TRUE(created);
      for (auto& [j, m] : members) {
        if (j == sender) continue;
        // Each receiver starts from the tree before the change and must arrive at the sender's
        // root hash, otherwise its own group context would differ and decryption would fail.
        auto theirs = tree;
        auto a = mls::apply_update_path(theirs, sender, *created, group_id);
        ASSERT_TRUE(a) << "leaf " << j << ": " << a.error().message();
        EXPECT_EQ(theirs.root_hash(), ours.root_hash());
        auto keys = m.keys.clone();
        auto d = mls::decrypt_update_path(theirs, sender, *created, keys, ours_gc, {});
        ASSERT_TRUE(d) << "leaf " << j << ": " << d.error().message();
        EXPECT_EQ(to_hex(d->commit_secret.view()), to_hex(prepared->commit_secret.view())) << "leaf " << j;
      }
    }
  }
  EXPECT_GT(ran, 0);
}

}  // namespace

namespace {

// A signed leaf as found in a key package. The new key pair is handed back through enc, since the
// leaf holds only its public half.
mls::LeafNode key_package_leaf(const mls::SignatureKey& sig, mls::hpke::KeyPair& enc, const char* name) {
  mls::LeafNode l;
  enc = *mls::hpke::generate_key_pair();
  l.encryption_key = enc.public_key;
  l.signature_key = sig.public_key;
  l.credential.identity = mls::Bytes(name, name + strlen(name));
  l.capabilities.versions = {1};
  l.capabilities.cipher_suites = {3};
  l.capabilities.credentials = {1};
  l.leaf_node_source = mls::LeafNodeSource::key_package;
  l.lifetime = {0, UINT64_MAX};
  // Signing comes last because it covers the fields set above. A key package leaf is not bound to
  // a group or a position, so the empty group id and index 0 serve for either member.
  EXPECT_TRUE(mls::sign_leaf_node(l, sig, {}, 0));
  return l;
}

// Two members, A at leaf 0 committing, B at leaf 1 receiving.
class TwoMembers : public ::testing::Test {
 protected:
  // Leaf 0 is node 0, leaf 1 is node 2 and the root is node 1, so A's path has a single node whose
  // secret is encrypted to B alone. The private half of A's first leaf key is dropped, as no test
  // decrypts with it.
  TwoMembers() {
    sig_a = *mls::generate_signature_key();
    sig_b = *mls::generate_signature_key();
    mls::hpke::KeyPair ea, eb;
    tree = mls::RatchetTree::with_leaf(key_package_leaf(sig_a, ea, "a"));
    EXPECT_EQ(tree.add_leaf(key_package_leaf(sig_b, eb, "b")), 1u);
    b.own_leaf = 1;
    b.private_keys[2] = std::move(eb.private_key);
    // The tree before the commit is kept for the receiver's side; prepare_update_path turns the
    // copy into the tree after it.
    committed = tree;
    prepared = *mls::prepare_update_path(committed, 0, *tree.leaf(0), sig_a, gid);
    path = *mls::encrypt_update_path(committed, prepared, gc, {});
  }

  mls::Bytes gid{7, 7, 7};
  mls::Bytes gc{1, 2, 3};  // stands in for the encoded provisional group context
  mls::SignatureKey sig_a, sig_b;
  mls::RatchetTree tree, committed;
  mls::TreeKeys b;
  mls::PreparedPath prepared;
  mls::UpdatePath path;
};

TEST_F(TwoMembers, ReceiverLearnsTheRootKey) {
  auto t = tree;
  ASSERT_TRUE(mls::apply_update_path(t, 0, path, gid));
  // The receiver rebuilds the sender's tree from the public path alone.
  EXPECT_EQ(t, committed);
  auto d = mls::decrypt_update_path(t, 0, path, b, gc, {});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(to_hex(d->commit_secret.view()), to_hex(prepared.commit_secret.view()));
  // Node 1 is the root, and its private key was stored by the decryption above.
  EXPECT_TRUE(b.private_keys.count(1)) << "root key";
  // The sender can look up the secret for a given leaf without decrypting, which is how it hands a
  // new member its starting point.
  auto secret = mls::path_secret_for_leaf(prepared, 1);
  ASSERT_TRUE(secret);
  EXPECT_EQ(to_hex(secret->view()), to_hex(d->path_secret.view()));
  // A joiner given that path secret reaches the same root key.
  mls::TreeKeys joiner;
  ASSERT_TRUE(mls::implant_path_secret(committed, joiner, 1, secret->view()));
  EXPECT_EQ(to_hex(joiner.private_keys.at(1).view()), to_hex(b.private_keys.at(1).view()));
  // The key pair derived from the secret has to match the public key at that node, so a wrong
  // secret is noticed at once.
  EXPECT_FALSE(mls::implant_path_secret(committed, joiner, 1, mls::Bytes(32, 0))) << "a wrong secret";
}

// Leaf 0 of a two-leaf tree has exactly one node on its path, so both one node more and none at
// all have the wrong length. Each case starts from the same valid path and breaks one thing in it.
TEST_F(TwoMembers, BadPathsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(mls::UpdatePath&)> change;
    mls::ErrorKind expect;
  } cases[] = {
      {"a path node too many", [](auto& p) { p.nodes.push_back(p.nodes.back()); }, mls::ErrorKind::invalid_update_path},
      {"no path nodes", [](auto& p) { p.nodes.clear(); }, mls::ErrorKind::invalid_update_path},
      {"a re-signed leaf with a stale parent hash", [&](auto& p) {
         p.leaf_node.parent_hash[0] ^= 1;
         // Signed again after the change, so that the signature verifies and the parent hash is
         // what gets refused.
         EXPECT_TRUE(mls::sign_leaf_node(p.leaf_node, sig_a, gid, 0));
       }, mls::ErrorKind::parent_hash_invalid},
      {"a leaf signature", [](auto& p) { p.leaf_node.signature[0] ^= 1; }, mls::ErrorKind::invalid_update_path},
      {"the old leaf key", [&](auto& p) {
         // A commit has to replace the sender's leaf key. The valid signature leaves the reused
         // key as the reason for the refusal.
         p.leaf_node.encryption_key = tree.leaf(0)->encryption_key;
         EXPECT_TRUE(mls::sign_leaf_node(p.leaf_node, sig_a, gid, 0));
       }, mls::ErrorKind::invalid_update_path},
      {"a path key already in the tree", [&](auto& p) { p.nodes[0].encryption_key = tree.leaf(1)->encryption_key; },
       mls::ErrorKind::invalid_update_path},
      {"a key package leaf", [&](auto& p) {
         // A leaf in an UpdatePath must be marked as coming from a commit, even when its signature
         // is good.
         p.leaf_node.leaf_node_source = mls::LeafNodeSource::key_package;
         EXPECT_TRUE(mls::sign_leaf_node(p.leaf_node, sig_a, gid, 0));
       }, mls::ErrorKind::invalid_update_path},
  };
  for (const auto& c : cases) {
    auto p = path;
    c.change(p);
    auto t = tree;
    auto r = mls::apply_update_path(t, 0, p, gid);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.expect) << c.what << ": " << r.error().message();
    // A refused path must leave the tree as it was, because the member goes on using that tree for
    // the current epoch.
    EXPECT_EQ(t, tree) << c.what << " left the tree changed";
  }
}

TEST_F(TwoMembers, DecryptionRefusals) {
  // The tree is valid and applied once; the cases below each spoil one input of the decryption and
  // use their own copy of B's keys.
  auto t = tree;
  ASSERT_TRUE(mls::apply_update_path(t, 0, path, gid));
  {
    auto keys = b.clone();
    // The group context is bound into the encryption, so a member with a different view of the
    // group cannot recover the secret.
    EXPECT_FALSE(mls::decrypt_update_path(t, 0, path, keys, mls::Bytes{9}, {})) << "another group context";
  }
  {
    auto p = path;
    p.nodes[0].encrypted_path_secret.clear();
    auto keys = b.clone();
    EXPECT_FALSE(mls::decrypt_update_path(t, 0, p, keys, gc, {})) << "no ciphertext for us";
  }
  {
    auto keys = b.clone();
    // With own_leaf equal to the sender there is no copath node to decrypt from; a sender has its
    // secrets from preparing the path.
    keys.own_leaf = 0;
    EXPECT_FALSE(mls::decrypt_update_path(t, 0, path, keys, gc, {})) << "our own path";
  }
  // Excluding leaf 1 (a member added by the same commit) leaves nothing to encrypt to.
  auto excluded = *mls::encrypt_update_path(committed, prepared, gc, {1});
  // B is the only member below A's copath, so excluding it empties the list. The path node itself
  // stays, with its public key.
  EXPECT_TRUE(excluded.nodes[0].encrypted_path_secret.empty());
}

}  // namespace
