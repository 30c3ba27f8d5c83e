// Loading, creating and saving the device's MLS state through the storage owner.
#pragma once

#include <korvane/mls/state.hpp>
#include <korvane/storage/owner.hpp>

#include <array>
#include <chrono>

namespace korvane::mls_persistence {

using namespace std::chrono_literals;
using Delays = std::array<std::chrono::milliseconds, 5>;
// The waits before attempts 1 to 5 of a rebuild.
inline constexpr Delays kReloadDelays{0ms, 100ms, 400ms, 1600ms, 5000ms};

// One attempt: both records stored are restored and saved again (the restore may have pruned or
// topped up the pool); nothing stored creates a first state and inserts it unless another writer
// stored a pair first, which is then restored instead. A storage failure is
// KeyStore; the other failures are those of the restore, creation or export.
asio::awaitable<mls_bootstrap::Result<mls_state::MlsState>> load_or_create(const storage::StorageOwner& owner,
                                                                          const identity::IdentityKeyPair& identity,
                                                                          uint64_t now_ms);
// Up to five attempts with the given waits before them; the last attempt's failure.
asio::awaitable<mls_bootstrap::Result<mls_state::MlsState>> reload_state(const storage::StorageOwner& owner,
                                                                        const identity::IdentityKeyPair& identity,
                                                                        uint64_t now_ms,
                                                                        Delays delays = kReloadDelays);
// Exports the state and saves both records in one transaction.
asio::awaitable<mls_bootstrap::Result<void>> save_state(const storage::StorageOwner& owner,
                                                       mls_state::MlsState& state);
// Takes one binding for a pairing and saves the state with it marked issued.
asio::awaitable<mls_bootstrap::Result<mls_bootstrap::Binding>> issue_bootstrap(
    const storage::StorageOwner& owner, mls_state::MlsState& state, const identity::IdentityKeyPair& identity,
    uint64_t now_ms);

}  // namespace korvane::mls_persistence
