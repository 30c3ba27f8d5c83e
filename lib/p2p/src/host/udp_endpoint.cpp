// UDP endpoint: batch receive with recvmmsg, routing by destination connection id, GSO sends.
#include "udp_endpoint.hpp"

#include <asio/ip/v6_only.hpp>
#include <ngtcp2/ngtcp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
// The kernel's option number, for C library headers that lack the name. A kernel without the
// option refuses it at run time, and open() then leaves gro_ false.
#define UDP_GRO 104
#endif

namespace p2p::detail {

namespace {
constexpr size_t kRecvBatch = 32;
// With UDP GRO one read may carry a run of equal-sized datagrams of up to 64 KiB in all;
// without it a slot holds one datagram.
constexpr size_t kRecvSlotGro = 65536;
constexpr size_t kRecvSlot = 2048;
constexpr int kRecvRounds = 16;  // batches read before other work gets a turn
}  // namespace

IpPort to_ipport(const sockaddr_storage& ss) {
  IpPort a;
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
  } else {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  }
  return a;
}

socklen_t to_sockaddr(const IpPort& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    s->sin6_port = htons(a.port);
    return sizeof(sockaddr_in6);
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&ss);
  s->sin_family = AF_INET;
  std::memcpy(&s->sin_addr, a.ip.data(), 4);
  s->sin_port = htons(a.port);
  return sizeof(sockaddr_in);
}

bool is_unspecified(const IpPort& a) {
  size_t n = a.v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i)
    if (a.ip[i]) return false;
  return true;
}

// Connecting a UDP socket sends nothing: the kernel only picks a route and with it a source
// address, which getsockname then reads back. Without a route connect fails and the result is
// empty.
std::optional<IpPort> route_source(const IpPort& remote) {
  int fd = ::socket(remote.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  IpPort to = remote;
  if (to.port == 0) to.port = 9;
  SocketAddress at(to);
  std::optional<IpPort> out;
  SocketAddress mine;
  mine.len = sizeof mine.addr;
  if (::connect(fd, at.sa(), at.len) == 0 && ::getsockname(fd, mine.sa(), &mine.len) == 0) {
    out = to_ipport(mine.addr);
    // The port belongs to this probe socket, closed just below, so it means nothing to the caller.
    out->port = 0;
  }
  ::close(fd);
  return out;
}

UdpEndpoint::UdpEndpoint(asio::io_context& io, ListenerId id, bool listening, DatagramReceiver& rx)
    : sock_(io), id_(id), listening_(listening), rx_(rx), alive_(io) {}

UdpEndpoint::~UdpEndpoint() = default;

Result<std::unique_ptr<UdpEndpoint>> UdpEndpoint::open(asio::io_context& io, ListenerId id, const IpPort& where,
                                                       Options opt, DatagramReceiver& rx) {
  std::unique_ptr<UdpEndpoint> ep(new UdpEndpoint(io, id, opt.listening, rx));
  asio::error_code ec;
  ep->sock_.open(where.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return base::unexpected(err(P2pError::io_failure, "socket: " + ec.message()));
  // Not handed on to programs this process starts: a child holding the socket would keep its
  // port taken after the endpoint is gone.
  ::fcntl(ep->sock_.native_handle(), F_SETFD, FD_CLOEXEC);
  // Set before bind, since the kernel takes it only on an unbound socket. An IPv6 endpoint then
  // carries no IPv4 traffic and leaves the same port free for an IPv4 one.
  if (where.v6) ep->sock_.set_option(asio::ip::v6_only(true), ec);
  ep->sock_.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(opt.receive_buffer)), ec);
  ep->sock_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(opt.send_buffer)), ec);
  SocketAddress at(where);
  if (::bind(ep->sock_.native_handle(), at.sa(), at.len) != 0)
    return base::unexpected(err(P2pError::io_failure, std::string("bind: ") + std::strerror(errno)));
  ep->sock_.non_blocking(true, ec);
  int on = 1;
  // The outcome decides the slot size in on_readable() and whether control data is read, so gro_
  // has to match the socket's real state: a coalesced read without its segment size would be taken
  // for one datagram.
  ep->gro_ = setsockopt(ep->sock_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  ep->local_.len = sizeof ep->local_.addr;
  // Asked after bind, because a request for port 0 has its real port only then.
  getsockname(ep->sock_.native_handle(), ep->local_.sa(), &ep->local_.len);
  ep->bound_ = to_ipport(ep->local_.addr);
  ep->txbuf_.resize(64 * kMaxPacket);
  ep->arm_read();
  return ep;
}

void UdpEndpoint::unroute(const std::string& cid, ConnectionId conn) {
  auto f = cids_.find(cid);
  if (f != cids_.end() && f->second == conn) cids_.erase(f);
}

void UdpEndpoint::arm_read() {
  // The wait is for one event, so each pass arms the next. When on_readable() returns false the
  // endpoint may already be destroyed, and nothing of it is touched after that.
  sock_.async_wait(asio::socket_base::wait_read, alive_.guard([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) return fail("wait: " + ec.message());
    if (on_readable()) arm_read();
  }));
}

namespace {

// Read errors that pass: nothing to read, an interrupted call, an ICMP report about one peer, a
// short squeeze on memory.
bool transient_read_error(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ENOBUFS:
    case ENOMEM:
    case EMSGSIZE:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

}  // namespace

// The receiver learns of the failure from the loop, once this read has unwound.
void UdpEndpoint::fail(const std::string& cause) {
  DatagramReceiver* rx = &rx_;
  alive_.post([this, rx, cause] { rx->on_failed(*this, err(P2pError::io_failure, cause)); });
}

bool UdpEndpoint::on_readable() {
  const size_t slot = gro_ ? kRecvSlotGro : kRecvSlot;
  // One buffer per thread, shared by its endpoints and only ever grown. Datagram views point into
  // it, so they hold good only until the next read.
  static thread_local std::vector<uint8_t> bufs;
  if (bufs.size() < kRecvBatch * slot) bufs.resize(kRecvBatch * slot);
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
  SocketAddress from[kRecvBatch];
  alignas(cmsghdr) char ctrl[kRecvBatch][CMSG_SPACE(sizeof(int))];
  // Taken while the endpoint is sure to exist: on_batch_done() is called through it even when the
  // endpoint has gone, so the receiver has to outlive its endpoints.
  DatagramReceiver& rx = rx_;
  // A receiver may close this endpoint (and its listener) while handling a datagram.
  std::weak_ptr<void> here = alive_.token();
  for (int round = 0; round < kRecvRounds && !here.expired(); ++round) {
    for (size_t i = 0; i < kRecvBatch; ++i) {
      iovs[i] = {bufs.data() + i * slot, slot};
      // recvmmsg overwrites the name and control lengths with what it received, so every round
      // sets them afresh.
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i].addr;
      msgs[i].msg_hdr.msg_namelen = sizeof from[i].addr;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
    }
    int n = recvmmsg(sock_.native_handle(), msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0 && !transient_read_error(errno)) {
      // An aborted or broken socket: no more reading from it.
      std::string cause = std::string("receive: ") + std::strerror(errno);
      // The cause is saved first, since the receiver's work may change errno. That work may also
      // close the endpoint, and then there is no failure left to report.
      rx.on_batch_done();
      if (!here.expired()) fail(cause);
      return false;
    }
    if (n <= 0) break;
    for (int i = 0; i < n && !here.expired(); ++i) {
      from[i].len = msgs[i].msg_hdr.msg_namelen;
      size_t total = msgs[i].msg_len;
      // A coalesced read holds datagrams of gso_size bytes each, the last possibly shorter.
      size_t seg = total;
      if (gro_) {
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int g = 0;
            std::memcpy(&g, CMSG_DATA(cm), sizeof g);
            // Without a GRO message seg stays the whole read. A size of zero is ignored, as the
            // loop below would never advance. A total of 3000 with g 1200 yields datagrams of
            // 1200, 1200 and 600 bytes.
            if (g > 0) seg = static_cast<size_t>(g);
          }
        }
      }
      const uint8_t* base = bufs.data() + i * slot;
      for (size_t off = 0; off < total && !here.expired(); off += seg) {
        Datagram d{base::ByteView(base + off, std::min(seg, total - off)), from[i], local_};
        ++read_;
        ngtcp2_version_cid vc;
        // A short header does not state the length of its connection id, so the parser has to be
        // told; ids given to route() must be kCidLen bytes long to match on such packets.
        if (ngtcp2_pkt_decode_version_cid(&vc, d.data.data(), d.data.size(), kCidLen) != 0) {
          ++discarded_;
          continue;
        }
        auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
        if (it != cids_.end()) rx.on_routed(*this, it->second, d);
        else if (!listening_) ++discarded_;
        else if (!rx.on_unrouted(*this, d) && !here.expired()) ++discarded_;
      }
    }
    // A batch that is not full has drained the socket. After 16 full ones, 512 reads, the function
    // returns with data perhaps still waiting; the wait armed next then completes again and lets
    // other handlers run in between.
    if (here.expired() || static_cast<size_t>(n) < kRecvBatch) break;
  }
  rx.on_batch_done();
  return !here.expired();
}

}  // namespace p2p::detail

namespace p2p::detail {

bool UdpEndpoint::send(const uint8_t* data, size_t len, const SocketAddress& to) {
  return ::sendto(sock_.native_handle(), data, len, 0, to.sa(), to.len) >= 0;
}

// seg must not be zero, and count is the number of pieces in len: 3000 bytes with seg 1200 make
// count 3.
void UdpEndpoint::send_segments(const uint8_t* data, size_t len, size_t seg, size_t count, const SocketAddress& to) {
  if (count == 0) return;
  if (count > 1 && gso_) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr*>(to.sa());
    mh.msg_namelen = to.len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto seg16 = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    ssize_t n = ::sendmsg(sock_.native_handle(), &mh, 0);
    // Only these three errors are read as a refusal of GSO itself. After another error, such as a
    // full send buffer, the run is dropped, as UDP may lose it anyway.
    if (n >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT)) return;
    // Stays off for the life of the endpoint. Control falls through to the loop, which sends this
    // same run piece by piece.
    gso_ = false;
  }
  for (size_t off = 0; off < len; off += seg) send(data + off, std::min(seg, len - off), to);
}

}  // namespace p2p::detail
