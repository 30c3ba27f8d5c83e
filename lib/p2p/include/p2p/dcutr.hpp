// Direct connection upgrade through a relay ("/libp2p/dcutr"). Two peers that share a relayed
// connection swap the addresses they are seen at, time a simultaneous open from the round trip
// of the relayed connection, and meet on a direct QUIC connection through their address
// translators: the peer that dialled the relayed connection dials, the other sends random UDP
// packets from its listening socket so that its translator lets that dial in.
#pragma once

#include <p2p/frame.hpp>
#include <p2p/host.hpp>

#include <base/bytes.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace p2p {
class Identify;
}

namespace p2p::dcutr {

constexpr const char* kProtocol = "/libp2p/dcutr";
// Largest message accepted, length prefix excluded.
constexpr size_t kMaxMessage = 4096;
// Addresses of a peer that are punched or dialled at most (the rest are ignored).
constexpr size_t kMaxPeerAddresses = 8;

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The HolePunch protobuf: type (field 1, required) and ObsAddrs (field 2, binary multiaddrs).
enum class MessageType : uint64_t { connect = 100, sync = 300 };

struct Message {
  MessageType type = MessageType::connect;
  std::vector<Multiaddr> addrs;

  base::Bytes encode() const;
  // Refuses a missing or unknown type, bad framing and anything over kMaxMessage. Unknown
  // fields are skipped; addresses that do not decode are dropped, the rest kept in order.
  static Result<Message> decode(base::ByteView in);
};

// uvarint length, then the protobuf.
base::Bytes frame(const Message& m);

// Cuts messages out of a byte stream that arrives in pieces.
class FrameReader {
 public:
  // Appends bytes and returns the messages now complete. A bad length prefix, a length over
  // kMaxMessage or a message that does not decode fails, and the reader stays failed.
  Result<std::vector<Message>> feed(base::ByteView bytes);

 private:
  FrameBuffer frames_{kMaxMessage};
  bool failed_ = false;
};

// An address worth offering or punching: QUIC v1 over a globally reachable IP address (not
// private, shared, loopback, link-local, multicast, documentation or benchmarking), no relay hop.
bool is_public_quic(const Multiaddr& a);
// The connection runs through a relay: its remote or local address has a /p2p-circuit part.
bool is_relayed(const ConnectionInfo& c);

// One attempt of the message exchange, without I/O. The initiator is the peer that received the
// relayed connection: it sends CONNECT with its addresses, measures the time to the answering
// CONNECT, sends SYNC and punches after half that round trip. The responder answers CONNECT with
// its own addresses and dials as soon as SYNC arrives.
class Exchange {
 public:
  enum class Role { initiator, responder };
  using AddressFilter = std::function<bool(const Multiaddr&)>;

  // What the caller does after feeding the exchange.
  struct Step {
    base::Bytes send;                    // bytes to write on the stream
    std::optional<milliseconds> punch;   // initiator: start punching after this delay
    bool dial = false;                   // responder: dial peer_addresses() now
    bool done = false;                   // nothing more is read or written on the stream
  };

  // ours: our candidate addresses; usable: which of the peer's addresses we accept.
  Exchange(Role role, std::vector<Multiaddr> ours, AddressFilter usable = is_public_quic);

  Role role() const { return role_; }
  // Initiator: the opening CONNECT. Fails when we have no address to offer.
  Result<Step> start(TimePoint now);
  // Bytes from the peer. Any message out of order, a malformed one, a peer without a usable
  // address or bytes after the end fail the attempt.
  Result<Step> on_bytes(base::ByteView bytes, TimePoint now);

  // The peer's usable addresses, without /p2p, at most kMaxPeerAddresses.
  const std::vector<Multiaddr>& peer_addresses() const { return peer_; }
  std::optional<milliseconds> rtt() const { return rtt_; }

 private:
  Result<Step> on_message(const Message& m, TimePoint now);

  enum class State { idle, sent_connect, awaiting_sync, finished, failed };
  Role role_;
  State state_ = State::idle;
  std::vector<Multiaddr> ours_;
  AddressFilter usable_;
  std::vector<Multiaddr> peer_;
  TimePoint sent_at_{};
  std::optional<milliseconds> rtt_;
  FrameReader reader_;
};

struct Config {
  // Attempts by the initiator (each with a fresh exchange) before the upgrade counts as failed.
  int max_attempts = 3;
  // From opening the stream until SYNC is sent or received.
  milliseconds exchange_timeout{10'000};
  // How long an attempt waits for the direct connection once punching or dialling started.
  milliseconds punch_timeout{5'000};
  // Random gap between two punching packets, and their size.
  milliseconds min_packet_gap{10};
  milliseconds max_packet_gap{200};
  size_t packet_size = 64;
  // Our addresses to offer; the default is what identify saw us at plus our listen addresses.
  std::function<std::vector<Multiaddr>()> candidates;
  // Which addresses (ours and the peer's) take part.
  Exchange::AddressFilter usable = is_public_quic;
  // Which connections count as relayed: the upgrade runs on them, and they are closed once a
  // direct connection with the same peer is up.
  std::function<bool(const ConnectionInfo&)> relayed = is_relayed;
};

struct Outcome {
  PeerId peer;
  bool success = false;
  std::string reason;  // why it failed
};

// Our candidate addresses: the addresses that peers of non-relayed connections report seeing us
// at (identify), then our listen addresses; filtered, without duplicates.
std::vector<Multiaddr> candidate_addresses(const Host& host, const Identify* identify,
                                           const Exchange::AddressFilter& usable = is_public_quic);

// The hole-punching service of a host: serves "/libp2p/dcutr" on relayed connections and starts
// the upgrade on every relayed connection it receives. Exists only when hole punching is wanted.
// The host (and the identify service, when given) must outlive it; it runs on the host's thread.
class Service {
 public:
  static Result<std::unique_ptr<Service>> create(Host& host, Config config = {}, const Identify* identify = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One event per remote peer and outcome: success once a direct connection is up (the
  // relayed connections of that peer are closed then), failure when the attempts are used up
  // (initiator) or an attempt failed (responder).
  void on_outcome(std::function<void(const Outcome&)> fn) { outcome_ = std::move(fn); }

  // Starts the upgrade as initiator on a connection (done on its own for inbound relayed ones).
  void upgrade(ConnectionId relayed);

  // Sends random packets from the listening socket to the addresses every min..max packet gap
  // until stop_punching(peer) or the duration ends.
  void punch(const PeerId& peer, std::vector<Multiaddr> to, milliseconds duration);
  void stop_punching(const PeerId& peer);

 private:
  struct Attempt;
  Service(Host& host, Config config, const Identify* identify);
  std::vector<Multiaddr> ours() const;
  void on_established(const ConnectionInfo& c);
  void on_stream(StreamPtr s);
  // A new attempt with the peer, registered, with its exchange deadline running.
  std::shared_ptr<Attempt> start_attempt(const PeerId& peer, ConnectionId relayed, Exchange::Role role, int number);
  void begin(const PeerId& peer, ConnectionId relayed, int number);
  void attach(const std::shared_ptr<Attempt>& a, StreamPtr s);
  void apply(const std::shared_ptr<Attempt>& a, const Exchange::Step& step);
  void fail(const std::shared_ptr<Attempt>& a, const std::string& reason);
  void succeed(const PeerId& peer);
  void close_relayed(const PeerId& peer);
  bool has_direct(const PeerId& peer) const;
  void tick(const PeerId& peer);

  Host& host_;
  Config config_;
  const Identify* identify_;
  std::function<void(const Outcome&)> outcome_;
  std::shared_ptr<bool> alive_;
  uint64_t hook_ = 0;
  std::map<PeerId, std::shared_ptr<Attempt>> attempts_;
  struct Punch;
  std::map<PeerId, std::unique_ptr<Punch>> punches_;
};

}  // namespace p2p::dcutr
