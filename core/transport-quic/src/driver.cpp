// Transport start, the driver task and its state: the node's set-up and events, the commands and
// the periodic upkeep, all on the driver task's strand.
#include <korvane/peer_bodies/notice.hpp>
#include <korvane/peer_bodies/protocols.hpp>
#include <korvane/transport_quic/transport.hpp>

#include "address_book.hpp"
#include "found_dials.hpp"

#include <p2p/dcutr.hpp>
#include <p2p/identify.hpp>
#include <p2p/interfaces.hpp>
#include <p2p/mdns.hpp>
#include <p2p/request_response.hpp>

#include <asio/dispatch.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <set>

namespace korvane::transport_quic {

using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

bool envelope_route_allowed(const wire::EnvelopeV1& e) {
  using wire::ContentType;
  using wire::RouteClass;
  if (e.recipient.kind != protocol::Recipient::Kind::conversation) return false;
  if (e.route_class == RouteClass::async_small) {
    switch (e.content_type) {
      case ContentType::mls_application:
      case ContentType::mls_handshake:
      case ContentType::acknowledgement:
      case ContentType::file_manifest:
      case ContentType::session_control:
      case ContentType::continuity: return true;
      default: return false;
    }
  }
  return e.route_class == RouteClass::interactive_reliable && e.content_type == ContentType::session_control;
}

Duration next_relay_backoff(std::optional<Duration> current) {
  if (!current) return 5s;
  return std::min<Duration>(*current * 2, 300s);
}

Duration next_relayed_dial_backoff(std::optional<Duration> current) {
  if (!current) return 30s;
  return std::min<Duration>(*current * 2, 600s);
}

namespace {

// The address with its UDP port set to 0, when it names another port.
std::optional<Multiaddr> port_zero_twin(const Multiaddr& a) {
  auto cs = a.components();
  for (auto& c : cs) {
    if (c.code == p2p::proto::udp && c.value.size() == 2 && (c.value[0] | c.value[1]) != 0) {
      c.value = {0, 0};
      return Multiaddr::from_components(std::move(cs));
    }
  }
  return std::nullopt;
}

struct Listened {
  p2p::ListenerId id = 0;
  bool port_fallback = false;
};

// Listens on the address, else on the same address with UDP port 0. The fallback flag is set
// whenever the listener does not hold the configured port.
p2p::Result<Listened> listen_with_fallback(p2p::Host& node, const Multiaddr& address) {
  auto twin = port_zero_twin(address);
  auto id = node.listen(address);
  if (id) return Listened{*id, !twin};
  if (!twin) return base::unexpected(id.error());
  auto again = node.listen(*twin);
  if (!again) return base::unexpected(again.error());
  return Listened{*again, true};
}

}  // namespace

struct PendingEnvelope {
  PeerId peer;
  MessageId message_id{};
  Reply<TransportResult<MessageId>> reply;
};

struct PendingInbound {
  PeerId peer;
  MessageId message_id{};
  p2p::RequestResponse::Responder response;
  Instant deadline;
};

struct DriverState {
  DriverState(asio::io_context& io_, const base::Clock& clock_, async::mpsc::Sender<InboundEnvelopeRecord> inbound,
              async::mpsc::Sender<TransportCommand> commands, async::watch::Sender<uint64_t> peers,
              async::watch::Sender<uint64_t> relays, async::watch::Sender<uint64_t> conns)
      : io(io_),
        clock(clock_),
        inbound_tx(std::move(inbound)),
        command_tx(std::move(commands)),
        peers_changed(std::move(peers)),
        relay_changed(std::move(relays)),
        connections_changed(std::move(conns)) {}

  asio::io_context& io;
  const base::Clock& clock;
  std::unique_ptr<p2p::Host> node;
  std::unique_ptr<p2p::RequestResponse> envelopes;
  std::unique_ptr<p2p::RequestResponse> local_envelopes;
  std::unique_ptr<p2p::RequestResponse> account;
  std::unique_ptr<p2p::RequestResponse> sign_in;
  std::unique_ptr<p2p::RequestResponse> notices;
  std::map<p2p::ListenerId, Multiaddr> listeners;
  p2p::ListenerId main_listener = 0;
  // The first address of the main listener goes here; start() waits for it.
  std::optional<Reply<TransportResult<Multiaddr>>> ready_reply;
  // The driver task's strand: the set-up and the commands run on it, the node's callbacks on
  // the node's thread, which is the one thread running the context (see in_driver).
  asio::any_io_executor strand;
  DeviceId local_device_id{};
  Instant started_at;
  Duration request_timeout;
  Duration relay_tick = 5s;
  Duration dial_tick = 1s;

  std::map<DeviceId, PeerId> device_peers;
  std::map<PeerId, DeviceId> peer_devices;
  std::set<PeerId> member_peers;
  std::set<PeerId> allowed_peers;
  // The peers the connection gate admits, as one snapshot: the node asks the gate from its own
  // handlers, which need not run on the driver's strand.
  std::shared_ptr<std::atomic<std::shared_ptr<const std::set<PeerId>>>> gate_peers =
      std::make_shared<std::atomic<std::shared_ptr<const std::set<PeerId>>>>(std::make_shared<const std::set<PeerId>>());
  std::map<p2p::ConnectionId, ConnectionRecord> connection_records;
  std::map<PeerId, std::map<p2p::ConnectionId, PathKind>> peer_paths;
  std::map<PeerId, std::map<p2p::ConnectionId, Multiaddr>> member_connections;
  std::map<PeerId, std::vector<Multiaddr>> device_addresses;
  AddressBook address_book;
  std::map<PeerId, uint64_t> lan_presence;
  // Connections whose remote address is on a local network: the only ones local envelopes use.
  std::map<PeerId, std::set<p2p::ConnectionId>> local_connections;
  std::map<p2p::ConnectionId, uint32_t> envelope_failures;
  std::unique_ptr<p2p::mdns::MdnsService> mdns;
  std::unique_ptr<p2p::InterfaceWatcher> interfaces;
  std::unique_ptr<p2p::Identify> identify;
  std::unique_ptr<p2p::dcutr::Service> hole_punching;
  std::map<PeerId, Instant> connect_wishes;
  std::set<PeerId> awaiting_relay;
  std::set<PeerId> relayed_dials;
  std::map<PeerId, std::pair<Instant, Duration>> relayed_dial_backoff;
  std::map<PeerId, Instant> last_disconnect;
  std::map<p2p::ConnectionId, Instant> connection_started;
  // Per trusted peer, the dials discovery makes to it: their pace, the newest address on the
  // link discovery found and no dial has gone to yet, and the address of the one under way.
  struct FoundDials {
    FoundDialPace pace;
    std::optional<Multiaddr> newest;
    std::optional<Multiaddr> dialing;
  };
  std::map<PeerId, FoundDials> found_dials;
  // Per trusted peer, until when a drop of its last connection leaves the probing as it is.
  std::map<PeerId, Instant> drop_probe_hold;

  std::optional<RelayConfig> relay;
  bool relay_allowed = false;
  bool restrict_paths = false;
  std::optional<Instant> relay_retry_at;
  std::optional<Duration> relay_backoff;
  std::set<p2p::ListenerId> relay_listeners;
  std::set<p2p::ListenerId> relay_reservations;
  std::set<PeerId> relay_peers;
  uint64_t relay_connections = 0;
  uint64_t relay_attempts = 0;

  std::map<uint64_t, Reply<TransportResult<peer_bodies::AccountResponse>>> pending_account_requests;
  std::map<uint64_t, Reply<TransportResult<peer_bodies::SignInResponse>>> pending_sign_in_requests;
  uint64_t next_request_id = 0;
  std::map<uint64_t, PendingEnvelope> pending_envelopes;
  std::map<uint64_t, PendingEnvelope> pending_local_envelopes;
  std::map<uint64_t, PendingInbound> pending_inbound;
  uint64_t next_inbound_id = 0;
  async::mpsc::Sender<InboundEnvelopeRecord> inbound_tx;
  async::mpsc::Sender<TransportCommand> command_tx;

  async::watch::Sender<uint64_t> peers_changed;
  async::watch::Sender<uint64_t> relay_changed;
  async::watch::Sender<uint64_t> connections_changed;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::shared_ptr<StreamControl> streams;
  std::shared_ptr<CommandLane> lane;
  bool taking_queued = false;  // the lane is handing over commands now
  std::exception_ptr failure;  // what a handler threw while the lane handed over its command

  Instant now() const { return clock.monotonic(); }
  static void bump(async::watch::Sender<uint64_t>& w) {
    uint64_t v = *w.borrow() + 1;
    w.send(v);
  }
  bool is_relay(const PeerId& p) const { return relay && relay->peer == p; }
  bool trusted(const PeerId& p) const { return peer_devices.count(p) != 0; }

  // --- gate and tables
  void rebuild_allowed_peers() {
    allowed_peers.clear();
    for (const auto& [p, d] : peer_devices) allowed_peers.insert(p);
    allowed_peers.insert(member_peers.begin(), member_peers.end());
    if (relay) allowed_peers.insert(relay->peer);
    publish_gate();
  }

  void publish_gate() { gate_peers->store(std::make_shared<const std::set<PeerId>>(allowed_peers)); }

  // --- relay upkeep
  void fail_relay_attempt() {
    ++relay_attempts;
    relay_backoff = next_relay_backoff(relay_backoff);
    relay_retry_at = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*relay_backoff);
  }

  void listen_via_relay() {
    if (!relay || !relay_allowed || !relay_listeners.empty()) return;
    if (relay_retry_at && *relay_retry_at > now()) return;
    bool any = false;
    for (const auto& a : relay->addresses) {
      auto circuit = a.with_peer(relay->peer).with(p2p::proto::p2p_circuit, {});
      auto id = node->listen(circuit);
      if (!id) continue;
      relay_listeners.insert(*id);
      any = true;
    }
    if (!any) fail_relay_attempt();
  }

  void schedule_relay_dial() {
    if (!relay_allowed || !relay || !relay_listeners.empty()) return;
    if (relay_retry_at && *relay_retry_at > now()) return;
    if (relay_connections > 0) {
      listen_via_relay();
      return;
    }
    if (node->is_connected(relay->peer) || node->is_dialing(relay->peer)) return;
    if (relay->addresses.empty()) {
      fail_relay_attempt();
      return;
    }
    for (const auto& a : relay->addresses) node->add_address(relay->peer, a.without_peer_id());
    std::weak_ptr<bool> live = alive;
    node->connect(relay->peer, p2p::DialCondition::not_dialing, [](p2p::Result<p2p::ConnectionId>) {});
  }

  static std::chrono::steady_clock::duration ticks(Duration d) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  // The circuit addresses through which a relay or member peer may be dialled now, or none while
  // relay use is off or its per-peer wait lasts. A permitted dial moves the wait one back-off on.
  std::optional<std::vector<Multiaddr>> relayed_dial_addresses(const PeerId& peer) {
    if (!relay_allowed) return std::nullopt;
    if (!relay_peers.count(peer) && !member_peers.count(peer)) return std::nullopt;
    if (!relay) return std::nullopt;
    auto t = now();
    Duration backoff = 30s;
    if (auto b = relayed_dial_backoff.find(peer); b != relayed_dial_backoff.end()) {
      if (b->second.first > t) return std::nullopt;
      backoff = b->second.second;
    }
    relayed_dial_backoff[peer] = {t + ticks(backoff), backoff};
    relayed_dials.insert(peer);
    std::vector<Multiaddr> out;
    for (const auto& a : relay->addresses)
      out.push_back(a.without_peer_id().with_peer(relay->peer).with(p2p::proto::p2p_circuit, {}).with_peer(peer));
    return out;
  }

  // Dials the addresses one after another until one connects.
  void dial_in_turn(const PeerId& peer, std::vector<Multiaddr> addrs, std::function<void()> all_failed = {}) {
    if (addrs.empty()) {
      if (all_failed) all_failed();
      return;
    }
    auto first = addrs.front();
    addrs.erase(addrs.begin());
    std::weak_ptr<bool> live = alive;
    node->dial(first, [this, live, peer, rest = std::move(addrs), all_failed](p2p::Result<p2p::ConnectionInfo> r) mutable {
      if (live.expired() || r) return;
      dial_in_turn(peer, std::move(rest), std::move(all_failed));
    }, peer);
  }

  void dial_via_relay(const PeerId& peer) {
    if (peer_paths.count(peer)) return;
    auto addrs = relayed_dial_addresses(peer);
    if (!addrs) return;
    if (addrs->empty()) {
      relayed_dials.erase(peer);
      return;
    }
    std::weak_ptr<bool> live = alive;
    dial_in_turn(peer, std::move(*addrs), [this, live, peer] {
      if (!live.expired()) on_relayed_dial_failed(peer);
    });
  }

  void on_relayed_dial_failed(const PeerId& peer) {
    if (!relayed_dials.erase(peer)) return;
    auto it = relayed_dial_backoff.find(peer);
    std::optional<Duration> cur;
    if (it != relayed_dial_backoff.end()) cur = it->second.second;
    Duration next = next_relayed_dial_backoff(cur);
    relayed_dial_backoff[peer] = {now() + ticks(next), next};
  }

  void close_relayed_if_direct(const PeerId& peer) {
    auto it = peer_paths.find(peer);
    if (it == peer_paths.end()) return;
    bool direct = std::any_of(it->second.begin(), it->second.end(), [](auto& kv) { return kv.second != PathKind::Relayed; });
    if (!direct) return;
    // Collected first: a close may report itself at once, which changes the peer's table.
    std::vector<p2p::ConnectionId> relayed;
    for (const auto& [id, kind] : it->second)
      if (kind == PathKind::Relayed) relayed.push_back(id);
    for (auto id : relayed) node->close_connection(id);
  }

  // Closes one connection and drops its records at once.
  void close_connection(const PeerId& peer, p2p::ConnectionId id) {
    node->close_connection(id);
    connection_records.erase(id);
    envelope_failures.erase(id);
    auto pp = peer_paths.find(peer);
    if (pp == peer_paths.end()) return;
    pp->second.erase(id);
    bool last = pp->second.empty();
    if (last) peer_paths.erase(pp);
    connection_started.erase(id);
    if (last) last_disconnect[peer] = now();
    bump(connections_changed);
  }

  bool seen_locally(const PeerId& peer) const {
    if (lan_presence.count(peer)) return true;
    auto b = address_book.find(peer);
    return b != address_book.end() && !b->second.addresses.empty();
  }

  // A caller wants the peer connected (asked for it, or has an envelope for it). Without any
  // local way to it the relay is tried at once; otherwise the dial timer tries the relay when no
  // connection came up within 3 s.
  void want_connection(const PeerId& peer, bool hint, bool asked) {
    if (node->is_connected(peer)) return;
    seek_on_local_network(peer, asked);
    if (!hint && !seen_locally(peer)) {
      dial_via_relay(peer);
      return;
    }
    connect_wishes.emplace(peer, now() + 3s);
  }

  void run_due_dials() {
    auto t = now();
    std::vector<PeerId> due;
    for (const auto& [p, at] : connect_wishes)
      if (at <= t) due.push_back(p);
    for (const auto& p : due) connect_wishes.erase(p);
    for (const auto& p : due) dial_via_relay(p);
  }

  // --- local network
  // Remembers a local-network address of a peer: at most 8 per peer, oldest dropped first, and
  // at most 64 peers, where a new peer pushes out one that is not a trusted device. Returns
  // whether the address is on a local link (is_lan_address), remembered or not.
  bool remember_peer_address(const PeerId& peer, const Multiaddr& address) {
    if (!is_lan_address(address)) return false;
    (void)remember_address(address_book, peer, address, [this](const PeerId& p) { return trusted(p); });
    return true;
  }

  // Whether discovery may dial an address: a direct one, with an IP address, in whatever subnet it
  // lies. A relay circuit is not: the relay's own upkeep reaches a device through the relay.
  static bool dialable_found(const Multiaddr& address) { return !has_circuit(address) && first_ip(address); }

  // An address discovery gave a trusted peer: whether it lies on a local link, whether it may be
  // dialled.
  struct FoundAddress {
    PeerId peer;
    Multiaddr address;
    bool on_link;
    bool dialable;
  };
  // Remembers what discovery gives in the address book (remember_peer_address), in the order
  // given, and answers the addresses of trusted peers among it, those off the local links first.
  std::vector<FoundAddress> take_found(const std::vector<p2p::mdns::PeerAddress>& found) {
    std::vector<FoundAddress> out;
    for (const auto& [peer, address] : found) {
      bool on_link = remember_peer_address(peer, address);
      if (trusted(peer)) out.push_back(FoundAddress{peer, address, on_link, dialable_found(address)});
    }
    std::stable_partition(out.begin(), out.end(), [](const FoundAddress& f) { return !f.on_link; });
    return out;
  }

  // Discovery answers are not authenticated, so the dials they cause keep to the pace of
  // found_dials.hpp: the newest address found waits for its turn (see dial_newest_found), however
  // many came. What is found is dialled in whatever subnet it lies: a device behind an mDNS
  // reflector, on another subnet of the link or with an IPv6 address of another prefix is reached
  // there. Of the addresses one answer gives a device, one on a local link is the one that goes,
  // and stands first in the node's list (the last added does).
  void on_mdns_discovered(const std::vector<p2p::mdns::PeerAddress>& found) {
    auto mine = take_found(found);
    std::set<PeerId> with_new;
    for (const auto& f : mine) {
      ++lan_presence[f.peer];
      if (!f.dialable) continue;
      node->add_address(f.peer, f.address);
      found_dials[f.peer].newest = f.address;
      with_new.insert(f.peer);
    }
    for (const auto& p : with_new) dial_newest_found(p);
    if (!mine.empty()) bump(peers_changed);
  }

  // Pairs that discovery knew already, announced again: a trusted peer that came back on the
  // address it had (a restart, a link up again) is dialled there when nothing connects us, at an
  // address on a local link before one off it.
  void on_mdns_seen(const std::vector<p2p::mdns::PeerAddress>& seen) {
    auto mine = take_found(seen);
    std::erase_if(mine, [](const FoundAddress& f) { return !f.dialable; });
    for (const auto& f : mine) node->add_address(f.peer, f.address);
    for (auto f = mine.rbegin(); f != mine.rend(); ++f) dial_found(f->peer, f->address);
  }

  // Starts a discovery dial of a trusted peer when its pace allows, noting the address as the one
  // under way until the dial ends.
  bool start_found_dial(const PeerId& peer, FoundDials& f, const Multiaddr& address) {
    if (!take_found_dial(f.pace, now())) return false;
    f.dialing = address;
    std::weak_ptr<bool> live = alive;
    node->dial(address.with_peer(peer), [this, live, peer, address](p2p::Result<p2p::ConnectionInfo>) {
      if (live.expired()) return;
      if (auto it = found_dials.find(peer); it != found_dials.end() && it->second.dialing == address)
        it->second.dialing.reset();
    }, peer);
    return true;
  }

  // Whether a discovery dial of a trusted peer at an address known already stays off now: the
  // peer is connected or being dialled, or its pace holds the next dial back.
  bool found_dial_waits(const PeerId& peer) const {
    if (peer_paths.count(peer) || node->is_connected(peer) || node->is_dialing(peer)) return true;
    auto f = found_dials.find(peer);
    return f != found_dials.end() && now() < f->second.pace.next;
  }

  // Dials a trusted peer at an address that discovery knew already, when no connection and no
  // dial to it exists and the pace allows; a newer address found and not yet dialled goes first.
  void dial_found(const PeerId& peer, const Multiaddr& address) {
    if (!trusted(peer)) return;
    if (auto f = found_dials.find(peer); f != found_dials.end() && f->second.newest) {
      dial_newest_found(peer);
      return;
    }
    if (found_dial_waits(peer)) return;
    (void)start_found_dial(peer, found_dials[peer], address);
  }

  // Dials the newest address discovery found for a trusted peer that has no direct path, once
  // the pace allows; till then it waits for the dial timer, a newer one taking its place. It goes
  // even while an older address is being dialled: a device that moved to a new address is
  // reached there at once, not once the dials of the address it left have timed out. A peer
  // reached only through the relay is dialled there too, for a direct path. An address that is
  // being dialled already is not dialled twice.
  void dial_newest_found(const PeerId& peer) {
    auto it = found_dials.find(peer);
    if (it == found_dials.end() || !it->second.newest) return;
    auto& f = it->second;
    const bool has_path = peer_paths.count(peer) != 0;
    if (!trusted(peer) || (has_path ? !only_relayed(peer) : node->is_connected(peer)) || f.newest == f.dialing) {
      f.newest.reset();
      return;
    }
    if (start_found_dial(peer, f, *f.newest)) f.newest.reset();
  }

  void run_waiting_found_dials() {
    std::vector<PeerId> waiting;
    for (const auto& [p, f] : found_dials)
      if (f.newest) waiting.push_back(p);
    for (const auto& p : waiting) dial_newest_found(p);
  }

  // A trusted peer without a connection, wanted now: whatever discovery knows of it is dialled.
  // A peer wanted afresh (paired just now, or asked for) has the links probed for it again: a
  // query at once, then at growing intervals. Otherwise (an envelope for it) the queries keep to
  // the schedule they are on, which a change of interfaces or carrier, or the drop of a peer's
  // last connection (probe_after_drop), also starts over: a peer that stays away is not asked for
  // at every envelope.
  void seek_on_local_network(const PeerId& peer, bool afresh) {
    if (!mdns || !trusted(peer) || peer_paths.count(peer)) return;
    if (afresh) mdns->probe();
    if (auto f = found_dials.find(peer); f != found_dials.end() && f->second.newest) {
      dial_newest_found(peer);
      return;
    }
    // This runs at every envelope for the peer: the addresses are looked at only when a dial may
    // go, and the one dial goes to an address on a local link when discovery knows one.
    if (found_dial_waits(peer)) return;
    std::optional<Multiaddr> pick;
    for (auto& [p, address] : mdns->known()) {
      if (p != peer || !dialable_found(address)) continue;
      const bool on_link = is_lan_address(address);
      if (!pick || on_link) pick = std::move(address);
      if (on_link) break;
    }
    if (pick) (void)start_found_dial(peer, found_dials[peer], *pick);
  }

  // The last connection of a trusted peer dropped (a phone that roamed to another address, say):
  // the links are probed for it again as when it was paired, a query at once and then 1 s, 2 s,
  // 4 s ... apart, since its address may have changed and its announcement of it been lost. A peer
  // that keeps dropping starts the probing over at most once every 30 s, unless one of its
  // connections has lasted 10 s meanwhile: its queries keep to the schedule's doubling rather than
  // starting over at every drop.
  void probe_after_drop(const PeerId& peer) {
    if (!mdns) return;
    auto t = now();
    if (auto h = drop_probe_hold.find(peer); h != drop_probe_hold.end() && h->second > t) return;
    drop_probe_hold[peer] = t + ticks(30s);
    mdns->probe();
  }

  void on_mdns_expired(const std::vector<p2p::mdns::PeerAddress>& gone) {
    for (const auto& [peer, address] : gone) {
      if (auto f = found_dials.find(peer); f != found_dials.end() && f->second.newest == address)
        f->second.newest.reset();
      auto it = lan_presence.find(peer);
      if (it == lan_presence.end()) continue;
      if (it->second <= 1) lan_presence.erase(it);
      else --it->second;
    }
  }

  // Starts a dial from the address book, at most once every 3 s per peer, one address at a time.
  void local_dial(const PeerId& peer) {
    auto it = address_book.find(peer);
    if (it == address_book.end() || it->second.addresses.empty()) return;
    auto t = now();
    auto& last = it->second.last_local_dial;
    if (last && std::chrono::duration_cast<std::chrono::seconds>(t - *last) < 3s) return;
    last = t;
    dial_in_turn(peer, it->second.addresses);
  }

  bool has_local_connection(const PeerId& peer) const {
    auto it = local_connections.find(peer);
    return it != local_connections.end() && !it->second.empty();
  }

  // --- node events
  void on_established(const p2p::ConnectionInfo& c) {
    bump(connections_changed);
    if (is_relay(c.peer)) {
      ++relay_connections;
      listen_via_relay();
      auto waiting = std::move(awaiting_relay);
      awaiting_relay.clear();
      for (const auto& p : waiting) dial_via_relay(p);
      return;
    }
    std::optional<PathKind> path = c.relayed ? std::optional(PathKind::Relayed) : classify_path(c.remote);
    if (path == PathKind::Relayed) {
      relayed_dials.erase(c.peer);
      if (auto b = relayed_dial_backoff.find(c.peer); b != relayed_dial_backoff.end()) b->second.second = 30s;
    } else if (restrict_paths && (path == PathKind::Tailnet || path == PathKind::Direct)) {
      node->close_connection(c.id, "path not allowed");
      return;
    }
    connect_wishes.erase(c.peer);
    if (!c.relayed && is_lan_address(c.remote)) local_connections[c.peer].insert(c.id);
    if (auto dev = peer_devices.find(c.peer); dev != peer_devices.end()) {
      auto t = now();
      // The peer dialled us through the relay: its side of a direct connection that has lasted
      // a while is likely gone. Those are closed and their records dropped at once, so that only
      // the direct connections still standing keep the circuit from staying (record_connection).
      if (path == PathKind::Relayed && c.direction == p2p::Direction::inbound) {
        std::vector<p2p::ConnectionId> stale;
        if (auto pp = peer_paths.find(c.peer); pp != peer_paths.end()) {
          for (const auto& [id, kind] : pp->second) {
            auto st = connection_started.find(id);
            if (kind != PathKind::Relayed && st != connection_started.end() && t - st->second >= 10s) stale.push_back(id);
          }
        }
        for (auto id : stale) close_connection(c.peer, id);
      }
      connection_started[c.id] = t;
      record_connection(c.peer, dev->second, c.id, c.remote, path);
      bump(peers_changed);
    } else if (member_peers.count(c.peer)) {
      member_connections[c.peer][c.id] = c.remote;
    } else {
      node->disconnect(c.peer);
    }
  }

  void record_connection(const PeerId& peer, const DeviceId& device, p2p::ConnectionId id, const Multiaddr& remote,
                         std::optional<PathKind> path) {
    if (!path) return;
    if (*path != PathKind::Relayed) {
      if (auto ip = first_ip(remote)) connection_records[id] = ConnectionRecord{id, device, *ip};
    }
    peer_paths[peer][id] = *path;
    // A relayed connection goes as soon as a direct one stands, whichever came up first: the
    // newer direct one closes the circuit, and a circuit that completes after the direct one
    // (dialled through the relay while the peer was sought on the local network) is closed too.
    close_relayed_if_direct(peer);
  }

  void on_closed(const p2p::ConnectionInfo& c, size_t remaining) {
    if (is_relay(c.peer)) {
      if (relay_connections > 0) --relay_connections;
      bump(connections_changed);
      return;
    }
    envelope_failures.erase(c.id);
    if (auto l = local_connections.find(c.peer); l != local_connections.end()) {
      l->second.erase(c.id);
      if (l->second.empty()) local_connections.erase(l);
    }
    if (auto m = member_connections.find(c.peer); m != member_connections.end()) {
      m->second.erase(c.id);
      if (m->second.empty()) member_connections.erase(m);
    }
    connection_records.erase(c.id);
    // Whether this was the peer's last connection: one of its paths, with none standing now.
    bool last = false;
    if (auto pp = peer_paths.find(c.peer); pp != peer_paths.end()) {
      const bool was_path = pp->second.erase(c.id) != 0;
      if (remaining == 0 || pp->second.empty()) {
        peer_paths.erase(pp);
        last = was_path;
      }
    }
    if (trusted(c.peer)) {
      if (auto st = connection_started.find(c.id); st != connection_started.end() && now() - st->second >= 10s) {
        if (auto f = found_dials.find(c.peer); f != found_dials.end()) f->second.pace = {};
        drop_probe_hold.erase(c.peer);
      }
      connection_started.erase(c.id);
      if (!peer_paths.count(c.peer)) last_disconnect[c.peer] = now();
      bump(peers_changed);
      if (last) probe_after_drop(c.peer);
      seek_on_local_network(c.peer, false);
    }
    bump(connections_changed);
  }

  void on_dial_failed(const std::optional<PeerId>& peer) {
    bump(connections_changed);
    if (!peer) return;
    if (is_relay(*peer)) {
      if (relay_connections == 0) fail_relay_attempt();
      return;
    }
    if (relayed_dials.count(*peer)) {
      on_relayed_dial_failed(*peer);
      return;
    }
    if (connect_wishes.erase(*peer)) dial_via_relay(*peer);
  }

  static bool usable_local_ip(const p2p::IpPort& ip) {
    const auto& b = ip.ip;
    if (!ip.v6) return !(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) && b[0] != 127;
    bool zero = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
    return !(zero && (b[15] == 0 || b[15] == 1));
  }

  static bool same_subnet(const p2p::IpPort& a, const p2p::IpPort& b) {
    if (a.v6 != b.v6) return false;
    size_t n = a.v6 ? 8 : 3;  // /64 or /24
    return std::equal(a.ip.begin(), a.ip.begin() + n, b.ip.begin());
  }

  bool only_relayed(const PeerId& peer) const {
    auto pp = peer_paths.find(peer);
    return pp == peer_paths.end() ||
           std::all_of(pp->second.begin(), pp->second.end(), [](auto& kv) { return kv.second == PathKind::Relayed; });
  }

  // A new local address: trusted peers without a direct path are dialled at the addresses they
  // had on that network.
  void dial_peers_on_new_network(const p2p::IpPort& local) {
    std::map<PeerId, std::vector<Multiaddr>> found;
    auto collect = [&](const PeerId& peer, const std::vector<Multiaddr>& addrs) {
      if (!trusted(peer) || !only_relayed(peer)) return;
      for (const auto& a : addrs) {
        auto ip = first_ip(a);
        auto& list = found[peer];
        if (ip && same_subnet(*ip, local) && std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
      }
    };
    for (const auto& [p, e] : address_book) collect(p, e.addresses);
    for (const auto& [p, addrs] : device_addresses) collect(p, addrs);
    for (auto& [p, list] : found)
      if (!list.empty()) dial_in_turn(p, std::move(list));
  }

  // A local address went away: the connections that used it are closed, and the relay, when in
  // use, is set up afresh, with the peers left without a path dialled through it.
  void on_listen_address_expired(p2p::ListenerId id, const Multiaddr& address) {
    if (!listeners.count(id)) return;
    auto gone = first_ip(address);
    if (!gone) return;
    if (!gone->v6 ? gone->ip[0] == 127 : !usable_local_ip(*gone)) return;
    gone->port = 0;
    std::set<PeerId> stranded;
    for (const auto& c : node->connections()) {
      auto local = first_ip(c.local);
      if (c.relayed || !local) continue;
      local->port = 0;
      if (*local != *gone) continue;
      if (peer_paths.count(c.peer)) {
        close_connection(c.peer, c.id);
        if (!peer_paths.count(c.peer)) stranded.insert(c.peer);
      } else {
        node->close_connection(c.id);
      }
    }
    if (!relay_allowed) return;
    if (relay && node->is_connected(relay->peer)) node->disconnect(relay->peer);
    relay_retry_at.reset();
    relay_backoff.reset();
    for (const auto& p : stranded) {
      relayed_dial_backoff.erase(p);
      awaiting_relay.insert(p);
    }
  }

  void on_listen_address(p2p::ListenerId id, const Multiaddr& address) {
    if (listeners.count(id)) {
      if (auto ip = first_ip(address); ip && usable_local_ip(*ip)) dial_peers_on_new_network(*ip);
      // Peers on the link learn the new address now, not at their next query.
      if (mdns) mdns->announce();
    }
    if (id == main_listener && ready_reply) {
      auto reply = std::move(*ready_reply);
      ready_reply.reset();
      (void)reply.send(address);
    }
    if (relay_listeners.count(id)) bump(relay_changed);
  }

  // A listener of our own that ended is opened again on its configured address (or that address
  // with port 0); when neither works it stays closed.
  void on_listener_closed(p2p::ListenerId id) {
    if (auto l = listeners.find(id); l != listeners.end()) {
      Multiaddr address = l->second;
      listeners.erase(l);
      auto again = listen_with_fallback(*node, address);
      if (!again) return;
      listeners[again->id] = address;
      if (id == main_listener) main_listener = again->id;
      return;
    }
    if (relay_listeners.erase(id)) {
      relay_reservations.erase(id);
      fail_relay_attempt();
      bump(relay_changed);
    }
  }

  void on_reservation(p2p::ListenerId) {
    relay_reservations.insert(relay_listeners.begin(), relay_listeners.end());
    relay_backoff.reset();
    relay_retry_at.reset();
    bump(relay_changed);
  }

  // --- envelopes
  static void answer(p2p::RequestResponse::Responder& r, const MessageId& id, bool accepted) {
    auto body = peer_bodies::EnvelopeCodec::write_response(peer_bodies::EnvelopeAck{id, accepted});
    r.send(body);
  }

  void handle_inbound_envelope(const PeerId& peer, p2p::ConnectionId conn, base::Bytes bytes,
                               p2p::RequestResponse::Responder response) {
    auto dev = peer_devices.find(peer);
    if (dev == peer_devices.end()) return;  // dropping the responder fails the exchange
    auto request = peer_bodies::EnvelopeCodec::read_owned_request(std::move(bytes));
    if (!request) {
      answer(response, MessageId{}, false);
      return;
    }
    uint64_t now_ms = static_cast<uint64_t>(std::max<int64_t>(clock.now_ms(), 0));
    auto verdict = peer_bodies::judge_inbound_envelope(std::move(*request), dev->second, now_ms, envelope_route_allowed);
    if (auto* ack = std::get_if<peer_bodies::EnvelopeAck>(&verdict)) {
      answer(response, ack->message_id, ack->accepted);
      return;
    }
    auto& held = std::get<peer_bodies::HoldForKernel>(verdict);
    // The ciphertext keeps the buffer the request arrived in; a queued envelope holds at most half
    // as much again as its own size.
    if (auto& c = held.envelope.ciphertext; c.capacity() - c.size() > c.size() / 2) c.shrink_to_fit();
    MessageId id = held.envelope.id;
    if (next_inbound_id == UINT64_MAX) {
      answer(response, id, false);
      return;
    }
    uint64_t inbound_id = ++next_inbound_id;
    auto deadline = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(request_timeout);
    pending_inbound.erase(inbound_id);
    pending_inbound.emplace(inbound_id, PendingInbound{peer, id, std::move(response), deadline});
    std::optional<ConnectionRecord> record;
    if (auto r = connection_records.find(conn); r != connection_records.end()) record = r->second;
    InboundEnvelopeRecord item{std::move(held.envelope), InboundAck(request_timeout, command_tx, inbound_id, id, lane),
                               record, dev->second};
    if (auto sent = inbound_tx.try_send(std::move(item)); !sent) {
      auto it = pending_inbound.find(inbound_id);
      if (it != pending_inbound.end()) {
        answer(it->second.response, id, false);
        pending_inbound.erase(it);
      }
    }
  }

  void on_envelope_response(bool local, uint64_t request_id, const PeerId& peer, p2p::ConnectionId conn,
                            base::Result<base::Bytes, p2p::RequestError> result) {
    // Two time-outs or stream failures in a row on one connection close it; an answer ends the
    // streak.
    if (!local && conn != 0) {
      if (result) {
        envelope_failures.erase(conn);
      } else if (result.error().kind == p2p::RequestFailure::timeout || result.error().kind == p2p::RequestFailure::io) {
        if (++envelope_failures[conn] >= 2) {
          envelope_failures.erase(conn);
          node->close_connection(conn, "envelope exchanges keep failing");
        }
      }
    }
    auto& table = local ? pending_local_envelopes : pending_envelopes;
    auto it = table.find(request_id);
    if (it == table.end()) return;
    PendingEnvelope entry = std::move(it->second);
    table.erase(it);
    if (!result) {
      (void)entry.reply.send(base::unexpected(TransportError::Failed));
      return;
    }
    auto ack = peer_bodies::EnvelopeCodec::read_response(*result);
    bool from_peer = peer == entry.peer && (!local || trusted(peer));
    if (peer_bodies::delivered(ack, from_peer, entry.message_id)) {
      (void)entry.reply.send(entry.message_id);
    } else if (!local && ack && !ack->accepted) {
      (void)entry.reply.send(base::unexpected(TransportError::Busy));
    } else {
      (void)entry.reply.send(base::unexpected(TransportError::Failed));
    }
  }

  // The request as it travels, or InvalidEnvelope when it cannot fit the receiver's limit.
  static TransportResult<base::Bytes> encode_request(base::Bytes envelope) {
    auto body = peer_bodies::EnvelopeCodec::write_request(peer_bodies::EnvelopeRequest{std::move(envelope)});
    if (body.size() > peer_bodies::EnvelopeCodec::kMaxRequest) return base::unexpected(TransportError::InvalidEnvelope);
    return body;
  }

  void send_request(bool local, const PeerId& peer, MessageId id, base::Bytes body,
                    Reply<TransportResult<MessageId>> reply) {
    uint64_t request_id = ++next_request_id;
    auto& table = local ? pending_local_envelopes : pending_envelopes;
    table.erase(request_id);
    table.emplace(request_id, PendingEnvelope{peer, id, std::move(reply)});
    std::weak_ptr<bool> live = alive;
    auto& rr = local ? *local_envelopes : *envelopes;
    rr.request_on_connection(peer, std::move(body), [this, live, local, request_id, peer](p2p::ConnectionId conn, auto result) {
      if (live.expired()) return;
      on_envelope_response(local, request_id, peer, conn, std::move(result));
    });
  }

  void send_envelope(OutboundEnvelope& out) {
    auto peer = device_peers.find(out.recipient);
    if (peer == device_peers.end()) {
      (void)out.reply.send(base::unexpected(TransportError::UnknownPeer));
      return;
    }
    want_connection(peer->second, out.address_hint.has_value(), false);
    // The bytes go out as they are: only the header is needed for the checks.
    auto env = wire::decode_envelope_header(out.envelope, out.now_ms, wire::kMaxEnvelopeBytes);
    if (!env || env->sender != local_device_id || !envelope_route_allowed(*env)) {
      (void)out.reply.send(base::unexpected(TransportError::InvalidEnvelope));
      return;
    }
    auto body = encode_request(std::move(out.envelope));
    if (!body) {
      (void)out.reply.send(base::unexpected(body.error()));
      return;
    }
    if (out.address_hint) node->add_address(peer->second, *out.address_hint);
    send_request(false, peer->second, env->id, std::move(*body), std::move(out.reply));
  }

  void send_local_envelope(OutboundEnvelope& out) {
    auto peer = device_peers.find(out.recipient);
    if (peer == device_peers.end()) {
      (void)out.reply.send(base::unexpected(TransportError::UnknownPeer));
      return;
    }
    auto env = wire::decode_envelope_header(out.envelope, out.now_ms, wire::kMaxEnvelopeBytes);
    if (!env) {
      (void)out.reply.send(base::unexpected(TransportError::InvalidEnvelope));
      return;
    }
    // The receiver takes only its own kinds from a peer, so the same rule applies here: a
    // session-control envelope of this device's own, to a conversation, on an allowed route.
    if (env->sender != local_device_id || env->content_type != wire::ContentType::session_control ||
        !envelope_route_allowed(*env)) {
      (void)out.reply.send(base::unexpected(TransportError::Failed));
      return;
    }
    auto body = encode_request(std::move(out.envelope));
    if (!body) {
      (void)out.reply.send(base::unexpected(body.error()));
      return;
    }
    if (!has_local_connection(peer->second)) {
      local_dial(peer->second);
      (void)out.reply.send(base::unexpected(TransportError::Failed));
      return;
    }
    send_request(true, peer->second, env->id, std::move(*body), std::move(out.reply));
  }

  void expire_inbound_envelopes() {
    auto t = now();
    for (auto it = pending_inbound.begin(); it != pending_inbound.end();) {
      if (it->second.deadline <= t) {
        answer(it->second.response, it->second.message_id, false);
        it = pending_inbound.erase(it);
      } else {
        ++it;
      }
    }
  }

  // --- commands
  void handle(command::AckInbound& c) {
    auto it = pending_inbound.find(c.inbound_id);
    if (it == pending_inbound.end()) {
      (void)c.reply.send(base::unexpected(TransportError::Stopped));
      return;
    }
    PendingInbound entry = std::move(it->second);
    pending_inbound.erase(it);
    if (entry.message_id != c.message_id || !trusted(entry.peer)) {
      (void)c.reply.send(base::unexpected(TransportError::UnknownPeer));
      return;
    }
    auto body = peer_bodies::EnvelopeCodec::write_response(peer_bodies::EnvelopeAck{entry.message_id, true});
    if (entry.response.send(body)) (void)c.reply.send(TransportResult<void>{});
    else (void)c.reply.send(base::unexpected(TransportError::Failed));
  }

  void handle(command::RejectInbound& c) {
    auto it = pending_inbound.find(c.inbound_id);
    if (it == pending_inbound.end()) return;
    answer(it->second.response, it->second.message_id, false);
    pending_inbound.erase(it);
  }

  void handle(command::ReplacePeerTable& c) {
    auto t = now();
    PeerTables& next = *c.tables;
    std::vector<PeerId> removed, added;
    for (const auto& [p, d] : peer_devices)
      if (!next.peer_devices.count(p)) removed.push_back(p);
    for (const auto& [p, d] : next.peer_devices)
      if (!peer_devices.count(p)) added.push_back(p);
    for (const auto& p : removed) {
      last_disconnect.erase(p);
      device_addresses.erase(p);
      lan_presence.erase(p);
      found_dials.erase(p);
      drop_probe_hold.erase(p);
      // Its paths go before its connections do: closing them is the unpairing, not a drop after
      // which the device is sought.
      peer_paths.erase(p);
      bump(connections_changed);
    }
    for (const auto& p : added) {
      last_disconnect[p] = t;
      bump(connections_changed);
    }
    for (const auto& p : removed) node->disconnect(p);
    std::set<PeerId> gone(removed.begin(), removed.end());
    for (auto it = pending_envelopes.begin(); it != pending_envelopes.end();) {
      if (gone.count(it->second.peer)) {
        (void)it->second.reply.send(base::unexpected(TransportError::UnknownPeer));
        it = pending_envelopes.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = pending_inbound.begin(); it != pending_inbound.end();) {
      if (gone.count(it->second.peer)) it = pending_inbound.erase(it);
      else ++it;
    }
    device_peers = std::move(next.device_peers);
    peer_devices = std::move(next.peer_devices);
    // A device trusted just now (paired) may have been discovered while it was not: what
    // discovery knows of it counts now, as if just found, and is dialled.
    if (mdns && !added.empty()) {
      std::set<PeerId> fresh(added.begin(), added.end());
      std::vector<p2p::mdns::PeerAddress> known;
      for (auto& pa : mdns->known())
        if (fresh.count(pa.peer)) known.push_back(std::move(pa));
      if (!known.empty()) on_mdns_discovered(known);
    }
    for (const auto& p : added) node->connect(p, p2p::DialCondition::not_dialing, [](p2p::Result<p2p::ConnectionId>) {});
    for (const auto& p : added) seek_on_local_network(p, true);
    for (auto it = member_peers.begin(); it != member_peers.end();) {
      if (trusted(*it)) it = member_peers.erase(it);
      else ++it;
    }
    for (auto it = member_connections.begin(); it != member_connections.end();) {
      auto dev = peer_devices.find(it->first);
      if (dev == peer_devices.end()) {
        ++it;
        continue;
      }
      for (const auto& [id, remote] : it->second) {
        connection_started[id] = t;
        record_connection(it->first, dev->second, id, remote, classify_path(remote));
      }
      bump(peers_changed);
      it = member_connections.erase(it);
    }
    rebuild_allowed_peers();
    bump(peers_changed);
    (void)c.reply.send(TransportResult<void>{});
  }

  void handle(command::SendEnvelope& c) { send_envelope(*c.out); }
  void handle(command::SendLocalEnvelope& c) { send_local_envelope(*c.out); }

  void handle(command::ConnectedDevices& c) {
    std::vector<ConnectionRecord> out;
    for (const auto& [id, r] : connection_records)
      if (device_peers.count(r.device)) out.push_back(r);
    (void)c.reply.send(std::move(out));
  }

  static int rank(PathKind k) {
    switch (k) {
      case PathKind::LocalNetwork: return 0;
      case PathKind::Direct: return 1;
      case PathKind::Tailnet: return 2;
      case PathKind::Relayed: return 3;
    }
    return 3;
  }

  void handle(command::ConnectionInfo& c) {
    std::vector<std::pair<DeviceId, PathKind>> out;
    for (const auto& [p, conns] : peer_paths) {
      auto dev = peer_devices.find(p);
      if (conns.empty() || dev == peer_devices.end()) continue;
      PathKind best = PathKind::Relayed;
      for (const auto& [id, k] : conns)
        if (rank(k) < rank(best)) best = k;
      if (best != PathKind::Relayed && lan_presence.count(p)) best = PathKind::LocalNetwork;
      out.emplace_back(dev->second, best);
    }
    (void)c.reply.send(std::move(out));
  }

  void handle(command::SetDeviceAddresses& c) {
    auto peer = device_peers.find(c.device);
    if (peer == device_peers.end()) return;
    std::vector<Multiaddr> kept, lan;
    for (auto& a : c.addresses) {
      if (has_circuit(a)) continue;
      if (is_lan_address(a)) {
        remember_peer_address(peer->second, a);
        lan.push_back(a);
      }
      kept.push_back(a);
    }
    device_addresses[peer->second] = kept;
    if (auto pp = peer_paths.find(peer->second); pp != peer_paths.end()) {
      bool direct = std::any_of(pp->second.begin(), pp->second.end(), [](auto& kv) { return kv.second != PathKind::Relayed; });
      if (direct) return;
    }
    dial_in_turn(peer->second, std::move(lan));
  }

  void handle(command::ListenAddresses& c) { (void)c.reply.send(node->listen_addresses()); }

  void handle(command::ConnectingDevices& c) {
    std::vector<DeviceId> out;
    auto t = now();
    for (const auto& [p, d] : peer_devices) {
      if (peer_paths.count(p)) continue;
      if (!node->is_dialing(p) && !connect_wishes.count(p) && !awaiting_relay.count(p)) continue;
      auto since = last_disconnect.count(p) ? last_disconnect[p] : started_at;
      auto age = t > since ? std::chrono::duration_cast<std::chrono::seconds>(t - since) : 0s;
      if (age < 45s) out.push_back(d);
    }
    (void)c.reply.send(std::move(out));
  }

  void handle(command::EnsureConnected& c) {
    auto peer = device_peers.find(c.device);
    if (peer == device_peers.end()) {
      (void)c.reply.send(base::unexpected(TransportError::UnknownPeer));
      return;
    }
    if (c.hint) node->add_address(peer->second, *c.hint);
    want_connection(peer->second, c.hint.has_value(), true);
    std::vector<Multiaddr> list;
    auto add = [&](const Multiaddr& a) {
      if (!has_circuit(a) && std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    };
    if (auto b = address_book.find(peer->second); b != address_book.end())
      for (const auto& a : b->second.addresses) add(a);
    if (auto d = device_addresses.find(peer->second); d != device_addresses.end())
      for (const auto& a : d->second) add(a);
    for (const auto& a : list) node->add_address(peer->second, a);
    node->connect(peer->second, p2p::DialCondition::not_dialing, [](p2p::Result<p2p::ConnectionId>) {});
    (void)c.reply.send(TransportResult<void>{});
  }

  void handle(command::PeerOfDevice& c) {
    auto it = device_peers.find(c.device);
    (void)c.reply.send(it == device_peers.end() ? std::nullopt : std::optional<PeerId>(it->second));
  }

  void handle(command::DeviceOfPeer& c) {
    auto it = peer_devices.find(c.peer);
    (void)c.reply.send(it == peer_devices.end() ? std::nullopt : std::optional<DeviceId>(it->second));
  }

  static bool same_relay(const RelayConfig& a, const RelayConfig& b) {
    return a.peer == b.peer && a.addresses == b.addresses;
  }

  void close_listeners(std::set<p2p::ListenerId>& ids) {
    auto closing = std::move(ids);
    ids.clear();
    for (auto id : closing) node->close_listener(id);
  }

  // Connections of the given kinds, collected before any is closed.
  std::vector<std::pair<PeerId, p2p::ConnectionId>> connections_of(std::initializer_list<PathKind> kinds) const {
    std::vector<std::pair<PeerId, p2p::ConnectionId>> out;
    for (const auto& [p, conns] : peer_paths)
      for (const auto& [id, k] : conns)
        if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) out.emplace_back(p, id);
    return out;
  }

  void handle(command::ConfigureRelay& c) {
    if (!relay && !c.relay) return;
    if (relay && c.relay && same_relay(*relay, *c.relay)) return;
    // What is in flight is answered first: closing the relay's connections would otherwise end
    // those exchanges as failures.
    fail_pending_exchanges();
    if (relay) node->disconnect(relay->peer);
    close_listeners(relay_listeners);
    relay_reservations.clear();
    relay_connections = 0;
    if (c.relay)
      for (const auto& a : c.relay->addresses) node->add_address(c.relay->peer, a.without_peer_id());
    relay = std::move(c.relay);
    relay_retry_at.reset();
    relay_backoff.reset();
    rebuild_allowed_peers();
    schedule_relay_dial();
  }

  void handle(command::SetNetworkPreference& c) {
    relay_peers.clear();
    for (const auto& d : c.relay_peers)
      if (auto it = device_peers.find(d); it != device_peers.end()) relay_peers.insert(it->second);
    if (c.relay_allowed == relay_allowed) return;
    relay_allowed = c.relay_allowed;
    relay_retry_at.reset();
    relay_backoff.reset();
    if (relay_allowed) {
      schedule_relay_dial();
      return;
    }
    close_listeners(relay_listeners);
    relay_reservations.clear();
    for (const auto& [p, id] : connections_of({PathKind::Relayed})) close_connection(p, id);
  }

  void handle(command::SetNetworkFlag& c) {
    restrict_paths = c.restrict_paths;
    if (!restrict_paths) return;
    for (const auto& [p, id] : connections_of({PathKind::Tailnet, PathKind::Direct})) close_connection(p, id);
  }

  void handle(command::Reachability& c) {
    (void)c.reply.send(ReachabilityFlags{relay_connections > 0, !relay_reservations.empty(), restrict_paths});
  }

  void handle(command::UpdateNetworkPaths& c) {
    std::set<PeerId> next;
    for (const auto& p : c.members)
      if (!trusted(p)) next.insert(p);
    std::vector<PeerId> dropped;
    for (const auto& p : member_peers)
      if (!next.count(p)) dropped.push_back(p);
    member_peers = std::move(next);
    rebuild_allowed_peers();
    for (const auto& p : dropped) node->disconnect(p);
  }

  void handle(command::DialMember& c) {
    if (!member_peers.count(c.peer) || node->is_connected(c.peer)) return;
    if (auto b = address_book.find(c.peer); b != address_book.end() && !b->second.addresses.empty())
      dial_in_turn(c.peer, b->second.addresses);
    if (auto via = relayed_dial_addresses(c.peer); via && !via->empty()) {
      std::weak_ptr<bool> live = alive;
      PeerId peer = c.peer;
      dial_in_turn(peer, std::move(*via), [this, live, peer] {
        if (!live.expired()) on_relayed_dial_failed(peer);
      });
    }
  }

  // --- account service
  size_t exchanges_in_flight() const { return pending_account_requests.size() + pending_sign_in_requests.size(); }

  void fail_pending_exchanges() {
    for (auto& [id, r] : pending_account_requests) (void)r.send(base::unexpected(TransportError::Stopped));
    for (auto& [id, r] : pending_sign_in_requests) (void)r.send(base::unexpected(TransportError::Stopped));
    pending_account_requests.clear();
    pending_sign_in_requests.clear();
  }

  // One exchange with the relay peer on `rr`; `read` decodes the answer.
  template <class Resp, class Read>
  void exchange(p2p::RequestResponse& rr, std::map<uint64_t, Reply<TransportResult<Resp>>>& table, base::Bytes body,
                Reply<TransportResult<Resp>> reply, Read read, bool unsupported_kind) {
    if (!relay) {
      (void)reply.send(base::unexpected(TransportError::Config));
      return;
    }
    if (exchanges_in_flight() >= kMaxAccountExchanges) {
      (void)reply.send(base::unexpected(TransportError::Busy));
      return;
    }
    uint64_t request_id = ++next_request_id;
    table.emplace(request_id, std::move(reply));
    std::weak_ptr<bool> live = alive;
    PeerId to = relay->peer;
    rr.request(to, std::move(body), [this, live, &table, request_id, to, read, unsupported_kind](auto result) {
      if (live.expired()) return;
      auto it = table.find(request_id);
      if (it == table.end()) return;
      auto r = std::move(it->second);
      table.erase(it);
      if (!result) {
        bool unsupported = unsupported_kind && result.error().kind == p2p::RequestFailure::unsupported;
        (void)r.send(base::unexpected(unsupported ? TransportError::Unsupported : TransportError::Failed));
        return;
      }
      if (!relay || relay->peer != to) {
        (void)r.send(base::unexpected(TransportError::UnknownPeer));
        return;
      }
      auto decoded = read(*result);
      if (!decoded) (void)r.send(base::unexpected(TransportError::Failed));
      else (void)r.send(std::move(*decoded));
    });
  }

  void handle(command::ServiceRequest& c) {
    exchange(*account, pending_account_requests, peer_bodies::AccountCodec::write_request(c.request), std::move(c.reply),
             [](base::ByteView b) { return peer_bodies::AccountCodec::read_response(b); }, false);
  }

  void handle(command::SignInRequest& c) {
    exchange(*sign_in, pending_sign_in_requests, peer_bodies::SignInCodec::write_request(c.request),
             std::move(c.reply), [](base::ByteView b) { return peer_bodies::SignInCodec::read_response(b); }, true);
  }

  // Only the relay peer's notice is answered; it tells the core to look at the account again.
  void on_account_notice(const PeerId& peer, base::Bytes body, p2p::RequestResponse::Responder response) {
    if (!is_relay(peer) || !peer_bodies::AccountNoticeCodec::read_request(body)) return;
    response.send(peer_bodies::AccountNoticeCodec::write_response(peer_bodies::EmptyAnswer{}));
    bump(relay_changed);
  }

  void handle(command::IsMemberPeer& c) { (void)c.reply.send(member_peers.count(c.peer) != 0); }
  void handle(command::IsConnected& c) { (void)c.reply.send(node->is_connected(c.peer)); }

  // Answers what still waits and shuts the node down.
  void shut_down() {
    if (ready_reply) (void)ready_reply->send(base::unexpected(TransportError::Stopped));
    ready_reply.reset();
    for (auto& [id, e] : pending_envelopes) (void)e.reply.send(base::unexpected(TransportError::Stopped));
    for (auto& [id, e] : pending_local_envelopes) (void)e.reply.send(base::unexpected(TransportError::Stopped));
    fail_pending_exchanges();
    pending_envelopes.clear();
    pending_local_envelopes.clear();
    pending_inbound.clear();
    alive.reset();
    interfaces.reset();
    mdns.reset();
    hole_punching.reset();
    identify.reset();
    if (streams) {
      streams->node = nullptr;
      streams->listeners.clear();
    }
    if (node) {
      node->events() = p2p::HostEvents{};
      node->set_gate({});
    }
    notices.reset();
    sign_in.reset();
    account.reset();
    local_envelopes.reset();
    envelopes.reset();
    node.reset();
  }
};

namespace {

// Runs fn with the state. On the node's thread it runs at once: the one thread that runs the
// context runs the driver too, so the driver is either waiting for its next command or is the
// caller itself (a callback its own call on the node raised), and a hop through the strand would
// only delay the event. From any other thread fn is queued on the driver's strand. Nothing runs
// once the driver has shut the node down.
template <class F>
void in_driver(const std::weak_ptr<DriverState>& weak, F&& fn) {
  auto st = weak.lock();
  if (!st) return;
  if (st->io.get_executor().running_in_this_thread()) {
    if (st->node) fn(*st);
    return;
  }
  asio::dispatch(st->strand, [weak, fn = std::forward<F>(fn)]() mutable {
    auto s = weak.lock();
    if (s && s->node) fn(*s);
  });
}

void wire_events(const std::shared_ptr<DriverState>& st) {
  std::weak_ptr<DriverState> w = st;
  auto& ev = st->node->events();
  ev.connection_established = [w](const p2p::ConnectionInfo& c, size_t) {
    in_driver(w, [c](DriverState& s) { s.on_established(c); });
  };
  ev.connection_closed = [w](const p2p::ConnectionInfo& c, const p2p::Error&, size_t remaining) {
    in_driver(w, [c, remaining](DriverState& s) { s.on_closed(c, remaining); });
  };
  ev.dial_failed = [w](const std::optional<PeerId>& p, const p2p::Error&) {
    in_driver(w, [p](DriverState& s) { s.on_dial_failed(p); });
  };
  ev.new_listen_address = [w](p2p::ListenerId id, const Multiaddr& a) {
    in_driver(w, [id, a](DriverState& s) { s.on_listen_address(id, a); });
  };
  ev.expired_listen_address = [w](p2p::ListenerId id, const Multiaddr& a) {
    in_driver(w, [id, a](DriverState& s) { s.on_listen_address_expired(id, a); });
  };
  ev.listener_closed = [w](p2p::ListenerId id, const p2p::Error&) {
    in_driver(w, [id](DriverState& s) { s.on_listener_closed(id); });
  };
  ev.reservation_accepted = [w](p2p::ListenerId id, const PeerId&, uint64_t) {
    in_driver(w, [id](DriverState& s) { s.on_reservation(id); });
  };
  ev.outbound_circuit_established = [w](const PeerId&, const PeerId&, const p2p::CircuitLimit&) {
    in_driver(w, [](DriverState& s) { s.on_reservation(0); });
  };
  ev.inbound_circuit_established = [w](const PeerId&, const PeerId&, const p2p::CircuitLimit&) {
    in_driver(w, [](DriverState& s) { s.on_reservation(0); });
  };
  st->publish_gate();
  st->node->set_gate([peers = st->gate_peers](const p2p::ConnectionInfo& c) {
    if (peers->load()->count(c.peer)) return p2p::GateVerdict{true, {}};
    return p2p::GateVerdict{false, std::string(kGateRefusal)};
  });
  auto on_request = [w](const PeerId& peer, p2p::ConnectionId conn, base::Bytes body,
                        p2p::RequestResponse::Responder r) {
    in_driver(w, [peer, conn, body = std::move(body), r = std::move(r)](DriverState& s) mutable {
      s.handle_inbound_envelope(peer, conn, std::move(body), std::move(r));
    });
  };
  st->envelopes->set_handler(on_request);
  st->local_envelopes->set_handler(on_request);
  st->notices->set_handler([w](const PeerId& peer, p2p::ConnectionId, base::Bytes body, p2p::RequestResponse::Responder r) {
    in_driver(w, [peer, body = std::move(body), r = std::move(r)](DriverState& s) mutable {
      s.on_account_notice(peer, std::move(body), std::move(r));
    });
  });
  if (st->hole_punching) {
    st->hole_punching->on_outcome([w](const p2p::dcutr::Outcome& o) {
      if (!o.success) return;
      in_driver(w, [peer = o.peer](DriverState& s) { s.close_relayed_if_direct(peer); });
    });
  }
}

enum class Tick { expiry, relay, dial };

// One periodic timer of the driver: every period its tick is handed to the driver's strand,
// skipped while the driver has not taken the previous one of its kind (missed ticks are not made
// up). The timers stay out of the driver's wait for commands, which then waits on the command
// queue alone.
asio::awaitable<void> ticker(async::CancelToken stop, std::weak_ptr<DriverState> weak, Tick kind,
                             std::shared_ptr<std::array<std::atomic<bool>, 3>> pending, async::Clock::duration period) {
  for (;;) {
    auto sel = co_await async::select(stop, async::Deadline{async::Clock::now() + period});
    if (sel.index() == 0 || weak.expired()) co_return;
    auto& waiting = (*pending)[static_cast<size_t>(kind)];
    if (waiting.exchange(true)) continue;
    in_driver(weak, [kind, pending](DriverState& s) {
      (*pending)[static_cast<size_t>(kind)] = false;
      switch (kind) {
        case Tick::expiry: s.expire_inbound_envelopes(); break;
        case Tick::relay: s.schedule_relay_dial(); break;
        // The fall-back dial timer counts only while there are connect wishes; it also starts
        // the discovery dials that waited for their pace.
        case Tick::dial:
          if (!s.connect_wishes.empty()) s.run_due_dials();
          s.run_waiting_found_dials();
          break;
      }
    });
  }
}

// What the driver's set-up needs from the configuration.
struct SetUpPlan {
  Multiaddr listen_address;
  bool local_discovery = false;
  uint16_t mdns_port = 0;
  const base::Clock* clock = nullptr;
  async::Clock::time_point discovery_deadline;
};

struct SetUpOutcome {
  bool port_fallback = false;
  MdnsState mdns = MdnsState::Off;
};

// The node's set-up, on the driver's strand before its first command: the callbacks are wired
// first, then the listeners, the interface watch and local discovery (retried every 100 ms until
// the discovery deadline). The main listener is known before any callback can report it.
asio::awaitable<TransportResult<SetUpOutcome>> set_up(const std::shared_ptr<DriverState>& st, const SetUpPlan& plan,
                                                      async::CancelToken& stop) {
  using Out = TransportResult<SetUpOutcome>;
  st->strand = co_await asio::this_coro::executor;
  wire_events(st);
  auto listened = listen_with_fallback(*st->node, plan.listen_address);
  if (!listened) co_return Out(base::unexpected(TransportError::ListenFailed));
  SetUpOutcome out;
  out.port_fallback = listened->port_fallback;
  st->main_listener = listened->id;
  st->listeners[listened->id] = plan.listen_address;
  // Every IPv6 address as well, when the host has IPv6; without it the node stays on IPv4.
  if (auto twin = ipv6_twin_address(plan.listen_address)) {
    if (auto v6 = listen_with_fallback(*st->node, *twin)) st->listeners[v6->id] = *twin;
  }

  std::weak_ptr<DriverState> w = st;
  // Address changes on the host's interfaces: listeners report new and expired addresses.
  if (auto watcher = p2p::InterfaceWatcher::create(st->io, [w](const p2p::AddressChange&) {
        in_driver(w, [](DriverState& s) { s.node->refresh_interfaces(); });
      }))
    st->interfaces = std::move(*watcher);

  if (!plan.local_discovery) co_return Out(out);
  DriverState* s = st.get();
  p2p::mdns::MdnsService::Options options;
  options.config.ttl = std::chrono::seconds(360);
  options.config.query_interval = std::chrono::seconds(300);
  options.port = plan.mdns_port;
  for (;;) {
    auto made = p2p::mdns::MdnsService::create(
        st->io, st->node->peer_id(),
        [s] {
          std::vector<Multiaddr> out;
          if (s->node)
            for (auto& a : s->node->listen_addresses())
              if (auto ip = a.quic_address(); ip && !ip->v6) out.push_back(a);
          return out;
        },
        [w](const p2p::mdns::Event& e) {
          in_driver(w, [e](DriverState& d) {
            switch (e.kind) {
              case p2p::mdns::Event::Kind::discovered: d.on_mdns_discovered(e.peers); break;
              case p2p::mdns::Event::Kind::seen: d.on_mdns_seen(e.peers); break;
              case p2p::mdns::Event::Kind::expired: d.on_mdns_expired(e.peers); break;
            }
          });
        },
        options, *plan.clock);
    if (made) {
      st->mdns = std::move(*made);
      out.mdns = MdnsState::Running;
      co_return Out(out);
    }
    auto left = plan.discovery_deadline - async::Clock::now();
    if (left <= async::Clock::duration::zero()) {
      out.mdns = MdnsState::Failed;
      co_return Out(out);
    }
    auto rest = async::Clock::now() + std::min<async::Clock::duration>(left, 100ms);
    auto sel = co_await async::select(stop, async::Deadline{rest});
    if (sel.index() == 0) co_return Out(base::unexpected(TransportError::Stopped));
  }
}

asio::awaitable<void> run_driver(std::shared_ptr<DriverState> st, async::mpsc::Receiver<TransportCommand> commands,
                                 async::CancelToken stop, SetUpPlan plan,
                                 async::oneshot::Sender<TransportResult<SetUpOutcome>> set_up_reply) {
  try {
    auto made = co_await set_up(st, plan, stop);
    bool ok = made.has_value();
    (void)set_up_reply.send(std::move(made));
    if (!ok) {
      commands.close();
      st->shut_down();
      co_return;
    }
  } catch (...) {
    commands.close();
    st->shut_down();
    throw;
  }
  auto period = std::chrono::duration_cast<async::Clock::duration>(st->request_timeout);
  auto relay_period = std::chrono::duration_cast<async::Clock::duration>(st->relay_tick);
  auto dial_period = std::chrono::duration_cast<async::Clock::duration>(st->dial_tick);
  auto pending = std::make_shared<std::array<std::atomic<bool>, 3>>();
  async::CancelToken tickers = stop.child();
  std::weak_ptr<DriverState> weak = st;
  auto t1 = async::spawn(st->io, ticker(tickers, weak, Tick::expiry, pending, period));
  auto t2 = async::spawn(st->io, ticker(tickers, weak, Tick::relay, pending, relay_period));
  auto t3 = async::spawn(st->io, ticker(tickers, weak, Tick::dial, pending, dial_period));
  // A stop closes the command queue, which ends the wait below; what was queued is dropped.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto on_stop = stop.on_cancel([stopping, queue = st->command_tx]() mutable {
    stopping->store(true);
    queue.close();
  });
  // While the driver waits, a caller on the node's thread hands it the queued commands itself
  // (see CommandLane); they are handled here one at a time and in their order, as the loop below
  // would, which then finds the queue empty and waits on.
  DriverState* s = st.get();
  auto take_queued = [s, &commands, stopping] {
    if (s->taking_queued) return;
    s->taking_queued = true;
    try {
      while (!stopping->load()) {
        auto got = commands.try_recv();
        if (!got) break;
        std::visit([&](auto& c) { s->handle(c); }, *got);
      }
    } catch (...) {
      // A failing handler ends the driver as it would in the driver's own turn, not the caller.
      s->failure = std::current_exception();
      commands.close();
    }
    s->taking_queued = false;
  };
  try {
    for (;;) {
      st->lane->take_queued = take_queued;
      auto got = co_await commands.recv();
      st->lane->take_queued = nullptr;
      if (st->failure) std::rethrow_exception(st->failure);
      if (!got || stopping->load()) break;
      std::visit([&](auto& c) { st->handle(c); }, *got);
    }
  } catch (...) {
    st->lane->take_queued = nullptr;
    tickers.cancel();
    commands.close();
    st->shut_down();
    throw;
  }
  tickers.cancel();
  // Commands queued after this point find the queue closed; those already queued are dropped
  // with their reply slots, which their waiters see as Stopped.
  commands.close();
  while (commands.try_recv()) {
  }
  st->shut_down();
}

TransportResult<void> check_config(const TransportConfig& c) {
  auto in_range = [](Duration d) { return d > Duration::zero() && d <= std::chrono::seconds(60); };
  if (c.trusted_keys.size() > kMaxTrustedDevices) return base::unexpected(TransportError::Config);
  if (c.command_capacity < 1 || c.command_capacity > 4096) return base::unexpected(TransportError::Config);
  if (c.inbound_capacity < 1 || c.inbound_capacity > 4096) return base::unexpected(TransportError::Config);
  if (!in_range(c.start_timeout) || !in_range(c.request_timeout)) return base::unexpected(TransportError::Config);
  if (!c.identity || !c.clock) return base::unexpected(TransportError::Config);
  return {};
}

}  // namespace

asio::awaitable<TransportResult<TransportRuntime>> start(asio::io_context& io, TransportConfig config) {
  using Out = TransportResult<TransportRuntime>;
  if (auto ok = check_config(config); !ok) co_return Out(base::unexpected(ok.error()));
  auto key = p2p::Ed25519KeyPair::from_seed(config.identity->seed());
  if (!key) co_return Out(base::unexpected(TransportError::SecuritySetup));
  auto tables = build_peer_table(config.trusted_keys);
  if (!tables) co_return Out(base::unexpected(tables.error()));
  auto start_deadline = async::Clock::now() + std::chrono::duration_cast<async::Clock::duration>(config.start_timeout);
  auto discovery_deadline =
      async::Clock::now() + std::chrono::duration_cast<async::Clock::duration>(config.start_timeout / 2);

  auto host_config = config.host;
  auto node = p2p::Host::create(io, std::move(*key), host_config);
  if (!node) co_return Out(base::unexpected(TransportError::SecuritySetup));
  auto rr_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.request_timeout);
  // The protocol table: each protocol's limits, time-out and direction as the bodies define them.
  auto make_rr = [&](std::string_view name, p2p::ProtocolFilter filter) {
    const peer_bodies::ProtocolSettings* ps = nullptr;
    for (const auto& p : peer_bodies::kProtocols)
      if (p.name == name) ps = &p;
    p2p::RequestResponseConfig rc;
    rc.protocol = std::string(name);
    rc.max_request = ps->max_request;
    rc.max_response = ps->max_response;
    rc.timeout = ps->timeout.count() ? ps->timeout : rr_timeout;
    rc.max_concurrent = ps->max_concurrent;
    rc.role = ps->direction == peer_bodies::Direction::both            ? p2p::RequestRole::both
              : ps->direction == peer_bodies::Direction::outbound_only ? p2p::RequestRole::outbound_only
                                                                        : p2p::RequestRole::inbound_only;
    rc.filter = std::move(filter);
    return p2p::RequestResponse::create(**node, std::move(rc));
  };
  auto envelopes = make_rr(peer_bodies::kEnvelopeProtocol, {});
  // Local envelopes are offered only on connections over the local network.
  auto local = make_rr(peer_bodies::kUnlockProtocol, [](const p2p::ConnectionInfo& c) {
    return !c.relayed && classify_path(c.remote) == PathKind::LocalNetwork;
  });
  auto account = make_rr(peer_bodies::kAccountProtocol, {});
  auto sign_in = make_rr(peer_bodies::kSignInProtocol, {});
  auto notices = make_rr(peer_bodies::kAccountNoticeProtocol, {});
  if (!envelopes || !local || !account || !sign_in || !notices)
    co_return Out(base::unexpected(TransportError::SecuritySetup));
  // Identify: our protocol version, no listen address advertised, no push of changes.
  p2p::IdentifyConfig id_config;
  id_config.protocol_version = "/korvane/id/1";
  id_config.interval = std::chrono::seconds(3600);
  auto identify = p2p::Identify::create(**node, id_config);
  if (!identify) co_return Out(base::unexpected(TransportError::SecuritySetup));
  // Hole punching only when the path switch was on as the node is built.
  std::unique_ptr<p2p::dcutr::Service> punching;
  if (config.hole_punching) {
    auto made = p2p::dcutr::Service::create(**node, {}, identify->get());
    if (!made) co_return Out(base::unexpected(TransportError::SecuritySetup));
    punching = std::move(*made);
  }

  auto [cmd_tx, cmd_rx] = async::mpsc::channel<TransportCommand>(config.command_capacity);
  auto [in_tx, in_rx] = async::mpsc::channel<InboundEnvelopeRecord>(config.inbound_capacity);
  auto [ready_tx, ready_rx] = async::oneshot::channel<TransportResult<Multiaddr>>();
  auto [set_up_tx, set_up_rx] = async::oneshot::channel<TransportResult<SetUpOutcome>>();
  auto [peers_tx, peers_rx] = async::watch::channel<uint64_t>(0);
  auto [relay_tx, relay_rx] = async::watch::channel<uint64_t>(0);
  auto [conns_tx, conns_rx] = async::watch::channel<uint64_t>(0);

  // Everything the driver owns is in place before it starts; from then on only its strand
  // touches the state.
  auto st = std::make_shared<DriverState>(io, *config.clock, std::move(in_tx), cmd_tx, std::move(peers_tx),
                                          std::move(relay_tx), std::move(conns_tx));
  st->node = std::move(*node);
  st->envelopes = std::move(*envelopes);
  st->local_envelopes = std::move(*local);
  st->account = std::move(*account);
  st->sign_in = std::move(*sign_in);
  st->notices = std::move(*notices);
  st->identify = std::move(*identify);
  st->hole_punching = std::move(punching);
  st->local_device_id = config.identity->device_id();
  st->started_at = config.clock->monotonic();
  st->request_timeout = config.request_timeout;
  st->relay_tick = config.relay_tick;
  st->dial_tick = config.dial_tick;
  st->device_peers = std::move(tables->device_peers);
  st->peer_devices = std::move(tables->peer_devices);
  st->ready_reply.emplace(std::move(ready_tx));
  st->streams = std::make_shared<StreamControl>(io);
  st->streams->node = st->node.get();
  st->lane = std::make_shared<CommandLane>(io);
  for (const auto& [p, d] : st->peer_devices) st->allowed_peers.insert(p);

  SetUpPlan plan{config.listen_address, config.local_discovery, config.mdns_port, config.clock, discovery_deadline};
  async::CancelToken cancel;
  auto driver = async::spawn(io, run_driver(st, std::move(cmd_rx), cancel.child(), std::move(plan), std::move(set_up_tx)));
  auto fail = [&](TransportError e) -> asio::awaitable<Out> {
    cancel.cancel();
    (void)co_await driver.join();
    co_return Out(base::unexpected(e));
  };
  auto left = start_deadline - async::Clock::now();
  if (left <= async::Clock::duration::zero()) co_return co_await fail(TransportError::TimedOut);
  auto set_up_wait = set_up_rx.recv();
  auto made = co_await async::with_timeout(std::move(set_up_wait), left);
  if (!made) co_return co_await fail(TransportError::TimedOut);
  if (!*made) co_return co_await fail(TransportError::Stopped);
  if (!**made) co_return co_await fail((**made).error());
  SetUpOutcome outcome = ***made;
  left = start_deadline - async::Clock::now();
  if (left <= async::Clock::duration::zero()) co_return co_await fail(TransportError::TimedOut);
  auto wait = ready_rx.recv();
  auto ready = co_await async::with_timeout(std::move(wait), left);
  if (!ready) co_return co_await fail(TransportError::TimedOut);
  if (!*ready) co_return co_await fail(TransportError::Stopped);
  if (!**ready) co_return co_await fail((**ready).error());

  TransportHandle handle{std::move(peers_rx), std::move(relay_rx), std::move(conns_rx), std::move(cmd_tx),
                         config.request_timeout, st->streams, st->lane};
  TransportRuntime rt{std::move(***ready), std::move(in_rx), cancel, std::move(driver), std::move(handle),
                      outcome.mdns, outcome.port_fallback};
  co_return Out(std::move(rt));
}

}  // namespace korvane::transport_quic
