// Scripted fakes of the kernel's store, the workers it starts and the other components'
// facilities, and one kernel on fake time whose context is stepped with poll(), so that every
// sequence of events is deterministic except the choice among ready sources.
#pragma once

#include <korvane/kernel/kernel.hpp>

#include "../../tests/runtime_support.hpp"

#include <korvane/core/services.hpp>

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace korvane::core::events {
// Failure messages name an event by its position and, for the kinds the tests compare most, its
// code; printing the whole variant would cost the compiler far more than the tests are worth.
inline void PrintTo(const core::CoreEvent& e, std::ostream* os) {
  *os << "event #" << e.index();
  if (auto* err = std::get_if<Error>(&e)) *os << " error " << core::error_text(err->code);
  if (auto* l = std::get_if<LifecycleChanged>(&e)) *os << " lifecycle " << static_cast<int>(l->state);
  if (auto* f = std::get_if<InitializationFailed>(&e))
    *os << " stage " << static_cast<int>(f->stage) << " " << core::error_text(f->code);
}
}  // namespace korvane::core::events

namespace korvane::kernel::testing_support {

namespace ev = core::events;
namespace cmd = core::cmd;
using core::CoreEvent;
using core::LifecycleState;
using core::PanicOptions;
using core::PanicVault;
using Log = std::shared_ptr<std::vector<std::string>>;

template <class T>
inline StoreResult<T> failed(uint8_t kind) {
  return base::unexpected(StoreFailure{kind});
}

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

  asio::awaitable<StoreResult<std::optional<std::vector<std::string>>>> load_network_paths() override {
    if (auto f = failure("load_network_paths")) co_return failed<std::optional<std::vector<std::string>>>(*f);
    auto it = records.find(std::string(network_paths_key));
    if (it == records.end()) co_return std::optional<std::vector<std::string>>{};
    co_return std::optional{split_path_names(std::string(it->second.begin(), it->second.end()))};
  }
  asio::awaitable<StoreResult<void>> save_network_paths(std::vector<std::string> names) override {
    if (auto f = failure("save_network_paths")) co_return failed<void>(*f);
    saved_paths = names;
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<std::vector<supervisor::ServiceKind>>> list_disabled_services() override {
    if (auto f = failure("list_disabled_services")) co_return failed<std::vector<supervisor::ServiceKind>>(*f);
    co_return disabled_services;
  }
  asio::awaitable<StoreResult<void>> save_service_switch(supervisor::ServiceKind s, bool enabled) override {
    if (auto f = failure("save_service_switch")) co_return failed<void>(*f);
    switches_saved[s] = enabled;
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<uint64_t>> count_pending_outbox(uint64_t) override {
    if (auto f = failure("count_pending_outbox")) co_return failed<uint64_t>(*f);
    co_return pending;
  }
  asio::awaitable<StoreResult<void>> insert_outbox_entry(base::Bytes envelope, Uuid id, uint64_t, uint64_t,
                                                         uint64_t) override {
    if (auto f = failure("insert_outbox_entry")) co_return failed<void>(*f);
    outbox[id] = std::move(envelope);
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<bool>> admit_inbound_envelope(ReplayFacts facts,
                                                            std::vector<std::pair<std::string, base::Bytes>> rows,
                                                            uint64_t) override {
    if (auto f = failure("admit_inbound_envelope")) co_return failed<bool>(*f);
    admitted_facts.push_back(facts);
    bool seen = false;
    for (auto& [key, value] : rows) {
      seen = records.count(key) != 0;
      if (!seen) records[key] = value;
    }
    co_return seen;
  }
  asio::awaitable<StoreResult<std::optional<base::SecretBytes>>> load_identity_record(std::string key) override {
    if (auto f = failure("load_identity_record")) co_return failed<std::optional<base::SecretBytes>>(*f);
    auto it = records.find(key);
    if (it == records.end()) co_return std::optional<base::SecretBytes>{};
    co_return std::optional<base::SecretBytes>{base::SecretBytes(base::ByteView(it->second))};
  }
  asio::awaitable<StoreResult<void>> insert_secret_record(std::string key, base::SecretBytes value) override {
    if (auto f = failure("insert_secret_record")) co_return failed<void>(*f);
    if (records.count(key)) co_return failed<void>(7);
    records[key] = base::Bytes(value.view().begin(), value.view().end());
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<std::vector<wire::DeviceId>>> list_trusted_devices(uint32_t) override {
    if (auto f = failure("list_trusted_devices")) co_return failed<std::vector<wire::DeviceId>>(*f);
    co_return trusted;
  }
  asio::awaitable<StoreResult<std::optional<Uuid>>> find_direct_conversation_by_peer(wire::DeviceId peer) override {
    if (auto f = failure("find_direct_conversation_by_peer")) co_return failed<std::optional<Uuid>>(*f);
    auto it = conversations.find(peer);
    if (it == conversations.end()) co_return std::optional<Uuid>{};
    co_return std::optional{it->second};
  }
  asio::awaitable<StoreResult<bool>> close_direct_conversation(Uuid, uint64_t) override {
    log_->push_back("conversation closed");
    if (auto f = failure("close_direct_conversation")) co_return failed<bool>(*f);
    co_return true;
  }
  asio::awaitable<StoreResult<bool>> network_account_stored() override { co_return signed_in; }
  asio::awaitable<StoreResult<void>> request_stop() override {
    log_->push_back("store stop requested");
    if (auto f = failure("request_stop")) co_return failed<void>(*f);
    co_return StoreResult<void>{};
  }
  asio::awaitable<void> shutdown() override {
    log_->push_back("store shut down");
    co_return;
  }

 private:
  std::optional<uint8_t> failure(const std::string& name) {
    auto it = fail.find(name);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }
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
                                                                          std::string listen) override {
    listen_address = listen;
    if (transport_fails) co_return base::unexpected(*transport_fails);
    auto [tx, rx] = async::mpsc::channel<InboundRecord>(256);
    inbound.emplace(std::move(tx));
    auto log = log_;
    TransportRecord r{nullptr, std::move(rx), [log]() -> asio::awaitable<void> {
                        log->push_back("transport stopped");
                        co_return;
                      },
                      listen_port, discovery_state};
    co_return r;
  }
  asio::awaitable<base::Result<MlsWorkerRecord, uint8_t>> start_mls(const identity::IdentityKeyPair&,
                                                                    uint64_t) override {
    if (mls_fails) co_return base::unexpected(*mls_fails);
    auto log = log_;
    co_return MlsWorkerRecord{nullptr, worker_ended, [log]() -> asio::awaitable<void> {
                                log->push_back("worker stopped");
                                co_return;
                              }};
  }
  std::optional<OutboxHandle> start_outbox(KernelState&) override {
    auto [tx, rx] = async::mpsc::channel<OutboxOutcome>(32);
    outcomes.emplace(std::move(tx));
    auto log = log_;
    return OutboxHandle{std::move(rx), [log]() -> asio::awaitable<void> {
                          log->push_back("outbox stopped");
                          co_return;
                        }};
  }
  std::optional<KeyRefreshHandle> start_key_refresh(KernelState&, wire::DeviceId) override {
    auto log = log_;
    return KeyRefreshHandle{[this] { ++wakes; }, [log]() -> asio::awaitable<void> {
                              log->push_back("key refresh stopped");
                              co_return;
                            }};
  }

 private:
  Log log_;
};

class FakeFacilities final : public KernelFacilities {
 public:
  explicit FakeFacilities(Log log) : log_(std::move(log)) {}
  std::map<wire::DeviceId, CoreErrorCode> ensure_fails;
  std::optional<CoreErrorCode> refresh_fails;
  int key_package_sweeps = 0, capability_sweeps = 0, inbound = 0;

  asio::awaitable<void> handle_inbound(KernelState&, InboundRecord) override {
    ++inbound;
    co_return;
  }
  asio::awaitable<CoreResult<void>> ensure_conversation(KernelState&, wire::DeviceId peer) override {
    log_->push_back("ensure conversation");
    if (auto it = ensure_fails.find(peer); it != ensure_fails.end()) co_return base::unexpected(it->second);
    co_return CoreResult<void>{};
  }
  asio::awaitable<void> refresh_key_packages(KernelState&) override {
    ++key_package_sweeps;
    co_return;
  }
  asio::awaitable<void> send_capability_states(KernelState&) override {
    ++capability_sweeps;
    co_return;
  }
  asio::awaitable<CoreResult<shared::NetworkView>> load_network_view(KernelState&) override {
    co_return shared::NetworkView{};
  }
  asio::awaitable<CoreResult<void>> refresh_transport_peers(KernelState&) override {
    log_->push_back("peers refreshed");
    if (refresh_fails) co_return base::unexpected(*refresh_fails);
    co_return CoreResult<void>{};
  }
  asio::awaitable<void> sign_out(KernelState&) override {
    log_->push_back("sign out");
    co_return;
  }

 private:
  Log log_;
};

inline wire::DeviceId device(uint8_t n) {
  wire::DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  d[2] = n;
  return d;
}

inline wire::EnvelopeV1 envelope(uint64_t now_ms, uint8_t id = 1) {
  wire::EnvelopeV1 e;
  e.id = Uuid{id, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16};
  e.sender = device(9);
  e.recipient = wire::Recipient::to_conversation(Uuid{7});
  e.ciphertext = base::Bytes(16, 0xAB);
  e.replay.sequence = 1;
  e.replay.nonce[0] = 1;
  e.created_at_ms = now_ms;
  e.expires_at_ms = now_ms + 60'000;
  return e;
}

// One kernel on a single-threaded context with the recording stand-in services.
struct Kernel {
  asio::io_context io;
  core::FakeTime time;
  testing::FixedRandom random{1};
  async::broadcast::Sender<CoreEvent> event_tx = async::broadcast::channel<CoreEvent>(4096).first;
  async::broadcast::Receiver<CoreEvent> events = event_tx.subscribe();
  std::pair<async::watch::Sender<core::CoreContext>, async::watch::Receiver<core::CoreContext>> context =
      async::watch::channel(core::CoreContext{});
  std::pair<async::watch::Sender<bool>, async::watch::Receiver<bool>> foreground = async::watch::channel(true);
  std::pair<async::watch::Sender<std::optional<core::Instant>>, async::watch::Receiver<std::optional<core::Instant>>>
      attention = async::watch::channel(std::optional<core::Instant>{});
  std::pair<async::mpsc::Sender<core::ServiceOutbound>, async::mpsc::Receiver<core::ServiceOutbound>> outbound =
      async::mpsc::channel<core::ServiceOutbound>(16);
  std::pair<async::mpsc::Sender<core::CoreCommand>, async::mpsc::Receiver<core::CoreCommand>> commands =
      async::mpsc::channel<core::CoreCommand>(128);
  std::shared_ptr<services::Recorder> recorder = std::make_shared<services::Recorder>();
  async::CancelToken token;
  Log log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(log);
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>(log);
  std::shared_ptr<FakeFacilities> facilities = std::make_shared<FakeFacilities>(log);
  std::optional<PanicOptions> panic_options;
  PanicPlatform platform;
  bool with_store = true;
  core::KernelMain main;
  std::optional<async::JoinHandle<void>> task;

  core::Environment env() {
    core::Environment e;
    e.time = &time;
    e.random = &random;
    return e;
  }

  template <class H>
  hosts::SlotReceiver<H> slot() {
    return async::watch::channel<std::shared_ptr<H>>(nullptr).second;
  }

  void start() {
    hosts::HostReceivers receivers{slot<hosts::SpeakerHost>(),     slot<hosts::WebcamHost>(),
                                   slot<hosts::MicrophoneHost>(),  slot<hosts::MirrorHost>(),
                                   slot<hosts::HotspotHost>(),     slot<hosts::UnlockHost>(),
                                   slot<hosts::SessionLockHost>(), slot<hosts::CodingHost>()};
    core_events::EventSender sender(event_tx);
    services::SharedHandles handles{sender, context.second, foreground.second, attention.second, outbound.first, env()};
    auto router = services::spawn_all(
        services::SpawnInputs{io.get_executor(), handles, receivers, services::recording_factory(recorder)});
    KernelPorts ports;
    if (with_store) ports.store = store;
    ports.starter = starter;
    ports.facilities = facilities;
    ports.platform = platform;
    main = make_kernel(std::move(ports));
    core::KernelInputs in{std::move(commands.second), sender, std::move(context.first), std::move(foreground.first),
                          std::move(attention.first), std::move(outbound.second), std::move(router), token,
                          nullptr, panic_options, {}, env()};
    task.emplace(async::spawn(io, main(std::move(in))));
    step();
    (void)testing::drain(events);  // the services' own start-up events
  }
  void step() {
    io.restart();
    while (io.poll() != 0) {
    }
  }
  void send(core::CoreCommand c) {
    ASSERT_TRUE(commands.first.try_send(std::move(c)));
    step();
  }
  std::vector<CoreEvent> take() {
    step();
    std::vector<CoreEvent> out;
    for (auto& e : testing::drain(events))
      if (!std::holds_alternative<ev::ServiceChanged>(e)) out.push_back(std::move(e));
    return out;
  }
  bool ended() {
    step();
    return task->is_finished();
  }
  ~Kernel() {
    if (task && !task->is_finished()) {
      token.cancel();
      for (int i = 0; i < 100 && !task->is_finished(); ++i) {
        time.advance(std::chrono::seconds(1));
        step();
      }
    }
  }
};

inline std::vector<CoreEvent> lifecycle(std::initializer_list<LifecycleState> states) {
  std::vector<CoreEvent> out;
  for (auto s : states) out.push_back(ev::LifecycleChanged{s});
  return out;
}
inline std::vector<CoreEvent> cat(std::vector<CoreEvent> a, const std::vector<CoreEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline const std::vector<CoreEvent> orderly_end = {ev::LifecycleChanged{LifecycleState::stopping},
                                                   ev::LifecycleChanged{LifecycleState::stopped}, ev::Stopped{}};
inline const std::vector<CoreEvent> ready_events = {ev::OutboxRecovered{0},
                                                    ev::LifecycleChanged{LifecycleState::ready}, ev::Ready{}};

}  // namespace korvane::kernel::testing_support
