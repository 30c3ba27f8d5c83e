// The identify protocol ("/ipfs/id/1.0.0"): on every new connection we ask the peer who it is,
// and we answer the same question with our key, protocols, the address we see the peer at and
// the listen addresses we choose to advertise. No push updates are sent.
#pragma once

#include <p2p/host.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace p2p {

constexpr const char* kIdentifyProtocol = "/ipfs/id/1.0.0";
constexpr size_t kMaxIdentifyMessage = 8192;

// The Identify protobuf message.
struct IdentifyInfo {
  std::optional<PublicKey> public_key;    // field 1
  std::vector<Multiaddr> listen_addrs;    // field 2 (addresses that do not decode are skipped)
  std::vector<std::string> protocols;     // field 3
  std::optional<Multiaddr> observed_addr; // field 4
  std::string protocol_version;           // field 5
  std::string agent_version;              // field 6

  base::Bytes encode() const;
  // Unknown fields are skipped; malformed framing, a bad key or an oversized message fail.
  static Result<IdentifyInfo> decode(base::ByteView in);
};

// The message as it travels on the stream: uvarint length, then the protobuf.
Result<IdentifyInfo> decode_framed(base::ByteView in);

struct IdentifyConfig {
  std::string protocol_version = "ipfs/0.1.0";
  std::string agent_version = "lib_p2p/0.1";
  // When false (the default) no listen address is advertised except the explicit ones below.
  bool advertise_listen_addrs = false;
  std::vector<Multiaddr> advertised;      // e.g. confirmed external or relay addresses
  std::chrono::seconds interval{3600};   // re-identification of connected peers
  size_t cache_size = 100;                // peers whose last answer is kept
  bool feed_address_store = true;         // put peers' QUIC listen addresses in the host's store
};

class Identify {
 public:
  using Observer = std::function<void(const PeerId&, ConnectionId, const IdentifyInfo&)>;

  static Result<std::unique_ptr<Identify>> create(Host& host, IdentifyConfig config = {});
  ~Identify();

  void on_identified(Observer fn) { observer_ = std::move(fn); }
  void set_advertised(std::vector<Multiaddr> addrs) { config_.advertised = std::move(addrs); }
  // The last answer of a peer, while it is in the cache.
  std::optional<IdentifyInfo> info(const PeerId& peer) const;
  // The answer we give on a connection.
  IdentifyInfo answer_for(const ConnectionInfo& conn) const;

 private:
  Identify(Host& host, IdentifyConfig config);
  void ask(ConnectionId id);
  void schedule();

  Host& host_;
  IdentifyConfig config_;
  Observer observer_;
  std::shared_ptr<bool> alive_;
  std::map<PeerId, IdentifyInfo> cache_;
  std::vector<PeerId> cache_order_;
  uint64_t hook_ = 0;
  struct TimerBox;
  std::unique_ptr<TimerBox> timer_;
};

}  // namespace p2p
