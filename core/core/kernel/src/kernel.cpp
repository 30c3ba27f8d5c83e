// The kernel main task: the seven-source loop, command dispatch, notices, pairing completion,
// outbox outcomes, platform-panic mode and the ordered stop.
#include <korvane/kernel/kernel.hpp>
#include <korvane/kernel/service_requests.hpp>

#include <async/select.hpp>

#include <base/text.hpp>

#include <korvane/protocol/device_id.hpp>

namespace korvane::kernel {

namespace ev = core::events;
using core::LifecycleState;

// Runs the kernel's main task: a loop that waits on several sources at once, serves one per turn
// and ends with a stop in fixed order. Commands are handled here or sent to a service through the
// router, notices become router notifications or finish a pairing, inbound records go to the
// facilities in batches, and outbox outcomes become events. KernelState carries the optional
// worker, transport and outbox, and the absence of one switches its source off. Numbered failures
// are turned into a CoreErrorCode by the mappers at the top, where an unknown number gives
// internal.
CoreErrorCode storage_code(StoreFailure failure) {
  switch (failure.kind) {
    case 0: return CoreErrorCode::backpressure;
    case 1: return CoreErrorCode::timeout;
    case 2: return CoreErrorCode::not_initialized;
    case 3: return CoreErrorCode::internal;
    case 4: return CoreErrorCode::storage;
    case 5: return CoreErrorCode::backpressure;
    case 6: return CoreErrorCode::vault_unavailable;
    case 7:
    case 8:
    case 9:
    case 10: return CoreErrorCode::invalid_input;
    default: return CoreErrorCode::internal;
  }
}

// The tests depend on their order, since the second would also catch 0. Kind 6 gives storage and
// kind 7 backpressure, while 9 and above fall through to internal.
CoreErrorCode mls_state_code(uint8_t kind) {
  if (kind == 0) return CoreErrorCode::internal;
  if (kind <= 6) return CoreErrorCode::storage;
  if (kind == 7) return CoreErrorCode::backpressure;
  if (kind == 8) return CoreErrorCode::timeout;
  return CoreErrorCode::internal;
}

// Kinds 0, 5, 6 and 7 have no case of their own and come out as internal, like anything above 8.
CoreErrorCode transport_start_code(uint8_t kind) {
  switch (kind) {
    case 1:
    case 2: return CoreErrorCode::invalid_input;
    case 3: return CoreErrorCode::backpressure;
    case 4: return CoreErrorCode::not_initialized;
    case 8: return CoreErrorCode::timeout;
    default: return CoreErrorCode::internal;
  }
}

// Backpressure and timeout are grouped with an unavailable vault, so they do not lead to
// recovery_required. Every other code does, including one added later without a case here.
LifecycleState failure_state(CoreErrorCode code) {
  switch (code) {
    case CoreErrorCode::backpressure:
    case CoreErrorCode::vault_unavailable:
    case CoreErrorCode::timeout: return LifecycleState::vault_unavailable;
    default: return LifecycleState::recovery_required;
  }
}

// --- facilities' defaults ---------------------------------------------------------------------

asio::awaitable<void> KernelFacilities::account_command(KernelState& state, const core::CoreCommand&) {
  // The default does not read the command: each one gets the same refusal event.
  state.publish(ev::NetworkAccountRefused{core::AccountRefusalReason::not_configured});
  co_return;
}

asio::awaitable<std::optional<std::string>> KernelFacilities::forget_device(KernelState& state, wire::DeviceId) {
  // The error is published here and the result is empty, so a caller that also published one for
  // an empty result would report it twice.
  state.publish_error(CoreErrorCode::feature_unavailable);
  co_return std::nullopt;
}

asio::awaitable<CoreResult<shared::NetworkView>> KernelFacilities::load_network_view(KernelState& state) {
  // The storage is dereferenced on the next line, so a state without one has to leave here.
  if (!state.status.storage) co_return base::unexpected(CoreErrorCode::not_initialized);
  co_return co_await shared::load_network_view(*state.status.storage, state.env().clock());
}

asio::awaitable<CoreResult<void>> KernelFacilities::refresh_transport_peers(KernelState& state) {
  co_return co_await shared::refresh_transport_peers(state.status, state.env().clock());
}

asio::awaitable<void> KernelFacilities::publish_trusted_devices(KernelState& state) {
  co_await shared::publish_trusted_devices(state.in.events, state.status, state.env());
}

// --- notices, pairing, outcomes ---------------------------------------------------------------

const std::vector<router::RouteId>& notice_routes(uint8_t kind) {
  // Indexed by notice kind, so a new kind needs its row at the matching position and a higher
  // bound in the test below. Kind 1, for example, reaches routes 4, 12, 13 and 14. Both lists are
  // static because the function returns a reference to them.
  static const std::vector<router::RouteId> table[6] = {
      {5}, {4, 12, 13, 14}, {7}, {4}, {4}, {7, 8, 9, 10, 11, 12, 13, 14},
  };
  static const std::vector<router::RouteId> none;
  // An unknown kind gets the empty list, so forward_notice delivers it to no one.
  return kind < 6 ? table[kind] : none;
}

bool set_service_switch(router::Router& router, router::RouteId route, bool enabled) {
  return router::set_service_enabled(router, route, enabled);
}

namespace {

// The router notification that carries a notice: kind 2 a byte string, kinds 4 and 5 a device
// and up to five further bytes, the others nothing.
router::Notification notification_of(const core::ServiceOutbound& notice) {
  router::Notification n;
  n.kind = notice.kind;
  if (notice.kind == 2) {
    n.payload = notice.data;
  } else if ((notice.kind == 4 || notice.kind == 5) && notice.data.size() >= 34) {
    // At least 34 bytes are present here, so the subtraction below cannot wrap. A shorter notice
    // of kind 4 or 5 is still delivered, but its payload stays at the default.
    router::DeviceNote note;
    std::copy_n(notice.data.begin(), 34, note.device.begin());
    // With 37 bytes of data, 3 follow the device and extra_len is 3. A longer tail is cut to the
    // size of extra, which keeps the copy below inside the array.
    note.extra_len = static_cast<uint8_t>(std::min<size_t>(notice.data.size() - 34, note.extra.size()));
    std::copy_n(notice.data.begin() + 34, note.extra_len, note.extra.begin());
    n.payload = note;
  }
  return n;
}

}  // namespace

void forward_notice(KernelState& state, const core::ServiceOutbound& notice) {
  auto notification = notification_of(notice);
  for (auto route : notice_routes(notice.kind)) router::deliver(state.in.router, route, router::ServiceInbox{notification});
}

// No failure ends this early: each is published as an error event and the next step still runs, so
// PairingCompleted can follow several errors.
asio::awaitable<void> complete_pairing(KernelState& state, shared::RawSummary device, Uuid session_id) {
  auto refreshed = co_await state.facilities().refresh_transport_peers(state);
  if (!refreshed) state.publish_error(refreshed.error());
  // Copied now because device is moved into the event at the end.
  auto peer = device.device_id;
  if (state.ports.store) {
    auto found = co_await state.ports.store->find_direct_conversation_by_peer(peer);
    // The outer result says whether the lookup worked, the inner optional whether a conversation
    // exists; having none is not an error.
    if (!found) {
      state.publish_error(storage_code(found.error()));
    } else if (*found) {
      auto conversation = **found;
      auto now = state.now_ms();
      auto closed = co_await state.ports.store->close_direct_conversation(conversation, now);
      if (!closed) state.publish_error(storage_code(closed.error()));
    }
  } else {
    state.publish_error(CoreErrorCode::not_initialized);
  }
  auto begun = co_await state.facilities().ensure_conversation(state, peer);
  if (!begun) state.publish_error(begun.error());
  state.publish(ev::PairingCompleted{session_id, std::move(device)});
}

// The return value tells the loop whether to leave, which only a fatal failure asks for.
bool publish_outbox_outcome(const OutboxOutcome& outcome, const core_events::EventSender& events) {
  switch (outcome.kind) {
    case OutboxOutcome::Kind::sent:
      events.publish(ev::DeliveryChanged{outcome.message_id, core::DeliveryState{core::DeliveryState::Kind::sent}});
      return false;
    case OutboxOutcome::Kind::delivery_failure:
    case OutboxOutcome::Kind::pass_failure:
      events.publish(ev::Error{outcome.code});
      return false;
    case OutboxOutcome::Kind::fatal_failure:
      events.publish(ev::Error{outcome.code});
      return true;
  }
  return false;
}

// Replaces normal dispatch while a platform panic is pending, so even Shutdown is answered with
// not_initialized. Only CompletePlatformPanic returns true and lets the loop leave.
bool handle_command_in_platform_panic(KernelState& state, const core::CoreCommand& command) {
  switch (command.declaration_index()) {
    case core::cmd::CompletePlatformPanic::position:
      state.platform_panic_pending = false;
      state.publish(ev::LifecycleChanged{LifecycleState::panicked});
      return true;
    case core::cmd::Panic::position:
      // A repeated Panic asks for the platform's action again and leaves the pending flag set.
      state.publish(ev::PanicActionRequired{core::PanicAction::erase_platform_vault});
      return false;
    default:
      state.publish_error(CoreErrorCode::not_initialized);
      return false;
  }
}

// --- stopping ---------------------------------------------------------------------------------

asio::awaitable<void> stop_workers(KernelState& state) {
  state.status.initialized = false;
  state.publish_status();
  // The exchange empties the field before the await, so a second call, or code that runs during
  // the wait, finds nothing left to stop. Each part is awaited before the next is touched, in the
  // order key refresh, outbox, transport, MLS worker.
  if (auto refresh = std::exchange(state.key_refresh, std::nullopt)) {
    if (refresh->stop) co_await refresh->stop();
  }
  if (auto outbox = std::exchange(state.outbox, std::nullopt)) {
    if (outbox->stop) co_await outbox->stop();
  }
  if (auto transport = std::exchange(state.transport, std::nullopt)) {
    if (transport->wait_stopped) co_await transport->wait_stopped();
  }
  if (auto worker = std::exchange(state.mls_worker, std::nullopt)) {
    if (worker->shutdown) co_await worker->shutdown();
  }
}

asio::awaitable<void> shut_down(KernelState& state) {
  // stop_workers does the same again, but only after the router has shut down; publishing here
  // lets observers see the change before that wait.
  state.status.initialized = false;
  state.publish_status();
  co_await router::shutdown(state.in.router);
  co_await stop_workers(state);
}

// --- the loop ---------------------------------------------------------------------------------

namespace {

// Names the commands the kernel handles itself; the loop looks up a router route only for the
// others. A new command the kernel should handle has to be added here, or it never reaches
// handle_command.
bool is_kept(uint8_t index) {
  switch (index) {
    case core::cmd::Initialize::position:
    case core::cmd::QueueEnvelope::position:
    case core::cmd::ReceiveEnvelope::position:
    case core::cmd::RemoveAccountDevice::position:
    case core::cmd::ListAccountDevices::position:
    case core::cmd::RemoveAccountEntry::position:
    case core::cmd::SetAppForeground::position:
    case core::cmd::NoteAttended::position:
    case core::cmd::ListServices::position:
    case core::cmd::SetServiceEnabled::position:
    case core::cmd::RestartService::position:
    case core::cmd::ListPathSwitches::position:
    case core::cmd::SetPathSwitch::position:
    case core::cmd::ListTrustedDevices::position:
    case core::cmd::ForgetDevice::position:
    case core::cmd::Panic::position:
    case core::cmd::CompletePlatformPanic::position:
    case core::cmd::Shutdown::position: return true;
    default: return false;
  }
}

// Ticks every period; the next tick is due a full period after the kernel has served the last
// one, so late ticks are neither repeated nor bunched.
asio::awaitable<void> tick_every(core::Time* time, async::mpsc::Sender<int> ticks, async::mpsc::Receiver<int> served) {
  auto next = time->now() + housekeeping_period;
  for (;;) {
    co_await time->sleep_until(next);
    if (!ticks.try_send(0)) co_return;
    // Waiting here keeps at most one tick unserved. If serving takes two periods, the next tick
    // comes three periods after the last one, with no catching up. An empty answer means the
    // loop's end of the channel is gone, and the ticker ends.
    auto done = co_await served.recv();
    if (!done) co_return;
    next = time->now() + housekeeping_period;
  }
}

// The most inbound records handled together.
constexpr size_t inbound_batch_limit = 16;

// A source that never becomes ready, for the turns in which an optional source is absent.
async::mpsc::Receiver<InboundRecord>& idle_inbound() {
  // The pair keeps the sender alive beside the receiver, so the channel does not close, and its
  // thread-long life makes the returned reference valid after the call.
  thread_local auto pair = async::mpsc::channel<InboundRecord>(1);
  return pair.second;
}
async::mpsc::Receiver<OutboxOutcome>& idle_outcomes() {
  thread_local auto pair = async::mpsc::channel<OutboxOutcome>(1);
  return pair.second;
}

}  // namespace

asio::awaitable<void> run(KernelState& state) {
  auto executor = co_await asio::this_coro::executor;
  auto [tick_tx, tick_rx] = async::mpsc::channel<int>(1);
  auto [served_tx, served_rx] = async::mpsc::channel<int>(1);
  auto ticker = async::spawn(executor, tick_every(state.in.env.time, std::move(tick_tx), std::move(served_rx)));
  async::CancelToken never;
  bool outbound_open = true;
  for (;;) {
    // The flags and references are taken again each turn, so a transport or outbox that came or
    // went in the last turn is noticed. A reference kept across turns could dangle.
    bool has_worker = state.mls_worker.has_value();
    bool has_transport = state.transport.has_value();
    bool has_outbox = state.outbox.has_value();
    auto& inbound = has_transport ? state.transport->inbound : idle_inbound();
    auto& outcomes = has_outbox ? state.outbox->outcomes : idle_outcomes();
    auto worker_ended = has_worker ? state.mls_worker->ended : never;
    // The case numbers below are the positions of these arguments, from 0 for the token to 6 for
    // the tick, so adding or moving a source means renumbering the cases.
    auto got = co_await async::select_fair(state.in.token, state.in.commands,
                                           async::when(outbound_open, state.in.outbound),
                                           async::when(has_worker, worker_ended),
                                           async::when(has_transport, inbound),
                                           async::when(has_outbox, outcomes), tick_rx);
    // A break inside the switch leaves only the switch, so this flag carries the decision to end
    // out to the loop.
    bool leave = false;
    switch (got.index()) {
      case 0: leave = true; break;
      case 1: {
        auto& command = std::get<1>(got);
        // An empty command means the channel has closed, and the kernel then ends as it does for a
        // cancelled token.
        if (!command) {
          leave = true;
          break;
        }
        // Tested before anything else, so that no command reaches a handler or a service while the
        // panic is pending.
        if (state.platform_panic_pending) {
          leave = handle_command_in_platform_panic(state, *command);
        } else if (is_kept(command->declaration_index())) {
          auto next = co_await handle_command(state, std::move(*command));
          leave = next == Next::end;
        } else if (auto route = router::command_route(command->declaration_index())) {
          router::send_to_service(state.in.router, *route, std::move(*command));
        }
        break;
      }
      case 2: {
        auto& item = std::get<2>(got);
        if (!item) {
          // A closed notice channel does not end the kernel. It is switched off instead, since a
          // closed channel would be ready every turn and keep the loop spinning.
          outbound_open = false;
          break;
        }
        // Taken out before forwarding: this kind is work for the kernel itself and is not passed
        // to the routes.
        if (item->kind == pairing_completed_kind) {
          auto done = read_pairing_completed(*item);
          if (!done) {
            state.publish_error(CoreErrorCode::internal);
            break;
          }
          auto completing = complete_pairing(state, std::move(done->device), done->session);
          // Awaited in place, so no other source is served until the pairing is finished.
          co_await std::move(completing);
          break;
        }
        forward_notice(state, *item);
        break;
      }
      // stop_workers takes the worker out of the state before shutting it down, so an ending seen
      // here was not requested through it, and the kernel stops.
      case 3:
        state.publish_error(CoreErrorCode::internal);
        leave = true;
        break;
      case 4: {
        auto& record = std::get<4>(got);
        if (!record) {
          state.publish_error(CoreErrorCode::not_initialized);
          leave = true;
          break;
        }
        // What is already waiting behind it goes with it, so that envelopes arriving together
        // (a file's frames) are admitted together.
        std::vector<InboundRecord> records;
        records.push_back(std::move(*record));
        // The first record counts towards the limit, so at most 15 more join it. try_recv does not
        // wait, so a lone record is handled at once.
        while (records.size() < inbound_batch_limit) {
          auto more = state.transport->inbound.try_recv();
          if (!more) break;
          records.push_back(std::move(*more));
        }
        co_await state.facilities().handle_inbound_batch(state, std::move(records));
        break;
      }
      case 5: {
        auto& outcome = std::get<5>(got);
        if (!outcome) {
          state.publish_error(CoreErrorCode::internal);
          leave = true;
          break;
        }
        if (outcome->kind == OutboxOutcome::Kind::sent && state.key_refresh && state.key_refresh->wake)
          state.key_refresh->wake();
        leave = publish_outbox_outcome(*outcome, state.in.events);
        break;
      }
      case 6:
        // The ticker is told only after this await, so ticks cannot overlap a running refresh.
        // Without that signal it would send no further tick.
        co_await state.facilities().refresh_key_packages(state);
        (void)served_tx.try_send(0);
        break;
    }
    if (leave) break;
  }
  ticker.abort();
  // On this path the router, workers and store are not stopped here, and Stopped is the only event
  // published.
  if (state.panicking) {
    state.publish(ev::Stopped{});
    co_return;
  }
  co_await shut_down(state);
  state.publish(ev::LifecycleChanged{LifecycleState::stopping});
  // The store closes after the router and the workers have been stopped, and stopped is published
  // only once this wait is over.
  if (state.ports.store) co_await state.ports.store->shutdown();
  state.publish(ev::LifecycleChanged{LifecycleState::stopped});
  state.publish(ev::Stopped{});
}

namespace {
// Takes its inputs by value, so the task owns them whatever happens to the callable.
asio::awaitable<void> start_kernel(KernelPorts ports, core::KernelInputs in) {
  KernelState state{std::move(in), std::move(ports)};
  // Has to be set before run starts, because the default load_network_view takes the storage from
  // status.
  state.status.storage = state.in.storage;
  co_await run(state);
}
}  // namespace

core::KernelMain make_kernel(KernelPorts ports) {
  // Filled in before the capture, so state.facilities() always has an object behind it. The
  // callable passes a copy of ports to each kernel it starts, and those copies share this one
  // facilities object.
  if (!ports.facilities) ports.facilities = std::make_shared<KernelFacilities>();
  return [ports = std::move(ports)](core::KernelInputs in) { return start_kernel(ports, std::move(in)); };
}

}  // namespace korvane::kernel
