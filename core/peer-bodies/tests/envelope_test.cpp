// Envelope request and acknowledgement: what the readers accept and refuse, the receiving side's
// verdicts on inbound requests and the sending side's rule for a delivery.
#include <korvane/peer_bodies/envelope.hpp>

#include "support.hpp"
#include "vector_blocks.hpp"

#include <random>
#include <vector>

namespace korvane::peer_bodies {
namespace {

using test::body;
using test::failure;

TEST(EnvelopeRequestReader, AcceptsTheFormsPeersWrite) {
  struct Case {
    const char* bytes;
    base::Bytes envelope;
  } cases[] = {
      {"A1 68 'envelope' 83 05 18 18 18 FF", {0x05, 0x18, 0xFF}},
      {"A1 68 'envelope' 9F 05 18 18 18 FF FF", {0x05, 0x18, 0xFF}},        // indefinite array
      {"BF 68 'envelope' 82 01 02 FF", {0x01, 0x02}},                         // indefinite map
      {"A2 61 'x' A1 61 'y' 9F 01 FF 68 'envelope' 81 18 05", {0x05}},        // unknown entry first
      {"A1 48 'envelope' 81 07", {0x07}},                                      // byte-string key
      {"A1 68 'envelope' 80 FF FF 00", {}},                                    // bytes after the item
  };
  for (const auto& c : cases) {
    auto r = EnvelopeCodec::read_request(body(c.bytes));
    ASSERT_TRUE(r) << c.bytes << ": " << r.error().message();
    EXPECT_EQ(r->envelope, c.envelope) << c.bytes;
    // Read into the body's own buffer, the same envelope comes out.
    auto owned = EnvelopeCodec::read_owned_request(body(c.bytes));
    ASSERT_TRUE(owned) << c.bytes << ": " << owned.error().message();
    EXPECT_EQ(owned->envelope, c.envelope) << c.bytes;
  }
}

TEST(EnvelopeRequestReader, OwnedReadingKeepsTheBodyBufferForALargeEnvelope) {
  // Bytes of 24 and more take two body bytes each, the others one: the envelope is written over
  // the body's start while the rest is still being read.
  base::Bytes envelope(100000);
  for (size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<uint8_t>(i * 7);
  base::Bytes written = EnvelopeCodec::write_request({envelope});
  const uint8_t* buffer = written.data();
  auto owned = EnvelopeCodec::read_owned_request(std::move(written));
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_EQ(owned->envelope, envelope);
  EXPECT_EQ(owned->envelope.data(), buffer);
}

// A body with the elements written as given: each value under 24 in one byte unless `wide`
// says otherwise, every other as 24 and the byte. `bad_at` puts an element of initial byte 0x19
// in place of that element; `cut` drops that many bytes from the end.
base::Bytes vector_body(const base::Bytes& values, const std::vector<bool>& wide, size_t bad_at = SIZE_MAX,
                        size_t cut = 0) {
  base::Bytes out = body("A1 68 'envelope'");
  out.push_back(0x9A);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(values.size() >> shift));
  for (size_t i = 0; i < values.size(); ++i) {
    if (i == bad_at) {
      out.insert(out.end(), {0x19, 0x00, values[i]});
    } else if (values[i] >= 24 || wide[i]) {
      out.insert(out.end(), {0x18, values[i]});
    } else {
      out.push_back(values[i]);
    }
  }
  out.resize(out.size() - cut);
  return out;
}

TEST(EnvelopeRequestReader, LongVectorsInEveryMixOfElementForms) {
  // Whole blocks of the body are read at once: runs of 24s, in both forms, and elements that
  // straddle the blocks' edges must come out as the element-wise reading gives them.
  std::mt19937 rng(7);
  struct Case {
    const char* what;
    size_t length;
    int small_percent, wide_percent, marker_percent;
  } cases[] = {
      {"random bytes", 70000, 0, 0, 0},         {"all 24", 1000, 0, 0, 100},
      {"mostly 24, some wide", 5000, 5, 50, 80}, {"small values, half wide", 3000, 100, 50, 0},
      {"all one-byte", 200, 100, 0, 0},         {"one block short", 63, 40, 30, 30},
      {"a block and one", 65, 40, 30, 30},      {"mixed", 20000, 30, 30, 30},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 8; ++round) {
      base::Bytes values(c.length);
      std::vector<bool> wide(c.length);
      for (size_t i = 0; i < c.length; ++i) {
        int roll = static_cast<int>(rng() % 100);
        values[i] = roll < c.marker_percent ? 24
                    : roll < c.marker_percent + c.small_percent ? static_cast<uint8_t>(rng() % 24)
                                                                 : static_cast<uint8_t>(rng());
        wide[i] = static_cast<int>(rng() % 100) < c.wide_percent;
      }
      auto owned = EnvelopeCodec::read_owned_request(vector_body(values, wide));
      ASSERT_TRUE(owned) << c.what << ": " << owned.error().message();
      EXPECT_EQ(owned->envelope, values) << c.what;
      auto copied = EnvelopeCodec::read_request(vector_body(values, wide));
      ASSERT_TRUE(copied) << c.what;
      EXPECT_EQ(copied->envelope, values) << c.what;
      // A bad element anywhere, and a body cut short anywhere, are refused as element-wise.
      size_t at = rng() % c.length;
      EXPECT_EQ(failure(EnvelopeCodec::read_owned_request(vector_body(values, wide, at))).kind, BodyFailure::refused)
          << c.what << " bad element " << at;
      size_t cut = 1 + rng() % std::min<size_t>(c.length, 200);
      EXPECT_EQ(failure(EnvelopeCodec::read_owned_request(vector_body(values, wide, SIZE_MAX, cut))).kind,
                BodyFailure::unexpected_end)
          << c.what << " cut " << cut;
    }
  }
}

// What a reading answered, short enough to print: the envelope's length and a digest of its
// bytes, or the failure.
std::string answer(const BodyResult<EnvelopeRequest>& r) {
  if (!r) return r.error().message();
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : r->envelope) h = (h ^ b) * 1099511628211ull;
  return "accepted " + std::to_string(r->envelope.size()) + " bytes, digest " + std::to_string(h);
}

// Reads the body through both readers, with the block reading and element by element, each time
// from a buffer of exactly the body's length (a read past the body then lands outside the
// allocation, where AddressSanitizer sees it); all four must give the same answer.
::testing::AssertionResult same_both_ways(base::ByteView body) {
  std::string got[4];
  for (int elementwise = 0; elementwise < 2; ++elementwise) {
    detail::read_vectors_by_blocks(elementwise == 0);
    const base::Bytes exact(body.begin(), body.end());
    got[2 * elementwise] = answer(EnvelopeCodec::read_request(exact));
    got[2 * elementwise + 1] = answer(EnvelopeCodec::read_owned_request(base::Bytes(body.begin(), body.end())));
  }
  detail::read_vectors_by_blocks(true);
  const char* names[] = {"by blocks", "owned by blocks", "element-wise", "owned element-wise"};
  for (int i = 0; i < 4; ++i)
    if (got[i] != got[2])
      return ::testing::AssertionFailure() << names[i] << ": " << got[i] << "; element-wise: " << got[2];
  return ::testing::AssertionSuccess() << got[2];
}

TEST(EnvelopeRequestReader, BlockReadingAnswersAsElementWiseReading) {
  // Bodies whose vector bytes are heavy in 24 (prefixes, values and runs of both across the
  // blocks' edges), at element counts around whole blocks, cut short at every position.
  std::mt19937 rng(11);
  struct Case {
    const char* what;
    uint32_t count;
    int marker_percent, large_percent;  // of the vector's bytes: 24, and 25 or more
    bool second_entry;                  // a map of two entries, "x": 0 after the vector
    bool every_cut;                     // else only around the blocks' edges
  } cases[] = {
      {"64, all 24", 64, 100, 0, false, true},       {"64, mostly 24", 64, 60, 0, true, true},
      {"65, mostly 24", 65, 60, 0, false, true},     {"127, half 24", 127, 50, 0, true, true},
      {"128, mostly 24", 128, 70, 0, false, true},   {"129, half 24", 129, 50, 0, true, true},
      {"200, some large", 200, 50, 2, true, true},   {"64, many large", 64, 40, 20, false, true},
      {"4096, mostly 24", 4096, 60, 0, true, false}, {"5000, few large", 5000, 50, 1, false, false},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 8; ++round) {
      base::Bytes b = body(c.second_entry ? "A2 68 'envelope' 99" : "A1 68 'envelope' 99");
      b.insert(b.end(), {static_cast<uint8_t>(c.count >> 8), static_cast<uint8_t>(c.count)});
      const size_t start = b.size();
      for (size_t i = 0; i < 2 * size_t{c.count} + 2; ++i) {
        int roll = static_cast<int>(rng() % 100);
        b.push_back(roll < c.marker_percent                  ? uint8_t{24}
                    : roll < c.marker_percent + c.large_percent ? static_cast<uint8_t>(25 + rng() % 231)
                                                                  : static_cast<uint8_t>(rng() % 24));
      }
      // Every other round, a byte of 25 or more on the first or the last byte of a block.
      if (round % 2 == 1) {
        size_t at = start + 64 * (rng() % (c.count / 64)) + (rng() % 2 ? 0 : 63);
        b[at] = static_cast<uint8_t>(25 + rng() % 231);
      }
      // The vector's own length, so that the second entry follows it directly when it is whole.
      size_t end = start;
      for (uint32_t n = 0; n < c.count && end < b.size(); ++n) end += b[end] == 24 ? 2 : 1;
      b.resize(std::min(end, b.size()));
      if (c.second_entry) b.insert(b.end(), {0x61, 'x', 0x00});
      for (size_t cut = 0; cut <= b.size(); ++cut) {
        size_t from_start = cut >= start ? (cut - start) % 64 : 32;
        if (!c.every_cut && from_start > 1 && from_start < 63 && cut + 4 < b.size()) continue;
        ASSERT_TRUE(same_both_ways(base::ByteView(b).first(cut))) << c.what << " round " << round << " cut to " << cut;
      }
    }
  }
}

TEST(EnvelopeRequestReader, AVectorEndingOnAPrefixAtTheBodysEndIsUnexpectedEnd) {
  // 64 elements read as one whole block whose last byte, the body's last, is a 24 that
  // introduces a value the body does not hold. In a map of two entries, nothing may be read
  // from past the body either.
  base::Bytes block(63, 0x07);
  block.push_back(0x18);
  for (const char* head : {"A1 68 'envelope' 98 40", "A2 68 'envelope' 98 40", "BF 68 'envelope' 98 40"}) {
    base::Bytes b = test::concat(body(head), block);
    EXPECT_TRUE(same_both_ways(b)) << head;
    EXPECT_EQ(failure(EnvelopeCodec::read_request(base::Bytes(b.begin(), b.end()))).kind, BodyFailure::unexpected_end) << head;
    EXPECT_EQ(failure(EnvelopeCodec::read_owned_request(base::Bytes(b.begin(), b.end()))).kind, BodyFailure::unexpected_end)
        << head;
  }
  // The same bytes with the value there read whole; the value is the envelope's last byte.
  base::Bytes whole = test::concat(body("A1 68 'envelope' 98 40"), block);
  whole.push_back(0xC8);
  auto r = EnvelopeCodec::read_owned_request(whole);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->envelope.size(), 64u);
  EXPECT_EQ(r->envelope.back(), 0xC8);
}

TEST(EnvelopeRequestReader, RefusesHostileBodies) {
  struct Case {
    const char* bytes;
    BodyFailure failure;
  } cases[] = {
      {"", BodyFailure::unexpected_end},
      {"A0", BodyFailure::refused},                                        // no "envelope"
      {"A2 68 'envelope' 80 68 'envelope' 80", BodyFailure::refused},     // given twice
      {"A1 68 'envelope' 81 19 00 05", BodyFailure::refused},             // a wide head for 5
      {"A1 68 'envelope' 81 20", BodyFailure::refused},                   // a negative element
      {"A1 68 'envelope' 81 61 'a'", BodyFailure::refused},
      {"A1 68 'envelope' 43 01 02 03", BodyFailure::refused},             // a byte string
      {"A1 00 81 01", BodyFailure::refused},                               // an integer key
      {"82 00 81 01", BodyFailure::refused},                               // positional form
      {"A1 68 'envelope' 83 05 18", BodyFailure::unexpected_end},
      {"A1 68 'envelope' 9A 00 10 00 00 05", BodyFailure::unexpected_end}, // count beyond the body
      {"A1 68 'envelope' 9F 01", BodyFailure::unexpected_end},
      {"A2 61 'x' 1C 68 'envelope' 80", BodyFailure::invalid_data},       // malformed unknown value
      {"A1 68 'envelope' 81 FF", BodyFailure::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(EnvelopeCodec::read_request(body(c.bytes))).kind, c.failure) << c.bytes;
    EXPECT_EQ(failure(EnvelopeCodec::read_owned_request(body(c.bytes))).kind, c.failure) << c.bytes;
  }
  EXPECT_EQ(failure(EnvelopeCodec::read_request(body("A2 68 'envelope' 80 68 'envelope' 80"))).cause,
            "duplicate field `envelope`");
}

TEST(EnvelopeAckReader, NeedsBothEntriesInTheirExactForms) {
  const std::string id16 = "90 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
  auto ack = [&](const std::string& rest) { return body("A2 6A 'message_id' " + id16 + " 68 'accepted' " + rest); };
  EXPECT_EQ(EnvelopeCodec::read_response(ack("F4"))->accepted, false);
  EXPECT_EQ(EnvelopeCodec::read_response(ack("F5 00 00"))->message_id[15], 15);
  EXPECT_TRUE(EnvelopeCodec::read_response(body("A2 68 'accepted' F5 6A 'message_id' " + id16)));
  // An acknowledgement without "accepted" is no delivery.
  auto without = EnvelopeCodec::read_response(body("A1 6A 'message_id' " + id16));
  EXPECT_EQ(failure(without).cause, "missing field `accepted`");
  EXPECT_FALSE(delivered(without, true, MessageId{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

  const char* refused[] = {
      "A2 6A 'message_id' 8F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 68 'accepted' F5",        // 15
      "A2 6A 'message_id' 91 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 68 'accepted' F5",  // 17
      "A2 6A 'message_id' 9F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F FF 68 'accepted' F5",  // indefinite
      "A2 6A 'message_id' 50 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 68 'accepted' F5",     // byte string
      "A1 68 'accepted' F5",
  };
  for (const char* b : refused) EXPECT_EQ(failure(EnvelopeCodec::read_response(body(b))).kind, BodyFailure::refused) << b;
  for (const char* v : {"01", "F6", "F7", "61 'x'"}) EXPECT_FALSE(EnvelopeCodec::read_response(ack(v))) << v;
}

wire::EnvelopeV1 sample_envelope(const protocol::DeviceId& sender) {
  wire::EnvelopeV1 e;
  for (int i = 0; i < 16; ++i) e.id[i] = static_cast<uint8_t>(i + 1);
  e.sender = sender;
  e.recipient = protocol::Recipient::to_group(e.id);
  e.ciphertext = {1, 2, 3, 4};
  e.created_at_ms = 1000;
  e.expires_at_ms = 61000;
  return e;
}

TEST(InboundEnvelope, VerdictsOfTheReceivingSide) {
  protocol::DeviceId peer{0x12, 0x20, 7}, stranger{0x12, 0x20, 9};
  auto envelope = sample_envelope(peer);
  base::Bytes good = wire::encode_envelope_from_slice(envelope).value();
  base::Bytes forged = wire::encode_envelope_from_slice(sample_envelope(stranger)).value();
  auto all_kinds = [](const wire::EnvelopeV1&) { return true; };
  auto no_kinds = [](const wire::EnvelopeV1&) { return false; };
  const EnvelopeAck zero{};

  EXPECT_EQ(std::get<EnvelopeAck>(judge_inbound_envelope({{1, 2, 3}}, peer, 2000, all_kinds)), zero);
  EXPECT_EQ(std::get<EnvelopeAck>(judge_inbound_envelope({}, peer, 2000, all_kinds)), zero);
  EXPECT_EQ(std::get<EnvelopeAck>(judge_inbound_envelope({good}, peer, 1000000, all_kinds)), zero);  // expired
  EXPECT_EQ(std::get<EnvelopeAck>(judge_inbound_envelope({forged}, peer, 2000, all_kinds)), (EnvelopeAck{envelope.id, false}));
  EXPECT_EQ(std::get<EnvelopeAck>(judge_inbound_envelope({good}, peer, 2000, no_kinds)), (EnvelopeAck{envelope.id, false}));
  auto held = judge_inbound_envelope({good}, peer, 2000, all_kinds);
  ASSERT_TRUE(std::holds_alternative<HoldForKernel>(held));
  EXPECT_EQ(std::get<HoldForKernel>(held).envelope, envelope);

  MessageId other = envelope.id;
  other[0] ^= 1;
  EXPECT_EQ(held_answer(envelope.id, envelope.id), (EnvelopeAck{envelope.id, true}));
  EXPECT_EQ(held_answer(envelope.id, other), (EnvelopeAck{envelope.id, false}));
  EXPECT_EQ(held_answer(envelope.id, std::nullopt), (EnvelopeAck{envelope.id, false}));
}

TEST(OutboundEnvelope, DeliveredOnlyOnAMatchingAcceptanceFromThePeer) {
  MessageId sent{1, 2, 3}, other{9};
  BodyResult<EnvelopeAck> accepted = EnvelopeAck{sent, true};
  EXPECT_TRUE(delivered(accepted, true, sent));
  EXPECT_FALSE(delivered(accepted, false, sent));
  EXPECT_FALSE(delivered(accepted, true, other));
  EXPECT_FALSE(delivered(BodyResult<EnvelopeAck>(EnvelopeAck{sent, false}), true, sent));
  EXPECT_FALSE(delivered(BodyResult<EnvelopeAck>(base::unexpected(BodyError(BodyFailure::unexpected_end))), true, sent));
}

}  // namespace
}  // namespace korvane::peer_bodies
