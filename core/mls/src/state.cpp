/*
 * Turns a device's MLS state into checkpoint and metadata bytes and rebuilds it from them. The
 * export writes the key store as a delta on the last export or as a full checkpoint, and lists the
 * credential and binding records in the metadata. The restore replays the checkpoint with its
 * deltas, parses the metadata and matches both against the identity before it prunes and tops up
 * the pool. The chain counters decide between delta and full, and each successful export moves
 * them on.
 */
#include <korvane/mls/state.hpp>

#include <korvane/identity/bindings.hpp>

#include <mls/key_package.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace korvane::mls_state {
namespace {

using mls_bootstrap::Failure;
namespace wire = mls_bootstrap_wire;

constexpr uint8_t kMagic[8] = {'K', 'O', 'R', 'M', 'E', 'T', 'A', '1'};

// Most significant byte first, the order in which Cursor::u32 reads: 258 is written as 0, 0, 1, 2.
void put_u32(base::Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Keeps at <= in.size(), so the remaining length in take cannot wrap below zero. The views it
// hands out point into the input, which must outlive them.
struct Cursor {
  base::ByteView in;
  size_t at = 0;
  bool take(size_t n, base::ByteView& out) {
    if (in.size() - at < n) return false;
    out = in.subspan(at, n);
    at += n;
    return true;
  }
  bool u32(uint32_t& v) {
    base::ByteView b;
    if (!take(4, b)) return false;
    v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    return true;
  }
};

}  // namespace

// Every failure returns before the chain changes, so a failed export does not advance the version.
mls_bootstrap::Result<ExportedState> export_checkpoint(MlsState& state) {
  if (state.records.size() > mls_bootstrap::kMaxRecords || state.credential.size() > wire::kMaxCredentialBytes)
    return base::unexpected(Failure::InvalidState);
  if (state.signature_public_key.size() != 32) return base::unexpected(Failure::InvalidKey);
  std::vector<const BootstrapRecord*> order;
  for (const auto& r : state.records) order.push_back(&r);
  // Sorts pointers, so the records keep their places in the state. The restore demands strictly
  // ascending hashes and refuses any other order.
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->binding.key_package_hash < b->binding.key_package_hash; });
  base::Bytes meta(kMagic, kMagic + 8);
  meta.insert(meta.end(), state.signature_public_key.begin(), state.signature_public_key.end());
  put_u32(meta, uint32_t(state.credential.size()));
  meta.insert(meta.end(), state.credential.begin(), state.credential.end());
  put_u32(meta, uint32_t(order.size()));
  for (const auto* r : order) {
    meta.push_back(r->issued ? 1 : 0);
    if (!wire::validate_binding(r->binding) || !(r->binding.issued_at_ms < r->binding.expires_at_ms))
      return base::unexpected(Failure::InvalidState);
    auto enc = wire::encode_binding(r->binding, true);
    if (!enc || enc->size() > wire::kMaxBindingBytes) return base::unexpected(Failure::InvalidState);
    put_u32(meta, uint32_t(enc->size()));
    meta.insert(meta.end(), enc->begin(), enc->end());
    if (meta.size() > kMaxMetadata) return base::unexpected(Failure::InvalidState);
  }
  Chain& chain = state.chain;
  std::optional<base::SecretBytes> delta;
  // With full_bytes 1000 and delta_bytes 700, a delta of 300 bytes is kept (1000 <= 1000) and one
  // of 301 is dropped for a full checkpoint.
  if (chain.extendable && chain.deltas < kMaxDeltas) {
    auto d = encode_delta(state.store, chain.version);
    if (!d) return base::unexpected(Failure::KeyStore);
    // Compaction: once the deltas outweigh the full checkpoint, writing a full one costs no more
    // than the deltas written since the last one, and keeps the replay at a restore short.
    if (chain.delta_bytes + d->size() <= chain.full_bytes) delta = std::move(*d);
  }
  base::SecretBytes checkpoint;
  if (delta) {
    checkpoint = std::move(*delta);
    chain.deltas += 1;
    chain.delta_bytes += checkpoint.size();
  } else {
    // A full checkpoint is encoded with the version it creates, a delta with the version it
    // follows: at version 5 the calls pass 6 and 5.
    auto full = encode_key_store(state.store, chain.version + 1);
    if (!full) return base::unexpected(Failure::KeyStore);
    checkpoint = std::move(*full);
    chain.deltas = 0;
    chain.delta_bytes = 0;
    chain.full_bytes = checkpoint.size();
  }
  chain.version += 1;
  chain.extendable = true;
  // Comes after the encoding, so that the next delta holds what changed since this export.
  state.store.forget_changes();
  return ExportedState{std::move(checkpoint), std::move(meta)};
}

mls_bootstrap::Result<MlsState> restore_from_checkpoint(base::SecretBytes checkpoint, base::ByteView metadata,
                                                        const identity::IdentityKeyPair& identity, uint64_t now_ms,
                                                        std::vector<base::SecretBytes> deltas) {
  base::SecretBytes held = std::move(checkpoint);  // wiped when this returns, whatever the outcome
  std::vector<base::SecretBytes> held_deltas = std::move(deltas);
  const auto invalid = base::unexpected(Failure::InvalidState);
  auto replayed = replay(held.view(), held_deltas);
  if (!replayed) return invalid;
  auto* store = &replayed->store;
  // 44 is the magic (8), the key (32) and the credential length (4). The size is tested before the
  // magic is compared, so a short input is not read past its end.
  if (metadata.size() > kMaxMetadata || metadata.size() < 44 || !std::equal(kMagic, kMagic + 8, metadata.begin()))
    return invalid;
  Cursor c{metadata, 8};
  base::ByteView sig_key, cred;
  uint32_t clen = 0, count = 0;
  if (!c.take(32, sig_key) || !c.u32(clen) || clen > wire::kMaxCredentialBytes || !c.take(clen, cred) || !c.u32(count) ||
      count < 1 || count > mls_bootstrap::kMaxRecords)
    return invalid;
  struct Read {
    bool issued;
    wire::MlsBootstrapBinding binding;
  };
  std::vector<Read> read;
  for (uint32_t i = 0; i < count; ++i) {
    base::ByteView flag, bytes;
    uint32_t blen = 0;
    if (!c.take(1, flag) || flag[0] > 1 || !c.u32(blen) || blen > wire::kMaxBindingBytes || !c.take(blen, bytes))
      return invalid;
    auto binding = wire::decode_binding(bytes);
    if (!binding || !wire::validate_binding(*binding)) return invalid;
    // A hash equal to or below the one before is refused, which rules out duplicates as well as a
    // wrong order.
    if (!read.empty() && !(read.back().binding.key_package_hash < binding->key_package_hash)) return invalid;
    read.push_back({flag[0] == 1, std::move(*binding)});
  }
  if (c.at != metadata.size()) return invalid;

  auto credential = wire::decode_credential(cred);
  if (!credential) return invalid;
  if (credential->device_id != identity::device_id_for_key(identity.public_key()) ||
      credential->device_identity_public_key != identity.public_key() ||
      !std::equal(sig_key.begin(), sig_key.end(), credential->mls_signature_public_key.begin()))
    return base::unexpected(Failure::IdentityMismatch);
  // The outer result tells whether the lookup worked, the inner one whether the store holds the
  // key.
  auto key = ::mls::load_signature_key(*store, sig_key);
  if (!key || !*key) return invalid;

  MlsState state;
  state.signature_public_key.assign(sig_key.begin(), sig_key.end());
  state.credential.assign(cred.begin(), cred.end());
  for (auto& r : read) {
    if (!identity::verify_binding(r.binding)) return invalid;
    if (!std::equal(r.binding.credential.begin(), r.binding.credential.end(), cred.begin(), cred.end())) return invalid;
    if (!std::equal(sig_key.begin(), sig_key.end(), r.binding.mls_signature_public_key.begin())) return invalid;
    auto kp = ::mls::decode_from_bytes<::mls::KeyPackage>(r.binding.key_package);
    if (!kp) return invalid;
    // The reference is not in the metadata, so it is computed again from the key package.
    auto ref = ::mls::key_package_ref(*kp);
    if (!ref) return invalid;
    auto present = ::mls::load_key_package(*store, *ref);
    if (!present) return invalid;
    if (!*present) continue;  // consumed by a join or deleted
    state.records.push_back({std::move(r.binding), std::move(*ref), r.issued});
  }
  state.store = std::move(*store);
  state.chain = replayed->chain;
  // Pruning comes first so that expired records do not count as unissued; with none or one left
  // the pool is topped up.
  if (auto p = mls_bootstrap::prune_expired(state, now_ms); !p) return base::unexpected(p.error());
  if (state.unissued() <= 1)
    if (auto t = mls_bootstrap::top_up_key_packages(state, identity, now_ms); !t) return base::unexpected(t.error());
  return state;
}

// Drops the records whose key package has left the store. An empty result is InvalidState, in line
// with the metadata, which must list at least one record to be restored.
mls_bootstrap::Result<void> prune_consumed(MlsState& state) {
  std::vector<BootstrapRecord> kept;
  for (auto& r : state.records) {
    auto present = ::mls::load_key_package(state.store, r.key_package_ref);
    if (!present) return base::unexpected(Failure::InvalidState);
    if (*present) kept.push_back(std::move(r));
  }
  if (kept.empty()) return base::unexpected(Failure::InvalidState);
  state.records = std::move(kept);
  return {};
}

}  // namespace korvane::mls_state
