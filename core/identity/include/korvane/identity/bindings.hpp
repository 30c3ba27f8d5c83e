// Signatures that tie wire structures to the device's identity key: the MLS bootstrap binding
// (self-certifying: it names the key that signed it) and the pairing identity binding.
#pragma once

#include <korvane/identity/identity.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>
#include <korvane/protocol/pairing_wire.hpp>

namespace korvane::identity {

// Fills binding.signature; the binding's credential must name this key pair.
Result<void, IdentityError> sign_binding(const IdentityKeyPair& key_pair, mls_bootstrap_wire::MlsBootstrapBinding& binding);
Result<void, IdentityError> verify_binding(const mls_bootstrap_wire::MlsBootstrapBinding& binding);

// Under "korvane/pairing/identity/v1"; the binding, its bootstrap binding and the credential in it
// must all name the same device and key.
Result<void, IdentityError> sign_identity_binding(const IdentityKeyPair& key_pair,
                                                  pairing_wire::PairingIdentityBinding& binding);
Result<void, IdentityError> verify_identity_binding(const pairing_wire::PairingIdentityBinding& binding);

}  // namespace korvane::identity
