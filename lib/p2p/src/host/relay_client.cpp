// Circuit relay v2 client: hop and stop exchanges, reservations and their renewal.
#include "relay_client.hpp"

#include "relayed_connection.hpp"
#include "swarm.hpp"

#include <p2p/relay.hpp>

#include <ctime>

namespace p2p::detail {

namespace {

// A relay's answer to a hop request that it granted: a status message saying ok. what names the
// request in the refusal's text.
Result<relay::HopMessage> granted_answer(const base::Bytes& msg, const char* what) {
  auto m = relay::HopMessage::decode(msg);
  if (!m) return base::unexpected(err(P2pError::bad_value, "relay answer: " + m.error().message()));
  if (m->type != relay::HopMessage::Type::status || !m->status)
    return base::unexpected(err(P2pError::bad_value, "relay answer is not a status"));
  if (*m->status != relay::Status::ok)
    return base::unexpected(err(P2pError::refused, std::string("relay refused the ") + what + ": " +
                                                       std::string(relay::status_text(*m->status))));
  return m;
}

CircuitLimit to_limit(const std::optional<relay::Limit>& l) {
  CircuitLimit out;
  // A zero limit is read as no limit, as relays do.
  if (l && l->duration && *l->duration > 0) out.duration = std::chrono::seconds(*l->duration);
  if (l && l->data && *l->data > 0) out.data = *l->data;
  return out;
}

}  // namespace

bool is_circuit(const Multiaddr& a) {
  for (auto& c : a.components())
    if (c.code == proto::p2p_circuit) return true;
  return false;
}

Result<CircuitAddress> split_circuit(const Multiaddr& a) {
  auto& cs = a.components();
  size_t at = 0;
  while (at < cs.size() && cs[at].code != proto::p2p_circuit) ++at;
  if (at == cs.size()) return base::unexpected(err(P2pError::bad_value, "no /p2p-circuit in " + a.to_string()));
  if (at == 0 || cs[at - 1].code != proto::p2p)
    return base::unexpected(err(P2pError::bad_value, "relay address without /p2p before /p2p-circuit"));
  CircuitAddress out;
  out.relay_addr = Multiaddr::from_components({cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(at)});
  out.relay = BASE_TRY(PeerId::from_bytes(cs[at - 1].value));
  if (!out.relay_addr.without_peer_id().quic_address())
    return base::unexpected(err(P2pError::unsupported, "relay is not at a QUIC address: " + a.to_string()));
  size_t rest = cs.size() - at - 1;
  if (rest == 1 && cs[at + 1].code == proto::p2p) {
    out.target = BASE_TRY(PeerId::from_bytes(cs[at + 1].value));
  } else if (rest != 0) {
    return base::unexpected(err(P2pError::bad_value, "unexpected components after /p2p-circuit"));
  }
  return out;
}

RelayClient::RelayClient(Host::Impl& swarm) : swarm_(swarm) {}
RelayClient::~RelayClient() = default;

// A direct connection to the relay, dialled when there is none; fn runs later, never inline.
void RelayClient::with_relay(const Multiaddr& relay_addr, const PeerId& relay,
                             std::function<void(Result<ConnectionId>)> fn) {
  if (auto id = swarm_.direct_connection(relay)) {
    asio::post(swarm_.io(), [fn = std::move(fn), id = *id]() { fn(id); });
    return;
  }
  swarm_.dial(relay_addr.without_peer_id(), [fn = std::move(fn)](Result<ConnectionInfo> r) {
    if (!r) fn(base::unexpected(r.error()));
    else fn(r->id);
  }, relay);
}

bool RelayClient::holds_reservation(ConnectionId id) const {
  for (auto& [lid, l] : listeners_)
    if (l->conn == id) return true;
  return false;
}

bool RelayClient::has_reservation_with(const PeerId& relay) const {
  for (auto& [lid, l] : listeners_)
    if (l->relay == relay) return true;
  return false;
}

bool RelayClient::serves_stop_on(const ConnectionInfo& info) const {
  return !info.relayed && has_reservation_with(info.peer);
}

void RelayClient::listen_addresses(std::vector<Multiaddr>& out) const {
  for (auto& [id, l] : listeners_)
    if (l->accepted) out.push_back(l->address);
}

RelayedConnection& RelayClient::new_relayed(bool inbound, const PeerId& relay, ConnectionId relay_conn) {
  auto on_message = [this](RelayedConnection& c, const base::Bytes& msg) {
    if (c.server) on_stop_request(c, msg);
    else on_hop_answer(c, msg);
  };
  auto c = std::make_unique<RelayedConnection>(swarm_, swarm_.next_connection_id(), inbound, swarm_.key, relay,
                                               relay_conn, std::move(on_message));
  RelayedConnection& ref = *c;
  swarm_.adopt(std::move(c));
  return ref;
}

// --- dialling through a relay ----------------------------------------------------------------

void RelayClient::dial(const Multiaddr& addr, std::function<void(Result<ConnectionInfo>)> done,
                       std::optional<PeerId> expected) {
  auto fail = [&](Error e) {
    HostEvents& events = swarm_.events();
    if (events.dial_failed) events.dial_failed(expected, e);
    asio::post(swarm_.io(), [done = std::move(done), e]() { done(base::unexpected(e)); });
  };
  auto ca = split_circuit(addr);
  if (!ca) return fail(ca.error());
  if (!expected) expected = ca->target;
  if (!expected) return fail(err(P2pError::bad_value, "relayed dial address has no target peer id"));
  if (*expected == swarm_.peer_id) return fail(err(P2pError::refused, "dial to self"));
  if (*expected == ca->relay) return fail(err(P2pError::bad_value, "relay and target are the same peer"));
  if (ca->relay == swarm_.peer_id) return fail(err(P2pError::refused, "we are the relay"));
  RelayedConnection& c = new_relayed(false, ca->relay, 0);
  c.expected = expected;
  c.info.peer = *expected;
  c.info.remote = ca->relay_addr.with(proto::p2p_circuit);
  c.dial_cb = std::move(done);
  RelayedConnection* cp = &c;
  PeerId target = *expected;
  with_relay(ca->relay_addr, ca->relay, [this, cp, w = c.handle(), target](Result<ConnectionId> r) {
    if (w.expired() || cp->phase != Connection::Phase::handshaking) return;
    if (!r) {
      cp->finish(err(P2pError::closed, "no connection to the relay: " + r.error().message()));
      return;
    }
    cp->set_relay_connection(*r);
    if (Connection* rc = swarm_.find(*r)) cp->info.local = rc->info.local.with(proto::p2p_circuit);
    swarm_.open_stream(*r, {std::string(relay::kHopProtocol)}, [cp, w, target](Result<StreamPtr> s) {
      if (w.expired() || cp->phase != Connection::Phase::handshaking) {
        if (s) (*s)->reset();
        return;
      }
      if (!s) {
        cp->finish(err(s.error().kind, "relay hop stream: " + s.error().message()));
        return;
      }
      cp->attach(*s);
      relay::HopMessage m;
      m.type = relay::HopMessage::Type::connect;
      m.peer = relay::Peer{target.bytes(), {}};
      (*s)->write(relay::frame(m.encode()));
    });
  });
}

void RelayClient::on_hop_answer(RelayedConnection& c, const base::Bytes& msg) {
  auto m = granted_answer(msg, "circuit");
  if (!m) return c.fail(m.error());
  CircuitLimit limit = to_limit(m->limit);
  HostEvents& events = swarm_.events();
  if (events.outbound_circuit_established) {
    auto w = c.handle();
    events.outbound_circuit_established(c.relay(), c.info.peer, limit);
    if (w.expired() || !c.live()) return;
  }
  c.upgrade(limit, std::nullopt);
}

// --- circuits the relay opens ----------------------------------------------------------------

void RelayClient::on_stop_stream(const StreamPtr& s) {
  Connection* rc = swarm_.find(s->connection());
  if (!rc || !serves_stop_on(rc->info)) {
    s->reset();
    return;
  }
  HostEvents& events = swarm_.events();
  if (swarm_.pending_incoming() >= swarm_.config().limits.max_pending_incoming) {
    relay::StopMessage m;
    m.type = relay::StopMessage::Type::status;
    m.status = relay::Status::resource_limit_exceeded;
    s->set_reader([](base::ByteView) {}, [](Result<void>) {});
    s->write(relay::frame(m.encode()));
    s->close_write();
    if (events.incoming_failed)
      events.incoming_failed(rc->info.remote.with_peer(rc->info.peer).with(proto::p2p_circuit),
                             err(P2pError::refused, "too many pending incoming connections"));
    return;
  }
  Multiaddr address;
  for (auto& [lid, l] : listeners_)
    if (l->relay == rc->info.peer) address = l->address;
  RelayedConnection& c = new_relayed(true, rc->info.peer, rc->id);
  c.info.remote = address;
  c.info.local = address;
  c.attach(s);
}

void RelayClient::on_stop_request(RelayedConnection& c, const base::Bytes& msg) {
  auto answer = [&](relay::Status st) {
    relay::StopMessage a;
    a.type = relay::StopMessage::Type::status;
    a.status = st;
    c.send_circuit_message(relay::frame(a.encode()));
  };
  auto m = relay::StopMessage::decode(msg);
  std::optional<PeerId> src;
  if (m && m->type == relay::StopMessage::Type::connect && m->peer)
    if (auto p = PeerId::from_bytes(m->peer->id)) src = *p;
  if (!src) {
    answer(m && m->type != relay::StopMessage::Type::connect ? relay::Status::unexpected_message
                                                              : relay::Status::malformed_message);
    return c.fail(err(P2pError::bad_value, "bad stop request from the relay"));
  }
  if (*src == swarm_.peer_id || *src == c.relay()) {
    answer(relay::Status::permission_denied);
    return c.fail(err(P2pError::refused, "stop request names us or the relay"));
  }
  CircuitLimit limit = to_limit(m->limit);
  answer(relay::Status::ok);
  HostEvents& events = swarm_.events();
  if (events.inbound_circuit_established) {
    auto w = c.handle();
    events.inbound_circuit_established(c.relay(), *src, limit);
    if (w.expired() || !c.live()) return;
  }
  c.upgrade(limit, *src);
}

// --- reservations ----------------------------------------------------------------------------

Result<ListenerId> RelayClient::listen(const Multiaddr& addr) {
  auto ca = BASE_TRY(split_circuit(addr));
  if (ca.target) return base::unexpected(err(P2pError::bad_value, "a relay listen address ends at /p2p-circuit"));
  if (ca.relay == swarm_.peer_id) return base::unexpected(err(P2pError::refused, "we are the relay"));
  auto l = std::make_unique<Listener>(swarm_.io());
  l->id = swarm_.next_listener_id();
  l->relay = ca.relay;
  l->relay_addr = ca.relay_addr;
  l->address = ca.relay_addr.with(proto::p2p_circuit);
  ListenerId id = l->id;
  listeners_[id] = std::move(l);
  swarm_.liveness().post([this, id]() {
    if (!swarm_.destroying()) reserve(id);
  });
  return id;
}

RelayClient::Listener* RelayClient::find_listener(ListenerId id) {
  auto it = listeners_.find(id);
  return it == listeners_.end() ? nullptr : it->second.get();
}

// Sends RESERVE on a fresh hop stream; the first time the relay is dialled when needed, a
// renewal goes over the connection the reservation lives on.
void RelayClient::reserve(ListenerId id) {
  Listener* l = find_listener(id);
  if (!l) return;
  auto go = [this, id](Result<ConnectionId> r) {
    Listener* l = find_listener(id);
    if (!l) return;
    if (!r) return lose_listener(id, err(r.error().kind, "relay connection: " + r.error().message()));
    l->conn = *r;
    swarm_.open_stream(*r, {std::string(relay::kHopProtocol)}, [this, id](Result<StreamPtr> s) {
      Listener* l = find_listener(id);
      if (!l) {
        if (s) (*s)->reset();
        return;
      }
      if (!s) return lose_listener(id, err(s.error().kind, "relay hop stream: " + s.error().message()));
      l->stream = *s;
      auto reader = std::make_shared<relay::FrameReader>();
      (*s)->set_reader(
          [this, id, reader](base::ByteView d) {
            Listener* l = find_listener(id);
            if (!l || !l->stream) return;
            reader->feed(d);
            base::Bytes msg;
            auto st = reader->next(msg);
            if (st == relay::FrameReader::Status::need_more) return;
            StreamPtr s = std::move(l->stream);
            s->reset();
            if (st == relay::FrameReader::Status::invalid)
              return lose_listener(id, err(P2pError::bad_value, "relay message framing"));
            on_reserve_answer(id, msg);
          },
          [this, id](Result<void>) {
            Listener* l = find_listener(id);
            if (!l || !l->stream) return;
            l->stream.reset();
            lose_listener(id, err(P2pError::closed, "relay closed the reservation stream without an answer"));
          });
      relay::HopMessage m;
      m.type = relay::HopMessage::Type::reserve;
      (*s)->write(relay::frame(m.encode()));
      (*s)->close_write();
    });
    l->timer.expires_after(swarm_.config().setup_timeout);
    l->timer.async_wait(swarm_.liveness().guard([this, id](const asio::error_code& ec) {
      if (ec || swarm_.destroying()) return;
      lose_listener(id, err(P2pError::timed_out, "relay did not answer the reservation"));
    }));
  };
  if (l->conn) {
    Connection* c = swarm_.find(l->conn);
    if (c && c->phase == Connection::Phase::established) {
      go(l->conn);
      return;
    }
    return lose_listener(id, err(P2pError::closed, "relay connection gone"));
  }
  with_relay(l->relay_addr, l->relay, go);
}

void RelayClient::on_reserve_answer(ListenerId id, const base::Bytes& msg) {
  Listener* l = find_listener(id);
  if (!l) return;
  l->timer.cancel();
  auto m = granted_answer(msg, "reservation");
  if (!m) return lose_listener(id, m.error());
  if (!m->reservation) return lose_listener(id, err(P2pError::bad_value, "relay accepted without a reservation"));
  auto now = static_cast<uint64_t>(std::time(nullptr));
  auto delay = relay::refresh_delay_seconds(m->reservation->expire, now);
  if (!delay) return lose_listener(id, err(P2pError::bad_value, "relay reservation already expired"));
  bool first = !l->accepted;
  l->accepted = true;
  l->expire = m->reservation->expire;
  PeerId relay = l->relay;
  Multiaddr address = l->address;
  l->timer.expires_after(std::chrono::seconds(*delay));
  l->timer.async_wait(swarm_.liveness().guard([this, id](const asio::error_code& ec) {
    if (ec || swarm_.destroying()) return;
    reserve(id);
  }));
  HostEvents& events = swarm_.events();
  if (events.reservation_accepted) events.reservation_accepted(id, relay, m->reservation->expire);
  if (first && find_listener(id) && events.new_listen_address) events.new_listen_address(id, address);
}

void RelayClient::drop_listener(ListenerId id, const Error* cause) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  std::unique_ptr<Listener> l = std::move(it->second);
  listeners_.erase(it);
  l->timer.cancel();
  if (l->stream) l->stream->reset();
  HostEvents& events = swarm_.events();
  if (l->accepted && events.expired_listen_address) events.expired_listen_address(id, l->address);
  if (cause && events.listener_closed) events.listener_closed(id, *cause);
}

void RelayClient::connection_gone(ConnectionId conn, const Error& cause) {
  std::vector<ListenerId> ids;
  for (auto& [lid, l] : listeners_)
    if (l->conn == conn) ids.push_back(lid);
  for (ListenerId lid : ids) lose_listener(lid, err(P2pError::closed, "relay connection closed: " + cause.message()));
}

}  // namespace p2p::detail
