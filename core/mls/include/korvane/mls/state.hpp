// Export and restore of the device's MLS state: the provider checkpoint (every key-store entry,
// see checkpoint.hpp) and the bootstrap metadata beside it.
//
//   "KORMETA1" | signature public key (32) | credential length (4) | credential |
//   record count (4, 1..64) | records in ascending key_package_hash order:
//   issued (1: 0 or 1) | binding length (4, at most 12288) | signed binding
//
// All integers big-endian; the metadata is at most 131072 bytes. The export is deterministic.
#pragma once

#include <korvane/mls/bootstrap.hpp>
#include <korvane/mls/checkpoint.hpp>

namespace korvane::mls_state {

inline constexpr size_t kMaxMetadata = 131072;

struct ExportedState {
  base::SecretBytes checkpoint;
  base::Bytes metadata;
};

// The state as the store is to take it next: a delta of the keys changed since the last export
// while the chain is extendable, else (and once the deltas would outweigh the full checkpoint, or
// reach their limit) a full checkpoint. The state's chain moves to the exported version and its
// changed keys are forgotten, so the export is to be written (or the chain marked
// not extendable, or the state rebuilt).
mls_bootstrap::Result<ExportedState> export_checkpoint(MlsState& state);
// Rebuilds the state from the full checkpoint and the deltas after it; drops records whose key
// package is gone and expired ones, and tops the pool up when at most one record is unissued.
// The checkpoint buffers are wiped in every case.
mls_bootstrap::Result<MlsState> restore_from_checkpoint(base::SecretBytes checkpoint, base::ByteView metadata,
                                                        const identity::IdentityKeyPair& identity, uint64_t now_ms,
                                                        std::vector<base::SecretBytes> deltas = {});
// Drops the records whose key package a join consumed; fails when none remains.
mls_bootstrap::Result<void> prune_consumed(MlsState& state);

}  // namespace korvane::mls_state
