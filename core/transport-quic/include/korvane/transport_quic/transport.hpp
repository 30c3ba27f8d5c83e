// The peer transport. One driver task owns the peer-to-peer node and every table of the
// transport; the rest of the system reaches it through TransportHandle, a cheap cloneable value
// that puts a TransportCommand on the driver's bounded queue and, for queries, waits for the
// driver's answer on a one-shot reply slot with a time limit. Nothing waits for queue space: a
// full queue answers Busy at once, a closed one Stopped.
//
// The node runs on the io_context given to start(), which must be run by one thread: the node's
// callbacks and the driver task then never run at the same time, so the driver's tables need no
// lock. Handle operations may be awaited from any executor; awaited on the node's thread, their
// command is taken by the driver as soon as it is queued when the driver waits for commands
// (CommandLane), so such a caller pays no extra trip through the context's queue.
#pragma once

#include <korvane/peer_bodies/account.hpp>
#include <korvane/peer_bodies/envelope.hpp>
#include <korvane/peer_bodies/sign_in.hpp>
#include <korvane/protocol/wire.hpp>
#include <korvane/transport_quic/error.hpp>
#include <korvane/transport_quic/peers.hpp>

#include <async/async.hpp>
#include <base/clock.hpp>
#include <p2p/host.hpp>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <map>
#include <string>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace korvane::transport_quic {

using MessageId = peer_bodies::MessageId;
using p2p::Multiaddr;
using p2p::PeerId;
using Duration = std::chrono::nanoseconds;

template <class T>
using Reply = async::oneshot::Sender<T>;

struct OutboundEnvelope {
  base::Bytes envelope;  // one encoded EnvelopeV1, exactly as it goes on the wire
  std::optional<Multiaddr> address_hint;
  uint64_t now_ms = 0;   // the caller's wall clock; the envelope is checked against it
  Reply<TransportResult<MessageId>> reply;
  DeviceId recipient{};
};

// The remote IP of one direct connection of a trusted device.
struct ConnectionRecord {
  uint64_t connection_id = 0;
  DeviceId device{};
  p2p::IpPort remote_ip;
};

struct RelayConfig {
  std::vector<Multiaddr> addresses;
  PeerId peer;
};

struct ReachabilityFlags {
  bool relay_connected = false;
  bool reachable_via_relay = false;
  bool restrict_paths = false;
};

// The driver's command set.
namespace command {
struct AckInbound { MessageId message_id{}; uint64_t inbound_id = 0; Reply<TransportResult<void>> reply; };
struct RejectInbound { uint64_t inbound_id = 0; };
struct ReplacePeerTable { std::unique_ptr<PeerTables> tables; Reply<TransportResult<void>> reply; };
struct SendEnvelope { std::unique_ptr<OutboundEnvelope> out; };
struct SendLocalEnvelope { std::unique_ptr<OutboundEnvelope> out; };
struct ConnectedDevices { Reply<std::vector<ConnectionRecord>> reply; };
struct ConnectionInfo { Reply<std::vector<std::pair<DeviceId, PathKind>>> reply; };
struct SetDeviceAddresses { std::vector<Multiaddr> addresses; DeviceId device{}; };
struct ListenAddresses { Reply<std::vector<Multiaddr>> reply; };
struct ConnectingDevices { Reply<std::vector<DeviceId>> reply; };
struct EnsureConnected { std::optional<Multiaddr> hint; DeviceId device{}; Reply<TransportResult<void>> reply; };
struct PeerOfDevice { DeviceId device{}; Reply<std::optional<PeerId>> reply; };
struct DeviceOfPeer { PeerId peer; Reply<std::optional<DeviceId>> reply; };
struct ConfigureRelay { std::optional<RelayConfig> relay; };
struct SetNetworkPreference { std::vector<DeviceId> relay_peers; bool relay_allowed = false; };
struct SetNetworkFlag { bool restrict_paths = false; };
struct Reachability { Reply<ReachabilityFlags> reply; };
struct UpdateNetworkPaths { std::vector<PeerId> members; };
struct DialMember { PeerId peer; };
struct IsMemberPeer { PeerId peer; Reply<bool> reply; };
struct IsConnected { PeerId peer; Reply<bool> reply; };
struct ServiceRequest { peer_bodies::AccountRequest request; Reply<TransportResult<peer_bodies::AccountResponse>> reply; };
struct SignInRequest { peer_bodies::SignInRequest request; Reply<TransportResult<peer_bodies::SignInResponse>> reply; };
}  // namespace command

using TransportCommand =
    std::variant<command::AckInbound, command::RejectInbound, command::ReplacePeerTable, command::SendEnvelope,
                 command::SendLocalEnvelope, command::ConnectedDevices, command::ConnectionInfo,
                 command::SetDeviceAddresses, command::ListenAddresses, command::ConnectingDevices,
                 command::EnsureConnected, command::PeerOfDevice, command::DeviceOfPeer, command::ConfigureRelay,
                 command::SetNetworkPreference, command::SetNetworkFlag, command::Reachability,
                 command::UpdateNetworkPaths, command::DialMember, command::IsMemberPeer, command::IsConnected,
                 command::ServiceRequest, command::SignInRequest>;

// Account and sign-in exchanges wait this long, whatever the reply time limit.
inline constexpr Duration kAccountExchangeLimit = std::chrono::seconds(35);
// Account and sign-in exchanges in flight at once.
inline constexpr size_t kMaxAccountExchanges = 8;

inline constexpr size_t kMaxTrustedDevices = 4096;

// The node's named streams as the live-stream operations reach them (see live.hpp). Every
// operation on the node runs on the node's thread; once the node has shut down, nothing is
// registered and every open fails.
class StreamControl {
 public:
  explicit StreamControl(asio::io_context& io) : io_(io) {}
  asio::io_context& io() { return io_; }
  // Node-thread state.
  p2p::Host* node = nullptr;
  std::map<std::string, async::mpsc::Sender<p2p::StreamPtr>> listeners;

 private:
  asio::io_context& io_;
};

// The driver's door for callers on the node's thread. Such a caller has its command queued like
// any other; when the driver is waiting for commands, the caller then hands it what is queued
// right away rather than after a round through the context's queue. The queue is unchanged: the
// commands are taken in their order, a full queue answers Busy and a closed one Stopped.
class CommandLane {
 public:
  explicit CommandLane(asio::io_context& io) : io_(io) {}
  // After a successful enqueue: on the node's thread, the driver takes what is queued now.
  void after_enqueue() {
    if (io_.get_executor().running_in_this_thread() && take_queued) take_queued();
  }
  // Node-thread state: set by the driver while it waits for commands.
  std::function<void()> take_queued;

 private:
  asio::io_context& io_;
};

class TransportHandle {
 public:
  async::watch::Receiver<uint64_t> peers_changed;
  async::watch::Receiver<uint64_t> relay_changed;
  async::watch::Receiver<uint64_t> connections_changed;
  async::mpsc::Sender<TransportCommand> commands;
  Duration reply_timeout{};
  std::shared_ptr<StreamControl> streams;
  std::shared_ptr<CommandLane> lane;  // absent: commands wait for the driver's own turn

  asio::awaitable<TransportResult<std::vector<std::pair<DeviceId, PathKind>>>> connection_info();
  asio::awaitable<TransportResult<std::vector<ConnectionRecord>>> connected_devices();
  asio::awaitable<TransportResult<ReachabilityFlags>> reachability_flags();
  asio::awaitable<TransportResult<void>> ensure_connected(DeviceId device, std::optional<Multiaddr> hint);
  // The recipient's acceptance: the message id it answered with.
  asio::awaitable<TransportResult<MessageId>> send_envelope(base::Bytes envelope, std::optional<Multiaddr> hint,
                                                             uint64_t now_ms, DeviceId recipient);
  asio::awaitable<TransportResult<MessageId>> send_local_envelope(base::Bytes envelope,
                                                                   std::optional<Multiaddr> hint, uint64_t now_ms,
                                                                   DeviceId recipient);
  // At most 4096 devices (else Config); a key that does not match its device gives UnknownPeer.
  // Neither sends anything.
  asio::awaitable<TransportResult<void>> replace_peer_table(std::vector<TrustedDevice> devices);
  asio::awaitable<TransportResult<std::vector<Multiaddr>>> listen_addresses();
  asio::awaitable<TransportResult<std::vector<DeviceId>>> connecting_devices();
  asio::awaitable<TransportResult<bool>> is_member_peer(PeerId peer);
  asio::awaitable<TransportResult<bool>> is_connected(PeerId peer);
  asio::awaitable<TransportResult<std::optional<PeerId>>> peer_of_device(DeviceId device);
  // Exchanges with the account service, which is the configured relay peer.
  asio::awaitable<TransportResult<peer_bodies::AccountResponse>> service_request(peer_bodies::AccountRequest request);
  asio::awaitable<TransportResult<peer_bodies::SignInResponse>> sign_in_request(peer_bodies::SignInRequest request);
  asio::awaitable<TransportResult<std::optional<DeviceId>>> device_of_peer(PeerId peer);

  // Fire-and-forget: success once queued, Busy or Stopped otherwise (the command is dropped).
  TransportResult<void> configure_relay(std::optional<RelayConfig> relay);
  TransportResult<void> set_network_preference(std::vector<DeviceId> relay_peers, bool relay_allowed);
  TransportResult<void> set_network_flag(bool restrict_paths);
  TransportResult<void> set_device_addresses(DeviceId device, std::vector<Multiaddr> addresses);
  TransportResult<void> update_network_paths(std::vector<PeerId> members);
  TransportResult<void> dial_member(PeerId peer);
  TransportResult<void> try_send_command(TransportCommand command);
};

// The kernel's answer to one inbound envelope. Dropping it while still armed refuses the envelope
// (a reject command, lost when the queue is full: the expiry sweep then refuses it).
class InboundAck {
 public:
  InboundAck(Duration time_limit, async::mpsc::Sender<TransportCommand> commands, uint64_t inbound_id,
             MessageId message_id, std::shared_ptr<CommandLane> lane = nullptr)
      : time_limit_(time_limit),
        commands_(std::move(commands)),
        lane_(std::move(lane)),
        inbound_id_(inbound_id),
        message_id_(message_id) {}
  InboundAck(InboundAck&& o) noexcept;
  InboundAck& operator=(InboundAck&&) = delete;
  InboundAck(const InboundAck&) = delete;
  ~InboundAck();

  uint64_t inbound_id() const { return inbound_id_; }
  const MessageId& message_id() const { return message_id_; }
  // How long acknowledge() waits for the driver's answer.
  Duration time_limit() const { return time_limit_; }
  // Accepts the envelope; the sender learns it was delivered.
  asio::awaitable<TransportResult<void>> acknowledge();
  // Refuses it at once (as dropping does).
  TransportResult<void> reject();

 private:
  Duration time_limit_;
  std::optional<async::mpsc::Sender<TransportCommand>> commands_;
  std::shared_ptr<CommandLane> lane_;
  uint64_t inbound_id_;
  MessageId message_id_;
  bool armed_ = true;
};

struct InboundEnvelopeRecord {
  wire::EnvelopeV1 envelope;
  InboundAck ack;
  std::optional<ConnectionRecord> connection;  // absent for relayed connections or without IP
  DeviceId sender_device{};
};

enum class MdnsState : uint8_t { Running = 0, Off = 1, Failed = 2 };

struct TransportConfig {
  std::vector<TrustedDevice> trusted_keys;
  Duration start_timeout = std::chrono::seconds(5);
  Duration request_timeout = std::chrono::seconds(10);
  Multiaddr listen_address;  // "/ip4/0.0.0.0/udp/45817/quic-v1" as the kernel fills it
  size_t command_capacity = 64;
  size_t inbound_capacity = 256;
  bool local_discovery = true;
  const identity::IdentityKeyPair* identity = nullptr;
  // Settings of the node (limits and timers); the request-response time-outs follow request_timeout.
  p2p::HostConfig host;
  // Wall clock for envelope checks, monotonic clock for the tables' instants and back-offs.
  const base::Clock* clock = &base::system_clock();
  // Periods of the driver's relay upkeep and relayed fall-back timers.
  Duration relay_tick = std::chrono::seconds(5);
  Duration dial_tick = std::chrono::seconds(1);
  // The path switch "hole_punching" as the node is built: upgrades of relayed connections.
  bool hole_punching = true;
  // The UDP port local discovery uses (the mDNS port).
  uint16_t mdns_port = 5353;
};

struct DriverState;

struct TransportRuntime {
  Multiaddr listen_address;
  async::mpsc::Receiver<InboundEnvelopeRecord> inbound;
  async::CancelToken cancel;
  async::JoinHandle<void> driver;
  TransportHandle handle;
  MdnsState mdns_state = MdnsState::Off;
  bool ephemeral_port = false;

  // The next inbound envelope; none once the driver has ended and the queue is empty.
  asio::awaitable<std::optional<InboundEnvelopeRecord>> next_inbound();
  // Stops the driver and waits for its end.
  asio::awaitable<void> wait_stopped();
};

// Checks the configuration, builds the node and its tables, listens, spawns the driver on `io`
// and waits (within start_timeout) for the first listen address.
asio::awaitable<TransportResult<TransportRuntime>> start(asio::io_context& io, TransportConfig config);

// The admission rule of an envelope this device sends on "/korvane/envelope/1" and that a
// receiver takes from a peer: a conversation recipient and an allowed route and content pair.
bool envelope_route_allowed(const wire::EnvelopeV1& envelope);

// The wait after a failed relay dial or lost relay listener: 5 s, then doubled up to 300 s.
Duration next_relay_backoff(std::optional<Duration> current);
// The wait between relayed dials of one device: 30 s, then doubled up to 600 s.
Duration next_relayed_dial_backoff(std::optional<Duration> current);
// The refusal text of the connection gate.
inline constexpr std::string_view kGateRefusal = "not a peer this device talks to";

}  // namespace korvane::transport_quic
