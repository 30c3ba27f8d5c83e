/*
 * Converts the MLS structures to and from their wire form and builds the byte strings that are
 * signed, hashed or authenticated. An encode and its decode must handle the same fields in the
 * same order, so they have to change together. Errors are not returned: w.fail and r.fail mark the
 * Writer or Reader, and decoding may carry on with meaningless values, so the caller must check
 * that state before using the result. Some signing inputs double as the leading part of the wire
 * form, which keeps signed and sent bytes identical.
 */
#include <mls/messages.hpp>

namespace mls {

namespace {

// The largest ratchet tree the decoder accepts, in nodes (32768 leaves). A blank node takes one
// byte on the wire but a full node slot in memory, so the count is bounded separately.
constexpr size_t kMaxTreeNodes = (size_t{1} << 16) - 1;

template <class T>
void encode_list(Writer& w, const std::vector<T>& v) {
  w.vec([&] {
    for (const T& x : v) encode(w, x);
  });
}

// Replaces what v held. Each element is decoded in place at the back, so after a failure the last
// one may be half filled.
template <class T>
void decode_list(Reader& r, std::vector<T>& v) {
  v.clear();
  r.vec([&](Reader& b) {
    v.emplace_back();
    decode(b, v.back());
    return b.ok();
  });
}

void encode_opaque_list(Writer& w, const std::vector<Bytes>& v) {
  w.vec([&] {
    for (const Bytes& x : v) w.opaque(x);
  });
}

void decode_opaque_list(Reader& r, std::vector<Bytes>& v) {
  v.clear();
  r.vec([&](Reader& b) {
    v.push_back(b.opaque());
    return b.ok();
  });
}

// Returns the cast value even when the byte is out of range, so a caller that branches on the
// result must look at r.ok() first.
ContentType read_content_type(Reader& r) {
  uint8_t t = r.u8();
  if (t < 1 || t > 3) r.fail();
  return static_cast<ContentType>(t);
}

// Everything in a leaf but its signature. The wire encoder and leaf_node_tbs share it, so the
// signature covers exactly the bytes that are sent.
void encode_leaf_body(Writer& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  w.u8(static_cast<uint8_t>(v.leaf_node_source));
  // The source decides which field follows: a lifetime, nothing, or a parent hash. An unknown
  // source marks the writer as failed, since a reader could not tell what comes next.
  switch (v.leaf_node_source) {
    case LeafNodeSource::key_package: encode(w, v.lifetime); break;
    case LeafNodeSource::update: break;
    case LeafNodeSource::commit: w.opaque(v.parent_hash); break;
    default: w.fail();
  }
  encode(w, v.extensions);
}

}  // namespace

void encode_content_body(Writer& w, const Content& c) {
  // The cases follow the order of alternatives in Content, which content_type_of turns into the
  // wire value: index 2, a Commit, is sent as 3.
  switch (c.index()) {
    case 0: w.opaque(std::get<ApplicationData>(c).data); break;
    case 1: encode(w, std::get<Proposal>(c)); break;
    case 2: encode(w, std::get<Commit>(c)); break;
  }
}

// The type byte has been read by the caller, so t selects the alternative here and nothing is read
// to identify it.
void decode_content_body(Reader& r, Content& c, ContentType t) {
  switch (t) {
    case ContentType::application: c = ApplicationData{r.opaque()}; break;
    case ContentType::proposal: {
      Proposal p;
      decode(r, p);
      c = std::move(p);
      break;
    }
    case ContentType::commit: {
      Commit cm;
      decode(r, cm);
      c = std::move(cm);
      break;
    }
    default: r.fail();
  }
}

// Returns the first match. The pointer refers into list, so it lasts only as long as list is alive
// and unchanged.
const Extension* find_extension(const Extensions& list, uint16_t type) {
  for (const auto& e : list)
    if (e.extension_type == type) return &e;
  return nullptr;
}

// Wire values are the variant index plus one, so Add at index 0 is 1 and GroupContextExtensions at
// index 6 is 7. Reordering the alternatives would change the wire format.
uint16_t proposal_type_of(const Proposal& p) { return static_cast<uint16_t>(p.index() + 1); }
ContentType content_type_of(const Content& c) { return static_cast<ContentType>(c.index() + 1); }

void encode(Writer& w, const Extension& v) {
  w.u16(v.extension_type);
  w.opaque(v.extension_data);
}
void decode(Reader& r, Extension& v) {
  v.extension_type = r.u16();
  v.extension_data = r.opaque();
}
void encode(Writer& w, const Extensions& v) { encode_list(w, v); }
void decode(Reader& r, Extensions& v) { decode_list(r, v); }

void encode(Writer& w, const Capabilities& v) {
  encode(w, v.versions);
  encode(w, v.cipher_suites);
  encode(w, v.extensions);
  encode(w, v.proposals);
  encode(w, v.credentials);
}
void decode(Reader& r, Capabilities& v) {
  decode(r, v.versions);
  decode(r, v.cipher_suites);
  decode(r, v.extensions);
  decode(r, v.proposals);
  decode(r, v.credentials);
}

void encode(Writer& w, const Lifetime& v) {
  w.u64(v.not_before);
  w.u64(v.not_after);
}
void decode(Reader& r, Lifetime& v) {
  v.not_before = r.u64();
  v.not_after = r.u64();
}

// Credential types other than basic and x509 mark the writer as failed, matching the decoder,
// which cannot read them.
void encode(Writer& w, const Credential& v) {
  w.u16(v.credential_type);
  switch (v.credential_type) {
    case credential_type::basic: w.opaque(v.identity); break;
    case credential_type::x509: encode_opaque_list(w, v.certificates); break;
    default: w.fail();
  }
}
void decode(Reader& r, Credential& v) {
  v.credential_type = r.u16();
  switch (v.credential_type) {
    case credential_type::basic: v.identity = r.opaque(); break;
    case credential_type::x509: decode_opaque_list(r, v.certificates); break;
    default: r.fail();  // no length framing: an unknown credential type cannot be skipped
  }
}

void encode(Writer& w, const LeafNode& v) {
  encode_leaf_body(w, v);
  w.opaque(v.signature);
}
void decode(Reader& r, LeafNode& v) {
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  decode(r, v.credential);
  decode(r, v.capabilities);
  uint8_t src = r.u8();
  v.leaf_node_source = static_cast<LeafNodeSource>(src);
  // Switches on the raw byte; 1, 2 and 3 have to stay in step with the LeafNodeSource values that
  // encode_leaf_body writes.
  switch (src) {
    case 1: decode(r, v.lifetime); break;
    case 2: break;
    case 3: v.parent_hash = r.opaque(); break;
    default: r.fail();
  }
  decode(r, v.extensions);
  v.signature = r.opaque();
}

void encode(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  encode(w, v.unmerged_leaves);
}
void decode(Reader& r, ParentNode& v) {
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  decode(r, v.unmerged_leaves);
}

// One byte tells the kinds apart: 1 for a leaf, 2 for a parent.
void encode(Writer& w, const Node& v) {
  if (const auto* leaf = std::get_if<LeafNode>(&v)) {
    w.u8(1);
    encode(w, *leaf);
  } else {
    w.u8(2);
    encode(w, std::get<ParentNode>(v));
  }
}
void decode(Reader& r, Node& v) {
  uint8_t t = r.u8();
  if (t == 1) {
    LeafNode leaf;
    decode(r, leaf);
    v = std::move(leaf);
  } else if (t == 2) {
    ParentNode p;
    decode(r, p);
    v = std::move(p);
  } else {
    r.fail();
  }
}

// A blank node is the single byte 0; a filled one is 1 followed by the node. Blanks must be
// written, because a node's place in the list is its place in the tree.
void encode(Writer& w, const RatchetTreeNodes& v) {
  w.vec([&] {
    for (const auto& n : v) {
      w.u8(n ? 1 : 0);
      if (n) encode(w, *n);
    }
  });
}
void decode(Reader& r, RatchetTreeNodes& v) {
  v.clear();
  r.vec([&](Reader& b) {
    // Tested before the slot is added, so 65535 nodes are accepted and the next one stops the
    // decoding.
    if (v.size() >= kMaxTreeNodes) return false;
    // The slot starts out blank and is filled only if a node is present, so a blank still takes up
    // its index.
    v.emplace_back();
    if (b.present()) {
      Node n;
      decode(b, n);
      v.back() = std::move(n);
    }
    return b.ok();
  });
}

void encode(Writer& w, const KeyPackage& v) {
  // Sends the signed bytes unchanged and adds the signature. The decoder below has to follow the
  // field order of key_package_tbs.
  w.raw(key_package_tbs(v));
  w.opaque(v.signature);
}
void decode(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  decode(r, v.leaf_node);
  decode(r, v.extensions);
  v.signature = r.opaque();
}

void encode(Writer& w, const HPKECiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}
void decode(Reader& r, HPKECiphertext& v) {
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
}

void encode(Writer& w, const UpdatePathNode& v) {
  w.opaque(v.encryption_key);
  encode_list(w, v.encrypted_path_secret);
}
void decode(Reader& r, UpdatePathNode& v) {
  v.encryption_key = r.opaque();
  decode_list(r, v.encrypted_path_secret);
}

void encode(Writer& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  encode_list(w, v.nodes);
}
void decode(Reader& r, UpdatePath& v) {
  decode(r, v.leaf_node);
  decode_list(r, v.nodes);
}

void encode(Writer& w, const PreSharedKeyID& v) {
  w.u8(static_cast<uint8_t>(v.psktype));
  // The type decides the middle part: an external PSK has just an id, a resumption PSK has its
  // usage, group and epoch. The nonce follows in both cases.
  switch (v.psktype) {
    case PskType::external: w.opaque(v.psk_id); break;
    case PskType::resumption:
      w.u8(v.usage);
      w.opaque(v.psk_group_id);
      w.u64(v.psk_epoch);
      break;
    default: w.fail();
  }
  w.opaque(v.psk_nonce);
}
void decode(Reader& r, PreSharedKeyID& v) {
  uint8_t t = r.u8();
  v.psktype = static_cast<PskType>(t);
  if (t == 1) {
    v.psk_id = r.opaque();
  } else if (t == 2) {
    v.usage = r.u8();
    v.psk_group_id = r.opaque();
    v.psk_epoch = r.u64();
  } else {
    r.fail();
  }
  v.psk_nonce = r.opaque();
}

void encode(Writer& w, const Add& v) { encode(w, v.key_package); }
void decode(Reader& r, Add& v) { decode(r, v.key_package); }
void encode(Writer& w, const Update& v) { encode(w, v.leaf_node); }
void decode(Reader& r, Update& v) { decode(r, v.leaf_node); }
void encode(Writer& w, const Remove& v) { w.u32(v.removed); }
void decode(Reader& r, Remove& v) { v.removed = r.u32(); }
void encode(Writer& w, const PreSharedKey& v) { encode(w, v.psk); }
void decode(Reader& r, PreSharedKey& v) { decode(r, v.psk); }
void encode(Writer& w, const ReInit& v) {
  w.opaque(v.group_id);
  w.u16(v.version);
  w.u16(v.cipher_suite);
  encode(w, v.extensions);
}
void decode(Reader& r, ReInit& v) {
  v.group_id = r.opaque();
  v.version = r.u16();
  v.cipher_suite = r.u16();
  decode(r, v.extensions);
}
void encode(Writer& w, const ExternalInit& v) { w.opaque(v.kem_output); }
void decode(Reader& r, ExternalInit& v) { v.kem_output = r.opaque(); }
void encode(Writer& w, const GroupContextExtensions& v) { encode(w, v.extensions); }
void decode(Reader& r, GroupContextExtensions& v) { decode(r, v.extensions); }

// The type number comes from the variant's index, so it cannot disagree with the body that
// std::visit writes after it.
void encode(Writer& w, const Proposal& v) {
  w.u16(proposal_type_of(v));
  std::visit([&](const auto& p) { encode(w, p); }, v);
}

template <size_t I>
static void decode_alternative(Reader& r, Proposal& v) {
  std::variant_alternative_t<I, Proposal> p;
  decode(r, p);
  v = std::move(p);
}

void decode(Reader& r, Proposal& v) {
  uint16_t t = r.u16();
  // The template index is the wire value minus one, the reverse of proposal_type_of; for example,
  // value 4 would go with index 3.
  switch (t) {
    case proposal_type::add: decode_alternative<0>(r, v); break;
    case proposal_type::update: decode_alternative<1>(r, v); break;
    case proposal_type::remove: decode_alternative<2>(r, v); break;
    case proposal_type::psk: decode_alternative<3>(r, v); break;
    case proposal_type::reinit: decode_alternative<4>(r, v); break;
    case proposal_type::external_init: decode_alternative<5>(r, v); break;
    case proposal_type::group_context_extensions: decode_alternative<6>(r, v); break;
    default: r.fail();  // no length framing: an unknown proposal type cannot be skipped
  }
}

// The leading byte is 1 for a proposal carried inline and 2 for a reference to one sent earlier,
// which is just opaque bytes.
void encode(Writer& w, const ProposalOrRef& v) {
  if (const auto* p = std::get_if<Proposal>(&v.value)) {
    w.u8(1);
    encode(w, *p);
  } else {
    w.u8(2);
    w.opaque(std::get<Bytes>(v.value));
  }
}
void decode(Reader& r, ProposalOrRef& v) {
  uint8_t t = r.u8();
  if (t == 1) {
    Proposal p;
    decode(r, p);
    v.value = std::move(p);
  } else if (t == 2) {
    v.value = r.opaque();
  } else {
    r.fail();
  }
}

void encode(Writer& w, const Commit& v) {
  encode_list(w, v.proposals);
  w.u8(v.path ? 1 : 0);
  if (v.path) encode(w, *v.path);
}
void decode(Reader& r, Commit& v) {
  decode_list(r, v.proposals);
  // Clears a path left in a reused object, so that an absent path on the wire reads as absent.
  v.path.reset();
  if (r.present()) {
    v.path.emplace();
    decode(r, *v.path);
  }
}

// Member and external senders carry an index; the two new-member kinds have none and end after the
// type byte.
void encode(Writer& w, const Sender& v) {
  w.u8(static_cast<uint8_t>(v.sender_type));
  switch (v.sender_type) {
    case SenderType::member:
    case SenderType::external: w.u32(v.leaf_index); break;
    case SenderType::new_member_proposal:
    case SenderType::new_member_commit: break;
    default: w.fail();
  }
}
void decode(Reader& r, Sender& v) {
  uint8_t t = r.u8();
  v.sender_type = static_cast<SenderType>(t);
  // Set to 0 first, so sender kinds without an index do not keep a stale one.
  v.leaf_index = 0;
  if (t == 1 || t == 2)
    v.leaf_index = r.u32();
  else if (t != 3 && t != 4)
    r.fail();
}

void encode(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  encode(w, v.sender);
  w.opaque(v.authenticated_data);
  w.u8(static_cast<uint8_t>(v.content_type()));
  encode_content_body(w, v.content);
}
void decode(Reader& r, FramedContent& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  decode(r, v.sender);
  v.authenticated_data = r.opaque();
  ContentType t = read_content_type(r);
  // A bad type byte has already failed the reader, so the body is skipped instead of being read
  // under an invalid type.
  if (r.ok()) decode_content_body(r, v.content, t);
}

// Only a commit carries a confirmation tag, and nothing on the wire marks its presence. Both sides
// therefore have to pass in the type of the content that goes with it.
void encode_auth(Writer& w, const FramedContentAuthData& a, ContentType type) {
  w.opaque(a.signature);
  if (type == ContentType::commit) w.opaque(a.confirmation_tag);
}
void decode_auth(Reader& r, FramedContentAuthData& a, ContentType type) {
  a.signature = r.opaque();
  a.confirmation_tag.clear();
  if (type == ContentType::commit) a.confirmation_tag = r.opaque();
}

void encode(Writer& w, const PublicMessage& v) {
  encode(w, v.content);
  encode_auth(w, v.auth, v.content.content_type());
  // The membership tag follows only for member senders. The decoder can apply the same test
  // because the sender is read earlier, as part of the content.
  if (v.content.sender.sender_type == SenderType::member) w.opaque(v.membership_tag);
}
void decode(Reader& r, PublicMessage& v) {
  decode(r, v.content);
  decode_auth(r, v.auth, v.content.content_type());
  v.membership_tag.clear();
  if (v.content.sender.sender_type == SenderType::member) v.membership_tag = r.opaque();
}

void encode(Writer& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.u8(static_cast<uint8_t>(v.content_type));
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}
// The content type is readable without decrypting, but the content itself stays in ciphertext, so
// nothing inside it is checked here.
void decode(Reader& r, PrivateMessage& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.content_type = read_content_type(r);
  v.authenticated_data = r.opaque();
  v.encrypted_sender_data = r.opaque();
  v.ciphertext = r.opaque();
}

void encode(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  encode(w, v.extensions);
}
void decode(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  decode(r, v.extensions);
}

void encode(Writer& w, const GroupInfo& v) {
  // As with a key package, the signed bytes are sent as they are, so the decoder mirrors
  // group_info_tbs.
  w.raw(group_info_tbs(v));
  w.opaque(v.signature);
}
void decode(Reader& r, GroupInfo& v) {
  decode(r, v.group_context);
  decode(r, v.extensions);
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
}

// The path secret is optional and led by a 0 or 1 byte. The decoder reads both secrets with
// opaque_secret instead of into plain Bytes.
void encode(Writer& w, const GroupSecrets& v) {
  w.opaque(v.joiner_secret.view());
  w.u8(v.path_secret ? 1 : 0);
  if (v.path_secret) w.opaque(v.path_secret->view());
  encode_list(w, v.psks);
}
void decode(Reader& r, GroupSecrets& v) {
  v.joiner_secret = r.opaque_secret();
  v.path_secret.reset();
  if (r.present()) v.path_secret = r.opaque_secret();
  decode_list(r, v.psks);
}

void encode(Writer& w, const EncryptedGroupSecrets& v) {
  w.opaque(v.new_member);
  encode(w, v.encrypted_group_secrets);
}
void decode(Reader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.opaque();
  decode(r, v.encrypted_group_secrets);
}

void encode(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  encode_list(w, v.secrets);
  w.opaque(v.encrypted_group_info);
}
void decode(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  decode_list(r, v.secrets);
  v.encrypted_group_info = r.opaque();
}

void encode(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  w.u16(static_cast<uint16_t>(v.wire_format()));
  std::visit([&](const auto& b) { encode(w, b); }, v.body);
}

// Same pattern as decode_alternative, for the message body.
template <size_t I>
static void decode_body(Reader& r, MlsMessageBody& v) {
  std::variant_alternative_t<I, MlsMessageBody> b;
  decode(r, b);
  v = std::move(b);
}

void decode(Reader& r, MlsMessage& v) {
  v.version = r.u16();
  uint16_t wf = r.u16();
  // Wire formats 1 to 5 map to body alternatives 0 to 4. The version read above is stored but not
  // checked here, so that is left to the caller.
  switch (wf) {
    case 1: decode_body<0>(r, v.body); break;
    case 2: decode_body<1>(r, v.body); break;
    case 3: decode_body<2>(r, v.body); break;
    case 4: decode_body<3>(r, v.body); break;
    case 5: decode_body<4>(r, v.body); break;
    default: r.fail();
  }
}

void encode(Writer& w, const SenderData& v) {
  w.u32(v.leaf_index);
  w.u32(v.generation);
  // The reuse guard has a fixed size and so is written without a length prefix.
  w.raw(v.reuse_guard);
}
void decode(Reader& r, SenderData& v) {
  v.leaf_index = r.u32();
  v.generation = r.u32();
  ByteView g = r.raw(4);
  // A short read yields fewer bytes, and copying is skipped so that reuse_guard is not partly
  // overwritten.
  if (g.size() == 4) std::copy(g.begin(), g.end(), v.reuse_guard.begin());
}

// Has the wire format in front and no membership tag, unlike PublicMessage.
void encode(Writer& w, const AuthenticatedContent& v) {
  w.u16(static_cast<uint16_t>(v.wire_format));
  encode(w, v.content);
  encode_auth(w, v.auth, v.content.content_type());
}
void decode(Reader& r, AuthenticatedContent& v) {
  uint16_t wf = r.u16();
  // Reading goes on after this failure, so wire_format may hold a value outside the enum until the
  // caller rejects the result.
  if (wf < 1 || wf > 5) r.fail();
  v.wire_format = static_cast<WireFormat>(wf);
  decode(r, v.content);
  decode_auth(r, v.auth, v.content.content_type());
}

// For update and commit leaves the signature also covers the group and position, so such a leaf
// cannot be moved to another group or index. For a key_package leaf both arguments are ignored.
Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index) {
  Writer w;
  encode_leaf_body(w, leaf);
  if (leaf.leaf_node_source == LeafNodeSource::update || leaf.leaf_node_source == LeafNodeSource::commit) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

Bytes key_package_tbs(const KeyPackage& v) {
  Writer w;
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  encode(w, v.leaf_node);
  encode(w, v.extensions);
  return w.take();
}

Bytes group_info_tbs(const GroupInfo& v) {
  Writer w;
  encode(w, v.group_context);
  encode(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
  return w.take();
}

// Members and joiners by external commit sign over the group context; external senders and
// new-member proposals sign without it.
bool framed_content_tbs_needs_context(const FramedContent& content) {
  auto st = content.sender.sender_type;
  return st == SenderType::member || st == SenderType::new_member_commit;
}

void encode_framed_content_tbs(Writer& w, WireFormat wf, const FramedContent& content, ByteView encoded_context) {
  w.u16(kProtocolVersionMls10);
  w.u16(static_cast<uint16_t>(wf));
  encode(w, content);
  // The context is already encoded, so it is appended raw; a length prefix would change the signed
  // bytes.
  if (framed_content_tbs_needs_context(content)) w.raw(encoded_context);
}

// An empty result means failure: either a context was needed and none was given, or encoding
// failed. Callers must check for it before signing or verifying.
SecretBytes framed_content_tbs(WireFormat wf, const FramedContent& content, ByteView encoded_context) {
  if (framed_content_tbs_needs_context(content) && encoded_context.empty()) return {};
  // Goes through encode_secret because the content can be application data that is later sent
  // encrypted.
  auto tbs = encode_secret([&](Writer& w) { encode_framed_content_tbs(w, wf, content, encoded_context); });
  return tbs ? std::move(*tbs) : SecretBytes{};
}

// Takes the signature but not the confirmation tag, and writes no protocol version, unlike the
// signing input above.
Bytes confirmed_transcript_hash_input(WireFormat wf, const FramedContent& content, ByteView signature) {
  Writer w;
  w.u16(static_cast<uint16_t>(wf));
  encode(w, content);
  w.opaque(signature);
  return w.take();
}

// Repeats the fields that a PrivateMessage sends in the clear, in the same order, so changing one
// of them in transit makes decryption fail.
Bytes private_content_aad(ByteView group_id, uint64_t epoch, ContentType type, ByteView authenticated_data) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(type));
  w.opaque(authenticated_data);
  return w.take();
}

// Leaves out authenticated_data, which is bound by private_content_aad when the content itself is
// decrypted.
Bytes sender_data_aad(ByteView group_id, uint64_t epoch, ContentType type) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(type));
  return w.take();
}

}  // namespace mls
