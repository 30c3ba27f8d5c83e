// The fakes, the kernel under test and the one printer of events the kernel tests compare.
#include "harness.hpp"

#include "../../tests/runtime_support.hpp"

#include <base/text.hpp>

#include <sstream>

namespace korvane::kernel::testing_support {

namespace ev = core::events;
using core::CoreEvent;

namespace {

// T appears only in the return type, so it can't be deduced and each caller has to spell it out,
// as in failed<void>(*f).
template <class T>
StoreResult<T> failed(uint8_t kind) {
  return base::unexpected(StoreFailure{kind});
}

// The enum value is the index into the table, so the names must stand in the order of the
// enumerators: value 1 prints "ready". An enumerator added in the middle without its name here
// shifts the later names. A value past the end prints "?" instead of reading beyond the array.
const char* lifecycle_name(LifecycleState s) {
  static const char* names[] = {"starting",  "ready",    "vault_locked", "vault_unavailable", "recovery_required",
                                "panicking", "panicked", "stopping",     "stopped"};
  auto i = static_cast<size_t>(s);
  return i < std::size(names) ? names[i] : "?";
}

// Indexed by the enum value like lifecycle_name, so the table must follow the order of the stages;
// a value past its end gives "?".
const char* stage_name(core::InitializationStage s) {
  static const char* names[] = {"outbox",       "identity",     "transport_trust",
                                "lan_transport", "mls_identity", "direct_conversations"};
  auto i = static_cast<size_t>(s);
  return i < std::size(names) ? names[i] : "?";
}

// Takes the kind alone, so whatever else a delivery state carries does not show in the printed
// event. The table follows the order of the enumerators here too.
const char* delivery_name(core::DeliveryState::Kind k) {
  static const char* names[] = {"queued", "sent", "delivered", "read", "failed"};
  auto i = static_cast<size_t>(k);
  return i < std::size(names) ? names[i] : "?";
}

// One digit per switch in the order of the vector, without names: on, off, on gives
// "path_switches:101". Reordering the switches therefore changes the text even when no switch was
// turned.
std::string switches_text(const std::vector<core::PathSwitchView>& switches) {
  std::string out = "path_switches:";
  for (const auto& s : switches) out += s.enabled ? "1" : "0";
  return out;
}

// The printed form: the kind and the fields the tests look at; other kinds by their index.
std::string describe(const CoreEvent& e) {
  std::ostringstream os;
  if (auto* l = std::get_if<ev::LifecycleChanged>(&e)) {
    os << "lifecycle:" << lifecycle_name(l->state);
  } else if (std::holds_alternative<ev::Ready>(e)) {
    os << "ready";
  } else if (auto* o = std::get_if<ev::OutboxRecovered>(&e)) {
    os << "outbox_recovered:" << o->count;
  } else if (auto* err = std::get_if<ev::Error>(&e)) {
    os << "error:" << core::error_text(err->code);
  } else if (auto* f = std::get_if<ev::InitializationFailed>(&e)) {
    os << "initialization_failed:" << stage_name(f->stage) << ":" << core::error_text(f->code);
  } else if (auto* d = std::get_if<ev::DeliveryChanged>(&e)) {
    // The first id byte is enough to tell messages apart, because envelope() puts its id argument
    // there. The int() makes the byte print as a number rather than as a character: id 3,
    // delivered, gives "delivery:3:delivered".
    os << "delivery:" << int(d->message_id[0]) << ":" << delivery_name(d->state.kind);
  } else if (auto* i = std::get_if<ev::InboundChanged>(&e)) {
    // A state other than applied prints as "duplicate".
    os << "inbound:" << int(i->message_id[0]) << ":"
       << (i->state == core::InboundOutcome::applied ? "applied" : "duplicate");
  } else if (std::holds_alternative<ev::ServicesSnapshot>(e)) {
    os << "services";
  } else if (auto* p = std::get_if<ev::PathSwitchesSnapshot>(&e)) {
    os << switches_text(p->switches);
  } else if (auto* r = std::get_if<ev::NetworkAccountRefused>(&e)) {
    // Only not_configured has a name; another reason prints as its number, so such expectations
    // depend on the enum values.
    os << "account_refused:"
       << (r->reason == core::AccountRefusalReason::not_configured ? "not_configured"
                                                                    : std::to_string(int(r->reason)));
  } else if (auto* c = std::get_if<ev::PairingCompleted>(&e)) {
    // Byte 2 of the device id is the one device(n) sets to n. Session Uuid{7} completed with
    // device(9) prints "pairing_completed:7:9".
    os << "pairing_completed:" << int(c->session_id[0]) << ":" << int(c->trusted_device.device_id[2]);
  } else if (auto* a = std::get_if<ev::PanicActionRequired>(&e)) {
    os << "panic_action:" << (a->action == core::PanicAction::erase_platform_vault ? "erase_platform_vault" : "complete");
  } else if (std::holds_alternative<ev::Stopped>(e)) {
    os << "stopped";
  } else {
    // The index is the position in the variant, so inserting an alternative changes this text for
    // the ones after it.
    os << "event#" << e.index();
  }
  return os.str();
}

}  // namespace

// Uses the same formatter as the PathSwitchesSnapshot event, so a test can compare the two strings
// without writing out the digits.
std::string path_switches_text() { return switches_text(path_switches_snapshot()); }

Events errors_of(const Events& events) {
  Events out;
  // rfind with position 0 can match only at the very start, which makes it a prefix test. The
  // strings are copied in order, so the result keeps the sequence of publication.
  for (const auto& e : events)
    if (e.rfind("error:", 0) == 0) out.push_back(e);
  return out;
}

// --- the store --------------------------------------------------------------------------------

std::optional<uint8_t> FakeStore::failure(const std::string& name) const {
  // The entry stays in the map, so a scripted failure repeats on each call until the test erases
  // it. No entry means the request goes ahead.
  auto it = fail.find(name);
  if (it == fail.end()) return std::nullopt;
  return it->second;
}

// Reads the record under network_paths_key, which a test seeds in records. save_network_paths
// writes to saved_paths instead, so a save does not change what a later load returns.
asio::awaitable<StoreResult<std::optional<std::vector<std::string>>>> FakeStore::load_network_paths() {
  if (auto f = failure("load_network_paths")) co_return failed<std::optional<std::vector<std::string>>>(*f);
  auto it = records.find(std::string(network_paths_key));
  // A missing record is a success holding an empty optional, distinct from a failed read.
  if (it == records.end()) co_return std::optional<std::vector<std::string>>{};
  co_return std::optional{split_path_names(std::string(it->second.begin(), it->second.end()))};
}
asio::awaitable<StoreResult<void>> FakeStore::save_network_paths(std::vector<std::string> names) {
  if (auto f = failure("save_network_paths")) co_return failed<void>(*f);
  saved_paths = names;
  co_return StoreResult<void>{};
}
asio::awaitable<StoreResult<std::vector<supervisor::ServiceKind>>> FakeStore::list_disabled_services() {
  if (auto f = failure("list_disabled_services")) co_return failed<std::vector<supervisor::ServiceKind>>(*f);
  co_return disabled_services;
}
asio::awaitable<StoreResult<void>> FakeStore::save_service_switch(supervisor::ServiceKind s, bool enabled) {
  // The failure is checked before anything is written, so a failed save leaves no trace in
  // switches_saved. A successful one does not alter disabled_services, which stays as the test set
  // it.
  if (auto f = failure("save_service_switch")) co_return failed<void>(*f);
  switches_saved[s] = enabled;
  co_return StoreResult<void>{};
}
asio::awaitable<StoreResult<uint64_t>> FakeStore::count_pending_outbox(uint64_t) {
  if (auto f = failure("count_pending_outbox")) co_return failed<uint64_t>(*f);
  // The number the test set, independent of what insert_outbox_entry has put into outbox.
  co_return pending;
}
asio::awaitable<StoreResult<void>> FakeStore::insert_outbox_entry(base::Bytes envelope, Uuid id, uint64_t, uint64_t,
                                                                  uint64_t) {
  if (auto f = failure("insert_outbox_entry")) co_return failed<void>(*f);
  // Assignment through the key: a second entry with the same id replaces the first.
  outbox[id] = std::move(envelope);
  co_return StoreResult<void>{};
}
asio::awaitable<StoreResult<bool>> FakeStore::admit_inbound_envelope(
    ReplayFacts facts, std::vector<std::pair<std::string, base::Bytes>> rows, uint64_t) {
  if (auto f = failure("admit_inbound_envelope")) co_return failed<bool>(*f);
  // Recorded before the rows are looked at, so the facts of a duplicate are kept as well.
  admitted_facts.push_back(facts);
  bool seen = false;
  for (auto& [key, value] : rows) {
    seen = records.count(key) != 0;
    // A key already present keeps its first value; a repeated envelope does not overwrite it.
    if (!seen) records[key] = value;
  }
  co_return seen;
}
asio::awaitable<StoreResult<std::optional<base::SecretBytes>>> FakeStore::load_identity_record(std::string key) {
  if (auto f = failure("load_identity_record")) co_return failed<std::optional<base::SecretBytes>>(*f);
  auto it = records.find(key);
  if (it == records.end()) co_return std::optional<base::SecretBytes>{};
  co_return std::optional<base::SecretBytes>{base::SecretBytes(base::ByteView(it->second))};
}
asio::awaitable<StoreResult<void>> FakeStore::insert_secret_record(std::string key, base::SecretBytes value) {
  if (auto f = failure("insert_secret_record")) co_return failed<void>(*f);
  // Inserts only: an existing key is refused with kind 7 and its value stays. A test can seed
  // records to bring this about without an entry in fail.
  if (records.count(key)) co_return failed<void>(7);
  records[key] = base::Bytes(value.view().begin(), value.view().end());
  co_return StoreResult<void>{};
}
asio::awaitable<StoreResult<std::vector<wire::DeviceId>>> FakeStore::list_trusted_devices(uint32_t) {
  if (auto f = failure("list_trusted_devices")) co_return failed<std::vector<wire::DeviceId>>(*f);
  co_return trusted;
}
asio::awaitable<StoreResult<std::optional<Uuid>>> FakeStore::find_direct_conversation_by_peer(wire::DeviceId peer) {
  if (auto f = failure("find_direct_conversation_by_peer")) co_return failed<std::optional<Uuid>>(*f);
  auto it = conversations.find(peer);
  if (it == conversations.end()) co_return std::optional<Uuid>{};
  co_return std::optional{it->second};
}
asio::awaitable<StoreResult<bool>> FakeStore::close_direct_conversation(Uuid, uint64_t) {
  // Logged before the failure check, so the log shows the attempt even when the close is scripted
  // to fail. The conversations map is left as it is.
  log_->push_back("conversation closed");
  if (auto f = failure("close_direct_conversation")) co_return failed<bool>(*f);
  co_return true;
}
// Does not consult fail, so an entry under this name has no effect; signed_in alone decides.
asio::awaitable<StoreResult<bool>> FakeStore::network_account_stored() { co_return signed_in; }
asio::awaitable<StoreResult<void>> FakeStore::request_stop() {
  // Logged ahead of the failure check, so the order of shutdown steps can be compared even when
  // this one fails.
  log_->push_back("store stop requested");
  if (auto f = failure("request_stop")) co_return failed<void>(*f);
  co_return StoreResult<void>{};
}
asio::awaitable<void> FakeStore::shutdown() {
  log_->push_back("store shut down");
  co_return;
}

// --- the workers ------------------------------------------------------------------------------

asio::awaitable<base::Result<TransportRecord, uint8_t>> FakeStarter::start_transport(const identity::IdentityKeyPair&,
                                                                                     shared::NetworkView,
                                                                                     std::string listen) {
  // Stored before the failure check, so a test can see the requested address of a start that
  // failed.
  listen_address = listen;
  if (transport_fails) co_return base::unexpected(*transport_fails);
  // The receiver goes to the kernel in the record and the sender stays in inbound, where the test
  // uses it to play the network. Another start replaces the sender.
  auto [tx, rx] = async::mpsc::channel<InboundRecord>(256);
  inbound.emplace(std::move(tx));
  auto log = log_;
  // The closure holds its own share of the log, so it does not depend on the starter living on.
  // The coroutine reads log through the closure object, though, so whoever calls the stop function
  // must keep that object alive until the coroutine has finished.
  TransportRecord r{nullptr, std::move(rx),
                    [log]() -> asio::awaitable<void> {
                      log->push_back("transport stopped");
                      co_return;
                    },
                    listen_port, discovery_state};
  co_return r;
}
asio::awaitable<base::Result<MlsWorkerRecord, uint8_t>> FakeStarter::start_mls(const identity::IdentityKeyPair&,
                                                                               uint64_t) {
  if (mls_fails) co_return base::unexpected(*mls_fails);
  auto log = log_;
  // worker_ended goes into the record so that a test can signal the end of the worker, apart from
  // the kernel stopping it through the closure.
  co_return MlsWorkerRecord{nullptr, worker_ended, [log]() -> asio::awaitable<void> {
                              log->push_back("worker stopped");
                              co_return;
                            }};
}
std::optional<OutboxHandle> FakeStarter::start_outbox(KernelState&) {
  auto [tx, rx] = async::mpsc::channel<OutboxOutcome>(32);
  // Keeps the sending end, as start_transport does for inbound, so the test decides when the
  // kernel hears of an outcome and which one.
  outcomes.emplace(std::move(tx));
  auto log = log_;
  return OutboxHandle{std::move(rx), [log]() -> asio::awaitable<void> {
                        log->push_back("outbox stopped");
                        co_return;
                      }};
}
std::optional<KeyRefreshHandle> FakeStarter::start_key_refresh(KernelState&, wire::DeviceId) {
  auto log = log_;
  // The wake function captures this, so the starter must outlive the handle; the stop function
  // needs only the log.
  return KeyRefreshHandle{[this] { ++wakes; }, [log]() -> asio::awaitable<void> {
                            log->push_back("key refresh stopped");
                            co_return;
                          }};
}

// --- the facilities ---------------------------------------------------------------------------

asio::awaitable<void> FakeFacilities::handle_inbound(KernelState&, InboundRecord) {
  ++inbound;
  co_return;
}
asio::awaitable<CoreResult<void>> FakeFacilities::ensure_conversation(KernelState&, wire::DeviceId peer) {
  log_->push_back("ensure conversation");
  // Failures are scripted per peer, so one device can fail while the others succeed. The call is
  // logged either way.
  if (auto it = ensure_fails.find(peer); it != ensure_fails.end()) co_return base::unexpected(it->second);
  co_return CoreResult<void>{};
}
asio::awaitable<void> FakeFacilities::refresh_key_packages(KernelState&) {
  ++key_package_sweeps;
  co_return;
}
asio::awaitable<void> FakeFacilities::send_capability_states(KernelState&) {
  ++capability_sweeps;
  co_return;
}
asio::awaitable<CoreResult<shared::NetworkView>> FakeFacilities::load_network_view(KernelState&) {
  co_return shared::NetworkView{};
}
asio::awaitable<CoreResult<void>> FakeFacilities::refresh_transport_peers(KernelState&) {
  // Logged first, so a refresh that is scripted to fail still counts as attempted.
  log_->push_back("peers refreshed");
  if (refresh_fails) co_return base::unexpected(*refresh_fails);
  co_return CoreResult<void>{};
}
asio::awaitable<void> FakeFacilities::sign_out(KernelState&) {
  log_->push_back("sign out");
  co_return;
}

// --- values -----------------------------------------------------------------------------------

wire::DeviceId device(uint8_t n) {
  // Zeroes the bytes not set below, so two calls with the same n compare equal.
  wire::DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  d[2] = n;
  return d;
}

wire::EnvelopeV1 envelope(uint64_t now_ms, uint8_t id) {
  wire::EnvelopeV1 e;
  // The 0x40 and 0x80 in bytes 6 and 8 are the version 4 and variant bits of a standard UUID; the
  // id argument changes byte 0 only.
  e.id = Uuid{id, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16};
  e.sender = device(9);
  e.recipient = wire::Recipient::to_conversation(Uuid{7});
  e.ciphertext = base::Bytes(16, 0xAB);
  // Sequence and nonce are the same in each envelope made here, whatever its id. A test that needs
  // distinct replay facts must set them itself.
  e.replay.sequence = 1;
  e.replay.nonce[0] = 1;
  e.created_at_ms = now_ms;
  // Valid for 60 seconds of the caller's clock: created at 1000, it expires at 61000.
  e.expires_at_ms = now_ms + 60'000;
  return e;
}

// --- the kernel -------------------------------------------------------------------------------

struct Kernel::Channels {
  // Must be declared before events, whose initializer subscribes to it. The receiver that came
  // with the channel is dropped.
  async::broadcast::Sender<CoreEvent> event_tx = async::broadcast::channel<CoreEvent>(4096).first;
  async::broadcast::Receiver<CoreEvent> events = event_tx.subscribe();
  // In this pair and those below, both ends rest here until start() moves the kernel's ends out.
  std::pair<async::watch::Sender<core::CoreContext>, async::watch::Receiver<core::CoreContext>> context =
      async::watch::channel(core::CoreContext{});
  std::pair<async::watch::Sender<bool>, async::watch::Receiver<bool>> foreground = async::watch::channel(true);
  std::pair<async::watch::Sender<std::optional<core::Instant>>, async::watch::Receiver<std::optional<core::Instant>>>
      attention = async::watch::channel(std::optional<core::Instant>{});
  std::pair<async::mpsc::Sender<core::ServiceOutbound>, async::mpsc::Receiver<core::ServiceOutbound>> outbound =
      async::mpsc::channel<core::ServiceOutbound>(16);
  std::pair<async::mpsc::Sender<core::CoreCommand>, async::mpsc::Receiver<core::CoreCommand>> commands =
      async::mpsc::channel<core::CoreCommand>(128);
  // Kept as a member because the coroutine it returns may use state held in the callable itself,
  // which must then outlive the run.
  core::KernelMain main;
  std::optional<async::JoinHandle<void>> task;
};

Kernel::Kernel() : random(std::make_unique<testing::FixedRandom>(1)), channels(std::make_unique<Channels>()) {}

Kernel::~Kernel() {
  auto& task = channels->task;
  // Without a start() there is no task and nothing to wind down.
  if (task && !task->is_finished()) {
    token.cancel();
    // Fake time moves only when advanced, so each round gives waits inside the kernel a second to
    // expire and then runs what became ready. The limit of 100 rounds keeps a kernel that does not
    // stop from hanging the test run.
    for (int i = 0; i < 100 && !task->is_finished(); ++i) {
      time.advance(std::chrono::seconds(1));
      step();
    }
  }
}

core::Environment Kernel::env() {
  // Holds plain pointers to members of this Kernel, so the environment must not be used after the
  // Kernel is gone.
  core::Environment e;
  e.time = &time;
  e.random = random.get();
  return e;
}

namespace {
template <class H>
hosts::SlotReceiver<H> slot() {
  // Only the receiver survives and its value is null, so the services see no host in any slot.
  return async::watch::channel<std::shared_ptr<H>>(nullptr).second;
}
}  // namespace

// Call it once, since it moves the kernel's channel ends away. Store, ports, panic_options,
// with_store and blocking are read here, so a test must set them beforehand.
void Kernel::start() {
  auto& c = *channels;
  hosts::HostReceivers receivers{slot<hosts::SpeakerHost>(),     slot<hosts::WebcamHost>(),
                                 slot<hosts::MicrophoneHost>(),  slot<hosts::MirrorHost>(),
                                 slot<hosts::HotspotHost>(),     slot<hosts::UnlockHost>(),
                                 slot<hosts::SessionLockHost>(), slot<hosts::CodingHost>()};
  core_events::EventSender sender(c.event_tx);
  // The handles take the receiving ends of the three watches and the sending end of outbound; the
  // opposite ends go to the kernel below.
  services::SharedHandles handles{sender, c.context.second, c.foreground.second, c.attention.second, c.outbound.first,
                                  env()};
  auto router = services::spawn_all(
      services::SpawnInputs{io.get_executor(), handles, receivers, services::recording_factory(recorder)});
  KernelPorts ports;
  if (with_store) ports.store = store;
  ports.starter = starter;
  ports.facilities = facilities;
  ports.platform = platform;
  ports.blocking = blocking;
  c.main = make_kernel(std::move(ports));
  core::KernelInputs in{std::move(c.commands.second), sender, std::move(c.context.first),
                        std::move(c.foreground.first), std::move(c.attention.first), std::move(c.outbound.second),
                        std::move(router), token, nullptr, panic_options, {}, env()};
  c.task.emplace(async::spawn(io, c.main(std::move(in))));
  // Runs the kernel to its first idle point. What was published until then is drained and dropped,
  // so the next take() begins with the effects of what the test does.
  step();
  (void)testing::drain(c.events);
}

void Kernel::step() {
  // A context that ran out of work is marked stopped, and poll() would then return 0 at once
  // without running new handlers.
  io.restart();
  while (io.poll() != 0) {
  }
}

void Kernel::send(core::CoreCommand c) {
  // ASSERT_TRUE returns from this function only: on a full queue the test is marked failed but
  // carries on, and the step is skipped.
  ASSERT_TRUE(queue(std::move(c)));
  step();
}

// Queueing several commands before one step() lets the kernel find them waiting together.
bool Kernel::queue(core::CoreCommand c) { return channels->commands.first.try_send(std::move(c)).has_value(); }

// Assigning the sender of a fresh channel destroys the one kept here. Later queue() calls then go
// to a channel the kernel does not read.
void Kernel::close_commands() { channels->commands.first = async::mpsc::channel<core::CoreCommand>(1).first; }

bool Kernel::send_notice(uint8_t kind, base::Bytes data) {
  // Only queues the notice; the kernel handles it at the next step() or take().
  return channels->outbound.first.try_send(core::ServiceOutbound{kind, std::move(data)}).has_value();
}

Events Kernel::take() {
  // Runs pending work first, so a command that was only queued shows its events in this take.
  step();
  Events out;
  for (auto& e : testing::drain(channels->events))
    if (!std::holds_alternative<ev::ServiceChanged>(e)) out.push_back(describe(e));
  return out;
}

Events Kernel::take_at_least(size_t n) {
  Events events;
  (void)testing::eventually([&] {
    // Whole batches are appended, so more than n can come back: with n = 2, batches of 1 and 3
    // give 4. When time runs out the shorter list is returned, and the caller's comparison shows
    // the gap. The wait is in real time because work on the blocking pool does not follow the fake
    // clock.
    for (auto& e : take()) events.push_back(std::move(e));
    return events.size() >= n;
  });
  return events;
}

bool Kernel::ended() {
  step();
  // Needs an earlier start(), as the task does not exist before it.
  return channels->task->is_finished();
}

bool Kernel::service_enabled(supervisor::ServiceKind service) {
  send(cmd::ListServices{});
  step();
  bool enabled = true;
  // Drains everything pending, so events the test still wants must be taken before this call. The
  // last snapshot decides, and a service that is not listed counts as enabled.
  for (auto& e : testing::drain(channels->events))
    if (auto* s = std::get_if<ev::ServicesSnapshot>(&e))
      for (const auto& v : s->services)
        if (v.service == service) enabled = v.enabled;
  return enabled;
}

Events Kernel::complete_pairing_of(wire::DeviceId peer, Uuid session) {
  KernelPorts ports;
  ports.store = store;
  ports.facilities = facilities;
  core_events::EventSender sender(channels->event_tx);
  // The channels made here have no partner in use: this state shares only the event channel, the
  // token, the store and the facilities with the started kernel.
  core::KernelInputs in{async::mpsc::channel<core::CoreCommand>(1).second,
                        sender,
                        async::watch::channel(core::CoreContext{}).first,
                        async::watch::channel(true).first,
                        async::watch::channel(std::optional<core::Instant>{}).first,
                        async::mpsc::channel<core::ServiceOutbound>(1).second,
                        router::Router(io.get_executor(), sender, token),
                        token,
                        nullptr,
                        std::nullopt,
                        {},
                        env()};
  auto state = std::make_shared<KernelState>(KernelState{std::move(in), ports});
  shared::RawSummary summary;
  summary.device_id = peer;
  bool done = false;
  // The coroutine refers to state, summary and done on this stack frame, so it has to finish
  // before the function returns.
  auto run = [&]() -> asio::awaitable<void> {
    co_await complete_pairing(*state, summary, session);
    done = true;
  };
  auto task = async::spawn(io, run());
  // Runs the completion and collects its events. Time is not advanced, and events still pending
  // from before are included, so take() them first if they matter.
  auto events = take();
  // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
  // void.
  EXPECT_TRUE(done);
  return events;
}

}  // namespace korvane::kernel::testing_support
