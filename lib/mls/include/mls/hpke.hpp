// HPKE (RFC 9180) base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305:
// the one HPKE configuration of cipher suite 3.
#pragma once

#include <mls/error.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>

#include <cstdint>
#include <optional>

namespace mls::hpke {

using base::ByteView;
using base::Bytes;
using base::SecretBytes;

constexpr size_t kNsk = 32;     // private key
constexpr size_t kNpk = 32;     // public key and encapsulated key
constexpr size_t kNh = 32;      // KDF output
constexpr size_t kNk = 32;      // AEAD key
constexpr size_t kNn = 12;      // AEAD nonce

struct KeyPair {
  SecretBytes private_key;  // the raw X25519 scalar
  Bytes public_key;
};

// DeriveKeyPair: a key pair from input keying material, deterministically.
Result<KeyPair> derive_key_pair(ByteView ikm);
Result<KeyPair> generate_key_pair();
// The public key of a private key.
Result<Bytes> public_key_of(ByteView private_key);

// An encryption context after SetupBaseS or SetupBaseR; seq counts the messages sealed or opened.
struct Context {
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
  uint64_t seq = 0;

  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  Result<Bytes> open(ByteView aad, ByteView ciphertext);
};

struct SenderSetup {
  Bytes enc;
  Context context;
  SecretBytes shared_secret;
};

// SetupBaseS. ephemeral_ikm fixes the ephemeral key (known-answer tests); without it the
// ephemeral key is random.
Result<SenderSetup> setup_base_s(ByteView recipient_public_key, ByteView info,
                                 std::optional<ByteView> ephemeral_ikm = std::nullopt);
Result<Context> setup_base_r(ByteView enc, ByteView recipient_private_key, ByteView info);

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
// Single-shot SealBase and OpenBase.
Result<Sealed> seal_base(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext);
Result<Bytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView info, ByteView aad,
                        ByteView ciphertext);

}  // namespace mls::hpke
