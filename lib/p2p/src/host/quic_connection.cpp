// QUIC connection: ngtcp2 + GnuTLS set-up, callbacks, packet writing, timer and closing.
#include "quic_connection.hpp"

#include <asio/post.hpp>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

namespace p2p::detail {

namespace {

constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

SteadyClock::time_point ts_to_time(ngtcp2_tstamp ts) { return SteadyClock::time_point(std::chrono::nanoseconds(ts)); }

void fill_random(uint8_t* p, size_t n) { randombytes_buf(p, n); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  fill_random(cid.data, kCidLen);
  return cid;
}

void advance_sent(Stream::State& st, uint64_t n, uint32_t flags) {
  st.sent += n;
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st.sent == st.queued) st.fin_sent = true;
}

}  // namespace

QuicConnection::QuicConnection(ConnectionHost& h, ConnectionId cid, bool inbound, UdpEndpoint& ep,
                               const IpPort& remote, Forget forget)
    : Connection(h, cid, inbound), ep_(ep), remote_(remote), forget_(std::move(forget)), timer_(h.io()),
      alive_(h.io()) {
  info.remote = Multiaddr::quic(remote);
  // On a socket bound to every address, the local address is the one the routes pick towards
  // the peer, which is the source of what we send it.
  IpPort local = ep.bound();
  if (is_unspecified(local)) {
    if (auto src = route_source(remote)) {
      src->port = local.port;
      local = *src;
    }
  }
  info.local = Multiaddr::quic(local);
}

QuicConnection::~QuicConnection() {
  for (auto& k : cids_) ep_.unroute(k, id);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (forget_) forget_(id);
}

namespace {

ngtcp2_path make_path(const SocketAddress& local, const SocketAddress& remote) {
  auto& l = const_cast<SocketAddress&>(local);
  auto& r = const_cast<SocketAddress&>(remote);
  return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&l.addr), l.len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&r.addr), r.len},
                     nullptr};
}

SocketAddress from_ngtcp2(const ngtcp2_addr& a) {
  SocketAddress s;
  s.len = std::min<socklen_t>(a.addrlen, sizeof s.addr);
  std::memcpy(&s.addr, a.addr, s.len);
  return s;
}

}  // namespace

ngtcp2_path QuicConnection::initial_path() { return make_path(ep_.local(), remote_); }

SocketAddress QuicConnection::current_remote() const {
  if (!conn_) return remote_;
  return from_ngtcp2(ngtcp2_conn_get_path(conn_)->remote);
}

// --- set-up ---------------------------------------------------------------------------------

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

Result<void> QuicConnection::setup_tls(gnutls_certificate_credentials_t cred) {
  int flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&tls_, static_cast<unsigned>(flags));
  if (rv < 0) return base::unexpected(err(P2pError::tls_failure, gnutls_strerror(rv)));
  if ((rv = gnutls_priority_set_direct(tls_, kPriority, nullptr)) < 0)
    return base::unexpected(err(P2pError::tls_failure, gnutls_strerror(rv)));
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
              : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return base::unexpected(err(P2pError::tls_failure, "configure QUIC session"));
  ref_.get_conn = &QuicConnection::get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if ((rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred)) < 0)
    return base::unexpected(err(P2pError::tls_failure, gnutls_strerror(rv)));
  if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::kAlpn)), 6};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, server ? GNUTLS_ALPN_MANDATORY : 0);
  return {};
}

void QuicConnection::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
  const HostConfig& config = host.config();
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

ngtcp2_callbacks QuicConnection::callbacks(bool server) {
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
  cb.get_new_connection_id = &QuicConnection::cb_new_cid;
  cb.remove_connection_id = &QuicConnection::cb_remove_cid;
  cb.handshake_completed = &QuicConnection::cb_handshake_completed;
  cb.recv_stream_data = &QuicConnection::cb_recv_stream_data;
  cb.stream_open = &QuicConnection::cb_stream_open;
  cb.stream_close = &QuicConnection::cb_stream_close;
  cb.stream_reset = &QuicConnection::cb_stream_reset;
  cb.stream_stop_sending = &QuicConnection::cb_stream_stop_sending;
  cb.acked_stream_data_offset = &QuicConnection::cb_acked;
  cb.extend_max_local_streams_bidi = &QuicConnection::cb_extend_streams;
  return cb;
}

void QuicConnection::route(const uint8_t* data, size_t len) {
  std::string k = cid_key(data, len);
  ep_.route(k, id);
  cids_.push_back(std::move(k));
}

Result<void> QuicConnection::start_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid,
                                          gnutls_certificate_credentials_t cred) {
  BASE_TRY(setup_tls(cred));
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  p.original_dcid_present = 1;
  if (odcid) {
    s.token = hd.token;
    s.tokenlen = hd.tokenlen;
    s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    p.original_dcid = *odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
  } else {
    p.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid = random_cid();
  ngtcp2_callbacks cb = callbacks(true);
  ngtcp2_path ph = initial_path();
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ph, hd.version, &cb, &s, &p, nullptr, this) != 0)
    return base::unexpected(err(P2pError::io_failure, "QUIC server set-up"));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(host.config().keep_alive.count()) * NGTCP2_MILLISECONDS);
  route(scid.data, scid.datalen);
  route(hd.dcid.data, hd.dcid.datalen);
  return {};
}

Result<void> QuicConnection::start_client(gnutls_certificate_credentials_t cred) {
  BASE_TRY(setup_tls(cred));
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  ngtcp2_callbacks cb = callbacks(false);
  ngtcp2_path ph = initial_path();
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ph, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this) != 0)
    return base::unexpected(err(P2pError::io_failure, "QUIC client set-up"));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(host.config().keep_alive.count()) * NGTCP2_MILLISECONDS);
  route(scid.data, scid.datalen);
  return {};
}

// --- TLS peer verification -------------------------------------------------------------------

void QuicConnection::install_verifier(gnutls_certificate_credentials_t cred) {
  gnutls_certificate_set_verify_function(cred, &QuicConnection::verify_cb);
}

int QuicConnection::verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  auto* c = static_cast<QuicConnection*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1) {
    c->verify_error_ = err(P2pError::bad_certificate, n == 0 ? "no certificate" : "more than one certificate");
    return -1;
  }
  auto v = tls::verify_certificate(base::ByteView(certs[0].data, certs[0].size), static_cast<int64_t>(std::time(nullptr)));
  if (!v) {
    c->verify_error_ = v.error();
    return -1;
  }
  if (c->expected && v->id != *c->expected) {
    c->verify_error_ =
        err(P2pError::peer_mismatch, "expected " + c->expected->to_string() + ", got " + v->id.to_string());
    return -1;
  }
  c->verified_ = std::move(*v);
  return 0;
}

// --- ngtcp2 callbacks ------------------------------------------------------------------------

int QuicConnection::cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* c = static_cast<QuicConnection*>(user);
  cid->datalen = cidlen;
  fill_random(cid->data, cidlen);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->route(cid->data, cid->datalen);
  return 0;
}

int QuicConnection::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = static_cast<QuicConnection*>(user);
  std::string k = cid_key(cid->data, cid->datalen);
  c->ep_.unroute(k);
  c->cids_.erase(std::remove(c->cids_.begin(), c->cids_.end(), k), c->cids_.end());
  return 0;
}

int QuicConnection::cb_handshake_completed(ngtcp2_conn*, void* user) {
  static_cast<QuicConnection*>(user)->handshake_done_ = true;
  return 0;
}

int QuicConnection::cb_stream_open(ngtcp2_conn*, int64_t sid, void* user) {
  auto* c = static_cast<QuicConnection*>(user);
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  c->add_inbound_stream(sid);
  return 0;
}

int QuicConnection::cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                                        size_t len, void* user, void*) {
  auto* c = static_cast<QuicConnection*>(user);
  auto st = c->stream(sid);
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

int QuicConnection::cb_stream_close(ngtcp2_conn* conn, uint32_t, int64_t sid, uint64_t, void* user, void*) {
  auto* c = static_cast<QuicConnection*>(user);
  // ngtcp2 does not give back the peer's stream credit by itself: each stream the peer opened
  // and that is now closed lets it open one more, or a long-lived connection runs dry.
  bool peer_opened = (sid & 1) == (c->server ? 0 : 1);
  if (ngtcp2_is_bidi_stream(sid) && peer_opened) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  auto st = c->stream(sid);
  if (!st) return 0;
  st->transport_closed = true;
  if (!st->fin_in) st->reset_in = true;
  c->dirty.insert(sid);
  return 0;
}

int QuicConnection::cb_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user, void*) {
  auto* c = static_cast<QuicConnection*>(user);
  if (auto st = c->stream(sid)) {
    st->reset_in = true;
    c->dirty.insert(sid);
  }
  return 0;
}

int QuicConnection::cb_stream_stop_sending(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
  auto* c = static_cast<QuicConnection*>(user);
  if (auto st = c->stream(sid)) {
    st->write_closed = true;
    st->reset_out = true;
    c->dirty.insert(sid);
  }
  return 0;
}

int QuicConnection::cb_acked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*) {
  auto* c = static_cast<QuicConnection*>(user);
  auto st = c->stream(sid);
  if (!st) return 0;
  st->acknowledge(offset + len);
  if (st->drain_fn) c->dirty.insert(sid);
  return 0;
}

int QuicConnection::cb_extend_streams(ngtcp2_conn*, uint64_t, void* user) {
  auto* c = static_cast<QuicConnection*>(user);
  if (!c->pending_open.empty()) c->dirty.insert(-1);
  return 0;
}

// --- reading ---------------------------------------------------------------------------------

bool QuicConnection::read(const Datagram& d) {
  if (!live()) return false;
  // The path the datagram came on, as it is: ngtcp2 decides whether a new remote address is a
  // migration (after it authenticated the packet) and validates it before trusting it.
  ngtcp2_path ph = make_path(d.local, d.from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &ph, &pi, d.data.data(), d.data.size(), now_ts());
  if (rv != 0) {
    if (server && !proven_) return false;  // nothing proven: the caller drops us silently
    on_conn_error(rv);
    return false;
  }
  proven_ = true;
  remote_ = current_remote();
  return true;
}

void QuicConnection::after_read() {
  if (handshake_done_ && phase == Phase::handshaking) on_handshake_done();
  if (phase == Phase::established) process_streams();
  if (host.find(id) == this && live()) flush();
}

void QuicConnection::on_handshake_done() {
  if (!verified_) {
    close(err(P2pError::bad_certificate, "peer certificate not verified"), "no verified certificate");
    return;
  }
  info.peer = verified_->id;
  host.secured(*this);
}

// --- sending ---------------------------------------------------------------------------------

// Writes every packet ngtcp2 has for this connection, then re-arms its timer.
void QuicConnection::flush() {
  if (!conn_ || !live()) return;
  std::vector<uint8_t>& txbuf = ep_.tx_buffer();
  ngtcp2_tstamp ts = now_ts();
  size_t max_pkt = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxPacket);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  size_t max_pkts = std::max<size_t>(1, std::min<size_t>(quantum / max_pkt, txbuf.size() / kMaxPacket));
  struct Batch {
    size_t count = 0;
    size_t seg = 0;
    size_t len = 0;
  } b;
  uint8_t* out = txbuf.data();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  SocketAddress to;  // the path of the packets in the batch
  auto send_batch = [&] {
    if (b.count) ep_.send_segments(out, b.len, b.seg, b.count, to);
    b = {};
  };
  size_t pkts = 0;
  std::vector<int64_t> order;
  for (auto& [sid, st] : streams)
    if (st->wants_send()) order.push_back(sid);
  size_t next = 0;
  std::set<int64_t> blocked;
  for (;;) {
    std::shared_ptr<Stream::State> st;
    while (next < order.size()) {
      auto s = stream(order[next]);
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
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, max_pkt, &ndatalen, flags, sid,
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
      send_batch();
      on_conn_error(static_cast<int>(n));
      return;
    }
    if (st && ndatalen >= 0) advance_sent(*st, static_cast<uint64_t>(ndatalen), flags);
    if (n == 0) break;
    size_t len = static_cast<size_t>(n);
    // Each packet goes where ngtcp2 says: a path being validated gets its probes (within the
    // anti-amplification allowance) while the rest still goes to the validated one.
    SocketAddress pkt_to = from_ngtcp2(ps.path.remote);
    bool same_path = pkt_to.len == to.len && std::memcmp(&pkt_to.addr, &to.addr, to.len) == 0;
    // Packets of one size to one address go out together (one GSO send); a shorter packet
    // ends the batch, a longer one or another address starts a new batch.
    if (b.count > 0 && (len > b.seg || !same_path)) {
      send_batch();
      std::memmove(out, dest, len);
    }
    if (b.count == 0) to = pkt_to;
    if (b.count == 0) b.seg = len;
    b.count++;
    b.len += len;
    ++pkts;
    if (len < b.seg || b.count >= 64 || b.len + kMaxPacket > txbuf.size()) send_batch();
    if (pkts >= max_pkts) break;
  }
  send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

// ngtcp2's expiry moves with nearly every packet. Moving the timer each time costs a cancel, a
// wasted handler run and a re-arm of the reactor's timer descriptor, so a wait already due no
// later than the new expiry is kept: if it fires early, ngtcp2 finds nothing expired and the
// flush after it arms the timer for the real expiry. An expiry that is already due (after every
// send ngtcp2 reports the pacing instant, which on a fast path has passed by the time the send
// returns) is handled from the loop's queue rather than through the timer descriptor.
void QuicConnection::arm_timer() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    stop_timers();
    return;
  }
  if (armed_expiry_ <= expiry) return;
  armed_expiry_ = expiry;
  const uint64_t generation = ++timer_generation_;
  auto on_expiry = alive_.guard([this, generation](const asio::error_code& ec) {
    if (ec || generation != timer_generation_) return;
    armed_expiry_ = UINT64_MAX;
    if (host.destroying() || !conn_ || !live()) return;
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv != 0) {
      on_conn_error(rv);
      return;
    }
    flush();
  });
  if (expiry <= now_ts()) {
    timer_.cancel();
    asio::post(host.io(), [on_expiry = std::move(on_expiry)]() mutable { on_expiry(asio::error_code{}); });
    return;
  }
  timer_.expires_at(ts_to_time(expiry));
  timer_.async_wait(std::move(on_expiry));
}

// --- streams ---------------------------------------------------------------------------------

Connection::Opened QuicConnection::open_transport_stream(int64_t& sid) {
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Opened::blocked;
  return rv == 0 ? Opened::ok : Opened::failed;
}

void QuicConnection::credit(int64_t sid, size_t n) {
  if (n == 0 || !conn_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, sid, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicConnection::credit_connection(size_t n) {
  if (conn_) ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicConnection::abort_stream(Stream::State& st, uint64_t code) {
  if (conn_ && !st.transport_closed) ngtcp2_conn_shutdown_stream(conn_, 0, st.id, code);
}

// --- closing ---------------------------------------------------------------------------------

void QuicConnection::on_conn_error(int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    const ngtcp2_ccerr* ce = ngtcp2_conn_get_ccerr(conn_);
    std::string why = "closed by the peer (code " + std::to_string(ce->error_code);
    if (ce->reasonlen) why += ": " + std::string(reinterpret_cast<const char*>(ce->reason), ce->reasonlen);
    why += ")";
    finish(verify_error_.value_or(err(P2pError::closed, why)));
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(err(P2pError::timed_out, "idle timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(err(P2pError::timed_out, "handshake timeout"));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    finish(err(P2pError::closed, "dropped"));
    return;
  }
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  Error cause = err(P2pError::io_failure, ngtcp2_strerror(rv));
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    cause = verify_error_.value_or(
        err(P2pError::tls_failure, "TLS alert " + std::to_string(ngtcp2_conn_get_tls_alert(conn_))));
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  }
  send_close_frame(ccerr);
  finish(cause);
}

void QuicConnection::send_close_frame(const ngtcp2_ccerr& ccerr) {
  if (!conn_ || ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
  if (n > 0) ep_.send(buf, static_cast<size_t>(n), ps.path.remote.addrlen ? from_ngtcp2(ps.path.remote) : remote_);
}

void QuicConnection::send_close(const std::string& reason) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  std::string r = reason.substr(0, 256);
  if (handshake_done_)
    ngtcp2_ccerr_set_application_error(&ccerr, 0, reinterpret_cast<const uint8_t*>(r.data()), r.size());
  else
    ngtcp2_ccerr_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, reinterpret_cast<const uint8_t*>(r.data()),
                                     r.size());
  send_close_frame(ccerr);
}

void QuicConnection::goodbye() {
  if (!conn_ || !live()) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, 0, nullptr, 0);
  send_close_frame(ccerr);
}

void QuicConnection::stop_timers() {
  armed_expiry_ = UINT64_MAX;
  ++timer_generation_;
  timer_.cancel();
}

SteadyClock::duration QuicConnection::close_grace() const {
  ngtcp2_duration pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 100 * NGTCP2_MILLISECONDS;
  return std::chrono::nanoseconds(std::clamp<uint64_t>(3 * pto, 10 * NGTCP2_MILLISECONDS, 2 * NGTCP2_SECONDS));
}

}  // namespace p2p::detail
