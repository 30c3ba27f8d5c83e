// The QUIC node: UDP endpoints demultiplexed by connection id, ngtcp2 connections with the
// libp2p TLS handshake, streams with multistream-select, limits, gate and address store.
#include <p2p/host.hpp>
#include <p2p/multistream.hpp>
#include <p2p/relay.hpp>
#include <p2p/secure_channel.hpp>
#include <p2p/tls.hpp>
#include <p2p/yamux.hpp>

#include "tls_identity.hpp"

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <set>
#include <unordered_map>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace p2p {

namespace {

using SteadyClock = std::chrono::steady_clock;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

SteadyClock::time_point ts_to_time(ngtcp2_tstamp ts) {
  return SteadyClock::time_point(std::chrono::nanoseconds(ts));
}

constexpr size_t kCidLen = 18;
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr size_t kRecvBatch = 32;
constexpr size_t kMaxPacket = 1500;
constexpr size_t kMaxProposals = 16;  // "na" answers before a stream is dropped

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

Error err(P2pError k, std::string cause = {}) { return Error(k, std::move(cause)); }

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

void fill_random(uint8_t* p, size_t n) { randombytes_buf(p, n); }

IpPort to_ipport(const sockaddr_storage& ss) {
  IpPort a;
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
  } else {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  }
  return a;
}

socklen_t to_sockaddr(const IpPort& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    s->sin6_port = htons(a.port);
    return sizeof(sockaddr_in6);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&ss);
  s->sin_family = AF_INET;
  std::memcpy(&s->sin_addr, a.ip.data(), 4);
  s->sin_port = htons(a.port);
  return sizeof(sockaddr_in);
}

bool is_unspecified(const IpPort& a) {
  size_t n = a.v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i)
    if (a.ip[i]) return false;
  return true;
}

}  // namespace

struct Connection;
struct Endpoint;

// ---------------------------------------------------------------------------------------------
// Stream state

struct Stream::State {
  Connection* conn = nullptr;  // null once the stream or its connection is gone
  ConnectionId conn_id = 0;
  PeerId peer;
  int64_t id = -1;
  bool outbound = false;
  std::string protocol;

  enum class Phase { negotiating, open, done } phase = Phase::negotiating;
  multistream::Reader ms;
  size_t ms_uncredited = 0;  // bytes fed to the negotiation reader, window not yet re-opened
  bool refuse = false;       // over the negotiation limit: dropped when first processed
  bool header_seen = false;
  bool raw = false;  // opened without negotiation
  std::vector<std::string> proposals;
  size_t proposal = 0;
  size_t na_sent = 0;
  SteadyClock::time_point negotiation_deadline;
  std::function<void(Result<StreamPtr>)> open_cb;

  // Read side.
  base::Bytes rbuf;
  bool fin_in = false;
  bool reset_in = false;
  bool quic_closed = false;
  bool end_delivered = false;
  bool paused = false;
  bool delivering = false;
  std::function<void(base::ByteView)> on_data;
  std::function<void(Result<void>)> on_end;

  // Write side: chunks stay until the peer acknowledges them.
  std::deque<base::Bytes> chunks;
  uint64_t chunk_base = 0;  // stream offset of chunks.front()[0]
  uint64_t queued = 0;      // stream offset after the last queued byte
  uint64_t sent = 0;
  uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool write_closed = false;
  bool reset_out = false;
  size_t drain_low = 0;
  std::function<void()> drain_fn;

  size_t buffered() const { return static_cast<size_t>(queued - acked); }
  bool wants_send() const { return !reset_out && (sent < queued || (fin_wanted && !fin_sent)); }
};

// ---------------------------------------------------------------------------------------------
// Endpoint and connection

struct Endpoint {
  Host::Impl* host = nullptr;
  ListenerId id = 0;
  bool listening = false;
  asio::ip::udp::socket sock;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  IpPort bound;
  bool v6 = false;
  bool gso = true;
  std::unordered_map<std::string, ConnectionId> cids;
  size_t users = 0;  // connections using it

  explicit Endpoint(asio::io_context& io) : sock(io) {}
};

// A connection through a circuit relay: a hop (outbound) or stop (inbound) stream on a direct
// connection to the relay carries multistream-select, then Noise, then multistream-select and
// yamux inside Noise.
struct Relayed {
  enum class Stage { circuit, security, noise, muxer, ready } stage = Stage::circuit;
  PeerId relay;
  ConnectionId relay_conn = 0;
  StreamPtr carrier;
  relay::FrameReader frames;  // the relay's hop answer or stop request
  base::Bytes inbox;          // carrier bytes not yet processed
  bool scheduled = false;
  bool carrier_ended = false;
  std::optional<Error> carrier_error;
  multistream::Reader ms;
  bool ms_header = false;
  size_t ms_na = 0;
  std::optional<PeerId> source;  // inbound: the peer the relay announced
  std::optional<NoiseChannel> noise;
  std::optional<yamux::Session> mux;
  CircuitLimit limit;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  bool limit_hit = false;
  asio::steady_timer limit_timer;

  explicit Relayed(asio::io_context& io) : limit_timer(io) {}
};

// A listen address on a relay: the reservation, renewed before it expires.
struct RelayListener {
  ListenerId id = 0;
  PeerId relay;
  Multiaddr relay_addr;  // up to and including /p2p/R
  Multiaddr address;     // relay_addr/p2p-circuit
  ConnectionId conn = 0;
  bool accepted = false;
  uint64_t expire = 0;
  StreamPtr stream;      // reservation request in flight
  asio::steady_timer timer;

  explicit RelayListener(asio::io_context& io) : timer(io) {}
};

struct Connection {
  Host::Impl* host = nullptr;
  Endpoint* ep = nullptr;
  ConnectionId id = 0;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  ConnectionInfo info;
  std::optional<PeerId> expected;
  std::optional<tls::VerifiedPeer> verified;
  std::optional<Error> verify_error;
  enum class Phase { handshaking, established, closing, gone } phase = Phase::handshaking;
  bool handshake_done = false;
  SteadyClock::time_point created = SteadyClock::now();
  SteadyClock::time_point idle_since = SteadyClock::now();
  std::map<int64_t, std::shared_ptr<Stream::State>> streams;
  std::set<int64_t> dirty;
  std::deque<std::shared_ptr<Stream::State>> pending_open;  // waiting for stream credit
  std::vector<std::string> cids;
  std::function<void(Result<ConnectionInfo>)> dial_cb;
  asio::steady_timer timer;
  asio::steady_timer close_timer;
  std::optional<Error> close_cause;
  bool was_established = false;
  size_t negotiating_inbound = 0;
  std::unique_ptr<Relayed> relay;  // set for a relayed connection (no QUIC state then)

  explicit Connection(asio::io_context& io) : timer(io), close_timer(io) {}
  ~Connection() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&ep->local), ep->local_len},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remote_len},
                       nullptr};
  }
};

struct DialAttempt {
  PeerId peer;
  size_t remaining = 0;
  bool done = false;
  std::vector<std::function<void(Result<ConnectionId>)>> waiters;
  std::optional<Error> last_error;
};

struct Handler {
  StreamHandler fn;
  ProtocolFilter filter;
};

// ---------------------------------------------------------------------------------------------

struct Host::Impl {
  Host* self = nullptr;
  asio::io_context& io;
  Ed25519KeyPair key;
  HostConfig config;
  PeerId peer_id;
  PublicKey public_key;
  std::unique_ptr<tls::TlsIdentity> identity;
  HostEvents events;
  std::map<uint64_t, std::function<void(const ConnectionInfo&)>> hooks;
  uint64_t next_hook = 1;
  Gate gate;
  std::map<ListenerId, std::unique_ptr<Endpoint>> endpoints;  // listeners and dial-only sockets
  ListenerId next_endpoint = 1;
  std::map<ConnectionId, std::unique_ptr<Connection>> connections;
  ConnectionId next_connection = 1;
  std::map<std::string, Handler> handlers;
  std::map<PeerId, std::deque<Multiaddr>> address_store;
  std::deque<PeerId> address_order;  // least recently added first
  std::map<PeerId, std::shared_ptr<DialAttempt>> dials;
  std::map<ListenerId, std::set<Multiaddr>> reported;  // concrete listen addresses reported
  std::map<ListenerId, std::unique_ptr<RelayListener>> relay_listeners;
  asio::steady_timer housekeeping;
  std::vector<uint8_t> txbuf;
  bool destroying = false;
  // Expires with the host: work posted to the io_context checks it first, because the context
  // may run it after the host is gone.
  std::shared_ptr<void> alive = std::make_shared<int>(0);

  // Wraps a timer or socket handler: a handler already queued when the host goes away still runs,
  // with no error, so cancelling alone does not keep it off freed state.
  template <class F>
  auto alive_handler(F&& fn) {
    return [w = std::weak_ptr<void>(alive), fn = std::forward<F>(fn)](const asio::error_code& ec) mutable {
      if (!w.expired()) fn(ec);
    };
  }

  template <class F>
  void post_alive(F&& fn) {
    asio::post(io, [w = std::weak_ptr<void>(alive), fn = std::forward<F>(fn)]() mutable {
      if (!w.expired()) fn();
    });
  }

  Impl(asio::io_context& io_, Ed25519KeyPair k, HostConfig c)
      : io(io_), key(std::move(k)), config(c), housekeeping(io_) {
    public_key = key.public_key();
    peer_id = PeerId::from_public_key(public_key);
    txbuf.resize(64 * kMaxPacket);
  }

  ~Impl() {
    destroying = true;
    housekeeping.cancel();
    // Tell peers we are gone rather than leaving them to their idle timeout.
    for (auto& [id, c] : connections) {
      if (c->conn && (c->phase == Connection::Phase::handshaking || c->phase == Connection::Phase::established)) {
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_application_error(&ccerr, 0, nullptr, 0);
        send_close(*c, ccerr);
      }
    }
    for (auto& [id, c] : connections) {
      c->timer.cancel();
      c->close_timer.cancel();
      for (auto& [sid, st] : c->streams) st->conn = nullptr;
      for (auto& st : c->pending_open) st->conn = nullptr;
    }
    // A stream's callbacks often hold the stream itself; with the host gone none can run again,
    // so they are dropped here (after the loop: dropping one may release other streams).
    struct Callbacks {
      std::function<void(base::ByteView)> on_data;
      std::function<void(Result<void>)> on_end;
      std::function<void()> drain_fn;
      std::function<void(Result<StreamPtr>)> open_cb;
    };
    std::vector<Callbacks> dropped;
    for (auto& [id, c] : connections) {
      auto drop = [&](Stream::State& st) {
        dropped.push_back({std::exchange(st.on_data, nullptr), std::exchange(st.on_end, nullptr),
                           std::exchange(st.drain_fn, nullptr), std::exchange(st.open_cb, nullptr)});
      };
      for (auto& [sid, st] : c->streams) drop(*st);
      for (auto& st : c->pending_open) drop(*st);
    }
    relay_listeners.clear();
    connections.clear();
    endpoints.clear();
  }

  // --- helpers -------------------------------------------------------------------------------

  Connection* find(ConnectionId id) {
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second.get();
  }

  size_t established_with(const PeerId& peer) const {
    size_t n = 0;
    for (auto& [id, c] : connections)
      if (c->phase == Connection::Phase::established && c->info.peer == peer) ++n;
    return n;
  }

  size_t count_inbound(Connection::Phase phase) const {
    size_t n = 0;
    for (auto& [id, c] : connections)
      if (c->server && c->phase == phase) ++n;
    return n;
  }

  void start_housekeeping() {
    housekeeping.expires_after(std::chrono::milliseconds(250));
    housekeeping.async_wait(alive_handler([this](const asio::error_code& ec) {
      if (ec || destroying) return;
      run_housekeeping();
      start_housekeeping();
    }));
  }

  void run_housekeeping() {
    auto now = SteadyClock::now();
    std::vector<ConnectionId> ids;
    for (auto& [id, c] : connections) ids.push_back(id);
    for (ConnectionId id : ids) {
      Connection* c = find(id);
      if (!c) continue;
      if (c->phase == Connection::Phase::handshaking && now - c->created > config.setup_timeout) {
        close(*c, err(P2pError::timed_out, "connection set-up"), "set-up timed out");
        continue;
      }
      if (c->phase != Connection::Phase::established) continue;
      if (!c->streams.empty() || !c->pending_open.empty() || holds_reservation(id)) {
        c->idle_since = now;
      } else if (now - c->idle_since > config.connection_idle_timeout) {
        close(*c, err(P2pError::timed_out, "connection idle"), "idle");
        continue;
      }
      // Streams stuck in negotiation.
      std::vector<std::shared_ptr<Stream::State>> late;
      for (auto& [sid, st] : c->streams)
        if (st->phase == Stream::State::Phase::negotiating && now > st->negotiation_deadline) late.push_back(st);
      bool stalled_peer = false;
      for (auto& st : late) {
        fail_stream(*c, st, err(P2pError::timed_out, "protocol negotiation"));
        if (!st->outbound) stalled_peer = true;
      }
      // A peer that leaves its own stream hanging in negotiation loses the connection.
      if (stalled_peer) {
        close(*c, err(P2pError::timed_out, "peer stalled in protocol negotiation"), "negotiation timeout");
        continue;
      }
      if (!late.empty()) flush(*c);
    }
  }

  // --- endpoints -----------------------------------------------------------------------------

  Result<Endpoint*> open_endpoint(const IpPort& where, bool listening) {
    auto ep = std::make_unique<Endpoint>(io);
    ep->host = this;
    ep->listening = listening;
    ep->v6 = where.v6;
    asio::error_code ec;
    ep->sock.open(where.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) return base::unexpected(err(P2pError::io_failure, "socket: " + ec.message()));
    if (where.v6) ep->sock.set_option(asio::ip::v6_only(true), ec);
    ep->sock.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(config.udp_receive_buffer)), ec);
    ep->sock.set_option(asio::socket_base::send_buffer_size(static_cast<int>(config.udp_send_buffer)), ec);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(where, ss);
    if (::bind(ep->sock.native_handle(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
      return base::unexpected(err(P2pError::io_failure, std::string("bind: ") + std::strerror(errno)));
    ep->sock.non_blocking(true, ec);
    ep->local_len = sizeof ep->local;
    getsockname(ep->sock.native_handle(), reinterpret_cast<sockaddr*>(&ep->local), &ep->local_len);
    ep->bound = to_ipport(ep->local);
    ep->id = next_endpoint++;
    Endpoint* raw = ep.get();
    endpoints[ep->id] = std::move(ep);
    arm_read(raw);
    return raw;
  }

  void arm_read(Endpoint* ep) {
    ListenerId id = ep->id;
    ep->sock.async_wait(asio::socket_base::wait_read, alive_handler([this, id](const asio::error_code& ec) {
      if (ec || destroying) return;
      auto it = endpoints.find(id);
      if (it == endpoints.end()) return;
      on_readable(it->second.get());
      it = endpoints.find(id);
      if (it != endpoints.end()) arm_read(it->second.get());
    }));
  }

  void on_readable(Endpoint* ep) {
    static thread_local std::vector<uint8_t> bufs(kRecvBatch * 2048);
    mmsghdr msgs[kRecvBatch];
    iovec iovs[kRecvBatch];
    sockaddr_storage from[kRecvBatch];
    std::set<ConnectionId> touched;
    ListenerId ep_id = ep->id;
    for (int round = 0; round < 16; ++round) {
      for (size_t i = 0; i < kRecvBatch; ++i) {
        iovs[i] = {bufs.data() + i * 2048, 2048};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = recvmmsg(ep->sock.native_handle(), msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (!endpoints.count(ep_id)) break;
        on_packet(ep, base::ByteView(bufs.data() + i * 2048, msgs[i].msg_len), from[i],
                  msgs[i].msg_hdr.msg_namelen, touched);
      }
      if (!endpoints.count(ep_id) || static_cast<size_t>(n) < kRecvBatch) break;
    }
    for (ConnectionId id : touched) {
      Connection* c = find(id);
      if (!c || c->phase == Connection::Phase::gone || c->phase == Connection::Phase::closing) continue;
      after_read(*c);
    }
  }

  void on_packet(Endpoint* ep, base::ByteView pkt, const sockaddr_storage& from, socklen_t fromlen,
                 std::set<ConnectionId>& touched) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen);
    if (rv != 0) return;
    auto it = ep->cids.find(cid_key(vc.dcid, vc.dcidlen));
    Connection* c = nullptr;
    if (it != ep->cids.end()) {
      c = find(it->second);
      if (!c) return;
    } else {
      if (!ep->listening) return;
      c = accept(ep, pkt, from, fromlen);
      if (!c) return;
    }
    if (c->phase == Connection::Phase::closing || c->phase == Connection::Phase::gone) return;
    c->remote = from;
    c->remote_len = fromlen;
    ngtcp2_path path = c->path();
    ngtcp2_pkt_info pi{};
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, pkt.data(), pkt.size(), now_ts());
    if (rv != 0) {
      on_conn_error(*c, rv);
      return;
    }
    touched.insert(c->id);
  }

  // --- connection creation -------------------------------------------------------------------

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn; }

  Result<void> setup_tls(Connection& c) {
    int flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
    int rv = gnutls_init(&c.tls, static_cast<unsigned>(flags));
    if (rv < 0) return base::unexpected(err(P2pError::tls_failure, gnutls_strerror(rv)));
    if ((rv = gnutls_priority_set_direct(c.tls, kPriority, nullptr)) < 0)
      return base::unexpected(err(P2pError::tls_failure, gnutls_strerror(rv)));
    rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
    if (rv != 0) return base::unexpected(err(P2pError::tls_failure, "configure QUIC session"));
    c.ref.get_conn = &Impl::get_conn;
    c.ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.ref);
    if ((rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, identity->credentials())) < 0)
      return base::unexpected(err(P2pError::tls_failure, gnutls_strerror(rv)));
    if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::kAlpn)), 6};
    gnutls_alpn_set_protocols(c.tls, &alpn, 1, c.server ? GNUTLS_ALPN_MANDATORY : 0);
    return {};
  }

  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    s.max_tx_udp_payload_size = config.max_udp_payload;
    s.max_window = config.connection_window;
    s.max_stream_window = config.stream_window;
    s.handshake_timeout = static_cast<ngtcp2_duration>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    s.rand_ctx.native_handle = nullptr;
    // Path MTU discovery up to the configured payload, in steps of at least 20 bytes.
    static const uint16_t probes[] = {1452, 1400, 1350, 1300, 1280};
    size_t first = 0;
    while (first < std::size(probes) && probes[first] > config.max_udp_payload) ++first;
    s.pmtud_probes = probes + first;
    s.pmtud_probeslen = std::size(probes) - first;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = config.stream_window;
    p.initial_max_stream_data_bidi_remote = config.stream_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = config.connection_window;
    p.initial_max_streams_bidi = config.max_streams_bidi;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(config.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    p.active_connection_id_limit = 4;
  }

  static ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); };
    cb.get_new_connection_id = &Impl::cb_new_cid;
    cb.remove_connection_id = &Impl::cb_remove_cid;
    cb.handshake_completed = &Impl::cb_handshake_completed;
    cb.recv_stream_data = &Impl::cb_recv_stream_data;
    cb.stream_open = &Impl::cb_stream_open;
    cb.stream_close = &Impl::cb_stream_close;
    cb.stream_reset = &Impl::cb_stream_reset;
    cb.stream_stop_sending = &Impl::cb_stream_stop_sending;
    cb.acked_stream_data_offset = &Impl::cb_acked;
    cb.extend_max_local_streams_bidi = &Impl::cb_extend_streams;
    return cb;
  }

  void register_cid(Connection& c, const uint8_t* data, size_t len) {
    std::string k = cid_key(data, len);
    c.ep->cids[k] = c.id;
    c.cids.push_back(std::move(k));
  }

  Connection* accept(Endpoint* ep, base::ByteView pkt, const sockaddr_storage& from, socklen_t fromlen) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return nullptr;
    IpPort remote_ip = to_ipport(from);
    if (count_inbound(Connection::Phase::handshaking) >= config.limits.max_pending_incoming) {
      // Refuse at once so that the peer does not wait for its handshake to time out.
      ngtcp2_cid scid;
      scid.datalen = kCidLen;
      fill_random(scid.data, kCidLen);
      uint8_t out[kMaxPacket];
      auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_CONNECTION_REFUSED, nullptr, 0);
      if (n > 0) ::sendto(ep->sock.native_handle(), out, static_cast<size_t>(n), 0,
                          reinterpret_cast<const sockaddr*>(&from), fromlen);
      if (events.incoming_failed)
        events.incoming_failed(Multiaddr::quic(remote_ip), err(P2pError::refused, "too many pending incoming connections"));
      return nullptr;
    }
    auto c = std::make_unique<Connection>(io);
    c->host = this;
    c->ep = ep;
    c->id = next_connection++;
    c->server = true;
    c->remote = from;
    c->remote_len = fromlen;
    c->info.id = c->id;
    c->info.direction = Direction::inbound;
    c->info.remote = Multiaddr::quic(remote_ip);
    c->info.local = Multiaddr::quic(ep->bound);
    if (!setup_tls(*c)) return nullptr;
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    fill_settings(s, p);
    s.token = hd.token;
    s.tokenlen = hd.tokenlen;
    p.original_dcid = hd.dcid;
    p.original_dcid_present = 1;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    fill_random(scid.data, kCidLen);
    ngtcp2_callbacks cb = callbacks(true);
    ngtcp2_path path = c->path();
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0)
      return nullptr;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(config.keep_alive.count()) * NGTCP2_MILLISECONDS);
    register_cid(*c, scid.data, scid.datalen);
    register_cid(*c, hd.dcid.data, hd.dcid.datalen);
    ep->users++;
    Connection* raw = c.get();
    connections[c->id] = std::move(c);
    return raw;
  }

  Endpoint* endpoint_for(bool v6) {
    for (auto& [id, ep] : endpoints)
      if (ep->listening && ep->v6 == v6) return ep.get();
    for (auto& [id, ep] : endpoints)
      if (!ep->listening && ep->v6 == v6) return ep.get();
    IpPort any;
    any.v6 = v6;
    auto ep = open_endpoint(any, false);
    return ep ? *ep : nullptr;
  }

  void dial(const Multiaddr& addr, std::function<void(Result<ConnectionInfo>)> done, std::optional<PeerId> expected) {
    auto fail = [&](Error e) {
      if (events.dial_failed) events.dial_failed(expected, e);
      asio::post(io, [done = std::move(done), e]() { done(base::unexpected(e)); });
    };
    if (is_circuit(addr)) {
      dial_relayed(addr, std::move(done), std::move(expected));
      return;
    }
    if (!expected) expected = addr.peer_id();
    if (!expected) return fail(err(P2pError::bad_value, "dial address has no peer id"));
    if (*expected == peer_id) return fail(err(P2pError::refused, "dial to self"));
    auto qa = addr.quic_address();
    if (!qa) return fail(err(P2pError::unsupported, "not a QUIC address: " + addr.to_string()));
    Endpoint* ep = endpoint_for(qa->v6);
    if (!ep) return fail(err(P2pError::io_failure, "no socket for the address family"));
    auto c = std::make_unique<Connection>(io);
    c->host = this;
    c->ep = ep;
    c->id = next_connection++;
    c->server = false;
    c->remote_len = to_sockaddr(*qa, c->remote);
    c->expected = expected;
    c->info.id = c->id;
    c->info.direction = Direction::outbound;
    c->info.remote = Multiaddr::quic(*qa);
    c->info.local = Multiaddr::quic(ep->bound);
    c->info.peer = *expected;
    c->dial_cb = std::move(done);
    if (auto r = setup_tls(*c); !r) {
      auto cb = std::move(c->dial_cb);
      if (events.dial_failed) events.dial_failed(expected, r.error());
      asio::post(io, [cb = std::move(cb), e = r.error()]() { cb(base::unexpected(e)); });
      return;
    }
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    fill_settings(s, p);
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    fill_random(dcid.data, kCidLen);
    fill_random(scid.data, kCidLen);
    ngtcp2_callbacks cb = callbacks(false);
    ngtcp2_path path = c->path();
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get()) != 0) {
      auto dcb = std::move(c->dial_cb);
      Error e = err(P2pError::io_failure, "QUIC client set-up");
      if (events.dial_failed) events.dial_failed(expected, e);
      asio::post(io, [dcb = std::move(dcb), e]() { dcb(base::unexpected(e)); });
      return;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(config.keep_alive.count()) * NGTCP2_MILLISECONDS);
    register_cid(*c, scid.data, scid.datalen);
    ep->users++;
    Connection* raw = c.get();
    connections[c->id] = std::move(c);
    flush(*raw);
  }

  // --- TLS peer verification -----------------------------------------------------------------

  static int verify_cb(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (!ref) return -1;
    auto* c = static_cast<Connection*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n != 1) {
      c->verify_error = err(P2pError::bad_certificate, n == 0 ? "no certificate" : "more than one certificate");
      return -1;
    }
    auto v = tls::verify_certificate(base::ByteView(certs[0].data, certs[0].size), static_cast<int64_t>(std::time(nullptr)));
    if (!v) {
      c->verify_error = v.error();
      return -1;
    }
    if (c->expected && v->id != *c->expected) {
      c->verify_error = err(P2pError::peer_mismatch, "expected " + c->expected->to_string() + ", got " + v->id.to_string());
      return -1;
    }
    c->verified = std::move(*v);
    return 0;
  }

  // --- ngtcp2 callbacks ----------------------------------------------------------------------

  static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    auto* c = static_cast<Connection*>(user);
    cid->datalen = cidlen;
    fill_random(cid->data, cidlen);
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    c->host->register_cid(*c, cid->data, cid->datalen);
    return 0;
  }

  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = static_cast<Connection*>(user);
    std::string k = cid_key(cid->data, cid->datalen);
    c->ep->cids.erase(k);
    c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), k), c->cids.end());
    return 0;
  }

  static int cb_handshake_completed(ngtcp2_conn*, void* user) {
    static_cast<Connection*>(user)->handshake_done = true;
    return 0;
  }

  static std::shared_ptr<Stream::State> stream_of(Connection* c, int64_t sid) {
    auto it = c->streams.find(sid);
    return it == c->streams.end() ? nullptr : it->second;
  }

  static int cb_stream_open(ngtcp2_conn*, int64_t sid, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (!ngtcp2_is_bidi_stream(sid)) return 0;
    add_inbound_stream(c, sid);
    return 0;
  }

  static void add_inbound_stream(Connection* c, int64_t sid) {
    auto st = std::make_shared<Stream::State>();
    st->conn = c;
    st->conn_id = c->id;
    st->id = sid;
    st->outbound = false;
    st->negotiation_deadline = SteadyClock::now() + c->host->config.negotiation_timeout;
    c->streams[sid] = st;
    if (c->negotiating_inbound >= c->host->config.max_negotiating_streams) st->refuse = true;
    else c->negotiating_inbound++;
    c->dirty.insert(sid);
  }

  static int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                                 size_t len, void* user, void*) {
    auto* c = static_cast<Connection*>(user);
    auto st = stream_of(c, sid);
    if (!st) {
      // Data for a stream we no longer track: give the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    st->rbuf.insert(st->rbuf.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_in = true;
    c->dirty.insert(sid);
    return 0;
  }

  static int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, void* user, void*) {
    auto* c = static_cast<Connection*>(user);
    auto st = stream_of(c, sid);
    if (!st) return 0;
    st->quic_closed = true;
    if (!st->fin_in) st->reset_in = true;
    (void)flags;
    c->dirty.insert(sid);
    return 0;
  }

  static int cb_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user, void*) {
    auto* c = static_cast<Connection*>(user);
    if (auto st = stream_of(c, sid)) {
      st->reset_in = true;
      c->dirty.insert(sid);
    }
    return 0;
  }

  static int cb_stream_stop_sending(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
    auto* c = static_cast<Connection*>(user);
    if (auto st = stream_of(c, sid)) {
      st->write_closed = true;
      st->reset_out = true;
      c->dirty.insert(sid);
    }
    return 0;
  }

  static int cb_acked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*) {
    auto* c = static_cast<Connection*>(user);
    auto st = stream_of(c, sid);
    if (!st) return 0;
    st->acked = std::max(st->acked, offset + len);
    while (!st->chunks.empty() && st->chunk_base + st->chunks.front().size() <= st->acked) {
      st->chunk_base += st->chunks.front().size();
      st->chunks.pop_front();
    }
    if (st->drain_fn) c->dirty.insert(sid);
    return 0;
  }

  static int cb_extend_streams(ngtcp2_conn*, uint64_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (!c->pending_open.empty()) c->dirty.insert(-1);
    return 0;
  }

  // --- after a batch of packets ----------------------------------------------------------------

  void after_read(Connection& c) {
    if (c.handshake_done && c.phase == Connection::Phase::handshaking) on_secured(c);
    if (c.phase == Connection::Phase::established) process_streams(c);
    if (find(c.id) && c.phase != Connection::Phase::closing && c.phase != Connection::Phase::gone) flush(c);
  }

  void on_secured(Connection& c) {
    if (!c.relay) {
      if (!c.verified) {
        close(c, err(P2pError::bad_certificate, "peer certificate not verified"), "no verified certificate");
        return;
      }
      c.info.peer = c.verified->id;
    }
    if (c.server) {
      if (count_inbound(Connection::Phase::established) >= config.limits.max_established_incoming) {
        close(c, err(P2pError::refused, "too many established incoming connections"), "connection limit");
        return;
      }
    }
    if (established_with(c.info.peer) >= config.limits.max_established_per_peer) {
      close(c, err(P2pError::refused, "too many connections with the peer"), "connection limit");
      return;
    }
    if (gate) {
      GateVerdict v = gate(c.info);
      if (!find(c.id)) return;
      if (!v.allow) {
        close(c, err(P2pError::refused, v.reason), v.reason);
        return;
      }
    }
    c.phase = Connection::Phase::established;
    c.was_established = true;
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
    if (events.connection_established) events.connection_established(info, established_with(info.peer));
    if (!find(id)) return;
    // Streams the peer opened before we finished our side are dealt with now.
    for (auto& [sid, st] : find(id)->streams) find(id)->dirty.insert(sid);
  }

  void process_streams(Connection& c) {
    ConnectionId id = c.id;
    if (c.relay) relay_pull(c);
    for (int guard = 0; guard < 4 && !c.dirty.empty(); ++guard) {
      std::set<int64_t> dirty;
      dirty.swap(c.dirty);
      for (int64_t sid : dirty) {
        if (!find(id) || c.phase != Connection::Phase::established) return;
        if (sid == -1) {
          open_pending(c);
          continue;
        }
        auto st = stream_of(&c, sid);
        if (st) process_stream(c, st);
      }
    }
  }

  void give_credit(Connection& c, int64_t sid, size_t n) {
    if (n == 0 || !c.conn) return;
    ngtcp2_conn_extend_max_stream_offset(c.conn, sid, n);
    ngtcp2_conn_extend_max_offset(c.conn, n);
  }

  void process_stream(Connection& c, const std::shared_ptr<Stream::State>& st) {
    using Phase = Stream::State::Phase;
    if (st->refuse) {
      st->refuse = false;
      st->outbound = true;  // not counted among the inbound negotiations
      violation(c, st, err(P2pError::refused, "too many streams in protocol negotiation"));
      return;
    }
    if (st->phase == Phase::negotiating) {
      if (!st->rbuf.empty()) {
        st->ms_uncredited += st->rbuf.size();
        st->ms.feed(st->rbuf);
        st->rbuf.clear();
      }
      negotiate(c, st);
      if (!find(st->conn_id) || !st->conn) return;
      if (st->phase == Phase::negotiating && st->ms_uncredited > st->ms.buffered()) {
        // Negotiation messages consumed so far re-open the window.
        give_credit(c, st->id, st->ms_uncredited - st->ms.buffered());
        st->ms_uncredited = st->ms.buffered();
      }
    }
    if (st->phase == Phase::negotiating) {
      if (st->reset_in || st->fin_in || st->quic_closed)
        fail_stream(c, st, err(P2pError::closed, "stream closed during protocol negotiation"));
      return;
    }
    if (st->phase == Phase::open) deliver(c, st);
    if (!find(st->conn_id)) return;
    if (st->drain_fn && st->buffered() <= st->drain_low) {
      auto fn = std::move(st->drain_fn);
      st->drain_fn = nullptr;
      fn();
      if (!find(st->conn_id)) return;
    }
    maybe_forget(c, st);
  }

  void deliver(Connection& c, const std::shared_ptr<Stream::State>& st) {
    if (st->delivering) return;
    st->delivering = true;
    ConnectionId cid = c.id;
    while (st->on_data && !st->paused && !st->rbuf.empty() && st->phase == Stream::State::Phase::open) {
      base::Bytes data;
      data.swap(st->rbuf);
      auto fn = st->on_data;
      fn(data);
      if (!find(cid)) return;
      if (st->conn) {
        give_credit(c, st->id, data.size());
      } else if (c.conn) {
        ngtcp2_conn_extend_max_offset(c.conn, data.size());
      }
    }
    st->delivering = false;
    if (st->end_delivered || !st->on_end || st->paused) return;
    if (st->reset_in && st->rbuf.empty()) {
      end_stream(st, base::unexpected(err(P2pError::closed, "stream reset by the peer")));
    } else if (st->fin_in && st->rbuf.empty()) {
      end_stream(st, {});
    }
  }

  void end_stream(const std::shared_ptr<Stream::State>& st, Result<void> r) {
    if (st->end_delivered) return;
    st->end_delivered = true;
    auto fn = std::move(st->on_end);
    st->on_end = nullptr;
    st->on_data = nullptr;
    if (fn) fn(std::move(r));
  }

  // Drops a stream from the table once both directions are finished.
  void maybe_forget(Connection& c, const std::shared_ptr<Stream::State>& st) {
    bool read_done = st->end_delivered || (st->phase == Stream::State::Phase::done);
    bool write_done = st->reset_out || (st->fin_sent && st->acked >= st->queued) || st->quic_closed;
    if (st->quic_closed && read_done) {
      c.streams.erase(st->id);
      st->conn = nullptr;
    } else if (read_done && write_done && st->quic_closed) {
      c.streams.erase(st->id);
      st->conn = nullptr;
    }
  }

  void queue_bytes(const std::shared_ptr<Stream::State>& st, base::Bytes bytes) {
    if (bytes.empty()) return;
    st->queued += bytes.size();
    st->chunks.push_back(std::move(bytes));
  }

  void negotiate(Connection& c, const std::shared_ptr<Stream::State>& st) {
    std::string msg;
    for (;;) {
      auto status = st->ms.next(msg);
      if (status == multistream::Reader::Status::need_more) return;
      if (status == multistream::Reader::Status::invalid) {
        violation(c, st, err(P2pError::bad_value, "malformed multistream message"));
        return;
      }
      if (!st->header_seen) {
        if (msg != multistream::kProtocolId) {
          violation(c, st, err(P2pError::unsupported, "peer does not speak multistream-select 1.0"));
          return;
        }
        st->header_seen = true;
        if (!st->outbound) queue_bytes(st, multistream::encode_message(multistream::kProtocolId));
        continue;
      }
      if (st->outbound) {
        if (msg == st->proposals[st->proposal]) {
          st->protocol = msg;
          become_open(c, st);
          return;
        }
        if (msg != multistream::kNa) {
          fail_stream(c, st, err(P2pError::bad_value, "unexpected negotiation answer"));
          return;
        }
        if (++st->proposal >= st->proposals.size()) {
          fail_stream(c, st, err(P2pError::unsupported, "peer supports none of the protocols"));
          return;
        }
        queue_bytes(st, multistream::encode_message(st->proposals[st->proposal]));
        continue;
      }
      // Inbound: a proposal.
      auto h = handlers.find(msg);
      if (h != handlers.end() && (!h->second.filter || h->second.filter(c.info))) {
        queue_bytes(st, multistream::encode_message(msg));
        st->protocol = msg;
        become_open(c, st);
        return;
      }
      if (events.protocol_refused) {
        events.protocol_refused(c.info, msg);
        if (!find(st->conn_id) || !st->conn) return;
      }
      if (++st->na_sent > kMaxProposals) {
        violation(c, st, err(P2pError::refused, "too many protocol proposals"));
        return;
      }
      queue_bytes(st, multistream::encode_message(multistream::kNa));
    }
  }

  void become_open(Connection& c, const std::shared_ptr<Stream::State>& st) {
    st->phase = Stream::State::Phase::open;
    st->peer = c.info.peer;
    if (!st->outbound && c.negotiating_inbound > 0) c.negotiating_inbound--;
    // Bytes after the last negotiation message are application data: they re-open the window
    // when delivered, the negotiation messages now.
    base::Bytes rest = st->ms.take_rest();
    if (st->ms_uncredited > rest.size()) give_credit(c, st->id, st->ms_uncredited - rest.size());
    st->ms_uncredited = 0;
    st->rbuf.insert(st->rbuf.begin(), rest.begin(), rest.end());
    auto stream = std::make_shared<Stream>(st);
    ConnectionId cid = c.id;
    if (st->outbound) {
      auto cb = std::move(st->open_cb);
      st->open_cb = nullptr;
      if (cb) cb(stream);
    } else {
      auto h = handlers.find(st->protocol);
      if (h != handlers.end()) {
        auto fn = h->second.fn;
        fn(stream);
      }
    }
    if (!find(cid) || !st->conn) return;
    c.dirty.insert(st->id);
  }

  void fail_stream(Connection& c, const std::shared_ptr<Stream::State>& st, Error e) {
    if (st->phase == Stream::State::Phase::negotiating && !st->outbound && c.negotiating_inbound > 0)
      c.negotiating_inbound--;
    st->phase = Stream::State::Phase::done;
    if (st->conn && c.conn && !st->quic_closed) ngtcp2_conn_shutdown_stream(c.conn, 0, st->id, 0);
    if (st->conn && c.relay && c.relay->mux && st->id >= 0) c.relay->mux->reset(static_cast<uint32_t>(st->id));
    st->reset_out = true;
    st->write_closed = true;
    c.streams.erase(st->id);
    st->conn = nullptr;
    if (st->open_cb) {
      auto cb = std::move(st->open_cb);
      st->open_cb = nullptr;
      cb(base::unexpected(e));
    }
    end_stream(st, base::unexpected(e));
  }

  // A peer that breaks the negotiation rules loses the stream and its connection.
  void violation(Connection& c, const std::shared_ptr<Stream::State>& st, Error e) {
    fail_stream(c, st, e);
    if (find(c.id)) close(c, e, "protocol violation");
  }

  // --- opening streams ------------------------------------------------------------------------

  void open_stream(ConnectionId id, std::vector<std::string> protocols, std::function<void(Result<StreamPtr>)> done,
                   bool raw = false) {
    Connection* c = find(id);
    if (!c || c->phase != Connection::Phase::established) {
      asio::post(io, [done = std::move(done)]() { done(base::unexpected(err(P2pError::closed, "no such connection"))); });
      return;
    }
    for (auto& p : protocols) {
      if (p.empty() || p.size() >= multistream::kMaxMessage || p.find('\n') != std::string::npos) {
        asio::post(io, [done = std::move(done)]() { done(base::unexpected(err(P2pError::bad_value, "protocol name"))); });
        return;
      }
    }
    if (protocols.empty() && !raw) {
      asio::post(io, [done = std::move(done)]() { done(base::unexpected(err(P2pError::bad_value, "no protocol"))); });
      return;
    }
    auto st = std::make_shared<Stream::State>();
    st->conn = c;
    st->conn_id = id;
    st->peer = c->info.peer;
    st->outbound = true;
    st->proposals = std::move(protocols);
    st->raw = raw;
    st->open_cb = std::move(done);
    st->negotiation_deadline = SteadyClock::now() + config.negotiation_timeout;
    c->pending_open.push_back(st);
    open_pending(*c);
    flush(*c);
  }

  void open_pending(Connection& c) {
    while (!c.pending_open.empty()) {
      auto st = c.pending_open.front();
      int64_t sid = -1;
      int rv = 0;
      if (c.relay) {
        auto y = c.relay->mux->open_stream();
        if (y) sid = *y;
        else rv = -1;
      } else {
        rv = ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
      }
      c.pending_open.pop_front();
      if (rv != 0) {
        st->conn = nullptr;
        auto cb = std::move(st->open_cb);
        if (cb) cb(base::unexpected(err(P2pError::io_failure, "cannot open a stream")));
        continue;
      }
      st->id = sid;
      st->negotiation_deadline = SteadyClock::now() + config.negotiation_timeout;
      c.streams[sid] = st;
      if (st->raw) {
        become_open(c, st);
        continue;
      }
      base::Bytes hello;
      multistream::append_message(hello, multistream::kProtocolId);
      multistream::append_message(hello, st->proposals[0]);
      queue_bytes(st, std::move(hello));
    }
  }

  // --- sending ------------------------------------------------------------------------------

  struct Batch {
    size_t count = 0;
    size_t seg = 0;
    size_t len = 0;
  };

  void send_batch(Connection& c, const uint8_t* data, Batch& b) {
    if (b.count == 0) return;
    Endpoint* ep = c.ep;
    if (b.count > 1 && ep->gso) {
      iovec iov{const_cast<uint8_t*>(data), b.len};
      msghdr mh{};
      mh.msg_name = &c.remote;
      mh.msg_namelen = c.remote_len;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
      mh.msg_control = ctrl;
      mh.msg_controllen = sizeof ctrl;
      cmsghdr* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(b.seg);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      ssize_t n = ::sendmsg(ep->sock.native_handle(), &mh, 0);
      if (n >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT)) {
        b = {};
        return;
      }
      ep->gso = false;
    }
    for (size_t off = 0; off < b.len; off += b.seg) {
      size_t n = std::min(b.seg, b.len - off);
      ::sendto(ep->sock.native_handle(), data + off, n, 0, reinterpret_cast<const sockaddr*>(&c.remote), c.remote_len);
    }
    b = {};
  }

  // Writes every packet ngtcp2 has for this connection, then re-arms its timer.
  void flush(Connection& c) {
    if (c.relay) {
      relay_flush(c);
      return;
    }
    if (!c.conn || c.phase == Connection::Phase::closing || c.phase == Connection::Phase::gone) return;
    ngtcp2_tstamp ts = now_ts();
    size_t max_pkt = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kMaxPacket);
    size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
    size_t max_pkts = std::max<size_t>(1, std::min<size_t>(quantum / max_pkt, txbuf.size() / kMaxPacket));
    Batch b;
    uint8_t* out = txbuf.data();
    size_t pkts = 0;
    std::vector<int64_t> order;
    for (auto& [sid, st] : c.streams)
      if (st->wants_send()) order.push_back(sid);
    size_t next = 0;
    std::set<int64_t> blocked;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    for (;;) {
      std::shared_ptr<Stream::State> st;
      while (next < order.size()) {
        auto s = stream_of(&c, order[next]);
        if (s && s->wants_send() && !blocked.count(s->id)) {
          st = s;
          break;
        }
        ++next;
      }
      ngtcp2_vec vec[16];
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      int64_t sid = -1;
      if (st) {
        sid = st->id;
        uint64_t off = st->chunk_base;
        for (auto& ch : st->chunks) {
          uint64_t end = off + ch.size();
          if (end > st->sent && nvec < 16) {
            size_t skip = st->sent > off ? static_cast<size_t>(st->sent - off) : 0;
            vec[nvec].base = ch.data() + skip;
            vec[nvec].len = ch.size() - skip;
            ++nvec;
          }
          off = end;
          if (nvec == 16) break;
        }
        bool all = true;
        if (nvec) {
          uint64_t covered = st->sent;
          for (size_t i = 0; i < nvec; ++i) covered += vec[i].len;
          all = covered == st->queued;
        }
        if (st->fin_wanted && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      ngtcp2_pkt_info pi{};
      uint8_t* dest = out + b.len;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, max_pkt, &ndatalen, flags, sid,
                                                 nvec ? vec : nullptr, nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          if (st && ndatalen >= 0) advance_sent(*st, static_cast<uint64_t>(ndatalen), flags);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (st) blocked.insert(st->id);
          continue;
        }
        send_batch(c, out, b);
        on_conn_error(c, static_cast<int>(n));
        return;
      }
      if (st && ndatalen >= 0) advance_sent(*st, static_cast<uint64_t>(ndatalen), flags);
      if (n == 0) break;
      size_t len = static_cast<size_t>(n);
      // Packets of one size go out together (one GSO send); a shorter packet ends the batch, a
      // longer one starts a new batch.
      if (b.count > 0 && len > b.seg) {
        send_batch(c, out, b);
        std::memmove(out, dest, len);
      }
      if (b.count == 0) b.seg = len;
      b.count++;
      b.len += len;
      ++pkts;
      if (len < b.seg || b.count >= 64 || b.len + kMaxPacket > txbuf.size()) send_batch(c, out, b);
      if (pkts >= max_pkts) break;
    }
    send_batch(c, out, b);
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    arm_timer(c);
  }

  void advance_sent(Stream::State& st, uint64_t n, uint32_t flags) {
    st.sent += n;
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st.sent == st.queued) st.fin_sent = true;
  }

  void arm_timer(Connection& c) {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
    if (expiry == UINT64_MAX) {
      c.timer.cancel();
      return;
    }
    ConnectionId id = c.id;
    c.timer.expires_at(ts_to_time(expiry));
    c.timer.async_wait(alive_handler([this, id](const asio::error_code& ec) {
      if (ec || destroying) return;
      Connection* conn = find(id);
      if (!conn || !conn->conn || conn->phase == Connection::Phase::closing || conn->phase == Connection::Phase::gone)
        return;
      int rv = ngtcp2_conn_handle_expiry(conn->conn, now_ts());
      if (rv != 0) {
        on_conn_error(*conn, rv);
        return;
      }
      flush(*conn);
    }));
  }

  // --- closing ------------------------------------------------------------------------------

  void on_conn_error(Connection& c, int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* ce = ngtcp2_conn_get_ccerr(c.conn);
      std::string why = "closed by the peer (code " + std::to_string(ce->error_code);
      if (ce->reasonlen) why += ": " + std::string(reinterpret_cast<const char*>(ce->reason), ce->reasonlen);
      why += ")";
      finish(c, c.verify_error.value_or(err(P2pError::closed, why)), false);
      return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      finish(c, err(P2pError::timed_out, "idle timeout"), false);
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finish(c, err(P2pError::timed_out, "handshake timeout"), false);
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      finish(c, err(P2pError::closed, "dropped"), false);
      return;
    }
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    Error cause = err(P2pError::io_failure, ngtcp2_strerror(rv));
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
      cause = c.verify_error.value_or(err(P2pError::tls_failure, "TLS alert " + std::to_string(ngtcp2_conn_get_tls_alert(c.conn))));
    } else {
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
    }
    send_close(c, ccerr);
    finish(c, cause, true);
  }

  void send_close(Connection& c, const ngtcp2_ccerr& ccerr) {
    if (!c.conn || ngtcp2_conn_in_closing_period(c.conn) || ngtcp2_conn_in_draining_period(c.conn)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    uint8_t buf[kMaxPacket];
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
    if (n > 0)
      ::sendto(c.ep->sock.native_handle(), buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&c.remote),
               c.remote_len);
  }

  // Our own decision to close: application close with a reason text.
  void close(Connection& c, Error cause, const std::string& reason) {
    if (c.phase == Connection::Phase::closing || c.phase == Connection::Phase::gone) return;
    flush(c);
    if (!find(c.id)) return;
    if (c.relay) {
      relay_close(c);
      finish(c, std::move(cause), true);
      return;
    }
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    std::string r = reason.substr(0, 256);
    if (c.handshake_done)
      ngtcp2_ccerr_set_application_error(&ccerr, 0, reinterpret_cast<const uint8_t*>(r.data()), r.size());
    else
      ngtcp2_ccerr_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const uint8_t*>(r.data()),
                                       r.size());
    send_close(c, ccerr);
    finish(c, std::move(cause), true);
  }

  // Ends a connection: reports it, fails its streams and removes it after a short grace period
  // in which its packets are absorbed.
  void finish(Connection& c, Error cause, bool /*sent_close*/) {
    if (c.phase == Connection::Phase::closing || c.phase == Connection::Phase::gone) return;
    bool established = c.phase == Connection::Phase::established;
    c.phase = Connection::Phase::closing;
    c.timer.cancel();
    if (c.relay) c.relay->limit_timer.cancel();
    c.close_cause = cause;
    ConnectionId id = c.id;
    ConnectionInfo info = c.info;
    // Streams.
    auto streams = std::move(c.streams);
    c.streams.clear();
    auto pending = std::move(c.pending_open);
    c.pending_open.clear();
    for (auto& st : pending) streams[-2 - static_cast<int64_t>(streams.size())] = st;
    ngtcp2_duration pto = c.conn ? ngtcp2_conn_get_pto(c.conn) : 100 * NGTCP2_MILLISECONDS;
    auto grace = std::chrono::nanoseconds(std::clamp<uint64_t>(3 * pto, 10 * NGTCP2_MILLISECONDS, 2 * NGTCP2_SECONDS));
    c.close_timer.expires_after(grace);
    c.close_timer.async_wait(alive_handler([this, id](const asio::error_code& ec) {
      if (ec || destroying) return;
      remove(id);
    }));
    for (auto& [sid, st] : streams) {
      st->conn = nullptr;
      st->phase = Stream::State::Phase::done;
      if (st->open_cb) {
        auto cb = std::move(st->open_cb);
        st->open_cb = nullptr;
        cb(base::unexpected(err(P2pError::closed, "connection closed: " + cause.message())));
      }
      end_stream(st, base::unexpected(err(P2pError::closed, "connection closed")));
    }
    if (established) {
      if (events.connection_closed) events.connection_closed(info, cause, established_with(info.peer));
    } else if (!c.server) {
      auto cb = std::move(c.dial_cb);
      c.dial_cb = nullptr;
      if (events.dial_failed) events.dial_failed(c.expected, cause);
      if (cb) cb(base::unexpected(cause));
    } else {
      if (events.incoming_failed) events.incoming_failed(info.remote, cause);
    }
    relay_connection_gone(id, cause);
  }

  void remove(ConnectionId id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection& c = *it->second;
    c.phase = Connection::Phase::gone;
    if (c.ep) {
      for (auto& k : c.cids) {
        auto f = c.ep->cids.find(k);
        if (f != c.ep->cids.end() && f->second == id) c.ep->cids.erase(f);
      }
      c.ep->users--;
    }
    StreamPtr carrier = c.relay ? std::move(c.relay->carrier) : nullptr;
    connections.erase(it);
    if (carrier) carrier->reset();
  }

  // --- listen addresses -----------------------------------------------------------------------

  std::set<Multiaddr> concrete(const Endpoint& ep) const {
    std::set<Multiaddr> out;
    if (!is_unspecified(ep.bound)) {
      out.insert(Multiaddr::quic(ep.bound));
      return out;
    }
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return out;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      IpPort a;
      if (i->ifa_addr->sa_family == AF_INET && !ep.v6) {
        std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      } else if (i->ifa_addr->sa_family == AF_INET6 && ep.v6) {
        a.v6 = true;
        std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        if (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) continue;  // link-local needs a zone
      } else {
        continue;
      }
      a.port = ep.bound.port;
      out.insert(Multiaddr::quic(a));
    }
    freeifaddrs(ifs);
    return out;
  }

  void refresh_interfaces() {
    for (auto& [id, ep] : endpoints) {
      if (!ep->listening) continue;
      std::set<Multiaddr> now = concrete(*ep);
      std::set<Multiaddr>& before = reported[id];
      for (auto& a : before)
        if (!now.count(a) && events.expired_listen_address) events.expired_listen_address(id, a);
      for (auto& a : now)
        if (!before.count(a) && events.new_listen_address) events.new_listen_address(id, a);
      before = now;
    }
  }

  // --- connect through the address store -----------------------------------------------------

  std::optional<ConnectionId> any_connection(const PeerId& peer) const {
    for (auto& [id, c] : connections)
      if (c->phase == Connection::Phase::established && c->info.peer == peer) return id;
    return std::nullopt;
  }

  void connect(const PeerId& peer, DialCondition cond, std::function<void(Result<ConnectionId>)> done) {
    if (cond != DialCondition::always) {
      if (auto id = any_connection(peer)) {
        asio::post(io, [done = std::move(done), id = *id]() { done(id); });
        return;
      }
    }
    auto d = dials.find(peer);
    if (cond == DialCondition::not_dialing && d != dials.end() && !d->second->done) {
      d->second->waiters.push_back(std::move(done));
      return;
    }
    auto addrs = addresses(peer);
    if (addrs.empty()) {
      Error e = err(P2pError::refused, "no known address for " + peer.to_string());
      if (events.dial_failed) events.dial_failed(peer, e);
      asio::post(io, [done = std::move(done), e]() { done(base::unexpected(e)); });
      return;
    }
    if (addrs.size() > config.dial_concurrency) addrs.resize(config.dial_concurrency);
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

  std::vector<Multiaddr> addresses(const PeerId& peer) const {
    auto it = address_store.find(peer);
    if (it == address_store.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  void add_address(const PeerId& peer, const Multiaddr& a) {
    Multiaddr addr = a.without_peer_id();
    if (!addr.quic_address()) {
      auto ca = split_circuit(a);
      if (!ca || (ca->target && *ca->target != peer)) return;
      addr = ca->relay_addr.with(proto::p2p_circuit);
    }
    auto& list = address_store[peer];
    auto f = std::find(list.begin(), list.end(), addr);
    if (f != list.end()) list.erase(f);
    list.push_front(addr);
    while (list.size() > config.addresses_per_peer) list.pop_back();
    address_order.erase(std::remove(address_order.begin(), address_order.end(), peer), address_order.end());
    address_order.push_back(peer);
    while (address_order.size() > config.address_store_peers) {
      address_store.erase(address_order.front());
      address_order.pop_front();
    }
  }

  // --- circuit relay client --------------------------------------------------------------------

  struct CircuitAddress {
    Multiaddr relay_addr;  // up to and including /p2p/R
    PeerId relay;
    std::optional<PeerId> target;
  };

  static bool is_circuit(const Multiaddr& a) {
    for (auto& c : a.components())
      if (c.code == proto::p2p_circuit) return true;
    return false;
  }

  // "<relay QUIC address>/p2p/R/p2p-circuit[/p2p/T]".
  static Result<CircuitAddress> split_circuit(const Multiaddr& a) {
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

  // An established QUIC connection to the peer.
  std::optional<ConnectionId> direct_connection(const PeerId& peer) const {
    for (auto& [id, c] : connections)
      if (c->phase == Connection::Phase::established && !c->relay && c->info.peer == peer) return id;
    return std::nullopt;
  }

  // A direct connection to the relay, dialled when there is none; fn runs later, never inline.
  void with_relay(const Multiaddr& relay_addr, const PeerId& relay, std::function<void(Result<ConnectionId>)> fn) {
    if (auto id = direct_connection(relay)) {
      asio::post(io, [fn = std::move(fn), id = *id]() { fn(id); });
      return;
    }
    dial(relay_addr.without_peer_id(), [fn = std::move(fn)](Result<ConnectionInfo> r) {
      if (!r) fn(base::unexpected(r.error()));
      else fn(r->id);
    }, relay);
  }

  bool holds_reservation(ConnectionId id) const {
    for (auto& [lid, l] : relay_listeners)
      if (l->conn == id) return true;
    return false;
  }

  bool has_reservation_with(const PeerId& relay) const {
    for (auto& [lid, l] : relay_listeners)
      if (l->relay == relay) return true;
    return false;
  }

  static CircuitLimit to_limit(const std::optional<relay::Limit>& l) {
    CircuitLimit out;
    // A zero limit is read as no limit, as relays do.
    if (l && l->duration && *l->duration > 0) out.duration = std::chrono::seconds(*l->duration);
    if (l && l->data && *l->data > 0) out.data = *l->data;
    return out;
  }

  Connection* new_relayed(bool inbound, const PeerId& relay, ConnectionId relay_conn) {
    auto c = std::make_unique<Connection>(io);
    c->host = this;
    c->id = next_connection++;
    c->server = inbound;
    c->info.id = c->id;
    c->info.direction = inbound ? Direction::inbound : Direction::outbound;
    c->info.relayed = true;
    c->relay = std::make_unique<Relayed>(io);
    c->relay->relay = relay;
    c->relay->relay_conn = relay_conn;
    Connection* raw = c.get();
    connections[c->id] = std::move(c);
    return raw;
  }

  void dial_relayed(const Multiaddr& addr, std::function<void(Result<ConnectionInfo>)> done,
                    std::optional<PeerId> expected) {
    auto fail = [&](Error e) {
      if (events.dial_failed) events.dial_failed(expected, e);
      asio::post(io, [done = std::move(done), e]() { done(base::unexpected(e)); });
    };
    auto ca = split_circuit(addr);
    if (!ca) return fail(ca.error());
    if (!expected) expected = ca->target;
    if (!expected) return fail(err(P2pError::bad_value, "relayed dial address has no target peer id"));
    if (*expected == peer_id) return fail(err(P2pError::refused, "dial to self"));
    if (*expected == ca->relay) return fail(err(P2pError::bad_value, "relay and target are the same peer"));
    if (ca->relay == peer_id) return fail(err(P2pError::refused, "we are the relay"));
    Connection* c = new_relayed(false, ca->relay, 0);
    c->expected = expected;
    c->info.peer = *expected;
    c->info.remote = ca->relay_addr.with(proto::p2p_circuit);
    c->dial_cb = std::move(done);
    ConnectionId id = c->id;
    PeerId target = *expected;
    with_relay(ca->relay_addr, ca->relay, [this, id, target](Result<ConnectionId> r) {
      Connection* c = find(id);
      if (!c || c->phase != Connection::Phase::handshaking) return;
      if (!r) {
        finish(*c, err(P2pError::closed, "no connection to the relay: " + r.error().message()), false);
        return;
      }
      c->relay->relay_conn = *r;
      if (Connection* rc = find(*r)) c->info.local = rc->info.local.with(proto::p2p_circuit);
      open_stream(*r, {std::string(relay::kHopProtocol)}, [this, id, target](Result<StreamPtr> s) {
        Connection* c = find(id);
        if (!c || c->phase != Connection::Phase::handshaking) {
          if (s) (*s)->reset();
          return;
        }
        if (!s) {
          finish(*c, err(s.error().kind, "relay hop stream: " + s.error().message()), false);
          return;
        }
        attach_carrier(*c, *s);
        relay::HopMessage m;
        m.type = relay::HopMessage::Type::connect;
        m.peer = relay::Peer{target.bytes(), {}};
        (*s)->write(relay::frame(m.encode()));
      });
    });
  }

  // Inbound circuit: the relay opened a stop stream on its connection to us.
  void on_stop_stream(const StreamPtr& s) {
    Connection* rc = find(s->connection());
    if (!rc || rc->relay || !has_reservation_with(rc->info.peer)) {
      s->reset();
      return;
    }
    if (count_inbound(Connection::Phase::handshaking) >= config.limits.max_pending_incoming) {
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
    for (auto& [lid, l] : relay_listeners)
      if (l->relay == rc->info.peer) address = l->address;
    Connection* c = new_relayed(true, rc->info.peer, rc->id);
    c->info.remote = address;
    c->info.local = address;
    attach_carrier(*c, s);
  }

  void attach_carrier(Connection& c, const StreamPtr& s) {
    c.relay->carrier = s;
    ConnectionId id = c.id;
    s->set_reader(
        [this, id](base::ByteView d) {
          Connection* c = find(id);
          if (!c || c->phase == Connection::Phase::closing || c->phase == Connection::Phase::gone) return;
          c->relay->inbox.insert(c->relay->inbox.end(), d.begin(), d.end());
          schedule_relay(*c);
        },
        [this, id](Result<void> r) {
          Connection* c = find(id);
          if (!c || c->phase == Connection::Phase::closing || c->phase == Connection::Phase::gone) return;
          c->relay->carrier_ended = true;
          if (!r) c->relay->carrier_error = r.error();
          schedule_relay(*c);
        });
  }

  // Carrier bytes are processed from the loop rather than inside the relay connection's reader.
  void schedule_relay(Connection& c) {
    if (c.relay->scheduled) return;
    c.relay->scheduled = true;
    ConnectionId id = c.id;
    post_alive([this, id]() {
      if (destroying) return;
      Connection* c = find(id);
      if (!c) return;
      c->relay->scheduled = false;
      relay_process(*c);
    });
  }

  static bool live(const Connection& c) {
    return c.phase == Connection::Phase::handshaking || c.phase == Connection::Phase::established;
  }

  void relay_fail(Connection& c, Error e) { close(c, std::move(e), "relayed connection failed"); }

  void relay_process(Connection& c) {
    if (!live(c)) return;
    Relayed& r = *c.relay;
    ConnectionId id = c.id;
    base::Bytes in;
    in.swap(r.inbox);
    if (r.stage == Relayed::Stage::circuit && !in.empty()) {
      r.frames.feed(in);
      in.clear();
      base::Bytes msg;
      auto st = r.frames.next(msg);
      if (st == relay::FrameReader::Status::invalid) {
        relay_fail(c, err(P2pError::bad_value, "relay message framing"));
        return;
      }
      if (st == relay::FrameReader::Status::message) {
        if (c.server) on_stop_request(c, msg);
        else on_hop_answer(c, msg);
        if (!find(id) || !live(c)) return;
        if (r.stage != Relayed::Stage::circuit) in = r.frames.take_rest();
      }
    }
    if (!in.empty() && r.stage != Relayed::Stage::circuit) {
      relay_input(c, in);
      if (!find(id) || !live(c)) return;
    }
    if (r.carrier_ended) {
      std::string why = r.carrier_error ? "relay circuit ended: " + r.carrier_error->message() : "relay circuit closed";
      if (c.phase == Connection::Phase::established) close(c, err(P2pError::closed, why), "relay circuit closed");
      else relay_fail(c, err(P2pError::closed, why + " during set-up"));
    }
  }

  void on_hop_answer(Connection& c, const base::Bytes& msg) {
    auto m = granted_answer(msg, "circuit");
    if (!m) return relay_fail(c, m.error());
    c.relay->limit = to_limit(m->limit);
    ConnectionId id = c.id;
    if (events.outbound_circuit_established) {
      events.outbound_circuit_established(c.relay->relay, c.info.peer, c.relay->limit);
      if (!find(id) || !live(c)) return;
    }
    start_upgrade(c);
  }

  void on_stop_request(Connection& c, const base::Bytes& msg) {
    auto answer = [&](relay::Status st) {
      relay::StopMessage a;
      a.type = relay::StopMessage::Type::status;
      a.status = st;
      c.relay->carrier->write(relay::frame(a.encode()));
    };
    auto m = relay::StopMessage::decode(msg);
    std::optional<PeerId> src;
    if (m && m->type == relay::StopMessage::Type::connect && m->peer)
      if (auto p = PeerId::from_bytes(m->peer->id)) src = *p;
    if (!src) {
      answer(m && m->type != relay::StopMessage::Type::connect ? relay::Status::unexpected_message
                                                                : relay::Status::malformed_message);
      return relay_fail(c, err(P2pError::bad_value, "bad stop request from the relay"));
    }
    if (*src == peer_id || *src == c.relay->relay) {
      answer(relay::Status::permission_denied);
      return relay_fail(c, err(P2pError::refused, "stop request names us or the relay"));
    }
    c.relay->source = *src;
    c.relay->limit = to_limit(m->limit);
    answer(relay::Status::ok);
    ConnectionId id = c.id;
    if (events.inbound_circuit_established) {
      events.inbound_circuit_established(c.relay->relay, *src, c.relay->limit);
      if (!find(id) || !live(c)) return;
    }
    start_upgrade(c);
  }

  void start_upgrade(Connection& c) {
    Relayed& r = *c.relay;
    r.stage = Relayed::Stage::security;
    if (r.limit.duration) {
      ConnectionId id = c.id;
      r.limit_timer.expires_after(*r.limit.duration);
      r.limit_timer.async_wait(alive_handler([this, id](const asio::error_code& ec) {
        if (ec || destroying) return;
        if (Connection* c = find(id)) close(*c, err(P2pError::closed, "relay duration limit reached"), "relay limit");
      }));
    }
    if (!c.server) {
      base::Bytes hello;
      multistream::append_message(hello, multistream::kProtocolId);
      multistream::append_message(hello, kNoiseProtocolId);
      send_raw(c, hello);
    }
  }

  // Writes to the relay stream within the circuit's data limit; at the limit the connection is
  // closed and nothing more is sent.
  void send_raw(Connection& c, base::ByteView bytes) {
    Relayed& r = *c.relay;
    if (bytes.empty() || r.limit_hit || !r.carrier) return;
    if (r.limit.data && r.bytes_out + bytes.size() > *r.limit.data) {
      r.limit_hit = true;
      ConnectionId id = c.id;
      post_alive([this, id]() {
        if (Connection* c = find(id)) close(*c, err(P2pError::closed, "relay data limit reached"), "relay limit");
      });
      return;
    }
    r.bytes_out += bytes.size();
    r.carrier->write(bytes);
  }

  void noise_write(Connection& c, base::ByteView plain) {
    Relayed& r = *c.relay;
    if (plain.empty() || !r.noise) return;
    if (!r.noise->write(plain)) return;
    base::Bytes out = r.noise->take_output();
    send_raw(c, out);
  }

  // One multistream-select step over the relay stream (plain or inside Noise). Returns the
  // protocol agreed on, or nothing while negotiation goes on or after a failure (then c is closed).
  std::optional<std::string> relay_negotiate(Connection& c, base::ByteView in, std::string_view want, bool secured) {
    Relayed& r = *c.relay;
    ConnectionId id = c.id;
    auto send = [&](base::ByteView b) {
      if (secured) noise_write(c, b);
      else send_raw(c, b);
    };
    r.ms.feed(in);
    std::string msg;
    for (;;) {
      auto status = r.ms.next(msg);
      if (status == multistream::Reader::Status::need_more) return std::nullopt;
      if (status == multistream::Reader::Status::invalid) {
        relay_fail(c, err(P2pError::bad_value, "malformed multistream message"));
        return std::nullopt;
      }
      if (!r.ms_header) {
        if (msg != multistream::kProtocolId) {
          relay_fail(c, err(P2pError::unsupported, "peer does not speak multistream-select 1.0"));
          return std::nullopt;
        }
        r.ms_header = true;
        if (c.server) send(multistream::encode_message(multistream::kProtocolId));
        continue;
      }
      if (!c.server) {
        if (msg == want) return msg;
        relay_fail(c, err(P2pError::unsupported, "peer refused " + std::string(want)));
        return std::nullopt;
      }
      if (msg == want) {
        send(multistream::encode_message(want));
        return msg;
      }
      if (++r.ms_na > kMaxProposals) {
        relay_fail(c, err(P2pError::refused, "too many protocol proposals"));
        return std::nullopt;
      }
      send(multistream::encode_message(multistream::kNa));
      if (!find(id) || !live(c)) return std::nullopt;
    }
  }

  void relay_input(Connection& c, base::ByteView in) {
    Relayed& r = *c.relay;
    r.bytes_in += in.size();
    if (r.limit.data && r.bytes_in > *r.limit.data) {
      relay_fail(c, err(P2pError::closed, "relay sent beyond its data limit"));
      return;
    }
    relay_stage_input(c, in);
  }

  void relay_stage_input(Connection& c, base::ByteView in) {
    Relayed& r = *c.relay;
    ConnectionId id = c.id;
    if (r.stage == Relayed::Stage::security) {
      auto agreed = relay_negotiate(c, in, kNoiseProtocolId, false);
      if (!agreed) return;
      auto ch = c.server ? NoiseChannel::listener(key) : NoiseChannel::dialer(key, c.expected);
      if (!ch) return relay_fail(c, ch.error());
      r.noise.emplace(std::move(*ch));
      r.stage = Relayed::Stage::noise;
      base::Bytes rest = r.ms.take_rest();
      r.ms = multistream::Reader();
      r.ms_header = false;
      r.ms_na = 0;
      base::Bytes first = r.noise->take_output();
      send_raw(c, first);
      if (!find(id) || !live(c) || rest.empty()) return;
      relay_stage_input(c, rest);
      return;
    }
    if (r.stage == Relayed::Stage::noise || r.stage == Relayed::Stage::muxer || r.stage == Relayed::Stage::ready) {
      bool was_complete = r.noise->handshake_complete();
      if (auto f = r.noise->feed(in); !f) return relay_fail(c, f.error());
      base::Bytes out = r.noise->take_output();
      send_raw(c, out);
      if (!find(id) || !live(c)) return;
      if (!r.noise->handshake_complete()) return;
      if (!was_complete) {
        const PeerId& remote = r.noise->remote_peer();
        if (c.server) {
          if (r.source && remote != *r.source)
            return relay_fail(c, err(P2pError::peer_mismatch, "circuit peer is not the one the relay announced"));
          c.info.peer = remote;
        }
        r.stage = Relayed::Stage::muxer;
        if (!c.server) {
          base::Bytes hello;
          multistream::append_message(hello, multistream::kProtocolId);
          multistream::append_message(hello, yamux::kProtocolId);
          noise_write(c, hello);
        }
      }
      base::Bytes plain = r.noise->take_plaintext();
      secure_input(c, plain);
    }
  }

  void secure_input(Connection& c, base::ByteView plain) {
    Relayed& r = *c.relay;
    ConnectionId id = c.id;
    if (r.stage == Relayed::Stage::muxer) {
      if (plain.empty()) return;
      auto agreed = relay_negotiate(c, plain, yamux::kProtocolId, true);
      if (!agreed) return;
      base::Bytes rest = r.ms.take_rest();
      r.mux.emplace(c.server ? yamux::Session::Role::server : yamux::Session::Role::client, yamux::Config{});
      r.stage = Relayed::Stage::ready;
      on_secured(c);
      if (!find(id) || c.phase != Connection::Phase::established) return;
      mux_input(c, rest);
      return;
    }
    if (r.stage == Relayed::Stage::ready) mux_input(c, plain);
  }

  void mux_input(Connection& c, base::ByteView plain) {
    Relayed& r = *c.relay;
    ConnectionId id = c.id;
    if (!plain.empty()) {
      if (auto f = r.mux->feed(plain); !f) {
        push_mux(c);
        close(c, err(P2pError::bad_value, "yamux: " + f.error().message()), "yamux protocol error");
        return;
      }
    }
    while (auto sid = r.mux->accept()) add_inbound_stream(&c, *sid);
    for (auto& [sid, st] : c.streams) c.dirty.insert(sid);
    process_streams(c);
    if (find(id) && c.phase == Connection::Phase::established) flush(c);
  }

  // Moves received yamux data into the streams that take it now; a stream that is paused or has
  // no reader leaves it in the session, whose window then stays shut.
  void relay_pull(Connection& c) {
    yamux::Session& mux = *c.relay->mux;
    for (auto& [sid, st] : c.streams) {
      if (sid < 0) continue;
      auto y = static_cast<uint32_t>(sid);
      using Phase = Stream::State::Phase;
      bool want = st->phase == Phase::negotiating || (st->phase == Phase::open && st->on_data && !st->paused);
      if (want && !st->fin_in && !st->reset_in) {
        auto rr = mux.read(y);
        if (!rr) {
          st->reset_in = true;
        } else {
          st->rbuf.insert(st->rbuf.end(), rr->data.begin(), rr->data.end());
          if (rr->end) st->fin_in = true;
        }
      }
      if (!st->reset_in && !st->fin_in && mux.was_reset(y)) st->reset_in = true;
      if (st->reset_in || (st->fin_in && (st->fin_sent || st->reset_out))) st->quic_closed = true;
      update_acked(c, *st);
    }
  }

  void update_acked(Connection& c, Stream::State& st) {
    if (st.id < 0) return;
    uint64_t pending = c.relay->mux->pending_send(static_cast<uint32_t>(st.id));
    uint64_t acked = st.sent - std::min<uint64_t>(pending, st.sent);
    if (acked > st.acked) st.acked = acked;
  }

  void push_mux(Connection& c) {
    Relayed& r = *c.relay;
    if (!r.mux || !r.mux->has_output()) return;
    base::Bytes out = r.mux->take_output();
    noise_write(c, out);
  }

  void relay_flush(Connection& c) {
    if (!live(c)) return;
    Relayed& r = *c.relay;
    if (!r.mux) return;
    for (auto& [sid, st] : c.streams) {
      if (sid < 0 || st->reset_out) continue;
      auto y = static_cast<uint32_t>(sid);
      if (st->sent < st->queued) {
        uint64_t off = st->chunk_base;
        for (auto& ch : st->chunks) {
          uint64_t end = off + ch.size();
          if (end > st->sent) {
            size_t skip = st->sent > off ? static_cast<size_t>(st->sent - off) : 0;
            if (!r.mux->write(y, base::ByteView(ch).subspan(skip))) {
              st->reset_out = true;
              st->write_closed = true;
              break;
            }
          }
          off = end;
        }
        st->sent = st->queued;
        st->chunks.clear();
        st->chunk_base = st->queued;
      }
      if (st->fin_wanted && !st->fin_sent && !st->reset_out) {
        (void)r.mux->close(y);
        st->fin_sent = true;
      }
      update_acked(c, *st);
    }
    push_mux(c);
  }

  // Our side of closing a relayed connection: GoAway, then the end of the relay stream.
  void relay_close(Connection& c) {
    Relayed& r = *c.relay;
    if (r.mux && !r.limit_hit) {
      r.mux->go_away();
      push_mux(c);
    }
    if (r.carrier) r.carrier->close_write();
  }

  // --- reservations --------------------------------------------------------------------------

  Result<ListenerId> listen_relay(const Multiaddr& addr) {
    auto ca = BASE_TRY(split_circuit(addr));
    if (ca.target) return base::unexpected(err(P2pError::bad_value, "a relay listen address ends at /p2p-circuit"));
    if (ca.relay == peer_id) return base::unexpected(err(P2pError::refused, "we are the relay"));
    auto l = std::make_unique<RelayListener>(io);
    l->id = next_endpoint++;
    l->relay = ca.relay;
    l->relay_addr = ca.relay_addr;
    l->address = ca.relay_addr.with(proto::p2p_circuit);
    ListenerId id = l->id;
    relay_listeners[id] = std::move(l);
    post_alive([this, id]() {
      if (!destroying) reserve(id);
    });
    return id;
  }

  RelayListener* find_listener(ListenerId id) {
    auto it = relay_listeners.find(id);
    return it == relay_listeners.end() ? nullptr : it->second.get();
  }

  // Sends RESERVE on a fresh hop stream; the first time the relay is dialled when needed, a
  // renewal goes over the connection the reservation lives on.
  void reserve(ListenerId id) {
    RelayListener* l = find_listener(id);
    if (!l) return;
    auto go = [this, id](Result<ConnectionId> r) {
      RelayListener* l = find_listener(id);
      if (!l) return;
      if (!r) return lose_listener(id, err(r.error().kind, "relay connection: " + r.error().message()));
      l->conn = *r;
      open_stream(*r, {std::string(relay::kHopProtocol)}, [this, id](Result<StreamPtr> s) {
        RelayListener* l = find_listener(id);
        if (!l) {
          if (s) (*s)->reset();
          return;
        }
        if (!s) return lose_listener(id, err(s.error().kind, "relay hop stream: " + s.error().message()));
        l->stream = *s;
        auto reader = std::make_shared<relay::FrameReader>();
        (*s)->set_reader(
            [this, id, reader](base::ByteView d) {
              RelayListener* l = find_listener(id);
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
              RelayListener* l = find_listener(id);
              if (!l || !l->stream) return;
              l->stream.reset();
              lose_listener(id, err(P2pError::closed, "relay closed the reservation stream without an answer"));
            });
        relay::HopMessage m;
        m.type = relay::HopMessage::Type::reserve;
        (*s)->write(relay::frame(m.encode()));
        (*s)->close_write();
      });
      l->timer.expires_after(config.setup_timeout);
      l->timer.async_wait(alive_handler([this, id](const asio::error_code& ec) {
        if (ec || destroying) return;
        lose_listener(id, err(P2pError::timed_out, "relay did not answer the reservation"));
      }));
    };
    if (l->conn) {
      Connection* c = find(l->conn);
      if (c && c->phase == Connection::Phase::established) {
        go(l->conn);
        return;
      }
      return lose_listener(id, err(P2pError::closed, "relay connection gone"));
    }
    with_relay(l->relay_addr, l->relay, go);
  }

  void on_reserve_answer(ListenerId id, const base::Bytes& msg) {
    RelayListener* l = find_listener(id);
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
    l->timer.async_wait(alive_handler([this, id](const asio::error_code& ec) {
      if (ec || destroying) return;
      reserve(id);
    }));
    if (events.reservation_accepted) events.reservation_accepted(id, relay, m->reservation->expire);
    if (first && find_listener(id) && events.new_listen_address) events.new_listen_address(id, address);
  }

  void drop_listener(ListenerId id, const Error* cause) {
    auto it = relay_listeners.find(id);
    if (it == relay_listeners.end()) return;
    std::unique_ptr<RelayListener> l = std::move(it->second);
    relay_listeners.erase(it);
    l->timer.cancel();
    if (l->stream) l->stream->reset();
    if (l->accepted && events.expired_listen_address) events.expired_listen_address(id, l->address);
    if (cause && events.listener_closed) events.listener_closed(id, *cause);
  }

  void lose_listener(ListenerId id, Error cause) { drop_listener(id, &cause); }

  void relay_connection_gone(ConnectionId conn, const Error& cause) {
    std::vector<ListenerId> ids;
    for (auto& [lid, l] : relay_listeners)
      if (l->conn == conn) ids.push_back(lid);
    for (ListenerId lid : ids) lose_listener(lid, err(P2pError::closed, "relay connection closed: " + cause.message()));
  }

  void close_connection(ConnectionId id, std::string reason) {
    Connection* c = find(id);
    if (!c) return;
    close(*c, err(P2pError::closed, reason.empty() ? "closed locally" : reason), reason);
  }
};

// ---------------------------------------------------------------------------------------------
// Stream

const std::string& Stream::protocol() const { return s_->protocol; }
ConnectionId Stream::connection() const { return s_->conn_id; }
const PeerId& Stream::peer() const { return s_->peer; }
int64_t Stream::id() const { return s_->id; }
bool Stream::is_open() const { return s_->conn != nullptr && s_->phase == State::Phase::open; }
size_t Stream::buffered() const { return s_->buffered(); }

bool Stream::write(base::ByteView data) {
  if (!s_->conn || s_->write_closed || s_->fin_wanted || s_->reset_out) return false;
  if (data.empty()) return true;
  Connection& c = *s_->conn;
  c.host->queue_bytes(s_, base::Bytes(data.begin(), data.end()));
  c.host->flush(c);
  return true;
}

void Stream::on_drain(size_t low_water, std::function<void()> fn) {
  s_->drain_low = low_water;
  s_->drain_fn = std::move(fn);
  if (s_->conn && s_->buffered() <= low_water) {
    Connection& c = *s_->conn;
    c.dirty.insert(s_->id);
    ConnectionId id = c.id;
    Host::Impl* host = c.host;
    host->post_alive([host, id]() {
      if (auto* conn = host->find(id); conn && conn->phase == Connection::Phase::established) {
        host->process_streams(*conn);
        if (host->find(id)) host->flush(*conn);
      }
    });
  }
}

void Stream::close_write() {
  if (!s_->conn || s_->fin_wanted || s_->reset_out) return;
  s_->fin_wanted = true;
  s_->write_closed = true;
  Connection& c = *s_->conn;
  c.host->flush(c);
}

void Stream::reset(uint64_t code) {
  if (!s_->conn) return;
  Connection& c = *s_->conn;
  if (!s_->quic_closed && c.conn) ngtcp2_conn_shutdown_stream(c.conn, 0, s_->id, code);
  if (c.relay && c.relay->mux && s_->id >= 0) c.relay->mux->reset(static_cast<uint32_t>(s_->id));
  s_->reset_out = true;
  s_->write_closed = true;
  s_->phase = State::Phase::done;
  c.streams.erase(s_->id);
  s_->conn = nullptr;
  s_->on_data = nullptr;
  s_->on_end = nullptr;
  s_->drain_fn = nullptr;
  c.host->flush(c);
}

void Stream::set_reader(std::function<void(base::ByteView)> on_data, std::function<void(Result<void>)> on_end) {
  s_->on_data = std::move(on_data);
  s_->on_end = std::move(on_end);
  if (!s_->conn) {
    if (!s_->end_delivered) {
      s_->end_delivered = true;
      auto fn = std::move(s_->on_end);
      s_->on_end = nullptr;
      if (fn) fn(base::unexpected(err(P2pError::closed, "stream gone")));
    }
    return;
  }
  Connection& c = *s_->conn;
  c.dirty.insert(s_->id);
  ConnectionId id = c.id;
  Host::Impl* host = c.host;
  host->post_alive([host, id]() {
    if (auto* conn = host->find(id); conn && conn->phase == Connection::Phase::established) {
      host->process_streams(*conn);
      if (host->find(id)) host->flush(*conn);
    }
  });
}

void Stream::pause_reading() { s_->paused = true; }

void Stream::resume_reading() {
  if (!s_->paused) return;
  s_->paused = false;
  if (!s_->conn) return;
  Connection& c = *s_->conn;
  c.dirty.insert(s_->id);
  ConnectionId id = c.id;
  Host::Impl* host = c.host;
  host->post_alive([host, id]() {
    if (auto* conn = host->find(id); conn && conn->phase == Connection::Phase::established) {
      host->process_streams(*conn);
      if (host->find(id)) host->flush(*conn);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Host

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }
Host::~Host() = default;

Result<std::unique_ptr<Host>> Host::create(asio::io_context& io, Ed25519KeyPair key, HostConfig config) {
  if (sodium_init() < 0) return base::unexpected(err(P2pError::bad_key, "libsodium unavailable"));
  auto impl = std::make_unique<Impl>(io, std::move(key), config);
  auto id = tls::TlsIdentity::create(impl->key, static_cast<int64_t>(std::time(nullptr)));
  if (!id) return base::unexpected(id.error());
  impl->identity = std::move(*id);
  gnutls_certificate_set_verify_function(impl->identity->credentials(), &Impl::verify_cb);
  // Circuits a relay opens to us, on direct connections to a relay we hold a reservation with.
  Impl* raw = impl.get();
  impl->handlers[std::string(relay::kStopProtocol)] = Handler{
      [raw](StreamPtr s) { raw->on_stop_stream(s); },
      [raw](const ConnectionInfo& info) { return !info.relayed && raw->has_reservation_with(info.peer); }};
  std::unique_ptr<Host> host(new Host(std::move(impl)));
  host->impl_->start_housekeeping();
  return host;
}

const PeerId& Host::peer_id() const { return impl_->peer_id; }
const PublicKey& Host::public_key() const { return impl_->public_key; }
const HostConfig& Host::config() const { return impl_->config; }
asio::io_context& Host::io() { return impl_->io; }
HostEvents& Host::events() { return impl_->events; }
void Host::set_gate(Gate gate) { impl_->gate = std::move(gate); }
uint64_t Host::add_established_hook(std::function<void(const ConnectionInfo&)> fn) {
  uint64_t id = impl_->next_hook++;
  impl_->hooks[id] = std::move(fn);
  return id;
}
void Host::remove_established_hook(uint64_t id) { impl_->hooks.erase(id); }

Result<ListenerId> Host::listen(const Multiaddr& address) {
  if (Impl::is_circuit(address)) return impl_->listen_relay(address);
  auto qa = address.quic_address();
  if (!qa) return base::unexpected(err(P2pError::unsupported, "not a QUIC listen address: " + address.to_string()));
  Endpoint* ep = BASE_TRY(impl_->open_endpoint(*qa, true));
  ListenerId id = ep->id;
  Impl* impl = impl_.get();
  impl->post_alive([impl, id]() {
    if (impl->destroying || !impl->endpoints.count(id)) return;
    Endpoint& e = *impl->endpoints[id];
    auto now = impl->concrete(e);
    impl->reported[id] = now;
    for (auto& a : now)
      if (impl->events.new_listen_address) impl->events.new_listen_address(id, a);
  });
  return id;
}

std::optional<Multiaddr> Host::bound_address(ListenerId id) const {
  auto it = impl_->endpoints.find(id);
  if (it == impl_->endpoints.end() || !it->second->listening) return std::nullopt;
  return Multiaddr::quic(it->second->bound);
}

std::vector<Multiaddr> Host::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (auto& [id, ep] : impl_->endpoints) {
    if (!ep->listening) continue;
    for (auto& a : impl_->concrete(*ep)) out.push_back(a);
  }
  for (auto& [id, l] : impl_->relay_listeners)
    if (l->accepted) out.push_back(l->address);
  return out;
}

void Host::close_listener(ListenerId id) {
  if (impl_->relay_listeners.count(id)) {
    impl_->drop_listener(id, nullptr);
    return;
  }
  auto it = impl_->endpoints.find(id);
  if (it == impl_->endpoints.end() || !it->second->listening) return;
  Endpoint* ep = it->second.get();
  // Connections on this socket go with it.
  std::vector<ConnectionId> ids;
  for (auto& [cid, c] : impl_->connections)
    if (c->ep == ep) ids.push_back(cid);
  for (ConnectionId cid : ids) {
    if (Connection* c = impl_->find(cid)) impl_->close(*c, err(P2pError::closed, "listener closed"), "listener closed");
    impl_->remove(cid);
  }
  for (auto& a : impl_->reported[id])
    if (impl_->events.expired_listen_address) impl_->events.expired_listen_address(id, a);
  impl_->reported.erase(id);
  impl_->endpoints.erase(id);
}

void Host::refresh_interfaces() { impl_->refresh_interfaces(); }

void Host::dial(const Multiaddr& address, std::function<void(Result<ConnectionInfo>)> done, std::optional<PeerId> expected) {
  impl_->dial(address, std::move(done), std::move(expected));
}

void Host::connect(const PeerId& peer, DialCondition condition, std::function<void(Result<ConnectionId>)> done) {
  impl_->connect(peer, condition, std::move(done));
}

void Host::add_address(const PeerId& peer, const Multiaddr& address) { impl_->add_address(peer, address); }
std::vector<Multiaddr> Host::addresses(const PeerId& peer) const { return impl_->addresses(peer); }
void Host::remove_peer_addresses(const PeerId& peer) {
  impl_->address_store.erase(peer);
  auto& o = impl_->address_order;
  o.erase(std::remove(o.begin(), o.end(), peer), o.end());
}

bool Host::is_connected(const PeerId& peer) const { return impl_->any_connection(peer).has_value(); }
bool Host::is_dialing(const PeerId& peer) const {
  auto it = impl_->dials.find(peer);
  return it != impl_->dials.end() && !it->second->done;
}

std::vector<ConnectionInfo> Host::connections() const {
  std::vector<ConnectionInfo> out;
  for (auto& [id, c] : impl_->connections)
    if (c->phase == Connection::Phase::established) out.push_back(c->info);
  return out;
}

std::optional<ConnectionInfo> Host::connection(ConnectionId id) const {
  auto it = impl_->connections.find(id);
  if (it == impl_->connections.end() || it->second->phase != Connection::Phase::established) return std::nullopt;
  return it->second->info;
}

void Host::close_connection(ConnectionId id, std::string reason) { impl_->close_connection(id, std::move(reason)); }

void Host::disconnect(const PeerId& peer) {
  std::vector<ConnectionId> ids;
  for (auto& [id, c] : impl_->connections)
    if (c->info.peer == peer) ids.push_back(id);
  for (ConnectionId id : ids) impl_->close_connection(id, "disconnect");
}

Result<void> Host::handle(const std::string& protocol, StreamHandler handler, ProtocolFilter filter) {
  if (protocol.empty() || protocol.size() >= multistream::kMaxMessage || protocol.find('\n') != std::string::npos)
    return base::unexpected(err(P2pError::bad_value, "protocol name"));
  if (impl_->handlers.count(protocol)) return base::unexpected(err(P2pError::busy, protocol + " already registered"));
  impl_->handlers[protocol] = Handler{std::move(handler), std::move(filter)};
  return {};
}

void Host::unhandle(const std::string& protocol) { impl_->handlers.erase(protocol); }

std::vector<std::string> Host::protocols() const {
  std::vector<std::string> out;
  for (auto& [name, h] : impl_->handlers) out.push_back(name);
  return out;
}

std::vector<std::string> Host::protocols_for(ConnectionId id) const {
  std::vector<std::string> out;
  auto it = impl_->connections.find(id);
  for (auto& [name, h] : impl_->handlers)
    if (!h.filter || (it != impl_->connections.end() && h.filter(it->second->info))) out.push_back(name);
  return out;
}

void Host::open_stream(ConnectionId id, std::vector<std::string> protocols, std::function<void(Result<StreamPtr>)> done) {
  impl_->open_stream(id, std::move(protocols), std::move(done));
}

void Host::open_raw_stream(ConnectionId id, std::function<void(Result<StreamPtr>)> done) {
  impl_->open_stream(id, {}, std::move(done), true);
}

void Host::open_stream(const PeerId& peer, std::vector<std::string> protocols, std::function<void(Result<StreamPtr>)> done) {
  Impl* impl = impl_.get();
  impl->connect(peer, DialCondition::not_dialing,
                [impl, protocols = std::move(protocols), done = std::move(done)](Result<ConnectionId> r) mutable {
                  if (!r) {
                    done(base::unexpected(r.error()));
                    return;
                  }
                  impl->open_stream(*r, std::move(protocols), std::move(done));
                });
}

Result<void> Host::send_datagram(const IpPort& to, base::ByteView payload) {
  Endpoint* ep = impl_->endpoint_for(to.v6);
  if (!ep) return base::unexpected(err(P2pError::io_failure, "no socket for the address family"));
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(to, ss);
  if (::sendto(ep->sock.native_handle(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len) < 0)
    return base::unexpected(err(P2pError::io_failure, std::string("sendto: ") + std::strerror(errno)));
  return {};
}

}  // namespace p2p
