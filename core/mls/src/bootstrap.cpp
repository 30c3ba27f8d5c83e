/*
 * Keeps the device's pool of MLS key packages, each wrapped in a binding signed by the device
 * identity. A new state gets one signature key and a credential naming the identity, and the pool
 * is then filled. Handing out a binding drops expired records first, marks one record issued and
 * refills the pool when few unissued ones remain. The key store and the record list change
 * together in memory, and nothing here writes them to storage. Each new binding passes the same
 * check that can judge any other binding.
 */
#include <korvane/mls/bootstrap.hpp>

#include <korvane/identity/bindings.hpp>

#include <crypto/crypto.hpp>
#include <mls/codec.hpp>
#include <mls/key_package.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvane::mls_state {

// Issued records stay in the list until they are removed, so they count towards kMaxRecords but
// not here.
size_t MlsState::unissued() const {
  return size_t(std::count_if(records.begin(), records.end(), [](const BootstrapRecord& r) { return !r.issued; }));
}

}  // namespace korvane::mls_state

namespace korvane::mls_bootstrap {

namespace wire = mls_bootstrap_wire;

std::string_view error_text(Failure f) {
  switch (f) {
    case Failure::KeyGeneration: return "MLS signature key generation failed";
    case Failure::InvalidKey: return "invalid MLS signature key or credential";
    case Failure::KeyPackage: return "MLS key package or binding failed";
    case Failure::IdentityMismatch: return "MLS state names another device identity";
    case Failure::KeyStore: return "MLS key store failed";
    case Failure::InvalidState: return "invalid stored MLS state";
    case Failure::NoKeyPackage: return "no MLS key package available";
  }
  // Reached by a value outside the enumerators, since a Failure can also be made by casting a
  // plain number.
  return "MLS bootstrap failure";
}

Result<MlsState> create_state(const identity::IdentityKeyPair& identity, uint64_t now_ms) {
  MlsState state;
  auto key = ::mls::generate_signature_key();
  if (!key) return base::unexpected(Failure::KeyGeneration);
  // The key is copied into a fixed 32-byte credential field below, so any other length is refused
  // first.
  if (key->public_key.size() != 32) return base::unexpected(Failure::InvalidKey);
  ::mls::store_signature_key(state.store, key->expanded.view().first(32), *key);
  state.signature_public_key = key->public_key;
  wire::MlsCredential credential;
  credential.device_identity_public_key = identity.public_key();
  std::copy(key->public_key.begin(), key->public_key.end(), credential.mls_signature_public_key.begin());
  credential.device_id = identity::device_id_for_key(identity.public_key());
  auto encoded = wire::encode_credential(credential);
  if (!encoded) return base::unexpected(Failure::InvalidKey);
  state.credential = std::move(*encoded);
  state.records.reserve(kMaxRecords);
  if (auto t = top_up_key_packages(state, identity, now_ms); !t) return base::unexpected(t.error());
  return state;
}

// Adds one key package per round until enough are unissued or the list is full. A full list is a
// success even with nothing unissued, so callers that need a package must still look for one. On
// an error the records of earlier rounds remain.
Result<void> top_up_key_packages(MlsState& state, const identity::IdentityKeyPair& identity, uint64_t now_ms) {
  for (;;) {
    if (state.unissued() >= kUnissuedTarget || state.records.size() >= kMaxRecords) return {};
    // Keeps now_ms + kBindingLifetimeMs from wrapping around in the lifetime and expiry below.
    if (now_ms > std::numeric_limits<uint64_t>::max() - kBindingLifetimeMs) return base::unexpected(Failure::KeyPackage);
    if (state.signature_public_key.size() != 32) return base::unexpected(Failure::InvalidKey);
    auto key = ::mls::load_signature_key(state.store, state.signature_public_key);
    if (!key || !*key) return base::unexpected(Failure::KeyPackage);
    ::mls::KeyPackageOptions options;
    options.credential.identity = state.credential;
    uint64_t seconds = now_ms / 1000;
    // Backdates the start by an hour without going below zero: at 10000 seconds it is 6400, at
    // 3000 it is 0.
    options.lifetime.not_before = seconds > 3600 ? seconds - 3600 : 0;
    options.lifetime.not_after = (now_ms + kBindingLifetimeMs) / 1000;
    auto bundle = ::mls::create_key_package(**key, options);
    if (!bundle) return base::unexpected(Failure::KeyPackage);
    if (!::mls::store_key_package(state.store, *bundle)) return base::unexpected(Failure::KeyPackage);

    Binding binding;
    binding.credential = state.credential;
    binding.key_package = bundle->encoded;
    std::copy(state.signature_public_key.begin(), state.signature_public_key.end(),
              binding.mls_signature_public_key.begin());
    binding.key_package_hash = crypto::sha256(bundle->encoded);
    binding.issued_at_ms = now_ms;
    binding.expires_at_ms = now_ms + kBindingLifetimeMs;
    if (!identity::sign_binding(identity, binding)) return base::unexpected(Failure::IdentityMismatch);
    // The code from verify_binding is cast straight to Failure, so its numbers must stay in step
    // with that enum.
    if (auto v = verify_binding(binding, now_ms); !v) return base::unexpected(Failure(v.error()));
    state.records.push_back({std::move(binding), bundle->ref, false});
  }
}

Result<void> prune_expired(MlsState& state, uint64_t now_ms) {
  auto& records = state.records;
  for (auto it = records.begin(); it != records.end();) {
    // A binding expiring exactly at now_ms is dropped, matching verify_binding, which requires
    // now_ms to be strictly earlier.
    if (it->binding.expires_at_ms <= now_ms) {
      ::mls::delete_key_package(state.store, it->key_package_ref);  // absent already is fine
      it = records.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

Result<Binding> take_binding(MlsState& state, const identity::IdentityKeyPair& identity, uint64_t now_ms) {
  auto credential = wire::decode_credential(state.credential);
  if (!credential) return base::unexpected(Failure::InvalidState);
  // A state restored under another identity must not hand out bindings, because its credential
  // would name a different device.
  if (credential->device_id != identity::device_id_for_key(identity.public_key()) ||
      credential->device_identity_public_key != identity.public_key())
    return base::unexpected(Failure::IdentityMismatch);
  if (auto p = prune_expired(state, now_ms); !p) return base::unexpected(p.error());
  if (state.unissued() == 0)
    if (auto t = top_up_key_packages(state, identity, now_ms); !t) return base::unexpected(t.error());
  auto it = std::find_if(state.records.begin(), state.records.end(), [](const auto& r) { return !r.issued; });
  // Still possible after a successful top-up, when issued but unexpired records fill the whole
  // list.
  if (it == state.records.end()) return base::unexpected(Failure::NoKeyPackage);
  it->issued = true;
  // Copied before the top-up, whose push_back may move the records and leave the iterator
  // dangling.
  Binding taken = it->binding;
  // With three unissued records, taking one leaves two and nothing happens; with two, one is left
  // and the pool is refilled. If the refill fails, the record is already marked issued, so the
  // caller must treat the state as changed.
  if (state.unissued() < 2)
    if (auto t = top_up_key_packages(state, identity, now_ms); !t) return base::unexpected(t.error());
  return taken;
}

// Returns 4 for a malformed, out-of-date or wrongly signed binding, 2 for a credential that does
// not carry the binding's signature key, 6 for an undecodable key package and 3 for a key package
// that disagrees with the binding.
base::Result<void, uint8_t> verify_binding(const Binding& binding, uint64_t now_ms) {
  auto fail = [](uint8_t v) { return base::Result<void, uint8_t>(base::unexpected(v)); };
  if (!wire::validate_binding(binding)) return fail(4);
  if (!(now_ms < binding.expires_at_ms) || binding.issued_at_ms > now_ms + wire::kFutureToleranceMs) return fail(4);
  if (!wire::encode_binding(binding, true)) return fail(4);
  if (!identity::verify_binding(binding)) return fail(4);
  auto credential = wire::decode_credential(binding.credential);
  if (!credential || credential->mls_signature_public_key != binding.mls_signature_public_key) return fail(2);
  auto kp = ::mls::decode_from_bytes<::mls::KeyPackage>(binding.key_package);
  if (!kp) return fail(6);
  const auto& leaf = kp->leaf_node;
  // The length test comes first because std::equal walks the leaf's key against the binding's
  // bytes.
  if (leaf.credential.identity != binding.credential || leaf.signature_key.size() != 32 ||
      !std::equal(leaf.signature_key.begin(), leaf.signature_key.end(), binding.mls_signature_public_key.begin()))
    return fail(3);
  if (!::mls::validate_key_package(*kp)) return fail(3);
  // The leaf counts seconds and the binding milliseconds, so an expiry of 5000999 needs a
  // not_after of 5000.
  if (kp->cipher_suite != wire::kCiphersuite || leaf.lifetime.not_after != binding.expires_at_ms / 1000 ||
      leaf.lifetime.not_before > binding.issued_at_ms / 1000)
    return fail(3);
  return {};
}

}  // namespace korvane::mls_bootstrap
