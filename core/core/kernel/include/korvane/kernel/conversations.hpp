// Keeping the direct conversation with a trusted device in shape: begin its set-up when none is
// usable and this device is the one that begins, and begin a set-up again when the last one has
// waited too long for the peer's answer or the conversation was closed.
#pragma once

#include <korvane/kernel/component_fwd.hpp>
#include <korvane/kernel/inbound.hpp>

#include <base/random.hpp>

#include <memory>
#include <optional>

namespace korvane::kernel {

inline constexpr uint64_t stale_setup_ms = 300'000;
inline constexpr uint64_t setup_lifetime_ms = 604'800'000;

// A conversation row as the set-up decision reads it.
struct ConversationRow {
  Id16 conversation_id{};
  uint8_t setup_state = 0;  // 1 setting up, 2 established, 4 closed
  uint64_t updated_at_ms = 0;
};

// The new set-up's identifiers and lifetime.
struct SetupPlan {
  Id16 conversation_id{};
  Id16 group_id{};
  Id16 setup_message_id{};
  Id16 replay_nonce{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  DeviceId peer{};
};

class ConversationPorts {
 public:
  virtual ~ConversationPorts() = default;
  virtual asio::awaitable<StoreResult<std::optional<ConversationRow>>> find_direct_conversation_by_peer(
      DeviceId peer) = 0;
  virtual asio::awaitable<StoreResult<bool>> close_direct_conversation(Id16 id, uint64_t now_ms) = 0;
  // Whether the peer is trusted, and its pairing role: 1 this device begins, 2 the peer does.
  virtual asio::awaitable<StoreResult<std::optional<std::optional<uint8_t>>>> trusted_pairing_role(
      DeviceId peer) = 0;
  // Hands the worker the set-up with the peer's stored record.
  virtual asio::awaitable<WorkerResult<void>> begin_direct_setup(SetupPlan plan) = 0;
};

// The code a refused set-up becomes; none where the refusal counts as success.
std::optional<core::CoreErrorCode> setup_failure_code(WorkerKind kind);

// Checks the conversation with `peer` and begins a set-up where one is needed. `self` is this
// device's own id; none, or no ports, is a core that is not initialized.
asio::awaitable<base::Result<void, core::CoreErrorCode>> ensure_conversation(ConversationPorts* ports,
                                                                             std::optional<DeviceId> self,
                                                                             DeviceId peer, uint64_t now_ms,
                                                                             base::RandomSource& random);

std::unique_ptr<ConversationPorts> owner_conversation_ports(storage::StorageOwner owner,
                                                            mls_worker::Handle<mls_service::Device> worker);

}  // namespace korvane::kernel
