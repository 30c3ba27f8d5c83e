// The key-refresh task: walks the direct conversations at its start, 60 s after each walk and
// whenever the kernel reports a sent outbox envelope; starts a refresh of a conversation's group
// key about once a day (only the device with the smaller id, only with the path switch on, only
// for a round peer that is connected), and follows up refreshes whose envelope is still in the
// outbox. Nothing it does produces an event: a failed request skips what depended on it.
#pragma once

#include <korvane/kernel/component_fwd.hpp>
#include <korvane/core/time.hpp>
#include <korvane/kernel/inbound.hpp>

#include <async/cancel.hpp>
#include <async/task.hpp>

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvane::kernel {

inline constexpr uint64_t key_refresh_interval_ms = 86'400'000;
inline constexpr std::chrono::seconds key_refresh_walk_pause{60};

// A conversation's refresh record: absent, finished at a time, or pending with the message id of
// its refresh envelope.
struct RefreshRecord {
  std::optional<uint64_t> finished_at_ms;
  std::optional<Id16> pending_message;
};

class KeyRefreshPorts {
 public:
  virtual ~KeyRefreshPorts() = default;
  // The trusted devices that have a direct conversation, as (peer, conversation id); none on failure.
  virtual asio::awaitable<std::optional<std::vector<std::pair<DeviceId, Id16>>>> peer_conversations() = 0;
  virtual asio::awaitable<StoreResult<std::optional<RefreshRecord>>> load_refresh_record(Id16 conversation) = 0;
  virtual asio::awaitable<StoreResult<std::optional<uint64_t>>> conversation_created_at(Id16 conversation) = 0;
  virtual asio::awaitable<StoreResult<std::vector<DeviceId>>> list_round_peers() = 0;
  // Every device with a live connection; none on failure.
  virtual asio::awaitable<std::optional<std::vector<DeviceId>>> connected_peers() = 0;
  // Whether the outbox entry exists (none) and, when it does, whether it was sent.
  virtual asio::awaitable<StoreResult<std::optional<bool>>> outbox_entry_sent(Id16 message_id) = 0;
  virtual asio::awaitable<void> save_finished(Id16 conversation, uint64_t now_ms) = 0;
  virtual asio::awaitable<void> start_refresh(Id16 conversation, uint64_t now_ms, uint64_t expires_at_ms) = 0;
  virtual asio::awaitable<WorkerResult<bool>> refresh_pending(Id16 conversation) = 0;
  virtual asio::awaitable<void> refresh_sent(Id16 conversation, uint64_t now_ms) = 0;
  virtual asio::awaitable<void> refresh_gone(Id16 conversation, uint64_t now_ms) = 0;
};

struct KeyRefreshInputs {
  std::shared_ptr<KeyRefreshPorts> ports;
  DeviceId self{};
  std::function<bool()> switch_on;  // the path switch "key_refresh"
  core::Time* time = &core::system_time();
};

// One walk over the conversations.
asio::awaitable<void> walk_key_refresh(const KeyRefreshInputs& in);

// The running task: wake() after a sent outbox envelope (a wake during a walk is kept), stop()
// ends it at its next wait and waits for its end.
struct KeyRefreshTask {
  std::function<void()> wake;
  std::function<asio::awaitable<void>()> stop;
};
KeyRefreshTask start_key_refresh_task(const asio::any_io_executor& executor, KeyRefreshInputs in);

// The store and worker requests onto the real storage owner and MLS worker; the conversation list
// and the connected peers come from the caller (the runtime's shared state and the transport).
std::shared_ptr<KeyRefreshPorts> owner_key_refresh_ports(
    storage::StorageOwner owner, mls_worker::Handle<mls_service::Device> worker,
    std::function<asio::awaitable<std::optional<std::vector<std::pair<DeviceId, Id16>>>>()> peer_conversations,
    std::function<asio::awaitable<std::optional<std::vector<DeviceId>>>()> connected_peers);

}  // namespace korvane::kernel
