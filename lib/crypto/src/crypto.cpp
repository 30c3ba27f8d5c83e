// Thin wrappers over libsodium, HKDF over HMAC-SHA256, and ECDSA P-256 verification through
// GnuTLS. Every size is checked before a pointer reaches a C library.
#include <crypto/crypto.hpp>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <mutex>

namespace crypto {

std::string_view error_text(CryptoError e) {
  switch (e) {
    case CryptoError::init_failed: return "cryptographic library initialisation failed";
    case CryptoError::bad_key: return "invalid key";
    case CryptoError::bad_signature: return "signature verification failed";
    case CryptoError::bad_length: return "invalid length";
    case CryptoError::low_order_point: return "low-order public key";
    case CryptoError::decrypt_failed: return "decryption failed";
    case CryptoError::random_failed: return "secure random generation failed";
  }
  return "unknown cryptographic error";
}

namespace {

// libsodium declares its pointer arguments non-null even when the length is zero, and an empty
// span's data() may be null.
const uint8_t* ptr(ByteView b) {
  static const uint8_t kNothing = 0;
  return b.empty() ? &kNothing : b.data();
}

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// libsodium's primitives used below (hashes, HMAC, signatures, scalar multiplication, AEAD)
// work without sodium_init; it only selects faster implementations. Functions that return a
// Result still report a failed initialisation; the digest functions simply proceed.
void ensure_init() { (void)sodium_ready(); }

static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256 state storage too small");

crypto_hash_sha256_state* sha_state(unsigned char* storage) {
  return reinterpret_cast<crypto_hash_sha256_state*>(storage);
}

}  // namespace

Result<void, CryptoError> init() {
  if (!sodium_ready()) return base::unexpected(CryptoError::init_failed);
  return {};
}

Sha256Digest sha256(ByteView data) {
  ensure_init();
  Sha256Digest out;
  crypto_hash_sha256(out.data(), ptr(data), data.size());
  return out;
}

Sha512Digest sha512(ByteView data) {
  ensure_init();
  Sha512Digest out;
  crypto_hash_sha512(out.data(), ptr(data), data.size());
  return out;
}

Sha256::Sha256() {
  ensure_init();
  crypto_hash_sha256_init(sha_state(state_));
}

void Sha256::update(ByteView data) { crypto_hash_sha256_update(sha_state(state_), ptr(data), data.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  crypto_hash_sha256_final(sha_state(state_), out.data());
  // The state is spent; start over so a reused object hashes afresh.
  crypto_hash_sha256_init(sha_state(state_));
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  ensure_init();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, ptr(key), key.size());
  crypto_auth_hmacsha256_update(&st, ptr(data), data.size());
  Sha256Digest out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Sha256Digest hkdf_extract(ByteView salt, ByteView ikm) {
  // An absent salt is HashLen zero bytes; HMAC pads an empty key to the same block.
  return hmac_sha256(salt, ikm);
}

Result<SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, size_t length) {
  constexpr size_t kHashLen = crypto_auth_hmacsha256_BYTES;
  if (length > 255 * kHashLen) return base::unexpected(CryptoError::bad_length);
  if (prk.size() < kHashLen) return base::unexpected(CryptoError::bad_key);
  ensure_init();
  SecretBytes out(length);
  unsigned char t[kHashLen];
  size_t t_len = 0;
  size_t done = 0;
  for (unsigned counter = 1; done < length; ++counter) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, ptr(prk), prk.size());
    crypto_auth_hmacsha256_update(&st, t, t_len);
    crypto_auth_hmacsha256_update(&st, ptr(info), info.size());
    const unsigned char c = static_cast<unsigned char>(counter);
    crypto_auth_hmacsha256_update(&st, &c, 1);
    crypto_auth_hmacsha256_final(&st, t);
    sodium_memzero(&st, sizeof st);
    t_len = kHashLen;
    const size_t take = std::min(kHashLen, length - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  sodium_memzero(t, sizeof t);
  return out;
}

Result<SecretBytes, CryptoError> hkdf(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  Sha256Digest prk = hkdf_extract(salt, ikm);
  auto out = hkdf_expand(prk, info, length);
  sodium_memzero(prk.data(), prk.size());
  return out;
}

// ---- Ed25519 ----

Result<Ed25519KeyPair, CryptoError> ed25519_from_seed(ByteView seed) {
  if (seed.size() != crypto_sign_SEEDBYTES) return base::unexpected(CryptoError::bad_key);
  if (!sodium_ready()) return base::unexpected(CryptoError::init_failed);
  Ed25519KeyPair kp{{}, SecretBytes(crypto_sign_SECRETKEYBYTES)};
  crypto_sign_seed_keypair(kp.public_key.data(), kp.secret_key.data(), ptr(seed));
  return kp;
}

Result<Ed25519KeyPair, CryptoError> ed25519_generate() {
  SecretBytes seed(crypto_sign_SEEDBYTES);
  if (!base::random_fill(seed.span())) return base::unexpected(CryptoError::random_failed);
  return ed25519_from_seed(seed.view());
}

Result<Ed25519Signature, CryptoError> ed25519_sign(const SecretBytes& secret_key, ByteView message) {
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) return base::unexpected(CryptoError::bad_key);
  if (!sodium_ready()) return base::unexpected(CryptoError::init_failed);
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, ptr(message), message.size(), secret_key.data());
  return sig;
}

Result<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES) return base::unexpected(CryptoError::bad_key);
  if (signature.size() != crypto_sign_BYTES) return base::unexpected(CryptoError::bad_signature);
  if (!sodium_ready()) return base::unexpected(CryptoError::init_failed);
  if (crypto_sign_verify_detached(ptr(signature), ptr(message), message.size(), ptr(public_key)) != 0)
    return base::unexpected(CryptoError::bad_signature);
  return {};
}

// ---- X25519 ----

Result<X25519KeyPair, CryptoError> x25519_from_secret(ByteView secret) {
  if (secret.size() != crypto_scalarmult_SCALARBYTES) return base::unexpected(CryptoError::bad_key);
  if (!sodium_ready()) return base::unexpected(CryptoError::init_failed);
  X25519KeyPair kp{{}, SecretBytes(secret)};
  if (crypto_scalarmult_base(kp.public_key.data(), kp.secret_key.data()) != 0)
    return base::unexpected(CryptoError::bad_key);
  return kp;
}

Result<X25519KeyPair, CryptoError> x25519_generate() {
  SecretBytes secret(crypto_scalarmult_SCALARBYTES);
  if (!base::random_fill(secret.span())) return base::unexpected(CryptoError::random_failed);
  return x25519_from_secret(secret.view());
}

Result<SecretBytes, CryptoError> x25519(ByteView secret_key, ByteView peer_public_key) {
  if (secret_key.size() != crypto_scalarmult_SCALARBYTES || peer_public_key.size() != crypto_scalarmult_BYTES)
    return base::unexpected(CryptoError::bad_key);
  if (!sodium_ready()) return base::unexpected(CryptoError::init_failed);
  SecretBytes shared(crypto_scalarmult_BYTES);
  const int rc = crypto_scalarmult(shared.data(), ptr(secret_key), ptr(peer_public_key));
  // libsodium reports the all-zero result itself; check it here too so the refusal does not
  // depend on the library version.
  if (rc != 0 || sodium_is_zero(shared.data(), shared.size()))
    return base::unexpected(CryptoError::low_order_point);
  return shared;
}

// ---- ChaCha20-Poly1305 IETF ----

static_assert(kAeadKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kAeadNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kAeadTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);

Result<Bytes, CryptoError> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (key.size() != kAeadKeySize) return base::unexpected(CryptoError::bad_key);
  if (nonce.size() != kAeadNonceSize) return base::unexpected(CryptoError::bad_length);
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return base::unexpected(CryptoError::bad_length);
  if (!sodium_ready()) return base::unexpected(CryptoError::init_failed);
  Bytes out(plaintext.size() + kAeadTagSize);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, ptr(plaintext), plaintext.size(), ptr(aad),
                                            aad.size(), nullptr, ptr(nonce), ptr(key));
  out.resize(out_len);
  return out;
}

Result<void, CryptoError> aead_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                         std::span<uint8_t> out) {
  if (key.size() != kAeadKeySize) return base::unexpected(CryptoError::bad_key);
  if (nonce.size() != kAeadNonceSize) return base::unexpected(CryptoError::bad_length);
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX || out.size() != plaintext.size() + kAeadTagSize)
    return base::unexpected(CryptoError::bad_length);
  if (!sodium_ready()) return base::unexpected(CryptoError::init_failed);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, ptr(plaintext), plaintext.size(), ptr(aad),
                                            aad.size(), nullptr, ptr(nonce), ptr(key));
  return {};
}

Result<void, CryptoError> aead_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                         std::span<uint8_t> out) {
  if (key.size() != kAeadKeySize) return base::unexpected(CryptoError::bad_key);
  if (nonce.size() != kAeadNonceSize) return base::unexpected(CryptoError::bad_length);
  if (ciphertext.size() < kAeadTagSize || out.size() != ciphertext.size() - kAeadTagSize)
    return base::unexpected(CryptoError::bad_length);
  if (!sodium_ready()) return base::unexpected(CryptoError::init_failed);
  uint8_t nothing = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.empty() ? &nothing : out.data(), nullptr, nullptr, ptr(ciphertext),
                                                ciphertext.size(), ptr(aad), aad.size(), ptr(nonce), ptr(key)) != 0) {
    if (!out.empty()) sodium_memzero(out.data(), out.size());
    return base::unexpected(CryptoError::decrypt_failed);
  }
  return {};
}

Result<Bytes, CryptoError> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  Bytes out(ciphertext.size() >= kAeadTagSize ? ciphertext.size() - kAeadTagSize : 0);
  BASE_TRY(aead_open_into(key, nonce, aad, ciphertext, out));
  return out;
}

// ---- ECDSA P-256 ----

namespace {

// An uncompressed P-256 point in a SubjectPublicKeyInfo is always this long: this fixed DER
// header (SEQUENCE, the id-ecPublicKey and prime256v1 identifiers, a BIT STRING with no unused
// bits), then 0x04 and the two coordinates.
constexpr size_t kP256SpkiSize = 91;
constexpr uint8_t kP256SpkiHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                       0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

struct PubkeyGuard {
  gnutls_pubkey_t key = nullptr;
  ~PubkeyGuard() {
    if (key) gnutls_pubkey_deinit(key);
  }
};

gnutls_datum_t datum(ByteView b) {
  // GnuTLS takes non-const pointers but does not write through them when verifying.
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// One INTEGER of an ECDSA signature in DER: short-form length, positive, minimal, at most 33
// bytes (a 256-bit value plus the sign byte).
bool der_integer(ByteView b, size_t& pos) {
  if (pos + 2 > b.size() || b[pos] != 0x02) return false;
  const size_t len = b[pos + 1];
  pos += 2;
  if (len == 0 || len > 33 || pos + len > b.size()) return false;
  if (b[pos] & 0x80) return false;
  if (len > 1 && b[pos] == 0x00 && !(b[pos + 1] & 0x80)) return false;
  pos += len;
  return true;
}

// GnuTLS reads the signature with a BER parser, which also takes long-form lengths and padded
// integers. Those would give one signature many byte strings, so only the DER form passes.
bool strict_der_signature(ByteView b) {
  if (b.size() < 8 || b[0] != 0x30 || b[1] >= 0x80 || b[1] != b.size() - 2) return false;
  size_t pos = 2;
  return der_integer(b, pos) && der_integer(b, pos) && pos == b.size();
}

}  // namespace

namespace {

// Imports a 91-byte P-256 SubjectPublicKeyInfo in its one DER form.
// GnuTLS's BER reader would also take other bytes for the same key (it ignores the BIT STRING's
// unused-bits count, for one), so the header is compared exactly and GnuTLS reads the point.
Result<void, CryptoError> import_p256(ByteView spki_der, PubkeyGuard& g) {
  if (spki_der.size() != kP256SpkiSize ||
      !std::equal(std::begin(kP256SpkiHeader), std::end(kP256SpkiHeader), spki_der.begin()))
    return base::unexpected(CryptoError::bad_key);
  if (gnutls_pubkey_init(&g.key) < 0) return base::unexpected(CryptoError::init_failed);
  gnutls_datum_t spki = datum(spki_der);
  if (gnutls_pubkey_import(g.key, &spki, GNUTLS_X509_FMT_DER) < 0) return base::unexpected(CryptoError::bad_key);
  unsigned bits = 0;
  if (gnutls_pubkey_get_pk_algorithm(g.key, &bits) != GNUTLS_PK_ECDSA) return base::unexpected(CryptoError::bad_key);
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{}, y{};
  if (gnutls_pubkey_export_ecc_raw2(g.key, &curve, &x, &y, 0) < 0) return base::unexpected(CryptoError::bad_key);
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (curve != GNUTLS_ECC_CURVE_SECP256R1) return base::unexpected(CryptoError::bad_key);
  return {};
}

}  // namespace

Result<void, CryptoError> ecdsa_p256_check_key(ByteView spki_der) {
  PubkeyGuard g;
  BASE_TRY(import_p256(spki_der, g));
  // Verification alone only fails later for a point off the curve; a stored key is checked
  // without a signature, so the point (coordinates below p, on the curve) is tested here.
  if (gnutls_pubkey_verify_params(g.key) < 0) return base::unexpected(CryptoError::bad_key);
  return {};
}

Result<void, CryptoError> ecdsa_p256_verify(ByteView spki_der, ByteView message, ByteView der_signature) {
  if (spki_der.size() != kP256SpkiSize ||
      !std::equal(std::begin(kP256SpkiHeader), std::end(kP256SpkiHeader), spki_der.begin()))
    return base::unexpected(CryptoError::bad_key);
  if (!strict_der_signature(der_signature)) return base::unexpected(CryptoError::bad_signature);
  if (message.size() > UINT32_MAX) return base::unexpected(CryptoError::bad_length);

  PubkeyGuard g;
  BASE_TRY(import_p256(spki_der, g));

  gnutls_datum_t msg = datum(message);
  gnutls_datum_t sig = datum(der_signature);
  if (gnutls_pubkey_verify_data2(g.key, GNUTLS_SIGN_ECDSA_SHA256, 0, &msg, &sig) < 0)
    return base::unexpected(CryptoError::bad_signature);
  return {};
}

}  // namespace crypto
