// One UDP socket of the host: bound for a listener or for dials only. It reads datagrams in
// batches, routes each by its destination connection id to the connection that owns the id (or
// hands it on as unrouted, a new connection's first packet on a listener), and sends single
// datagrams or runs of equal-sized ones with UDP GSO where the system has it.
#pragma once

#include <p2p/host.hpp>

#include "common.hpp"

#include <asio/ip/udp.hpp>

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace p2p::detail {

constexpr size_t kCidLen = 18;     // connection ids we issue
constexpr size_t kMaxPacket = 1500;

IpPort to_ipport(const sockaddr_storage& ss);
socklen_t to_sockaddr(const IpPort& a, sockaddr_storage& ss);
bool is_unspecified(const IpPort& a);
// The source address the system's routes pick for datagrams to `remote` (port 0), when it has a
// route there.
std::optional<IpPort> route_source(const IpPort& remote);

// A socket address as the kernel takes it.
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;

  SocketAddress() = default;
  explicit SocketAddress(const IpPort& a) { len = to_sockaddr(a, addr); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&addr); }
};

// One datagram received: its bytes, the address it came from and the one it arrived at.
struct Datagram {
  base::ByteView data;
  const SocketAddress& from;
  const SocketAddress& local;
};

class UdpEndpoint;

// Where an endpoint's datagrams go.
class DatagramReceiver {
 public:
  // A datagram whose destination connection id belongs to a connection on this endpoint.
  virtual void on_routed(UdpEndpoint& ep, ConnectionId conn, const Datagram& d) = 0;
  // A datagram for no connection id we know, on a listening endpoint; false when it was
  // dropped without leaving any state.
  virtual bool on_unrouted(UdpEndpoint& ep, const Datagram& d) = 0;
  // The end of one read batch (the endpoint may be gone by then).
  virtual void on_batch_done() = 0;
  // The socket failed for good (reading reports an error that no retry mends); the endpoint
  // reads no more and waits to be closed.
  virtual void on_failed(UdpEndpoint& ep, const Error& cause) = 0;

 protected:
  ~DatagramReceiver() = default;
};

class UdpEndpoint {
 public:
  struct Options {
    bool listening = false;
    size_t receive_buffer = 0;
    size_t send_buffer = 0;
  };
  static Result<std::unique_ptr<UdpEndpoint>> open(asio::io_context& io, ListenerId id, const IpPort& where,
                                                   Options opt, DatagramReceiver& rx);
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  ListenerId id() const { return id_; }
  bool listening() const { return listening_; }
  bool v6() const { return bound_.v6; }
  const IpPort& bound() const { return bound_; }
  const SocketAddress& local() const { return local_; }
  // Datagrams read (segments of a coalesced read counted one each), and those among them that
  // left no state.
  uint64_t datagrams_read() const { return read_; }
  uint64_t datagrams_discarded() const { return discarded_; }

  // Connection-id routing.
  void route(const std::string& cid, ConnectionId conn) { cids_[cid] = conn; }
  void unroute(const std::string& cid) {
    auto f = cids_.find(cid);
    if (f != cids_.end()) cids_.erase(f);
  }
  // Removes the id only while it still routes to conn.
  void unroute(const std::string& cid, ConnectionId conn);

  // Sends one datagram; false with errno set when the system refused it.
  bool send(const uint8_t* data, size_t len, const SocketAddress& to);
  // Sends len bytes as datagrams of seg bytes (the last may be shorter): one GSO send when
  // there is more than one, else (or where GSO is refused) one send each.
  void send_segments(const uint8_t* data, size_t len, size_t seg, size_t count, const SocketAddress& to);
  // Room to build outgoing packets in.
  std::vector<uint8_t>& tx_buffer() { return txbuf_; }

 private:
  UdpEndpoint(asio::io_context& io, ListenerId id, bool listening, DatagramReceiver& rx);
  void arm_read();
  bool on_readable();  // false once the endpoint is gone or has failed
  void fail(const std::string& cause);

  asio::ip::udp::socket sock_;
  ListenerId id_;
  bool listening_;
  DatagramReceiver& rx_;
  SocketAddress local_;
  IpPort bound_;
  bool gso_ = true;
  bool gro_ = false;
  uint64_t read_ = 0;
  uint64_t discarded_ = 0;
  // Looked up by a view into the received datagram, so that an unknown id costs no allocation.
  struct CidHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ConnectionId, CidHash, std::equal_to<>> cids_;
  std::vector<uint8_t> txbuf_;
  Liveness alive_;  // last: expires before the socket goes
};

inline std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace p2p::detail
