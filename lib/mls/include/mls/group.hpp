// A member's view of one group: creation, adding a member with a Welcome, joining from a
// Welcome, commits that refresh our path (kept pending until merged or discarded), processing
// another member's such commit, and application messages both ways.
//
// Every handshake and application message travels as a PrivateMessage. Commits this class
// processes carry an UpdatePath and no proposals; commits with proposals, without a path, from
// our own leaf, for another epoch, or whose new leaf names another credential or signature key
// are refused. Welcomes that name pre-shared keys are
// refused, as are groups with group-context extensions other than a required_capabilities that
// our leaf meets (kept unchanged through every later epoch).
#pragma once

#include <mls/framing.hpp>
#include <mls/key_package.hpp>
#include <mls/key_schedule.hpp>
#include <mls/treekem.hpp>

#include <memory>

namespace mls {

struct GroupConfig {
  RatchetConfig ratchet;         // 256 generations back, 1000 ahead
  uint32_t max_past_epochs = 2;  // earlier epochs whose keys are kept for late messages
  size_t padding = 0;            // zero bytes appended to every PrivateMessage content
  bool ratchet_tree_extension = true;  // Welcomes carry the tree in their GroupInfo
  bool operator==(const GroupConfig&) const = default;
};

struct Member {
  uint32_t leaf_index = 0;
  Credential credential;
  Bytes signature_key;
};

struct CommitOutput {
  MlsMessage commit;                // a PrivateMessage in the current epoch
  std::optional<MlsMessage> welcome;  // for the added member, if any
};

struct ApplicationMessage {
  uint32_t sender = 0;
  uint64_t epoch = 0;
  Bytes authenticated_data;
  Bytes data;
};

// The parts of a decrypted Welcome before the group is built from it.
struct OpenedWelcome {
  GroupSecrets secrets;
  GroupInfo group_info;
};

// Finds our entry by key package reference and decrypts the group secrets and the GroupInfo.
Result<OpenedWelcome> open_welcome(const Welcome& welcome, ByteView key_package_ref, ByteView init_private_key);
// A group context may carry one extension: required_capabilities, met by the leaf's capabilities
// (extension types, proposal types, credential types; the default extensions need no listing).
Result<void> check_group_context_extensions(const Extensions& extensions, const Capabilities& leaf);
Result<void> verify_group_info(const GroupInfo& gi, ByteView signer_public_key);

class Group {
 public:
  Group();
  ~Group();
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;

  // A group of one: our leaf (from a key package of ours, with its encryption private key).
  static Result<Group> create(ByteView group_id, const KeyPackageBundle& own, const GroupConfig& config = {});

  // Joins from a Welcome made for one of our key packages. The tree comes from the GroupInfo's
  // ratchet_tree extension unless given. now (seconds) checks leaf lifetimes when set.
  static Result<Group> join(const Welcome& welcome, const KeyPackageBundle& own,
                            const std::optional<RatchetTreeNodes>& tree = std::nullopt,
                            std::optional<uint64_t> now = std::nullopt, const GroupConfig& config = {});

  // A commit that adds one member by key package, with our UpdatePath, and its Welcome.
  Result<CommitOutput> commit_add(const SignatureKey& key, const KeyPackage& kp, ByteView authenticated_data = {},
                                  std::optional<uint64_t> now = std::nullopt);
  // A commit with our UpdatePath and no proposals (a key refresh).
  Result<CommitOutput> commit_update(const SignatureKey& key, ByteView authenticated_data = {});
  bool has_pending_commit() const { return pending_ != nullptr; }
  // Moves to the epoch of our pending commit, or drops it.
  Result<void> merge_pending_commit();
  void discard_pending_commit();

  // Application data from us, protected for the current epoch.
  Result<MlsMessage> seal(const SignatureKey& key, ByteView data, ByteView authenticated_data);
  // The same, answered as the encoded MLSMessage, with the plaintext in a buffer lent for the
  // call: for large messages, whose plaintext is then neither copied nor re-encoded. The buffer
  // comes back wiped and empty on every way out, its storage kept for the caller's next message.
  Result<Bytes> seal_encoded(const SignatureKey& key, Bytes& data, ByteView authenticated_data);
  // Moves our application ratchet past its next `count` keys without sealing anything: the
  // state that `count` seals of this epoch leave. A clone taken before then seals those messages
  // with exactly those keys, so the state after a batch can be stored while it is being sealed.
  Result<void> skip_sent_keys(uint32_t count);
  // A PrivateMessage of application data from another member, in the current or a kept epoch.
  Result<ApplicationMessage> open(const PrivateMessage& message);
  // Another member's commit of the current epoch: on success the group is in the next epoch.
  // The commit's authenticated data is returned.
  Result<Bytes> process_commit(const PrivateMessage& message);

  const Bytes& group_id() const { return context_.group_id; }
  uint64_t epoch() const { return context_.epoch; }
  uint32_t own_leaf() const { return keys_.own_leaf; }
  const GroupContext& context() const { return context_; }
  const RatchetTree& tree() const { return tree_; }
  const GroupConfig& config() const { return config_; }
  std::vector<Member> members() const;
  ByteView epoch_authenticator() const { return epoch_authenticator_.view(); }

  // The whole state, a pending commit included, as bytes (deterministic for a given state),
  // and back; clone() is the pair of them.
  Result<SecretBytes> encode() const;
  static Result<Group> decode(ByteView bytes);
  Result<Group> clone() const;

 private:
  struct Next;  // a computed next epoch, pending or about to be installed
  Result<std::unique_ptr<Next>> build_commit(const SignatureKey& key, std::vector<Proposal> proposals,
                                             ByteView authenticated_data, CommitOutput& out);
  void install(Next&& next);

  GroupConfig config_;
  GroupContext context_;
  Bytes encoded_context_;
  RatchetTree tree_;
  TreeKeys keys_;
  Bytes interim_transcript_hash_;
  SecretBytes init_secret_;
  SecretBytes epoch_authenticator_;
  EpochKeyRing ring_;
  std::unique_ptr<Next> pending_;
};

}  // namespace mls
