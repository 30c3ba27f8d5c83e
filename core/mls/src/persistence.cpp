/*
 * Loads, creates and saves a device's MLS state through the storage owner. load_or_create either
 * restores the stored checkpoint with its deltas, drops orphaned groups and writes the result
 * back, or creates a state and inserts it; reload_state repeats that with pauses. Storage failures
 * are answered as KeyStore, while errors from restoring, creating or exporting pass through
 * unchanged.
 */
#include <korvane/mls/persistence.hpp>

#include <korvane/mls/conversation.hpp>

#include <async/time.hpp>

#include <set>

namespace korvane::mls_persistence {

using mls_bootstrap::Failure;
using mls_state::MlsState;

namespace {

// Drops the groups that no stored conversation names (such as the group of a device forgotten
// while its deletion did not reach the checkpoint).
asio::awaitable<mls_bootstrap::Result<void>> drop_orphan_groups(const storage::StorageOwner& owner, MlsState& state) {
  auto held = mls_conversation::group_ids(state);
  // With no groups held there is nothing to drop, so storage is not asked.
  if (held.empty()) co_return mls_bootstrap::Result<void>{};
  auto rows = co_await storage_owner::request<std::vector<storage::StoredDirectConversation>>(owner, [](auto reply) {
    return storage::request::ListDirectConversations{uint64_t(storage::kMaxDeviceList), std::move(reply)};
  });
  // A failed listing has to end here: read as an empty list, it would make every held group look
  // orphaned and delete it.
  if (!rows) co_return base::unexpected(Failure::KeyStore);
  std::set<base::Bytes> named;
  for (const auto& c : *rows) named.emplace(c.group_id.begin(), c.group_id.end());
  // Deletes from the in-memory store only; the save that follows in load_or_create makes the
  // removal last.
  for (const auto& id : held)
    if (!named.count(id)) ::mls::delete_group(state.store, id);
  co_return mls_bootstrap::Result<void>{};
}

}  // namespace

// Checkpoint and metadata come from one export and go to storage in one call, so they describe the
// same moment. A failure leaves the changes in memory, and the caller has to undo them or reload.
asio::awaitable<mls_bootstrap::Result<void>> save_state(const storage::StorageOwner& owner, MlsState& state) {
  auto exported = mls_state::export_checkpoint(state);
  if (!exported) co_return base::unexpected(exported.error());
  base::SecretBytes checkpoint = std::move(exported->checkpoint);
  base::Bytes metadata = std::move(exported->metadata);
  auto saved = co_await storage_owner::save_mls_checkpoint(owner, std::move(checkpoint), std::move(metadata));
  if (!saved) co_return base::unexpected(Failure::KeyStore);
  co_return mls_bootstrap::Result<void>{};
}

asio::awaitable<mls_bootstrap::Result<MlsState>> load_or_create(const storage::StorageOwner& owner,
                                                               const identity::IdentityKeyPair& identity,
                                                               uint64_t now_ms) {
  auto loaded = co_await storage_owner::load_mls_checkpoint(owner);
  if (!loaded) co_return base::unexpected(Failure::KeyStore);
  if (*loaded) {
    base::SecretBytes checkpoint = std::move((*loaded)->checkpoint);
    base::Bytes metadata = std::move((*loaded)->metadata);
    std::vector<base::SecretBytes> deltas = std::move((*loaded)->deltas);
    auto restored =
        mls_state::restore_from_checkpoint(std::move(checkpoint), metadata, identity, now_ms, std::move(deltas));
    if (!restored) co_return base::unexpected(restored.error());
    auto dropped = co_await drop_orphan_groups(owner, *restored);
    if (!dropped) co_return base::unexpected(dropped.error());
    // The restore may have dropped groups or records, or created records: the result is always saved.
    auto saved = co_await save_state(owner, *restored);
    if (!saved) co_return base::unexpected(saved.error());
    co_return std::move(*restored);
  }
  auto created = mls_bootstrap::create_state(identity, now_ms);
  if (!created) co_return base::unexpected(created.error());
  auto exported = mls_state::export_checkpoint(*created);
  if (!exported) co_return base::unexpected(exported.error());
  storage::MlsState pair{std::move(exported->checkpoint), std::move(exported->metadata)};
  // Inserted only when neither record exists; a pair another writer stored first wins.
  auto first = co_await storage_owner::request<std::optional<storage::MlsState>>(
      owner, [&](auto reply) { return storage::request::InitMlsState{std::move(pair), std::move(reply)}; });
  if (!first) co_return base::unexpected(Failure::KeyStore);
  // An empty optional means this pair was inserted, so the created state matches the store. A
  // value is the pair that was already there, and it has to be restored in place of the created
  // state, or memory and store would differ from the start.
  if (!*first) co_return std::move(*created);
  base::SecretBytes checkpoint = std::move((*first)->checkpoint);
  base::Bytes metadata = std::move((*first)->metadata);
  std::vector<base::SecretBytes> deltas = std::move((*first)->deltas);
  auto restored =
      mls_state::restore_from_checkpoint(std::move(checkpoint), metadata, identity, now_ms, std::move(deltas));
  if (!restored) co_return base::unexpected(restored.error());
  co_return std::move(*restored);
}

// Each delay is waited out before its own attempt: delays of 0, 100 and 500 give one try at once,
// a second 100 later and a third 500 after that one fails. Any error leads to the next attempt,
// and the last one is returned. An empty list makes no attempt and answers KeyStore.
asio::awaitable<mls_bootstrap::Result<MlsState>> reload_state(const storage::StorageOwner& owner,
                                                             const identity::IdentityKeyPair& identity,
                                                             uint64_t now_ms, Delays delays) {
  mls_bootstrap::Result<MlsState> last = base::unexpected(Failure::KeyStore);
  for (auto delay : delays) {
    if (delay.count() > 0) co_await async::sleep_for(delay);
    last = co_await load_or_create(owner, identity, now_ms);
    if (last) break;
  }
  co_return last;
}

// The state is saved before the binding is handed out, so that a restart cannot load a state older
// than a binding the peer already has. If saving fails the binding is withheld, although
// take_binding has already run on the state in memory.
asio::awaitable<mls_bootstrap::Result<mls_bootstrap::Binding>> issue_bootstrap(const storage::StorageOwner& owner,
                                                                              MlsState& state,
                                                                              const identity::IdentityKeyPair& identity,
                                                                              uint64_t now_ms) {
  auto binding = mls_bootstrap::take_binding(state, identity, now_ms);
  if (!binding) co_return base::unexpected(binding.error());
  auto saved = co_await save_state(owner, state);
  if (!saved) co_return base::unexpected(saved.error());
  co_return std::move(*binding);
}

}  // namespace korvane::mls_persistence
