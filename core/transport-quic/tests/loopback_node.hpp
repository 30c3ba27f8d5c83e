// A transport on 127.0.0.1 for the tests of what runs over it: the node's identity, its runtime
// once started, and the trust entry the other nodes of the test need.
#pragma once

#include "test_loop.hpp"

#include <korvane/identity/identity.hpp>
#include <korvane/transport_quic/transport.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace korvane::transport_quic::test {

struct LoopbackNode {
  identity::IdentityKeyPair key = *identity::generate_secret();
  std::optional<TransportRuntime> rt;
  TrustedDevice trusted() const { return {key.public_key(), key.device_id()}; }
  TransportHandle& h() { return rt->handle; }
};

// Starts `n` on a free loopback UDP port, trusting `trust`, without local discovery and with a
// 3 s request limit.
inline void start_loopback(Loop& loop, LoopbackNode& n, std::vector<TrustedDevice> trust) {
  TransportConfig c;
  c.trusted_keys = std::move(trust);
  c.listen_address = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  c.local_discovery = false;
  c.identity = &n.key;
  c.request_timeout = std::chrono::seconds(3);
  auto r = loop.run(start(loop.io, std::move(c)));
  ASSERT_TRUE(r);
  n.rt.emplace(std::move(*r));
}

}  // namespace korvane::transport_quic::test
