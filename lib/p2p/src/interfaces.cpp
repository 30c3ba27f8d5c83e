/*
 * Reports changes of the system's interface addresses, and links that come up, from a Linux
 * rtnetlink socket. The watcher waits for the socket, drains it, parses each read for address
 * changes and then, if a link callback is set, for link states, and waits again. The parsers keep
 * no state; the last carrier state per link lives in the watcher. No listing is requested, so
 * addresses present before the start are not reported by themselves. Callbacks run from the event
 * loop and may destroy the watcher.
 */
#include <p2p/interfaces.hpp>

#include <asio/posix/stream_descriptor.hpp>

#include <linux/netlink.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace p2p {

std::vector<AddressChange> parse_address_messages(base::ByteView buffer) {
  std::vector<AddressChange> out;
  size_t off = 0;
  while (buffer.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buffer.data() + off, sizeof h);
    // A wrong length hides where the next message starts, so parsing stops and keeps what it has.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buffer.size() - off) break;
    base::ByteView msg = buffer.subspan(off, h.nlmsg_len);
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_type != RTM_NEWADDR && h.nlmsg_type != RTM_DELADDR) continue;
    if (msg.size() < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
    ifaddrmsg ifa;
    std::memcpy(&ifa, msg.data() + NLMSG_HDRLEN, sizeof ifa);
    if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) continue;
    size_t len = ifa.ifa_family == AF_INET ? 4 : 16;
    size_t ap = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg));
    std::optional<IpPort> local, address;
    while (msg.size() >= ap + sizeof(rtattr)) {
      rtattr ra;
      std::memcpy(&ra, msg.data() + ap, sizeof ra);
      if (ra.rta_len < sizeof(rtattr) || ra.rta_len > msg.size() - ap) break;
      // RTA_LENGTH(0) is the 4-byte attribute header: an IPv4 address has rta_len 8 and payload 4,
      // an IPv6 one 20 and 16. The check against len also bounds the copy into ip.
      size_t payload = ra.rta_len - RTA_LENGTH(0);
      if ((ra.rta_type == IFA_LOCAL || ra.rta_type == IFA_ADDRESS) && payload == len) {
        IpPort a;
        a.v6 = ifa.ifa_family == AF_INET6;
        std::memcpy(a.ip.data(), msg.data() + ap + RTA_LENGTH(0), len);
        (ra.rta_type == IFA_LOCAL ? local : address) = a;
      }
      ap += RTA_ALIGN(ra.rta_len);
    }
    // IFA_LOCAL is the interface's own address on point-to-point links; IFA_ADDRESS otherwise.
    std::optional<IpPort> own = local ? local : address;
    if (!own) continue;
    out.push_back(AddressChange{h.nlmsg_type == RTM_NEWADDR, *own, ifa.ifa_index});
  }
  return out;
}

std::vector<std::pair<unsigned, bool>> parse_link_messages(base::ByteView buffer) {
  std::vector<std::pair<unsigned, bool>> out;
  size_t off = 0;
  while (buffer.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buffer.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buffer.size() - off) break;
    size_t at = off;
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    ifinfomsg ifi;
    std::memcpy(&ifi, buffer.data() + at + NLMSG_HDRLEN, sizeof ifi);
    if (ifi.ifi_index <= 0) continue;
    // IFF_RUNNING says the link is operational, which an interface merely switched on (IFF_UP)
    // need not be.
    out.emplace_back(static_cast<unsigned>(ifi.ifi_index), (ifi.ifi_flags & IFF_RUNNING) != 0);
  }
  return out;
}

struct InterfaceWatcher::Impl {
  asio::posix::stream_descriptor sd;
  Callback cb;
  LinkCallback link_cb;
  std::map<unsigned, bool> running;  // the last carrier state seen per link
  std::vector<uint8_t> buf = std::vector<uint8_t>(16384);
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  explicit Impl(asio::io_context& io) : sd(io) {}

  void arm() {
    auto a = alive;
    sd.async_wait(asio::posix::stream_descriptor::wait_read, [this, a](const asio::error_code& ec) {
      if (ec || !*a) return;
      for (;;) {
        // Reads until nothing is left; MSG_DONTWAIT makes the last call return -1 rather than
        // block the loop.
        ssize_t n = ::recv(sd.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        base::ByteView got(buf.data(), static_cast<size_t>(n));
        for (auto& change : parse_address_messages(got)) {
          if (cb) cb(change);
          // The callback may have destroyed the watcher. The copy a keeps the flag readable then,
          // while buf, running and cb are gone.
          if (!*a) return;
        }
        if (!link_cb) continue;
        for (auto [index, up] : parse_link_messages(got)) {
          auto seen = running.find(index);
          // The kernel also sends link messages for other changes, so only the step to running
          // counts: down, up, up makes one call. A link not seen before counts as down, so its
          // first message can report it.
          bool was_up = seen != running.end() && seen->second;
          running[index] = up;
          if (up && !was_up) link_cb(LinkUp{index});
          if (!*a) return;
        }
      }
      arm();
    });
  }
};

InterfaceWatcher::InterfaceWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InterfaceWatcher::~InterfaceWatcher() {
  *impl_->alive = false;
  asio::error_code ec;
  // Closing completes a pending wait with an error; a handler already queued with success finds
  // the flag cleared.
  impl_->sd.close(ec);
}

Result<std::unique_ptr<InterfaceWatcher>> InterfaceWatcher::create(asio::io_context& io, Callback on_change,
                                                                    LinkCallback on_link_up) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return base::unexpected(Error(P2pError::io_failure, std::string("netlink socket: ") + std::strerror(errno)));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Without a link callback the link group is not joined, so the kernel sends no link messages.
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | (on_link_up ? RTMGRP_LINK : 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::unexpected(Error(P2pError::io_failure, std::string("netlink bind: ") + std::strerror(e)));
  }
  auto impl = std::make_unique<Impl>(io);
  // From here the descriptor owns fd and closes it on destruction.
  impl->sd.assign(fd);
  impl->cb = std::move(on_change);
  impl->link_cb = std::move(on_link_up);
  impl->arm();
  return std::unique_ptr<InterfaceWatcher>(new InterfaceWatcher(std::move(impl)));
}

}  // namespace p2p
