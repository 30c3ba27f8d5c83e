#include <p2p/relay.hpp>

#include <gtest/gtest.h>

namespace p2p::relay {
namespace {

base::Bytes hex(std::string_view h) { return base::hex_decode(h).value(); }

TEST(RelayMessage, EncodesTheWireForm) {
  HopMessage reserve;
  reserve.type = HopMessage::Type::reserve;
  EXPECT_EQ(base::hex_encode(reserve.encode()), "0800");  // the zero type is still written

  HopMessage connect;
  connect.type = HopMessage::Type::connect;
  connect.peer = Peer{hex("0002aabb"), {}};
  EXPECT_EQ(base::hex_encode(connect.encode()), "0801" "1206" "0a040002aabb");

  StopMessage ok;
  ok.type = StopMessage::Type::status;
  ok.status = Status::ok;
  EXPECT_EQ(base::hex_encode(ok.encode()), "0801" "2064");

  HopMessage answer;
  answer.type = HopMessage::Type::status;
  answer.status = Status::ok;
  answer.reservation = Reservation{1700000000, {hex("047f000001")}, hex("0102")};
  answer.limit = Limit{120, uint64_t{1} << 40};
  auto back = HopMessage::decode(answer.encode());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, answer);
  EXPECT_EQ(base::hex_encode(frame(ok.encode())), "04" "08012064");
}

TEST(RelayMessage, DecodeTable) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
  };
  const Case cases[] = {
      {"status with reservation and limit", "0802" "1a0b" "08808080808001" "12020102" "2204" "0878" "1001" "28c801", true},
      {"unknown fields of every wire type are skipped", "0802" "2864" "3005" "3a0161" "410102030405060708" "4d01020304", true},
      {"voucher of any content", "0802" "1a05" "0801" "1a0101" "2864", true},
      {"status as bytes", "0802" "2a0b" "10ffffffffffffffffff01", false},
      {"data limit of 2^64-1", "0802" "220b" "10ffffffffffffffffff01" "2864", true},
      {"no type", "2864", false},
      {"empty", "", false},
      {"unknown type", "0803", false},
      {"unknown status", "0802" "28e707", false},
      {"type as bytes", "0a0102", false},
      {"type twice", "0802" "0802", false},
      {"status twice", "0802" "2864" "2864", false},
      {"reservation twice", "0802" "1a020801" "1a020801", false},
      {"field longer than the input", "0802" "1a05" "0801", false},
      {"reservation without expiry", "0802" "1a02" "1200", false},
      {"peer without id", "0801" "1202" "1200", false},
      {"peer with an empty id", "0801" "1202" "0a00", false},
      {"limit duration over 32 bits", "0802" "2206" "088080808010", false},
      {"non-minimal varint", "088000", false},
      {"varint over 64 bits", "0802" "22" "0b" "10ffffffffffffffffff02", false},
      {"varint that never ends", "08ffffffffffffffffffff", false},
      {"group wire type", "0802" "4b", false},
      {"field number 0", "0008", false},
  };
  for (auto& c : cases) {
    auto m = HopMessage::decode(hex(c.hex));
    EXPECT_EQ(m.has_value(), c.ok) << c.name << (m ? "" : ": " + m.error().message());
  }
  base::Bytes big = hex("0802");
  big.push_back(0x3a);  // field 7, bytes: skipped, but over the size limit
  big.push_back(0x80);
  big.push_back(0x20);
  big.resize(big.size() + 4096, 0);
  EXPECT_FALSE(HopMessage::decode(big));
}

TEST(RelayMessage, StopDecodeTable) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
  };
  const Case cases[] = {
      {"connect with peer and limit", "0800" "1206" "0a040002aabb" "1a04" "0878" "1064", true},
      {"status", "0801" "2064", true},
      {"unknown type", "0802", false},
      {"limit with a wrong wire type", "0800" "1802", false},
      {"peer address list kept", "0800" "120a" "0a0100" "12020102" "12010a", true},
  };
  for (auto& c : cases) {
    auto m = StopMessage::decode(hex(c.hex));
    EXPECT_EQ(m.has_value(), c.ok) << c.name << (m ? "" : ": " + m.error().message());
  }
  auto m = StopMessage::decode(hex("0800" "120a" "0a0100" "12020102" "12010a"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->peer->addrs.size(), 2u);
}

TEST(RelayMessage, FrameReaderSplitsAndKeepsTheRest) {
  base::Bytes wire = frame(hex("0800"));
  base::Bytes tail = hex("13" "2f6d756c");  // relayed bytes after the message
  wire.insert(wire.end(), tail.begin(), tail.end());
  FrameReader r;
  base::Bytes msg;
  for (size_t i = 0; i < 2; ++i) {
    r.feed(base::ByteView(wire).subspan(i, 1));
    EXPECT_EQ(r.next(msg), FrameReader::Status::need_more);
  }
  r.feed(base::ByteView(wire).subspan(2));
  ASSERT_EQ(r.next(msg), FrameReader::Status::message);
  EXPECT_EQ(msg, hex("0800"));
  EXPECT_EQ(r.take_rest(), tail);

  struct Bad {
    const char* name;
    const char* hex;
  };
  const Bad bad[] = {{"zero length", "00"}, {"over 4096 bytes", "8120"}, {"non-minimal length", "8000"}};
  for (auto& b : bad) {
    FrameReader fr;
    fr.feed(hex(b.hex));
    EXPECT_EQ(fr.next(msg), FrameReader::Status::invalid) << b.name;
  }
  FrameReader max;
  max.feed(hex("8020"));  // exactly 4096: waits for the body
  EXPECT_EQ(max.next(msg), FrameReader::Status::need_more);
}

TEST(RelayMessage, RefreshDelay) {
  struct Case {
    uint64_t expire, now;
    std::optional<uint64_t> delay;
  };
  const Case cases[] = {
      {1000, 1000, std::nullopt},  // expires now
      {900, 1000, std::nullopt},   // already expired
      {1001, 1000, 1},             // at least a second
      {1100, 1000, 50},            // short: half of what is left
      {1120, 1000, 60},
      {1121, 1000, 61},            // over two minutes: a minute before
      {1000 + 7200, 1000, 3600},   // at most an hour
      {UINT64_MAX, 0, 3600},
  };
  for (auto& c : cases) EXPECT_EQ(refresh_delay_seconds(c.expire, c.now), c.delay) << c.expire << " " << c.now;
}

}  // namespace
}  // namespace p2p::relay
