// A libp2p node over QUIC v1 (ngtcp2 + GnuTLS): listeners, dials that leave from the listening
// socket, the libp2p TLS handshake, connection limits and a gate, streams negotiated with
// multistream-select, and an address store. As a circuit relay v2 client it also reserves a slot
// on a relay ("<relay>/p2p/R/p2p-circuit"), dials through one ("…/p2p-circuit/p2p/T") and
// accepts circuits the relay opens; such a relayed connection is a relay stream secured with
// Noise and multiplexed with yamux, and behaves like any other connection. Everything runs on one Asio io_context thread;
// callbacks are invoked on that thread and may call back into the host.
#pragma once

#include <p2p/error.hpp>
#include <p2p/keys.hpp>
#include <p2p/multiaddr.hpp>
#include <p2p/peer_id.hpp>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace p2p {

using ConnectionId = uint64_t;
using ListenerId = uint64_t;
using std::chrono::milliseconds;

struct ConnectionLimits {
  size_t max_pending_incoming = 32;
  size_t max_established_incoming = 64;
  size_t max_established_per_peer = 8;
};

struct HostConfig {
  // QUIC.
  milliseconds keep_alive{25'000};
  milliseconds idle_timeout{60'000};
  milliseconds handshake_timeout{5'000};
  uint64_t max_streams_bidi = 256;
  uint64_t stream_window = 10'000'000;
  uint64_t connection_window = 15'000'000;
  size_t max_udp_payload = 1452;
  // Connection pool.
  milliseconds setup_timeout{10'000};          // dial or accept, handshake and gate included
  milliseconds connection_idle_timeout{150'000};  // closed after this long with no stream open
  size_t max_negotiating_streams = 128;        // inbound streams in multistream-select at once
  milliseconds negotiation_timeout{10'000};    // one stream's multistream-select
  size_t dial_concurrency = 8;                 // addresses tried at once for one peer
  ConnectionLimits limits;
  // Address store: peers remembered, addresses per peer.
  size_t address_store_peers = 100;
  size_t addresses_per_peer = 8;
  size_t udp_receive_buffer = 4 << 20;
  size_t udp_send_buffer = 4 << 20;
};

enum class Direction { outbound, inbound };

struct ConnectionInfo {
  ConnectionId id = 0;
  PeerId peer;
  Direction direction = Direction::outbound;
  // QUIC: /ip4|ip6/…/udp/…/quic-v1. Relayed: remote is "<relay address>/p2p/R/p2p-circuit"; local
  // is the relay connection's local address followed by /p2p-circuit for an outbound circuit,
  // the relayed listen address for an inbound one.
  Multiaddr remote;
  Multiaddr local;
  bool relayed = false;
};

// What a relay allows on one circuit (absent: no limit). The connection is closed at the limit.
struct CircuitLimit {
  std::optional<std::chrono::seconds> duration;
  std::optional<uint64_t> data;  // bytes in each direction
};

class Host;

// One bidirectional stream with its negotiated protocol. Shared by the host and the user; once
// the connection is gone every operation fails or does nothing.
class Stream {
 public:
  struct State;
  explicit Stream(std::shared_ptr<State> s) : s_(std::move(s)) {}

  const std::string& protocol() const;
  ConnectionId connection() const;
  const PeerId& peer() const;
  int64_t id() const;

  // Queues bytes (copied) for sending; false when the write side is closed or the stream gone.
  bool write(base::ByteView data);
  // The same for bytes handed over, which are queued as they are.
  bool write(base::Bytes&& data);
  // Bytes queued and not yet acknowledged by the peer.
  size_t buffered() const;
  // Called once buffered() falls to low_water or below.
  void on_drain(size_t low_water, std::function<void()> fn);
  // Sends FIN after the queued bytes.
  void close_write();
  // Abandons both directions (RESET_STREAM and STOP_SENDING).
  void reset(uint64_t code = 0);

  // Received bytes are handed to on_data; on_end follows once, with success at the peer's FIN
  // or an error on reset or connection loss. Bytes that arrived before the reader was set are
  // delivered first. Consumed bytes re-open the peer's flow-control window.
  void set_reader(std::function<void(base::ByteView)> on_data, std::function<void(Result<void>)> on_end);
  // While paused, bytes wait in the stream (bounded by the stream window) and the window stays
  // shut, which slows the sender.
  void pause_reading();
  void resume_reading();

  bool is_open() const;

 private:
  std::shared_ptr<State> s_;
};
using StreamPtr = std::shared_ptr<Stream>;

struct HostEvents {
  std::function<void(const ConnectionInfo&, size_t established_with_peer)> connection_established;
  std::function<void(const ConnectionInfo&, const Error& cause, size_t remaining_with_peer)> connection_closed;
  std::function<void(const std::optional<PeerId>& peer, const Error& cause)> dial_failed;
  std::function<void(const Multiaddr& remote, const Error& cause)> incoming_failed;
  std::function<void(ListenerId, const Multiaddr&)> new_listen_address;
  std::function<void(ListenerId, const Multiaddr&)> expired_listen_address;
  // A peer proposed a protocol we do not offer on its connection and got "na".
  std::function<void(const ConnectionInfo&, const std::string& protocol)> protocol_refused;
  // Relay client. A reservation was accepted (first time and each renewal), the relay set up a
  // circuit we asked for, or accepted one a peer asked for. The circuit's connection is reported
  // by connection_established once secured.
  std::function<void(ListenerId, const PeerId& relay, uint64_t expire_unix)> reservation_accepted;
  std::function<void(const PeerId& relay, const PeerId& target, const CircuitLimit&)> outbound_circuit_established;
  std::function<void(const PeerId& relay, const PeerId& source, const CircuitLimit&)> inbound_circuit_established;
  // A relay listener ended without being closed locally: the reservation was refused, could not
  // be renewed, or its relay connection went away.
  std::function<void(ListenerId, const Error& cause)> listener_closed;
};

// Decides, after the security handshake and before any protocol runs, whether a connection
// with this peer may stay. A refused connection is closed with the reason text.
struct GateVerdict {
  bool allow = true;
  std::string reason;
};
using Gate = std::function<GateVerdict(const ConnectionInfo&)>;

using StreamHandler = std::function<void(StreamPtr)>;
// Whether a protocol is offered on a connection (absent: offered on all).
using ProtocolFilter = std::function<bool(const ConnectionInfo&)>;

enum class DialCondition { always, disconnected, not_dialing };

// What the host holds and has read, for watching it under load.
struct HostCounters {
  size_t connections = 0;        // in the connection table, in any phase
  size_t pending_incoming = 0;   // inbound, still in set-up
  size_t closing = 0;            // ended, absorbing late packets until removed
  uint64_t datagrams_read = 0;
  uint64_t datagrams_discarded = 0;  // read but left no state: unknown, malformed or refused
};

class Host {
 public:
  static Result<std::unique_ptr<Host>> create(asio::io_context& io, Ed25519KeyPair key, HostConfig config = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerId& peer_id() const;
  const PublicKey& public_key() const;
  const HostConfig& config() const;
  asio::io_context& io();
  HostEvents& events();
  // Protocol services (identify and the like) watch new connections here, ahead of events().
  // The returned number removes the hook again.
  uint64_t add_established_hook(std::function<void(const ConnectionInfo&)> fn);
  void remove_established_hook(uint64_t id);
  void set_gate(Gate gate);

  // Listens on /ip4|ip6/<addr>/udp/<port>/quic-v1. IPv6 sockets are IPv6-only, so an IPv4 and
  // an IPv6 listener can share a port.
  // On "<relay address>/p2p/R/p2p-circuit" it reserves a slot on relay R (dialling it when not
  // connected) and renews it before it expires; the address is reported by new_listen_address
  // once the relay accepts, and listener_closed reports the end of the reservation. Peers reach us
  // through circuits the relay opens while the reservation lasts.
  Result<ListenerId> listen(const Multiaddr& address);
  // The address a listener is bound to, with the port the system chose.
  std::optional<Multiaddr> bound_address(ListenerId id) const;
  // Concrete listen addresses: a listener on an unspecified address stands for every address of
  // the host's interfaces of that family.
  std::vector<Multiaddr> listen_addresses() const;
  void close_listener(ListenerId id);
  // Re-reads the interfaces and reports new and expired concrete listen addresses.
  void refresh_interfaces();

  // Dials one address. The peer id comes from expected or else the address's final /p2p
  // component; the certificate must match it. Dials leave from a listening socket of the same
  // address family when there is one.
  // "<relay address>/p2p/R/p2p-circuit[/p2p/T]" dials T through relay R: a direct connection to R
  // (dialled when there is none), a circuit asked for on the hop protocol, then Noise (T's key
  // must match) and yamux over it, all within the set-up time limit.
  void dial(const Multiaddr& address, std::function<void(Result<ConnectionInfo>)> done,
            std::optional<PeerId> expected = std::nullopt);
  // Connects to a peer through the address store, under a dial condition. An existing
  // connection satisfies disconnected and not_dialing: the newest direct one when there are
  // several, a relayed one only when no direct one is established. A dial in progress satisfies
  // not_dialing (the callback then waits for it).
  void connect(const PeerId& peer, DialCondition condition, std::function<void(Result<ConnectionId>)> done);

  // Address store.
  void add_address(const PeerId& peer, const Multiaddr& address);
  std::vector<Multiaddr> addresses(const PeerId& peer) const;
  void remove_peer_addresses(const PeerId& peer);

  bool is_connected(const PeerId& peer) const;
  bool is_dialing(const PeerId& peer) const;
  std::vector<ConnectionInfo> connections() const;
  std::optional<ConnectionInfo> connection(ConnectionId id) const;
  void close_connection(ConnectionId id, std::string reason = {});
  void disconnect(const PeerId& peer);

  // Protocols served on inbound streams; a second registration of a name gives busy.
  Result<void> handle(const std::string& protocol, StreamHandler handler, ProtocolFilter filter = {});
  void unhandle(const std::string& protocol);
  std::vector<std::string> protocols() const;
  std::vector<std::string> protocols_for(ConnectionId id) const;

  // Opens a stream and proposes the protocols in order; the first the peer accepts wins.
  // Fails with unsupported when the peer answers "na" to each.
  void open_stream(ConnectionId id, std::vector<std::string> protocols,
                   std::function<void(Result<StreamPtr>)> done);
  // A stream without multistream-select, for callers that agree on its use by other means.
  void open_raw_stream(ConnectionId id, std::function<void(Result<StreamPtr>)> done);
  // The same on a connection to the peer, connecting first when needed. When that connection
  // ends before the stream is negotiated (the peer's gate closing a connection that our side
  // already counted set up, say), the stream is tried once more on another connection.
  void open_stream(const PeerId& peer, std::vector<std::string> protocols,
                   std::function<void(Result<StreamPtr>)> done);

  // Sends one UDP datagram from the socket that a dial to that address family leaves from (a
  // listening socket when there is one), so that address translators on the way open the same
  // mapping a dial would. Hole punching uses it to let a peer's dial in.
  Result<void> send_datagram(const IpPort& to, base::ByteView payload);

  HostCounters counters() const;

  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace p2p
