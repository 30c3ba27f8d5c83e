// The epoch key schedule, the transcript hashes and the Welcome key derivation.
#pragma once

#include <mls/crypto.hpp>

namespace mls {

struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;  // for the next epoch
};

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret), "joiner", GroupContext, Nh)
Result<SecretBytes> derive_joiner_secret(ByteView previous_init_secret, ByteView commit_secret,
                                         ByteView encoded_group_context);
// Everything after the joiner secret; an empty psk_secret stands for the all-zero one.
Result<EpochSecrets> derive_epoch_secrets(SecretBytes joiner_secret, ByteView psk_secret,
                                          ByteView encoded_group_context);
Result<EpochSecrets> derive_epoch_secrets(ByteView previous_init_secret, ByteView commit_secret, ByteView psk_secret,
                                          ByteView encoded_group_context);
// The secrets derived from an epoch secret (a new group's first epoch starts from a random one);
// joiner and welcome secrets stay empty.
Result<EpochSecrets> derive_epoch_secrets_from(ByteView epoch_secret);
// welcome_secret from a joiner secret, for a new member (psk_secret as above).
Result<SecretBytes> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret);

Result<AeadKey> welcome_key_and_nonce(ByteView welcome_secret);

// MLS-Exporter(label, context, length).
Result<SecretBytes> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context, size_t length);

// confirmed_[n] = Hash(interim_[n-1] || ConfirmedTranscriptHashInput)
Bytes next_confirmed_transcript_hash(ByteView interim_previous, WireFormat wf, const FramedContent& commit_content,
                                     ByteView signature);
// interim_[n] = Hash(confirmed_[n] || InterimTranscriptHashInput)
Bytes next_interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

}  // namespace mls
