// Cryptographic primitives: thin wrappers over libsodium, HKDF built on HMAC, and ECDSA P-256
// verification through GnuTLS. Secrets travel in base::SecretBytes or fixed arrays the caller
// wipes; every failure is a value.
#pragma once

#include <base/bytes.hpp>
#include <base/random.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <span>

namespace crypto {

using base::ByteView;
using base::Bytes;
using base::Result;
using base::SecretBytes;

enum class CryptoError {
  init_failed,          // libsodium could not initialise
  bad_key,              // a key of the wrong size or form
  bad_signature,        // a signature that does not verify
  bad_length,           // an input or output length outside what the primitive allows
  low_order_point,      // X25519 gave the all-zero shared secret
  decrypt_failed,       // AEAD authentication failed
  random_failed,        // the random source failed
};
std::string_view error_text(CryptoError e);

// Calls sodium_init once; every function below calls it too, so this is only for early checks.
Result<void, CryptoError> init();

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;

Sha256Digest sha256(ByteView data);
Sha512Digest sha512(ByteView data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  void update(ByteView data);
  Sha256Digest finish();

 private:
  alignas(64) unsigned char state_[128];
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869).
Sha256Digest hkdf_extract(ByteView salt, ByteView ikm);
// length at most 255 * 32.
Result<SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, size_t length);
Result<SecretBytes, CryptoError> hkdf(ByteView salt, ByteView ikm, ByteView info, size_t length);

// Ed25519.
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
struct Ed25519KeyPair {
  Ed25519PublicKey public_key;
  SecretBytes secret_key;  // libsodium's 64-byte form: seed then public key
};
// Derives the key pair from a 32-byte seed.
Result<Ed25519KeyPair, CryptoError> ed25519_from_seed(ByteView seed);
Result<Ed25519KeyPair, CryptoError> ed25519_generate();
Result<Ed25519Signature, CryptoError> ed25519_sign(const SecretBytes& secret_key, ByteView message);
Result<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// X25519.
using X25519PublicKey = std::array<uint8_t, 32>;
struct X25519KeyPair {
  X25519PublicKey public_key;
  SecretBytes secret_key;  // 32 bytes
};
Result<X25519KeyPair, CryptoError> x25519_generate();
Result<X25519KeyPair, CryptoError> x25519_from_secret(ByteView secret);
// Refuses an all-zero shared secret (a low-order peer key).
Result<SecretBytes, CryptoError> x25519(ByteView secret_key, ByteView peer_public_key);

// ChaCha20-Poly1305 IETF: 32-byte key, 12-byte nonce, 16-byte tag appended.
constexpr size_t kAeadKeySize = 32;
constexpr size_t kAeadNonceSize = 12;
constexpr size_t kAeadTagSize = 16;
Result<Bytes, CryptoError> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes, CryptoError> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);
// Seals into a buffer the caller provides, which must be exactly plaintext + 16 bytes long (it may
// be the plaintext's own storage): for formats that put a clear header and the sealed body in one
// buffer without copying the body again.
Result<void, CryptoError> aead_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                         std::span<uint8_t> out);
// Opens into a buffer the caller provides, exactly ciphertext - 16 bytes long; it may start where
// the ciphertext does (opening in place). The tag is checked before anything is written; when it
// does not match, the buffer is zeroed.
Result<void, CryptoError> aead_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                         std::span<uint8_t> out);

// ECDSA P-256 with SHA-256: verifies a DER signature over message with a key given as its
// 91-byte DER SubjectPublicKeyInfo.
Result<void, CryptoError> ecdsa_p256_verify(ByteView spki_der, ByteView message, ByteView der_signature);
// True (no error) when spki_der is the canonical 91-byte DER SubjectPublicKeyInfo of a point on
// P-256: the bytes that point re-encodes to, and nothing else.
Result<void, CryptoError> ecdsa_p256_check_key(ByteView spki_der);

}  // namespace crypto
