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

mls_bootstrap::Result<ExportedState> export_checkpoint(const MlsState& state);
// Rebuilds the state; drops records whose key package is gone and expired ones, and tops the
// pool up when at most one record is unissued. The checkpoint buffer is wiped in every case.
mls_bootstrap::Result<MlsState> restore_from_checkpoint(base::SecretBytes checkpoint, base::ByteView metadata,
                                                        const identity::IdentityKeyPair& identity, uint64_t now_ms);
// Drops the records whose key package a join consumed; fails when none remains.
mls_bootstrap::Result<void> prune_consumed(MlsState& state);

}  // namespace korvane::mls_state
