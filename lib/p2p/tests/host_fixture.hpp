// Two or more hosts on one io_context over loopback, and a way to run it until something holds.
#pragma once

#include <p2p/host.hpp>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace p2p::test {

inline std::unique_ptr<Host> make_host(asio::io_context& io, HostConfig cfg = {}) {
  auto key = Ed25519KeyPair::generate();
  EXPECT_TRUE(key);
  auto h = Host::create(io, std::move(*key), cfg);
  EXPECT_TRUE(h) << (h ? "" : h.error().message());
  return std::move(*h);
}

// Listens on 127.0.0.1 with a system-chosen port; returns the full address with /p2p.
inline Multiaddr listen_loopback(Host& h) {
  auto id = h.listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  return h.bound_address(*id)->with_peer(h.peer_id());
}

// Runs the loop until pred() holds or the time runs out; returns pred().
inline bool run_until(asio::io_context& io, std::function<bool()> pred,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace p2p::test
