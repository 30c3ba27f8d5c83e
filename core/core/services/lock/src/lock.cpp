/*
 * Tracks the peers this device may lock, answers peers that want to lock this device, and offers
 * this device's own session state. A request leaves a pending entry that the matching result or
 * the time-out in tick clears, while state messages from peers refresh the reported lock state.
 * Changes to the peers go through publish, which compares the new views with the last ones so that
 * listeners are not told the same thing repeatedly.
 */
#include <korvane/lock/lock.hpp>

#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>

#include <algorithm>

namespace korvane::lock {

namespace {

// A now before since counts as not elapsed, which also keeps the unsigned subtraction from
// wrapping. With since 1000 and a span of 3000, 3999 gives false and 4000 gives true.
bool elapsed(uint64_t since, uint64_t now, uint64_t span) { return now >= since && now - since >= span; }

}  // namespace

std::optional<protocol::SessionLock> decode_message(const base::Bytes& body) {
  auto content = application_wire::decode_content(body);
  if (!content) return std::nullopt;
  if (auto* lock = std::get_if<protocol::SessionLock>(&*content)) return std::move(*lock);
  return std::nullopt;
}

// A report made at 10000 is fresh at 159999 and stale at 160000.
bool report_fresh(uint64_t at, uint64_t now) { return now < at || now - at < kReportFreshMs; }

// Drops entries that are an hour old, then refuses when 30 remain, when the last is less than 3000
// ms old, or when the clock reads earlier than the last. Refused requests are not recorded, so
// they do not extend the wait: after one admitted at 0, a request at 2999 is refused and one at
// 3000 is admitted.
bool LockService::admit_request(const DeviceId& requester, uint64_t now) {
  auto& times = windows_[requester];
  while (!times.empty() && elapsed(times.front(), now, kWindowMs)) times.pop_front();
  const bool refused = times.size() >= kWindowRequests ||
                       (!times.empty() && (times.back() > now || now - times.back() < kRequestSpacingMs));
  if (refused) {
    if (times.empty()) windows_.erase(requester);
    return false;
  }
  times.push_back(now);
  return true;
}

size_t LockService::window_size(const DeviceId& requester) const {
  auto it = windows_.find(requester);
  return it == windows_.end() ? 0 : it->second.size();
}

// Sorting by the id's text gives a stable order, so publish can compare two lists directly. A
// stale report hides the lock state but leaves the last outcome visible.
std::vector<LockView> LockService::views(uint64_t now) const {
  std::vector<std::pair<std::string, LockView>> sorted;
  for (const auto& [id, peer] : peers_) {
    LockView v;
    v.peer = id;
    if (peer.state_at && report_fresh(*peer.state_at, now)) {
      v.locked = peer.locked;
      v.available = peer.available;
    }
    v.last_outcome = peer.last_outcome;
    sorted.emplace_back(protocol::device_id_text(id), v);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LockView> out;
  for (auto& [text, v] : sorted) out.push_back(v);
  return out;
}

// Unforced, the first call only stores a baseline and later calls send only a list that differs
// from it. A forced call sends in any case and becomes the new baseline. As views depend on now, a
// report going stale counts as a change without any message.
void LockService::publish(bool forced, uint64_t now) {
  auto list = views(now);
  if (!forced) {
    if (!last_views_) {
      last_views_ = std::move(list);
      return;
    }
    if (list == *last_views_) return;
  }
  last_views_ = list;
  ports_.views_changed(list);
}

asio::awaitable<void> LockService::resync() {
  auto listed = co_await ports_.conversation_peers();
  // Only listed peers are touched, so an empty list after a store failure removes no entry.
  for (const auto& peer : listed) {
    const bool capable = co_await ports_.capable(peer, Direction::from_peer);
    if (capable) {
      // An existing entry keeps its report, pending request and last outcome.
      peers_.try_emplace(peer);
    } else {
      peers_.erase(peer);
    }
  }
}

asio::awaitable<void> LockService::start(uint64_t now) {
  co_await resync();
  publish(false, now);
}

asio::awaitable<void> LockService::get_lock(uint64_t now) {
  publish(true, now);
  co_return;
}

asio::awaitable<void> LockService::request_lock(DeviceId peer, uint64_t now) {
  const bool capable = co_await ports_.capable(peer, Direction::from_peer);
  if (!capable) {
    ports_.permission_denied();
    co_return;
  }
  const protocol::Id16 operation = ports_.fresh_id();
  auto& entry = peers_[peer];
  // Replaces any earlier pending request, so a late result for the old operation no longer matches
  // in inbound.
  entry.pending = LockPeer::Pending{operation, now};
  entry.last_outcome.reset();
  publish(true, now);
  const protocol::SessionLockStep step{protocol::SessionLockRequest{}};
  const SendAnswer answer = co_await ports_.send(peer, operation, step);
  if (answer != SendAnswer::sent) {
    // Looked up again because the entry may have been erased during the send, which would leave
    // the earlier reference dangling.
    auto& again = peers_[peer];
    again.pending.reset();
    again.last_outcome = SessionLockOutcome::unavailable;
    publish(false, now);
  }
}

// The grant is checked before the window, so a peer without a grant uses up no requests. The
// outcome stays unavailable when there is no host or the host fails, and such a request still
// counts in the window.
asio::awaitable<void> LockService::answer_request(DeviceId sender, protocol::Id16 operation_id, uint64_t now) {
  SessionLockOutcome outcome = SessionLockOutcome::unavailable;
  const bool capable = co_await ports_.capable(sender, Direction::to_peer);
  if (!capable) {
    outcome = SessionLockOutcome::not_granted;
  } else if (!admit_request(sender, now)) {
    outcome = SessionLockOutcome::rate_limited;
  } else if (ports_.host_installed()) {
    const HostLock locked = co_await ports_.lock_session();
    if (locked == HostLock::locked) {
      outcome = SessionLockOutcome::locked;
      ports_.locked_by_peer(sender);
    } else if (locked == HostLock::already_locked) {
      outcome = SessionLockOutcome::already_locked;
    }
  }
  const protocol::SessionLockStep step{protocol::SessionLockResult{outcome}};
  (void)co_await ports_.send(sender, operation_id, step);
}

asio::awaitable<void> LockService::inbound(DeviceId sender, protocol::SessionLock message, uint64_t now) {
  if (std::holds_alternative<protocol::SessionLockRequest>(message.step)) {
    co_await answer_request(sender, message.operation_id, now);
  } else if (const auto* result = std::get_if<protocol::SessionLockResult>(&message.step)) {
    // A result counts only as the answer to the request this device sent that peer; anything
    // else (no entry, nothing pending, another operation) changes nothing.
    auto it = peers_.find(sender);
    if (it == peers_.end() || !it->second.pending || it->second.pending->operation_id != message.operation_id)
      co_return;
    auto& entry = it->second;
    entry.pending.reset();
    entry.last_outcome = result->outcome;
    if (result->outcome == SessionLockOutcome::locked || result->outcome == SessionLockOutcome::already_locked) {
      // A successful result also tells the peer's state, so the view is updated without waiting
      // for its next state message.
      entry.locked = true;
      entry.available = true;
      entry.state_at = now;
    }
    publish(false, now);
  } else if (const auto* state = std::get_if<protocol::SessionLockState>(&message.step)) {
    // Checked before the entry is created, so a state message from a peer without a grant adds
    // nothing.
    const bool capable = co_await ports_.capable(sender, Direction::from_peer);
    if (!capable) co_return;
    auto& entry = peers_[sender];
    entry.locked = state->locked;
    entry.available = state->available;
    entry.state_at = now;
    publish(false, now);
  }
}

void LockService::capability_changed(const DeviceId& peer, protocol::Capability capability, uint64_t now) {
  if (capability != protocol::Capability::lock) return;
  peers_.erase(peer);
  publish(false, now);
}

asio::awaitable<void> LockService::refresh(uint64_t now) {
  // Makes tick treat the state as never sent, so an installed host's state goes to every capable
  // peer again.
  last_sent_at_.reset();
  co_await resync();
  co_await tick(now);
}

asio::awaitable<void> LockService::tick(uint64_t now) {
  for (auto& [id, peer] : peers_) {
    if (peer.pending && elapsed(peer.pending->sent_at, now, kAnswerWaitMs)) {
      peer.pending.reset();
      peer.last_outcome = SessionLockOutcome::unavailable;
    }
  }
  const bool host = ports_.host_installed();
  const HostState state = host ? ports_.host_state() : HostState::unknown;
  // Before any offer, only an installed host starts one. Later a changed state, a clock that went
  // back or 60 s since the last offer triggers it: sent at 10000, an unchanged state goes out
  // again at 70000. Removing a host whose state was known is such a change, so peers learn that it
  // is unavailable.
  const bool to_all =
      !last_sent_at_ ? host : (state != last_sent_state_ || now < *last_sent_at_ || now - *last_sent_at_ >= kResendAllMs);
  if (!to_all && !host) {
    publish(false, now);
    co_return;
  }
  const std::vector<DeviceId> capable = co_await ports_.capable_peers(Direction::to_peer);
  std::vector<DeviceId> targets;
  if (to_all) {
    last_sent_state_ = state;
    last_sent_at_ = now;
    targets = capable;
  } else {
    // Between full offers, only peers absent from the previous list are told, so a newly capable
    // peer need not wait for the next one.
    for (const auto& peer : capable)
      if (std::find(announced_.begin(), announced_.end(), peer) == announced_.end()) targets.push_back(peer);
  }
  // Replaced, not extended, so a peer that drops out of the list and returns is told again.
  announced_ = capable;
  const protocol::SessionLockStep step{
      protocol::SessionLockState{state == HostState::locked, state != HostState::unknown}};
  for (const auto& peer : targets) {
    const protocol::Id16 operation = ports_.fresh_id();
    (void)co_await ports_.send(peer, operation, step);
  }
  publish(false, now);
}

void LockService::stop() {
  peers_.clear();
  windows_.clear();
  announced_.clear();
}

}  // namespace korvane::lock
