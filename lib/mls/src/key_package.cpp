/*
 * Builds, checks and names MLS key packages. Creation signs from the inside out: the leaf node
 * first, then the package around it, and last come the encoding and the reference computed over
 * it. Validation runs the cheap structural checks before the leaf and signature checks.
 */
#include <mls/key_package.hpp>

#include <set>

namespace mls {

Result<KeyPackageBundle> create_key_package(const SignatureKey& sig, const KeyPackageOptions& o) {
  KeyPackageBundle b;
  // Two separate pairs are needed: validate_key_package rejects a package whose init key equals
  // its leaf encryption key.
  hpke::KeyPair init = BASE_TRY(hpke::generate_key_pair());
  hpke::KeyPair enc = BASE_TRY(hpke::generate_key_pair());
  LeafNode& leaf = b.key_package.leaf_node;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = sig.public_key;
  leaf.credential = o.credential;
  leaf.capabilities = o.capabilities;
  // Empty capability lists are filled with the defaults before signing, since the leaf signature
  // covers them.
  if (leaf.capabilities.versions.empty()) leaf.capabilities.versions = {kProtocolVersionMls10};
  if (leaf.capabilities.cipher_suites.empty()) leaf.capabilities.cipher_suites = {kCipherSuite3};
  if (leaf.capabilities.credentials.empty()) leaf.capabilities.credentials = {credential_type::basic};
  leaf.leaf_node_source = LeafNodeSource::key_package;
  leaf.lifetime = o.lifetime;
  leaf.extensions = o.leaf_extensions;
  // A key_package leaf is not yet tied to a group, so the group id is empty and the index 0;
  // leaf_node_tbs leaves both out for this source.
  BASE_TRY(sign_leaf_node(leaf, sig, {}, 0));
  b.key_package.init_key = init.public_key;
  b.key_package.extensions = o.extensions;
  // The signature covers the fields set above, so changing one of them after this point
  // invalidates it.
  b.key_package.signature = BASE_TRY(sign_with_label(sig, "KeyPackageTBS", key_package_tbs(b.key_package)));
  b.encoded = BASE_TRY(encode_to_bytes(b.key_package));
  b.ref = make_key_package_ref(b.encoded);
  b.init_private_key = std::move(init.private_key);
  b.encryption_private_key = std::move(enc.private_key);
  return b;
}

Result<void> validate_key_package(const KeyPackage& kp, std::optional<uint64_t> now) {
  auto bad = [](const char* why) { return base::unexpected(Error(ErrorKind::invalid_key_package, why)); };
  if (kp.version != kProtocolVersionMls10) return bad("protocol version");
  if (auto r = check_cipher_suite(kp.cipher_suite); !r) return base::unexpected(r.error());
  if (kp.init_key.size() != hpke::kNpk) return bad("init key size");
  if (kp.init_key == kp.leaf_node.encryption_key) return bad("init key equals the leaf encryption key");
  std::set<uint16_t> seen;
  for (const auto& e : kp.extensions)
    if (!seen.insert(e.extension_type).second) return bad("duplicate extension");
  LeafCheck check;
  // A leaf made for an update or commit must not pass as one from a key package.
  check.source = LeafNodeSource::key_package;
  check.now = now;
  // Leaf errors are rewrapped so that callers see invalid_key_package, with the original message
  // kept.
  if (auto r = validate_leaf_node(kp.leaf_node, check); !r)
    return base::unexpected(Error(ErrorKind::invalid_key_package, r.error().message()));
  if (!verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature))
    return bad("signature does not verify");
  return {};
}

Result<Bytes> key_package_ref(const KeyPackage& kp) {
  Bytes encoded = BASE_TRY(encode_to_bytes(kp));
  return make_key_package_ref(encoded);
}

}  // namespace mls
