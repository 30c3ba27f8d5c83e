// The two sweeps over the established direct conversations: have the MLS worker send each peer a
// fresh key package when its last one is old or about to lapse, and send each peer this device's
// capability state when what the peer understands has changed since the last one was sent. Both
// skip a peer on any failure and report nothing.
#pragma once

#include <korvane/kernel/component_fwd.hpp>
#include <korvane/kernel/inbound.hpp>

#include <korvane/protocol/capability.hpp>

#include <base/bytes.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::kernel {

inline constexpr uint64_t key_package_refresh_age_ms = 259'200'000;     // three days
inline constexpr uint64_t key_package_refresh_margin_ms = 172'800'000;  // two days
inline constexpr uint32_t sweep_device_limit = 4096;

// The conversation with one peer as the sweeps read it.
struct SweepConversation {
  Id16 conversation_id{};
  bool established = false;
  std::optional<Id16> setup_message_id;
};

// What the store holds of a peer's last key-package refresh.
struct KeyPackageRecord {
  bool due = false;                       // a refresh was asked for
  std::optional<uint64_t> sent_at_ms;     // when the last one was sent
  std::optional<uint64_t> valid_until_ms;  // until when the last one stays valid
};

class SweepPorts {
 public:
  virtual ~SweepPorts() = default;
  virtual asio::awaitable<StoreResult<std::vector<DeviceId>>> active_devices(uint32_t limit) = 0;
  virtual asio::awaitable<StoreResult<std::optional<SweepConversation>>> conversation_with(DeviceId peer) = 0;
  virtual asio::awaitable<StoreResult<KeyPackageRecord>> refresh_record(DeviceId peer) = 0;
  // Has the worker send a fresh key package in the conversation; answers until when it is valid.
  virtual asio::awaitable<WorkerResult<uint64_t>> key_package_refresh(Id16 conversation, uint64_t now_ms) = 0;
  virtual asio::awaitable<StoreResult<void>> record_refresh_sent(DeviceId peer, uint64_t sent_at_ms,
                                                                 uint64_t valid_until_ms) = 0;
  virtual asio::awaitable<StoreResult<bool>> peer_understands(DeviceId peer, protocol::Capability capability) = 0;
  virtual asio::awaitable<StoreResult<std::optional<base::Bytes>>> get_record(std::string key) = 0;
  virtual asio::awaitable<StoreResult<void>> put_record(std::string key, base::Bytes value) = 0;
  virtual asio::awaitable<WorkerResult<void>> send_capability_state(Id16 conversation, uint64_t now_ms) = 0;
};

// Whether a peer's key package must be refreshed now.
bool key_package_refresh_needed(const KeyPackageRecord& record, uint64_t now_ms);

// The capabilities whose understanding the fingerprint records, in its order.
const std::array<protocol::Capability, 9>& negotiated_capabilities();

// The record key of the fingerprint last sent in a conversation.
std::string capability_state_key(const Id16& conversation_id);

// Without ports (no store or worker) or before the core is ready, nothing happens.
asio::awaitable<void> refresh_key_packages(SweepPorts* ports, bool ready, uint64_t now_ms);
asio::awaitable<void> send_capability_states(SweepPorts* ports, bool ready, uint64_t now_ms);

// The ports onto the store and the device's MLS worker.
std::unique_ptr<SweepPorts> owner_sweep_ports(storage::StorageOwner owner,
                                              mls_worker::Handle<mls_service::Device> worker);

}  // namespace korvane::kernel
