// Content authentication and message protection: signing framed content, PrivateMessage
// encryption with sender-data encryption and the reuse guard, PublicMessage verification, and
// the per-epoch keys a member keeps to open late messages.
#pragma once

#include <mls/crypto.hpp>
#include <mls/secret_tree.hpp>

#include <deque>

namespace mls {

// FramedContentAuthData.signature over FramedContentTBS.
Result<Bytes> sign_framed_content(const SignatureKey& key, WireFormat wf, const FramedContent& content,
                                  ByteView encoded_context);
Result<void> verify_framed_content(ByteView public_key, WireFormat wf, const FramedContent& content,
                                   ByteView encoded_context, ByteView signature);

// What a member holds of one epoch to protect and open PrivateMessages in it.
struct EpochKeys {
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes encoded_group_context;
  SecretBytes sender_data_secret;
  SecretTree secret_tree;
  std::vector<Bytes> signature_keys;  // by leaf index; empty for a blank leaf
};

struct ProtectOptions {
  size_t padding = 0;
  std::optional<std::array<uint8_t, 4>> reuse_guard;  // fixed only by known-answer tests
};

// Overwrites the plaintext of an application message held in content (a copy about to be dropped).
void wipe_application_data(FramedContent& content);

// Encrypts content whose auth is already filled (signature, and confirmation tag for a commit),
// sent by our own leaf content.sender.leaf_index, with the next key of that leaf's ratchet.
Result<PrivateMessage> protect_private(EpochKeys& keys, const FramedContent& content, const FramedContentAuthData& auth,
                                       const ProtectOptions& options = {});
// The same protection answered as the encoded MLSMessage: the plaintext is written and sealed
// in place inside the message's own buffer.
Result<Bytes> protect_private_encoded(EpochKeys& keys, const FramedContent& content, const FramedContentAuthData& auth,
                                      const ProtectOptions& options = {});

// Decrypts and verifies a PrivateMessage of keys' epoch. The key used is deleted only once
// the content decrypted, parsed and its signature verified.
Result<AuthenticatedContent> unprotect_private(EpochKeys& keys, const PrivateMessage& message,
                                               const RatchetConfig& config);

// PublicMessage: membership tag and signature.
Result<PublicMessage> protect_public(const SignatureKey& key, ByteView membership_key, ByteView encoded_context,
                                     const FramedContent& content, ByteView confirmation_tag = {});
Result<AuthenticatedContent> verify_public(const PublicMessage& message, ByteView membership_key,
                                           ByteView encoded_context, ByteView signature_public_key);

// The current epoch's keys and up to max_past earlier ones, for late messages.
class EpochKeyRing {
 public:
  explicit EpochKeyRing(uint32_t max_past = 2) : max_past_(max_past) {}

  // The new epoch becomes current; the oldest kept past epoch beyond the limit is dropped.
  void advance(EpochKeys next);
  bool empty() const { return epochs_.empty(); }
  EpochKeys& current() { return epochs_.back(); }
  const std::deque<EpochKeys>& epochs() const { return epochs_; }
  // The keys for a message's epoch: wrong_group, epoch_ahead or epoch_unknown otherwise.
  Result<EpochKeys*> find(ByteView group_id, uint64_t epoch);

 private:
  uint32_t max_past_;
  std::deque<EpochKeys> epochs_;  // oldest first
};

}  // namespace mls
