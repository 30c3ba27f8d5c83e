/*
 * Keeps one member's view of an MLS group and moves it from epoch to epoch. A Group starts through
 * create, join or decode, and then holds the current context, ratchet tree, private keys and init
 * secret, plus a ring of per-epoch message keys. Commits are two-stage: the sender's new epoch is
 * built aside and parked in pending_ until it is merged or discarded, while a received commit is
 * built in a local and installed once its confirmation tag checks out. Both routes end in install,
 * which replaces the epoch state and advances the ring. Sealing uses the ring's current keys, and
 * opening looks keys up by group and epoch.
 */
#include <mls/group.hpp>

#include <crypto/crypto.hpp>

#include <algorithm>

namespace mls {

namespace tm = tree_math;

namespace {

Error refuse(ErrorKind k, std::string cause) { return Error(k, std::move(cause)); }

// Gathers what is needed to handle messages of one epoch after the group has moved on. The encoded
// context and the signature keys are copied in because context_ and tree_ are overwritten at the
// next epoch, yet late messages are still checked against the old values.
EpochKeys make_epoch_keys(const GroupContext& gc, const Bytes& encoded_gc, const RatchetTree& tree,
                          const EpochSecrets& s) {
  EpochKeys k;
  k.group_id = gc.group_id;
  k.epoch = gc.epoch;
  k.encoded_group_context = encoded_gc;
  k.sender_data_secret = s.sender_data_secret.clone();
  k.secret_tree = SecretTree(s.encryption_secret.view(), tree.n_leaves());
  // Indexed by leaf, so a blank leaf keeps an empty entry instead of shifting later ones: with
  // leaves 0 and 2 occupied and 1 blank, the key of leaf 2 stays at index 2.
  k.signature_keys.resize(tree.n_leaves());
  for (uint32_t i = 0; i < tree.n_leaves(); ++i)
    if (const LeafNode* l = tree.leaf(i)) k.signature_keys[i] = l->signature_key;
  return k;
}

}  // namespace

// Accepts either no extensions or exactly one required_capabilities whose demands the given leaf
// meets. join passes our own capabilities and commit_add those of the newcomer, so the same rule
// holds on both sides of an add.
Result<void> check_group_context_extensions(const Extensions& extensions, const Capabilities& leaf) {
  if (extensions.empty()) return {};
  if (extensions.size() != 1 || extensions[0].extension_type != extension_type::required_capabilities)
    return base::unexpected(refuse(ErrorKind::invalid_message, "group context extensions are not supported"));
  Reader r(extensions[0].extension_data);
  std::vector<uint16_t> ext_types, proposal_types, credential_types;
  decode(r, ext_types);
  decode(r, proposal_types);
  decode(r, credential_types);
  // Reads are checked once after all three lists; bytes left over after the third list are refused
  // as well as short input.
  if (!r.ok() || !r.empty()) return base::unexpected(refuse(ErrorKind::malformed, "required_capabilities"));
  auto covers = [](const std::vector<uint16_t>& have, const std::vector<uint16_t>& need) {
    return std::all_of(need.begin(), need.end(),
                       [&](uint16_t t) { return std::find(have.begin(), have.end(), t) != have.end(); });
  };
  // Default extension and proposal types count as supported without being listed (RFC 9420, 7.2).
  std::vector<uint16_t> needed_ext, needed_proposals;
  // Only types above the default range must be listed by the leaf. With external_senders being 5,
  // a requirement of {2, 6} leaves just 6 to look for in leaf.extensions. Credential types have no
  // such default and are all compared.
  for (uint16_t t : ext_types)
    if (t > extension_type::external_senders) needed_ext.push_back(t);
  for (uint16_t t : proposal_types)
    if (t > proposal_type::group_context_extensions) needed_proposals.push_back(t);
  if (!covers(leaf.extensions, needed_ext) || !covers(leaf.proposals, needed_proposals) ||
      !covers(leaf.credentials, credential_types))
    return base::unexpected(refuse(ErrorKind::invalid_message, "required capabilities not met"));
  return {};
}

// Complete state of the epoch after a commit, held apart from the Group so that a failed or
// discarded commit leaves the current epoch's fields in place. encoded_context must be the
// encoding of context, since signatures and the key schedule work on those bytes.
struct Group::Next {
  GroupContext context;
  Bytes encoded_context;
  RatchetTree tree;
  TreeKeys keys;
  Bytes interim;
  SecretBytes init_secret;
  SecretBytes epoch_authenticator;
  EpochKeys epoch_keys;
};

// Defined here rather than in the class because pending_ owns a Next, and destroying or moving
// that owner needs the complete type.
Group::Group() = default;
Group::~Group() = default;
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;

// Peels the Welcome in two layers: our init key opens the group secrets, and the joiner secret
// inside them yields the key for the GroupInfo. The GroupInfo signature is not checked here,
// because the signer's key sits in a ratchet tree the caller may still have to supply; join does
// that through verify_group_info.
Result<OpenedWelcome> open_welcome(const Welcome& welcome, ByteView ref, ByteView init_private_key) {
  BASE_TRY(check_cipher_suite(welcome.cipher_suite));
  // Points into welcome.secrets, so the Welcome must outlive its use. If several entries carry the
  // same reference, the last one is taken.
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets)
    if (std::equal(s.new_member.begin(), s.new_member.end(), ref.begin(), ref.end())) mine = &s;
  if (!mine) return base::unexpected(refuse(ErrorKind::invalid_message, "Welcome is not for our key package"));
  // The encrypted GroupInfo is the context of this decryption, which ties the secrets to that
  // exact ciphertext; secrets paired with another GroupInfo do not open.
  SecretBytes pt = BASE_TRY(decrypt_with_label(init_private_key, "Welcome", welcome.encrypted_group_info,
                                               mine->encrypted_group_secrets.kem_output,
                                               mine->encrypted_group_secrets.ciphertext));
  OpenedWelcome out;
  out.secrets = BASE_TRY(decode_from_bytes<GroupSecrets>(pt.view()));
  // The key schedule below is run with an empty pre-shared key input, so a Welcome that names such
  // keys would derive different secrets. Refusing it here gives a clear error instead of a later
  // decryption failure.
  if (!out.secrets.psks.empty())
    return base::unexpected(refuse(ErrorKind::invalid_message, "Welcome names pre-shared keys"));
  SecretBytes welcome_secret = BASE_TRY(derive_welcome_secret(out.secrets.joiner_secret.view(), {}));
  AeadKey wk = BASE_TRY(welcome_key_and_nonce(welcome_secret.view()));
  auto gi = crypto::aead_open(wk.key.view(), wk.nonce.view(), {}, welcome.encrypted_group_info);
  if (!gi) return base::unexpected(refuse(ErrorKind::decrypt_failed, "GroupInfo"));
  out.group_info = BASE_TRY(decode_from_bytes<GroupInfo>(*gi));
  return out;
}

Result<void> verify_group_info(const GroupInfo& gi, ByteView signer_public_key) {
  return verify_with_label(signer_public_key, "GroupInfoTBS", group_info_tbs(gi), gi.signature);
}

// Builds a group with one member at leaf 0. There is no earlier epoch to derive from, so the epoch
// secret is random instead of coming from an init secret and a commit secret.
Result<Group> Group::create(ByteView group_id, const KeyPackageBundle& own, const GroupConfig& config) {
  BASE_TRY(check_cipher_suite(own.key_package.cipher_suite));
  Group g;
  g.config_ = config;
  g.ring_ = EpochKeyRing(config.max_past_epochs);
  g.tree_ = RatchetTree::with_leaf(own.key_package.leaf_node);
  g.context_.group_id.assign(group_id.begin(), group_id.end());
  g.context_.tree_hash = g.tree_.root_hash();
  g.encoded_context_ = BASE_TRY(encode_to_bytes(g.context_));
  SecretBytes epoch_secret(kHashSize);
  if (!base::random_fill(epoch_secret.span())) return base::unexpected(Error(ErrorKind::random_failed));
  EpochSecrets s = BASE_TRY(derive_epoch_secrets_from(epoch_secret.view()));
  // No commit has happened yet, so the confirmed transcript hash is empty and the tag is computed
  // over empty input. The interim hash made from it is the starting point of the transcript chain
  // that the first commit extends.
  Bytes tag = mac(s.confirmation_key.view(), {});
  g.interim_transcript_hash_ = next_interim_transcript_hash({}, tag);
  g.keys_.own_leaf = 0;
  // The map is keyed by node index, not leaf index; for leaf 0 both are 0.
  g.keys_.private_keys[0] = own.encryption_private_key.clone();
  g.ring_.advance(make_epoch_keys(g.context_, g.encoded_context_, g.tree_, s));
  g.init_secret_ = std::move(s.init_secret);
  g.epoch_authenticator_ = std::move(s.epoch_authenticator);
  return g;
}

// Turns a Welcome into a Group, working on a local that is returned only after the signature, tree
// and confirmation checks have passed. The steps depend on each other: the tree supplies the
// signer's key, the signature vouches for the context, and the context's tree hash then vouches
// for the whole tree.
Result<Group> Group::join(const Welcome& welcome, const KeyPackageBundle& own,
                          const std::optional<RatchetTreeNodes>& tree_nodes, std::optional<uint64_t> now,
                          const GroupConfig& config) {
  BASE_TRY(check_cipher_suite(own.key_package.cipher_suite));
  OpenedWelcome ow = BASE_TRY(open_welcome(welcome, own.ref, own.init_private_key.view()));
  const GroupInfo& gi = ow.group_info;
  const GroupContext& gc = gi.group_context;
  BASE_TRY(check_cipher_suite(gc.cipher_suite));
  if (gc.version != kProtocolVersionMls10) return base::unexpected(Error(ErrorKind::unsupported_version));
  BASE_TRY(check_group_context_extensions(gc.extensions, own.key_package.leaf_node.capabilities));

  RatchetTreeNodes nodes;
  // A tree handed in by the caller wins over the one in the GroupInfo extension. Either source
  // goes through the same hash and validation checks below.
  if (tree_nodes) {
    nodes = *tree_nodes;
  } else if (const Extension* e = find_extension(gi.extensions, extension_type::ratchet_tree)) {
    nodes = BASE_TRY(decode_from_bytes<RatchetTreeNodes>(e->extension_data));
  } else {
    return base::unexpected(refuse(ErrorKind::invalid_message, "no ratchet tree"));
  }
  Group g;
  g.config_ = config;
  g.ring_ = EpochKeyRing(config.max_past_epochs);
  g.tree_ = BASE_TRY(RatchetTree::from_nodes(nodes));
  const LeafNode* signer = g.tree_.leaf(gi.signer);
  if (!signer) return base::unexpected(refuse(ErrorKind::invalid_message, "GroupInfo signer is not a member"));
  BASE_TRY(verify_group_info(gi, signer->signature_key));
  // The signature covers the context but not a tree delivered separately, so this comparison is
  // what binds the tree to the signed GroupInfo.
  if (g.tree_.root_hash() != gc.tree_hash) return base::unexpected(Error(ErrorKind::tree_hash_mismatch));
  BASE_TRY(g.tree_.validate(gc.group_id, now));
  auto my_leaf = g.tree_.find_leaf(own.key_package.leaf_node);
  if (!my_leaf) return base::unexpected(refuse(ErrorKind::invalid_message, "our leaf is not in the tree"));

  g.keys_.own_leaf = *my_leaf;
  // Leaves occupy the even nodes of the array tree, so leaf 3 stores its key under node 6.
  g.keys_.private_keys[tm::leaf_to_node(*my_leaf)] = own.encryption_private_key.clone();
  if (ow.secrets.path_secret) {
    // The path secret belongs to the lowest node above both us and the committer, and the keys
    // from there upwards follow from it. With us at leaf 1 (node 2) and the signer at leaf 0 (node
    // 0), that is node 1.
    uint32_t lca = tm::common_ancestor(tm::leaf_to_node(*my_leaf), tm::leaf_to_node(gi.signer));
    BASE_TRY(implant_path_secret(g.tree_, g.keys_, lca, ow.secrets.path_secret->view()));
  }
  g.context_ = gc;
  g.encoded_context_ = BASE_TRY(encode_to_bytes(gc));
  // A newcomer does not have the previous init secret, so the schedule starts from the joiner
  // secret. Members reach the same epoch secrets from their init secret and the commit secret.
  EpochSecrets s = BASE_TRY(derive_epoch_secrets(ow.secrets.joiner_secret.clone(), {}, g.encoded_context_));
  // A matching tag shows that our derived secrets agree with the committer's for this context and
  // transcript. It has to pass before the keys enter the ring.
  if (!verify_mac(s.confirmation_key.view(), gc.confirmed_transcript_hash, gi.confirmation_tag))
    return base::unexpected(Error(ErrorKind::confirmation_mismatch));
  g.interim_transcript_hash_ = next_interim_transcript_hash(gc.confirmed_transcript_hash, gi.confirmation_tag);
  g.ring_.advance(make_epoch_keys(g.context_, g.encoded_context_, g.tree_, s));
  g.init_secret_ = std::move(s.init_secret);
  g.epoch_authenticator_ = std::move(s.epoch_authenticator);
  return g;
}

// Prepares the commit message, an optional Welcome and the next epoch, which the caller stores in
// pending_. The current context, tree and init secret stay as they are. Each proposal must be an
// Add, as std::get throws on any other kind; an empty list gives a commit that only refreshes our
// path.
Result<std::unique_ptr<Group::Next>> Group::build_commit(const SignatureKey& key, std::vector<Proposal> proposals,
                                                          ByteView authenticated_data, CommitOutput& out) {
  auto next = std::make_unique<Next>();
  next->tree = tree_;
  std::vector<uint32_t> added;
  // Copies are kept because the proposals are moved into the commit before the Welcome needs each
  // init key and package reference.
  std::vector<KeyPackage> added_kps;
  for (const auto& p : proposals) {
    const auto& add = std::get<Add>(p);
    added.push_back(next->tree.add_leaf(add.key_package.leaf_node));
    added_kps.push_back(add.key_package);
  }
  uint32_t own = keys_.own_leaf;
  // The new leaves must already be in the tree, so that the path and its hashes describe the
  // enlarged tree. Our leaf has to be occupied, since the pointer is dereferenced unchecked;
  // decode refuses state where it is not.
  PreparedPath prep = BASE_TRY(prepare_update_path(next->tree, own, *tree_.leaf(own), key, context_.group_id));
  // Path secrets are encrypted under a context with the new epoch and tree hash but still the old
  // transcript hash. The new transcript hash covers the signed commit, which contains this
  // encrypted path, so it cannot exist yet. process_commit must form the identical bytes to
  // decrypt.
  GroupContext provisional = context_;
  provisional.epoch += 1;
  provisional.tree_hash = next->tree.root_hash();
  Bytes provisional_bytes = BASE_TRY(encode_to_bytes(provisional));
  // The added leaves are passed along because newcomers get their path secret through the Welcome
  // instead of through this path.
  UpdatePath path = BASE_TRY(encrypt_update_path(next->tree, prep, provisional_bytes, added));

  FramedContent content;
  content.group_id = context_.group_id;
  // The message still belongs to the epoch being left: when moving from 4 to 5 the content says 4
  // and the provisional context says 5. The signature likewise uses the current encoded context.
  content.epoch = context_.epoch;
  content.sender = Sender{SenderType::member, own};
  content.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  Commit commit;
  for (auto& p : proposals) commit.proposals.push_back(ProposalOrRef{std::move(p)});
  commit.path = std::move(path);
  content.content = std::move(commit);

  FramedContentAuthData auth;
  auth.signature = BASE_TRY(sign_framed_content(key, WireFormat::private_message, content, encoded_context_));
  // Order matters from here: the signature feeds the confirmed hash, that hash completes the new
  // context, the context yields the new epoch secrets, and their confirmation key makes the tag.
  // The tag is therefore outside the confirmed hash and enters only the interim one.
  Bytes confirmed =
      next_confirmed_transcript_hash(interim_transcript_hash_, WireFormat::private_message, content, auth.signature);
  next->context = std::move(provisional);
  next->context.confirmed_transcript_hash = confirmed;
  next->encoded_context = BASE_TRY(encode_to_bytes(next->context));
  EpochSecrets s = BASE_TRY(derive_epoch_secrets(init_secret_.view(), prep.commit_secret.view(), {}, next->encoded_context));
  auth.confirmation_tag = mac(s.confirmation_key.view(), confirmed);
  next->interim = next_interim_transcript_hash(confirmed, auth.confirmation_tag);

  // Encrypted with the current epoch's keys, because receivers can derive the next ones only after
  // reading this commit.
  PrivateMessage pm = BASE_TRY(protect_private(ring_.current(), content, auth, {config_.padding, std::nullopt}));
  out.commit = MlsMessage{kProtocolVersionMls10, std::move(pm)};

  if (!added.empty()) {
    GroupInfo gi;
    gi.group_context = next->context;
    // Without the extension the newcomer must pass the tree to join by other means, or join fails
    // with "no ratchet tree".
    if (config_.ratchet_tree_extension)
      gi.extensions.push_back(
          Extension{extension_type::ratchet_tree, BASE_TRY(encode_to_bytes(next->tree.to_nodes()))});
    gi.confirmation_tag = auth.confirmation_tag;
    gi.signer = own;
    gi.signature = BASE_TRY(sign_with_label(key, "GroupInfoTBS", group_info_tbs(gi)));
    AeadKey wk = BASE_TRY(welcome_key_and_nonce(s.welcome_secret.view()));
    Bytes gi_bytes = BASE_TRY(encode_to_bytes(gi));
    // Must come before the per-member loop, where this ciphertext serves as the encryption context
    // for each newcomer's secrets.
    auto egi = crypto::aead_seal(wk.key.view(), wk.nonce.view(), {}, gi_bytes);
    if (!egi) return base::unexpected(base::wrap(ErrorKind::crypto_failed, egi.error()));
    Welcome w;
    w.encrypted_group_info = std::move(*egi);
    // added and added_kps run in parallel: entry i is the leaf given to package i. The joiner
    // secret is the same for each newcomer, while the path secret depends on where its leaf meets
    // ours.
    for (size_t i = 0; i < added.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret = s.joiner_secret.clone();
      gs.path_secret = path_secret_for_leaf(prep, added[i]);
      // Sized before it is written: a growing buffer would leave the joiner secret behind.
      SecretBytes gs_bytes = BASE_TRY(encode_secret([&](Writer& sw) { mls::encode(sw, gs); }));
      auto ct = encrypt_with_label(added_kps[i].init_key, "Welcome", w.encrypted_group_info, gs_bytes.view());
      if (!ct) return base::unexpected(ct.error());
      w.secrets.push_back(EncryptedGroupSecrets{BASE_TRY(key_package_ref(added_kps[i])), std::move(*ct)});
    }
    out.welcome = MlsMessage{kProtocolVersionMls10, std::move(w)};
  }

  next->keys = std::move(prep.keys);
  next->epoch_keys = make_epoch_keys(next->context, next->encoded_context, next->tree, s);
  next->init_secret = std::move(s.init_secret);
  next->epoch_authenticator = std::move(s.epoch_authenticator);
  return next;
}

// Stages an Add of one member and returns the messages to send; the group stays in its epoch until
// merge_pending_commit. A successful call replaces an earlier pending commit, whereas an error
// returns before the assignment and leaves that one in place.
Result<CommitOutput> Group::commit_add(const SignatureKey& key, const KeyPackage& kp, ByteView authenticated_data,
                                       std::optional<uint64_t> now) {
  BASE_TRY(validate_key_package(kp, now));
  BASE_TRY(check_group_context_extensions(context_.extensions, kp.leaf_node.capabilities));
  // Membership is judged by signature key alone, so a fresh key package with a signature key
  // already in the tree is refused.
  for (const auto& m : members())
    if (m.signature_key == kp.leaf_node.signature_key)
      return base::unexpected(refuse(ErrorKind::invalid_key_package, "already a member"));
  CommitOutput out;
  std::vector<Proposal> proposals{Add{kp}};
  pending_ = BASE_TRY(build_commit(key, std::move(proposals), authenticated_data, out));
  return out;
}

// Stages a commit with no proposals, which replaces our path keys and yields no Welcome. This is
// the kind of commit process_commit accepts from another member.
Result<CommitOutput> Group::commit_update(const SignatureKey& key, ByteView authenticated_data) {
  CommitOutput out;
  pending_ = BASE_TRY(build_commit(key, {}, authenticated_data, out));
  return out;
}

// Makes our own staged commit the current epoch. process_commit refuses commits from our leaf, so
// this is the way our commits take effect.
Result<void> Group::merge_pending_commit() {
  if (!pending_) return base::unexpected(refuse(ErrorKind::invalid_argument, "no pending commit"));
  auto next = std::move(pending_);
  install(std::move(*next));
  return {};
}

void Group::discard_pending_commit() { pending_.reset(); }

// Takes over the next epoch by moves alone, with no step that reports an error, so callers finish
// their checks first. Advancing the ring makes the new epoch current for sealing. A pending commit
// is dropped because it was built on the epoch just left.
void Group::install(Next&& next) {
  context_ = std::move(next.context);
  encoded_context_ = std::move(next.encoded_context);
  tree_ = std::move(next.tree);
  keys_ = std::move(next.keys);
  interim_transcript_hash_ = std::move(next.interim);
  init_secret_ = std::move(next.init_secret);
  epoch_authenticator_ = std::move(next.epoch_authenticator);
  ring_.advance(std::move(next.epoch_keys));
  pending_.reset();
}

namespace {

// Application data from our leaf at the group's epoch; the caller signs it.
FramedContent application_content(const GroupContext& context, uint32_t own_leaf, Bytes data,
                                  ByteView authenticated_data) {
  FramedContent content;
  content.group_id = context.group_id;
  content.epoch = context.epoch;
  content.sender = Sender{SenderType::member, own_leaf};
  content.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  content.content = ApplicationData{std::move(data)};
  return content;
}

// The content holds the plaintext: wiped on every way out.
struct WipeOnExit {
  FramedContent& c;
  ~WipeOnExit() { wipe_application_data(c); }
};

}  // namespace

// Works on its own copy of the data, which is wiped on return; the caller's buffer is left
// untouched.
Result<MlsMessage> Group::seal(const SignatureKey& key, ByteView data, ByteView authenticated_data) {
  FramedContent content =
      application_content(context_, keys_.own_leaf, Bytes(data.begin(), data.end()), authenticated_data);
  WipeOnExit wipe{content};
  FramedContentAuthData auth;
  auth.signature = BASE_TRY(sign_framed_content(key, WireFormat::private_message, content, encoded_context_));
  PrivateMessage pm = BASE_TRY(protect_private(ring_.current(), content, auth, {config_.padding, std::nullopt}));
  return MlsMessage{kProtocolVersionMls10, std::move(pm)};
}

// Takes over the caller's buffer to avoid a second plaintext copy, and returns the encoded
// message. data is empty afterwards, on failure too, so a caller who wants to retry must keep the
// plaintext elsewhere.
Result<Bytes> Group::seal_encoded(const SignatureKey& key, Bytes& data, ByteView authenticated_data) {
  FramedContent content = application_content(context_, keys_.own_leaf, std::move(data), authenticated_data);
  // The plaintext goes back to the caller's buffer wiped, whatever the outcome.
  struct GiveBack {
    FramedContent& c;
    Bytes& to;
    // Runs before content is destroyed, since give_back is declared later. The wipe comes before
    // the move so that no plaintext reaches the caller's buffer, and the clear leaves its length
    // at zero. content must still hold ApplicationData at this point.
    ~GiveBack() {
      wipe_application_data(c);
      to = std::move(std::get<ApplicationData>(c.content).data);
      to.clear();
    }
  } give_back{content, data};
  FramedContentAuthData auth;
  auth.signature = BASE_TRY(sign_framed_content(key, WireFormat::private_message, content, encoded_context_));
  return protect_private_encoded(ring_.current(), content, auth, {config_.padding, std::nullopt});
}

// Steps our application ratchet and drops the keys, so that later messages do not reuse them. If
// the next key would be generation 5, a count of 3 makes the next seal use 8. An error midway
// leaves the steps already taken in effect.
Result<void> Group::skip_sent_keys(uint32_t count) {
  HashRatchet* ratchet = BASE_TRY(ring_.current().secret_tree.ratchet(keys_.own_leaf, RatchetType::application));
  for (uint32_t i = 0; i < count; ++i) (void)BASE_TRY(ratchet->next());
  return {};
}

// Looks the keys up by the message's epoch instead of using the current ones, so a late message
// opens while its epoch is still in the ring. The returned sender index refers to the tree of that
// epoch, where the leaf may have had another occupant than it has now.
Result<ApplicationMessage> Group::open(const PrivateMessage& m) {
  if (m.content_type != ContentType::application)
    return base::unexpected(refuse(ErrorKind::invalid_message, "not an application message"));
  EpochKeys* keys = BASE_TRY(ring_.find(m.group_id, m.epoch));
  AuthenticatedContent ac = BASE_TRY(unprotect_private(*keys, m, config_.ratchet));
  ApplicationMessage out;
  out.sender = ac.content.sender.leaf_index;
  out.epoch = ac.content.epoch;
  out.authenticated_data = std::move(ac.content.authenticated_data);
  out.data = std::move(std::get<ApplicationData>(ac.content.content).data);
  return out;
}

// Applies another member's path-only commit and returns its authenticated data. The steps mirror
// build_commit and must give the same bytes at each stage, or the path will not decrypt or the tag
// will not match. The new epoch grows in a local Next and is installed last, so a refused commit
// does not change the epoch.
Result<Bytes> Group::process_commit(const PrivateMessage& m) {
  if (m.content_type != ContentType::commit) return base::unexpected(refuse(ErrorKind::invalid_message, "not a commit"));
  if (m.group_id != context_.group_id) return base::unexpected(Error(ErrorKind::wrong_group));
  if (m.epoch > context_.epoch) return base::unexpected(Error(ErrorKind::epoch_ahead));
  if (m.epoch < context_.epoch) return base::unexpected(Error(ErrorKind::epoch_unknown, "commit of a past epoch"));
  AuthenticatedContent ac = BASE_TRY(unprotect_private(ring_.current(), m, config_.ratchet));
  uint32_t sender = ac.content.sender.leaf_index;
  if (sender == keys_.own_leaf) return base::unexpected(refuse(ErrorKind::invalid_message, "commit from our own leaf"));
  const Commit& commit = std::get<Commit>(ac.content.content);
  if (!commit.proposals.empty())
    return base::unexpected(refuse(ErrorKind::invalid_message, "commits with proposals are not accepted"));
  if (!commit.path) return base::unexpected(refuse(ErrorKind::invalid_message, "commit without a path"));
  // A path-only commit refreshes keys; it may not change who the member is.
  const LeafNode* current = tree_.leaf(sender);
  if (!current) return base::unexpected(refuse(ErrorKind::invalid_message, "sender is not a member"));
  if (commit.path->leaf_node.credential != current->credential ||
      commit.path->leaf_node.signature_key != current->signature_key)
    return base::unexpected(refuse(ErrorKind::invalid_message, "commit changes the member's credential"));

  Next next;
  next.tree = tree_;
  // The public path goes into the tree first because its new root hash is part of the context
  // under which the path secrets were encrypted.
  BASE_TRY(apply_update_path(next.tree, sender, *commit.path, context_.group_id));
  GroupContext provisional = context_;
  provisional.epoch += 1;
  provisional.tree_hash = next.tree.root_hash();
  Bytes provisional_bytes = BASE_TRY(encode_to_bytes(provisional));
  // Decryption works on a clone, so a commit that fails later does not disturb the private keys of
  // the current epoch.
  next.keys = keys_.clone();
  DecryptedPath d = BASE_TRY(decrypt_update_path(next.tree, sender, *commit.path, next.keys, provisional_bytes, {}));

  Bytes confirmed = next_confirmed_transcript_hash(interim_transcript_hash_, ac.wire_format, ac.content,
                                                   ac.auth.signature);
  next.context = std::move(provisional);
  next.context.confirmed_transcript_hash = confirmed;
  next.encoded_context = BASE_TRY(encode_to_bytes(next.context));
  EpochSecrets s = BASE_TRY(derive_epoch_secrets(init_secret_.view(), d.commit_secret.view(), {}, next.encoded_context));
  // Last gate before install: a mismatch means that the sender and we derived different secrets or
  // hold different transcripts, and moving on would split us from the group.
  if (!verify_mac(s.confirmation_key.view(), confirmed, ac.auth.confirmation_tag))
    return base::unexpected(Error(ErrorKind::confirmation_mismatch));
  next.interim = next_interim_transcript_hash(confirmed, ac.auth.confirmation_tag);
  next.epoch_keys = make_epoch_keys(next.context, next.encoded_context, next.tree, s);
  next.init_secret = std::move(s.init_secret);
  next.epoch_authenticator = std::move(s.epoch_authenticator);
  install(std::move(next));
  return std::move(ac.content.authenticated_data);
}

namespace {

constexpr uint8_t kStateMagic[] = {'M', 'L', 'S', 'G', 'R', 'P', '1', 0};

void write_keys(Writer& w, const TreeKeys& k) {
  w.u32(k.own_leaf);
  w.u32(static_cast<uint32_t>(k.private_keys.size()));
  for (const auto& [n, s] : k.private_keys) {
    w.u32(n);
    w.opaque(s.view());
  }
}

// A node listed twice marks the reader as failed. The r.ok() test in the loop also stops a huge
// count as soon as the input runs out; callers must check the reader before using the result.
void read_keys(Reader& r, TreeKeys& k) {
  k.own_leaf = r.u32();
  uint32_t n = r.u32();
  k.private_keys.clear();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    uint32_t node = r.u32();
    SecretBytes s = r.opaque_secret();
    if (k.private_keys.count(node)) r.fail();
    k.private_keys[node] = std::move(s);
  }
}

void write_epoch_keys(Writer& w, const EpochKeys& k) {
  w.opaque(k.group_id);
  w.u64(k.epoch);
  w.opaque(k.encoded_group_context);
  w.opaque(k.sender_data_secret.view());
  k.secret_tree.write(w);
  w.u32(static_cast<uint32_t>(k.signature_keys.size()));
  for (const auto& s : k.signature_keys) w.opaque(s);
}

void read_epoch_keys(Reader& r, EpochKeys& k) {
  k.group_id = r.opaque();
  k.epoch = r.u64();
  k.encoded_group_context = r.opaque();
  k.sender_data_secret = r.opaque_secret();
  k.secret_tree.read(r);
  uint32_t n = r.u32();
  k.signature_keys.clear();
  for (uint32_t i = 0; i < n && r.ok(); ++i) k.signature_keys.push_back(r.opaque());
}

// Storage uses the all_nodes and from_all_nodes pair, while trees exchanged with other members go
// through to_nodes and from_nodes. The two pairs must not be mixed.
void write_tree(Writer& w, const RatchetTree& t) { encode(w, t.all_nodes()); }

Result<RatchetTree> read_tree(Reader& r) {
  RatchetTreeNodes nodes;
  decode(r, nodes);
  if (!r.ok()) return base::unexpected(Error(ErrorKind::malformed, "stored tree"));
  return RatchetTree::from_all_nodes(std::move(nodes));
}

}  // namespace

// Writes the whole state, including message keys and a pending commit, so the result is as secret
// as the group itself. decode reads the fields in exactly this order, so a change here needs the
// same change there. Encoded contexts are left out and rebuilt from the contexts on loading.
Result<SecretBytes> Group::encode() const {
  return encode_secret([&](Writer& w) {
    w.raw(kStateMagic);
    w.u32(config_.ratchet.max_back);
    w.u32(config_.ratchet.max_forward);
    w.u32(config_.max_past_epochs);
    w.u64(config_.padding);
    w.u8(config_.ratchet_tree_extension ? 1 : 0);
    mls::encode(w, context_);
    write_tree(w, tree_);
    write_keys(w, keys_);
    w.opaque(interim_transcript_hash_);
    w.opaque(init_secret_.view());
    w.opaque(epoch_authenticator_.view());
    w.u32(static_cast<uint32_t>(ring_.epochs().size()));
    for (const auto& e : ring_.epochs()) write_epoch_keys(w, e);
    w.u8(pending_ ? 1 : 0);
    if (pending_) {
      mls::encode(w, pending_->context);
      write_tree(w, pending_->tree);
      write_keys(w, pending_->keys);
      w.opaque(pending_->interim);
      w.opaque(pending_->init_secret.view());
      w.opaque(pending_->epoch_authenticator.view());
      write_epoch_keys(w, pending_->epoch_keys);
    }
  });
}

// Rebuilds a group from encode's output. Read errors collect in the reader and are checked before
// steps that use the values, and once more at the end together with a test for leftover bytes.
Result<Group> Group::decode(ByteView bytes) {
  Reader r(bytes);
  auto bad = [] { return base::unexpected(Error(ErrorKind::malformed, "stored group state")); };
  ByteView magic = r.raw(sizeof(kStateMagic));
  if (!r.ok() || !std::equal(magic.begin(), magic.end(), kStateMagic)) return bad();
  Group g;
  g.config_.ratchet.max_back = r.u32();
  g.config_.ratchet.max_forward = r.u32();
  g.config_.max_past_epochs = r.u32();
  g.config_.padding = static_cast<size_t>(r.u64());
  uint8_t rt = r.u8();
  if (rt > 1) r.fail();
  g.config_.ratchet_tree_extension = rt == 1;
  mls::decode(r, g.context_);
  if (!r.ok()) return bad();
  g.tree_ = BASE_TRY(read_tree(r));
  read_keys(r, g.keys_);
  g.interim_transcript_hash_ = r.opaque();
  g.init_secret_ = r.opaque_secret();
  g.epoch_authenticator_ = r.opaque_secret();
  g.ring_ = EpochKeyRing(g.config_.max_past_epochs);
  uint32_t n = r.u32();
  // The ring holds the current epoch plus the allowed past ones: with max_past_epochs at 2, counts
  // 1 to 3 pass. Zero is refused because ring_.current() needs an entry.
  if (n == 0 || n > g.config_.max_past_epochs + 1) r.fail();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    EpochKeys k;
    read_epoch_keys(r, k);
    // Entries are advanced in stored order, so the last one read becomes current and must be the
    // epoch of the stored context, as checked at the end.
    g.ring_.advance(std::move(k));
  }
  bool has_pending = r.present();
  if (has_pending && r.ok()) {
    auto next = std::make_unique<Next>();
    mls::decode(r, next->context);
    if (!r.ok()) return bad();
    next->tree = BASE_TRY(read_tree(r));
    read_keys(r, next->keys);
    next->interim = r.opaque();
    next->init_secret = r.opaque_secret();
    next->epoch_authenticator = r.opaque_secret();
    read_epoch_keys(r, next->epoch_keys);
    if (r.ok()) next->encoded_context = BASE_TRY(encode_to_bytes(next->context));
    g.pending_ = std::move(next);
  }
  if (!r.ok() || !r.empty()) return bad();
  g.encoded_context_ = BASE_TRY(encode_to_bytes(g.context_));
  // Ties the separately stored parts together: sealing takes keys from the ring but the epoch
  // number from the context, and build_commit dereferences our leaf.
  if (g.ring_.current().epoch != g.context_.epoch || g.tree_.leaf(g.keys_.own_leaf) == nullptr) return bad();
  return g;
}

// Copies by a round trip through the stored form, so whatever encode omits is rebuilt and decode's
// checks apply. The copy includes the pending commit and the ratchet positions as they stand.
Result<Group> Group::clone() const {
  SecretBytes bytes = BASE_TRY(encode());
  return decode(bytes.view());
}

// Blank leaves are skipped but indexes are kept, so they may have gaps: leaves 0 and 2 give two
// members with indexes 0 and 2.
std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (uint32_t i = 0; i < tree_.n_leaves(); ++i)
    if (const LeafNode* l = tree_.leaf(i)) out.push_back(Member{i, l->credential, l->signature_key});
  return out;
}

}  // namespace mls
