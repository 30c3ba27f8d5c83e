// The MLS steps of a direct conversation on the device's MLS state, apart from any I/O: the
// initiator's group with the peer added from its bootstrap binding, the joiner's side from the
// Welcome, application messages both ways, and the key-refresh commits. Every step that changes
// the key store runs on a snapshot (refused above 100000 entries) that is put back when the step
// fails. Welcomes, messages and associated data are bounded at 2 MiB before any MLS work.
#pragma once

#include <korvane/mls/error.hpp>
#include <korvane/mls/state.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::mls_conversation {

using mls_worker::Failure;
using mls_worker::Result;

inline constexpr size_t kMaxEnvelope = 2097152;
inline constexpr size_t kMaxSnapshotEntries = 100000;

struct Setup {
  base::Bytes welcome;  // an encoded MLSMessage holding the Welcome
  uint64_t epoch = 0;
};

struct Joined {
  base::Bytes group_id;
  uint64_t epoch = 0;
};

struct Opened {
  base::SecretBytes data;
  uint64_t epoch = 0;
};

struct Sealed {
  base::Bytes message;  // an encoded MLSMessage
  uint64_t epoch = 0;
};

struct Commit {
  base::Bytes message;  // an encoded MLSMessage
  uint64_t epoch = 0;   // the epoch the group was in
};

struct Merged {
  uint64_t epoch_before = 0;
  uint64_t epoch_after = 0;
};

// True when bytes decode as one MLSMessage whose body is a Welcome.
bool is_welcome_message(base::ByteView bytes);

// Checks the peer's binding at now_ms, creates the group and adds the peer's key package.
Result<Setup> create_group(mls_state::MlsState& state, base::ByteView group_id,
                           const mls_bootstrap::Binding& peer, uint64_t now_ms);
// Joins from a Welcome for one of our pool's key packages, which the join consumes. The group must
// carry conversation_id as its id and hold exactly this device and the peer whose encoded
// credential is peer_credential. With replace_existing a group of that id is removed first.
// Failures: TooLarge (oversized Welcome), MlsFailed, Snapshot.
Result<Joined> join_group(mls_state::MlsState& state, base::ByteView conversation_id, base::ByteView peer_credential,
                          base::ByteView welcome, bool replace_existing, uint64_t now_ms);

// Application data with its authenticated data, as an encoded MLSMessage. Failures: Invalid (no
// such group), MlsFailed (sizes, the library refusing, an encoding above 2 MiB), Snapshot.
Result<Sealed> seal(mls_state::MlsState& state, base::ByteView group_id, base::ByteView data,
                    base::ByteView authenticated_data);
// Several messages of one group on one snapshot: all are sealed or none. The plaintexts are
// taken over: each is wiped and left empty once it has been sealed (or sealing failed).
Result<std::vector<base::Bytes>> seal_all(mls_state::MlsState& state, base::ByteView group_id,
                                          std::vector<std::pair<base::Bytes, base::Bytes>>& aad_and_data,
                                          uint64_t& epoch);
// Messages of one group whose keys are taken before they are sealed, so that the state they
// leave can be stored while they are being sealed: reserve_sends moves the group's sending ratchet
// in the state past `count` keys (on a snapshot); the reservation then seals exactly that many
// messages, once, in order, with those keys, from a copy of the group as it was, without touching
// the state. A reservation that is never sealed leaves its keys unused for good. Failures:
// Invalid (no such group), MlsFailed (count 0, sizes, a count other than the reserved one, a
// second seal, the library refusing), Snapshot.
// Receives each sealed message with its index, in order.
using SealedSink = std::function<Result<void>(size_t index, base::Bytes message)>;
class ReservedSends {
 public:
  struct Held;
  ReservedSends(std::unique_ptr<Held> held, uint64_t epoch);
  ReservedSends(ReservedSends&&) noexcept;
  ReservedSends& operator=(ReservedSends&&) noexcept;
  ~ReservedSends();

  uint64_t epoch() const { return epoch_; }
  // The plaintexts are taken over as by seal_all.
  Result<std::vector<base::Bytes>> seal(std::vector<std::pair<base::Bytes, base::Bytes>>& aad_and_data);
  // The same, each message handed to `take` as soon as it is sealed, so that the caller can put
  // it into its envelope before the next one is sealed; a failure of `take` stops the sealing and
  // is answered. The plaintext buffers keep their (wiped) storage for reuse.
  Result<void> seal(std::vector<std::pair<base::Bytes, base::Bytes>>& aad_and_data, const SealedSink& take);

 private:
  std::unique_ptr<Held> held_;
  uint64_t epoch_ = 0;
};
Result<ReservedSends> reserve_sends(mls_state::MlsState& state, base::ByteView group_id, size_t count);
// A message from another member whose authenticated data must equal authenticated_data. When our
// own commit is pending and the message is of the next epoch, the commit is merged first.
// Failures: Invalid (no such group), MlsFailed, Storage (a later epoch or beyond the ratchet),
// State (behind the kept window or a key already used), Snapshot.
Result<Opened> open(mls_state::MlsState& state, base::ByteView group_id, base::ByteView authenticated_data,
                    base::ByteView message);

// Deletes the group (absent is fine) on a snapshot. Failure: Snapshot.
Result<void> delete_group(mls_state::MlsState& state, base::ByteView group_id);
// The groups' ids held in the key store.
std::vector<base::Bytes> group_ids(const mls_state::MlsState& state);

// Key refresh. create_refresh_commit: nothing when the group is absent; MlsFailed for a group of
// another configuration, one with a commit pending, or a failed commit; Snapshot.
Result<std::optional<Commit>> create_refresh_commit(mls_state::MlsState& state, base::ByteView group_id,
                                                    base::ByteView authenticated_data);
// Nothing when no commit is pending. Failures: Invalid (no group), Snapshot.
Result<std::optional<Merged>> merge_pending_commit(mls_state::MlsState& state, base::ByteView group_id);
// False when no commit is pending. Failures: Invalid (no group), Snapshot.
Result<bool> discard_pending_commit(mls_state::MlsState& state, base::ByteView group_id);
// Whether a commit is pending and the epoch. Failures: Invalid (no group), Snapshot.
Result<std::pair<bool, uint64_t>> pending_commit(const mls_state::MlsState& state, base::ByteView group_id);
// The peer's refresh commit: its authenticated data must equal authenticated_data, it must come
// from the other member and leave the membership unchanged. The new epoch; any failure is Invalid
// (Snapshot when the snapshot is unavailable).
Result<uint64_t> apply_peer_commit(mls_state::MlsState& state, base::ByteView group_id,
                                   base::ByteView authenticated_data, base::ByteView message);

}  // namespace korvane::mls_conversation
