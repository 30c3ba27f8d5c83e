// Discovery between two responders in a pair of network namespaces joined by a veth link, made
// by the test itself: each side discovers the other's announced address, and when one side
// stops, the other sees its address expire after the record lifetime. One side's address is
// added only after its service started and removed before it stops, so the interface watcher
// has to open and close its socket.
#include <p2p/keys.hpp>
#include <p2p/mdns.hpp>

#include "mdns_netns.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace p2p::mdns {
namespace {

using namespace test;

PeerId new_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key()); }

struct Seen {
  std::vector<Event> events;
  bool has(Event::Kind kind, const PeerId& peer, const std::string& addr) const {
    for (const auto& e : events)
      if (e.kind == kind)
        for (const auto& p : e.peers)
          if (p.peer == peer && p.address.to_string() == addr) return true;
    return false;
  }
};

MdnsService::Options short_lifetimes() {
  MdnsService::Options o;
  o.config.ttl = std::chrono::seconds(3);
  o.config.query_interval = std::chrono::seconds(1);
  return o;
}

std::vector<Multiaddr> listening() { return {Multiaddr::parse("/ip4/0.0.0.0/udp/45817/quic-v1").value()}; }

TEST(MdnsNetns, TwoRespondersDiscoverEachOtherAndExpireWhenOneStops) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair ns;
  if (!ns.ok) GTEST_SKIP() << "could not create network namespaces";
  PeerId pa = new_peer(), pb = new_peer();
  const std::string addr_a = "/ip4/10.77.0.1/udp/45817/quic-v1", addr_b = "/ip4/10.77.0.2/udp/45817/quic-v1";

  pid_t a = spawn_in(ns.a, [&] {
    asio::io_context io;
    Seen seen;
    auto svc = MdnsService::create(io, pa, listening, [&](const Event& e) { seen.events.push_back(e); }, short_lifetimes());
    if (!svc) return 10;
    if (!run_until(io, [&] { return seen.has(Event::Kind::discovered, pb, addr_b); }, std::chrono::seconds(15))) return 11;
    if (seen.has(Event::Kind::expired, pb, addr_b)) return 12;
    // B stops a little after it has seen us; its address must then expire.
    if (!run_until(io, [&] { return seen.has(Event::Kind::expired, pb, addr_b); }, std::chrono::seconds(15))) return 13;
    return 0;
  });
  pid_t b = spawn_in(ns.b, [&] {
    asio::io_context io;
    Seen seen;
    auto svc = MdnsService::create(io, pb, listening, [&](const Event& e) { seen.events.push_back(e); }, short_lifetimes());
    if (!svc) return 20;
    if ((*svc)->interface_count() != 0) return 21;
    if (!sh("ip addr add 10.77.0.2/24 dev " + ns.vb)) return 22;
    if (!run_until(io, [&] { return (*svc)->interface_count() == 1; }, std::chrono::seconds(5))) return 23;
    if (!run_until(io, [&] { return seen.has(Event::Kind::discovered, pa, addr_a); }, std::chrono::seconds(15))) return 24;
    run_until(io, [] { return false; }, std::chrono::milliseconds(1500));
    // Removing the address closes its socket: nothing answers for B any more.
    if (!sh("ip addr del 10.77.0.2/24 dev " + ns.vb)) return 25;
    if (!run_until(io, [&] { return (*svc)->interface_count() == 0; }, std::chrono::seconds(5))) return 26;
    return 0;
  });
  EXPECT_EQ(wait_exit(b), 0);
  EXPECT_EQ(wait_exit(a), 0);
}

}  // namespace
}  // namespace p2p::mdns
