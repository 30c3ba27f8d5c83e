// QUIC transport: endpoints, accept and dial, listen addresses.
#include "quic_transport.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace p2p::detail {

namespace {

// A Retry token is good for this long after we issued it.
constexpr auto kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
// Unvalidated set-ups allowed in one window before new clients must come back with a token.
constexpr auto kSetupWindow = std::chrono::milliseconds(100);

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

}  // namespace

QuicTransport::QuicTransport(TransportHost& host, gnutls_certificate_credentials_t cred) : host_(host), cred_(cred) {
  QuicConnection::install_verifier(cred);
  randombytes_buf(retry_secret_, sizeof retry_secret_);
}

void QuicTransport::datagram_counts(uint64_t& read, uint64_t& discarded) const {
  read = discarded = 0;
  for (auto& [id, ep] : endpoints_) {
    read += ep->datagrams_read();
    discarded += ep->datagrams_discarded();
  }
}

QuicTransport::~QuicTransport() = default;

void QuicTransport::close_all() { endpoints_.clear(); }

QuicConnection* QuicTransport::find(ConnectionId id) const {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

std::unique_ptr<QuicConnection> QuicTransport::make(bool inbound, UdpEndpoint& ep, const IpPort& remote) {
  return std::make_unique<QuicConnection>(host_, host_.next_connection_id(), inbound, ep, remote,
                                          [this](ConnectionId id) { conns_.erase(id); });
}

// --- endpoints -----------------------------------------------------------------------------------

Result<UdpEndpoint*> QuicTransport::open_endpoint(const IpPort& where, bool listening) {
  const HostConfig& config = host_.config();
  UdpEndpoint::Options opt{listening, config.udp_receive_buffer, config.udp_send_buffer};
  ListenerId id = host_.next_listener_id();
  auto ep = BASE_TRY(UdpEndpoint::open(host_.io(), id, where, opt, *this));
  UdpEndpoint* raw = ep.get();
  endpoints_[id] = std::move(ep);
  return raw;
}

UdpEndpoint* QuicTransport::endpoint_for(bool v6) {
  for (auto& [id, ep] : endpoints_)
    if (ep->listening() && ep->v6() == v6) return ep.get();
  for (auto& [id, ep] : endpoints_)
    if (!ep->listening() && ep->v6() == v6) return ep.get();
  IpPort any;
  any.v6 = v6;
  auto ep = open_endpoint(any, false);
  return ep ? *ep : nullptr;
}

Result<ListenerId> QuicTransport::listen(const IpPort& where) {
  UdpEndpoint* ep = BASE_TRY(open_endpoint(where, true));
  ListenerId id = ep->id();
  host_.liveness().post([this, id]() {
    if (host_.destroying()) return;
    auto it = endpoints_.find(id);
    if (it == endpoints_.end()) return;
    auto now = concrete(*it->second);
    reported_[id] = now;
    HostEvents& events = host_.events();
    for (auto& a : now)
      if (events.new_listen_address) events.new_listen_address(id, a);
  });
  return id;
}

bool QuicTransport::is_listener(ListenerId id) const {
  auto it = endpoints_.find(id);
  return it != endpoints_.end() && it->second->listening();
}

std::optional<Multiaddr> QuicTransport::bound_address(ListenerId id) const {
  if (!is_listener(id)) return std::nullopt;
  return Multiaddr::quic(endpoints_.at(id)->bound());
}

void QuicTransport::listen_addresses(std::vector<Multiaddr>& out) const {
  for (auto& [id, ep] : endpoints_) {
    if (!ep->listening()) continue;
    for (auto& a : concrete(*ep)) out.push_back(a);
  }
}

void QuicTransport::close_listener(ListenerId id) {
  if (!is_listener(id)) return;
  drop_endpoint(id, "listener closed");
}

void QuicTransport::drop_endpoint(ListenerId id, const char* reason) {
  auto it = endpoints_.find(id);
  if (it == endpoints_.end()) return;
  UdpEndpoint* ep = it->second.get();
  // Connections on this socket go with it.
  std::vector<ConnectionId> ids;
  for (auto& [cid, c] : conns_)
    if (&c->endpoint() == ep) ids.push_back(cid);
  for (ConnectionId cid : ids) {
    if (Connection* c = host_.find(cid)) c->close(err(P2pError::closed, reason), reason);
    host_.remove(cid);
  }
  HostEvents& events = host_.events();
  for (auto& a : reported_[id])
    if (events.expired_listen_address) events.expired_listen_address(id, a);
  reported_.erase(id);
  endpoints_.erase(id);
}

void QuicTransport::on_failed(UdpEndpoint& ep, const Error& cause) {
  ListenerId id = ep.id();
  bool listening = ep.listening();
  drop_endpoint(id, "socket failed");
  if (listening && !host_.destroying() && host_.events().listener_closed) host_.events().listener_closed(id, cause);
}

std::set<Multiaddr> QuicTransport::concrete(const UdpEndpoint& ep) const {
  std::set<Multiaddr> out;
  // A listener on one address stands for it while an interface holds it: the socket stays bound
  // when the address goes, and takes traffic again once it is back.
  const bool specific = !is_unspecified(ep.bound());
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    if (specific) out.insert(Multiaddr::quic(ep.bound()));
    return out;
  }
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || (!specific && !(i->ifa_flags & IFF_UP))) continue;
    IpPort a;
    if (i->ifa_addr->sa_family == AF_INET && !ep.v6()) {
      std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6 && ep.v6()) {
      a.v6 = true;
      std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      if (!specific && a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) continue;  // link-local needs a zone
    } else {
      continue;
    }
    a.port = ep.bound().port;
    if (specific && a != ep.bound()) continue;
    out.insert(Multiaddr::quic(a));
  }
  freeifaddrs(ifs);
  return out;
}

void QuicTransport::refresh_interfaces() {
  HostEvents& events = host_.events();
  for (auto& [id, ep] : endpoints_) {
    if (!ep->listening()) continue;
    std::set<Multiaddr> now = concrete(*ep);
    std::set<Multiaddr>& before = reported_[id];
    for (auto& a : before)
      if (!now.count(a) && events.expired_listen_address) events.expired_listen_address(id, a);
    for (auto& a : now)
      if (!before.count(a) && events.new_listen_address) events.new_listen_address(id, a);
    before = now;
  }
}

// --- datagrams -----------------------------------------------------------------------------------

void QuicTransport::on_routed(UdpEndpoint&, ConnectionId conn, const Datagram& d) {
  QuicConnection* c = find(conn);
  if (c && c->read(d)) touched_.insert(conn);
}

bool QuicTransport::burst(SteadyClock::time_point now) {
  const size_t limit = host_.config().limits.max_pending_incoming;
  if (now - window_start_ > kSetupWindow) {
    window_start_ = now;
    window_setups_ = 0;
  }
  return host_.pending_incoming() >= (limit + 1) / 2 || window_setups_ >= std::max<size_t>(1, limit / 4);
}

// Asks the client to prove its address by echoing a token only we can make (RFC 9000 8.1),
// without keeping anything: the token carries the client's first connection id.
void QuicTransport::send_retry(UdpEndpoint& ep, const ngtcp2_pkt_hd& hd, const Datagram& d) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_secret_, sizeof retry_secret_, hd.version,
                                                     reinterpret_cast<const ngtcp2_sockaddr*>(d.from.sa()),
                                                     d.from.len, &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  uint8_t out[256];
  auto n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<size_t>(tokenlen));
  if (n > 0) ep.send(out, static_cast<size_t>(n), d.from);
}

// Refuses at once so that the peer does not wait for its handshake to time out.
void QuicTransport::refuse(UdpEndpoint& ep, const ngtcp2_pkt_hd& hd, const Datagram& d) {
  uint8_t out[kMaxPacket];
  auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) ep.send(out, static_cast<size_t>(n), d.from);
  HostEvents& events = host_.events();
  if (events.incoming_failed)
    events.incoming_failed(Multiaddr::quic(to_ipport(d.from.addr)),
                           err(P2pError::refused, "too many pending incoming connections"));
}

// A client's first packet. Nothing is kept for it until it has proven something: a token must
// verify, a burst of new clients gets a stateless Retry, and a connection whose first packet
// does not decrypt is dropped on the spot. Only address-validated clients (or a calm rate of
// new ones) take a set-up slot, and those stay within the pending limit.
bool QuicTransport::on_unrouted(UdpEndpoint& ep, const Datagram& d) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.data.data(), d.data.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return false;
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.tokenlen) {
    // Only our own Retry tokens are taken; anything else is dropped without an answer.
    if (hd.token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
        ngtcp2_crypto_verify_retry_token(&odcid, hd.token, hd.tokenlen, retry_secret_, sizeof retry_secret_,
                                         hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(d.from.sa()),
                                         d.from.len, &hd.dcid, kRetryTokenLifetime, now_ts()) != 0)
      return false;
    validated = true;
  }
  if (host_.pending_incoming() >= host_.config().limits.max_pending_incoming) {
    refuse(ep, hd, d);
    return false;
  }
  if (!validated && burst(SteadyClock::now())) {
    send_retry(ep, hd, d);
    return false;
  }
  auto c = make(true, ep, to_ipport(d.from.addr));
  if (!c->start_server(hd, validated ? &odcid : nullptr, cred_)) return false;
  QuicConnection* raw = c.get();
  conns_[raw->id] = raw;
  host_.adopt(std::move(c));
  if (!validated) ++window_setups_;
  if (raw->read(d)) {
    touched_.insert(raw->id);
    return true;
  }
  if (!raw->proven()) {
    host_.remove(raw->id);
    return false;
  }
  return true;
}

void QuicTransport::on_batch_done() {
  std::set<ConnectionId> touched;
  touched.swap(touched_);
  for (ConnectionId id : touched) {
    QuicConnection* c = find(id);
    if (!c || !c->live()) continue;
    c->after_read();
  }
}

// --- dialling ------------------------------------------------------------------------------------

void QuicTransport::dial(const IpPort& to, const PeerId& expected, std::function<void(Result<ConnectionInfo>)> done) {
  auto fail = [&](Error e) {
    HostEvents& events = host_.events();
    if (events.dial_failed) events.dial_failed(expected, e);
    asio::post(host_.io(), [done = std::move(done), e]() { done(base::unexpected(e)); });
  };
  UdpEndpoint* ep = endpoint_for(to.v6);
  if (!ep) return fail(err(P2pError::io_failure, "no socket for the address family"));
  auto c = make(false, *ep, to);
  c->expected = expected;
  c->info.peer = expected;
  if (auto r = c->start_client(cred_); !r) return fail(r.error());
  c->dial_cb = std::move(done);
  QuicConnection* raw = c.get();
  conns_[raw->id] = raw;
  host_.adopt(std::move(c));
  raw->flush();
}

Result<void> QuicTransport::send_datagram(const IpPort& to, base::ByteView payload) {
  UdpEndpoint* ep = endpoint_for(to.v6);
  if (!ep) return base::unexpected(err(P2pError::io_failure, "no socket for the address family"));
  if (!ep->send(payload.data(), payload.size(), SocketAddress(to)))
    return base::unexpected(err(P2pError::io_failure, std::string("sendto: ") + std::strerror(errno)));
  return {};
}

}  // namespace p2p::detail
