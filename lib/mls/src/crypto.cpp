/*
 * Provides the primitives of the one supported cipher suite (SHA-256, HMAC, HKDF, Ed25519 and
 * HPKE) and adds the MLS labels that separate their uses. Secret derivations run through
 * expand_with_label and end in kdf_expand; signatures run through sign_encoded and verify_encoded
 * over content encoded beforehand. Errors from the HKDF and Ed25519 calls that report one are
 * wrapped as crypto_failed, while a signature that does not verify is bad_signature.
 */
#include <mls/crypto.hpp>

#include <crypto/crypto.hpp>

#include <string>

namespace mls {

namespace {

// The trailing space belongs to the prefix: "key" becomes "MLS 1.0 key". The labels given to
// ref_hash already carry their prefix and must not pass through here.
Bytes labelled(std::string_view label) {
  std::string full = "MLS 1.0 ";
  full += label;
  return Bytes(full.begin(), full.end());
}

Bytes to_bytes(const crypto::Sha256Digest& d) { return Bytes(d.begin(), d.end()); }

}  // namespace

Result<void> check_cipher_suite(uint16_t suite) {
  if (suite != kCipherSuite3)
    return base::unexpected(Error(ErrorKind::unsupported_cipher_suite, "suite " + std::to_string(suite)));
  return {};
}

Bytes hash(ByteView data) { return to_bytes(crypto::sha256(data)); }

Bytes mac(ByteView key, ByteView data) { return to_bytes(crypto::hmac_sha256(key, data)); }

// The comparison takes constant time, so its duration does not reveal how much of a wrong tag
// matched.
bool verify_mac(ByteView key, ByteView data, ByteView tag) {
  auto m = crypto::hmac_sha256(key, data);
  return base::constant_time_equal(ByteView(m.data(), m.size()), tag);
}

SecretBytes kdf_extract(ByteView salt, ByteView ikm) {
  auto prk = crypto::hkdf_extract(salt, ikm);
  SecretBytes out(ByteView(prk.data(), prk.size()));
  // The digest on the stack is the extracted secret itself, so it is wiped once copied.
  base::secure_wipe(prk.data(), prk.size());
  return out;
}

Result<SecretBytes> kdf_expand(ByteView prk, ByteView info, size_t length) {
  auto r = crypto::hkdf_expand(prk, info, length);
  if (!r) return base::unexpected(base::wrap(ErrorKind::crypto_failed, r.error()));
  return std::move(*r);
}

// The output length, label and context all go into the HKDF info, so changing one of them gives an
// unrelated secret. For 32 bytes, label "key" and no context the info is 00 20, then 0b and the 11
// bytes of "MLS 1.0 key", then 00.
Result<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context, size_t length) {
  // The length is encoded in 16 bits; without this test 65568 would be written as 32.
  if (length > 0xffff) return base::unexpected(Error(ErrorKind::invalid_argument, "derived length over 65535"));
  Writer w;
  w.u16(static_cast<uint16_t>(length));
  w.opaque(labelled(label));
  w.opaque(context);
  if (!w.ok()) return base::unexpected(Error(ErrorKind::encode_overflow));
  return kdf_expand(secret, w.bytes(), length);
}

Result<SecretBytes> derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashSize);
}

// The generation is the context, as four big-endian bytes: 258 becomes 00 00 01 02. Each
// generation thus gets its own output from the same secret and label.
Result<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation, size_t length) {
  uint8_t g[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                  static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return expand_with_label(secret, label, ByteView(g, 4), length);
}

// Label and value are both length-prefixed, so bytes cannot shift from one to the other and give
// the same hash input.
Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  w.opaque(base::as_bytes(label));
  w.opaque(value);
  return hash(w.bytes());
}

Bytes make_key_package_ref(ByteView kp) { return ref_hash("MLS 1.0 KeyPackage Reference", kp); }
Bytes make_proposal_ref(ByteView ac) { return ref_hash("MLS 1.0 Proposal Reference", ac); }

Result<SignatureKey> signature_key_from_seed(ByteView seed) {
  auto kp = crypto::ed25519_from_seed(seed);
  if (!kp) return base::unexpected(base::wrap(ErrorKind::crypto_failed, kp.error()));
  return SignatureKey{std::move(kp->secret_key), Bytes(kp->public_key.begin(), kp->public_key.end())};
}

Result<SignatureKey> generate_signature_key() {
  auto kp = crypto::ed25519_generate();
  if (!kp) return base::unexpected(base::wrap(ErrorKind::crypto_failed, kp.error()));
  return SignatureKey{std::move(kp->secret_key), Bytes(kp->public_key.begin(), kp->public_key.end())};
}

Bytes mls_label(std::string_view label) { return labelled(label); }

Result<Bytes> sign_encoded(const SignatureKey& key, ByteView sign_content) {
  auto sig = crypto::ed25519_sign(key.expanded, sign_content);
  if (!sig) return base::unexpected(base::wrap(ErrorKind::crypto_failed, sig.error()));
  return Bytes(sig->begin(), sig->end());
}

Result<void> verify_encoded(ByteView public_key, ByteView sign_content, ByteView signature) {
  // Sizes are tested first, so the verify call gets a 32-byte key and a 64-byte signature; a wrong
  // size is reported like a wrong signature.
  if (public_key.size() != 32 || signature.size() != 64) return base::unexpected(Error(ErrorKind::bad_signature));
  if (!crypto::ed25519_verify(public_key, sign_content, signature))
    return base::unexpected(Error(ErrorKind::bad_signature));
  return {};
}

Result<Bytes> sign_with_label(const SignatureKey& key, std::string_view label, ByteView content) {
  SecretBytes sc = BASE_TRY(encode_sign_content(label, [&](Writer& w) { w.raw(content); }));
  return sign_encoded(key, sc.view());
}

// Content that cannot be encoded also counts as bad_signature, so callers see one error kind for
// every refusal.
Result<void> verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  auto sc = encode_sign_content(label, [&](Writer& w) { w.raw(content); });
  if (!sc) return base::unexpected(Error(ErrorKind::bad_signature));
  return verify_encoded(public_key, sc->view(), signature);
}

// The HPKE info for both directions. Label and context must be the same bytes on both sides, or
// decryption fails.
static Bytes encrypt_context(std::string_view label, ByteView context) {
  Writer w;
  w.opaque(labelled(label));
  w.opaque(context);
  return w.take();
}

Result<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext) {
  auto s = BASE_TRY(hpke::seal_base(public_key, encrypt_context(label, context), {}, plaintext));
  return HPKECiphertext{std::move(s.enc), std::move(s.ciphertext)};
}

Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext) {
  Bytes pt = BASE_TRY(hpke::open_base(kem_output, private_key, encrypt_context(label, context), {}, ciphertext));
  SecretBytes out{ByteView(pt)};
  // The plaintext arrives in an ordinary buffer, so that buffer is wiped after the copy into
  // SecretBytes.
  base::secure_wipe(pt.data(), pt.size());
  return out;
}

}  // namespace mls
