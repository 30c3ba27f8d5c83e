// The circuit relay v2 client: circuit addresses, dialling through a relay (a hop CONNECT on a
// direct connection to it), accepting the circuits a relay opens (stop CONNECT), and relay
// listeners: a reservation, renewed before it expires, that stands for a listen address. Each
// circuit becomes a relayed connection handed to the swarm.
#pragma once

#include <p2p/host.hpp>

#include "common.hpp"

#include <asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace p2p::detail {

class RelayedConnection;

// "<relay QUIC address>/p2p/R/p2p-circuit[/p2p/T]".
struct CircuitAddress {
  Multiaddr relay_addr;  // up to and including /p2p/R
  PeerId relay;
  std::optional<PeerId> target;
};
bool is_circuit(const Multiaddr& a);
Result<CircuitAddress> split_circuit(const Multiaddr& a);

class RelayClient {
 public:
  explicit RelayClient(Host::Impl& swarm);
  ~RelayClient();

  // Dials the target through the relay; done as for a direct dial.
  void dial(const Multiaddr& address, std::function<void(Result<ConnectionInfo>)> done, std::optional<PeerId> expected);

  // The stop protocol: served on direct connections to a relay we hold a reservation with.
  bool serves_stop_on(const ConnectionInfo& info) const;
  void on_stop_stream(const StreamPtr& s);

  Result<ListenerId> listen(const Multiaddr& address);
  bool is_listener(ListenerId id) const { return listeners_.count(id) != 0; }
  void close_listener(ListenerId id) { drop_listener(id, nullptr); }
  void listen_addresses(std::vector<Multiaddr>& out) const;
  // Whether a reservation lives on this connection (which is then not idle).
  bool holds_reservation(ConnectionId conn) const;
  // A connection ended: reservations on it are lost.
  void connection_gone(ConnectionId conn, const Error& cause);
  // The host goes away: listeners end without reports.
  void clear() { listeners_.clear(); }

 private:
  struct Listener {
    ListenerId id = 0;
    PeerId relay;
    Multiaddr relay_addr;  // up to and including /p2p/R
    Multiaddr address;     // relay_addr/p2p-circuit
    ConnectionId conn = 0;
    bool accepted = false;
    uint64_t expire = 0;
    StreamPtr stream;  // reservation request in flight
    asio::steady_timer timer;

    explicit Listener(asio::io_context& io) : timer(io) {}
  };

  void with_relay(const Multiaddr& relay_addr, const PeerId& relay, std::function<void(Result<ConnectionId>)> fn);
  bool has_reservation_with(const PeerId& relay) const;
  RelayedConnection& new_relayed(bool inbound, const PeerId& relay, ConnectionId relay_conn);
  void on_hop_answer(RelayedConnection& c, const base::Bytes& msg);
  void on_stop_request(RelayedConnection& c, const base::Bytes& msg);
  Listener* find_listener(ListenerId id);
  void reserve(ListenerId id);
  void on_reserve_answer(ListenerId id, const base::Bytes& msg);
  void drop_listener(ListenerId id, const Error* cause);
  void lose_listener(ListenerId id, Error cause) { drop_listener(id, &cause); }

  Host::Impl& swarm_;
  std::map<ListenerId, std::unique_ptr<Listener>> listeners_;
};

}  // namespace p2p::detail
