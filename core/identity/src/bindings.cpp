/*
 * Signs and checks two nested structures with the device's Ed25519 key. The inner bootstrap
 * binding carries a credential, and its signature is checked against the key in that credential.
 * The outer pairing binding holds the encoded inner one and is signed under a label. Both outer
 * functions first go through consistent_binding, which verifies the inner signature, so the inner
 * binding has to be signed and encoded before the outer one can be signed. The signing functions
 * write the signature as their last step, so a failure leaves the binding unchanged.
 */
#include <korvane/identity/bindings.hpp>

#include <crypto/crypto.hpp>

namespace korvane::identity {

using mls_bootstrap_wire::MlsBootstrapBinding;
using pairing_wire::PairingIdentityBinding;
using mls_bootstrap_wire::binding_signing_payload;
using mls_bootstrap_wire::decode_binding;
using mls_bootstrap_wire::decode_credential;
using pairing_wire::encode_identity_binding;

namespace {

// Signed as a prefix followed by a zero byte, which keeps a pairing signature from matching the
// same bytes signed for another purpose. Changing it invalidates existing signatures.
constexpr std::string_view kIdentityLabel = "korvane/pairing/identity/v1";

// A credential that does not decode is an invalid binding, except when what is wrong with it is
// that its device identifier is not the one of its key: that is a mismatch.
IdentityError credential_failure(mls_bootstrap_wire::MlsBootstrapError e) {
  return e == mls_bootstrap_wire::MlsBootstrapError::IdentityMismatch ? IdentityError::IdentityMismatch
                                                                      : IdentityError::InvalidBootstrapBinding;
}

}  // namespace

base::Result<void, IdentityError> sign_binding(const IdentityKeyPair& kp, MlsBootstrapBinding& binding) {
  auto cred = decode_credential(binding.credential);
  if (!cred) return base::unexpected(credential_failure(cred.error()));
  // Without this check the signature would be made by one key while the credential names another,
  // and verify_binding would reject it.
  if (cred->device_identity_public_key != kp.public_key()) return base::unexpected(IdentityError::IdentityMismatch);
  if (device_id_for_key(cred->device_identity_public_key) != cred->device_id)
    return base::unexpected(IdentityError::IdentityMismatch);
  // Computed here while the signature field still holds its old value, and in verify_binding with
  // the new one; the two agree only as long as the payload does not depend on that field.
  auto payload = binding_signing_payload(binding);
  if (!payload) return base::unexpected(IdentityError::InvalidBootstrapBinding);
  binding.signature = kp.sign_raw(*payload);
  return {};
}

// The key comes from the binding itself, so success proves that the holder of that key signed it,
// not that it is the device the caller expects. The caller has to compare the identity, as
// consistent_binding does.
base::Result<void, IdentityError> verify_binding(const MlsBootstrapBinding& binding) {
  auto cred = decode_credential(binding.credential);
  if (!cred) return base::unexpected(credential_failure(cred.error()));
  if (device_id_for_key(cred->device_identity_public_key) != cred->device_id)
    return base::unexpected(IdentityError::IdentityMismatch);
  // Runs before the signature check because a signature under a key outside the main subgroup
  // would not prove that someone holds its secret.
  if (!is_valid_public_key(cred->device_identity_public_key)) return base::unexpected(IdentityError::InvalidPublicKey);
  auto payload = binding_signing_payload(binding);
  if (!payload) return base::unexpected(IdentityError::InvalidBootstrapBinding);
  if (!crypto::ed25519_verify(cred->device_identity_public_key, *payload, binding.signature))
    return base::unexpected(IdentityError::InvalidBootstrapSignature);
  return {};
}

namespace {

// Shared by signing and checking: the binding, its bootstrap binding and the credential inside
// must all name the same device and key.
base::Result<base::Bytes, IdentityError> consistent_binding(const PairingIdentityBinding& b) {
  // Encoding comes first, so a binding that cannot be encoded reports InvalidIdentityBinding even
  // if its inner binding is bad too.
  auto unsigned_bytes = encode_identity_binding(b);
  if (!unsigned_bytes) return base::unexpected(IdentityError::InvalidIdentityBinding);
  auto mls = decode_binding(b.mls_bootstrap_binding);
  if (!mls) return base::unexpected(IdentityError::InvalidBootstrapBinding);
  // Applies when signing as well: an inner binding that is still unsigned stops the outer
  // signature here, with the inner error passed on.
  BASE_TRY(verify_binding(*mls));
  auto cred = decode_credential(mls->credential);
  if (!cred) return base::unexpected(IdentityError::InvalidBootstrapBinding);
  // The inner binding may be genuine yet belong to another device; this comparison stops it from
  // being wrapped in an outer binding that names someone else.
  if (cred->device_id != b.device_id || cred->device_identity_public_key != b.identity_public_key)
    return base::unexpected(IdentityError::IdentityMismatch);
  return std::move(unsigned_bytes).value();
}

}  // namespace

base::Result<void, IdentityError> sign_identity_binding(const IdentityKeyPair& kp, PairingIdentityBinding& b) {
  BASE_TRY(consistent_binding(b));
  // The check above shows that the binding agrees with itself; this one shows that it describes
  // the key pair about to sign.
  if (b.identity_public_key != kp.public_key() || b.device_id != kp.device_id())
    return base::unexpected(IdentityError::IdentityMismatch);
  auto bytes = encode_identity_binding(b);
  if (!bytes) return base::unexpected(IdentityError::InvalidIdentityBinding);
  b.signature = sign_with_label(kp, kIdentityLabel, *bytes);
  return {};
}

base::Result<void, IdentityError> verify_identity_binding(const PairingIdentityBinding& b) {
  BASE_TRY(consistent_binding(b));
  if (!is_valid_public_key(b.identity_public_key)) return base::unexpected(IdentityError::InvalidPublicKey);
  auto bytes = encode_identity_binding(b);
  if (!bytes) return base::unexpected(IdentityError::InvalidIdentityBinding);
  // Covers the outer fields, which the inner signature does not. The label must be the one used in
  // signing, or a correct signature fails here.
  if (!verify_with_label(b.identity_public_key, kIdentityLabel, *bytes, b.signature))
    return base::unexpected(IdentityError::InvalidIdentityBindingSignature);
  return {};
}

}  // namespace korvane::identity

