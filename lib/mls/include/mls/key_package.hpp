// Key packages: creation with fresh init and leaf encryption keys, validation, references.
#pragma once

#include <mls/ratchet_tree.hpp>

namespace mls {

struct KeyPackageOptions {
  Credential credential;
  Lifetime lifetime;
  // The capabilities to advertise; empty lists get version mls10, suite 3 and basic credentials.
  Capabilities capabilities;
  Extensions leaf_extensions;
  Extensions extensions;
};

// A key package with the private halves of its keys.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes encoded;  // the bare KeyPackage encoding the reference is computed over
  Bytes ref;
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;
};

Result<KeyPackageBundle> create_key_package(const SignatureKey& signature_key, const KeyPackageOptions& options);

// Version mls10, suite 3, a leaf node valid for a key package (signature, capabilities,
// lifetime at now when given), the package signature, an init key of the right size that
// differs from the leaf's encryption key, no duplicate extensions.
Result<void> validate_key_package(const KeyPackage& kp, std::optional<uint64_t> now = std::nullopt);

Result<Bytes> key_package_ref(const KeyPackage& kp);

}  // namespace mls
