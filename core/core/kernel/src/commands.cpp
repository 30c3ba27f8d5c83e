// The commands the kernel keeps: envelopes, presence watches, services, path switches, trusted
// devices, initialize with boot, panic and shutdown.
#include <korvane/kernel/kernel.hpp>

#include <async/blocking.hpp>
#include <async/time.hpp>

#include <base/text.hpp>

#include <korvane/protocol/device_id.hpp>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

namespace korvane::kernel {

namespace ev = core::events;
namespace cmd = core::cmd;
using core::LifecycleState;

namespace {

constexpr size_t ciphertext_limit = wire::kMaxCiphertextKernel;

// The check's verdict as the envelope commands report it; none for an acceptable envelope.
std::optional<CoreErrorCode> envelope_refusal(const wire::EnvelopeV1& envelope, uint64_t now_ms) {
  // Queued and received envelopes go through this same check with the kernel's limit. Only an
  // unsupported version gets a code of its own; any other refusal is invalid input.
  auto verdict = wire::check_envelope(envelope, now_ms, ciphertext_limit);
  if (verdict == wire::EnvelopeVerdict::Accepted) return std::nullopt;
  if (verdict == wire::EnvelopeVerdict::UnsupportedVersion) return CoreErrorCode::incompatible_peer;
  return CoreErrorCode::invalid_input;
}

// Checks come first, then the insert, and the queued event last, so with a store the event is
// published only once the entry has been inserted.
asio::awaitable<void> queue_envelope(KernelState& state, const wire::EnvelopeV1& envelope) {
  if (!state.status.initialized) co_return state.publish_error(CoreErrorCode::not_initialized);
  auto now = state.now_ms();
  if (auto refusal = envelope_refusal(envelope, now)) co_return state.publish_error(*refusal);
  auto queued = ev::DeliveryChanged{envelope.id, core::DeliveryState{core::DeliveryState::Kind::queued}};
  // Without a store the event is still published, but nothing is kept for later delivery.
  if (!state.ports.store) co_return state.publish(queued);
  auto bytes = wire::encode_envelope_from_slice(envelope);
  if (!bytes) co_return state.publish_error(CoreErrorCode::invalid_input);
  auto inserted = co_await state.ports.store->insert_outbox_entry(std::move(*bytes), envelope.id, envelope.created_at_ms,
                                                                  envelope.expires_at_ms, now);
  if (!inserted) co_return state.publish_error(storage_code(inserted.error()));
  state.publish(queued);
}

// Unlike queueing, this needs a store, because only the store can tell whether the envelope was
// seen before. The replay facts and the inbox record are handed over in one call.
asio::awaitable<void> receive_envelope(KernelState& state, const wire::EnvelopeV1& envelope) {
  if (!state.status.initialized || !state.ports.store) co_return state.publish_error(CoreErrorCode::not_initialized);
  auto now = state.now_ms();
  if (auto refusal = envelope_refusal(envelope, now)) co_return state.publish_error(*refusal);
  auto bytes = wire::encode_envelope_from_slice(envelope);
  if (!bytes) co_return state.publish_error(CoreErrorCode::invalid_input);
  ReplayFacts facts;
  protocol::encode_device_id(envelope.sender, facts.sender);
  facts.recipient = shared::encode_recipient_key(envelope.recipient);
  facts.message_id = envelope.id;
  facts.sequence = envelope.replay.sequence;
  facts.nonce = envelope.replay.nonce;
  facts.expires_at_ms = envelope.expires_at_ms;
  std::vector<std::pair<std::string, base::Bytes>> records;
  records.emplace_back("inbox/" + base::uuid_text(envelope.id), std::move(*bytes));
  auto admitted = co_await state.ports.store->admit_inbound_envelope(std::move(facts), std::move(records), now);
  if (!admitted) co_return state.publish_error(storage_code(admitted.error()));
  // True from the store means a duplicate. That is a normal outcome and is published as one, not
  // as an error.
  state.publish(ev::InboundChanged{envelope.id, *admitted ? core::InboundOutcome::duplicate : core::InboundOutcome::applied});
}

asio::awaitable<void> set_service_enabled(KernelState& state, const cmd::SetServiceEnabled& c) {
  // Only switching on needs the app in the foreground; switching off is accepted at any time.
  if (c.enabled && !*state.in.foreground.borrow()) co_return state.publish_error(CoreErrorCode::permission_denied);
  auto route = router::service_route(c.service);
  if (state.ports.store) {
    // Saved before the router is changed, so a failed save leaves the running service as it was.
    auto saved = co_await state.ports.store->save_service_switch(c.service, c.enabled);
    if (!saved) co_return state.publish_error(storage_code(saved.error()));
  }
  if (!set_service_switch(state.in.router, route, c.enabled)) state.publish_error(CoreErrorCode::feature_unavailable);
}

// Here the flag changes before the save, the reverse of set_service_enabled(), because the list to
// save is built from the flags and must include this change.
asio::awaitable<void> set_path_switch(KernelState& state, const cmd::SetPathSwitch& c) {
  auto& flag = path_switch_flag(c.path_switch);
  bool previous = flag.exchange(c.enabled);
  if (state.ports.store) {
    auto names = disabled_path_switches();
    auto saved = co_await state.ports.store->save_network_paths(std::move(names));
    if (!saved) {
      // Puts back the value that exchange() returned, so the running switch does not differ from
      // what was saved.
      flag.store(previous);
      state.publish_error(storage_code(saved.error()));
    }
  }
  // Published after a failed save too, where it shows the restored value.
  state.publish(ev::PathSwitchesSnapshot{path_switches_snapshot()});
}

asio::awaitable<void> forget_device(KernelState& state, wire::DeviceId device) {
  // An empty result means there is no speaker address to pass on, so nothing is broadcast.
  auto speaker = co_await state.facilities().forget_device(state, device);
  if (!speaker) co_return;
  base::Bytes address(speaker->begin(), speaker->end());
  router::broadcast(state.in.router, {router::route::speaker}, router::Notification{2, std::move(address)});
}

// Runs a blocking call on the runtime's pool for blocking work, or without one on a thread of its
// own, and resumes on the kernel's executor; false when the call threw or could not be run.
asio::awaitable<bool> run_blocking(const asio::any_io_executor& pool, std::function<bool()> call) {
  // An empty any_io_executor tests as false, which selects the thread below.
  if (pool) {
    bool ok = false;
    try {
      ok = co_await async::run_blocking(pool, std::move(call));
    } catch (...) {
      ok = false;
    }
    co_return ok;
  }
  // Room for one value is enough, as the thread sends exactly one result.
  auto [done_tx, done_rx] = async::mpsc::channel<bool>(1);
  try {
    // The thread is detached because joining it would block the kernel's executor. It may outlive
    // this coroutine, so it owns the call and the sender.
    std::thread([call = std::move(call), tx = std::move(done_tx)]() mutable {
      bool ok = false;
      try {
        ok = call();
      } catch (...) {
        ok = false;
      }
      (void)tx.try_send(ok);
    }).detach();
  } catch (...) {
    co_return false;
  }
  // If the channel closes without a value, the call counts as failed.
  auto got = co_await done_rx.recv();
  co_return got.value_or(false);
}

}  // namespace

// --- boot -------------------------------------------------------------------------------------

namespace {

// Used for failures that end the boot. Failures of single conversations do not: they are the list
// of codes in a successful BootResult.
struct BootFailure {
  core::InitializationStage stage;
  CoreErrorCode code;
};
using BootResult = base::Result<std::vector<CoreErrorCode>, BootFailure>;
using Stage = core::InitializationStage;

base::Result<identity::IdentityKeyPair, CoreErrorCode> decode_identity(base::SecretBytes record) {
  auto decoded = identity::decode_identity_record(record.view());
  if (!decoded) return base::unexpected(CoreErrorCode::storage);
  return std::move(*decoded);
}

// Returns the stored identity or creates and stores one. A new key pair is returned only after its
// insert succeeded, so the kernel never runs with an identity that would be lost on restart.
asio::awaitable<base::Result<identity::IdentityKeyPair, CoreErrorCode>> load_or_create_identity(KernelState& state) {
  auto& store = *state.ports.store;
  std::string key(identity_record_key);
  auto stored = co_await store.load_identity_record(key);
  if (!stored) co_return base::unexpected(CoreErrorCode::storage);
  // The outer value says the load worked, the inner one whether a record exists. A record that
  // can't be decoded is an error and is not replaced by a new identity.
  if (*stored) co_return decode_identity(std::move(**stored));
  auto fresh = identity::generate_secret(*state.env().random);
  if (!fresh) co_return base::unexpected(CoreErrorCode::internal);
  auto record = identity::encode_identity_record(*fresh);
  auto inserted = co_await store.insert_secret_record(key, std::move(record));
  if (inserted) co_return std::move(*fresh);
  // Another writer may have been first: its record is the identity.
  auto again = co_await store.load_identity_record(key);
  // A failed insert is not told apart from a lost race until here: if there is still no record, it
  // was a storage failure.
  if (!again || !*again) co_return base::unexpected(CoreErrorCode::storage);
  co_return decode_identity(std::move(**again));
}

// Loads the identity, starts the transport and then the MLS worker, and only then fills the state.
// A failure before that point leaves no half-started worker in the state; a later one has to go
// through stop_workers().
asio::awaitable<BootResult> boot(KernelState& state) {
  // Without a store there is no identity and no worker, yet the boot counts as a success.
  if (!state.ports.store) co_return std::vector<CoreErrorCode>{};
  auto& store = *state.ports.store;
  auto identity = co_await load_or_create_identity(state);
  if (!identity) co_return base::unexpected(BootFailure{Stage::identity, identity.error()});
  auto own = std::make_shared<const identity::IdentityKeyPair>(std::move(*identity));

  // Applied before the transport starts, so that the stored choices are already in force. A failed
  // load is ignored and the switches stay as they are.
  if (auto names = co_await store.load_network_paths(); names && *names) apply_stored_path_switches(**names);

  std::optional<TransportRecord> transport;
  std::optional<MlsWorkerRecord> worker;
  if (state.ports.starter) {
    auto view = co_await state.facilities().load_network_view(state);
    if (!view) co_return base::unexpected(BootFailure{Stage::transport_trust, view.error()});
    std::string listen = "/ip4/0.0.0.0/udp/" + std::to_string(listen_port) + "/quic-v1";
    auto started = co_await state.ports.starter->start_transport(*own, std::move(*view), std::move(listen));
    if (!started) co_return base::unexpected(BootFailure{Stage::lan_transport, transport_start_code(started.error())});
    transport.emplace(std::move(*started));
    auto now = state.now_ms();
    auto mls = co_await state.ports.starter->start_mls(*own, now);
    if (!mls) {
      // The transport handle is released: its driver is stopped.
      if (transport->wait_stopped) co_await transport->wait_stopped();
      co_return base::unexpected(BootFailure{Stage::mls_identity, mls_state_code(mls.error())});
    }
    worker.emplace(std::move(*mls));
  }

  state.identity = own;
  state.device_id = own->device_id();
  // The handle, port and discovery state are read before the records are moved into the state
  // below; after the move they could no longer be taken from the locals.
  state.status.transport = transport ? transport->handle : nullptr;
  state.status.mls = worker ? worker->handle : nullptr;
  state.port = transport ? transport->port : std::nullopt;
  state.discovery_state = transport ? transport->discovery_state : 0;
  state.transport = std::move(transport);
  state.mls_worker = std::move(worker);
  if (state.ports.starter) {
    // Both starters receive the state itself, so the identity, device id and handles must be in
    // place first.
    state.outbox = state.ports.starter->start_outbox(state);
    state.key_refresh = state.ports.starter->start_key_refresh(state, *state.device_id);
  }
  state.publish_status();

  auto devices = co_await store.list_trusted_devices(trusted_device_limit);
  if (!devices) {
    // The workers now belong to the state, so this failure must stop them before it is reported.
    co_await stop_workers(state);
    co_return base::unexpected(BootFailure{Stage::direct_conversations, storage_code(devices.error())});
  }
  std::vector<CoreErrorCode> failures;
  for (const auto& device : *devices) {
    auto ensured = co_await state.facilities().ensure_conversation(state, device);
    // One failing device does not keep the others from being set up. initialize() publishes these
    // codes after Ready.
    if (!ensured) failures.push_back(ensured.error());
  }
  co_return failures;
}

// Sends the stage, then the code, then the lifecycle state that follows from the code. The
// initialized flag is not set on this path, so Initialize can be tried again.
void publish_failure(KernelState& state, Stage stage, CoreErrorCode code) {
  state.publish(ev::InitializationFailed{stage, code});
  state.publish_error(code);
  state.publish(ev::LifecycleChanged{failure_state(code)});
}

}  // namespace

asio::awaitable<void> initialize(KernelState& state) {
  // A repeated Initialize only confirms readiness; nothing is started twice.
  if (state.status.initialized) co_return state.publish(ev::Ready{});
  state.publish(ev::LifecycleChanged{LifecycleState::starting});
  uint64_t count = 0;
  if (state.ports.store) {
    auto disabled = co_await state.ports.store->list_disabled_services();
    if (!disabled) {
      // Not fatal: the start goes on with the service switches as they are.
      state.publish_error(storage_code(disabled.error()));
    } else {
      for (auto service : *disabled) (void)set_service_switch(state.in.router, router::service_route(service), false);
    }
    auto now = state.now_ms();
    // Counted before boot() starts the outbox, whose deliveries could change the number.
    auto pending = co_await state.ports.store->count_pending_outbox(now);
    if (!pending) co_return publish_failure(state, Stage::outbox, storage_code(pending.error()));
    // The cap is applied to the 64-bit count, before it is narrowed to 32 bits for the event.
    count = std::min<uint64_t>(*pending, outbox_recovered_cap);
  }
  auto booted = co_await boot(state);
  if (!booted) co_return publish_failure(state, booted.error().stage, booted.error().code);
  state.publish(ev::OutboxRecovered{static_cast<uint32_t>(count)});
  // Set before Ready is published, so a command sent in answer to that event is not refused as not
  // initialized.
  state.status.initialized = true;
  state.publish_status();
  state.publish(ev::LifecycleChanged{LifecycleState::ready});
  state.publish(ev::Ready{});
  // Missing discovery does not stop the start; it is reported once the kernel is ready.
  if (state.transport && state.discovery_state == discovery_unavailable_state)
    state.publish_error(CoreErrorCode::discovery_unavailable);
  for (auto code : *booted) state.publish_error(code);
  router::deliver(state.in.router, router::route::groups, router::ServiceInbox{router::Notification{0, {}}});
  co_await state.facilities().refresh_key_packages(state);
  co_await state.facilities().send_capability_states(state);
}

// --- panic ------------------------------------------------------------------------------------

asio::awaitable<Next> panic(KernelState& state) {
  // Both flags change before the first wait, so whatever runs during the waits below already sees
  // a kernel that is no longer initialized.
  state.panicking = true;
  state.status.initialized = false;
  state.publish_status();
  state.publish(ev::LifecycleChanged{LifecycleState::panicking});

  // Sign-out, best effort and bounded.
  if (state.ports.store && state.transport) {
    // Comes before the wipe because signing out still needs the store and the transport. A failed
    // lookup just skips it, and neither the result nor a timeout counts as a failure of the panic.
    auto signed_in = co_await state.ports.store->network_account_stored();
    if (signed_in && *signed_in) {
      auto request = state.facilities().sign_out(state);
      (void)co_await async::with_timeout(std::move(request), sign_out_limit);
    }
  }

  // The wipe: every step runs whatever failed before; the first failure is reported.
  std::optional<CoreErrorCode> failure;
  const auto& options = state.in.panic_options;
  if (options && !options->marker_path.empty()) {
    // Stays false when the platform offers no way to write the marker, so that is reported as a
    // storage failure as well.
    bool written = false;
    if (state.ports.platform.write_marker) {
      auto write = state.ports.platform.write_marker;
      std::string path = options->marker_path;
      std::function<bool()> call = [write, path] { return write(path); };
      written = co_await run_blocking(state.ports.blocking, std::move(call));
    }
    if (!written) failure = CoreErrorCode::storage;
  }
  if (state.ports.store) {
    auto stopped = co_await state.ports.store->request_stop();
    // Only the first failure is kept: if the marker already failed, its code stands and this one
    // is dropped.
    if (!stopped && !failure) {
      auto kind = stopped.error().kind;
      failure = kind == 2 ? CoreErrorCode::not_initialized : storage_code(stopped.error());
    }
  }
  bool vault_needed = false;
  // Key erasure is tied to the marker path: without one, neither a marker is written nor a key
  // erased.
  if (options && !options->marker_path.empty()) {
    if (!options->vault || !options->vault->vault) {
      // There is no vault to call from here, so the erasure is left to the platform and requested
      // at the end.
      vault_needed = true;
    } else {
      bool erased = false;
      if (state.ports.platform.erase_key) {
        auto erase = state.ports.platform.erase_key;
        auto vault = options->vault->vault;
        std::string id = options->vault->vault_id;
        // Captures copies, since the call runs on another thread.
        std::function<bool()> call = [erase, vault, id] { return erase(*vault, id); };
        erased = co_await run_blocking(state.ports.blocking, std::move(call));
      }
      if (!erased && !failure) failure = CoreErrorCode::vault_unavailable;
    }
  }

  co_await router::shutdown(state.in.router);
  // The workers were started with this identity, so they stop before it and the handles are let
  // go.
  co_await stop_workers(state);
  state.identity.reset();
  state.device_id.reset();
  state.status.mls = nullptr;
  state.status.transport = nullptr;
  state.publish_status();

  if (vault_needed) {
    // Without a vault the platform erases the key; a failed step is still reported first.
    if (failure) state.publish_error(*failure);
    // The panic is not finished yet, so the kernel goes on instead of ending, and no final
    // lifecycle state is published.
    state.platform_panic_pending = true;
    state.publish(ev::PanicActionRequired{core::PanicAction::erase_platform_vault});
    co_return Next::go_on;
  }
  if (failure) {
    state.publish_error(*failure);
    // Takes the place of panicked when a step failed; the kernel ends in both cases.
    state.publish(ev::LifecycleChanged{LifecycleState::recovery_required});
    co_return Next::end;
  }
  state.publish(ev::LifecycleChanged{LifecycleState::panicked});
  co_return Next::end;
}

// --- dispatch ---------------------------------------------------------------------------------

asio::awaitable<Next> handle_command(KernelState& state, core::CoreCommand command) {
  // Each case relies on the position naming the same type that get_if asks for, because the
  // pointer is used without a check. A new case must keep the two in step.
  switch (command.declaration_index()) {
    case cmd::Initialize::position:
      co_await initialize(state);
      break;
    case cmd::QueueEnvelope::position:
      co_await queue_envelope(state, command.get_if<cmd::QueueEnvelope>()->envelope);
      break;
    case cmd::ReceiveEnvelope::position:
      co_await receive_envelope(state, command.get_if<cmd::ReceiveEnvelope>()->envelope);
      break;
    case cmd::RemoveAccountDevice::position:
    case cmd::ListAccountDevices::position:
    case cmd::RemoveAccountEntry::position:
      co_await state.facilities().account_command(state, command);
      break;
    case cmd::SetAppForeground::position:
      // This is the value set_service_enabled() reads before it lets a service be switched on.
      state.in.foreground.send(command.get_if<cmd::SetAppForeground>()->is_foreground);
      break;
    case cmd::NoteAttended::position:
      state.in.attention.send(state.env().time->now());
      break;
    case cmd::ListServices::position:
      state.publish(ev::ServicesSnapshot{router::service_statuses(state.in.router)});
      break;
    case cmd::SetServiceEnabled::position:
      co_await set_service_enabled(state, *command.get_if<cmd::SetServiceEnabled>());
      break;
    case cmd::RestartService::position:
      if (!router::notify_service(state.in.router, router::service_route(command.get_if<cmd::RestartService>()->service)))
        state.publish_error(CoreErrorCode::feature_unavailable);
      break;
    case cmd::ListPathSwitches::position:
      state.publish(ev::PathSwitchesSnapshot{path_switches_snapshot()});
      break;
    case cmd::SetPathSwitch::position:
      co_await set_path_switch(state, *command.get_if<cmd::SetPathSwitch>());
      break;
    case cmd::ListTrustedDevices::position:
      co_await state.facilities().publish_trusted_devices(state);
      break;
    case cmd::ForgetDevice::position:
      co_await forget_device(state, command.get_if<cmd::ForgetDevice>()->device_id);
      break;
    case cmd::Panic::position:
      // The panic itself decides whether the kernel ends or waits for the platform, so its answer
      // is passed on.
      co_return co_await panic(state);
    case cmd::CompletePlatformPanic::position:
      // A completion that gets as far as this switch is answered with an error and changes
      // nothing.
      state.publish_error(CoreErrorCode::invalid_input);
      break;
    case cmd::Shutdown::position:
      co_await shut_down(state);
      co_return Next::end;
    // Commands without a case are ignored without an event, and the kernel goes on.
    default:
      break;
  }
  co_return Next::go_on;
}

}  // namespace korvane::kernel
