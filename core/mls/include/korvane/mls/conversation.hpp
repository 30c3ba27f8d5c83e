// The MLS steps of a direct conversation on the device's MLS state, apart from any I/O: the
// initiator's group with the peer added from its bootstrap binding, the joiner's side from the
// Welcome, and application messages both ways. Every step that changes the key store runs on a
// snapshot that is put back when the step fails. Welcomes and messages are bounded at 2 MiB
// before any MLS work.
#pragma once

#include <korvane/mls/error.hpp>
#include <korvane/mls/state.hpp>

namespace korvane::mls_conversation {

using mls_worker::Failure;
using mls_worker::Result;

inline constexpr size_t kMaxEnvelope = 2097152;

struct Setup {
  base::Bytes welcome;  // an encoded MLSMessage holding the Welcome
  uint64_t epoch = 0;
};

struct Opened {
  base::Bytes data;
  base::Bytes authenticated_data;
  uint64_t epoch = 0;
};

// True when bytes decode as one MLSMessage whose body is a Welcome.
bool is_welcome_message(base::ByteView bytes);

// Checks the peer's binding at now_ms, creates the group and adds the peer's key package.
Result<Setup> create_group(mls_state::MlsState& state, base::ByteView group_id,
                           const mls_bootstrap::Binding& peer, uint64_t now_ms);
// Joins from a Welcome for one of our pool's key packages, which the join consumes; answers the
// group id.
Result<base::Bytes> join_group(mls_state::MlsState& state, base::ByteView welcome, uint64_t now_ms);
// Application data as an encoded MLSMessage.
Result<base::Bytes> seal(mls_state::MlsState& state, base::ByteView group_id, base::ByteView data,
                         base::ByteView authenticated_data);
// A message from another member. Messages from a later epoch or beyond the ratchet answer
// Storage; ones behind the kept window or already read answer State (the opening rule the
// callers translate); other failures answer MlsFailed or Invalid.
Result<Opened> open(mls_state::MlsState& state, base::ByteView group_id, base::ByteView message);
// Deletes the group from the key store (a forgotten device).
bool delete_group(mls_state::MlsState& state, base::ByteView group_id);

}  // namespace korvane::mls_conversation
