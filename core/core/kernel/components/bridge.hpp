// The parts of the real components the kernel's ports need, behind types of their own: the
// storage owner's request helpers and the core runtime's stand-in store types share names, so a
// unit sees either the kernel or the store, MLS, outbox and network headers, never both.
#pragma once

#include <korvane/core/deps/errors.hpp>
#include <korvane/identity/identity.hpp>
#include <korvane/kernel/service_components.hpp>
#include <korvane/kernel/conversations.hpp>
#include <korvane/kernel/forget.hpp>
#include <korvane/kernel/inbound.hpp>
#include <korvane/kernel/key_refresh.hpp>
#include <korvane/kernel/sweeps.hpp>
#include <korvane/protocol/raw_summary.hpp>
#include <korvane/protocol/types.hpp>

#include <async/cancel.hpp>

#include <base/clock.hpp>
#include <base/result.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::storage {
class StorageOwner;
}
namespace korvane::transport_quic {
class TransportHandle;
}
namespace korvane::core {
class Time;
}
namespace korvane::core_events {
class EventSender;
}

namespace korvane::kernel::parts {

using core::CoreErrorCode;

using PeerRefresh = std::function<asio::awaitable<base::Result<void, CoreErrorCode>>()>;
using PeerPublish = std::function<asio::awaitable<void>()>;
using ConnectedPeers = std::function<asio::awaitable<std::optional<std::vector<protocol::DeviceId>>>()>;

// The running worker, and the kernel's requests onto it behind the inbound road's, the
// conversation set-up's, forgetting's and the key refresh's own interfaces.
struct WorkerRun {
  async::CancelToken ended;                         // fires when the worker task has ended
  std::function<asio::awaitable<void>()> shutdown;  // queues the stop request, waits for the end
  std::shared_ptr<InboundWorker> inbound;
  std::shared_ptr<ConversationPorts> conversations;
  // The worker's requests, for the services.
  std::shared_ptr<const MlsHandle> handle;
  // The key-package refresh and capability-state sweeps' ports.
  std::shared_ptr<SweepPorts> sweeps;
  // Forgetting's ports; the two peer refreshes come from the caller.
  std::function<std::unique_ptr<ForgetPorts>(PeerRefresh, PeerPublish)> forget_ports;
  // The key refresh's ports; its conversations are the active trusted devices with an
  // established direct conversation, its connected peers come from the caller.
  std::function<std::shared_ptr<KeyRefreshPorts>(ConnectedPeers)> key_refresh_ports;
};
// Restores or creates the MLS state and starts the device's MLS worker; a failure is the MLS
// state failure kind.
asio::awaitable<base::Result<WorkerRun, uint8_t>> start_mls_worker(const storage::StorageOwner& owner,
                                                                   const identity::IdentityKeyPair& identity,
                                                                   uint64_t now_ms, asio::any_io_executor executor);

// One outbox outcome: its kind (0 sent, 1 delivery failure, 2 pass failure, 3 fatal) and payload
// (the message id, or the error code in the first byte).
struct OutcomeItem {
  uint8_t kind = 0;
  std::array<uint8_t, 16> payload{};
};
struct OutboxRun {
  // The next outcome; none once the outbox has ended.
  std::function<asio::awaitable<std::optional<OutcomeItem>>()> next;
  std::function<asio::awaitable<void>()> stop;
};
OutboxRun start_outbox(asio::any_io_executor executor, const storage::StorageOwner& owner,
                       const transport_quic::TransportHandle& transport, core::Time& time);

struct PeerKey {
  std::array<uint8_t, 32> identity_key{};
  protocol::DeviceId device{};
};

// What the account device commands and the sign-out are carried out with.
struct AccountInputs {
  const transport_quic::TransportHandle* transport = nullptr;  // none while no transport runs
  std::optional<std::array<uint8_t, 32>> own_identity;
  const base::Clock* clock = nullptr;
  const core_events::EventSender* events = nullptr;
  std::function<asio::awaitable<bool>()> reload_peers;
  // For remove_account_device.
  std::function<bool()> circle_removal_on;
  std::function<asio::awaitable<std::optional<std::string>>(protocol::DeviceId)> forget_device;
  std::function<void(std::string address)> drop_speaker_link;
};

// The network bookkeeping of one core.
class Network {
 public:
  explicit Network(const storage::StorageOwner& owner);
  ~Network();
  asio::awaitable<void> list_account_devices(const AccountInputs& in);
  asio::awaitable<void> remove_account_entry(const AccountInputs& in, std::string peer);
  asio::awaitable<void> remove_account_device(const AccountInputs& in, protocol::DeviceId device);
  asio::awaitable<void> sign_out(const AccountInputs& in);
  // The relay (when signed in), the network paths and the relay settings from the stored
  // account, handed to the transport once it runs.
  asio::awaitable<void> push_transport_settings(const AccountInputs& in);
  // Every trusted device's identity key, superseded ones included.
  asio::awaitable<base::Result<std::vector<PeerKey>, CoreErrorCode>> trusted_keys();
  // The summaries of the trusted devices (at most `limit`), and how many rows could not be read.
  struct Summaries {
    std::vector<shared::RawSummary> devices;
    uint64_t unreadable = 0;
  };
  asio::awaitable<base::Result<Summaries, CoreErrorCode>> trusted_summaries(uint32_t limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane::kernel::parts
