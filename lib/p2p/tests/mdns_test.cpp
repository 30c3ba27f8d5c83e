// Multicast DNS discovery without sockets: the DNS codec's strictness, our query and response
// bytes, reading announcements, and the expiry table on a fake clock.
#include <p2p/keys.hpp>
#include <p2p/mdns.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace p2p::mdns {
namespace {

base::Bytes hex(std::string_view h) { return base::hex_decode(h).value(); }

PeerId new_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key()); }

Multiaddr ma(std::string_view text) { return Multiaddr::parse(text).value(); }

// Record builders.
Record ptr_record(std::string_view owner, std::string_view target, uint32_t ttl = 360) {
  Record r;
  r.name = name_from_text(owner);
  r.type = rr::ptr;
  r.ttl = ttl;
  r.ptr = name_from_text(target);
  return r;
}
Record txt_record(std::string_view owner, std::vector<std::string> strings, uint32_t ttl = 360) {
  Record r;
  r.name = name_from_text(owner);
  r.type = rr::txt;
  r.cache_flush = true;
  r.ttl = ttl;
  r.txt = std::move(strings);
  return r;
}

// 12-byte header with the given counts.
std::string header(int qd, int an, int ns, int ar, std::string_view flags = "0000") {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0000%.4s%04x%04x%04x%04x", flags.data(), qd, an, ns, ar);
  return buf;
}

// "_p2p._udp.local" on the wire.
const std::string kServiceWire = "045f703270045f756470056c6f63616c00";

TEST(MdnsCodec, QueryHasTheExpectedBytes) {
  EXPECT_EQ(base::hex_encode(build_query()), header(1, 0, 0, 0) + kServiceWire + "000c0001");
}

TEST(MdnsCodec, FollowsBackwardCompressionPointers) {
  // Question "_p2p._udp.local" at offset 12; the answer's name points at it, its PTR data is
  // "peer" followed by a pointer to offset 12, and an A record's name points at "_udp.local"
  // (offset 17) inside the question.
  std::string h = header(1, 2, 0, 0, "8400") + kServiceWire + "000c0001" +
                  "c00c" + "000c" + "0001" + "00000168" + "0007" + "0470656572c00c" +
                  "c011" + "0001" + "8001" + "0000000a" + "0004" + "0a000001";
  auto m = decode_message(hex(h));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(name_text(m->answers[0].name), "_p2p._udp.local");
  EXPECT_EQ(name_text(m->answers[0].ptr), "peer._p2p._udp.local");
  EXPECT_EQ(m->answers[0].ttl, 360u);
  EXPECT_EQ(name_text(m->answers[1].name), "_udp.local");
  EXPECT_TRUE(m->answers[1].cache_flush);
  EXPECT_EQ(m->answers[1].a, (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_TRUE(same_name(m->answers[0].name, name_from_text("_P2P._UDP.Local")));
  EXPECT_FALSE(same_name(m->answers[0].name, name_from_text("_p2p._tcp.local")));
}

TEST(MdnsCodec, RefusesMalformedMessages) {
  std::string label64 = "40" + std::string(128, '6');
  std::string long_name;  // 4 labels of 63 bytes: 257 bytes on the wire
  for (int i = 0; i < 4; ++i) long_name += "3f" + std::string(126, '6');
  long_name += "00";
  std::string rr_head = "000c0001" "00000168";
  struct Case {
    const char* what;
    std::string hex;
  } cases[] = {
      {"short header", "000000000001"},
      {"counts the input cannot hold", header(0, 5, 0, 0)},
      {"question cut inside its name", header(1, 0, 0, 0) + "045f7032"},
      {"question without type and class", header(1, 0, 0, 0) + kServiceWire},
      {"label of 64 bytes", header(1, 0, 0, 0) + label64 + "00000c0001"},
      {"name over 255 bytes", header(1, 0, 0, 0) + long_name + "000c0001"},
      {"pointer to itself", header(1, 0, 0, 0) + "c00c" + "000c0001"},
      {"forward pointer", header(1, 0, 0, 0) + "c010" + "000c0001" + "0161" + "00"},
      {"pointer into a later label of the same name", header(1, 0, 0, 0) + "0161c00c000c0001"},
      {"pointer loop across two names",
       header(2, 0, 0, 0) + "0161c016" + "000c0001" + "0162c00c" + "000c0001"},
      {"reserved label type 0x80", header(1, 0, 0, 0) + "8161" + "00000c0001"},
      {"PTR data longer than its name", header(0, 1, 0, 0) + "00" + rr_head + "0003" + "000000"},
      {"PTR data shorter than its name", header(0, 1, 0, 0) + "00" + rr_head + "0001" + "016100"},
      {"A data of 3 bytes", header(0, 1, 0, 0) + "00" + "00010001" "00000168" + "0003" + "0a0000"},
      {"TXT string past its data", header(0, 1, 0, 0) + "00" + "00100001" "00000168" + "0002" + "0561"},
      {"record data past the end", header(0, 1, 0, 0) + "00" + "00210001" "00000168" + "0010" + "0000"},
      {"trailing bytes", header(1, 0, 0, 0) + kServiceWire + "000c0001" + "00"},
  };
  for (const auto& c : cases) {
    auto m = decode_message(hex(c.hex));
    EXPECT_FALSE(m) << c.what;
  }
  base::Bytes huge(kMaxMessageSize + 1, 0);
  EXPECT_FALSE(decode_message(huge)) << "over the size limit";
}

TEST(MdnsCodec, RoundTripsEveryRecordKind) {
  Message m;
  m.id = 0x1234;
  m.flags = Message::kResponse | Message::kAuthoritative;
  m.questions.push_back({name_from_text("x.local"), rr::any, kClassIn, true});
  Record ptr = ptr_record("_p2p._udp.local", "abc._p2p._udp.local");
  Record txt = txt_record("abc._p2p._udp.local", {"dnsaddr=/ip4/1.2.3.4", "", "k=v"});
  Record a = ptr_record("abc.p2p.local", "", 120);
  a.type = rr::a;
  a.cache_flush = true;
  a.a = {192, 168, 1, 7};
  Record srv = ptr_record("abc._p2p._udp.local", "", 120);
  srv.type = rr::srv;
  srv.raw = {0, 0, 0, 0, 0x13, 0x88, 0};
  m.answers = {ptr};
  m.authorities = {srv};
  m.additionals = {txt, a};
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes);
  auto back = decode_message(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(MdnsCodec, RefusesToWriteWhatCannotBeRead) {
  struct Case {
    const char* what;
    Name name;
    std::vector<std::string> txt;
  } cases[] = {
      {"empty label", {"a", "", "local"}, {}},
      {"label of 64 bytes", {std::string(64, 'a'), "local"}, {}},
      {"name over 255 bytes", {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(63, 'd')}, {}},
      {"TXT string of 256 bytes", {"a", "local"}, {std::string(256, 'x')}},
  };
  for (const auto& c : cases) {
    Message m;
    Record r = txt_record("a", c.txt.empty() ? std::vector<std::string>{"x"} : c.txt);
    r.name = c.name;
    m.answers.push_back(r);
    EXPECT_FALSE(encode_message(m)) << c.what;
  }
  Message ok;
  Record r = txt_record("a", {std::string(255, 'x')});
  r.name = {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd')};
  ok.answers.push_back(r);
  EXPECT_TRUE(encode_message(ok)) << "a 255-byte name and a 255-byte string are the limits";
}

TEST(MdnsDiscovery, PeerNamesAreRandomLowerCaseAlphanumerics) {
  // A source that yields only bytes above the unbiased range at first, then 0..255 in turn.
  struct Source : base::RandomSource {
    int calls = 0;
    base::Result<void, base::RandomError> fill(std::span<uint8_t> out) override {
      for (size_t i = 0; i < out.size(); ++i) out[i] = calls == 0 ? 0xff : static_cast<uint8_t>(i * 9);
      ++calls;
      return {};
    }
  } source;
  auto name = random_peer_name(source);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 32u);
  EXPECT_EQ(name->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // The first batch is all 0xff and skipped; then 0, 9, 18, 27 give "ajs1".
  EXPECT_EQ(name->substr(0, 4), "ajs1");
  EXPECT_GE(source.calls, 3) << "the byte 252 of the second batch is skipped too";
}

TEST(MdnsDiscovery, QueriesAreRecognised) {
  auto service = name_from_text("_p2p._udp.local");
  struct Case {
    const char* what;
    uint16_t flags;
    Question q;
    bool expected;
  } cases[] = {
      {"PTR query", 0, {service, rr::ptr, kClassIn, false}, true},
      {"unicast-response bit", 0, {service, rr::ptr, kClassIn, true}, true},
      {"ANY type", 0, {service, rr::any, kClassIn, false}, true},
      {"other case", 0, {name_from_text("_P2P._Udp.LOCAL"), rr::ptr, kClassIn, false}, true},
      {"a response", Message::kResponse, {service, rr::ptr, kClassIn, false}, false},
      {"non-zero opcode", 0x2000, {service, rr::ptr, kClassIn, false}, false},
      {"other service", 0, {name_from_text("_ipp._tcp.local"), rr::ptr, kClassIn, false}, false},
      {"TXT type", 0, {service, rr::txt, kClassIn, false}, false},
  };
  for (const auto& c : cases) {
    Message m;
    m.flags = c.flags;
    m.questions.push_back(c.q);
    EXPECT_EQ(is_peer_query(m), c.expected) << c.what;
  }
  EXPECT_TRUE(is_peer_query(decode_message(build_query()).value()));
}

TEST(MdnsDiscovery, ResponseAnnouncesOurAddressesAndOthersReadThem) {
  PeerId self = new_peer();
  PeerId other = new_peer();
  std::vector<Multiaddr> addrs = {ma("/ip4/10.0.0.2/udp/45817/quic-v1"),
                                  ma("/ip4/10.0.0.2/udp/4001/quic-v1/p2p/" + self.to_string())};
  auto bytes = build_response(self, "abcdefghijklmnopqrstuvwxyz012345", addrs, std::chrono::seconds(360));
  ASSERT_TRUE(bytes);
  auto m = decode_message(*bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, 0x8400);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(name_text(m->answers[0].ptr), "abcdefghijklmnopqrstuvwxyz012345._p2p._udp.local");
  ASSERT_EQ(m->additionals.size(), 1u);
  EXPECT_EQ(m->additionals[0].txt,
            (std::vector<std::string>{"dnsaddr=/ip4/10.0.0.2/udp/45817/quic-v1/p2p/" + self.to_string(),
                                      "dnsaddr=/ip4/10.0.0.2/udp/4001/quic-v1/p2p/" + self.to_string()}));

  auto seen = parse_response(*m, other);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer, self);
  EXPECT_EQ(seen[0].ttl, std::chrono::seconds(360));
  EXPECT_EQ(seen[0].addresses, (std::vector<Multiaddr>{ma("/ip4/10.0.0.2/udp/4001/quic-v1"),
                                                       ma("/ip4/10.0.0.2/udp/45817/quic-v1")}));
  EXPECT_TRUE(parse_response(*m, self).empty()) << "our own announcement";
}

TEST(MdnsDiscovery, LegacyUnicastAnswersEchoTheQuery) {
  PeerId self = new_peer();
  Message q = decode_message(build_query()).value();
  q.id = 0xbeef;
  auto bytes = build_response(self, "name", {ma("/ip4/10.0.0.2/udp/1/quic-v1")}, std::chrono::seconds(360), &q);
  auto m = decode_message(bytes.value()).value();
  EXPECT_EQ(m.id, 0xbeef);
  EXPECT_EQ(m.questions, q.questions);
  EXPECT_EQ(m.answers[0].ttl, 10u);
  EXPECT_FALSE(m.additionals[0].cache_flush);
}

TEST(MdnsDiscovery, ReadsOnlyWellFormedAnnouncements) {
  PeerId a = new_peer(), b = new_peer(), self = new_peer();
  std::string ida = a.to_string(), idb = b.to_string();
  auto ptr = [](std::string_view owner, std::string_view target, uint32_t ttl = 360) {
    return ptr_record(owner, target, ttl);
  };
  auto txt = [](std::string_view owner, std::vector<std::string> s, uint32_t ttl = 360) {
    return txt_record(owner, std::move(s), ttl);
  };
  struct Case {
    const char* what;
    std::vector<Record> answers, additionals;
    uint16_t flags = Message::kResponse;
    size_t peers;
    size_t addresses;  // of the first peer
    uint32_t ttl;
  } cases[] = {
      {"TXT among the answers",
       {ptr("_p2p._udp.local", "x._p2p._udp.local"), txt("x._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/udp/1/quic-v1/p2p/" + ida})},
       {}, Message::kResponse, 1, 1, 360},
      {"several TXT records and strings, the smallest TTL wins",
       {ptr("_p2p._udp.local", "x._p2p._udp.local", 100)},
       {txt("x._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/udp/1/quic-v1/p2p/" + ida, "other=1"}),
        txt("X._P2P._udp.local", {"dnsaddr=/ip4/1.1.1.1/tcp/2/p2p/" + ida}, 50)},
       Message::kResponse, 1, 2, 50},
      {"addresses without /p2p, unparseable or of ourselves are skipped",
       {ptr("_p2p._udp.local", "x._p2p._udp.local")},
       {txt("x._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/udp/1/quic-v1", "dnsaddr=/bogus/1", "dnsaddr=",
                                  "dnsaddr=/ip4/1.1.1.1/udp/1/quic-v1/p2p/" + self.to_string(),
                                  "dnsaddr=/ip4/2.2.2.2/udp/2/quic-v1/p2p/" + ida})},
       Message::kResponse, 1, 1, 360},
      {"two peers under one name",
       {ptr("_p2p._udp.local", "x._p2p._udp.local")},
       {txt("x._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/udp/1/quic-v1/p2p/" + ida,
                                  "dnsaddr=/ip4/1.1.1.2/udp/1/quic-v1/p2p/" + idb})},
       Message::kResponse, 2, 1, 360},
      {"TXT of another name",
       {ptr("_p2p._udp.local", "x._p2p._udp.local")},
       {txt("y._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/udp/1/quic-v1/p2p/" + ida})},
       Message::kResponse, 0, 0, 0},
      {"PTR of another service",
       {ptr("_ipp._tcp.local", "x._p2p._udp.local")},
       {txt("x._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/udp/1/quic-v1/p2p/" + ida})},
       Message::kResponse, 0, 0, 0},
      {"a query carrying records",
       {ptr("_p2p._udp.local", "x._p2p._udp.local")},
       {txt("x._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/udp/1/quic-v1/p2p/" + ida})},
       0, 0, 0, 0},
      {"an error response",
       {ptr("_p2p._udp.local", "x._p2p._udp.local")},
       {txt("x._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/udp/1/quic-v1/p2p/" + ida})},
       Message::kResponse | 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Message m;
    m.flags = c.flags;
    m.answers = c.answers;
    m.additionals = c.additionals;
    auto seen = parse_response(m, self);
    ASSERT_EQ(seen.size(), c.peers) << c.what;
    if (c.peers == 0) continue;
    EXPECT_EQ(seen[0].addresses.size(), c.addresses) << c.what;
    EXPECT_EQ(seen[0].ttl.count(), c.ttl) << c.what;
  }
}

// A response captured from js-libp2p's @libp2p/mdns: the PTR and a TXT record, both among the
// answers, with a lifetime of 120 s.
TEST(MdnsDiscovery, ReadsAResponseOfJsLibp2p) {
  const char* captured =
      "000084000000000200000000045f703270045f756470056c6f63616c00000c00010000007800513f7971613831706232"
      "6f377870676975723172357062753764303077383166626c6563753566337036756e767477736d6932777532796b7463"
      "707a6a326c3730045f703270045f756470056c6f63616c003f79716138317062326f3778706769757231723570627537"
      "64303077383166626c6563753566337036756e767477736d6932777532796b7463707a6a326c3730045f703270045f75"
      "6470056c6f63616c000010000100000078006261646e73616464723d2f6970342f31302e37382e302e322f7564702f34"
      "353935332f717569632d76312f7032702f313244334b6f6f574b7576554c59563445366176785461326e557a6f747448"
      "594c4d716564447366746f466f68483532324c4643";
  auto m = decode_message(hex(captured));
  ASSERT_TRUE(m) << m.error().message();
  auto seen = parse_response(*m, new_peer());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peer.to_string(), "12D3KooWKuvULYV4E6avxTa2nUzottHYLMqedDsftoFohH522LFC");
  EXPECT_EQ(seen[0].ttl, std::chrono::seconds(120));
  ASSERT_EQ(seen[0].addresses.size(), 1u);
  EXPECT_EQ(seen[0].addresses[0].to_string(), "/ip4/10.78.0.2/udp/45953/quic-v1");
  auto again = encode_message(*m);
  ASSERT_TRUE(again);
  EXPECT_EQ(decode_message(*again).value(), *m);
}

TEST(MdnsDiscovery, AnnouncesTheAddressesOfEachInterface) {
  std::vector<Multiaddr> listen = {ma("/ip4/0.0.0.0/udp/45817/quic-v1"), ma("/ip4/10.0.0.2/udp/5000/quic-v1"),
                                   ma("/ip4/10.9.9.9/udp/6000/quic-v1"), ma("/ip6/::/udp/45817/quic-v1"),
                                   ma("/ip4/10.0.0.2/udp/45817/quic-v1")};
  auto got = addresses_for_interface(listen, {10, 0, 0, 2});
  EXPECT_EQ(got, (std::vector<Multiaddr>{ma("/ip4/10.0.0.2/udp/45817/quic-v1"), ma("/ip4/10.0.0.2/udp/5000/quic-v1")}));
  EXPECT_EQ(addresses_for_interface(listen, {192, 168, 0, 1}),
            (std::vector<Multiaddr>{ma("/ip4/192.168.0.1/udp/45817/quic-v1")}));
}

TEST(MdnsDiscovery, AnswersAtMostOnceASecond) {
  base::FakeClock clock;
  AnswerLimiter limiter(clock);
  EXPECT_EQ(limiter.wait(), std::chrono::steady_clock::duration::zero());
  EXPECT_TRUE(limiter.allow());
  EXPECT_EQ(limiter.wait(), std::chrono::seconds(1));
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(limiter.allow());
  // A refused answer does not push the next one further out.
  EXPECT_EQ(limiter.wait(), std::chrono::milliseconds(1));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(limiter.wait(), std::chrono::steady_clock::duration::zero());
  EXPECT_TRUE(limiter.allow());
  EXPECT_FALSE(limiter.allow());
}

// Probing after a start: 1, 2, 4 ... s between queries until the query interval, which then
// stays; a restart (an interface came up) probes from the first wait again. An interval shorter
// than the first wait caps every wait.
TEST(MdnsDiscovery, ProbesAtGrowingIntervalsUpToTheQueryInterval) {
  using std::chrono::seconds;
  using Waits = std::vector<std::chrono::steady_clock::duration>;
  auto take = [](QuerySchedule& s, size_t n) {
    Waits out;
    for (size_t i = 0; i < n; ++i) out.push_back(s.next());
    return out;
  };
  QuerySchedule schedule(seconds(300));
  EXPECT_EQ(take(schedule, 11), (Waits{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                                       seconds(64), seconds(128), seconds(256), seconds(300), seconds(300)}));
  schedule.restart();
  EXPECT_EQ(take(schedule, 3), (Waits{seconds(1), seconds(2), seconds(4)}));
  QuerySchedule short_interval(std::chrono::milliseconds(300));
  EXPECT_EQ(take(short_interval, 2), (Waits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)}));
}

TEST(MdnsPeerTable, DiscoversRefreshesAndExpires) {
  base::FakeClock clock;
  PeerTable table(clock);
  PeerId a = new_peer(), b = new_peer();
  auto x = ma("/ip4/10.0.0.1/udp/1/quic-v1"), y = ma("/ip4/10.0.0.1/udp/2/quic-v1");
  using std::chrono::seconds;

  EXPECT_EQ(table.update({a, {x, y}, seconds(360)}), (std::vector<PeerAddress>{{a, x}, {a, y}}));
  EXPECT_TRUE(table.update({a, {x}, seconds(360)}).empty()) << "already known";
  EXPECT_EQ(table.update({b, {x}, seconds(100)}), (std::vector<PeerAddress>{{b, x}}));
  EXPECT_EQ(table.next_expiry(), clock.monotonic() + seconds(100));
  // What is remembered now, whether or not an update just reported it.
  auto as_set = [](const std::vector<PeerAddress>& v) {
    std::set<std::pair<PeerId, Multiaddr>> out;
    for (const auto& p : v) out.emplace(p.peer, p.address);
    return out;
  };
  EXPECT_EQ(as_set(table.pairs()), as_set({{a, x}, {a, y}, {b, x}}));

  clock.advance(seconds(99));
  EXPECT_TRUE(table.expire().empty());
  clock.advance(seconds(1));
  EXPECT_EQ(table.expire(), (std::vector<PeerAddress>{{b, x}}));

  // Refreshing x moves its expiry (and tells it was known); y keeps the first one.
  clock.advance(seconds(200));
  std::vector<PeerAddress> again;
  EXPECT_TRUE(table.update({a, {x}, seconds(360)}, &again).empty());
  EXPECT_EQ(again, (std::vector<PeerAddress>{{a, x}}));
  clock.advance(seconds(60));
  EXPECT_EQ(table.expire(), (std::vector<PeerAddress>{{a, y}}));
  EXPECT_EQ(table.size(), 1u);

  // A goodbye (TTL 0) removes the pair one second later and discovers nothing new.
  EXPECT_TRUE(table.update({a, {x, y}, seconds(0)}).empty());
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(table.expire().empty());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(table.expire(), (std::vector<PeerAddress>{{a, x}}));
  EXPECT_FALSE(table.next_expiry());
}

TEST(MdnsPeerTable, BoundsWhatAnnouncementsCanFill) {
  base::FakeClock clock;
  PeerTable table(clock);
  PeerId a = new_peer();
  std::vector<Multiaddr> many;
  for (int port = 1; port <= 40; ++port) many.push_back(ma("/ip4/10.0.0.1/udp/" + std::to_string(port) + "/quic-v1"));
  EXPECT_EQ(table.update({a, many, std::chrono::seconds(10)}).size(), PeerTable::kMaxAddressesPerPeer);
  EXPECT_TRUE(table.update({a, many, std::chrono::seconds(10)}).empty());
  EXPECT_EQ(table.size(), PeerTable::kMaxAddressesPerPeer);
}

}  // namespace
}  // namespace p2p::mdns
