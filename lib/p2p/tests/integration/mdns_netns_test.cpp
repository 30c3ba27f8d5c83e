// Discovery between two responders in a pair of network namespaces joined by a veth link, made
// by the test itself: each side discovers the other's announced address, and when one side
// stops, the other sees its address expire after the record lifetime. One side's address is
// added only after its service started and removed before it stops, so the interface watcher
// has to open and close its socket. A plain DNS tool (dig) asking from the other side gets our
// records back as a legacy unicast answer.
#include <p2p/keys.hpp>
#include <p2p/mdns.hpp>

#include "mdns_netns.hpp"

#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// Output of a shell command (stdout only).
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

// A legacy unicast query (source port other than 5353) sent from an unconnected socket in the
// current namespace, bound to `source`; returns the answer and where it came from.
struct LegacyAnswer {
  base::Bytes bytes;
  std::string from;
};
base::Bytes legacy_query_bytes(uint16_t id) {
  auto query = decode_message(build_query()).value();
  query.id = id;
  return encode_message(query).value();
}
std::optional<LegacyAnswer> legacy_query(const std::string& to, uint16_t id, const std::string& source = "0.0.0.0",
                                         int wait_ms = 5000) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4(source), 0));
  auto bytes = legacy_query_bytes(id);
  s.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(asio::ip::make_address_v4(to), 5353));
  pollfd p{s.native_handle(), POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return std::nullopt;
  LegacyAnswer a;
  a.bytes.resize(kMaxMessageSize);
  asio::ip::udp::endpoint from;
  a.bytes.resize(s.receive_from(asio::buffer(a.bytes), from));
  a.from = from.address().to_string() + ":" + std::to_string(from.port());
  return a;
}

// A responder answers its own first query at once, so a second responder that starts on the same
// link within that second asks while the first may not answer yet. With the standard query
// interval the second asks again only minutes later: the first answers once its second is over.
TEST(MdnsNetns, AQueryWithinASecondOfAnAnswerIsAnsweredWhenTheSecondIsOver) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair ns;
  if (!ns.ok) GTEST_SKIP() << "could not create network namespaces";
  PeerId pa = new_peer(), pb = new_peer();
  pid_t child = spawn_in(ns.a, [&] {
    asio::io_context io;
    Seen seen_a, seen_b;
    auto at = [](const char* port) {
      return [port] { return std::vector{Multiaddr::parse(std::string("/ip4/0.0.0.0/udp/") + port + "/quic-v1").value()}; };
    };
    auto a = MdnsService::create(io, pa, at("45817"), [&](const Event& e) { seen_a.events.push_back(e); }, {});
    if (!a) return 10;
    io.run_for(std::chrono::milliseconds(200));
    auto b = MdnsService::create(io, pb, at("45818"), [&](const Event& e) { seen_b.events.push_back(e); }, {});
    if (!b) return 11;
    auto asked = std::chrono::steady_clock::now();
    // B's own first answer tells A of B at once.
    if (!run_until(io, [&] { return seen_a.has(Event::Kind::discovered, pb, "/ip4/10.77.0.1/udp/45818/quic-v1"); },
                   std::chrono::seconds(2)))
      return 12;
    // A's answer to B's query waits out the rest of A's second.
    if (!run_until(io, [&] { return seen_b.has(Event::Kind::discovered, pa, "/ip4/10.77.0.1/udp/45817/quic-v1"); },
                   std::chrono::seconds(3)))
      return 13;
    if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(500)) return 14;
    return 0;
  });
  EXPECT_EQ(wait_exit(child), 0);
}

// A node whose listen addresses are not known yet cannot answer the queries of a peer that
// starts beside it; once they are known it announces them, and the peer learns of it at once,
// not at its next query (its probes go out 1 s and 3 s after its start, the next only at 7 s).
TEST(MdnsNetns, AddressesKnownAfterAPeerAskedAreAnnouncedToIt) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair ns;
  if (!ns.ok) GTEST_SKIP() << "could not create network namespaces";
  PeerId pa = new_peer(), pb = new_peer();
  pid_t child = spawn_in(ns.a, [&] {
    asio::io_context io;
    Seen seen_a, seen_b;
    bool a_listening = false;
    auto a = MdnsService::create(io, pa, [&] { return a_listening ? listening() : std::vector<Multiaddr>{}; },
                                 [&](const Event& e) { seen_a.events.push_back(e); }, {});
    if (!a) return 10;
    auto b = MdnsService::create(io, pb, [] { return std::vector{Multiaddr::parse("/ip4/0.0.0.0/udp/45818/quic-v1").value()}; },
                                 [&](const Event& e) { seen_b.events.push_back(e); }, {});
    if (!b) return 11;
    const auto b_started = std::chrono::steady_clock::now();
    // B's own announcement tells A of B; A has nothing to tell yet.
    if (!run_until(io, [&] { return seen_a.has(Event::Kind::discovered, pb, "/ip4/10.77.0.1/udp/45818/quic-v1"); },
                   std::chrono::seconds(2)))
      return 12;
    run_until(io, [&] { return std::chrono::steady_clock::now() - b_started >= std::chrono::milliseconds(4500); },
              std::chrono::seconds(5));
    if (!seen_b.events.empty()) return 13;
    a_listening = true;
    (*a)->announce();
    const auto announced = std::chrono::steady_clock::now();
    if (!run_until(io, [&] { return seen_b.has(Event::Kind::discovered, pa, "/ip4/10.77.0.1/udp/45817/quic-v1"); },
                   std::chrono::seconds(2)))
      return 14;
    if (std::chrono::steady_clock::now() - announced > std::chrono::milliseconds(1500)) return 15;
    // What B discovered stays listed until it expires.
    auto known = (*b)->known();
    if (known.size() != 1 || known[0].peer != pa) return 16;
    return 0;
  });
  EXPECT_EQ(wait_exit(child), 0);
}

TEST(MdnsNetns, LegacyUnicastQueriesGetOurRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!sh("command -v dig")) GTEST_SKIP() << "dig is not installed";
  NamespacePair ns;
  // The querying side sends through the routing table, so it gets a route for multicast.
  if (!ns.ok || !sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb) ||
      !sh("ip -n " + ns.b + " route add 224.0.0.0/4 dev " + ns.vb))
    GTEST_SKIP() << "could not create network namespaces";
  PeerId self = new_peer();
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);

  // Announced on 10.77.0.1: the wildcard listener with the interface address put in, and the
  // listener on that address itself; the loopback listener belongs to no link and stays out.
  pid_t ours = spawn_in(ns.a, [&] {
    close(stop[1]);
    asio::io_context io;
    auto listen = [] {
      return std::vector<Multiaddr>{Multiaddr::parse("/ip4/0.0.0.0/udp/45817/quic-v1").value(),
                                    Multiaddr::parse("/ip4/127.0.0.1/udp/45818/quic-v1").value(),
                                    Multiaddr::parse("/ip4/10.77.0.1/udp/45819/quic-v1").value()};
    };
    auto svc = MdnsService::create(io, self, listen, [](const Event&) {}, MdnsService::Options{});
    if (!svc || (*svc)->interface_count() != 1) return 10;
    // Answer until the test closes the pipe.
    run_until(io, [&] {
      pollfd p{stop[0], POLLIN, 0};
      return poll(&p, 1, 0) > 0;
    }, std::chrono::seconds(40));
    return 0;
  });
  close(stop[0]);

  // dig connects its socket to the server address, so it cannot take an answer to a query sent
  // to the group (that answer comes from our interface address); it asks our address directly.
  std::string out = capture("ip netns exec " + ns.b +
                            " dig -p 5353 @10.77.0.1 _p2p._udp.local PTR +time=1 +tries=10 2>&1");
  // A query sent to the group is answered straight to the asking socket, with its id (a second
  // after dig's, as one address gets at most one unicast answer a second).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  pid_t asker = spawn_in(ns.b, [&] {
    auto a = legacy_query("224.0.0.251", 0x4b56);
    if (!a) return 30;
    if (a->from != "10.77.0.1:5353") return 31;
    auto m = decode_message(a->bytes);
    if (!m || m->id != 0x4b56 || m->questions.size() != 1) return 32;
    auto peers = parse_response(*m, new_peer());
    if (peers.size() != 1 || peers[0].peer != self || peers[0].addresses.size() != 2) return 33;
    return 0;
  });
  EXPECT_EQ(wait_exit(asker), 0);
  close(stop[1]);
  EXPECT_EQ(wait_exit(ours), 0);

  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("flags: qr aa;"), std::string::npos) << out;
  // The PTR answer names a random instance under the service; the TXT record of that instance
  // comes along as an additional record, one "dnsaddr=" string per address. Answers to legacy
  // queries carry a TTL of 10 s.
  std::smatch ptr;
  ASSERT_TRUE(std::regex_search(
      out, ptr, std::regex(R"(\n_p2p\._udp\.local\.\s+10\s+IN\s+PTR\s+([a-z0-9]{32})\._p2p\._udp\.local\.\n)")))
      << out;
  std::string id = self.to_string();
  std::string txt = "\n" + ptr[1].str() + "._p2p._udp.local. 10 IN\tTXT \"dnsaddr=/ip4/10.77.0.1/udp/45817/quic-v1/p2p/" +
                    id + "\" \"dnsaddr=/ip4/10.77.0.1/udp/45819/quic-v1/p2p/" + id + "\"\n";
  EXPECT_NE(out.find(txt), std::string::npos) << out;
  EXPECT_EQ(out.find("45818"), std::string::npos) << out;
}

// Legacy unicast answers go straight to the query's source, which the sender may forge: only a
// source on the link's own subnet is answered, and one address at most once a second however
// many queries (from however many of its ports) come. The querying side also holds an address
// outside the link's subnet, which the responder's side routes back over the link, so that an
// answer to it would arrive.
TEST(MdnsNetns, LegacyUnicastQueriesAreAnsweredOnlyOnTheLinkAndOnceASecondPerSource) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NamespacePair ns;
  if (!ns.ok || !sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb) ||
      !sh("ip -n " + ns.b + " addr add 192.168.77.2/24 dev " + ns.vb) ||
      !sh("ip -n " + ns.b + " route add 224.0.0.0/4 dev " + ns.vb) ||
      !sh("ip -n " + ns.a + " route add 192.168.77.0/24 dev " + ns.va))
    GTEST_SKIP() << "could not create network namespaces";
  PeerId self = new_peer();
  int stop[2], ready[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(ready), 0);
  pid_t ours = spawn_in(ns.a, [&] {
    close(stop[1]);
    close(ready[0]);
    asio::io_context io;
    auto svc = MdnsService::create(io, self, listening, [](const Event&) {}, MdnsService::Options{});
    if (!svc || (*svc)->interface_count() != 1) return 10;
    close(ready[1]);
    run_until(io, [&] {
      pollfd p{stop[0], POLLIN, 0};
      return poll(&p, 1, 0) > 0;
    }, std::chrono::seconds(40));
    return 0;
  });
  close(stop[0]);
  close(ready[1]);
  char none;
  ASSERT_EQ(read(ready[0], &none, 1), 0);  // the responder is up

  pid_t asker = spawn_in(ns.b, [&] {
    struct Case {
      const char* from;
      const char* to;
      bool answered;
    };
    const Case cases[] = {
        {"10.77.0.2", "224.0.0.251", true},
        {"192.168.77.2", "224.0.0.251", false},
        {"192.168.77.2", "10.77.0.1", false},
    };
    int code = 30;
    for (const auto& c : cases) {
      auto a = legacy_query(c.to, 0x1234, c.from, 1500);
      if (a.has_value() != c.answered) {
        std::fprintf(stderr, "from %s to %s: %s\n", c.from, c.to, a ? "answered" : "not answered");
        return code;
      }
      ++code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    // 60 queries in 3 s from one address, over three sockets, to the group and to the address.
    asio::io_context io;
    std::vector<asio::ip::udp::socket> sockets;
    for (int i = 0; i < 3; ++i) sockets.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("10.77.0.2"), 0));
    auto bytes = legacy_query_bytes(0x4242);
    const asio::ip::udp::endpoint targets[] = {{asio::ip::make_address_v4("224.0.0.251"), 5353},
                                               {asio::ip::make_address_v4("10.77.0.1"), 5353}};
    size_t answers = 0;
    auto drain = [&](int wait_ms) {
      std::vector<pollfd> fds;
      for (auto& s : sockets) fds.push_back({s.native_handle(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), wait_ms) <= 0) return;
      base::Bytes buf(kMaxMessageSize);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        asio::ip::udp::endpoint from;
        sockets[i].receive_from(asio::buffer(buf), from);
        ++answers;
      }
    };
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) {
      sockets[i % 3].send_to(asio::buffer(bytes), targets[i % 2]);
      auto next = began + std::chrono::milliseconds(50) * (i + 1);
      while (std::chrono::steady_clock::now() < next)
        drain(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count()) + 1);
    }
    for (int i = 0; i < 10; ++i) drain(50);
    std::fprintf(stderr, "60 legacy queries in 3 s from one address: %zu answers\n", answers);
    // One at the start of each second of the flood.
    if (answers < 3 || answers > 4) return 40;
    return 0;
  });
  EXPECT_EQ(wait_exit(asker), 0);
  close(stop[1]);
  EXPECT_EQ(wait_exit(ours), 0);
}

}  // namespace
}  // namespace p2p::mdns
