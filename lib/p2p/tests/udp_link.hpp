// A UDP link between one client and a server, made of two sockets: the client talks to the
// front socket on 127.0.0.1, which forwards to the server from an upstream socket, and the
// answers come back the same way. Each datagram may be held for a fixed delay (both ways), as a
// slow path holds it; the server's answers may be held back until released, as a path that
// stalls one way does; once cut the link drops whatever either side sends, as a link that went
// down does. Runs on the io_context it is given.
#pragma once

#include <p2p/multiaddr.hpp>
#include <p2p/peer_id.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace p2p::test {

class Link {
 public:
  Link(asio::io_context& io, asio::ip::udp::endpoint server, std::chrono::milliseconds delay = {})
      : io_(io), front_(io, {asio::ip::address_v4::loopback(), 0}), up_(io, {asio::ip::address_v4::any(), 0}),
        server_(server), delay_(delay) {
    read_front();
    read_up();
  }
  // To a server on 127.0.0.1.
  Link(asio::io_context& io, uint16_t server_port) : Link(io, {asio::ip::address_v4::loopback(), server_port}) {}

  // The front's QUIC address, for the peer the server is.
  Multiaddr address(const PeerId& peer) const { return address().with_peer(peer); }
  Multiaddr address() const {
    IpPort a;
    a.ip[0] = 127, a.ip[3] = 1;
    a.port = front_.local_endpoint().port();
    return Multiaddr::quic(a);
  }
  void cut() { cut_ = true; }
  // From now on the server's datagrams wait, in order, until release_answers().
  void hold_answers() { holding_ = true; }
  void release_answers() {
    holding_ = false;
    auto held = std::move(held_);
    held_.clear();
    for (auto& d : held) pass(front_, d.data(), d.size(), client_);
  }

 private:
  void pass(asio::ip::udp::socket& out, const uint8_t* data, size_t n, const asio::ip::udp::endpoint& to) {
    if (cut_) return;
    if (delay_.count() == 0) {
      out.send_to(asio::buffer(data, n), to);
      return;
    }
    auto held = std::make_shared<std::vector<uint8_t>>(data, data + n);
    auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
    timer->async_wait([this, &out, held, timer, to](const asio::error_code& ec) {
      asio::error_code ignored;
      if (!ec && !cut_) out.send_to(asio::buffer(*held), to, 0, ignored);
    });
  }
  void read_front() {
    front_.async_receive_from(asio::buffer(front_buf_), client_, [this](const asio::error_code& ec, size_t n) {
      if (ec) return;
      pass(up_, front_buf_.data(), n, server_);
      read_front();
    });
  }
  void read_up() {
    up_.async_receive_from(asio::buffer(up_buf_), from_, [this](const asio::error_code& ec, size_t n) {
      if (ec) return;
      if (holding_) held_.emplace_back(up_buf_.data(), up_buf_.data() + n);
      else pass(front_, up_buf_.data(), n, client_);
      read_up();
    });
  }

  asio::io_context& io_;
  asio::ip::udp::socket front_, up_;
  asio::ip::udp::endpoint server_, client_, from_;
  std::chrono::milliseconds delay_;
  std::array<uint8_t, 65536> front_buf_{}, up_buf_{};
  bool cut_ = false;
  bool holding_ = false;
  std::vector<std::vector<uint8_t>> held_;
};

}  // namespace p2p::test
