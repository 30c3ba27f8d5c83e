/*
 * Decides when beacons and profiles go out. ChangeSignals waits on the account, connection and
 * lock watches and yields one Change at a time; Schedule has a handler for each of these, besides
 * the periodic tick and the notices. The handlers share a memory of the last profile, the last
 * lock state, the connected devices and the beacon times, and compare against it to avoid needless
 * sends. Those members are read and written around suspension points, so the handlers depend on
 * running one after another.
 */
#include <korvane/presence/schedule.hpp>

#include <korvane/kernel/service_components.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <async/select.hpp>
#include <async/task.hpp>

#include <asio/this_coro.hpp>

namespace korvane::presence {

asio::awaitable<void> Schedule::tick() {
  co_await ports_.sync_account(false);
  const bool relay = co_await ports_.relay_allowed();
  const uint32_t counter = ticks_;
  // Counter 0 is excluded because 0 % n is 0, which would make the first tick a full pass. With a
  // kProfileTicks of 10, full passes fall on counters 10, 20 and so on; other ticks send only on a
  // change.
  if (counter != 0 && counter % kProfileTicks == 0) {
    co_await profile_pass(relay, std::nullopt);
  } else if (ports_.started()) {
    auto lan = co_await ports_.lan_endpoints();
    // A relay change sets no target limit, while a change of LAN endpoints alone goes just to the
    // connected devices.
    if (last_profile_.relay_reachable != relay) {
      ProfileInputs inputs;
      inputs.lan_endpoints = std::move(lan);
      inputs.relay_reachable = relay;
      co_await profile_with(std::move(inputs), std::nullopt);
    } else if (last_profile_.lan_endpoints != lan) {
      auto connected = co_await ports_.connected();
      ProfileInputs inputs;
      inputs.lan_endpoints = std::move(lan);
      inputs.relay_reachable = relay;
      co_await profile_with(std::move(inputs), std::move(connected));
    }
  }
  if (counter != 0 && counter % kBeaconTicks == 0) {
    auto connected = co_await ports_.connected();
    co_await beacon_pass(connected);
    // Devices covered by this pass no longer count as new in connection_change.
    previously_connected_ = std::move(connected);
  }
  // Raised only at the end, so ticks_ stays 0 until the first tick has finished, and
  // connection_change sends nothing before that.
  ticks_ = counter + 1;
}

asio::awaitable<void> Schedule::connection_change() {
  co_await ports_.publish_reachability();
  auto connected = co_await ports_.connected();
  const Instant now = ports_.clock->monotonic();
  std::set<DeviceId> fresh;
  for (const auto& device : connected) {
    if (previously_connected_.count(device)) continue;
    auto last = beacon_times_.find(device);
    // A time ahead of now counts as recent.
    if (last != beacon_times_.end() && (last->second > now || now - last->second < kBeaconSpacing)) continue;
    fresh.insert(device);
  }
  // Recorded before the early return, so devices seen ahead of the first tick are not taken for
  // new ones later.
  previously_connected_ = std::move(connected);
  if (ticks_ == 0 || fresh.empty()) co_return;
  co_await beacon_pass(fresh);
  if (last_profile_.lan_endpoints.empty()) co_return;
  const bool relay = co_await ports_.relay_allowed();
  co_await profile_pass(relay, std::move(fresh));
}

asio::awaitable<void> Schedule::lock_change() {
  // beacon_pass records the state it sends, so a lock that was undone before this call, or already
  // told by a tick, sends nothing.
  if (ports_.session_locked() == last_locked_) co_return;
  auto connected = co_await ports_.connected();
  co_await beacon_pass(connected);
}

asio::awaitable<void> Schedule::account_change() { co_await ports_.sync_account(true); }

asio::awaitable<void> Schedule::notice(uint8_t kind, std::optional<DeviceId> device) {
  if (kind == kNoticeAccountExchange) co_return co_await account_change();
  std::optional<std::set<DeviceId>> targets;
  if (kind == kNoticeDeviceAnnounced) {
    // An announcement without a device is dropped; going on with no target set would address every
    // peer.
    if (!device) co_return;
    targets.emplace(std::set<DeviceId>{*device});
  } else if (kind != kNoticeConversations) {
    co_return;
  }
  const bool relay = co_await ports_.relay_allowed();
  co_await profile_pass(relay, std::move(targets));
}

asio::awaitable<void> Schedule::profile_pass(bool relay, std::optional<std::set<DeviceId>> targets) {
  // Awaited apart: GCC's coroutines destroy an aggregate built around a co_await twice.
  auto lan = co_await ports_.lan_endpoints();
  ProfileInputs inputs;
  inputs.lan_endpoints = std::move(lan);
  inputs.relay_reachable = relay;
  co_await profile_with(std::move(inputs), std::move(targets));
}

asio::awaitable<void> Schedule::profile_with(ProfileInputs inputs, std::optional<std::set<DeviceId>> targets) {
  // Recorded before sending and whatever the outcome, so tick does not see a failed send as a
  // change to repeat.
  last_profile_ = inputs;
  co_await ports_.profile(inputs, targets);
}

asio::awaitable<void> Schedule::beacon_pass(const std::set<DeviceId>& targets) {
  // Read once, so the state remembered is the one sent even if the lock changes during the await.
  const bool locked = ports_.session_locked();
  last_locked_ = locked;
  auto reached = co_await ports_.beacon(targets, locked);
  // Only the devices whose beacon was queued: one that failed is offered a new one soon.
  const Instant now = ports_.clock->monotonic();
  for (const auto& device : reached) beacon_times_[device] = now;
}

// ---- change signals ----

namespace {

// The sender is dropped on return. The receiver only gives select_fair something to refer to while
// its lock branch is disabled.
async::watch::Receiver<hosts::UnlockHostState> closed_watch() {
  return async::watch::channel(hosts::UnlockHostState{}).second;
}

}  // namespace

std::optional<NetworkSignals> network_signals(const std::shared_ptr<const kernel::ServiceComponents>& provider) {
  if (!provider) return std::nullopt;
  auto transport = provider->transport();
  if (!transport) return std::nullopt;
  return NetworkSignals{transport->handle.relay_changed, transport->handle.connections_changed};
}

ChangeSignals::ChangeSignals(SignalSources sources) : sources_(std::move(sources)), idle_(closed_watch()) {}

// An empty result means no change was seen, only that a retry wait has ended; the caller is to
// call again. The receivers are kept between calls.
asio::awaitable<std::optional<Change>> ChangeSignals::next() {
  auto* time = sources_.time;
  if (!network_) network_ = sources_.network ? sources_.network() : std::nullopt;
  if (!network_) {
    co_await retry_wait();
    co_return std::nullopt;
  }
  if (!lock_ && sources_.lock) lock_ = sources_.lock();
  auto& lock = lock_ ? *lock_ : idle_;
  auto got = co_await async::select_fair(network_->account, network_->connection, async::when(lock_.has_value(), lock));
  switch (got.index()) {
    case 0:
      if (std::get<0>(got)) co_return Change::account;
      break;
    case 1:
      if (std::get<1>(got)) {
        // Waiting lets a burst of connections settle, and try_changed then consumes what arrived
        // meanwhile, so the burst yields one Change.
        co_await time->sleep_until(time->now() + kConnectionSettle);
        (void)network_->connection.try_changed();
        co_return Change::connection;
      }
      break;
    default:
      // A closed lock watch is dropped and looked up anew on the next call. Change::lock is still
      // returned, and lock_change compares the actual state.
      if (!std::get<2>(got)) lock_.reset();
      // With a spacing of 5 s and the last lock change at 10 s, one arriving at 12 s is held until
      // 15 s.
      if (last_lock_ && time->now() < *last_lock_ + kLockSpacing) {
        co_await time->sleep_until(*last_lock_ + kLockSpacing);
        if (lock_) {
          auto seen = lock_->try_changed();
          if (!seen && seen.error() == async::ChannelError::Closed) lock_.reset();
        }
      }
      last_lock_ = time->now();
      co_return Change::lock;
  }
  // The transport's end of the signals is gone.
  network_.reset();
  co_await retry_wait();
  co_return std::nullopt;
}

asio::awaitable<void> ChangeSignals::retry_wait() {
  auto* time = sources_.time;
  const auto until = time->now() + kSignalRetry;
  auto& context = sources_.context;
  if (context) {
    const auto* running = context->borrow()->transport.get();
    auto io = co_await asio::this_coro::executor;
    // The timer is a task of its own, so context changes that keep the same transport do not
    // restart the wait.
    auto timer = async::spawn(io, time->sleep_until(until));
    for (;;) {
      auto first = co_await async::select(*context, timer);
      if (first.index() == 1) co_return;
      if (!std::get<0>(first)) break;
      // A different transport means new signals may be available, so the wait ends early.
      if (context->borrow()->transport.get() != running) {
        timer.abort();
        co_return;
      }
    }
    // The context's sender is gone: only the time is left to wait for.
    timer.abort();
    // Later waits then go straight to the plain sleep.
    context.reset();
  }
  co_await time->sleep_until(until);
}

}  // namespace korvane::presence
