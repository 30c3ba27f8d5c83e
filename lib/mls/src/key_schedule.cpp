/*
 * Derives the secrets of an MLS epoch and the transcript hashes that link commits together. The
 * previous init secret and the commit secret give the joiner secret; adding the PSK secret gives
 * an intermediate from which both the welcome secret and the epoch secret come. The epoch secret
 * then fans out into the labelled secrets, among them the init secret that feeds the next epoch.
 */
#include <mls/key_schedule.hpp>

namespace mls {

// The previous init secret is the salt and the commit secret the input; swapping them would give a
// different joiner secret from the other members'.
Result<SecretBytes> derive_joiner_secret(ByteView previous_init_secret, ByteView commit_secret,
                                         ByteView encoded_group_context) {
  SecretBytes prk = kdf_extract(previous_init_secret, commit_secret);
  return expand_with_label(prk.view(), "joiner", encoded_group_context, kHashSize);
}

// Without a PSK, a string of kHashSize zero bytes takes its place, so an empty psk_secret and an
// explicit all-zero one give the same result.
static SecretBytes member_secret(ByteView joiner_secret, ByteView psk_secret) {
  SecretBytes zeros(kHashSize);
  return kdf_extract(joiner_secret, psk_secret.empty() ? zeros.view() : psk_secret);
}

Result<SecretBytes> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  SecretBytes m = member_secret(joiner_secret, psk_secret);
  return derive_secret(m.view(), "welcome");
}

// Starts from a known joiner secret, as a member arriving through a Welcome has it. The overload
// below computes the joiner secret first and then comes here.
Result<EpochSecrets> derive_epoch_secrets(SecretBytes joiner_secret, ByteView psk_secret,
                                          ByteView encoded_group_context) {
  SecretBytes m = member_secret(joiner_secret.view(), psk_secret);
  SecretBytes epoch = BASE_TRY(expand_with_label(m.view(), "epoch", encoded_group_context, kHashSize));
  EpochSecrets s = BASE_TRY(derive_epoch_secrets_from(epoch.view()));
  // The welcome secret comes from m, not from the epoch secret, so the derivation from epoch alone
  // cannot supply it.
  s.welcome_secret = BASE_TRY(derive_secret(m.view(), "welcome"));
  s.joiner_secret = std::move(joiner_secret);
  return s;
}

// Leaves welcome_secret and joiner_secret unset, because neither can be computed from the epoch
// secret.
Result<EpochSecrets> derive_epoch_secrets_from(ByteView epoch) {
  EpochSecrets s;
  s.sender_data_secret = BASE_TRY(derive_secret(epoch, "sender data"));
  s.encryption_secret = BASE_TRY(derive_secret(epoch, "encryption"));
  s.exporter_secret = BASE_TRY(derive_secret(epoch, "exporter"));
  s.external_secret = BASE_TRY(derive_secret(epoch, "external"));
  s.confirmation_key = BASE_TRY(derive_secret(epoch, "confirm"));
  s.membership_key = BASE_TRY(derive_secret(epoch, "membership"));
  s.resumption_psk = BASE_TRY(derive_secret(epoch, "resumption"));
  s.epoch_authenticator = BASE_TRY(derive_secret(epoch, "authentication"));
  s.init_secret = BASE_TRY(derive_secret(epoch, "init"));
  return s;
}

Result<EpochSecrets> derive_epoch_secrets(ByteView previous_init_secret, ByteView commit_secret, ByteView psk_secret,
                                          ByteView encoded_group_context) {
  SecretBytes joiner = BASE_TRY(derive_joiner_secret(previous_init_secret, commit_secret, encoded_group_context));
  return derive_epoch_secrets(std::move(joiner), psk_secret, encoded_group_context);
}

Result<AeadKey> welcome_key_and_nonce(ByteView welcome_secret) {
  AeadKey k;
  k.key = BASE_TRY(expand_with_label(welcome_secret, "key", {}, kAeadKeySize));
  k.nonce = BASE_TRY(expand_with_label(welcome_secret, "nonce", {}, kAeadNonceSize));
  return k;
}

// The label selects an intermediate secret first, and the context enters as its hash, so a context
// of any length adds a fixed-size input.
Result<SecretBytes> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context, size_t length) {
  SecretBytes s = BASE_TRY(derive_secret(exporter_secret, label));
  return expand_with_label(s.view(), "exported", hash(context), length);
}

// Hashes the previous interim hash followed by the new content and its signature. The confirmation
// tag is left out here and enters through the interim hash below.
Bytes next_confirmed_transcript_hash(ByteView interim_previous, WireFormat wf, const FramedContent& content,
                                     ByteView signature) {
  Bytes in(interim_previous.begin(), interim_previous.end());
  Bytes input = confirmed_transcript_hash_input(wf, content, signature);
  in.insert(in.end(), input.begin(), input.end());
  return hash(in);
}

Bytes next_interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  // The confirmed hash goes in without a length prefix, the tag with one.
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return hash(w.bytes());
}

}  // namespace mls
