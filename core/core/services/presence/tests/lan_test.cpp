// The LAN endpoints chosen from listen addresses: which addresses are kept, and the order, the
// repeats and the limit of the list.
#include <korvane/presence/lan.hpp>

#include <gtest/gtest.h>

namespace korvane::presence {
namespace {

// Parses one listen address. A text that does not parse records a failure naming it, and the empty
// Multiaddr returned lets the test go on: EXPECT_TRUE is used because ASSERT_TRUE cannot return
// from a function with a result.
p2p::Multiaddr addr(const char* text) {
  auto a = p2p::Multiaddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? *a : p2p::Multiaddr{};
}

// Keeps the order and the repeats of the list, so comparing the texts also checks sorting,
// duplicates and length, and a mismatch prints readable addresses.
std::vector<std::string> texts(const std::vector<protocol::SocketAddress>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(protocol::socket_address_text(s));
  return out;
}

TEST(PresenceLan, OnlyDirectPrivateUdpAddressesAreKept) {
  const char* relay_peer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  struct Case {
    std::string address;
    bool kept;
  };
  const Case cases[] = {
      {"/ip4/192.168.1.20/udp/45817/quic-v1", true},
      {"/ip4/192.168.1.20/udp/45817", true},
      {"/ip4/10.0.0.1/udp/4001/quic-v1", true},
      {"/ip4/172.16.0.1/udp/4001/quic-v1", true},
      {"/ip4/172.31.255.255/udp/4001/quic-v1", true},
      {"/ip6/fc00::1/udp/4001/quic-v1", true},
      {"/ip6/fdaa::1/udp/4001/quic-v1", true},
      {"/ip4/100.64.0.7/udp/4001/quic-v1", false},
      {"/ip6/fd7a:115c:a1e0::7/udp/4001/quic-v1", false},
      {"/ip4/10.0.0.2/udp/0/quic-v1", false},
      {"/ip4/172.15.0.1/udp/4001/quic-v1", false},
      {"/ip4/172.32.0.1/udp/4001/quic-v1", false},
      {"/ip4/192.169.0.1/udp/4001/quic-v1", false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
      {"/ip4/8.8.8.8/udp/4001/quic-v1", false},
      {"/ip6/fe80::1/udp/4001/quic-v1", false},
      {"/ip6/::1/udp/4001/quic-v1", false},
      {"/ip4/192.168.1.20/tcp/4001", false},
      {"/ip4/192.168.1.21/udp/4001/quic-v1/p2p/" + std::string(relay_peer) + "/p2p-circuit", false},
  };
  // Each address is passed alone, so the size can only be 1 or 0 and no other row can affect it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(select_lan_endpoints({addr(c.address.c_str())}).size(), c.kept ? 1u : 0u);
  }
  // The five addresses of a typical machine: exactly the first gives an endpoint.
  auto chosen = select_lan_endpoints({addr("/ip4/192.168.0.5/udp/45817/quic-v1"), addr("/ip4/100.64.1.2/udp/45817/quic-v1"),
                                      addr("/ip6/fd7a:115c:a1e0::5/udp/45817/quic-v1"), addr("/ip4/10.1.2.3/udp/0/quic-v1"),
                                      addr(("/ip4/192.168.0.6/udp/45817/quic-v1/p2p/" + std::string(relay_peer) +
                                            "/p2p-circuit").c_str())});
  EXPECT_EQ(texts(chosen), std::vector<std::string>{"192.168.0.5:45817"});
}

TEST(PresenceLan, TheListIsSortedWithoutRepeatsAndAtMostEight) {
  std::vector<p2p::Multiaddr> listen;
  // Twelve distinct addresses given largest first, IPv6 before IPv4, and one of them twice.
  for (const char* a : {"/ip6/fd00::2/udp/9/quic-v1", "/ip6/fd00::1/udp/9/quic-v1", "/ip4/192.168.0.1/udp/9/quic-v1",
                        "/ip4/172.16.0.1/udp/9/quic-v1", "/ip4/10.0.0.9/udp/9/quic-v1", "/ip4/10.0.0.8/udp/9/quic-v1",
                        "/ip4/10.0.0.7/udp/9/quic-v1", "/ip4/10.0.0.6/udp/9/quic-v1", "/ip4/10.0.0.5/udp/9/quic-v1",
                        "/ip4/10.0.0.5/udp/9/quic-v1", "/ip4/10.0.0.5/udp/8/quic-v1", "/ip4/10.0.0.4/udp/9/quic-v1",
                        "/ip4/10.0.0.3/udp/9/quic-v1"})
    listen.push_back(addr(a));
  EXPECT_EQ(texts(select_lan_endpoints(listen)),
            (std::vector<std::string>{"10.0.0.3:9", "10.0.0.4:9", "10.0.0.5:8", "10.0.0.5:9", "10.0.0.6:9", "10.0.0.7:9",
                                      "10.0.0.8:9", "10.0.0.9:9"}));
  // Fewer than eight: IPv4 before IPv6, each list entry once.
  EXPECT_EQ(texts(select_lan_endpoints({addr("/ip6/fd00::1/udp/9/quic-v1"), addr("/ip4/192.168.0.1/udp/9/quic-v1"),
                                        addr("/ip4/192.168.0.1/udp/9")})),
            (std::vector<std::string>{"192.168.0.1:9", "[fd00::1]:9"}));
  EXPECT_TRUE(select_lan_endpoints({}).empty());
}

}  // namespace
}  // namespace korvane::presence
