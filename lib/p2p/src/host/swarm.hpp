// The swarm behind the public Host: it owns every connection whatever carries it, applies the
// connection limits and the gate once a connection is secured, reports connection events, runs
// dials under dial conditions through the address store, keeps the protocol handlers and closes
// idle or stalled connections. The QUIC transport and the relay client make connections and
// hand them over.
#pragma once

#include <p2p/host.hpp>

#include "address_store.hpp"
#include "common.hpp"
#include "connection.hpp"
#include "quic_transport.hpp"
#include "relay_client.hpp"
#include "../tls_identity.hpp"

#include <asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace p2p {

struct Host::Impl final : detail::TransportHost {
  struct Handler {
    StreamHandler fn;
    ProtocolFilter filter;
  };

  struct DialAttempt {
    PeerId peer;
    size_t remaining = 0;
    bool done = false;
    std::vector<std::function<void(Result<ConnectionId>)>> waiters;
    std::optional<Error> last_error;
  };

  Impl(asio::io_context& io, Ed25519KeyPair key, HostConfig config, std::unique_ptr<tls::TlsIdentity> identity);
  ~Impl();

  // --- connection table ------------------------------------------------------------------------

  asio::io_context& io() override { return io_; }
  const HostConfig& config() const override { return config_; }
  const detail::Liveness& liveness() const override { return alive_; }
  bool destroying() const override { return destroying_; }
  HostEvents& events() override { return events_; }
  detail::Connection* find(ConnectionId id) override;
  ConnectionId next_connection_id() override { return next_connection_++; }
  ListenerId next_listener_id() override { return next_listener_++; }
  detail::Connection& adopt(std::unique_ptr<detail::Connection> c) override;
  size_t pending_incoming() const override { return pending_incoming_; }
  size_t closing_count() const { return closing_; }
  bool closing_room() const override;
  std::optional<StreamHandler> offered(const std::string& protocol, const ConnectionInfo& info) override;
  void protocol_refused(const ConnectionInfo& info, const std::string& protocol) override;
  void secured(detail::Connection& c) override;
  void ended(detail::ConnectionEnd end, const Error& cause) override;
  void remove(ConnectionId id) override;

  size_t established_with(const PeerId& peer) const;
  size_t count_inbound(detail::Connection::Phase phase) const;
  std::optional<ConnectionId> any_connection(const PeerId& peer) const;
  // An established direct (not relayed) connection to the peer.
  std::optional<ConnectionId> direct_connection(const PeerId& peer) const;
  void close_connection(ConnectionId id, std::string reason);

  // --- dialling --------------------------------------------------------------------------------

  void dial(const Multiaddr& addr, std::function<void(Result<ConnectionInfo>)> done, std::optional<PeerId> expected);
  void connect(const PeerId& peer, DialCondition cond, std::function<void(Result<ConnectionId>)> done);
  void add_address(const PeerId& peer, const Multiaddr& address);

  // --- streams and protocols -------------------------------------------------------------------

  void open_stream(ConnectionId id, std::vector<std::string> protocols, std::function<void(Result<StreamPtr>)> done,
                   bool raw = false);
  // On a connection to the peer, connecting first when needed; with again, a stream whose
  // connection ends before the stream is negotiated is tried once more on another connection.
  void open_stream_to(const PeerId& peer, std::vector<std::string> protocols,
                      std::function<void(Result<StreamPtr>)> done, bool again);

  // --- listeners -------------------------------------------------------------------------------

  Result<ListenerId> listen(const Multiaddr& address);
  void close_listener(ListenerId id);
  std::vector<Multiaddr> listen_addresses() const;

  void start_housekeeping();
  void run_housekeeping();

  asio::io_context& io_;
  Ed25519KeyPair key;
  HostConfig config_;
  PeerId peer_id;
  PublicKey public_key;
  std::unique_ptr<tls::TlsIdentity> identity;
  HostEvents events_;
  std::map<uint64_t, std::function<void(const ConnectionInfo&)>> hooks;
  uint64_t next_hook = 1;
  Gate gate;
  std::map<ConnectionId, std::unique_ptr<detail::Connection>> connections;
  std::map<std::string, Handler> handlers;
  detail::AddressStore address_store;
  std::map<PeerId, std::shared_ptr<DialAttempt>> dials;

 private:
  ConnectionId next_connection_ = 1;
  // Kept as connections change phase, so that no datagram walks the table.
  size_t pending_incoming_ = 0;  // inbound and handshaking
  size_t closing_ = 0;
  ListenerId next_listener_ = 1;  // QUIC and relay listeners, and dial-only sockets
  asio::steady_timer housekeeping_;
  bool destroying_ = false;
  detail::Liveness alive_;

 public:
  detail::QuicTransport quic;
  detail::RelayClient relay;
};

}  // namespace p2p
