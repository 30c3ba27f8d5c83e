/*
 * Runs both ends of a hotspot link: role 0 is the side that joins, role 1 the side that lends. The
 * joining side has one session at a time in target_: request puts it in asking, ticks carry it
 * towards joining and online, and join_result takes in the join's outcome. The lending side reacts
 * to messages and keeps what it knows of its borrowers in lender_entries_. links_ mirrors the
 * stored links, and view builds the published picture from these. Awaits can change links_, so a
 * pointer into it is looked up again or no longer used after one.
 */
#include <korvane/hotspot/service.hpp>

#include <crypto/crypto.hpp>

#include <algorithm>
#include <string_view>

namespace korvane::hotspot {

namespace {

using Kind = LinkState::Kind;

inline constexpr std::string_view kTokenLabel = "korvane/hotspot-ble/v1";

// Whole seconds from `at` to `now`; 0 when `at` lies ahead.
uint64_t age_s(uint64_t at, uint64_t now) { return now < at ? 0 : (now - at) / 1000; }

bool has_control(std::string_view text) {
  // U+0000..U+001F and U+007F as bytes; U+0080..U+009F as their two-byte UTF-8 forms.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

uint64_t plus_saturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::vector<Network> filter_networks(const std::vector<Network>& listed) {
  std::vector<Network> out;
  for (const auto& n : listed) {
    if (out.size() == kMaxNetworks) break;
    if (n.id.empty() || n.id.size() > 128 || n.name.empty() || n.name.size() > 64) continue;
    if (has_control(n.id) || has_control(n.name)) continue;
    out.push_back(n);
  }
  return out;
}

// Makes a token that stays the same for one wall-clock minute: 120000 to 179999 ms give minute 2,
// appended as seven zero bytes and 02. The result is a leading 1 and the first 9 of the MAC's 32
// bytes.
std::array<uint8_t, 10> announce_token(const std::array<uint8_t, 32>& key, uint64_t wall_ms) {
  const uint64_t minute = wall_ms / 60000;
  base::Bytes data(kTokenLabel.begin(), kTokenLabel.end());
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(uint8_t(minute >> shift));
  const auto mac = crypto::hmac_sha256(key, data);
  std::array<uint8_t, 10> token{};
  token[0] = 1;
  std::copy_n(mac.begin(), 9, token.begin() + 1);
  return token;
}

// The pointer refers into links_ and goes stale once that vector is changed or reloaded, so
// callers copy what they need before a co_await or look the link up again.
const StoredHotspotLink* HotspotService::find_link(const DeviceId& peer) const {
  for (const auto& l : links_)
    if (l.device_id == peer) return &l;
  return nullptr;
}

// ---- Loading and publishing ----

asio::awaitable<void> HotspotService::load_links() {
  // An uninitialized core or a failed read leaves the old links and links_loaded_ as they are, so
  // a first load is tried again by the next message or tick.
  if (!ports_.initialized()) co_return;
  auto rows = co_await ports_.list_links();
  if (!rows) co_return;
  links_ = std::move(*rows);
  links_loaded_ = true;
  if (!links_.empty()) publish_view();
  co_await publish_announce_keys();
}

View HotspotService::view() const {
  View v;
  const uint64_t wall = ports_.wall_ms();
  for (const auto& l : links_) {
    LinkView lv;
    lv.peer_device_id = l.device_id;
    lv.role = l.role;
    if (l.network) lv.network_name = l.network->network_name;
    if (l.role == 1) {
      auto e = lender_entries_.find(l.device_id);
      if (e != lender_entries_.end()) {
        const auto& entry = e->second;
        // A silence ends by itself: with at_ms 5000 it is left out of the view from wall time 5000
        // on, though the entry stays as it was.
        if (entry.state && !(entry.state->kind == Kind::silenced && entry.state->at_ms <= wall)) lv.state = *entry.state;
        lv.bytes = entry.bytes;
      }
    } else if (target_ && target_->peer == l.device_id) {
      switch (target_->stage) {
        case Stage::asking: lv.state = LinkState{Kind::asking, target_->since_ms, Reason::not_found}; break;
        case Stage::joining: lv.state = LinkState{Kind::joining, 0, Reason::not_found}; break;
        case Stage::online:
          lv.state = LinkState{Kind::online, 0, Reason::not_found};
          lv.bytes = target_->bytes;
          break;
      }
    } else if (auto p = peer_states_.find(l.device_id); p != peer_states_.end()) {
      lv.state = p->second;
    }
    v.links.push_back(std::move(lv));
  }
  if (ports_.host_installed()) v.connectivity = ports_.connectivity();
  v.announcing = announce_until_ && *announce_until_ > ports_.mono_ms();
  v.bluetooth_unavailable = bluetooth_unavailable_;
  return v;
}

void HotspotService::publish_view() { ports_.view_changed(view()); }

asio::awaitable<void> HotspotService::publish_announce_keys() {
  std::vector<AnnounceEntry> keys;
  for (const auto& l : links_) {
    if (l.role != 1) continue;
    auto label = co_await ports_.label(l.device_id);
    keys.push_back(AnnounceEntry{l.device_id, std::move(label), l.announce_key});
  }
  ports_.announce_keys(keys);
}

// ---- Shared operations ----

asio::awaitable<Result<void>> HotspotService::check_peer(DeviceId peer, uint8_t direction) {
  // The first check that fails picks the error, and a store or worker failure is passed on as it
  // is, apart from a plain no. direction is 0 when this device borrows and 1 when it lends.
  if (!ports_.initialized()) co_return base::unexpected(Error{Code::not_initialized});
  auto granted = co_await ports_.has_grant(peer, direction);
  if (!granted) co_return base::unexpected(granted.error());
  if (!*granted) co_return base::unexpected(Error{Code::permission_denied});
  auto understood = co_await ports_.understands(peer);
  if (!understood) co_return base::unexpected(understood.error());
  if (!*understood) co_return base::unexpected(Error{Code::incompatible_peer});
  co_return Result<void>{};
}

asio::awaitable<void> HotspotService::send_ack(DeviceId peer, uint8_t outcome) {
  (void)co_await ports_.send(peer, protocol::HotspotAck{outcome});
}

asio::awaitable<void> HotspotService::forget_link(DeviceId peer, bool notice) {
  if (ports_.initialized()) (void)co_await ports_.delete_link(peer);
  const auto* found = find_link(peer);
  const bool removed = found != nullptr;
  const bool lender = found && found->role == 1;
  std::erase_if(links_, [&](const StoredHotspotLink& l) { return l.device_id == peer; });
  if (target_ && target_->peer == peer) target_.reset();
  peer_states_.erase(peer);
  lender_entries_.erase(peer);
  // Sent when the change starts on this side; step passes false for a peer's own unlink, so two
  // devices do not answer each other's notices. request_times_ is left alone, so relinking does
  // not lift the hold on automatic requests.
  if (notice && removed) (void)co_await ports_.send(peer, protocol::HotspotUnlink{});
  publish_view();
  if (lender) co_await publish_announce_keys();
}

asio::awaitable<Result<void>> HotspotService::request(DeviceId peer, bool manual) {
  if (!ports_.host_installed()) co_return base::unexpected(Error{Code::feature_unavailable});
  const auto* link = find_link(peer);
  if (!link || link->role != 0 || !link->network) co_return base::unexpected(Error{Code::invalid_input});
  auto checked = co_await check_peer(peer, 0);
  if (!checked) co_return checked;
  // The store requests above may have let the link go.
  link = find_link(peer);
  if (!link || link->role != 0 || !link->network) co_return base::unexpected(Error{Code::invalid_input});
  // Copied because link may go stale during the awaits below, while the announcement still needs
  // the key.
  const auto key = link->announce_key;
  const uint64_t now = ports_.mono_ms();
  // Replaces a session already running, as there is room for one. since_ms is wall time for the
  // view, asked_at is monotonic for the ask limit.
  HotspotTarget t;
  t.network_id = link->network->network_id;
  t.stage = Stage::asking;
  t.manual = manual;
  t.since_ms = ports_.wall_ms();
  t.asked_at = now;
  t.peer = peer;
  target_ = std::move(t);
  peer_states_.erase(peer);
  request_times_[peer] = now;
  (void)co_await ports_.send(peer, protocol::HotspotRequest{manual});
  // Failing to announce does not fail the request: the message was already handed to send, so the
  // session stays and the view just carries the Bluetooth flag.
  if (!co_await ports_.can_announce()) {
    bluetooth_unavailable_ = true;
  } else if (co_await ports_.announce(announce_token(key, ports_.wall_ms()), kAnnounceSeconds)) {
    bluetooth_unavailable_ = false;
    announce_until_ = plus_saturated(ports_.mono_ms(), uint64_t(kAnnounceSeconds) * 1000);
  } else {
    bluetooth_unavailable_ = true;
  }
  publish_view();
  co_return Result<void>{};
}

// Reached from join_result, and from session_tick when the network turns out to be active already.
// Both timers start at now, so the first link check and usage report wait a full interval.
asio::awaitable<void> HotspotService::mark_joined(HotspotTarget target) {
  const uint64_t now = ports_.mono_ms();
  const DeviceId peer = target.peer;
  target.stage = Stage::online;
  target.bytes = 0;
  target.last_check_at = now;
  target.last_usage_at = now;
  target_ = std::move(target);
  (void)co_await ports_.send(peer, protocol::HotspotOnline{});
  publish_view();
}

// peer must not refer into target_, which is reset before peer is used for the last time;
// session_tick passes its own copy. The failure stays on record until something such as a new
// request clears it.
void HotspotService::record_failure(const DeviceId& peer, Reason reason) {
  if (target_ && target_->peer == peer) target_.reset();
  peer_states_[peer] = LinkState::failed(reason);
  publish_view();
}

// ---- Commands ----

asio::awaitable<void> HotspotService::list_hotspot_networks() {
  if (!ports_.host_installed()) {
    ports_.error(Code::feature_unavailable);
    co_return;
  }
  auto listed = co_await ports_.list_networks();
  if (!listed) {
    ports_.error(Code::feature_unavailable);
    co_return;
  }
  ports_.networks(filter_networks(*listed));
}

// Order matters: the peer is checked, the network looked up in a fresh filtered list, and the row
// stored before links_ changes, so a failed write leaves the cache as it was.
asio::awaitable<void> HotspotService::link_hotspot(DeviceId peer, std::string network_id) {
  if (!ports_.host_installed()) co_return ports_.error(Code::feature_unavailable);
  if (auto checked = co_await check_peer(peer, 0); !checked) co_return ports_.error(checked.error());
  auto listed = co_await ports_.list_networks();
  if (!listed) co_return ports_.error(Code::feature_unavailable);
  const auto networks = filter_networks(*listed);
  auto entry = std::find_if(networks.begin(), networks.end(), [&](const Network& n) { return n.id == network_id; });
  if (entry == networks.end()) co_return ports_.error(Code::invalid_input);
  auto key = ports_.announce_key();
  if (!key) co_return ports_.error(Code::internal);
  if (!ports_.initialized()) co_return ports_.error(Code::not_initialized);
  StoredHotspotLink link{peer, 0, storage::HotspotNetwork{entry->id, entry->name}, *key, ports_.wall_ms()};
  if (auto put = co_await ports_.put_link(link); !put) co_return ports_.error(put.error());
  std::erase_if(links_, [&](const StoredHotspotLink& l) { return l.device_id == peer; });
  links_.push_back(link);
  peer_states_.erase(peer);
  if (auto sent = co_await ports_.send(peer, protocol::HotspotLink{*key}); !sent) co_return ports_.error(sent.error());
  publish_view();
}

asio::awaitable<void> HotspotService::unlink_hotspot(DeviceId peer) {
  if (!find_link(peer)) co_return ports_.error(Code::invalid_input);
  co_await forget_link(peer, true);
}

asio::awaitable<void> HotspotService::request_hotspot(DeviceId peer) {
  if (auto made = co_await request(peer, true); !made) ports_.error(made.error());
}

asio::awaitable<void> HotspotService::get_hotspot() {
  publish_view();
  co_await publish_announce_keys();
}

asio::awaitable<void> HotspotService::dismiss_hotspot_request(DeviceId peer, bool silence) {
  const auto* link = find_link(peer);
  if (!link || link->role != 1) co_return ports_.error(Code::invalid_input);
  auto& entry = lender_entry(peer);
  if (silence) {
    const uint64_t until = plus_saturated(ports_.wall_ms(), kSilenceMs);
    entry.silenced_until_ms = until;
    entry.state = LinkState{Kind::silenced, until, Reason::not_found};
    co_await send_ack(peer, kAckSilenced);
    publish_view();
  } else {
    // Just the pending prompt is cleared, so an online state survives. last_request_ms is kept,
    // and a repeat inside the window still raises no new prompt.
    if (entry.state && entry.state->kind == Kind::requested) entry.state.reset();
    publish_view();
  }
}

// ---- Inbound steps ----

asio::awaitable<void> HotspotService::step(DeviceId sender, protocol::HotspotStep step) {
  if (auto* link = std::get_if<protocol::HotspotLink>(&step)) {
    co_await on_link(sender, *link);
  } else if (std::holds_alternative<protocol::HotspotUnlink>(step)) {
    if (find_link(sender)) co_await forget_link(sender, false);
  } else if (auto* r = std::get_if<protocol::HotspotRequest>(&step)) {
    co_await on_request(sender, r->manual);
  } else if (auto* a = std::get_if<protocol::HotspotAck>(&step)) {
    on_ack(sender, a->outcome);
  } else if (std::holds_alternative<protocol::HotspotOnline>(step)) {
    on_report(sender, LinkState{Kind::online, 0, Reason::not_found}, 0);
  } else if (auto* u = std::get_if<protocol::HotspotUsage>(&step)) {
    on_report(sender, LinkState{Kind::online, 0, Reason::not_found}, u->bytes);
  } else if (std::holds_alternative<protocol::HotspotOffline>(step)) {
    on_report(sender, LinkState{Kind::idle, 0, Reason::not_found}, 0);
  }
}

asio::awaitable<void> HotspotService::on_link(DeviceId sender, protocol::HotspotLink link) {
  if (auto checked = co_await check_peer(sender, 1); !checked) co_return co_await send_ack(sender, kAckRefused);
  if (!ports_.initialized()) co_return;
  StoredHotspotLink row{sender, 1, std::nullopt, link.announce_key, ports_.wall_ms()};
  if (auto put = co_await ports_.put_link(row); !put) co_return co_await send_ack(sender, kAckNotStored);
  std::erase_if(links_, [&](const StoredHotspotLink& l) { return l.device_id == sender; });
  links_.push_back(row);
  // Clears silence and request times left from an earlier link, so a relinked peer starts fresh.
  lender_entries_.erase(sender);
  co_await send_ack(sender, kAckLinked);
  publish_view();
  co_await publish_announce_keys();
}

asio::awaitable<void> HotspotService::on_request(DeviceId sender, bool manual) {
  const auto* link = find_link(sender);
  bool lender = link && link->role == 1;
  // The grant is checked again on each request, since it may have been withdrawn after the link
  // was stored.
  if (lender) lender = (co_await check_peer(sender, 1)).has_value();
  if (!lender) {
    co_await send_ack(sender, kAckRefused);
    publish_view();
    co_return;
  }
  const uint64_t now = ports_.wall_ms();
  auto& entry = lender_entry(sender);
  const uint64_t window = manual ? kManualWindowMs : kAutomaticWindowMs;
  uint8_t outcome = kAckTaken;
  // Silence holds back automatic requests only; a manual one goes on and, once past the window
  // test, lifts the silence.
  if (!manual && now < entry.silenced_until_ms) {
    outcome = kAckSilenced;
  } else if (entry.last_request_ms && (now < *entry.last_request_ms ? 0 : now - *entry.last_request_ms) < window) {
    // A repeat inside the window is acknowledged but raises no prompt. A clock set back counts as
    // no time passed: last 10000 and now 9000 give 0, which is inside the window.
    outcome = kAckTaken;
  } else {
    entry.last_request_ms = now;
    entry.silenced_until_ms = 0;
    entry.state = LinkState{Kind::requested, 0, Reason::not_found};
    auto label = co_await ports_.label(sender);
    ports_.requested(sender, label, manual);
  }
  co_await send_ack(sender, outcome);
  publish_view();
}

void HotspotService::on_ack(const DeviceId& sender, uint8_t outcome) {
  const bool refused = outcome == kAckSilenced || outcome == kAckRefused || outcome == kAckNotStored;
  // While this peer is being asked, a refusing ack ends the session and other outcomes change
  // nothing, as asking continues. Otherwise just kAckRefused is recorded, for instance when the
  // peer turned down a HotspotLink.
  if (target_ && target_->stage == Stage::asking && target_->peer == sender) {
    if (!refused) return;
    target_.reset();
    peer_states_[sender] = LinkState::failed(Reason::declined);
    publish_view();
  } else if (outcome == kAckRefused) {
    peer_states_[sender] = LinkState::failed(Reason::declined);
    publish_view();
  }
}

void HotspotService::on_report(const DeviceId& sender, std::optional<LinkState> state, uint64_t bytes) {
  const auto* link = find_link(sender);
  if (!link || link->role != 1) return;
  auto& entry = lender_entry(sender);
  entry.last_heard = ports_.mono_ms();
  entry.state = state;
  entry.bytes = bytes;
  publish_view();
}

asio::awaitable<void> HotspotService::capability_revoked(DeviceId peer, protocol::Capability capability) {
  if (capability != protocol::Capability::hotspot) co_return;
  const auto* link = find_link(peer);
  if (link && link->role == 1) co_await forget_link(peer, true);
}

// ---- The run loop ----

asio::awaitable<void> HotspotService::join_result(uint8_t code, DeviceId peer) {
  // A join may finish after its session ended or moved to another peer; the result is then
  // dropped.
  if (!target_ || target_->stage != Stage::joining || target_->peer != peer) co_return;
  if (code == kJoinJoined) {
    auto t = std::move(*target_);
    co_await mark_joined(std::move(t));
    co_return;
  }
  target_.reset();
  peer_states_[peer] = LinkState::failed(code == kJoinGone ? Reason::forgotten : Reason::join_failed);
  publish_view();
}

asio::awaitable<void> HotspotService::tick() {
  if (!links_loaded_) co_await load_links();
  uint64_t now = ports_.mono_ms();

  bool expired = false;
  for (auto& [peer, entry] : lender_entries_) {
    // A borrower that vanished sends no offline message, so an online entry without a report for
    // kLenderQuietS seconds falls back to idle here. This part runs even without a host.
    if (!entry.state || entry.state->kind != Kind::online || !entry.last_heard) continue;
    if (age_s(*entry.last_heard, now) < kLenderQuietS) continue;
    entry.state = LinkState{Kind::idle, 0, Reason::not_found};
    entry.bytes = 0;
    expired = true;
  }
  if (expired) publish_view();

  if (!ports_.host_installed()) co_return;
  const Connectivity connectivity = ports_.connectivity();
  if (connectivity == Connectivity::none || connectivity == Connectivity::limited) {
    if (!degraded_since_) degraded_since_ = now;
  } else {
    degraded_since_.reset();
  }
  if (announce_until_ && now >= *announce_until_) {
    announce_until_.reset();
    publish_view();
  }

  if (target_) {
    // The session leaves target_ for the length of the call. session_tick must put it back, and a
    // path that returns without doing so ends the session.
    auto t = std::move(*target_);
    target_.reset();
    co_await session_tick(std::move(t), connectivity);
    co_return;
  }
  if (degraded_since_ && age_s(*degraded_since_, now) >= kDegradedWaitS) co_await automatic_requests();
}

asio::awaitable<void> HotspotService::session_tick(HotspotTarget t, Connectivity connectivity) {
  const uint64_t now = ports_.mono_ms();
  const DeviceId peer = t.peer;
  switch (t.stage) {
    case Stage::asking: {
      if (connectivity == Connectivity::full) {
        // Full connectivity is not enough: the active link must be the wanted network. If it is
        // not, or the host gives an error, an automatic request is dropped as no longer needed,
        // while a manual one keeps asking.
        auto active = co_await ports_.link_state(t.network_id);
        if (active && *active) {
          co_await mark_joined(std::move(t));
          co_return;
        }
        if (!t.manual) {
          publish_view();  // the automatic request is abandoned: the link shows idle
          co_return;
        }
      }
      if (age_s(t.asked_at, now) >= kAskLimitS) {
        target_ = std::move(t);
        record_failure(peer, Reason::not_found);
        co_return;
      }
      if (!t.last_scan_at || age_s(*t.last_scan_at, now) >= kScanEveryS) {
        t.last_scan_at = now;
        const std::string network_id = t.network_id;
        auto seen = co_await ports_.scan_networks(network_id);
        if (seen && *seen) {
          t.stage = Stage::joining;
          // Stored with stage joining before the task starts, since join_result accepts a result
          // in that stage alone.
          target_ = std::move(t);
          ports_.spawn_join(network_id, peer);
        } else if (seen) {
          target_ = std::move(t);
        } else {
          target_ = std::move(t);
          record_failure(peer, seen.error() == HostFault::not_found ? Reason::forgotten : Reason::unavailable);
        }
        co_return;
      }
      target_ = std::move(t);
      co_return;
    }
    case Stage::joining:
      target_ = std::move(t);
      co_return;
    case Stage::online: {
      if (age_s(t.last_check_at, now) >= kCheckEveryS) {
        t.last_check_at = now;
        auto active = co_await ports_.link_state(t.network_id);
        // A host error counts as a lost link. target_ is still empty here, so returning ends the
        // session.
        if (!active || !*active) {
          (void)co_await ports_.send(peer, protocol::HotspotOffline{});
          peer_states_.erase(peer);
          publish_view();
          co_return;
        }
      }
      // last_usage_at moves even if the host gives no figure, so the next try waits a full
      // interval and the old count stays shown.
      if (age_s(t.last_usage_at, now) >= kUsageEveryS) {
        t.last_usage_at = now;
        auto used = co_await ports_.usage(t.network_id);
        if (used) {
          t.bytes = *used;
          target_ = std::move(t);
          (void)co_await ports_.send(peer, protocol::HotspotUsage{*used});
          publish_view();
          co_return;
        }
      }
      target_ = std::move(t);
      co_return;
    }
  }
}

asio::awaitable<void> HotspotService::automatic_requests() {
  const uint64_t now = ports_.mono_ms();
  // Collected first because the awaits below may change links_ under a running loop.
  std::vector<std::pair<DeviceId, std::string>> candidates;
  for (const auto& l : links_) {
    if (l.role != 0 || !l.network) continue;
    auto held = request_times_.find(l.device_id);
    if (held != request_times_.end() && (held->second > now || age_s(held->second, now) < kRequestHoldBackS)) continue;
    candidates.emplace_back(l.device_id, l.network->network_id);
  }
  for (auto& [peer, network_id] : candidates) {
    auto active = co_await ports_.link_state(network_id);
    if (active && *active) {
      // An active network needs no request; stamping it keeps it from being queried again on each
      // tick.
      request_times_[peer] = ports_.mono_ms();
      continue;
    }
    auto made = co_await request(peer, false);
    // One request per pass, since target_ holds one session. A failure is stamped with the time
    // and the next peer is tried; no error event goes out.
    if (made) co_return;
    request_times_[peer] = ports_.mono_ms();
  }
}

}  // namespace korvane::hotspot
