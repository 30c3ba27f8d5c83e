/*
 * Runs both ends of the unlock exchange. The signer tracks its operations in pending_: a request
 * goes out through resend_pending, comes back as a challenge, leaves again as an approval and ends
 * with a result. The verifier answers through on_request, on_approve and judge_approval and tracks
 * its side in challenges_. keys_ caches the store's table; loaded_ goes false when the two may
 * differ, and tick then only reloads. Methods suspend at each co_await, so entries are looked up
 * again or copied rather than held by iterator across one.
 */
#include <korvane/unlock/service.hpp>

#include <korvane/protocol/statements.hpp>

#include <algorithm>

namespace korvane::unlock {

namespace {

bool has_verifier(const std::vector<UnlockKey>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const UnlockKey& k) { return k.role == UnlockRole::verifier; });
}

bool has_key(const std::vector<UnlockKey>& keys, const DeviceId& peer) {
  return std::any_of(keys.begin(), keys.end(), [&](const UnlockKey& k) { return k.device_id == peer; });
}

// The holder entry of the device in a list ascending by device, if any.
const storage::CapabilityHolder* find_holder(const std::vector<storage::CapabilityHolder>& holders,
                                             const DeviceId& device) {
  auto it = std::lower_bound(holders.begin(), holders.end(), device,
                             [](const storage::CapabilityHolder& h, const DeviceId& d) { return h.device < d; });
  // The search stops at the first entry not below device, which may be the next device up, so
  // equality is tested too. The pointer leads into holders and is valid only as long as that list.
  return it != holders.end() && it->device == device ? &*it : nullptr;
}

// Whether the entry holds the grant in the direction (to the peer: this device granted it).
bool holds(const storage::CapabilityHolder* holder, Direction direction) {
  // A peer missing from the list holds no grant in either direction.
  if (!holder) return false;
  return direction == Direction::to_peer ? holder->outbound : holder->inbound;
}

}  // namespace

bool same_connection(const SourceConnection& a, const SourceConnection& b) {
  if (a.connection_id != b.connection_id || a.device != b.device || a.v6 != b.v6) return false;
  // Only the bytes in use count: an IPv4 address takes the first 4 of the array, and what the rest
  // holds must not make two equal connections differ.
  const size_t n = a.v6 ? 16 : 4;
  return std::equal(a.ip.begin(), a.ip.begin() + n, b.ip.begin());
}

// ---- Shared operations ----

asio::awaitable<bool> UnlockService::peer_may_unlock(DeviceId peer, Direction direction) {
  if (!ports_.ready()) co_return false;
  auto granted = co_await ports_.has_grant(peer, direction);
  if (!granted || !*granted) co_return false;
  co_return co_await ports_.understands(peer);
}

// The id ties the steps of one exchange together: replies and resends must carry the id of the
// operation they belong to, or the other end will not match them.
asio::awaitable<SendResult> UnlockService::send_step(DeviceId peer, protocol::UnlockStep step,
                                                     protocol::Id16 operation_id) {
  if (!ports_.self()) co_return base::unexpected(SendFailure::not_initialized);
  co_return co_await ports_.send(peer, operation_id, std::move(step));
}

// For messages that belong to no running exchange, such as lock reports and forgets. The send's
// result is ignored and nothing is kept for a resend; without a fresh id nothing goes out.
asio::awaitable<void> UnlockService::send_fresh(DeviceId peer, protocol::UnlockStep step) {
  auto id = ports_.fresh_id();
  if (!id) co_return;
  (void)co_await send_step(peer, std::move(step), *id);
}

asio::awaitable<void> UnlockService::finish_with_result(DeviceId peer, protocol::Id16 operation_id,
                                                        UnlockOutcome outcome) {
  // Recorded and published before the send, so this device's view shows the outcome even when the
  // result cannot be delivered. A lost result is not resent.
  outcomes_[peer] = outcome;
  publish_view(false);
  protocol::UnlockStep result = protocol::UnlockResult{outcome};
  (void)co_await send_step(peer, std::move(result), operation_id);
}

asio::awaitable<void> UnlockService::watch_host() {
  const HostState now = ports_.host_state();
  if (now == last_host_) co_return;
  // Makes the next lock report due at once, so peers hear of the change on the next tick instead
  // of after kLockReportPeriod.
  last_report_at_.reset();
  // last_host_ and challenges_ are brought up to date before the first wait, so no approval can
  // use a challenge of the old state while the results go out.
  const std::vector<ExpiredChallenge> ended = expire_on_host_change(last_host_, now, challenges_);
  for (const auto& e : ended) co_await finish_with_result(e.peer, e.operation_id, e.outcome);
}

asio::awaitable<bool> UnlockService::store_key(const UnlockKey& key) {
  // Keeps rows out of the table that load_keys would reject, since one bad row fails the whole
  // load. A count of 3 passes, 4 does not.
  if (!ports_.ready() || key.public_key.size() != kPublicKeyBytes || key.failures > kMaxFailures) co_return false;
  const bool put = co_await ports_.put_key(to_stored(key));
  if (!put) co_return false;
  // The cache changes only after the store took the key. Erasing by device alone keeps one cached
  // key per peer, so a signer key replaces a verifier key of the same peer and the other way
  // round.
  std::erase_if(keys_, [&](const UnlockKey& k) { return k.device_id == key.device_id; });
  keys_.push_back(key);
  co_return true;
}

// Clears what is held in memory about the peer besides its key. A challenge dropped here gets no
// result.
void UnlockService::drop_peer(const DeviceId& peer) {
  challenges_.erase(peer);
  pending_.erase(peer);
  reports_.erase(peer);
  outcomes_.erase(peer);
}

// Call it after keys_ has changed, with had_verifier taken before the change. The host is told
// only on the step from some verifier key to none: with two such keys, forgetting the first does
// nothing and forgetting the second calls it.
asio::awaitable<void> UnlockService::last_key_hook(bool had_verifier) {
  if (!had_verifier || has_verifier(keys_) || !ports_.host_installed()) co_return;
  const bool failed = co_await ports_.last_key_removed();
  if (failed) ports_.error(ServiceError::internal);
}

// Pass notify as false when the peer asked for the removal or its own answer caused it; this keeps
// two devices from answering one forget with another.
asio::awaitable<void> UnlockService::forget_key(DeviceId peer, bool notify) {
  const bool had_verifier = has_verifier(keys_);
  // Done before the delete is awaited, so no challenge for this peer can be approved in the
  // meantime.
  drop_peer(peer);
  const bool deleted = co_await ports_.delete_key(peer);
  if (!deleted) {
    // The store may still hold the key, so the cache is no longer relied on and the next message
    // or tick loads it again. No event and no forget message go out, as the key is not known to be
    // gone.
    loaded_ = false;
    challenges_.clear();
    ports_.error(ServiceError::internal);
    co_return;
  }
  // The cache, the host, the event and the message follow the delete in this order, so nobody is
  // told of a removal that the store refused.
  std::erase_if(keys_, [&](const UnlockKey& k) { return k.device_id == peer; });
  co_await last_key_hook(had_verifier);
  ports_.key_forgotten(peer);
  if (notify) co_await send_fresh(peer, protocol::UnlockStep(protocol::UnlockForget{}));
  publish_view(false);
}

asio::awaitable<bool> UnlockService::reload_keys() {
  // An unready store is not an error: the cached keys stand, and the caller gets whatever loaded_
  // was before.
  if (!ports_.ready()) {
    publish_view(false);
    co_return loaded_;
  }
  auto rows = co_await ports_.list_keys();
  // A table that could not be read is turned into bad_row, so it shares the failure path with a
  // damaged one.
  auto parsed = rows ? load_keys(*rows) : base::Result<std::vector<UnlockKey>, KeyLoadError>(
                                              base::unexpected(KeyLoadError::bad_row));
  if (!parsed) {
    // Challenges and pending operations rest on the keys and go with them. No key_forgotten is
    // raised, because the keys may still be in the store.
    loaded_ = false;
    keys_.clear();
    challenges_.clear();
    pending_.clear();
    ports_.error(ServiceError::internal);
    publish_view(false);
    co_return false;
  }
  // Must be read before the move below takes the keys out of keys_.
  const bool had_verifier = has_verifier(keys_);
  std::vector<UnlockKey> old = std::move(keys_);
  keys_ = std::move(*parsed);
  // Catches keys that left the store by another way than forget_key. The comparison is by device
  // only, so a key whose role changed does not count as forgotten.
  for (const auto& k : old)
    if (!has_key(keys_, k.device_id)) {
      drop_peer(k.device_id);
      ports_.key_forgotten(k.device_id);
    }
  co_await last_key_hook(had_verifier);
  loaded_ = true;
  publish_view(false);
  co_return true;
}

asio::awaitable<void> UnlockService::resend_pending() {
  const auto now = ports_.now();
  // The due operations are listed first and sent afterwards, because pending_ may change during a
  // send and break a loop that walks it. An operation without next_attempt has not been tried yet
  // and is due at once; one past its deadline is left for tick to end.
  std::vector<std::pair<DeviceId, protocol::Id16>> due;
  for (const auto& [peer, op] : pending_)
    if (op.outgoing && (!op.next_attempt || *op.next_attempt <= now) && op.deadline > now)
      due.emplace_back(peer, op.operation_id);
  for (const auto& [peer, operation_id] : due) {
    auto it = pending_.find(peer);
    // An earlier send in this loop may have given time for the entry to be answered, replaced or
    // challenged; what is sent must still belong to the listed operation.
    if (it == pending_.end() || it->second.operation_id != operation_id || !it->second.outgoing) continue;
    protocol::UnlockStep step = *it->second.outgoing;
    auto answer = co_await send_step(peer, std::move(step), operation_id);
    const bool sent = answer.has_value();
    if (!sent) co_await ports_.ensure_connected(peer);
    // The entry may have gone or been replaced while the send was awaited.
    it = pending_.find(peer);
    if (it == pending_.end() || it->second.operation_id != operation_id) continue;
    // A message that was sent is repeated as well, since it or its answer may be lost; an answer,
    // a challenge or the deadline ends the repeats. The clock is read again so the wait counts
    // from the end of the send.
    it->second.next_attempt = ports_.now() + (sent ? kResendAfterSent : kResendAfterFailure);
    // Says that one send succeeded, not that the peer answered. tick raises a timeout error only
    // for operations where this never became true.
    if (sent) it->second.delivered = true;
  }
}

// Passes only if the message came on a connection of this very peer, that connection is still live
// and the host accepts its route. Anything unknown along the way answers false.
asio::awaitable<bool> UnlockService::check_proximity(const DeviceId& peer,
                                                     const std::optional<SourceConnection>& source) {
  if (!ports_.host_installed() || !source || source->device != peer) co_return false;
  auto connected = co_await ports_.connected_devices();
  if (!connected) co_return false;
  const SourceConnection from = *source;
  // The connection may have closed since the message was queued. Another connection of the same
  // peer does not make up for it, because the id and address must match too.
  const bool live = std::any_of(connected->begin(), connected->end(),
                                [&](const SourceConnection& c) { return same_connection(c, from); });
  if (!live) co_return false;
  co_return co_await ports_.check_route(from);
}

void UnlockService::publish_view(bool forced) {
  std::vector<DeviceId> enrolling;
  for (const auto& [peer, op] : pending_)
    if (op.enrolment) enrolling.push_back(peer);
  const HostState host = ports_.host_state();
  UnlockView view = build_view(ViewInputs{host, keys_, enrolling, reports_, outcomes_, ports_.now()});
  if (!forced && last_view_ && *last_view_ == view) return;
  // The first view of a run is the baseline: it is published only when asked for.
  const bool baseline = !forced && !last_view_;
  // Stored even when the baseline is not sent out, so the next change is measured against it.
  last_view_ = view;
  if (!baseline) ports_.view_changed(view);
}

// ---- The run loop's entry points ----

asio::awaitable<void> UnlockService::tick() {
  // Expiry, resends and reports all rest on the keys, so they wait for the tick after a successful
  // load.
  if (!loaded_) {
    (void)co_await reload_keys();
    co_return;
  }
  co_await watch_host();
  // A copy, so that all lock reports of this tick carry the same value even if last_host_ changes
  // during a wait.
  const HostState host = last_host_;
  auto now = ports_.now();
  // Expired challenges go without a result; the signer's own operation runs out by its own
  // deadline.
  std::erase_if(challenges_, [&](const auto& entry) { return entry.second.deadline <= now; });

  // Ended operations are moved out before anything is awaited, because forget_key erases from
  // pending_ itself and would disturb this loop.
  std::vector<std::pair<DeviceId, PendingOperation>> ended;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline <= now) {
      ended.emplace_back(it->first, std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [peer, op] : ended) {
    if (!op.delivered) ports_.error(ServiceError::timeout);
    // enrol_unlock stored the key ahead of the answer, so an unanswered enrolment is undone here.
    // The peer is told as well, as it may have stored the key while its answer was lost. An unlock
    // request leaves the key alone and only shows as expired.
    if (op.enrolment)
      co_await forget_key(peer, true);
    else
      outcomes_[peer] = UnlockOutcome::expired;
  }

  co_await resend_pending();

  now = ports_.now();
  auto connected = co_await ports_.connected_devices();
  // Stays empty when the connections cannot be read, which prunes the reports as if no peer were
  // connected.
  std::vector<DeviceId> devices;
  if (connected)
    for (const auto& c : *connected) devices.push_back(c.device);
  prune_lock_reports(reports_, now, devices);

  // An empty last_report_at_ means due now: at the start, after a host change and after a refresh.
  const bool report_due = !last_report_at_ || now - *last_report_at_ >= kLockReportPeriod;
  // A copy, since forget_key removes entries from keys_ while the loop runs.
  const std::vector<UnlockKey> keys = keys_;
  // The grants of all keys in one store request, with the peers' understanding only when a lock
  // report may go out; when it fails no key is forgotten and no report goes out, as a failed
  // per-key check would have it.
  const bool reporting = report_due && host.locked.has_value() && has_verifier(keys);
  std::optional<std::vector<storage::CapabilityHolder>> holders;
  if (!keys.empty() && ports_.ready()) holders = co_await ports_.unlock_holders(reporting);
  for (const auto& key : keys) {
    // A verifier key needs the grant this device gave the peer, a signer key the one the peer gave
    // this device. Once that grant is gone the key is forgotten at both ends.
    const auto direction = key.role == UnlockRole::verifier ? Direction::to_peer : Direction::from_peer;
    const storage::CapabilityHolder* holder = holders ? find_holder(*holders, key.device_id) : nullptr;
    if (holders && !holds(holder, direction)) {
      co_await forget_key(key.device_id, true);
      continue;
    }
    if (key.role != UnlockRole::verifier || !report_due || !host.locked) continue;
    const bool may = holds(holder, Direction::to_peer) && holder->understood;
    if (may) co_await send_fresh(key.device_id, protocol::UnlockStep(protocol::UnlockLockState{*host.locked}));
  }
  // Set even if the lock state was unknown or a send failed, so the next report waits a full
  // period unless watch_host or refresh clears the time.
  if (report_due) last_report_at_ = now;
  publish_view(false);
}

asio::awaitable<void> UnlockService::get_unlock() {
  publish_view(true);
  co_return;
}

asio::awaitable<void> UnlockService::enrol_unlock(DeviceId peer, base::Bytes public_key, base::Bytes proof) {
  const auto self = ports_.self();
  if (!self) co_return;
  const bool may = co_await peer_may_unlock(peer, Direction::from_peer);
  if (!may) {
    ports_.error(ServiceError::permission_denied);
    co_return;
  }
  // The verifier is the peer, the signer this device.
  const base::Bytes statement = enrol_signing_payload(peer, *self, public_key);
  // The signer tests its own proof, so a bad one is refused here before a key is stored or a
  // message sent.
  if (!verify_signature(public_key, statement, proof)) {
    ports_.error(ServiceError::permission_denied);
    co_return;
  }
  const auto operation_id = ports_.fresh_id();
  const UnlockKey key{peer, UnlockRole::signer, public_key, std::min(ports_.wall_ms(), kMaxStoredMs), 0, 0};
  bool stored = false;
  // Stored before the enrolment goes out, so the verifier cannot end up with a key this device
  // does not hold. If the enrolment is refused or never answered, on_enrolled or tick removes it.
  // Without an operation id nothing is stored.
  if (operation_id) stored = co_await store_key(key);
  if (!stored) {
    ports_.error(ServiceError::internal);
    co_return;
  }
  const auto now = ports_.now();
  PendingOperation op;
  op.enrolment = true;
  op.outgoing = protocol::UnlockEnrol{std::move(public_key), std::move(proof)};
  op.deadline = now + kOperationLifetime;
  op.operation_id = *operation_id;
  // Replaces whatever operation was open with this peer; late answers to the old one no longer
  // match the id.
  pending_[peer] = std::move(op);
  co_await resend_pending();
  publish_view(false);
}

asio::awaitable<void> UnlockService::request_unlock(DeviceId peer) {
  const bool may = co_await peer_may_unlock(peer, Direction::from_peer);
  if (!may || !find_key(keys_, peer, UnlockRole::signer)) {
    ports_.error(ServiceError::permission_denied);
    co_return;
  }
  const auto operation_id = ports_.fresh_id();
  if (!operation_id) {
    ports_.error(ServiceError::internal);
    co_return;
  }
  PendingOperation op;
  op.outgoing = protocol::UnlockRequest{};
  op.deadline = ports_.now() + kOperationLifetime;
  op.operation_id = *operation_id;
  pending_[peer] = std::move(op);
  outcomes_.erase(peer);
  // Forced, so the client gets a view without the old outcome even when it equals the last one
  // published.
  publish_view(true);
  co_await resend_pending();
  publish_view(false);
}

asio::awaitable<void> UnlockService::approve_unlock(DeviceId peer, protocol::Digest32 nonce, base::Bytes signature) {
  const bool may = co_await peer_may_unlock(peer, Direction::from_peer);
  if (!may) co_return;
  const auto now = ports_.now();
  auto it = pending_.find(peer);
  // The approval must be for the challenge now waiting, by nonce and in time. Anything else is
  // dropped without an error event.
  if (it == pending_.end() || !it->second.awaiting_approval || it->second.nonce != nonce || it->second.deadline <= now) {
    publish_view(false);
    co_return;
  }
  // Cleared before the send, so a second approval of the same challenge finds nothing waiting. The
  // time noted next lets on_lock_state tell how long ago the approval left.
  it->second.awaiting_approval = false;
  it->second.approval_sent_at = now;
  const protocol::Id16 operation_id = it->second.operation_id;
  protocol::UnlockStep approval = protocol::UnlockApprove{nonce, std::move(signature)};
  auto sent = co_await send_step(peer, std::move(approval), operation_id);
  if (!sent) {
    // Approvals are not resent, so a failed send ends the operation. The id is compared because a
    // newer request may have taken the entry during the send, and that one must stay.
    if (auto again = pending_.find(peer); again != pending_.end() && again->second.operation_id == operation_id)
      pending_.erase(again);
    outcomes_[peer] = UnlockOutcome::unavailable;
  }
  publish_view(false);
}

asio::awaitable<void> UnlockService::forget_unlock(DeviceId peer) {
  co_await forget_key(peer, true);
  publish_view(false);
}

asio::awaitable<void> UnlockService::refresh() {
  // Open exchanges end here without a result, and the tick that follows finds its lock report due.
  challenges_.clear();
  pending_.clear();
  last_report_at_.reset();
  co_await tick();
}

asio::awaitable<void> UnlockService::capability_revoked(DeviceId peer, protocol::Capability capability) {
  if (capability != protocol::Capability::unlock) co_return;
  co_await forget_key(peer, true);
}

// keys_ and outcomes_ stay as they are, and peers are sent nothing.
void UnlockService::stop() {
  challenges_.clear();
  pending_.clear();
  reports_.clear();
}

// ---- Inbound steps ----

asio::awaitable<void> UnlockService::step(DeviceId sender, protocol::Unlock message,
                                          std::optional<SourceConnection> source) {
  // Copied first, because the branches move the step out of message. on_request and on_approve
  // take the whole message since they also need its conversation id.
  const protocol::Id16 operation_id = message.operation_id;
  if (auto* enrol = std::get_if<protocol::UnlockEnrol>(&message.step)) {
    co_await on_enrol(sender, operation_id, std::move(*enrol));
  } else if (std::holds_alternative<protocol::UnlockRequest>(message.step)) {
    co_await on_request(sender, message, std::move(source));
  } else if (auto* approve = std::get_if<protocol::UnlockApprove>(&message.step)) {
    auto taken = std::move(*approve);
    co_await on_approve(sender, message, std::move(taken), std::move(source));
  } else if (auto* enrolled = std::get_if<protocol::UnlockEnrolled>(&message.step)) {
    co_await on_enrolled(sender, operation_id, *enrolled);
  } else if (auto* challenge = std::get_if<protocol::UnlockChallenge>(&message.step)) {
    co_await on_challenge(sender, operation_id, *challenge);
  } else if (auto* result = std::get_if<protocol::UnlockResult>(&message.step)) {
    co_await on_result(sender, operation_id, *result);
  } else if (auto* state = std::get_if<protocol::UnlockLockState>(&message.step)) {
    co_await on_lock_state(sender, *state);
  } else if (std::holds_alternative<protocol::UnlockForget>(message.step)) {
    co_await forget_key(sender, false);
    publish_view(false);
  }
}

asio::awaitable<void> UnlockService::on_enrol(DeviceId peer, protocol::Id16 operation_id, protocol::UnlockEnrol enrol) {
  const auto self = ports_.self();
  if (!self) {
    publish_view(false);
    co_return;
  }
  EnrolInputs in;
  in.verifier = *self;
  in.signer = peer;
  in.public_key = enrol.public_key;
  in.proof = enrol.proof;
  in.granted = co_await peer_may_unlock(peer, Direction::to_peer);
  in.locked = ports_.host_state().locked;
  // Looked up after the wait above, which may have changed keys_. The pointer only has to last
  // through decide_enrolment, which does not suspend.
  in.cached = find_key(keys_, peer, UnlockRole::verifier);
  in.now_ms = ports_.wall_ms();
  EnrolVerdict verdict = decide_enrolment(in);
  if (verdict.outcome == UnlockEnrolOutcome::enrolled) {
    const bool stored = co_await store_key(*verdict.row);
    // The signer is told enrolled only once the key is in the store; a failed write turns the
    // answer into unavailable.
    if (!stored) verdict.outcome = UnlockEnrolOutcome::unavailable;
  }
  protocol::UnlockStep answer = protocol::UnlockEnrolled{verdict.outcome};
  (void)co_await send_step(peer, std::move(answer), operation_id);
  if (verdict.outcome == UnlockEnrolOutcome::enrolled)
    co_await send_fresh(peer, protocol::UnlockStep(protocol::UnlockLockState{false}));
  publish_view(false);
}

asio::awaitable<void> UnlockService::on_request(DeviceId peer, const protocol::Unlock& message,
                                                std::optional<SourceConnection> source) {
  const protocol::Id16 operation_id = message.operation_id;
  // A new request voids the peer's earlier challenge, even if the request itself is then refused.
  challenges_.erase(peer);
  RequestInputs in;
  in.granted = co_await peer_may_unlock(peer, Direction::to_peer);
  in.key = find_key(keys_, peer, UnlockRole::verifier);
  in.now_ms = ports_.wall_ms();
  in.locked = ports_.host_state().locked;
  // The checks in order; the nearness and the nonce are only looked at once the others passed.
  in.nearby = true;
  in.have_nonce = true;
  auto refused = check_request(in);
  std::optional<protocol::Digest32> nonce;
  if (!refused) {
    const bool nearby = co_await check_proximity(peer, source);
    if (!nearby) refused = UnlockOutcome::not_nearby;
  }
  if (!refused) {
    nonce = ports_.nonce();
    if (!nonce) refused = UnlockOutcome::unavailable;
  }
  if (refused) {
    co_await finish_with_result(peer, operation_id, *refused);
    co_return;
  }
  // Brings last_host_ up to date before the challenge is stored. Otherwise the next tick would
  // notice an older host change and expire the fresh challenge with it.
  co_await watch_host();
  const uint64_t now_ms = ports_.wall_ms();
  // Advertising is optional: if it is not allowed or fails, the challenge still goes out and
  // carries false.
  bool advertised = false;
  if (ports_.host_installed()) {
    const bool may = co_await ports_.may_advertise(peer);
    if (may) advertised = co_await ports_.advertise_nearby(nearby_tag(*nonce), kAdvertiseSeconds);
  }
  const PendingChallenge challenge =
      make_challenge(ports_.host_state(), ports_.now(), now_ms, *nonce, message.conversation_id, operation_id);
  // Stored before the send, because the approval may arrive while the send is still awaited.
  challenges_[peer] = challenge;
  protocol::UnlockStep step = protocol::UnlockChallenge{*nonce, challenge.valid_until_ms, advertised};
  auto sent = co_await send_step(peer, std::move(step), operation_id);
  // Only this request's challenge is taken back; the id guards a newer one stored during the send.
  if (!sent)
    if (auto it = challenges_.find(peer); it != challenges_.end() && it->second.operation_id == operation_id)
      challenges_.erase(it);
}

asio::awaitable<void> UnlockService::on_approve(DeviceId peer, const protocol::Unlock& message,
                                                protocol::UnlockApprove approve,
                                                std::optional<SourceConnection> source) {
  const protocol::Id16 operation_id = message.operation_id;
  ApproveInputs in;
  in.peer = peer;
  in.nonce = approve.nonce;
  in.operation_id = operation_id;
  in.conversation_id = message.conversation_id;
  in.granted = co_await peer_may_unlock(peer, Direction::to_peer);
  const UnlockKey* cached = find_key(keys_, peer, UnlockRole::verifier);
  in.key = cached;
  in.now_ms = ports_.wall_ms();
  in.mono_now = ports_.now();
  in.host = ports_.host_state();
  ApproveGate gate = gate_approval(challenges_, in);
  if (gate.outcome) {
    co_await finish_with_result(peer, operation_id, *gate.outcome);
    co_return;
  }
  // The challenge has left the map, so it serves for one attempt: the same approval sent again
  // finds nothing to match.
  PendingChallenge challenge = std::move(*gate.consumed);
  // A copy, because store_key rebuilds entries of keys_ during the judging and cached would no
  // longer be valid.
  UnlockKey key = *cached;
  UnlockOutcome outcome = UnlockOutcome::unlocked;
  outcome = co_await judge_approval(peer, challenge, key, approve.signature, source);
  co_await finish_with_result(peer, operation_id, outcome);
}

asio::awaitable<UnlockOutcome> UnlockService::judge_approval(DeviceId peer, PendingChallenge challenge, UnlockKey key,
                                                            base::Bytes signature,
                                                            std::optional<SourceConnection> source) {
  // Tested before the signature, so an approval that is not nearby adds nothing to the failure
  // count.
  const bool nearby = co_await check_proximity(peer, source);
  if (!nearby) co_return UnlockOutcome::not_nearby;
  const auto self = ports_.self();
  if (!self) co_return UnlockOutcome::unavailable;
  const SignatureVerdict verdict = judge_signature(key, *self, peer, challenge, signature, ports_.wall_ms());
  if (!verdict.good) {
    // The new failure count has to be stored before the verdict is given, or a restart would
    // forget it. If the write fails, the answer is unavailable and the keys are read again.
    const bool stored = co_await store_key(verdict.key);
    if (stored) co_return verdict.outcome;
    loaded_ = false;
    co_return UnlockOutcome::unavailable;
  }
  const bool granted = co_await peer_may_unlock(peer, Direction::to_peer);
  if (auto refused = recheck_before_unlock(challenge, granted, ports_.now(), ports_.host_state(), ports_.host_installed()))
    co_return *refused;
  // The host gets the state recorded with the challenge rather than a fresh reading, so the
  // request names the session the approval was given for.
  const bool unlocked = co_await ports_.unlock_session(challenge.host);
  if (!unlocked) co_return UnlockOutcome::unavailable;
  // Covers the other peers too: their challenges were made for a locked session that is now open.
  challenges_.clear();
  const bool stored = co_await store_key(after_unlock(key));
  if (stored) co_return UnlockOutcome::unlocked;
  // The session stays unlocked; the keys are read again before the next message.
  loaded_ = false;
  co_return UnlockOutcome::unavailable;
}

asio::awaitable<void> UnlockService::on_enrolled(DeviceId peer, protocol::Id16 operation_id,
                                                 protocol::UnlockEnrolled enrolled) {
  auto it = pending_.find(peer);
  // Only an answer to the open enrolment, received before its deadline, counts. A late or repeated
  // one changes nothing.
  if (it != pending_.end() && it->second.enrolment && it->second.operation_id == operation_id &&
      it->second.deadline > ports_.now()) {
    pending_.erase(it);
    // A refusal removes the key that enrol_unlock stored in advance. The peer gave the refusal
    // itself, so it is not notified.
    if (enrolled.outcome != UnlockEnrolOutcome::enrolled) co_await forget_key(peer, false);
  }
  publish_view(false);
}

asio::awaitable<void> UnlockService::on_challenge(DeviceId peer, protocol::Id16 operation_id,
                                                  protocol::UnlockChallenge challenge) {
  const bool may = co_await peer_may_unlock(peer, Direction::from_peer);
  if (!may) co_return;
  const auto self = ports_.self();
  if (!self) co_return;
  auto it = pending_.find(peer);
  // outgoing is empty once a challenge was accepted, so a repeated challenge for the same
  // operation does not ask the client to sign again.
  if (it == pending_.end() || it->second.enrolment || it->second.operation_id != operation_id ||
      it->second.deadline <= ports_.now() || !it->second.outgoing)
    co_return;
  it->second.awaiting_approval = true;
  it->second.nonce = challenge.nonce;
  // Ends the resends of the request. The operation now waits for approve_unlock, which compares
  // the nonce kept above.
  it->second.outgoing.reset();
  ports_.sign_requested(sign_request(peer, *self, challenge));
}

asio::awaitable<void> UnlockService::on_result(DeviceId peer, protocol::Id16 operation_id,
                                               protocol::UnlockResult result) {
  auto it = pending_.find(peer);
  // The deadline is not tested: a result counts as long as tick has not ended the operation.
  if (it != pending_.end() && !it->second.enrolment && it->second.operation_id == operation_id) {
    pending_.erase(it);
    outcomes_[peer] = result.outcome;
    // Shows the desktop as unlocked at once, without waiting for its next lock report.
    if (result.outcome == UnlockOutcome::unlocked) reports_[peer] = PeerLockReport{false, ports_.now()};
    // With either outcome the verifier will not accept this key, so the local one goes too and a
    // new enrolment is needed.
    if (result.outcome == UnlockOutcome::not_enrolled || result.outcome == UnlockOutcome::not_granted)
      co_await forget_key(peer, false);
  }
  publish_view(false);
}

asio::awaitable<void> UnlockService::on_lock_state(DeviceId peer, protocol::UnlockLockState state) {
  if (!find_key(keys_, peer, UnlockRole::signer)) {
    // A peer that reports its lock state still holds a key this device lacks, and the forget
    // brings both ends in line. It is sent only with loaded_ true, because an unread table does
    // not prove the key is gone.
    if (loaded_) co_await send_fresh(peer, protocol::UnlockStep(protocol::UnlockForget{}));
    publish_view(false);
    co_return;
  }
  const bool may = co_await peer_may_unlock(peer, Direction::from_peer);
  if (!may) {
    publish_view(false);
    co_return;
  }
  const auto now = ports_.now();
  if (state.locked) {
    // A desktop that is locked again makes the last outcome stale, for example an earlier
    // unlocked.
    outcomes_.erase(peer);
    auto it = pending_.find(peer);
    // A locked report may have left the desktop just before the approval took effect, so it ends
    // the operation only if the approval went out longer than kApprovalSettle ago.
    if (it != pending_.end() && !it->second.enrolment && it->second.approval_sent_at &&
        now - *it->second.approval_sent_at > kApprovalSettle)
      pending_.erase(it);
  }
  reports_[peer] = PeerLockReport{state.locked, now};
  publish_view(false);
}

}  // namespace korvane::unlock
