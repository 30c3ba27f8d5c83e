// Discovery against js-libp2p's @libp2p/mdns across a namespace pair: our responder (side A)
// discovers the js node's QUIC address and peer id, and the js node reports ours.
#include <p2p/keys.hpp>
#include <p2p/mdns.hpp>

#include "mdns_js.hpp"

#include <gtest/gtest.h>


namespace p2p::mdns {
namespace {

using namespace test;

class MdnsJs : public JsOnSideB {};

TEST_F(MdnsJs, DiscoveryWorksBothWays) {
  PeerId self = PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key());
  pid_t ours = spawn_in(ns->a, [&] {
    asio::io_context io;
    std::vector<Event> events;
    MdnsService::Options o;
    o.config.query_interval = std::chrono::seconds(1);
    auto svc = MdnsService::create(
        io, self, [] { return std::vector<Multiaddr>{Multiaddr::parse("/ip4/0.0.0.0/udp/45817/quic-v1").value()}; },
        [&](const Event& e) { events.push_back(e); }, o);
    if (!svc) return 10;
    auto found = [&] {
      for (const auto& e : events)
        for (const auto& p : e.peers)
          if (e.kind == Event::Kind::discovered && p.peer == js_peer &&
              p.address.to_string().rfind("/ip4/10.77.0.2/udp/", 0) == 0 &&
              p.address.quic_address().has_value())
            return true;
      return false;
    };
    if (!run_until(io, found, std::chrono::seconds(20))) return 11;
    // Keep answering while the js side looks for us.
    run_until(io, [] { return false; }, std::chrono::seconds(8));
    return 0;
  });

  auto seen = js.line_with(self.to_string(), std::chrono::seconds(20));
  EXPECT_TRUE(seen) << "the js node did not discover us";
  if (seen) {
    EXPECT_NE(seen->find("/ip4/10.77.0.1/udp/45817/quic-v1"), std::string::npos) << *seen;
  }
  EXPECT_EQ(wait_exit(ours), 0) << "we did not discover the js node";
}

}  // namespace
}  // namespace p2p::mdns
