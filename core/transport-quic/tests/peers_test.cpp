#include <korvane/transport_quic/peers.hpp>
#include <korvane/transport_quic/transport.hpp>

#include "../src/address_book.hpp"
#include "../src/found_dials.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace korvane::transport_quic {
namespace {

TrustedDevice device() {
  auto key = identity::generate_secret();
  EXPECT_TRUE(key);
  return TrustedDevice{key->public_key(), key->device_id()};
}

TEST(PeerTable, BuildsBothDirectionsAndRefusesBadEntries) {
  auto a = device(), b = device();
  auto t = build_peer_table({a, b});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->device_peers.size(), 2u);
  auto pa = *peer_id_from_identity_key(a.key);
  EXPECT_EQ(t->device_peers.at(a.device), pa);
  EXPECT_EQ(t->peer_devices.at(pa), a.device);
  EXPECT_TRUE(build_peer_table({})->device_peers.empty());

  auto wrong_id = a;
  wrong_id.device[5] ^= 1;
  TrustedDevice not_a_point{};
  not_a_point.key.fill(0xff);  // does not decompress as an Ed25519 point
  not_a_point.device = identity::device_id_for_key(not_a_point.key);
  struct Case {
    const char* name;
    std::vector<TrustedDevice> list;
  } cases[] = {{"device id not derived from key", {b, wrong_id}}, {"invalid key", {not_a_point}}, {"repeated", {a, b, a}}};
  for (const auto& c : cases) {
    auto r = build_peer_table(c.list);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), TransportError::UnknownPeer) << c.name;
  }
}

TEST(PeerIdentity, RoundTripsAndRefusesForeignIds) {
  auto a = device();
  auto peer = peer_id_from_identity_key(a.key);
  ASSERT_TRUE(peer);
  auto key = identity_from_peer_id(*peer);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, a.key);
  EXPECT_EQ(identity::device_id_for_key(*key), a.device);
  auto pair = peer_id_from_encoded_key(*peer);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, a.key);
  EXPECT_EQ(pair->second, a.device);
  // A SHA-256 peer id carries no key.
  base::Bytes sha(34, 0x11);
  sha[0] = 0x12;
  sha[1] = 0x20;
  EXPECT_FALSE(identity_from_peer_id(*p2p::PeerId::from_bytes(sha)));
  EXPECT_EQ(peer_id_from_encoded_key(*p2p::PeerId::from_bytes(sha)).error(), TransportError::UnknownPeer);
}

TEST(Addresses, LocalAndPathClassification) {
  struct Case {
    const char* addr;
    bool local;
    std::optional<PathKind> path;
  } cases[] = {
      {"/ip4/172.15.255.255/udp/1/quic-v1", false, PathKind::Direct},
      {"/ip4/172.16.0.1/udp/1/quic-v1", true, PathKind::LocalNetwork},
      {"/ip4/172.31.255.255/udp/1/quic-v1", true, PathKind::LocalNetwork},
      {"/ip4/172.32.0.0/udp/1/quic-v1", false, PathKind::Direct},
      {"/ip4/192.169.0.1/udp/1/quic-v1", false, PathKind::Direct},
      {"/ip4/127.0.0.1/udp/1/quic-v1", true, PathKind::LocalNetwork},
      {"/ip4/169.254.3.4/udp/1/quic-v1", true, PathKind::LocalNetwork},
      {"/ip4/100.64.0.1/udp/1/quic-v1", false, PathKind::Tailnet},
      {"/ip4/0.0.0.0/udp/1/quic-v1", false, PathKind::Direct},
      {"/ip6/::ffff:192.168.1.1/udp/1/quic-v1", true, PathKind::LocalNetwork},
      {"/ip6/fec0::1/udp/1/quic-v1", false, PathKind::Direct},
      {"/ip6/fe80::1/udp/1/quic-v1", true, PathKind::LocalNetwork},
      {"/ip6/fd00::1/udp/1/quic-v1", true, PathKind::LocalNetwork},
      {"/ip6/::1/udp/1/quic-v1", true, PathKind::LocalNetwork},
      {"/ip6/fd7a:115c:a1e0::5/udp/1/quic-v1", true, PathKind::Tailnet},
  };
  for (const auto& c : cases) {
    auto a = p2p::Multiaddr::parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    auto ip = first_ip(*a);
    ASSERT_TRUE(ip) << c.addr;
    EXPECT_EQ(ip->port, 1) << c.addr;
    EXPECT_EQ(is_local_address(*ip), c.local) << c.addr;
    EXPECT_EQ(classify_path(*a), c.path) << c.addr;
  }
  auto peer = *peer_id_from_identity_key(device().key);
  auto circuit = p2p::Multiaddr::parse("/ip4/10.0.0.1/udp/1/quic-v1")->with_peer(peer).with(p2p::proto::p2p_circuit);
  EXPECT_EQ(classify_path(circuit), PathKind::Relayed);
}

TEST(Addresses, LanTestUsesTheInterfacesSubnets) {
  auto ma = [](const char* t) { return *p2p::Multiaddr::parse(t); };
  // Loopback is an interface of every host; 127.0.0.0/8 is its subnet.
  EXPECT_TRUE(is_lan_address(ma("/ip4/127.0.0.1/udp/45817/quic-v1")));
  EXPECT_TRUE(is_lan_address(ma("/ip4/127.9.9.9/udp/1/quic-v1")));
  struct Case {
    const char* address;
    const char* why;
  } never[] = {
      {"/ip4/127.0.0.1/udp/1/quic-v1/p2p-circuit", "a circuit"},
      {"/ip4/100.101.102.103/udp/1/quic-v1", "a Tailnet address"},
      {"/ip6/fd7a:115c:a1e0::1/udp/1/quic-v1", "a Tailnet address"},
      {"/dns4/example.com/udp/1/quic-v1", "no IP"},
      {"/ip4/198.51.100.77/udp/1/quic-v1", "a documentation address on no interface's subnet"},
  };
  for (const auto& c : never) EXPECT_FALSE(is_lan_address(ma(c.address))) << c.address << ": " << c.why;

  EXPECT_EQ(ipv6_twin_address(ma("/ip4/0.0.0.0/udp/45817/quic-v1")), ma("/ip6/::/udp/45817/quic-v1"));
  EXPECT_EQ(ipv6_twin_address(ma("/ip4/192.168.1.4/udp/45817/quic-v1")), std::nullopt);
  EXPECT_EQ(udp_port_of(ma("/ip4/0.0.0.0/udp/45817/quic-v1")), 45817);
  EXPECT_EQ(udp_port_of(ma("/ip4/0.0.0.0/tcp/80")), std::nullopt);
}

TEST(Backoff, SeriesDoubleUpToTheirCaps) {
  using std::chrono::seconds;
  std::vector<long> relay, relayed;
  std::optional<Duration> r, d;
  for (int i = 0; i < 9; ++i) {
    r = next_relay_backoff(r);
    d = next_relayed_dial_backoff(d);
    relay.push_back(std::chrono::duration_cast<seconds>(*r).count());
    relayed.push_back(std::chrono::duration_cast<seconds>(*d).count());
  }
  EXPECT_EQ(relay, (std::vector<long>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(relayed, (std::vector<long>{30, 60, 120, 240, 480, 600, 600, 600, 600}));
}

}  // namespace
}  // namespace korvane::transport_quic

namespace korvane::transport_quic {
namespace {

PeerId random_peer() { return p2p::PeerId::from_public_key(p2p::Ed25519KeyPair::generate()->public_key()); }

Multiaddr lan(int host, int port) {
  return *Multiaddr::parse("/ip4/192.168.1." + std::to_string(host) + "/udp/" + std::to_string(port) + "/quic-v1");
}

TEST(AddressBook, KeepsEightAddressesPerPeerAndEvictsUntrustedPeersFirst) {
  AddressBook book;
  std::set<PeerId> trusted;
  auto is_trusted = [&](const PeerId& p) { return trusted.count(p) != 0; };
  std::vector<PeerId> peers;
  for (size_t i = 0; i < kAddressBookPeers; ++i) peers.push_back(random_peer());
  PeerId untrusted = peers[40];
  for (const auto& p : peers)
    if (p != untrusted) trusted.insert(p);
  // A full book: 64 peers with 8 addresses each, the ninth address pushing out the oldest.
  for (size_t i = 0; i < peers.size(); ++i)
    for (int k = 0; k < 9; ++k) ASSERT_TRUE(remember_address(book, peers[i], lan(int(i), 1000 + k), is_trusted));
  ASSERT_EQ(book.size(), kAddressBookPeers);
  const auto& first = book.at(peers[0]).addresses;
  ASSERT_EQ(first.size(), kAddressesPerPeer);
  EXPECT_EQ(first.front(), lan(0, 1001));
  EXPECT_EQ(first.back(), lan(0, 1008));
  // An address already held is not added again, nor does it move.
  EXPECT_TRUE(remember_address(book, peers[0], lan(0, 1003), is_trusted));
  EXPECT_EQ(book.at(peers[0]).addresses, first);

  // A new peer takes the place of the one untrusted peer, trusted or not itself.
  PeerId newcomer = random_peer();
  EXPECT_TRUE(remember_address(book, newcomer, lan(200, 1), is_trusted));
  EXPECT_EQ(book.size(), kAddressBookPeers);
  EXPECT_FALSE(book.count(untrusted));
  ASSERT_TRUE(book.count(newcomer));

  // The newcomer is untrusted: the next new peer evicts it, and a known peer still adds addresses.
  PeerId second = random_peer();
  trusted.insert(second);
  EXPECT_TRUE(remember_address(book, second, lan(201, 1), is_trusted));
  EXPECT_FALSE(book.count(newcomer));
  // Now every peer is trusted: a new peer is refused and nothing is evicted.
  EXPECT_FALSE(remember_address(book, random_peer(), lan(202, 1), is_trusted));
  EXPECT_EQ(book.size(), kAddressBookPeers);
  EXPECT_TRUE(remember_address(book, second, lan(201, 2), is_trusted));
  EXPECT_EQ(book.at(second).addresses.size(), 2u);
}

// The pace of discovery dials to one device, on instants given by the test: one a second for
// the first three since its last lasting connection, then each wait doubles up to 30 s; a
// connection that lasted starts the pace over.
TEST(FoundDials, OneASecondThenTheWaitDoublesUpToThirtySeconds) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FoundDialPace pace;
  struct Step {
    long at_ms;
    bool dials;
  } steps[] = {
      {0, true},      {0, false},     {999, false},   {1000, true},   {1500, false},  {2000, true},
      {3000, true},   {4999, false},  {5000, true},   {8999, false},  {9000, true},   {16999, false},
      {17000, true},  {33000, true},  {62999, false}, {63000, true},  {92999, false}, {93000, true},
  };
  for (const auto& s : steps) EXPECT_EQ(take_found_dial(pace, t0 + milliseconds(s.at_ms)), s.dials) << s.at_ms;
  // A connection that lasted: the pace is one a second again.
  pace = {};
  EXPECT_TRUE(take_found_dial(pace, t0 + milliseconds(93500)));
  EXPECT_FALSE(take_found_dial(pace, t0 + milliseconds(94000)));
  EXPECT_TRUE(take_found_dial(pace, t0 + milliseconds(94500)));

  // Answers naming the device with 32 new addresses every second for 10 s, each address a try:
  // six dials, the last at 9 s.
  FoundDialPace flooded;
  std::vector<long> dialled;
  for (long at = 0; at < 10000; at += 1000)
    for (int address = 0; address < 32; ++address)
      if (take_found_dial(flooded, t0 + milliseconds(at))) dialled.push_back(at);
  EXPECT_EQ(dialled, (std::vector<long>{0, 1000, 2000, 3000, 5000, 9000}));
}

}  // namespace
}  // namespace korvane::transport_quic
