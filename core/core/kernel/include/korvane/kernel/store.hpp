// The store requests the kernel makes, each answering its result or the store's one-byte failure
// kind (0 to 11). Kept free of the core's command and event types so that the adapter onto the
// storage thread's owner builds on its own.
#pragma once

#include <korvane/core/service_kind.hpp>
#include <korvane/protocol/types.hpp>

#include <base/bytes.hpp>
#include <base/random.hpp>
#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::storage {
class StorageOwner;
}

namespace korvane::kernel {

using StoreUuid = std::array<uint8_t, 16>;

struct StoreFailure {
  uint8_t kind = 0;
  friend bool operator==(const StoreFailure&, const StoreFailure&) = default;
};
template <class T>
using StoreResult = base::Result<T, StoreFailure>;

// The facts the store's replay admission checks for an envelope received by another way.
struct ReplayFacts {
  std::string sender;     // DeviceId text
  base::Bytes recipient;  // the recipient's byte key
  StoreUuid message_id{};
  uint64_t sequence = 0;
  std::array<uint8_t, 16> nonce{};
  uint64_t expires_at_ms = 0;
};

class KernelStore {
 public:
  virtual ~KernelStore() = default;
  // None when no switch is stored as off.
  virtual asio::awaitable<StoreResult<std::optional<std::vector<std::string>>>> load_network_paths() = 0;
  // Writes the names, or deletes the record for an empty list.
  virtual asio::awaitable<StoreResult<void>> save_network_paths(std::vector<std::string> names) = 0;
  virtual asio::awaitable<StoreResult<std::vector<supervisor::ServiceKind>>> list_disabled_services() = 0;
  virtual asio::awaitable<StoreResult<void>> save_service_switch(supervisor::ServiceKind service, bool enabled) = 0;
  virtual asio::awaitable<StoreResult<uint64_t>> count_pending_outbox(uint64_t now_ms) = 0;
  virtual asio::awaitable<StoreResult<void>> insert_outbox_entry(base::Bytes envelope, StoreUuid message_id,
                                                                 uint64_t created_at_ms, uint64_t expires_at_ms,
                                                                 uint64_t now_ms) = 0;
  // True when the same envelope had been admitted before (nothing written).
  virtual asio::awaitable<StoreResult<bool>> admit_inbound_envelope(
      ReplayFacts facts, std::vector<std::pair<std::string, base::Bytes>> records, uint64_t now_ms) = 0;
  virtual asio::awaitable<StoreResult<std::optional<base::SecretBytes>>> load_identity_record(std::string key) = 0;
  // Fails when the key exists.
  virtual asio::awaitable<StoreResult<void>> insert_secret_record(std::string key, base::SecretBytes value) = 0;
  // The active trusted devices ordered by DeviceId, at most `limit`.
  virtual asio::awaitable<StoreResult<std::vector<protocol::DeviceId>>> list_trusted_devices(uint32_t limit) = 0;
  virtual asio::awaitable<StoreResult<std::optional<StoreUuid>>> find_direct_conversation_by_peer(
      protocol::DeviceId peer) = 0;
  virtual asio::awaitable<StoreResult<bool>> close_direct_conversation(StoreUuid conversation_id, uint64_t now_ms) = 0;
  // Whether a network account is stored (the device is signed in).
  virtual asio::awaitable<StoreResult<bool>> network_account_stored() = 0;
  // Marks the owner closing and stops the storage thread without joining it; an owner already
  // closing fails at once with kind 2.
  virtual asio::awaitable<StoreResult<void>> request_stop() = 0;
  // Stops the storage thread and joins it; acts only the first time.
  virtual asio::awaitable<void> shutdown() = 0;
};

// The kernel's requests onto the storage thread's owner.
std::shared_ptr<KernelStore> owner_store(storage::StorageOwner owner);

}  // namespace korvane::kernel
