// Application content: round trips checked through protoc, the canonical form, the arm caps at
// their boundaries, and the rules of every arm on both sides.
#include "application_coder.hpp"

#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/device_id.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvane {
namespace {

using namespace test::content;

base::Bytes enc(const ApplicationContent& c) {
  auto r = encode_content(c);
  EXPECT_TRUE(r.has_value());
  return r ? *r : base::Bytes{};
}

// What the schema compiler makes of our bytes, and the bytes it writes for that reading.
TEST(ApplicationContent, EveryArmRoundTripsAndMatchesProtoc) {
  for (const auto& [member, value] : every_arm()) {
    SCOPED_TRACE(member);
    base::Bytes bytes = enc(value);
    ASSERT_FALSE(bytes.empty());
    auto back = decode_content(bytes);
    ASSERT_TRUE(back.has_value()) << int(back.error());
    EXPECT_TRUE(*back == value);
    std::string reading = test::protoc_decode("ApplicationContentV1", bytes);
    EXPECT_EQ(reading.rfind(std::string(member) + " {", 0), 0u) << reading;
    EXPECT_EQ(test::protoc_encode("ApplicationContentV1", reading), bytes) << reading;
    // A transfer frame is encoded straight from its chunk, to the same bytes.
    if (const auto* chunk = std::get_if<FileChunk>(&value)) {
      auto direct = encode_content(*chunk);
      ASSERT_TRUE(direct.has_value());
      EXPECT_EQ(*direct, bytes);
    }
  }
}

TEST(ApplicationContent, GoldenLayouts) {
  struct Row {
    const char* name;
    ApplicationContent value;
    std::string hex;
  } rows[] = {
      // key 0xa2 0x01, then transfer id and chunk index 2
      {"chunk request", chunk_request(), "a20114" "0a10" "1112131415161718191a1b1c1d1e1f20" "1002"},
      // an empty frame leaves out field 5; zero indices leave out 2 to 4
      {"empty chunk", FileChunk{id16(0), 0, 0, 0, {}}, "aa0112" "0a10" "000102030405060708090a0b0c0d0e0f"},
      // the read state travels as 2
      {"acknowledgement", ack(), "1214" "0a10" "0405060708090a0b0c0d0e0f10111213" "1002"},
      // the last action is code 4 and a zero time is left out
      {"control", FileTransferControl{id16(0), 0, FileTransferControlAction::source_unreadable},
       "b20114" "0a10" "000102030405060708090a0b0c0d0e0f" "1004"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(base::hex_encode(enc(r.value)), r.hex) << r.name;
    auto back = decode_content(test::hex(r.hex));
    ASSERT_TRUE(back.has_value()) << r.name;
    EXPECT_TRUE(*back == r.value) << r.name;
  }
}

// A chat message written field by field as the canonical form has it.
Raw chat_body(uint64_t created = kT) {
  auto c = chat();
  Raw b;
  b.bytes(1, c.message_id).bytes(2, c.conversation_id).text(3, text(c.sender));
  if (created) b.varint(4, created);
  return b.text(5, c.body);
}

TEST(ApplicationContent, CanonicalFormOnly) {
  base::Bytes good = enc(chat());
  base::Bytes ack_bytes = enc(ack());
  auto with = [](base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Raw long_length;
  long_length.key(1, 2).varint_raw(0x80 | (chat_body().b.size() & 0x7f)).varint_raw(chat_body().b.size() >> 7);
  auto c = chat();
  struct Row {
    const char* name;
    base::Bytes input;
    bool accepted;
  } rows[] = {
      {"hand-made canonical", Raw().msg(1, chat_body()), true},
      {"zero time written out", Raw().msg(1, Raw(chat_body(0)).varint(4, 0)), false},
      {"zero time left out", Raw().msg(1, chat_body(0)), true},
      {"trailing byte", with(good, {0x00}), false},
      {"two arms", with(good, ack_bytes), false},
      {"arm written twice", with(good, good), false},
      {"unknown field after the arm", with(good, Raw().varint(40, 1)), false},
      {"unknown field inside the arm", Raw().msg(1, Raw(chat_body()).varint(9, 1)), false},
      {"fields out of order",
       Raw().msg(1, Raw().bytes(2, c.conversation_id).bytes(1, c.message_id).text(3, text(c.sender)).varint(4, kT).text(5, c.body)),
       false},
      {"arm length in two bytes", long_length.raw(chat_body()), false},
      {"time as an over-long varint",
       Raw().msg(1, Raw().bytes(1, c.message_id).bytes(2, c.conversation_id).text(3, text(c.sender)).key(4, 0)
                        .raw(test::hex("81808080808080808000")).text(5, c.body)),
       false},
      {"flag 2 in a history page", Raw().msg(18, Raw().bytes(1, id16(10)).varint(3, 2)), false},
      {"arm as a varint", Raw().varint(1, 5), false},
      {"body not UTF-8",
       Raw().msg(1, Raw().bytes(1, c.message_id).bytes(2, c.conversation_id).text(3, text(c.sender)).bytes(5, {0xff})),
       false},
  };
  for (const auto& r : rows) {
    auto got = decode_content(r.input);
    if (r.accepted)
      EXPECT_TRUE(got.has_value()) << r.name;
    else
      EXPECT_EQ(got ? -1 : int(got.error()), int(E::Malformed)) << r.name;
  }
}

TEST(ApplicationContent, UnknownAndEmptyInput) {
  base::Bytes payload = {1, 2, 3};
  struct Row {
    const char* name;
    base::Bytes input;
    E want;
  } rows[] = {
      {"empty", {}, E::MissingContent},
      {"field 33", Raw().bytes(33, payload), E::UnsupportedContent},
      {"field 33 empty", Raw().bytes(33, {}), E::UnsupportedContent},
      {"field 3", Raw().bytes(3, payload), E::UnsupportedContent},
      {"field 4", Raw().bytes(4, payload), E::UnsupportedContent},
      {"field 5", Raw().bytes(5, {0xff, 0xff}), E::UnsupportedContent},
      {"field 4000", Raw().bytes(4000, payload), E::UnsupportedContent},
      {"field 33 and a byte", Raw().bytes(33, payload).raw({0x00}), E::Malformed},
      {"field 33 as varint", Raw().varint(33, 7), E::Malformed},
      {"field 10", Raw().bytes(10, payload), E::Malformed},
      {"field 11", Raw().bytes(11, payload), E::Malformed},
      {"field 13", Raw().bytes(13, payload), E::Malformed},
      {"field 14", Raw().bytes(14, payload), E::Malformed},
      {"field 0", test::hex("020101"), E::Malformed},
      {"wire type 7", test::hex("0f"), E::Malformed},
      {"length past the end", test::hex("0a05aa"), E::Malformed},
      {"73729 bytes", base::Bytes(73729, 0), E::TooLarge},
  };
  for (const auto& r : rows) {
    auto got = decode_content(r.input);
    EXPECT_EQ(got ? -1 : int(got.error()), int(r.want)) << r.name;
  }
}

// The longest text of `make` whose content fits `cap`; content one byte longer is refused on
// both sides.
template <class Make, class HandMade>
void check_cap(const char* name, size_t cap, Make make, HandMade hand_made) {
  SCOPED_TRACE(name);
  size_t fits = 0;
  for (size_t n = cap - 200; n <= cap; ++n) {
    auto r = encode_content(make(n));
    if (!r) {
      EXPECT_EQ(int(r.error()), int(E::TooLarge));
      break;
    }
    fits = n;
    EXPECT_LE(r->size(), cap);
  }
  ASSERT_GT(fits, 0u);
  base::Bytes at = enc(make(fits));
  EXPECT_EQ(at.size(), cap);
  EXPECT_EQ(hand_made(fits), at);
  EXPECT_TRUE(decode_content(at).has_value());
  base::Bytes over = hand_made(fits + 1);
  EXPECT_EQ(over.size(), cap + 1);
  auto got = decode_content(over);
  EXPECT_EQ(got ? -1 : int(got.error()), int(E::TooLarge));
}

TEST(ApplicationContent, ArmCapsAtTheBoundary) {
  check_cap(
      "clipboard post", 32768,
      [](size_t n) {
        auto p = post();
        p.text.assign(n, 'x');
        return ApplicationContent(p);
      },
      [](size_t n) {
        auto p = post();
        return base::Bytes(Raw().msg(7, Raw().bytes(1, p.post_id).text(2, text(p.origin_device_id)).varint(3, p.created_at_ms)
                                          .varint(4, p.expires_at_ms).text(5, std::string(n, 'x'))));
      });
  // The sender refuses what every receiver would refuse.
  check_cap(
      "group message", 65536,
      [](size_t n) { return ApplicationContent(group_message(std::string(n, 'y'))); },
      [](size_t n) {
        auto m = group_message();
        return base::Bytes(Raw().msg(16, Raw().bytes(1, m.group_id).bytes(2, m.message_id).text(3, text(m.sender))
                                           .varint(4, m.created_at_ms).text(5, std::string(n, 'y'))));
      });
  // A text of the full 32768 bytes passes its rule, but the content cannot fit.
  auto full = post();
  full.text.assign(32768, 'x');
  EXPECT_EQ(int(encode_content(full).error()), int(E::TooLarge));
}

// The room a clipboard post leaves for its text is exactly where the encoder's cap falls, for
// every size the fields around the text can take: a text of that many bytes encodes, one more is
// too large. It counts bytes, so a text of two-byte characters fits in the same room.
TEST(ApplicationContent, ClipboardTextRoomIsTheEncodersBoundary) {
  const uint64_t far = uint64_t(1) << 62;  // times of 9-byte varints
  struct Row {
    const char* name;
    ClipboardPost post;
    size_t room;
  };
  auto with = [](ClipboardPost p, auto f) {
    f(p);
    return p;
  };
  for (const Row& r : {
           Row{"plain, times of 6-byte varints", post(), 32659},
           Row{"sensitive", post(true), 32657},
           Row{"with a server time", with(post(), [](auto& p) { p.made_at_server_ms = kT; }), 32652},
           Row{"sensitive with a server time", with(post(true), [](auto& p) { p.made_at_server_ms = kT; }), 32650},
           Row{"times of 9-byte varints and the largest server time",
               with(post(), [&](auto& p) {
                 p.created_at_ms = far;
                 p.expires_at_ms = far + 7200000;
                 p.made_at_server_ms = UINT64_MAX;
               }),
               32642},
       }) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(application_wire::clipboard_text_room(r.post), r.room);
    auto p = r.post;
    p.text.assign(r.room, 'x');
    auto fits = encode_content(p);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->size(), 32768u);
    EXPECT_EQ(err(decode_content(*fits)), -1);
    p.text.push_back('x');
    EXPECT_EQ(int(encode_content(p).error()), int(E::TooLarge));
    p.text.clear();
    for (size_t i = 0; i + 2 <= r.room; i += 2) p.text += "\xc3\xa9";
    if (r.room % 2) p.text += 'x';
    EXPECT_TRUE(encode_content(p).has_value());
  }
}

TEST(ApplicationContent, SizeIsCheckedBeforeTheRules) {
  // A group record over its cap with far too many members: too large, not invalid.
  Raw body;
  body.bytes(1, id16(10)).text(2, "team").varint(3, kT).text(4, text(dev(1))).varint(5, kT).text(6, text(dev(1)));
  for (int i = 0; i < 60; ++i)
    body.msg(7, Raw().text(1, text(dev(static_cast<uint8_t>(i)))).varint(2, 1).varint(3, kT).text(4, text(dev(1))));
  base::Bytes input = Raw().msg(15, body);
  ASSERT_GT(input.size(), 8192u);
  EXPECT_EQ(int(decode_content(input).error()), int(E::TooLarge));
  // A chat message has no cap of its own: a 65536-byte body is fine, 65537 is invalid.
  auto c = chat();
  c.body.assign(65536, 'b');
  EXPECT_TRUE(decode_content(enc(c)).has_value());
  base::Bytes longer = Raw().msg(1, Raw().bytes(1, c.message_id).bytes(2, c.conversation_id).text(3, text(c.sender))
                                        .varint(4, kT).text(5, std::string(65537, 'b')));
  EXPECT_EQ(int(decode_content(longer).error()), int(E::InvalidContent));
  c.body.push_back('b');
  EXPECT_EQ(int(encode_content(c).error()), int(E::InvalidContent));
}

// Values that break a rule of their arm: refused by the encoder, and, written out by hand, by
// the decoder.
TEST(ApplicationContent, RulesRefusedOnEncoding) {
  using Edit = std::function<ApplicationContent()>;
  auto offer_with = [](auto f) {
    auto o = offer();
    f(o);
    return ApplicationContent(o);
  };
  struct Row {
    const char* name;
    Edit make;
    bool ok;
  } rows[] = {
      {"empty chat body", [] { auto c = chat(); c.body.clear(); return ApplicationContent(c); }, false},
      {"chat at time 0", [] { auto c = chat(); c.created_at_ms = 0; return ApplicationContent(c); }, true},
      {"ack queued", [] { auto a = ack(); a.state = AcknowledgementState::queued; return ApplicationContent(a); }, false},
      {"ack sent", [] { auto a = ack(); a.state = AcknowledgementState::sent; return ApplicationContent(a); }, false},
      {"ack failed", [] { auto a = ack(); a.state = AcknowledgementState::failed; return ApplicationContent(a); }, false},
      {"ack delivered", [] { auto a = ack(); a.state = AcknowledgementState::delivered; return ApplicationContent(a); }, true},
      {"sensitive post", [] { return ApplicationContent(post(true)); }, true},
      {"sensitive post, 2 h", [] { auto p = post(true); p.expires_at_ms = kT + 7200000; return ApplicationContent(p); }, false},
      {"post, 1 min", [] { auto p = post(); p.expires_at_ms = kT + 60000; return ApplicationContent(p); }, false},
      {"post id zero", [] { auto p = post(); p.post_id = {}; return ApplicationContent(p); }, false},
      {"post at 0", [] { auto p = post(); p.created_at_ms = 0; p.expires_at_ms = 7200000; return ApplicationContent(p); }, false},
      {"post empty text", [] { auto p = post(); p.text.clear(); return ApplicationContent(p); }, false},
      {"post expiry negative",
       [] { auto p = post(); p.created_at_ms = (1ull << 63) - 100; p.expires_at_ms = p.created_at_ms + 7200000; return ApplicationContent(p); },
       false},
      {"removal hash zero", [] { auto r = removal(); r.content_hash = {}; return ApplicationContent(r); }, false},
      {"removal at 2^64-7200000",
       [] { auto r = removal(); r.created_at_ms = UINT64_MAX - 7199999; r.expires_at_ms = 0; return ApplicationContent(r); }, false},
      {"removal, 2 h + 1", [] { auto r = removal(); r.expires_at_ms += 1; return ApplicationContent(r); }, false},
      {"record of 32", [] { return ApplicationContent(record(32)); }, true},
      {"record of 33", [] { return ApplicationContent(record(33)); }, false},
      {"record without members", [] { return ApplicationContent(record(0)); }, true},
      {"record with a repeated member",
       [] { auto r = record(2); r.members[1].device = r.members[0].device; return ApplicationContent(r); }, false},
      {"record out of order",
       [] { auto r = record(2); std::swap(r.members[0], r.members[1]); return ApplicationContent(r); }, false},
      {"record name 128", [] { auto r = record(); r.name.assign(128, 'n'); return ApplicationContent(r); }, true},
      {"record name 129", [] { auto r = record(); r.name.assign(129, 'n'); return ApplicationContent(r); }, false},
      {"group message at 2^63", [] { auto m = group_message(); m.created_at_ms = 1ull << 63; return ApplicationContent(m); }, false},
      {"history limit 0", [] { auto h = history_request(); h.limit = 0; return ApplicationContent(h); }, false},
      {"history limit 100", [] { auto h = history_request(); h.limit = 100; return ApplicationContent(h); }, true},
      {"history limit 101", [] { auto h = history_request(); h.limit = 101; return ApplicationContent(h); }, false},
      {"history before 0", [] { auto h = history_request(); h.before_ms = 0; return ApplicationContent(h); }, false},
      {"page of 101", [] { return ApplicationContent(history(101)); }, false},
      {"page of another group",
       [] { auto h = history(2); h.messages[1].group_id = id16(99); return ApplicationContent(h); }, false},
      {"empty page", [] { return ApplicationContent(history(0)); }, true},
      {"offer name 255", [&] { return offer_with([](FileOffer& o) { o.file_name.assign(255, 'a'); }); }, true},
      {"offer name 256", [&] { return offer_with([](FileOffer& o) { o.file_name.assign(256, 'a'); }); }, false},
      {"offer of 2 GiB", [] { return ApplicationContent(offer(2147483648)); }, true},
      {"offer of 2 GiB + 1", [] { return ApplicationContent(offer(2147483649)); }, false},
      {"offer expiring when offered",
       [&] { return offer_with([](FileOffer& o) { o.expires_at_ms = o.offered_at_ms; }); }, false},
      {"chunk of 65536", [] { return ApplicationContent(chunk(65536)); }, true},
      {"chunk of 65537", [] { return ApplicationContent(chunk(65537)); }, false},
      {"empty chunk", [] { return ApplicationContent(chunk(0)); }, true},
  };
  for (const auto& r : rows) {
    ApplicationContent v = r.make();
    auto got = encode_content(v);
    if (r.ok) {
      ASSERT_TRUE(got.has_value()) << r.name;
      auto back = decode_content(*got);
      ASSERT_TRUE(back.has_value()) << r.name;
      EXPECT_TRUE(*back == v) << r.name;
    } else {
      EXPECT_EQ(got ? -1 : int(got.error()), int(E::InvalidContent)) << r.name;
    }
  }
}

TEST(ApplicationContent, RulesRefusedOnDecoding) {
  auto a = ack();
  auto p = post();
  auto r = removal();
  std::string sender = text(dev(3));
  struct Row {
    const char* name;
    base::Bytes input;
  } rows[] = {
      {"ack state 0", Raw().msg(2, Raw().bytes(1, a.message_id))},
      {"ack state 3", Raw().msg(2, Raw().bytes(1, a.message_id).varint(2, 3))},
      {"ack id of 15", Raw().msg(2, Raw().bytes(1, base::Bytes(15, 1)).varint(2, 1))},
      {"ack id of 17", Raw().msg(2, Raw().bytes(1, base::Bytes(17, 1)).varint(2, 1))},
      {"chat sender not a device", Raw().msg(1, Raw().bytes(1, id16(1)).bytes(2, id16(2)).text(3, "kvdev1xyz").text(5, "x"))},
      {"chat sender in mixed case",
       Raw().msg(1, Raw().bytes(1, id16(1)).bytes(2, id16(2)).text(3, "KV" + sender.substr(2)).text(5, "x"))},
      {"removal hash of 31",
       Raw().msg(8, Raw().bytes(1, r.removal_id).text(2, text(r.origin_device_id)).bytes(3, base::Bytes(31, 9))
                        .varint(4, r.created_at_ms).varint(5, r.expires_at_ms))},
      {"sensitive post living 2 h",
       Raw().msg(7, Raw().bytes(1, p.post_id).text(2, text(p.origin_device_id)).varint(3, kT).varint(4, kT + 7200000)
                        .text(5, "t").varint(6, 1))},
      {"control action 0", Raw().msg(22, Raw().bytes(1, id16(0)).varint(3, kT))},
      {"control action 5", Raw().msg(22, Raw().bytes(1, id16(0)).varint(2, 5))},
      {"control action -1", Raw().msg(22, Raw().bytes(1, id16(0)).varint(2, UINT64_MAX))},
      {"chunk request id of 15", Raw().msg(20, Raw().bytes(1, base::Bytes(15, 0)))},
      {"chunk of 65537", Raw().msg(21, Raw().bytes(1, id16(0)).bytes(5, base::Bytes(65537, 1)))},
      {"member in state 3",
       Raw().msg(15, Raw().bytes(1, id16(10)).text(2, "g").varint(3, kT).text(4, sender).varint(5, kT).text(6, sender)
                         .msg(7, Raw().text(1, sender).varint(2, 3).varint(3, kT).text(4, sender)))},
      {"history request limit 101", Raw().msg(17, Raw().bytes(1, id16(10)).varint(2, kT).varint(3, 101))},
  };
  for (const auto& row : rows) {
    auto got = decode_content(row.input);
    EXPECT_EQ(got ? -1 : int(got.error()), int(E::InvalidContent)) << row.name;
  }
  // A chunk hash of 31 or 33 bytes spoils the whole offer.
  for (size_t bad : {31, 33}) {
    auto o = offer(5);
    Raw body;
    body.bytes(1, o.transfer_id).text(2, o.file_name).varint(3, 5).varint(4, 1048576).bytes(5, base::Bytes(bad, 1))
        .bytes(6, o.wrapped_transfer_key).text(7, text(o.origin_device_id)).varint(8, o.offered_at_ms).varint(9, o.expires_at_ms);
    EXPECT_EQ(int(decode_content(base::Bytes(Raw().msg(19, body))).error()), int(E::InvalidContent)) << bad;
  }
}

// A page of 100 messages whose bodies total exactly 49152 bytes passes; one byte more does not.
TEST(ApplicationContent, HistoryBodyTotal) {
  auto page = history(0);
  for (int i = 0; i < 100; ++i) page.messages.push_back(group_message(std::string(i < 52 ? 492 : 491, 'h')));
  size_t total = 0;
  for (const auto& m : page.messages) total += m.body.size();
  ASSERT_EQ(total, 49152u);
  auto ok = encode_content(page);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(decode_content(*ok).has_value());
  page.messages.back().body.push_back('h');
  EXPECT_EQ(int(encode_content(page).error()), int(E::InvalidContent));
  EXPECT_EQ(protocol::validate_group_history(page), protocol::GroupCheck::too_large);
}

TEST(GroupChecks, FirstFailingRuleWins) {
  using protocol::GroupCheck;
  auto r = record(3);
  r.name.clear();
  r.created_at_ms = 0;
  EXPECT_EQ(protocol::validate_group_record(r), GroupCheck::bad_name);
  r.name = "n";
  EXPECT_EQ(protocol::validate_group_record(r), GroupCheck::bad_time);
  r.created_at_ms = kT;
  r.members[2].updated_at_ms = 0;
  std::swap(r.members[0], r.members[1]);
  EXPECT_EQ(protocol::validate_group_record(r), GroupCheck::members_out_of_order);
  std::swap(r.members[0], r.members[1]);
  EXPECT_EQ(protocol::validate_group_record(r), GroupCheck::bad_time);
  auto h = history(3);
  h.messages[1].body.clear();
  h.messages[2].group_id = id16(0);
  EXPECT_EQ(protocol::validate_group_history(h), GroupCheck::bad_body);
  h.messages[1].body = "x";
  EXPECT_EQ(protocol::validate_group_history(h), GroupCheck::wrong_group);
}

}  // namespace
}  // namespace korvane
