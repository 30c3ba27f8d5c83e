// The swarm: connection table, limits and gate, connection events, dials and dial conditions,
// protocol handlers, listeners, and the housekeeping that closes idle or stalled connections.
#include "swarm.hpp"

#include <p2p/multistream.hpp>
#include <p2p/relay.hpp>

namespace p2p {

using detail::Connection;
using detail::err;
using detail::SteadyClock;

Host::Impl::Impl(asio::io_context& io, Ed25519KeyPair k, HostConfig c, std::unique_ptr<tls::TlsIdentity> id)
    : io_(io), key(std::move(k)), config_(c), identity(std::move(id)),
      address_store(c.address_store_peers, c.addresses_per_peer), housekeeping_(io), alive_(io),
      quic(*this, identity->credentials()), relay(*this) {
  public_key = key.public_key();
  peer_id = PeerId::from_public_key(public_key);
  // Circuits a relay opens to us, on direct connections to a relay we hold a reservation with.
  handlers[std::string(relay::kStopProtocol)] =
      Handler{[this](StreamPtr s) { relay.on_stop_stream(s); },
              [this](const ConnectionInfo& info) { return relay.serves_stop_on(info); }};
}

Host::Impl::~Impl() {
  destroying_ = true;
  housekeeping_.cancel();
  // Tell peers we are gone rather than leaving them to their idle timeout.
  for (auto& [id, c] : connections)
    if (c->live()) c->goodbye();
  // A stream's callbacks often hold the stream itself; with the host gone none can run again,
  // so they are dropped here (after the loop: dropping one may release other streams).
  std::vector<detail::DroppedCallbacks> dropped;
  for (auto& [id, c] : connections) c->abandon(dropped);
  relay.clear();
  connections.clear();
  quic.close_all();
}

// --- connection table ----------------------------------------------------------------------------

Connection* Host::Impl::find(ConnectionId id) {
  auto it = connections.find(id);
  return it == connections.end() ? nullptr : it->second.get();
}

Connection& Host::Impl::adopt(std::unique_ptr<Connection> c) {
  Connection& ref = *c;
  if (ref.server && ref.phase == Connection::Phase::handshaking) ++pending_incoming_;
  connections[c->id] = std::move(c);
  return ref;
}

bool Host::Impl::closing_room() const {
  return closing_ < config_.limits.max_pending_incoming + config_.limits.max_established_incoming;
}

void Host::Impl::remove(ConnectionId id) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  std::unique_ptr<Connection> c = std::move(it->second);
  connections.erase(it);
  if (c->phase == Connection::Phase::closing) --closing_;
  if (c->server && c->phase == Connection::Phase::handshaking) --pending_incoming_;
  c->phase = Connection::Phase::gone;
}

size_t Host::Impl::established_with(const PeerId& peer) const {
  size_t n = 0;
  for (auto& [id, c] : connections)
    if (c->phase == Connection::Phase::established && c->info.peer == peer) ++n;
  return n;
}

size_t Host::Impl::count_inbound(Connection::Phase phase) const {
  size_t n = 0;
  for (auto& [id, c] : connections)
    if (c->server && c->phase == phase) ++n;
  return n;
}

// The newest of the peer's established direct connections, else the newest relayed one. An
// older direct connection may be dead at the far end: a peer that closed it while the link
// between us was down could not tell us, and its packets go unanswered until our idle timeout,
// whereas the newest has just finished its handshake. A relayed connection carries the relay's
// limits, so one that came up after a direct one (a circuit dialled while the peer was being
// sought on the local network, say) does not take the peer's traffic from it.
std::optional<ConnectionId> Host::Impl::any_connection(const PeerId& peer) const {
  std::optional<ConnectionId> relayed;
  for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
    const Connection& c = *it->second;
    if (c.phase != Connection::Phase::established || c.info.peer != peer) continue;
    if (!c.info.relayed) return it->first;
    if (!relayed) relayed = it->first;
  }
  return relayed;
}

std::optional<ConnectionId> Host::Impl::direct_connection(const PeerId& peer) const {
  for (auto& [id, c] : connections)
    if (c->phase == Connection::Phase::established && !c->info.relayed && c->info.peer == peer) return id;
  return std::nullopt;
}

std::optional<StreamHandler> Host::Impl::offered(const std::string& protocol, const ConnectionInfo& info) {
  auto h = handlers.find(protocol);
  if (h == handlers.end() || (h->second.filter && !h->second.filter(info))) return std::nullopt;
  // Looked up again: the filter may have removed the handler.
  h = handlers.find(protocol);
  if (h == handlers.end()) return StreamHandler{};
  return h->second.fn;
}

void Host::Impl::protocol_refused(const ConnectionInfo& info, const std::string& protocol) {
  if (events_.protocol_refused) events_.protocol_refused(info, protocol);
}

void Host::Impl::secured(Connection& c) {
  if (c.server && count_inbound(Connection::Phase::established) >= config_.limits.max_established_incoming) {
    c.close(err(P2pError::refused, "too many established incoming connections"), "connection limit");
    return;
  }
  if (established_with(c.info.peer) >= config_.limits.max_established_per_peer) {
    c.close(err(P2pError::refused, "too many connections with the peer"), "connection limit");
    return;
  }
  if (gate) {
    GateVerdict v = gate(c.info);
    if (!find(c.id)) return;
    if (!v.allow) {
      c.close(err(P2pError::refused, v.reason), v.reason);
      return;
    }
  }
  if (c.server) --pending_incoming_;
  c.phase = Connection::Phase::established;
  c.idle_since = SteadyClock::now();
  ConnectionId id = c.id;
  ConnectionInfo info = c.info;
  if (c.dial_cb) {
    auto cb = std::move(c.dial_cb);
    c.dial_cb = nullptr;
    cb(info);
  }
  if (!find(id)) return;
  auto hooks_now = hooks;
  for (auto& [hid, fn] : hooks_now) {
    fn(info);
    if (!find(id)) return;
  }
  if (events_.connection_established) events_.connection_established(info, established_with(info.peer));
  // Streams the peer opened before we finished our side are dealt with now.
  if (Connection* now = find(id)) now->mark_all_dirty();
}

void Host::Impl::ended(detail::ConnectionEnd end, const Error& cause) {
  ++closing_;
  if (end.inbound && !end.was_established) --pending_incoming_;
  if (end.was_established) {
    if (events_.connection_closed) events_.connection_closed(end.info, cause, established_with(end.info.peer));
  } else if (!end.inbound) {
    if (events_.dial_failed) events_.dial_failed(end.expected, cause);
    if (end.dial_cb) end.dial_cb(base::unexpected(cause));
  } else {
    if (events_.incoming_failed) events_.incoming_failed(end.info.remote, cause);
  }
  relay.connection_gone(end.info.id, cause);
}

void Host::Impl::close_connection(ConnectionId id, std::string reason) {
  Connection* c = find(id);
  if (!c) return;
  c->close(err(P2pError::closed, reason.empty() ? "closed locally" : reason), reason);
}

// --- housekeeping --------------------------------------------------------------------------------

void Host::Impl::start_housekeeping() {
  housekeeping_.expires_after(std::chrono::milliseconds(250));
  housekeeping_.async_wait(alive_.guard([this](const asio::error_code& ec) {
    if (ec || destroying_) return;
    run_housekeeping();
    start_housekeeping();
  }));
}

void Host::Impl::run_housekeeping() {
  auto now = SteadyClock::now();
  std::vector<ConnectionId> ids;
  for (auto& [id, c] : connections) ids.push_back(id);
  for (ConnectionId id : ids) {
    Connection* c = find(id);
    if (!c) continue;
    if (c->phase == Connection::Phase::handshaking && now - c->created > config_.setup_timeout) {
      c->close(err(P2pError::timed_out, "connection set-up"), "set-up timed out");
      continue;
    }
    if (c->phase != Connection::Phase::established) continue;
    if (c->has_streams() || relay.holds_reservation(id)) {
      c->idle_since = now;
    } else if (now - c->idle_since > config_.connection_idle_timeout) {
      c->close(err(P2pError::timed_out, "connection idle"), "idle");
      continue;
    }
    // Streams stuck in negotiation.
    bool stalled_peer = false;
    size_t late = c->expire_negotiations(now, stalled_peer);
    if (find(id) != c) continue;
    // A peer that leaves its own stream hanging in negotiation loses the connection.
    if (stalled_peer) {
      c->close(err(P2pError::timed_out, "peer stalled in protocol negotiation"), "negotiation timeout");
      continue;
    }
    if (late) c->flush();
  }
}

// --- dialling ------------------------------------------------------------------------------------

void Host::Impl::dial(const Multiaddr& addr, std::function<void(Result<ConnectionInfo>)> done,
                      std::optional<PeerId> expected) {
  auto fail = [&](Error e) {
    if (events_.dial_failed) events_.dial_failed(expected, e);
    asio::post(io_, [done = std::move(done), e]() { done(base::unexpected(e)); });
  };
  if (detail::is_circuit(addr)) {
    relay.dial(addr, std::move(done), std::move(expected));
    return;
  }
  if (!expected) expected = addr.peer_id();
  if (!expected) return fail(err(P2pError::bad_value, "dial address has no peer id"));
  if (*expected == peer_id) return fail(err(P2pError::refused, "dial to self"));
  auto qa = addr.quic_address();
  if (!qa) return fail(err(P2pError::unsupported, "not a QUIC address: " + addr.to_string()));
  quic.dial(*qa, *expected, std::move(done));
}

void Host::Impl::connect(const PeerId& peer, DialCondition cond, std::function<void(Result<ConnectionId>)> done) {
  if (cond != DialCondition::always) {
    if (auto id = any_connection(peer)) {
      asio::post(io_, [done = std::move(done), id = *id]() { done(id); });
      return;
    }
  }
  auto d = dials.find(peer);
  if (cond == DialCondition::not_dialing && d != dials.end() && !d->second->done) {
    d->second->waiters.push_back(std::move(done));
    return;
  }
  auto addrs = address_store.addresses(peer);
  if (addrs.empty()) {
    Error e = err(P2pError::refused, "no known address for " + peer.to_string());
    if (events_.dial_failed) events_.dial_failed(peer, e);
    asio::post(io_, [done = std::move(done), e]() { done(base::unexpected(e)); });
    return;
  }
  if (addrs.size() > config_.dial_concurrency) addrs.resize(config_.dial_concurrency);
  auto attempt = std::make_shared<DialAttempt>();
  attempt->peer = peer;
  attempt->remaining = addrs.size();
  attempt->waiters.push_back(std::move(done));
  dials[peer] = attempt;
  for (auto& a : addrs) {
    dial(a.without_peer_id(), [this, attempt](Result<ConnectionInfo> r) {
      attempt->remaining--;
      if (attempt->done) {
        // A later success is a spare connection: the first one already answered.
        if (r) close_connection(r->id, "duplicate dial");
        return;
      }
      if (r) {
        attempt->done = true;
        auto waiters = std::move(attempt->waiters);
        auto it = dials.find(attempt->peer);
        if (it != dials.end() && it->second == attempt) dials.erase(it);
        for (auto& w : waiters) w(r->id);
        return;
      }
      attempt->last_error = r.error();
      if (attempt->remaining == 0) {
        attempt->done = true;
        auto waiters = std::move(attempt->waiters);
        auto it = dials.find(attempt->peer);
        if (it != dials.end() && it->second == attempt) dials.erase(it);
        for (auto& w : waiters) w(base::unexpected(*attempt->last_error));
      }
    }, peer);
  }
}

void Host::Impl::add_address(const PeerId& peer, const Multiaddr& a) {
  Multiaddr addr = a.without_peer_id();
  if (!addr.quic_address()) {
    auto ca = detail::split_circuit(a);
    if (!ca || (ca->target && *ca->target != peer)) return;
    addr = ca->relay_addr.with(proto::p2p_circuit);
  }
  address_store.add(peer, addr);
}

// --- streams -------------------------------------------------------------------------------------

void Host::Impl::open_stream(ConnectionId id, std::vector<std::string> protocols,
                             std::function<void(Result<StreamPtr>)> done, bool raw) {
  Connection* c = find(id);
  if (!c || c->phase != Connection::Phase::established) {
    asio::post(io_, [done = std::move(done)]() { done(base::unexpected(err(P2pError::closed, "no such connection"))); });
    return;
  }
  for (auto& p : protocols) {
    if (p.empty() || p.size() >= multistream::kMaxMessage || p.find('\n') != std::string::npos) {
      asio::post(io_, [done = std::move(done)]() { done(base::unexpected(err(P2pError::bad_value, "protocol name"))); });
      return;
    }
  }
  if (protocols.empty() && !raw) {
    asio::post(io_, [done = std::move(done)]() { done(base::unexpected(err(P2pError::bad_value, "no protocol"))); });
    return;
  }
  c->open_stream(std::move(protocols), raw, std::move(done));
}

// The dialling side counts a connection set up once its own part of the handshake is done, before
// the peer has run its gate on it. When the gate refuses, the peer closes the connection, and a
// stream opened on it in the meantime ends with it; yet the peer may admit us by now (its gate
// refused a dial made before it knew us). So a stream whose connection is gone before the stream
// was negotiated goes once more, on a connection that stands or a fresh dial, queued on the loop
// rather than dialled from inside the ending connection's reports. A stream the peer turned down
// on a standing connection fails as it is.
void Host::Impl::open_stream_to(const PeerId& peer, std::vector<std::string> protocols,
                                std::function<void(Result<StreamPtr>)> done, bool again) {
  std::weak_ptr<void> alive = alive_.token();
  connect(peer, DialCondition::not_dialing,
          [this, alive, peer, again, protocols = std::move(protocols),
           done = std::move(done)](Result<ConnectionId> r) mutable {
            if (!r) {
              done(base::unexpected(r.error()));
              return;
            }
            if (alive.expired()) return;  // the host is gone, and the stream with it
            ConnectionId id = *r;
            auto retry = again ? protocols : std::vector<std::string>{};
            open_stream(id, std::move(protocols),
                        [this, alive, peer, id, again, retry = std::move(retry),
                         done = std::move(done)](Result<StreamPtr> s) mutable {
                          if (!s && again && s.error().kind == P2pError::closed && !alive.expired()) {
                            Connection* c = find(id);
                            if (!c || c->phase != Connection::Phase::established) {
                              alive_.post([this, peer, retry = std::move(retry), done = std::move(done)]() mutable {
                                open_stream_to(peer, std::move(retry), std::move(done), false);
                              });
                              return;
                            }
                          }
                          done(std::move(s));
                        });
          });
}

// --- listeners -----------------------------------------------------------------------------------

Result<ListenerId> Host::Impl::listen(const Multiaddr& address) {
  if (detail::is_circuit(address)) return relay.listen(address);
  auto qa = address.quic_address();
  if (!qa) return base::unexpected(err(P2pError::unsupported, "not a QUIC listen address: " + address.to_string()));
  return quic.listen(*qa);
}

void Host::Impl::close_listener(ListenerId id) {
  if (relay.is_listener(id)) relay.close_listener(id);
  else quic.close_listener(id);
}

std::vector<Multiaddr> Host::Impl::listen_addresses() const {
  std::vector<Multiaddr> out;
  quic.listen_addresses(out);
  relay.listen_addresses(out);
  return out;
}

}  // namespace p2p
