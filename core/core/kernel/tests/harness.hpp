// Scripted fakes of the kernel's store, the workers it starts and the other components'
// facilities, and one kernel on fake time whose context is stepped with poll(), so that every
// sequence of events is deterministic except the choice among ready sources.
//
// Events come back in a short printed form ("lifecycle:ready", "error:timeout"): every member
// that touches the core's event variant is defined once, in harness.cpp, so that a test unit
// instantiates little of it.
#pragma once

#include <korvane/kernel/kernel.hpp>

#include <korvane/core/services.hpp>
#include <korvane/core/time.hpp>

#include <async/broadcast.hpp>

#include <base/random.hpp>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvane::kernel::testing_support {

namespace cmd = core::cmd;
using core::LifecycleState;
using core::PanicOptions;
using core::PanicVault;
using Log = std::shared_ptr<std::vector<std::string>>;
using Events = std::vector<std::string>;

class FakeStore final : public KernelStore {
 public:
  explicit FakeStore(Log log) : log_(std::move(log)) {}
  std::map<std::string, uint8_t> fail;  // request name -> failure kind
  std::map<std::string, base::Bytes> records;
  std::vector<supervisor::ServiceKind> disabled_services;
  std::map<supervisor::ServiceKind, bool> switches_saved;
  std::optional<std::vector<std::string>> saved_paths;
  std::map<Uuid, base::Bytes> outbox;
  std::vector<wire::DeviceId> trusted;
  std::map<wire::DeviceId, Uuid> conversations;
  std::vector<ReplayFacts> admitted_facts;
  bool signed_in = false;
  uint64_t pending = 0;

  asio::awaitable<StoreResult<std::optional<std::vector<std::string>>>> load_network_paths() override;
  asio::awaitable<StoreResult<void>> save_network_paths(std::vector<std::string> names) override;
  asio::awaitable<StoreResult<std::vector<supervisor::ServiceKind>>> list_disabled_services() override;
  asio::awaitable<StoreResult<void>> save_service_switch(supervisor::ServiceKind s, bool enabled) override;
  asio::awaitable<StoreResult<uint64_t>> count_pending_outbox(uint64_t) override;
  asio::awaitable<StoreResult<void>> insert_outbox_entry(base::Bytes envelope, Uuid id, uint64_t, uint64_t,
                                                         uint64_t) override;
  asio::awaitable<StoreResult<bool>> admit_inbound_envelope(ReplayFacts facts,
                                                            std::vector<std::pair<std::string, base::Bytes>> rows,
                                                            uint64_t) override;
  asio::awaitable<StoreResult<std::optional<base::SecretBytes>>> load_identity_record(std::string key) override;
  asio::awaitable<StoreResult<void>> insert_secret_record(std::string key, base::SecretBytes value) override;
  asio::awaitable<StoreResult<std::vector<wire::DeviceId>>> list_trusted_devices(uint32_t) override;
  asio::awaitable<StoreResult<std::optional<Uuid>>> find_direct_conversation_by_peer(wire::DeviceId peer) override;
  asio::awaitable<StoreResult<bool>> close_direct_conversation(Uuid, uint64_t) override;
  asio::awaitable<StoreResult<bool>> network_account_stored() override;
  asio::awaitable<StoreResult<void>> request_stop() override;
  asio::awaitable<void> shutdown() override;

 private:
  std::optional<uint8_t> failure(const std::string& name) const;
  Log log_;
};

// Hands out workers whose ends the test controls.
class FakeStarter final : public KernelStarter {
 public:
  explicit FakeStarter(Log log) : log_(std::move(log)) {}
  std::optional<uint8_t> transport_fails, mls_fails;
  uint8_t discovery_state = 0;
  std::optional<async::mpsc::Sender<InboundRecord>> inbound;
  std::optional<async::mpsc::Sender<OutboxOutcome>> outcomes;
  async::CancelToken worker_ended;
  std::string listen_address;
  int wakes = 0;

  asio::awaitable<base::Result<TransportRecord, uint8_t>> start_transport(const identity::IdentityKeyPair&,
                                                                          shared::NetworkView,
                                                                          std::string listen) override;
  asio::awaitable<base::Result<MlsWorkerRecord, uint8_t>> start_mls(const identity::IdentityKeyPair&,
                                                                    uint64_t) override;
  std::optional<OutboxHandle> start_outbox(KernelState&) override;
  std::optional<KeyRefreshHandle> start_key_refresh(KernelState&, wire::DeviceId) override;

 private:
  Log log_;
};

class FakeFacilities final : public KernelFacilities {
 public:
  explicit FakeFacilities(Log log) : log_(std::move(log)) {}
  std::map<wire::DeviceId, CoreErrorCode> ensure_fails;
  std::optional<CoreErrorCode> refresh_fails;
  int key_package_sweeps = 0, capability_sweeps = 0, inbound = 0;

  asio::awaitable<void> handle_inbound(KernelState&, InboundRecord) override;
  asio::awaitable<CoreResult<void>> ensure_conversation(KernelState&, wire::DeviceId peer) override;
  asio::awaitable<void> refresh_key_packages(KernelState&) override;
  asio::awaitable<void> send_capability_states(KernelState&) override;
  asio::awaitable<CoreResult<shared::NetworkView>> load_network_view(KernelState&) override;
  asio::awaitable<CoreResult<void>> refresh_transport_peers(KernelState&) override;
  asio::awaitable<void> sign_out(KernelState&) override;

 private:
  Log log_;
};

wire::DeviceId device(uint8_t n);
// An acceptable envelope whose id starts with `id`, sent by device(9).
wire::EnvelopeV1 envelope(uint64_t now_ms, uint8_t id = 1);

// The printed form of the path switches as a snapshot event shows them now.
std::string path_switches_text();

// One kernel on a single-threaded context with the recording stand-in services.
struct Kernel {
  Kernel();
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  asio::io_context io;
  core::FakeTime time;
  std::unique_ptr<base::RandomSource> random;
  std::shared_ptr<services::Recorder> recorder = std::make_shared<services::Recorder>();
  async::CancelToken token;
  Log log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(log);
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>(log);
  std::shared_ptr<FakeFacilities> facilities = std::make_shared<FakeFacilities>(log);
  std::optional<PanicOptions> panic_options;
  PanicPlatform platform;
  asio::any_io_executor blocking;  // the pool for blocking work the kernel is given, or none
  bool with_store = true;

  core::Environment env();
  uint64_t now_ms() const { return static_cast<uint64_t>(time.clock().now_ms()); }
  // Starts the kernel task and drops the services' own start-up events.
  void start();
  // Runs every handler that is ready, without waiting.
  void step();
  void send(core::CoreCommand c);
  // Queues a command without running anything.
  bool queue(core::CoreCommand c);
  // Drops every command sender the kernel could still receive from.
  void close_commands();
  bool send_notice(uint8_t kind, base::Bytes data);
  // The events published since the last take, service changes left out.
  Events take();
  // Takes events until at least n have come, waiting at most ten seconds of real time.
  Events take_at_least(size_t n);
  bool ended();
  // Whether the service is switched on in a services snapshot the kernel publishes now.
  bool service_enabled(supervisor::ServiceKind service);
  // Runs pairing completion for the device on a state of its own; the events it published.
  Events complete_pairing_of(wire::DeviceId peer, Uuid session);

  struct Channels;
  std::unique_ptr<Channels> channels;
};

inline Events lifecycle(std::initializer_list<const char*> states) {
  Events out;
  for (auto s : states) out.push_back(std::string("lifecycle:") + s);
  return out;
}
inline Events cat(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::string error(const char* code) { return std::string("error:") + code; }
inline const Events orderly_end = {"lifecycle:stopping", "lifecycle:stopped", "stopped"};
inline const Events ready_events = {"outbox_recovered:0", "lifecycle:ready", "ready"};

// Only the error events, by code.
Events errors_of(const Events& events);

}  // namespace korvane::kernel::testing_support
