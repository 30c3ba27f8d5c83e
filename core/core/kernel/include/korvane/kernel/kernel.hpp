// The kernel: the one task that owns the core's engine. It keeps eighteen commands for itself and
// routes every other one, forwards the services' notices, completes pairings, reports the
// outbox's outcomes, boots the device on `initialize`, carries out `panic` and stops its workers
// in a fixed order.
//
// What it needs of the store, the workers it starts and the facilities other components provide
// reaches it through the small interfaces below, so that the task itself can be driven by
// scripted fakes and the real components can be joined in by adapters.
#pragma once

#include <korvane/core/context.hpp>
#include <korvane/core/core.hpp>
#include <korvane/core/shared.hpp>
#include <korvane/identity/identity.hpp>
#include <korvane/kernel/paths.hpp>
#include <korvane/kernel/store.hpp>

#include <async/cancel.hpp>
#include <async/mpsc.hpp>
#include <async/task.hpp>
#include <async/watch.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::kernel {

using core::CoreErrorCode;
using core::Uuid;
template <class T>
using CoreResult = base::Result<T, CoreErrorCode>;

inline constexpr std::chrono::seconds housekeeping_period{120};
inline constexpr uint32_t trusted_device_limit = 4096;
inline constexpr uint32_t outbox_recovered_cap = 4096;
inline constexpr std::string_view identity_record_key = "identity/device-v1";
inline constexpr uint16_t listen_port = 45817;
inline constexpr uint8_t discovery_unavailable_state = 2;
inline constexpr std::chrono::seconds sign_out_limit{4};

// The code every caller reports for a failed store request (kinds 0 to 11).
CoreErrorCode storage_code(StoreFailure failure);
// The code of an MLS state failure kind (0 to 8).
CoreErrorCode mls_state_code(uint8_t kind);
// The code of a transport start failure kind (0 to 9).
CoreErrorCode transport_start_code(uint8_t kind);
// The lifecycle state a failed initialize ends in.
core::LifecycleState failure_state(CoreErrorCode code);

// One inbound envelope the transport queued for the kernel; the inbound handling knows its form.
class InboundPayload {
 public:
  virtual ~InboundPayload() = default;
};
using InboundRecord = std::unique_ptr<InboundPayload>;

// What the outbox tells the kernel.
struct OutboxOutcome {
  enum class Kind : uint8_t { sent, delivery_failure, pass_failure, fatal_failure };
  Kind kind = Kind::sent;
  Uuid message_id{};                          // sent
  CoreErrorCode code = CoreErrorCode::internal;  // the others
};

struct TransportRecord {
  std::shared_ptr<transport::TransportHandle> handle;
  async::mpsc::Receiver<InboundRecord> inbound;
  std::function<asio::awaitable<void>()> wait_stopped;  // stops the driver and waits for its end
  std::optional<uint16_t> port;
  uint8_t discovery_state = 0;
};

struct MlsWorkerRecord {
  std::shared_ptr<mls::MlsWorkerHandle> handle;
  async::CancelToken ended;                         // fires when the worker task has ended
  std::function<asio::awaitable<void>()> shutdown;  // queues the stop request, waits for the end
};

struct OutboxHandle {
  async::mpsc::Receiver<OutboxOutcome> outcomes;
  std::function<asio::awaitable<void>()> stop;
};

struct KeyRefreshHandle {
  std::function<void()> wake;
  std::function<asio::awaitable<void>()> stop;
};

// The platform side of the panic: the marker file and the vault, both blocking.
struct PanicPlatform {
  std::function<bool(const std::string& marker_path)> write_marker;
  std::function<bool(storage_owner::PlatformVault& vault, const std::string& vault_id)> erase_key;
};

struct KernelState;

// What boot starts. A start failure carries the component's failure kind.
class KernelStarter {
 public:
  virtual ~KernelStarter() = default;
  virtual asio::awaitable<base::Result<TransportRecord, uint8_t>> start_transport(
      const identity::IdentityKeyPair& identity, shared::NetworkView trusted, std::string listen_address) = 0;
  // Restores or creates the MLS state and starts the worker; failures are MLS state kinds 0 to 8.
  virtual asio::awaitable<base::Result<MlsWorkerRecord, uint8_t>> start_mls(const identity::IdentityKeyPair& identity,
                                                                            uint64_t now_ms) = 0;
  virtual std::optional<OutboxHandle> start_outbox(KernelState&) { return std::nullopt; }
  // Starts the key-refresh task once the worker runs; a starter without one starts nothing.
  virtual std::optional<KeyRefreshHandle> start_key_refresh(KernelState&, wire::DeviceId) { return std::nullopt; }
};

// The work other components carry out for the kernel. Each default is how a core without that
// facility answers.
class KernelFacilities {
 public:
  virtual ~KernelFacilities() = default;
  // The inbound handling of one record; reports its own failures. Default: the record is dropped,
  // which refuses the envelope.
  virtual asio::awaitable<void> handle_inbound(KernelState&, InboundRecord) { co_return; }
  // Records taken from the inbound queue together, in their order. Default: one after another.
  virtual asio::awaitable<void> handle_inbound_batch(KernelState& state, std::vector<InboundRecord> records) {
    for (auto& r : records) co_await handle_inbound(state, std::move(r));
  }
  // Checks, and where this device begins it sets up, the direct conversation with a peer.
  virtual asio::awaitable<CoreResult<void>> ensure_conversation(KernelState&, wire::DeviceId) {
    co_return base::unexpected(CoreErrorCode::feature_unavailable);
  }
  virtual asio::awaitable<void> refresh_key_packages(KernelState&) { co_return; }
  virtual asio::awaitable<void> send_capability_states(KernelState&) { co_return; }
  // list_account_devices, remove_account_entry and remove_account_device. Default:
  // network_account_refused {not_configured}.
  virtual asio::awaitable<void> account_command(KernelState&, const core::CoreCommand&);
  // Forgets a device locally; answers its Bluetooth speaker address. Default: error
  // {feature_unavailable}.
  virtual asio::awaitable<std::optional<std::string>> forget_device(KernelState&, wire::DeviceId);
  // Signs the device out of its network account. Default: nothing to sign out from.
  virtual asio::awaitable<void> sign_out(KernelState&) { co_return; }
  // The trusted-peer view for the transport. Default: the runtime's shared view.
  virtual asio::awaitable<CoreResult<shared::NetworkView>> load_network_view(KernelState&);
  // Hands the transport its new peer table. Default: the runtime's shared refresh.
  virtual asio::awaitable<CoreResult<void>> refresh_transport_peers(KernelState&);
  // Publishes trusted_devices_snapshot. Default: the runtime's shared publication.
  virtual asio::awaitable<void> publish_trusted_devices(KernelState&);
};

struct KernelPorts {
  std::shared_ptr<KernelStore> store;              // none: a core without storage
  std::shared_ptr<KernelStarter> starter;          // none: boot starts no transport or worker
  std::shared_ptr<KernelFacilities> facilities;    // none: the defaults above
  PanicPlatform platform;
  // The runtime's pool for blocking work, where the platform's panic steps run; none: each runs
  // on a thread of its own.
  asio::any_io_executor blocking;
};

struct KernelState {
  core::KernelInputs in;
  KernelPorts ports;
  core::CoreContext status;  // storage, MLS handle, transport handle, ready
  std::shared_ptr<const identity::IdentityKeyPair> identity;
  std::optional<wire::DeviceId> device_id;
  std::optional<uint16_t> port;
  uint8_t discovery_state = 0;
  std::optional<MlsWorkerRecord> mls_worker;
  std::optional<TransportRecord> transport;
  std::optional<OutboxHandle> outbox;
  std::optional<KeyRefreshHandle> key_refresh;
  bool panicking = false;
  bool platform_panic_pending = false;

  KernelFacilities& facilities() { return *ports.facilities; }
  const core::Environment& env() const { return in.env; }
  uint64_t now_ms() const { return shared::now_unix_ms(in.env.clock()); }
  void publish(core::CoreEvent event) const { in.events.publish(std::move(event)); }
  void publish_error(CoreErrorCode code) const { in.events.publish(core::events::Error{code}); }
  void publish_status() { in.context.send(status); }
};

enum class Next : uint8_t { go_on, end };

// The kernel main task, as core::start runs it.
core::KernelMain make_kernel(KernelPorts ports);
asio::awaitable<void> run(KernelState& state);

asio::awaitable<Next> handle_command(KernelState& state, core::CoreCommand command);
bool handle_command_in_platform_panic(KernelState& state, const core::CoreCommand& command);
bool publish_outbox_outcome(const OutboxOutcome& outcome, const core_events::EventSender& events);
asio::awaitable<void> shut_down(KernelState& state);
asio::awaitable<void> stop_workers(KernelState& state);
asio::awaitable<void> initialize(KernelState& state);
asio::awaitable<Next> panic(KernelState& state);
// A pairing the pairing service committed: peer refresh, old conversation closed, new one begun,
// pairing_completed published; every step runs whatever failed before.
asio::awaitable<void> complete_pairing(KernelState& state, shared::RawSummary device, Uuid session_id);
// Hands a notice to the routes of its kind.
void forward_notice(KernelState& state, const core::ServiceOutbound& notice);

// The routes a notice of a kind reaches, in order.
const std::vector<router::RouteId>& notice_routes(uint8_t kind);

// Sets a route's switched-off flag to !enabled; false when the route is not registered.
bool set_service_switch(router::Router& router, router::RouteId route, bool enabled);

}  // namespace korvane::kernel
