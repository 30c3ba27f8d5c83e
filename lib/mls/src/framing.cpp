#include <mls/framing.hpp>

#include <crypto/crypto.hpp>

#include <algorithm>

namespace mls {

namespace {

Error fail(ErrorKind k, std::string cause = {}) { return Error(k, std::move(cause)); }

Bytes xor_guard(ByteView nonce, const std::array<uint8_t, 4>& guard) {
  Bytes n(nonce.begin(), nonce.end());
  for (size_t i = 0; i < 4; ++i) n[i] ^= guard[i];
  return n;
}

}  // namespace

void wipe_application_data(FramedContent& content) {
  if (auto* app = std::get_if<ApplicationData>(&content.content)) base::secure_wipe(app->data.data(), app->data.size());
}

namespace {

RatchetType ratchet_for(ContentType t) {
  return t == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

}  // namespace

Result<Bytes> sign_framed_content(const SignatureKey& key, WireFormat wf, const FramedContent& content,
                                  ByteView encoded_context) {
  if (framed_content_tbs_needs_context(content) && encoded_context.empty())
    return base::unexpected(fail(ErrorKind::invalid_argument, "no group context to sign with"));
  // SignContent is written in one pass around the TBS, which holds an application plaintext.
  SecretBytes sc = BASE_TRY(encode_sign_content(
      "FramedContentTBS", [&](Writer& w) { encode_framed_content_tbs(w, wf, content, encoded_context); }));
  return sign_encoded(key, sc.view());
}

Result<void> verify_framed_content(ByteView public_key, WireFormat wf, const FramedContent& content,
                                   ByteView encoded_context, ByteView signature) {
  if (framed_content_tbs_needs_context(content) && encoded_context.empty())
    return base::unexpected(fail(ErrorKind::invalid_argument, "no group context to verify with"));
  auto sc = encode_sign_content(
      "FramedContentTBS", [&](Writer& w) { encode_framed_content_tbs(w, wf, content, encoded_context); });
  if (!sc) return base::unexpected(fail(ErrorKind::invalid_argument, "content cannot be encoded"));
  return verify_encoded(public_key, sc->view(), signature);
}

Result<PrivateMessage> protect_private(EpochKeys& keys, const FramedContent& content, const FramedContentAuthData& auth,
                                       const ProtectOptions& options) {
  if (content.sender.sender_type != SenderType::member)
    return base::unexpected(fail(ErrorKind::invalid_argument, "only members send PrivateMessages"));
  if (content.group_id != keys.group_id || content.epoch != keys.epoch)
    return base::unexpected(fail(ErrorKind::invalid_argument, "content of another group or epoch"));
  ContentType type = content.content_type();
  if (type == ContentType::commit && auth.confirmation_tag.empty())
    return base::unexpected(fail(ErrorKind::invalid_argument, "commit without confirmation tag"));

  // The plaintext is sized before it is written, so no copy of it is left in a superseded buffer.
  SecretBytes plaintext = BASE_TRY(encode_secret([&](Writer& w) {
    encode_content_body(w, content.content);
    encode_auth(w, auth, type);
    w.zeros(options.padding);
  }));

  HashRatchet* ratchet = BASE_TRY(keys.secret_tree.ratchet(content.sender.leaf_index, ratchet_for(type)));
  KeyAndNonce kn = BASE_TRY(ratchet->next());
  std::array<uint8_t, 4> guard{};
  if (options.reuse_guard) {
    guard = *options.reuse_guard;
  } else if (!base::random_fill(guard)) {
    return base::unexpected(fail(ErrorKind::random_failed));
  }

  PrivateMessage m;
  m.group_id = content.group_id;
  m.epoch = content.epoch;
  m.content_type = type;
  m.authenticated_data = content.authenticated_data;
  Bytes aad = private_content_aad(m.group_id, m.epoch, type, m.authenticated_data);
  auto ct = crypto::aead_seal(kn.key.view(), xor_guard(kn.nonce.view(), guard), aad, plaintext.view());
  if (!ct) return base::unexpected(base::wrap(ErrorKind::crypto_failed, ct.error()));
  m.ciphertext = std::move(*ct);

  SenderData sd{content.sender.leaf_index, kn.generation, guard};
  Bytes sd_bytes = BASE_TRY(encode_to_bytes(sd));
  AeadKey sdk = BASE_TRY(sender_data_key_nonce(keys.sender_data_secret.view(), m.ciphertext));
  auto esd = crypto::aead_seal(sdk.key.view(), sdk.nonce.view(), sender_data_aad(m.group_id, m.epoch, type), sd_bytes);
  if (!esd) return base::unexpected(base::wrap(ErrorKind::crypto_failed, esd.error()));
  m.encrypted_sender_data = std::move(*esd);
  return m;
}

Result<AuthenticatedContent> unprotect_private(EpochKeys& keys, const PrivateMessage& m, const RatchetConfig& config) {
  if (m.group_id != keys.group_id) return base::unexpected(fail(ErrorKind::wrong_group));
  if (m.epoch != keys.epoch) return base::unexpected(fail(ErrorKind::invalid_argument, "keys of another epoch"));

  AeadKey sdk = BASE_TRY(sender_data_key_nonce(keys.sender_data_secret.view(), m.ciphertext));
  auto sd_bytes = crypto::aead_open(sdk.key.view(), sdk.nonce.view(),
                                    sender_data_aad(m.group_id, m.epoch, m.content_type), m.encrypted_sender_data);
  if (!sd_bytes) return base::unexpected(fail(ErrorKind::decrypt_failed, "sender data"));
  auto sd = decode_from_bytes<SenderData>(*sd_bytes);
  if (!sd) return base::unexpected(fail(ErrorKind::malformed, "sender data"));
  if (sd->leaf_index >= keys.signature_keys.size() || keys.signature_keys[sd->leaf_index].empty())
    return base::unexpected(fail(ErrorKind::invalid_message, "sender is not a member"));

  HashRatchet* ratchet = BASE_TRY(keys.secret_tree.ratchet(sd->leaf_index, ratchet_for(m.content_type)));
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
  decode_content_body(r, ac.content.content, m.content_type);
  decode_auth(r, ac.auth, m.content_type);
  ByteView padding = r.raw(r.remaining());
  bool ok = r.ok() && std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; });
  base::secure_wipe(pt->data(), pt->size());
  if (!ok) {
    wipe_application_data(ac.content);
    return base::unexpected(fail(ErrorKind::malformed, "content"));
  }

  auto verified = verify_framed_content(keys.signature_keys[sd->leaf_index], WireFormat::private_message, ac.content,
                                        keys.encoded_group_context, ac.auth.signature);
  if (!verified) {
    wipe_application_data(ac.content);  // a refused message's plaintext goes no further
    return base::unexpected(verified.error());
  }
  ratchet->commit(std::move(pending), config);
  return ac;
}

static Bytes membership_input(ByteView tbs, const FramedContentAuthData& auth, ContentType type) {
  Writer w;
  w.raw(tbs);
  encode_auth(w, auth, type);
  return w.take();
}

Result<PublicMessage> protect_public(const SignatureKey& key, ByteView membership_key, ByteView encoded_context,
                                     const FramedContent& content, ByteView confirmation_tag) {
  if (content.content_type() == ContentType::application)
    return base::unexpected(fail(ErrorKind::invalid_argument, "application data is never sent as PublicMessage"));
  PublicMessage pm;
  pm.content = content;
  pm.auth.signature = BASE_TRY(sign_framed_content(key, WireFormat::public_message, content, encoded_context));
  if (content.content_type() == ContentType::commit) pm.auth.confirmation_tag.assign(confirmation_tag.begin(), confirmation_tag.end());
  if (content.sender.sender_type == SenderType::member) {
    SecretBytes tbs = framed_content_tbs(WireFormat::public_message, content, encoded_context);
    pm.membership_tag = mac(membership_key, membership_input(tbs.view(), pm.auth, content.content_type()));
  }
  return pm;
}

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

void EpochKeyRing::advance(EpochKeys next) {
  epochs_.push_back(std::move(next));
  while (epochs_.size() > size_t{max_past_} + 1) epochs_.pop_front();
}

Result<EpochKeys*> EpochKeyRing::find(ByteView group_id, uint64_t epoch) {
  if (epochs_.empty()) return base::unexpected(fail(ErrorKind::invalid_argument, "no epoch keys"));
  EpochKeys& cur = epochs_.back();
  if (!std::equal(group_id.begin(), group_id.end(), cur.group_id.begin(), cur.group_id.end()))
    return base::unexpected(fail(ErrorKind::wrong_group));
  if (epoch > cur.epoch) return base::unexpected(fail(ErrorKind::epoch_ahead));
  for (auto& e : epochs_)
    if (e.epoch == epoch) return &e;
  return base::unexpected(fail(ErrorKind::epoch_unknown));
}

}  // namespace mls
