// QUIC as a transport: the host's UDP endpoints (listeners and dial-only sockets), accepting
// connections from a client's first packet under the pending-connection limit, dialling, the
// concrete listen addresses of each listener, and single datagrams for hole punching.
#pragma once

#include "connection.hpp"
#include "quic_connection.hpp"
#include "udp_endpoint.hpp"

#include <gnutls/gnutls.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace p2p::detail {

class QuicTransport final : public DatagramReceiver {
 public:
  QuicTransport(TransportHost& host, gnutls_certificate_credentials_t cred);
  ~QuicTransport();

  // A listener on the address; its concrete addresses are reported from the loop.
  Result<ListenerId> listen(const IpPort& where);
  bool is_listener(ListenerId id) const;
  std::optional<Multiaddr> bound_address(ListenerId id) const;
  void listen_addresses(std::vector<Multiaddr>& out) const;
  // Closes the listener and the connections on its socket.
  void close_listener(ListenerId id);
  // Reports new and expired concrete listen addresses.
  void refresh_interfaces();

  // Dials the address from a socket of its family; done is called once the connection is
  // established or has failed.
  void dial(const IpPort& to, const PeerId& expected, std::function<void(Result<ConnectionInfo>)> done);
  Result<void> send_datagram(const IpPort& to, base::ByteView payload);
  // Closes every socket (the connections are gone by then).
  void close_all();

  void on_routed(UdpEndpoint& ep, ConnectionId conn, const Datagram& d) override;
  bool on_unrouted(UdpEndpoint& ep, const Datagram& d) override;
  // Datagrams read and discarded on every open endpoint.
  void datagram_counts(uint64_t& read, uint64_t& discarded) const;
  void on_batch_done() override;
  // A failed socket goes with its connections; a listener's end is reported by listener_closed.
  void on_failed(UdpEndpoint& ep, const Error& cause) override;

 private:
  UdpEndpoint* endpoint_for(bool v6);
  Result<UdpEndpoint*> open_endpoint(const IpPort& where, bool listening);
  std::set<Multiaddr> concrete(const UdpEndpoint& ep) const;
  // Closes the connections on the endpoint's socket, reports its addresses expired and drops it.
  void drop_endpoint(ListenerId id, const char* reason);
  std::unique_ptr<QuicConnection> make(bool inbound, UdpEndpoint& ep, const IpPort& remote);
  QuicConnection* find(ConnectionId id) const;
  // Whether new connections come faster than set-up can be afforded for unvalidated ones.
  bool burst(SteadyClock::time_point now);
  void send_retry(UdpEndpoint& ep, const ngtcp2_pkt_hd& hd, const Datagram& d);
  void refuse(UdpEndpoint& ep, const ngtcp2_pkt_hd& hd, const Datagram& d);

  TransportHost& host_;
  gnutls_certificate_credentials_t cred_;
  std::map<ListenerId, std::unique_ptr<UdpEndpoint>> endpoints_;
  std::unordered_map<ConnectionId, QuicConnection*> conns_;  // the swarm owns them
  std::map<ListenerId, std::set<Multiaddr>> reported_;       // concrete listen addresses reported
  std::set<ConnectionId> touched_;                           // read in the current batch
  uint8_t retry_secret_[32];                                 // this host's Retry tokens
  SteadyClock::time_point window_start_{};                   // of the set-up rate window
  size_t window_setups_ = 0;                                 // unvalidated set-ups in it
};

}  // namespace p2p::detail
