/*
 * Signs, encrypts and authenticates MLS messages and undoes this on receipt, using the keys of one
 * epoch. Sending a PrivateMessage takes a ratchet key, seals the content, then seals the sender
 * data under a key drawn from the finished ciphertext. Receiving opens the sender data first,
 * which names the ratchet and generation for the content, and commits the ratchet only once the
 * signature has verified. Both directions move ratchets inside the EpochKeys passed in. A
 * PublicMessage stays readable and gets a signature and, from members, a membership tag.
 * EpochKeyRing holds the keys of the current epoch and a limited number of past ones.
 */
#include <mls/framing.hpp>

#include <crypto/crypto.hpp>

#include <algorithm>

namespace mls {

namespace {

Error fail(ErrorKind k, std::string cause = {}) { return Error(k, std::move(cause)); }

// Changes the first four bytes only, so the nonce must have at least four. The guard keeps nonces
// apart if a sender whose state was rolled back uses a generation twice.
Bytes xor_guard(ByteView nonce, const std::array<uint8_t, 4>& guard) {
  Bytes n(nonce.begin(), nonce.end());
  for (size_t i = 0; i < 4; ++i) n[i] ^= guard[i];
  return n;
}

}  // namespace

// Overwrites the bytes in place and leaves the length as it is; proposals and commits are not
// touched.
void wipe_application_data(FramedContent& content) {
  if (auto* app = std::get_if<ApplicationData>(&content.content)) base::secure_wipe(app->data.data(), app->data.size());
}

namespace {

// Proposals and commits share the handshake ratchet and so draw from one run of generations.
RatchetType ratchet_for(ContentType t) {
  return t == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

}  // namespace

// The wire format is part of the signed bytes, so a signature made for a PublicMessage does not
// verify in a PrivateMessage.
Result<Bytes> sign_framed_content(const SignatureKey& key, WireFormat wf, const FramedContent& content,
                                  ByteView encoded_context) {
  // A content whose signature must cover the group context is refused without one, rather than
  // signed with nothing tying it to the group's state.
  if (framed_content_tbs_needs_context(content) && encoded_context.empty())
    return base::unexpected(fail(ErrorKind::invalid_argument, "no group context to sign with"));
  // SignContent is written in one pass around the TBS, which holds an application plaintext.
  SecretBytes sc = BASE_TRY(encode_sign_content(
      "FramedContentTBS", [&](Writer& w) { encode_framed_content_tbs(w, wf, content, encoded_context); }));
  return sign_encoded(key, sc.view());
}

// Rebuilds the signed bytes from the arguments, so wire format, content and context must equal the
// signer's. A missing context or an encoding failure is invalid_argument, which keeps it apart
// from a wrong signature.
Result<void> verify_framed_content(ByteView public_key, WireFormat wf, const FramedContent& content,
                                   ByteView encoded_context, ByteView signature) {
  if (framed_content_tbs_needs_context(content) && encoded_context.empty())
    return base::unexpected(fail(ErrorKind::invalid_argument, "no group context to verify with"));
  auto sc = encode_sign_content(
      "FramedContentTBS", [&](Writer& w) { encode_framed_content_tbs(w, wf, content, encoded_context); });
  if (!sc) return base::unexpected(fail(ErrorKind::invalid_argument, "content cannot be encoded"));
  return verify_encoded(public_key, sc->view(), signature);
}

namespace {

// What protecting one content takes beyond the plaintext: the key and nonce of the sender's next
// generation with the reuse guard applied, the content AAD and the encoded sender data.
struct Protection {
  ContentType type = ContentType::application;
  // Without the AEAD tag; a ciphertext buffer needs kAeadTagSize bytes more.
  size_t plaintext_size = 0;
  AeadKey content_key;
  Bytes content_aad;
  // Still in the clear here; seal_sender_data encrypts it.
  Bytes sender_data;
};

// The plaintext: content body, auth and padding.
void write_private_plaintext(Writer& w, const FramedContent& content, const FramedContentAuthData& auth,
                             const ProtectOptions& options) {
  // unprotect_private reads in this same order. Padding has no length field: whatever follows the
  // auth data is padding. The function runs once to count and once to write, and both runs must
  // give the same size.
  encode_content_body(w, content.content);
  encode_auth(w, auth, content.content_type());
  w.zeros(options.padding);
}

// Checks the content and takes the next key of the sender's ratchet; the plaintext is sized
// first, so a content that cannot be encoded leaves the ratchet where it was.
Result<Protection> prepare_protection(EpochKeys& keys, const FramedContent& content, const FramedContentAuthData& auth,
                                      const ProtectOptions& options) {
  if (content.sender.sender_type != SenderType::member)
    return base::unexpected(fail(ErrorKind::invalid_argument, "only members send PrivateMessages"));
  // The ratchets belong to one epoch of one group, so other content must not use up their keys.
  if (content.group_id != keys.group_id || content.epoch != keys.epoch)
    return base::unexpected(fail(ErrorKind::invalid_argument, "content of another group or epoch"));
  Protection p;
  p.type = content.content_type();
  if (p.type == ContentType::commit && auth.confirmation_tag.empty())
    return base::unexpected(fail(ErrorKind::invalid_argument, "commit without confirmation tag"));
  // A counting writer gives the size without putting the plaintext in memory.
  Writer count = Writer::counting();
  write_private_plaintext(count, content, auth, options);
  // The ciphertext's length, tag included, must fit a varint. Subtracting the tag from the limit
  // avoids a sum that could wrap.
  if (!count.ok() || count.size() > kMaxVarint - crypto::kAeadTagSize)
    return base::unexpected(fail(ErrorKind::encode_overflow));
  p.plaintext_size = count.size();

  HashRatchet* ratchet = BASE_TRY(keys.secret_tree.ratchet(content.sender.leaf_index, ratchet_for(p.type)));
  // From here on the generation is spent, even if a later step fails. The receiver then sees a
  // gap, but no key is used for two messages.
  KeyAndNonce kn = BASE_TRY(ratchet->next());
  std::array<uint8_t, 4> guard{};
  // A guard supplied by the caller is used as it is; otherwise a fresh random one is drawn.
  if (options.reuse_guard) {
    guard = *options.reuse_guard;
  } else if (!base::random_fill(guard)) {
    return base::unexpected(fail(ErrorKind::random_failed));
  }
  p.content_key.key = std::move(kn.key);
  Bytes nonce = xor_guard(kn.nonce.view(), guard);
  p.content_key.nonce = SecretBytes(ByteView(nonce));
  // This ordinary buffer held the content nonce, so it is wiped after the copy.
  base::secure_wipe(nonce.data(), nonce.size());
  p.content_aad = private_content_aad(content.group_id, content.epoch, p.type, content.authenticated_data);
  // The receiver learns leaf, generation and guard only from here, and needs all three to find the
  // key and rebuild the nonce.
  p.sender_data = BASE_TRY(encode_to_bytes(SenderData{content.sender.leaf_index, kn.generation, guard}));
  return p;
}

// Writes the plaintext into ciphertext (plaintext size plus tag) and encrypts it there, so the
// plaintext never has a buffer of its own; on failure the buffer is wiped.
Result<void> seal_content(const Protection& p, const FramedContent& content, const FramedContentAuthData& auth,
                          const ProtectOptions& options, std::span<uint8_t> ciphertext) {
  // The writer gets only the plaintext's share of the buffer, so it cannot run into the space for
  // the tag.
  Writer w = Writer::into(ciphertext.first(p.plaintext_size));
  write_private_plaintext(w, content, auth, options);
  if (!w.ok() || w.size() != p.plaintext_size) {
    // Part of the plaintext may already be in the caller's buffer.
    base::secure_wipe(ciphertext.data(), ciphertext.size());
    return base::unexpected(fail(ErrorKind::encode_overflow));
  }
  // Input and output start at the same address: the ciphertext replaces the plaintext and the tag
  // follows it.
  auto sealed = crypto::aead_seal_into(p.content_key.key.view(), p.content_key.nonce.view(), p.content_aad,
                                       ByteView(ciphertext.data(), p.plaintext_size), ciphertext);
  if (!sealed) {
    base::secure_wipe(ciphertext.data(), ciphertext.size());
    return base::unexpected(base::wrap(ErrorKind::crypto_failed, sealed.error()));
  }
  return {};
}

// Encrypts the sender data under the key drawn from the ciphertext's sample.
Result<void> seal_sender_data(EpochKeys& keys, const Protection& p, const FramedContent& content,
                              ByteView ciphertext, std::span<uint8_t> out) {
  // The key depends on the ciphertext, so seal_content must have finished; sealing the content
  // again would make this result unusable. out must hold the sender data plus the tag.
  AeadKey sdk = BASE_TRY(sender_data_key_nonce(keys.sender_data_secret.view(), ciphertext));
  auto esd = crypto::aead_seal_into(sdk.key.view(), sdk.nonce.view(),
                                    sender_data_aad(content.group_id, content.epoch, p.type), p.sender_data, out);
  if (!esd) return base::unexpected(base::wrap(ErrorKind::crypto_failed, esd.error()));
  return {};
}

}  // namespace

Result<PrivateMessage> protect_private(EpochKeys& keys, const FramedContent& content, const FramedContentAuthData& auth,
                                       const ProtectOptions& options) {
  Protection p = BASE_TRY(prepare_protection(keys, content, auth, options));
  PrivateMessage m;
  m.group_id = content.group_id;
  m.epoch = content.epoch;
  m.content_type = p.type;
  m.authenticated_data = content.authenticated_data;
  // Both buffers get their final size before sealing, because the sealing functions write into a
  // span and cannot grow it.
  m.ciphertext.resize(p.plaintext_size + crypto::kAeadTagSize);
  BASE_TRY(seal_content(p, content, auth, options, m.ciphertext));
  m.encrypted_sender_data.resize(p.sender_data.size() + crypto::kAeadTagSize);
  BASE_TRY(seal_sender_data(keys, p, content, m.ciphertext, m.encrypted_sender_data));
  return m;
}

// Builds the encoded message in a single buffer: one pass measures the offsets, a second writes
// the framing, and the two encrypted parts are then filled in.
Result<Bytes> protect_private_encoded(EpochKeys& keys, const FramedContent& content, const FramedContentAuthData& auth,
                                      const ProtectOptions& options) {
  Protection p = BASE_TRY(prepare_protection(keys, content, auth, options));
  const size_t esd_size = p.sender_data.size() + crypto::kAeadTagSize;
  const size_t ct_size = p.plaintext_size + crypto::kAeadTagSize;
  // The MLSMessage around the PrivateMessage, with room for the encrypted sender data and the
  // ciphertext, which are sealed in place: the same bytes as encoding the PrivateMessage.
  auto header = [&](Writer& w) {
    w.u16(kProtocolVersionMls10);
    w.u16(static_cast<uint16_t>(WireFormat::private_message));
    w.opaque(content.group_id);
    w.u64(content.epoch);
    w.u8(static_cast<uint8_t>(p.type));
    w.opaque(content.authenticated_data);
    // The header ends with the length of the encrypted sender data, so the offset right after it
    // is where those bytes belong.
    w.varint(static_cast<uint32_t>(esd_size));
  };
  Writer count = Writer::counting();
  header(count);
  const size_t esd_at = count.size();
  count.zeros(esd_size);
  count.varint(static_cast<uint32_t>(ct_size));
  // With a 16-byte group id, no authenticated data, 28 bytes of encrypted sender data and a
  // 100-byte ciphertext, the header takes 32 bytes. esd_at is then 32, and ct_at is 32 + 28 + 2 =
  // 62.
  const size_t ct_at = count.size();
  if (!count.ok()) return base::unexpected(fail(ErrorKind::encode_overflow));
  Bytes out(ct_at + ct_size);
  Writer w = Writer::into(std::span<uint8_t>(out.data(), ct_at));
  header(w);
  // Holds the place of the encrypted sender data, which can be computed only after the content is
  // sealed.
  w.zeros(esd_size);
  w.varint(static_cast<uint32_t>(ct_size));
  // The framing must end exactly at ct_at, or the sealed parts would not sit where their length
  // fields say.
  if (!w.ok() || w.size() != ct_at) return base::unexpected(fail(ErrorKind::encode_overflow));
  std::span<uint8_t> ct(out.data() + ct_at, ct_size);
  BASE_TRY(seal_content(p, content, auth, options, ct));
  BASE_TRY(seal_sender_data(keys, p, content, ct, std::span<uint8_t>(out.data() + esd_at, esd_size)));
  return out;
}

Result<AuthenticatedContent> unprotect_private(EpochKeys& keys, const PrivateMessage& m, const RatchetConfig& config) {
  if (m.group_id != keys.group_id) return base::unexpected(fail(ErrorKind::wrong_group));
  // The caller chooses the keys by epoch, for example with EpochKeyRing::find, so a mismatch is a
  // calling error and not a fault of the message.
  if (m.epoch != keys.epoch) return base::unexpected(fail(ErrorKind::invalid_argument, "keys of another epoch"));

  AeadKey sdk = BASE_TRY(sender_data_key_nonce(keys.sender_data_secret.view(), m.ciphertext));
  auto sd_bytes = crypto::aead_open(sdk.key.view(), sdk.nonce.view(),
                                    sender_data_aad(m.group_id, m.epoch, m.content_type), m.encrypted_sender_data);
  if (!sd_bytes) return base::unexpected(fail(ErrorKind::decrypt_failed, "sender data"));
  auto sd = decode_from_bytes<SenderData>(*sd_bytes);
  if (!sd) return base::unexpected(fail(ErrorKind::malformed, "sender data"));
  // Every member can derive the sender data key, so the index may be any number. It is tested
  // before it selects a key; an empty entry is treated as a leaf without a member.
  if (sd->leaf_index >= keys.signature_keys.size() || keys.signature_keys[sd->leaf_index].empty())
    return base::unexpected(fail(ErrorKind::invalid_message, "sender is not a member"));

  HashRatchet* ratchet = BASE_TRY(keys.secret_tree.ratchet(sd->leaf_index, ratchet_for(m.content_type)));
  // The pending key stays outside the ratchet until commit() at the end, so each early return
  // below leaves the generation usable for the genuine message.
  HashRatchet::Pending pending = BASE_TRY(ratchet->prepare(sd->generation, config));

  Bytes aad = private_content_aad(m.group_id, m.epoch, m.content_type, m.authenticated_data);
  auto pt = crypto::aead_open(pending.key.key.view(), xor_guard(pending.key.nonce.view(), sd->reuse_guard), aad,
                              m.ciphertext);
  if (!pt) return base::unexpected(fail(ErrorKind::decrypt_failed, "content"));

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::private_message;
  ac.content.group_id = m.group_id;
  ac.content.epoch = m.epoch;
  ac.content.sender = Sender{SenderType::member, sd->leaf_index};
  ac.content.authenticated_data = m.authenticated_data;
  Reader r(*pt);
  // The type comes from the unencrypted header, but it is also in the AAD, so a changed type would
  // already have failed decryption.
  decode_content_body(r, ac.content.content, m.content_type);
  decode_auth(r, ac.auth, m.content_type);
  // All that is left must be zero; other bytes make the message malformed instead of being
  // silently dropped.
  ByteView padding = r.raw(r.remaining());
  bool ok = r.ok() && std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; });
  // Wiped before the result is examined, so success and failure both clear the decrypted buffer.
  base::secure_wipe(pt->data(), pt->size());
  if (!ok) {
    // Decoding may have copied application data before a later field or the padding failed.
    wipe_application_data(ac.content);
    return base::unexpected(fail(ErrorKind::malformed, "content"));
  }

  // Decryption shows only that some member made the message, since members can derive one
  // another's ratchets. The signature ties it to the leaf named in the sender data.
  auto verified = verify_framed_content(keys.signature_keys[sd->leaf_index], WireFormat::private_message, ac.content,
                                        keys.encoded_group_context, ac.auth.signature);
  if (!verified) {
    wipe_application_data(ac.content);  // a refused message's plaintext goes no further
    return base::unexpected(verified.error());
  }
  ratchet->commit(std::move(pending), config);
  return ac;
}

// The tag covers the signed bytes and the auth data, so signature and confirmation tag must be in
// place before it is computed.
static Bytes membership_input(ByteView tbs, const FramedContentAuthData& auth, ContentType type) {
  Writer w;
  w.raw(tbs);
  encode_auth(w, auth, type);
  return w.take();
}

Result<PublicMessage> protect_public(const SignatureKey& key, ByteView membership_key, ByteView encoded_context,
                                     const FramedContent& content, ByteView confirmation_tag) {
  // The content of a PublicMessage is not encrypted.
  if (content.content_type() == ContentType::application)
    return base::unexpected(fail(ErrorKind::invalid_argument, "application data is never sent as PublicMessage"));
  PublicMessage pm;
  pm.content = content;
  pm.auth.signature = BASE_TRY(sign_framed_content(key, WireFormat::public_message, content, encoded_context));
  // Added after signing: the signature does not cover the confirmation tag, but the membership tag
  // below does.
  if (content.content_type() == ContentType::commit) pm.auth.confirmation_tag.assign(confirmation_tag.begin(), confirmation_tag.end());
  // The membership key is a secret of the group's members, so messages from other sender types
  // leave without a tag.
  if (content.sender.sender_type == SenderType::member) {
    SecretBytes tbs = framed_content_tbs(WireFormat::public_message, content, encoded_context);
    pm.membership_tag = mac(membership_key, membership_input(tbs.view(), pm.auth, content.content_type()));
  }
  return pm;
}

// The caller supplies the public key that belongs to the sender; nothing here looks it up. For
// members the membership tag is tested first, and a wrong one gives invalid_message instead of
// bad_signature.
Result<AuthenticatedContent> verify_public(const PublicMessage& pm, ByteView membership_key, ByteView encoded_context,
                                           ByteView signature_public_key) {
  SecretBytes tbs = framed_content_tbs(WireFormat::public_message, pm.content, encoded_context);
  if (pm.content.sender.sender_type == SenderType::member &&
      !verify_mac(membership_key, membership_input(tbs.view(), pm.auth, pm.content.content_type()), pm.membership_tag))
    return base::unexpected(fail(ErrorKind::invalid_message, "membership tag"));
  BASE_TRY(verify_framed_content(signature_public_key, WireFormat::public_message, pm.content, encoded_context,
                                 pm.auth.signature));
  return AuthenticatedContent{WireFormat::public_message, pm.content, pm.auth};
}

// Epochs must be added in ascending order, because find() takes the last one as current. The
// oldest are dropped until the current one and max_past_ others remain: with max_past_ 2, adding
// epoch 8 to 5, 6 and 7 drops 5. Pointers from find() to a dropped epoch become invalid.
void EpochKeyRing::advance(EpochKeys next) {
  epochs_.push_back(std::move(next));
  while (epochs_.size() > size_t{max_past_} + 1) epochs_.pop_front();
}

Result<EpochKeys*> EpochKeyRing::find(ByteView group_id, uint64_t epoch) {
  if (epochs_.empty()) return base::unexpected(fail(ErrorKind::invalid_argument, "no epoch keys"));
  EpochKeys& cur = epochs_.back();
  // Only the newest entry's group id is compared, so one ring must serve a single group.
  if (!std::equal(group_id.begin(), group_id.end(), cur.group_id.begin(), cur.group_id.end()))
    return base::unexpected(fail(ErrorKind::wrong_group));
  // With epochs 5, 6 and 7 held, 8 is epoch_ahead and 4 is epoch_unknown; error_class maps these
  // to ahead and stale.
  if (epoch > cur.epoch) return base::unexpected(fail(ErrorKind::epoch_ahead));
  for (auto& e : epochs_)
    if (e.epoch == epoch) return &e;
  return base::unexpected(fail(ErrorKind::epoch_unknown));
}

}  // namespace mls
