// The device's own MLS bootstrap material inside its MLS state: the signature key pair, the
// credential that ties it to the device identity, and a pool of key packages, each with a binding
// signed by the identity key. The pool is topped up to 4 unissued records (at most 64 in all);
// pairings take unissued bindings; expired records go with their key packages.
#pragma once

#include <korvane/identity/identity.hpp>
#include <korvane/mls/checkpoint.hpp>
#include <korvane/protocol/mls_bootstrap_wire.hpp>

#include <base/bytes.hpp>
#include <mls/key_store.hpp>

#include <vector>

namespace korvane::mls_state {

struct BootstrapRecord {
  mls_bootstrap_wire::MlsBootstrapBinding binding;
  base::Bytes key_package_ref;
  bool issued = false;
};

// Everything MLS that the device keeps: the key store (signature key, key packages, groups) and
// the bootstrap metadata beside it.
struct MlsState {
  ::mls::KeyStore store;
  base::Bytes signature_public_key;  // 32 bytes
  base::Bytes credential;            // an encoded MlsCredentialV1
  std::vector<BootstrapRecord> records;
  // The stored chain this state was last exported as; the store's changed keys are what the
  // next delta holds.
  Chain chain;

  size_t unissued() const;
};

}  // namespace korvane::mls_state

namespace korvane::mls_bootstrap {

using mls_state::MlsState;
using Binding = mls_bootstrap_wire::MlsBootstrapBinding;

inline constexpr size_t kMaxRecords = 64;
inline constexpr size_t kUnissuedTarget = 4;
inline constexpr uint64_t kBindingLifetimeMs = 604800000;

// The failure numbers of the persistence and bootstrap steps, as the worker reports them.
enum class Failure : uint8_t {
  KeyGeneration = 0,
  InvalidKey = 2,         // a signature key of the wrong size, a credential that does not encode
  KeyPackage = 3,         // building a key package or binding failed, or it failed its own check
  IdentityMismatch = 4,   // the state or credential names another identity
  KeyStore = 5,           // a storage request or the key store failed
  InvalidState = 6,       // invalid stored state, or an export limit exceeded
  NoKeyPackage = 7,       // no unissued binding, even after topping up
};
std::string_view error_text(Failure f);

template <class T>
using Result = base::Result<T, Failure>;

Result<MlsState> create_state(const identity::IdentityKeyPair& identity, uint64_t now_ms);
Result<void> top_up_key_packages(MlsState& state, const identity::IdentityKeyPair& identity, uint64_t now_ms);
// Marks the first unissued record issued and answers its binding; prunes and tops up around it.
Result<Binding> take_binding(MlsState& state, const identity::IdentityKeyPair& identity, uint64_t now_ms);
Result<void> prune_expired(MlsState& state, uint64_t now_ms);

// Whether a binding (this device's or a peer's) and its key package are valid at now_ms. The
// failure value says which check failed: 4 the binding, its window, encoding or signature; 2 its
// credential; 6 a key package that does not decode completely; 3 a key package that does not
// match the binding or fails its validation.
base::Result<void, uint8_t> verify_binding(const Binding& binding, uint64_t now_ms);

}  // namespace korvane::mls_bootstrap
