/*
 * Checks that a signed MLS bootstrap binding verifies, that altered ones are refused with the
 * right error kind, and that a key pair cannot sign for another identity. The helpers build
 * unsigned bindings that are consistent in themselves, and each test then breaks one property. The
 * exact error matters, since it shows which check refused the binding.
 */
#include <korvane/identity/bindings.hpp>

#include <korvane/protocol/device_id.hpp>

#include <gtest/gtest.h>

namespace {

using namespace korvane;
using namespace korvane::identity;
using mls_bootstrap_wire::MlsBootstrapBinding;

constexpr uint64_t kNow = 1'700'000'000'000;

MlsBootstrapBinding binding_with_credential(Bytes credential, const std::array<uint8_t, 32>& mls_key) {
  MlsBootstrapBinding b;
  b.credential = std::move(credential);
  b.mls_signature_public_key = mls_key;
  b.key_package = Bytes(100, 0x33);
  // The hash is computed from the package just set, so a test that wants a hash failure has to
  // alter one of them afterwards.
  b.key_package_hash = crypto::sha256(b.key_package);
  b.issued_at_ms = kNow;
  // One hour after issue, in milliseconds.
  b.expires_at_ms = kNow + 3'600'000;
  return b;
}

MlsBootstrapBinding binding_for(const IdentityKeyPair& kp) {
  mls_bootstrap_wire::MlsCredential c;
  c.device_id = kp.device_id();
  c.device_identity_public_key = kp.public_key();
  c.mls_signature_public_key = crypto::ed25519_generate().value().public_key;
  // The credential and the binding carry the same MLS key, leaving the signature as the one thing
  // still to be added.
  return binding_with_credential(mls_bootstrap_wire::encode_credential(c).value(), c.mls_signature_public_key);
}

// A credential naming key_of's key with the identifier of id_of, written field by field (the
// credential encoder itself refuses such a credential).
Bytes mismatched_credential(const IdentityKeyPair& key_of, const IdentityKeyPair& id_of, const std::array<uint8_t, 32>& mls) {
  const std::string text = protocol::device_id_text(id_of.device_id());
  // The text length is written as a single byte, so the identifier text must be short enough to
  // fit. Each 0x20 further down is the length, 32, of the key after it.
  Bytes out = {0x08, 0x01, 0x12, uint8_t(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), {0x1a, 0x20});
  out.insert(out.end(), key_of.public_key().begin(), key_of.public_key().end());
  out.insert(out.end(), {0x22, 0x20});
  out.insert(out.end(), mls.begin(), mls.end());
  return out;
}

TEST(BootstrapBinding, SignedBindingVerifiesAndAlterationsDoNot) {
  auto kp = generate_secret().value();
  auto b = binding_for(kp);
  ASSERT_TRUE(sign_binding(kp, b).has_value());
  EXPECT_TRUE(verify_binding(b).has_value());
  // Each alteration starts from a fresh copy of the signed binding, so the errors do not mix.
  auto sig = b;
  sig.signature[0] ^= 1;
  EXPECT_EQ(verify_binding(sig).error(), IdentityError::InvalidBootstrapSignature);
  auto later = b;
  later.expires_at_ms -= 1;  // still valid, but not what was signed
  EXPECT_EQ(verify_binding(later).error(), IdentityError::InvalidBootstrapSignature);
  auto hash = b;
  hash.key_package_hash[0] ^= 1;
  // The old signature is still attached, yet the error names the binding and not the signature.
  EXPECT_EQ(verify_binding(hash).error(), IdentityError::InvalidBootstrapBinding);
  auto junk = b;
  junk.credential = {1, 2, 3};
  EXPECT_EQ(verify_binding(junk).error(), IdentityError::InvalidBootstrapBinding);
}

TEST(BootstrapBinding, ForeignKeyOrIdentifierIsAMismatch) {
  auto kp = generate_secret().value();
  auto other = generate_secret().value();
  auto b = binding_for(kp);
  const auto before = b.signature;
  // The credential in b names kp, so another pair may not sign it even though the binding itself
  // is well formed.
  EXPECT_EQ(sign_binding(other, b).error(), IdentityError::IdentityMismatch);
  EXPECT_EQ(b.signature, before);  // left unchanged

  // A credential whose identifier is not its key's: refused as a mismatch before any signature check.
  auto mls = crypto::ed25519_generate().value().public_key;
  auto bad = binding_with_credential(mismatched_credential(kp, other, mls), mls);
  EXPECT_EQ(verify_binding(bad).error(), IdentityError::IdentityMismatch);
  // Here the signer does own the public key in the credential; the foreign identifier alone is
  // enough for the refusal.
  EXPECT_EQ(sign_binding(kp, bad).error(), IdentityError::IdentityMismatch);
}

}  // namespace
