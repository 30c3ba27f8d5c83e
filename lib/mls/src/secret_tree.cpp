/*
 * Derives per-sender message keys from one secret and discards the inputs as they are used up.
 * SecretTree splits the root secret downwards on demand until it reaches a leaf, whose secret
 * starts a handshake and an application HashRatchet. A ratchet then moves forward one generation
 * at a time and keeps a limited number of skipped keys for late messages. Receivers call prepare
 * and then commit, so a message that turns out to be bad need not advance the state. Both classes
 * can be written out and read back in a fixed field order.
 */
#include <mls/secret_tree.hpp>
#include <mls/tree_math.hpp>

namespace mls {

// Does not advance the ratchet: the same secret and generation give the same pair, so the caller
// has to move the secret on.
Result<KeyAndNonce> HashRatchet::derive(const SecretBytes& secret, uint32_t generation) const {
  KeyAndNonce k;
  k.generation = generation;
  k.key = BASE_TRY(derive_tree_secret(secret.view(), "key", generation, kAeadKeySize));
  k.nonce = BASE_TRY(derive_tree_secret(secret.view(), "nonce", generation, kAeadNonceSize));
  return k;
}

Result<KeyAndNonce> HashRatchet::next() {
  // Stopping here keeps next_ from wrapping to 0; the last generation handed out is UINT32_MAX -
  // 1.
  if (next_ == UINT32_MAX) return base::unexpected(Error(ErrorKind::generation_ahead, "ratchet exhausted"));
  KeyAndNonce k = BASE_TRY(derive(secret_, next_));
  // Must follow the key derivation, which needs the old secret. Replacing that secret means that
  // keys already handed out cannot be derived again from this state.
  secret_ = BASE_TRY(derive_tree_secret(secret_.view(), "secret", next_, kHashSize));
  ++next_;
  return k;
}

// Works out the key for a generation without touching the ratchet, so the result can be dropped if
// decryption fails. Earlier generations are served only from kept_, because their secret is gone,
// and a used or expired one is stale.
Result<HashRatchet::Pending> HashRatchet::prepare(uint32_t generation, const RatchetConfig& config) const {
  Pending p;
  if (generation < next_) {
    auto it = kept_.find(generation);
    if (it == kept_.end()) return base::unexpected(Error(ErrorKind::generation_stale));
    p.key.generation = generation;
    p.key.key = it->second.key.clone();
    p.key.nonce = it->second.nonce.clone();
    p.from_kept = true;
    return p;
  }
  // Bounds the derivations one message can cause. The subtraction cannot underflow, since smaller
  // generations returned above, and the last value is refused so that generation + 1 does not
  // wrap.
  if (generation - next_ > config.max_forward || generation == UINT32_MAX)
    return base::unexpected(Error(ErrorKind::generation_ahead));
  SecretBytes s = secret_.clone();
  for (uint32_t g = next_; g < generation; ++g) {
    // Skipped keys too old to be kept are not derived at all. With next_ 3, generation 6 and
    // max_back 2, generation 3 is passed over while 4 and 5 are saved.
    if (generation - g <= config.max_back) p.skipped.push_back(BASE_TRY(derive(s, g)));
    s = BASE_TRY(derive_tree_secret(s.view(), "secret", g, kHashSize));
  }
  p.key = BASE_TRY(derive(s, generation));
  p.new_secret = BASE_TRY(derive_tree_secret(s.view(), "secret", generation, kHashSize));
  p.new_next = generation + 1;
  return p;
}

// Expects a Pending prepared from the present state; applying an older one could move the ratchet
// backwards.
void HashRatchet::commit(Pending&& p, const RatchetConfig& config) {
  if (p.from_kept) {
    // A kept key is removed once used, so a replay of that generation is then stale.
    kept_.erase(p.key.generation);
    return;
  }
  secret_ = std::move(p.new_secret);
  next_ = p.new_next;
  for (auto& k : p.skipped) {
    uint32_t g = k.generation;
    kept_[g] = std::move(k);
  }
  // The latest used generation is next_ - 1. If it is 6 and max_back is 2, entries below 4 are
  // erased; this relies on kept_ being ordered with the oldest first.
  uint32_t newest = next_ - 1;
  while (!kept_.empty() && newest - kept_.begin()->first > config.max_back) kept_.erase(kept_.begin());
}

// Only the root secret is stored at first. A tree with no leaves stores nothing, and ratchet then
// rejects every leaf.
SecretTree::SecretTree(ByteView encryption_secret, uint32_t n_leaves) : n_leaves_(n_leaves) {
  if (n_leaves > 0) node_secrets_.emplace(tree_math::root(n_leaves), SecretBytes(encryption_secret));
}

// Splits secrets from the lowest held ancestor down to the leaf. For leaf 0 of 4, root 3 yields
// nodes 1 and 5, node 1 yields 0 and 2, and 0 is consumed, leaving 2 and 5 for the other leaves.
Result<void> SecretTree::derive_leaf(uint32_t leaf) {
  uint32_t x = tree_math::leaf_to_node(leaf);
  std::vector<uint32_t> path{x};
  for (uint32_t p : tree_math::direct_path(x, n_leaves_)) path.push_back(p);
  // The lowest node on the path whose secret is still held.
  size_t i = 0;
  while (i < path.size() && !node_secrets_.count(path[i])) ++i;
  if (i == path.size()) return base::unexpected(Error(ErrorKind::generation_stale, "leaf secret already consumed"));
  for (; i > 0; --i) {
    uint32_t node = path[i];
    SecretBytes secret = std::move(node_secrets_[node]);
    // A node's secret can regenerate both children, so it must not stay behind once they exist.
    node_secrets_.erase(node);
    SecretBytes l = BASE_TRY(expand_with_label(secret.view(), "tree", base::as_bytes("left"), kHashSize));
    SecretBytes r = BASE_TRY(expand_with_label(secret.view(), "tree", base::as_bytes("right"), kHashSize));
    node_secrets_[*tree_math::left(node)] = std::move(l);
    node_secrets_[*tree_math::right(node)] = std::move(r);
  }
  SecretBytes leaf_secret = std::move(node_secrets_[x]);
  node_secrets_.erase(x);
  SecretBytes hs = BASE_TRY(expand_with_label(leaf_secret.view(), "handshake", {}, kHashSize));
  SecretBytes app = BASE_TRY(expand_with_label(leaf_secret.view(), "application", {}, kHashSize));
  ratchets_.emplace(leaf, std::make_pair(HashRatchet(std::move(hs)), HashRatchet(std::move(app))));
  return {};
}

// Derives both ratchets of a leaf on first use, then returns the stored ones. The pointer refers
// into this tree's own state, so advancing the ratchet changes the tree.
Result<HashRatchet*> SecretTree::ratchet(uint32_t leaf, RatchetType type) {
  if (leaf >= n_leaves_) return base::unexpected(Error(ErrorKind::invalid_message, "sender leaf outside the tree"));
  auto it = ratchets_.find(leaf);
  if (it == ratchets_.end()) {
    BASE_TRY(derive_leaf(leaf));
    it = ratchets_.find(leaf);
  }
  return type == RatchetType::handshake ? &it->second.first : &it->second.second;
}

void HashRatchet::write(Writer& w) const {
  w.opaque(secret_.view());
  w.u32(next_);
  w.u32(static_cast<uint32_t>(kept_.size()));
  for (const auto& [g, k] : kept_) {
    w.u32(g);
    w.opaque(k.key.view());
    w.opaque(k.nonce.view());
  }
}

void HashRatchet::read(Reader& r) {
  secret_ = r.opaque_secret();
  next_ = r.u32();
  uint32_t n = r.u32();
  kept_.clear();
  // Testing r.ok() ends the loop at the first bad read, whatever count the input claims. Errors
  // are recorded only in the reader, so the caller must check it.
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    KeyAndNonce k;
    k.generation = r.u32();
    k.key = r.opaque_secret();
    k.nonce = r.opaque_secret();
    if (kept_.count(k.generation)) r.fail();
    uint32_t g = k.generation;
    kept_[g] = std::move(k);
  }
}

// Contains live secrets in plain form, so the output needs the same protection as the tree itself.
void SecretTree::write(Writer& w) const {
  w.u32(n_leaves_);
  w.u32(static_cast<uint32_t>(node_secrets_.size()));
  for (const auto& [n, s] : node_secrets_) {
    w.u32(n);
    w.opaque(s.view());
  }
  w.u32(static_cast<uint32_t>(ratchets_.size()));
  for (const auto& [leaf, pair] : ratchets_) {
    w.u32(leaf);
    pair.first.write(w);
    pair.second.write(w);
  }
}

void SecretTree::read(Reader& r) {
  n_leaves_ = r.u32();
  uint32_t width = tree_math::node_width(n_leaves_);
  node_secrets_.clear();
  ratchets_.clear();
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    uint32_t node = r.u32();
    SecretBytes s = r.opaque_secret();
    // Rejects nodes outside the tree and repeated ones, which would otherwise silently replace an
    // earlier secret.
    if (node >= width || node_secrets_.count(node)) r.fail();
    node_secrets_[node] = std::move(s);
  }
  uint32_t m = r.u32();
  for (uint32_t i = 0; i < m && r.ok(); ++i) {
    uint32_t leaf = r.u32();
    HashRatchet hs, app;
    hs.read(r);
    app.read(r);
    if (leaf >= n_leaves_ || ratchets_.count(leaf)) r.fail();
    ratchets_.emplace(leaf, std::make_pair(std::move(hs), std::move(app)));
  }
}

Result<AeadKey> sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  // A ciphertext shorter than kHashSize is sampled whole, as subspan must not run past its end.
  ByteView sample = ciphertext.subspan(0, std::min(ciphertext.size(), kHashSize));
  AeadKey k;
  k.key = BASE_TRY(expand_with_label(sender_data_secret, "key", sample, kAeadKeySize));
  k.nonce = BASE_TRY(expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceSize));
  return k;
}

}  // namespace mls
