// Stand-in for the peer transport's handle: the operations the runtime's shared state and live
// media support call. Failures are TransportError kinds; a full command queue is Busy, a stopped
// driver Stopped, a reply not given in time TimedOut.
#pragma once

#include <korvane/core/deps/identifiers.hpp>

#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::transport {

enum class TransportError : uint8_t {
  Config = 0,
  UnknownPeer = 1,
  InvalidEnvelope = 2,
  Busy = 3,
  Stopped = 4,
  Failed = 5,
  SecuritySetup = 6,
  ListenFailed = 7,
  TimedOut = 8,
  Unsupported = 9,
};

template <class T>
using TransportResult = base::Result<T, TransportError>;

// The path of a live connection; preference LocalNetwork, Direct, Tailnet, Relayed.
enum class PathKind : uint8_t { LocalNetwork = 0, Tailnet = 1, Direct = 2, Relayed = 3 };

struct ConnectionInfo {
  wire::DeviceId device;
  PathKind path = PathKind::LocalNetwork;
};

// One trusted peer the transport may reach: identity key, device and its libp2p peer id text.
struct PeerTableEntry {
  std::array<uint8_t, 32> identity_key{};
  wire::DeviceId device;
  std::string peer_id;
};

struct PeerTable {
  std::vector<PeerTableEntry> entries;
};

// A live stream opened to a peer on a named protocol; its bytes belong to the media service.
struct LiveStream {
  wire::DeviceId peer;
  std::string protocol;
  uint64_t id = 0;
};

class TransportHandle {
 public:
  virtual ~TransportHandle() = default;
  virtual asio::awaitable<TransportResult<std::vector<ConnectionInfo>>> connection_info() = 0;
  virtual asio::awaitable<TransportResult<std::vector<wire::DeviceId>>> connecting_devices() = 0;
  virtual asio::awaitable<TransportResult<void>> replace_peer_table(PeerTable table) = 0;
  virtual asio::awaitable<TransportResult<LiveStream>> open_live(wire::DeviceId peer, std::string protocol) = 0;
};

}  // namespace korvane::transport

namespace korvane::mls {
// Stand-in for the group-messaging worker's handle; the runtime only passes it on.
class MlsWorkerHandle {
 public:
  virtual ~MlsWorkerHandle() = default;
};
}  // namespace korvane::mls
