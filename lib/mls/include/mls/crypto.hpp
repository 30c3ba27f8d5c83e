// The cryptographic operations of cipher suite 3 as MLS uses them: labelled key derivation,
// labelled signatures and public-key encryption, hash references and MACs.
#pragma once

#include <mls/hpke.hpp>
#include <mls/messages.hpp>

#include <string_view>

namespace mls {

constexpr size_t kHashSize = 32;       // KDF.Nh and the hash output
constexpr size_t kAeadKeySize = 32;    // AEAD.Nk
constexpr size_t kAeadNonceSize = 12;  // AEAD.Nn
constexpr uint16_t kSignatureSchemeEd25519 = 0x0807;

struct AeadKey {
  SecretBytes key;
  SecretBytes nonce;
};

// Refuses every suite but 0x0003.
Result<void> check_cipher_suite(uint16_t suite);

Bytes hash(ByteView data);
Bytes mac(ByteView key, ByteView data);
// Constant-time comparison of a received MAC with the one computed here.
bool verify_mac(ByteView key, ByteView data, ByteView tag);

SecretBytes kdf_extract(ByteView salt, ByteView ikm);
Result<SecretBytes> kdf_expand(ByteView prk, ByteView info, size_t length);
Result<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context, size_t length);
Result<SecretBytes> derive_secret(ByteView secret, std::string_view label);
Result<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                                       size_t length);

Bytes ref_hash(std::string_view label, ByteView value);
Bytes make_key_package_ref(ByteView encoded_key_package);
Bytes make_proposal_ref(ByteView encoded_authenticated_content);

// An Ed25519 signing key: the 32-byte seed, expanded once into the form the signer needs.
struct SignatureKey {
  SecretBytes expanded;  // seed followed by the public key
  Bytes public_key;
};
Result<SignatureKey> signature_key_from_seed(ByteView seed);
Result<SignatureKey> generate_signature_key();

Result<Bytes> sign_with_label(const SignatureKey& key, std::string_view label, ByteView content);
Result<void> verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature);

// "MLS 1.0 " followed by label.
Bytes mls_label(std::string_view label);
// SignContent for label over the content that write(Writer&) produces, encoded in one buffer that
// is sized before it is written and wiped when released (the content may hold an application
// message's plaintext).
template <class F>
Result<SecretBytes> encode_sign_content(std::string_view label, F&& write) {
  Writer count = Writer::counting();
  write(count);
  if (!count.ok() || count.size() > kMaxVarint) return base::unexpected(Error(ErrorKind::encode_overflow));
  const auto content_size = static_cast<uint32_t>(count.size());
  const Bytes full = mls_label(label);
  return encode_secret([&](Writer& w) {
    w.opaque(full);
    w.varint(content_size);  // the content's vector header, written ahead of it
    write(w);
  });
}
// Signs, or verifies the signature over, an encoded SignContent.
Result<Bytes> sign_encoded(const SignatureKey& key, ByteView sign_content);
Result<void> verify_encoded(ByteView public_key, ByteView sign_content, ByteView signature);

Result<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext);
Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext);

}  // namespace mls
