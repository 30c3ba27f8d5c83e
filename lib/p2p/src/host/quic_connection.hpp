// A direct connection: one ngtcp2 connection with its GnuTLS session on a UDP endpoint. It owns
// the libp2p TLS peer check, the ngtcp2 callbacks that feed the streams, packet writing (in
// runs of equal size for GSO), the loss and idle timer, and closing.
#pragma once

#include "connection.hpp"
#include "udp_endpoint.hpp"

#include <p2p/tls.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace p2p::detail {

class QuicConnection final : public Connection {
 public:
  // Called from the destructor so that the owner's index forgets the connection.
  using Forget = std::function<void(ConnectionId)>;

  QuicConnection(ConnectionHost& host, ConnectionId id, bool inbound, UdpEndpoint& ep, const IpPort& remote,
                 Forget forget);
  ~QuicConnection() override;

  // The server side, from a client's first Initial packet (already checked by ngtcp2_accept).
  // odcid is the id the client first chose when it comes back with our Retry token (its
  // address is then validated).
  Result<void> start_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, gnutls_certificate_credentials_t cred);
  // The client side of a dial; the first packets go out at the next flush.
  Result<void> start_client(gnutls_certificate_credentials_t cred);
  // Makes the credentials check the peer's certificate against the libp2p rules and the
  // expected peer of the connection doing the handshake.
  static void install_verifier(gnutls_certificate_credentials_t cred);

  UdpEndpoint& endpoint() const { return ep_; }
  // Feeds one datagram; false when the connection did not take it (closing, or it failed).
  // A server connection whose first datagram fails is not finished but left unproven for the
  // caller to drop without a trace.
  bool read(const Datagram& d);
  // Whether a packet of the peer has been read successfully.
  bool proven() const { return proven_; }
  // After a batch of datagrams: completes set-up, runs the streams and writes the answers.
  void after_read();

  void flush() override;
  void goodbye() override;
  void send_close(const std::string& reason) override;
  void stop_timers() override;
  SteadyClock::duration close_grace() const override;
  Opened open_transport_stream(int64_t& sid) override;
  void credit(int64_t sid, size_t n) override;
  void credit_connection(size_t n) override;
  void abort_stream(Stream::State& st, uint64_t code) override;

 private:
  Result<void> setup_tls(gnutls_certificate_credentials_t cred);
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const;
  // The path the connection was set up on, before any packet was read.
  ngtcp2_path initial_path();
  // Where ngtcp2 currently sends.
  SocketAddress current_remote() const;
  void route(const uint8_t* data, size_t len);
  void on_handshake_done();
  void arm_timer();
  void on_conn_error(int rv);
  void send_close_frame(const ngtcp2_ccerr& ccerr);

  static ngtcp2_callbacks callbacks(bool server);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_cb(gnutls_session_t session);
  static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int cb_handshake_completed(ngtcp2_conn*, void* user);
  static int cb_stream_open(ngtcp2_conn*, int64_t sid, void* user);
  static int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                                 size_t len, void* user, void*);
  static int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, void* user, void*);
  static int cb_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user, void*);
  static int cb_stream_stop_sending(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*);
  static int cb_acked(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*);
  static int cb_extend_streams(ngtcp2_conn*, uint64_t, void* user);

  UdpEndpoint& ep_;
  SocketAddress remote_;
  Forget forget_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::optional<tls::VerifiedPeer> verified_;
  std::optional<Error> verify_error_;
  bool handshake_done_ = false;
  bool proven_ = false;
  std::vector<std::string> cids_;  // routed to us on the endpoint
  asio::steady_timer timer_;
  // The deadline the timer waits for, UINT64_MAX when it waits for none, and a count that tells
  // a cancelled wait's handler from the current one's.
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;
  uint64_t timer_generation_ = 0;
  Liveness alive_;  // last: expires first, before the timer goes
};

}  // namespace p2p::detail
