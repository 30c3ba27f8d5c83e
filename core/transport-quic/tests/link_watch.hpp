// What tests see of a link from a namespace beside a transport: the discovery queries that reach
// it (answered, or not, with a given answer), and the dials that reach addresses on it.
#pragma once

#include <base/bytes.hpp>
#include <p2p/mdns.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::transport_quic::test {

using namespace std::chrono_literals;

// The discovery queries a node's side of the link sees: a socket in the namespace, joined to the
// group on the given interface address, noting when each query arrives (only those sent from
// `source`, when given: the node's own queries, looped back to its side). Given an answer, it
// multicasts it on the link after each of those queries, as a device whose discovery answers
// queries and never announces itself; given a period as well, it multicasts the answer once
// every period besides, from the start on, as a host on the link forging answers does.
class QueriesOnTheLink {
 public:
  QueriesOnTheLink(const std::string& ns, const std::string& address, const std::string& source = {},
                   base::Bytes answer = {}, std::chrono::milliseconds every = 0ms) {
    std::promise<bool> up;
    auto ready = up.get_future();
    thread_ = std::thread([this, ns, address, source, answer = std::move(answer), every, &up] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      asio::ip::udp::socket s(io_);
      asio::error_code ec;
      if (in) {
        s.open(asio::ip::udp::v4(), ec);
        if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) s.bind({asio::ip::address_v4::any(), 5353}, ec);
        if (!ec)
          s.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.251"),
                                                       asio::ip::make_address_v4(address)), ec);
        if (!ec) s.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(address)), ec);
      }
      up.set_value(in && !ec);
      if (!in || ec) return;
      std::vector<uint8_t> buf(p2p::mdns::kMaxMessageSize + 1);
      const asio::ip::udp::endpoint group{asio::ip::make_address_v4("224.0.0.251"), 5353};
      auto next_answer = std::chrono::steady_clock::now();
      while (!stop_) {
        if (every > 0ms && !answer.empty() && std::chrono::steady_clock::now() >= next_answer) {
          s.send_to(asio::buffer(answer), group, 0, ec);
          next_answer += every;
        }
        pollfd p{s.native_handle(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        asio::ip::udp::endpoint from;
        size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || (!source.empty() && from.address().to_string() != source)) continue;
        auto m = p2p::mdns::decode_message(base::ByteView(buf.data(), n));
        if (!m || m->is_response() || !p2p::mdns::is_peer_query(*m)) continue;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(std::chrono::steady_clock::now());
        }
        if (!answer.empty()) s.send_to(asio::buffer(answer), group, 0, ec);
      }
    });
    ok_ = ready.get();
  }
  ~QueriesOnTheLink() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<std::chrono::steady_clock::time_point> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::io_context io_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> seen_;
};

// UDP sockets bound at the given IPv4 addresses and ports that tell the dials reaching each apart:
// a dial's first QUIC Initial packet and its retransmissions carry the one destination
// connection id the dial chose.
class DialsArriving {
 public:
  explicit DialsArriving(const std::vector<std::pair<std::string, uint16_t>>& at) {
    for (const auto& [ip, port] : at) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ok_ = ok_ && fd >= 0 && inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      targets_.push_back(Target{fd, {}});
    }
  }
  ~DialsArriving() {
    for (auto& t : targets_)
      if (t.fd >= 0) ::close(t.fd);
  }
  bool ok() const { return ok_; }
  // The dials seen so far at each address, in the order given.
  std::vector<size_t> dials() {
    std::vector<size_t> out;
    uint8_t buf[2048];
    for (auto& t : targets_) {
      for (ssize_t n; (n = ::recv(t.fd, buf, sizeof buf, 0)) > 0;) {
        // A long header of version 1 with the Initial type, then the id's length and the id.
        if (n < 6 || (buf[0] & 0xf0) != 0xc0 || buf[1] != 0 || buf[2] != 0 || buf[3] != 0 || buf[4] != 1) continue;
        size_t len = buf[5];
        if (len > 20 || 6 + len > static_cast<size_t>(n)) continue;
        t.ids.insert(std::string(buf + 6, buf + 6 + len));
      }
      out.push_back(t.ids.size());
    }
    return out;
  }

 private:
  struct Target {
    int fd = -1;
    std::set<std::string> ids;
  };
  std::vector<Target> targets_;
  bool ok_ = true;
};

}  // namespace korvane::transport_quic::test
