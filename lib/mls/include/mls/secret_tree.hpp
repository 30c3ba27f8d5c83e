// The secret tree of an epoch and the per-sender hash ratchets derived from it.
//
// Node secrets are derived lazily from the encryption secret and deleted once both children
// are derived; a leaf secret is deleted once its two ratchets exist. A receiving ratchet keeps
// the keys of generations it skipped, at most `max_back` behind the newest one it reached, and
// refuses to move more than `max_forward` generations ahead in one step. A key is deleted as
// soon as it has been used.
#pragma once

#include <mls/crypto.hpp>

#include <map>

namespace mls {

enum class RatchetType { handshake, application };

struct RatchetConfig {
  uint32_t max_back = 256;      // generations behind the newest kept for late messages
  uint32_t max_forward = 1000;  // generations a message may be ahead of the next expected one
  bool operator==(const RatchetConfig&) const = default;
};

struct KeyAndNonce {
  uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

class HashRatchet {
 public:
  HashRatchet() = default;
  explicit HashRatchet(SecretBytes root) : secret_(std::move(root)) {}

  uint32_t next_generation() const { return next_; }
  // The next unused generation, for sending; the ratchet moves past it.
  Result<KeyAndNonce> next();
  // The key of a received generation without using it up; commit() then deletes it (and keeps
  // the skipped ones). Until commit() nothing changes, so a message that fails to decrypt or
  // verify costs the ratchet nothing.
  struct Pending {
    KeyAndNonce key;
    uint32_t new_next = 0;
    SecretBytes new_secret;                 // the chain secret after the step (forward steps)
    std::vector<KeyAndNonce> skipped;        // keys for skipped generations to keep
    bool from_kept = false;
  };
  Result<Pending> prepare(uint32_t generation, const RatchetConfig& config) const;
  void commit(Pending&& p, const RatchetConfig& config);

  size_t kept_count() const { return kept_.size(); }

  // Persistence: every field in a fixed order (kept keys by generation).
  void write(Writer& w) const;
  void read(Reader& r);

 private:
  Result<KeyAndNonce> derive(const SecretBytes& secret, uint32_t generation) const;
  SecretBytes secret_;  // ratchet secret for generation next_
  uint32_t next_ = 0;
  std::map<uint32_t, KeyAndNonce> kept_;
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(ByteView encryption_secret, uint32_t n_leaves);

  uint32_t n_leaves() const { return n_leaves_; }
  // The ratchet of a leaf, derived on first use.
  Result<HashRatchet*> ratchet(uint32_t leaf, RatchetType type);

  void write(Writer& w) const;
  void read(Reader& r);

 private:
  Result<void> derive_leaf(uint32_t leaf);
  uint32_t n_leaves_ = 0;
  std::map<uint32_t, SecretBytes> node_secrets_;
  std::map<uint32_t, std::pair<HashRatchet, HashRatchet>> ratchets_;  // by leaf: handshake, application
};

// sender_data_key and sender_data_nonce from the ciphertext sample.
Result<AeadKey> sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace mls
