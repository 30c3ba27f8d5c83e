// Varints, multihashes, the key protobuf, peer ids and multiaddresses against published vectors
// and the malformed inputs each decoder must refuse.
#include <p2p/keys.hpp>
#include <p2p/multiaddr.hpp>
#include <p2p/multihash.hpp>
#include <p2p/peer_id.hpp>
#include <p2p/varint.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

using test::hex;
using test::unhex;

TEST(Uvarint, EncodesAndDecodesBoundaries) {
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},           {1, "01"},         {127, "7f"},     {128, "8001"},
      {255, "ff01"},       {300, "ac02"},     {16384, "808001"},
      {(1ull << 63) - 1, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode_uvarint(c.value)), c.hex) << c.value;
    base::Bytes b = unhex(c.hex);
    size_t pos = 0;
    auto v = read_uvarint(b, pos);
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(pos, b.size());
    EXPECT_EQ(uvarint_size(c.value), b.size());
  }
}

TEST(Uvarint, RefusesTruncatedOverlongAndNonMinimal) {
  const char* bad[] = {
      "",                      // nothing
      "80",                    // continuation with no end
      "ffffffffffffffffff01",  // ten bytes
      "ffffffffffffffff80",    // nine bytes still continuing
      "8000",                  // zero written in two bytes
      "ff00",                  // trailing zero group
  };
  for (const char* h : bad) {
    base::Bytes b = unhex(h);
    size_t pos = 0;
    EXPECT_FALSE(read_uvarint(b, pos)) << h;
  }
}

TEST(Uvarint, PeekReportsIncompleteInput) {
  uint64_t v = 0;
  size_t n = 0;
  base::Bytes partial = unhex("ac");
  EXPECT_EQ(peek_uvarint(partial, v, n), VarintStatus::need_more);
  base::Bytes whole = unhex("ac02ff");
  ASSERT_EQ(peek_uvarint(whole, v, n), VarintStatus::complete);
  EXPECT_EQ(v, 300u);
  EXPECT_EQ(n, 2u);
}

TEST(Multihash, RoundTripsAndRefusesBadLengths) {
  auto mh = Multihash::sha2_256(base::as_bytes("hello"));
  EXPECT_EQ(hex(mh.encode()), "12202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  auto back = Multihash::decode(mh.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, mh);
  EXPECT_FALSE(Multihash::decode(unhex("1220aabb")));          // digest shorter than stated
  EXPECT_FALSE(Multihash::decode(unhex("0001aabb")));          // bytes after the digest
  EXPECT_FALSE(Multihash::decode(unhex("00ff01")));            // digest over the limit
}

// The key vectors of the peer id document, with their peer ids.
TEST(PeerId, PublishedKeyVectors) {
  struct Case {
    const char* key_hex;
    KeyType type;
    const char* peer_id;  // empty: not checked
  } cases[] = {
      {"080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e", KeyType::ed25519,
       "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
      {"0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f1"
       "62a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62",
       KeyType::ecdsa, ""},
      {"08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99", KeyType::secp256k1,
       "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
  };
  for (const auto& c : cases) {
    base::Bytes pb = unhex(c.key_hex);
    auto key = PublicKey::decode(pb);
    ASSERT_TRUE(key) << c.key_hex;
    EXPECT_EQ(key->type, c.type);
    EXPECT_EQ(key->encode(), pb);
    PeerId id = PeerId::from_public_key(*key);
    if (*c.peer_id) {
      EXPECT_EQ(id.to_string(), c.peer_id);
    }
    auto parsed = PeerId::parse(id.to_string());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, id);
    EXPECT_TRUE(id.matches(*key));
    // Keys of up to 42 protobuf bytes are inlined; longer ones hashed.
    auto embedded = id.public_key();
    EXPECT_EQ(embedded.has_value(), pb.size() <= 42);
    if (embedded) {
      EXPECT_EQ(*embedded, *key);
    }
    EXPECT_EQ(id.to_string().substr(0, 2), pb.size() <= 42 ? (c.type == KeyType::ed25519 ? "12" : "16") : "Qm");
  }
}

TEST(PeerId, Ed25519IdHasTheFixedPrefix) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  auto kp = Ed25519KeyPair::from_seed(seed);
  ASSERT_TRUE(kp);
  PeerId id = PeerId::from_public_key(kp->public_key());
  ASSERT_EQ(id.bytes().size(), 38u);
  EXPECT_EQ(hex(base::ByteView(id.bytes()).first(6)), "002408011220");
  EXPECT_EQ(id.to_string().substr(0, 8), "12D3KooW");
  auto sig = kp->sign(base::as_bytes("message"));
  EXPECT_TRUE(kp->public_key().verify(base::as_bytes("message"), sig));
  sig[3] ^= 1;
  EXPECT_FALSE(kp->public_key().verify(base::as_bytes("message"), sig));
}

TEST(PeerId, ParsesBothTextForms) {
  auto legacy = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(cid);
  EXPECT_EQ(*legacy, *cid);
  EXPECT_TRUE(PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"));
  const char* bad[] = {
      "",
      "xyz",
      "Qm0OIl",                                                       // outside the alphabet
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",                // digest cut short
      "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // dag-pb codec, not libp2p-key
  };
  for (const char* t : bad) EXPECT_FALSE(PeerId::parse(t)) << t;
}

TEST(KeyProtobuf, RefusesNonDeterministicForms) {
  const char* bad[] = {
      "",                                    // empty
      "08011220",                            // Ed25519 without its 32 bytes
      "1220" "00000000000000000000000000000000" "00000000000000000000000000000000" "0801",  // fields swapped
      "0801",                                // Data missing
      "08051200",                            // unknown key type
      "088101122000",                        // type as a two-byte varint
      "080112210000000000000000000000000000000000000000000000000000000000000000",      // 33-byte Ed25519
      "080112200000000000000000000000000000000000000000000000000000000000000000" "1800",  // extra field
  };
  for (const char* h : bad) EXPECT_FALSE(PublicKey::decode(unhex(h))) << h;
}

TEST(Multiaddr, TextAndBinaryForms) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/0.0.0.0/udp/45817/quic-v1", "04000000009102b2f9cd03"},
      {"/ip6/::1/udp/0/quic-v1", "2900000000000000000000000000000001910200 00cd03"},
      {"/ip6/fe80::1/udp/9/quic", "29fe800000000000000000000000000001910200 09cc03"},
      {"/dns4/example.com/udp/443/quic-v1", "360b6578616d706c652e636f6d910201bbcd03"},
      {"/dns6/h/udp/1", "370168910200 01"},
      {"/dns/a.b/tcp/80", "3503612e62060050"},
      {"/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       "a503260024080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit/p2p/"
       "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       ""},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().message();
    EXPECT_EQ(m->to_string(), c.text);
    std::string want;
    for (const char* p = c.hex; *p; ++p)
      if (*p != ' ') want += *p;
    if (!want.empty()) {
      EXPECT_EQ(hex(m->encode()), want) << c.text;
    }
    auto back = Multiaddr::decode(m->encode());
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, *m);
  }
  // "ipfs" is read as "p2p".
  auto ipfs = Multiaddr::parse("/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(ipfs);
  EXPECT_EQ(ipfs->to_string(), "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(Multiaddr, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/256.0.0.1",
      "/ip6/::g",
      "/udp/65536",
      "/udp/-1",
      "/udp/12a",
      "/tcp/",
      "/foo/1",
      "/p2p/notapeerid",
      "/ip4/1.2.3.4//udp/1",
      "/dns4//udp/1",
  };
  for (const char* t : bad) EXPECT_FALSE(Multiaddr::parse(t)) << t;
}

TEST(Multiaddr, RefusesMalformedBinary) {
  const char* bad[] = {
      "04",                  // ip4 without its address
      "047f0000",            // ip4 cut short
      "9102",                // udp without port
      "ff01",                // unknown code 255
      "a5030400000000",      // p2p value that is not a multihash
      "3600",                // empty domain name
      "3605612f6263",        // domain with a slash (length 5 but only 4 bytes follow)
      "36032f2f2f",          // domain made of slashes
      "80",                  // truncated varint code
  };
  for (const char* h : bad) EXPECT_FALSE(Multiaddr::decode(unhex(h))) << h;
}

TEST(Multiaddr, QuicAddressAndPeerComponents) {
  auto m = Multiaddr::parse("/ip6/::1/udp/4242/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(m);
  auto qa = m->quic_address();
  ASSERT_TRUE(qa);
  EXPECT_TRUE(qa->v6);
  EXPECT_EQ(qa->port, 4242);
  EXPECT_EQ(ip_text(*qa), "::1");
  ASSERT_TRUE(m->peer_id());
  EXPECT_EQ(m->peer_id()->to_string(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_EQ(m->without_peer_id().to_string(), "/ip6/::1/udp/4242/quic-v1");
  EXPECT_EQ(Multiaddr::quic(*qa).to_string(), "/ip6/::1/udp/4242/quic-v1");
  EXPECT_FALSE(Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic")->quic_address());
  EXPECT_FALSE(Multiaddr::parse("/dns4/a/udp/1/quic-v1")->quic_address());
  EXPECT_FALSE(Multiaddr::parse("/ip4/1.2.3.4/udp/1")->peer_id());
}

}  // namespace
}  // namespace p2p
