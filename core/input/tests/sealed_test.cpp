#include <korvane/input/sealed.hpp>

#include <base/clock.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace korvane::input_wire {
namespace {

using base::Bytes;
using input::InputAdmission;
using input::TokenBucket;

const Bytes kKey(32, 0x42);

RecordHeader header_of(const Bytes& sealed) {
  std::array<uint8_t, kSealedHeaderSize> head{};
  std::memcpy(head.data(), sealed.data(), head.size());
  return parse_header(head).value();
}
base::ByteView body_of(const Bytes& sealed) { return base::ByteView(sealed).subspan(kSealedHeaderSize); }

base::Result<RecordHeader, InputWireError> header(uint8_t version, uint8_t type, uint16_t length) {
  std::array<uint8_t, kSealedHeaderSize> head{version, type, 0, 0, 0, 0, 0, 0, 0, 9,
                                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return parse_header(head);
}

TEST(SealedInput, RecordLayoutNonceAndRoundTrip) {
  SealingKey sealer(kKey, 0x04030201);
  OpeningKey opener(kKey, 0x04030201);
  // The nonce: salt least significant byte first, then the sequence most significant first.
  const auto nonce = live_nonce(0x04030201, 0x0102030405060708);
  EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), (Bytes{1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}));

  auto hold = seal_record(sealer, 2, {});
  ASSERT_TRUE(hold);
  ASSERT_EQ(hold->size(), 28u);
  EXPECT_EQ(Bytes(hold->begin(), hold->begin() + 12), (Bytes{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}));
  const Bytes text(256, 'a');
  auto sealed_text = seal_record(sealer, 6, text);
  ASSERT_TRUE(sealed_text);
  EXPECT_EQ(sealed_text->size(), 284u);  // 12 + 256 + 16: the largest record a receiver reads
  EXPECT_EQ(header_of(*sealed_text), (RecordHeader{6, 1, 272}));

  EXPECT_TRUE(open_record(opener, header_of(*hold), body_of(*hold)).value().empty());
  EXPECT_EQ(open_record(opener, header_of(*sealed_text), body_of(*sealed_text)).value(), text);
  // A record opened under another channel's salt or with a changed header byte is not authentic.
  SealingKey other(kKey, 0x04030202);
  auto foreign = seal_record(other, 2, {}).value();
  foreign[9] = 7;  // a sequence above the last accepted one, so only the tag can refuse it
  EXPECT_EQ(open_record(opener, header_of(foreign), body_of(foreign)).error(), InputWireError::not_authentic);
}

TEST(SealedInput, HeaderChecksTable) {
  struct Case {
    uint8_t version, type;
    uint16_t length;
    bool ok;
    InputWireError error;
  };
  const Case cases[] = {
      {2, 2, 16, false, InputWireError::bad_version},  // version first, even with a valid length
      {0, 1, 26, false, InputWireError::bad_version},
      {1, 1, 26, true, {}},
      {1, 1, 25, false, InputWireError::malformed},
      {1, 2, 16, true, {}},
      {1, 2, 17, false, InputWireError::malformed},
      {1, 3, 24, true, {}},
      {1, 4, 22, true, {}},
      {1, 5, 20, true, {}},
      {1, 5, 21, false, InputWireError::malformed},
      {1, 6, 16, false, InputWireError::malformed},
      {1, 6, 17, true, {}},
      {1, 6, 272, true, {}},
      {1, 6, 273, false, InputWireError::malformed},
      {1, 7, 17, true, {}},
      {1, 8, 16, true, {}},
      {1, 64, 17, true, {}},
      {1, 64, 18, false, InputWireError::malformed},
      {1, 9, 16, true, {}},
      {1, 9, 15, false, InputWireError::malformed},
      {1, 200, 272, true, {}},
      {1, 200, 273, false, InputWireError::malformed},
  };
  for (const auto& c : cases) {
    auto h = header(c.version, c.type, c.length);
    EXPECT_EQ(h.has_value(), c.ok) << int(c.version) << " " << int(c.type) << " " << c.length;
    if (h) {
      EXPECT_EQ(*h, (RecordHeader{c.type, 9, c.length}));
    } else {
      EXPECT_EQ(h.error(), c.error) << int(c.type) << " " << c.length;
    }
  }
}

TEST(SealedInput, SequencesRiseStrictlyAndAFailureDoesNotMoveTheMark) {
  SealingKey sealer(kKey, 5);
  OpeningKey opener(kKey, 5);
  std::vector<Bytes> sealed;
  for (int i = 0; i <= 10; ++i) sealed.push_back(seal_record(sealer, 8, {}).value());
  auto open = [&](int seq) { return open_record(opener, header_of(sealed[seq]), body_of(sealed[seq])); };
  // An opener without history accepts any sequence; gaps are allowed.
  EXPECT_TRUE(open(5));
  EXPECT_TRUE(open(9));
  // A tampered tag fails without moving the mark: the genuine record 10 is still accepted.
  Bytes bad = sealed[10];
  bad.back() ^= 1;
  EXPECT_EQ(open_record(opener, header_of(bad), body_of(bad)).error(), InputWireError::not_authentic);
  EXPECT_TRUE(open(10));
  EXPECT_EQ(open(10).error(), InputWireError::replayed);
  EXPECT_EQ(open(7).error(), InputWireError::replayed);
  // A body shorter than the length field is malformed before any other check.
  EXPECT_EQ(open_record(opener, header_of(sealed[10]), body_of(sealed[10]).first(15)).error(),
            InputWireError::malformed);
}

TEST(SealedInput, SealingLimits) {
  SealingKey sealer(kKey, 1);
  sealer.next_sequence = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(seal_record(sealer, 2, {}).error(), InputWireError::sequence_exhausted);
  EXPECT_EQ(seal_record(sealer, 2, {}).error(), InputWireError::sequence_exhausted);
  EXPECT_EQ(sealer.next_sequence, std::numeric_limits<uint64_t>::max());
  // A payload too long for the length field still uses its sequence number up.
  SealingKey fresh(kKey, 1);
  EXPECT_EQ(seal_record(fresh, 9, Bytes(65520)).error(), InputWireError::malformed);
  EXPECT_EQ(fresh.next_sequence, 1u);
  EXPECT_TRUE(seal_record(fresh, 9, Bytes(65519)));
}

TEST(SealedInput, StatusPayload) {
  for (uint8_t v = 0; v <= 7; ++v) {
    auto s = parse_status(Bytes{v});
    ASSERT_TRUE(s) << int(v);
    EXPECT_EQ(encode_status(*s), v);
  }
  EXPECT_EQ(parse_status(Bytes{2}).value(), (InputStatus{false, true, false}));
  EXPECT_EQ(parse_status(Bytes{8}).error(), InputWireError::invalid_value);
  EXPECT_EQ(parse_status(Bytes{}).error(), InputWireError::invalid_value);
  EXPECT_EQ(parse_status(Bytes{1, 0}).error(), InputWireError::invalid_value);
}

TEST(SealedInput, ReadRecordChecksTheHeaderBeforeReadingTheBody) {
  SealingKey sealer(kKey, 3);
  Bytes stream = seal_record(sealer, 6, base::as_bytes("hi")).value();
  const Bytes second = seal_record(sealer, 2, {}).value();
  stream.insert(stream.end(), second.begin(), second.end());
  size_t at = 0;
  size_t reads = 0;
  auto reader = [&](std::span<uint8_t> out) {
    ++reads;
    if (stream.size() - at < out.size()) return false;
    std::memcpy(out.data(), stream.data() + at, out.size());
    at += out.size();
    return true;
  };
  auto first = read_record(reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header, (RecordHeader{6, 0, 18}));
  OpeningKey opener(kKey, 3);
  EXPECT_EQ(open_record(opener, first->header, first->body).value(), base::Bytes({'h', 'i'}));
  EXPECT_TRUE(read_record(reader));
  // The end of the stream is an input/output failure.
  EXPECT_TRUE(read_record(reader).error().io);

  // A refused header stops after the 12 header bytes: the body is never read.
  stream = Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  stream.resize(stream.size() + 70000);
  at = 0;
  reads = 0;
  auto refused = read_record(reader);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().io);
  EXPECT_EQ(refused.error().wire, InputWireError::malformed);
  EXPECT_EQ(reads, 1u);
  // An end inside the body is an input/output failure too.
  stream = Bytes(second.begin(), second.end() - 1);
  at = 0;
  EXPECT_TRUE(read_record(reader).error().io);
}

TEST(TokenBuckets, RefillChargeAndClockRules) {
  auto b = TokenBucket::full(2, 10);
  EXPECT_TRUE(b.charge(1000, 10));  // starts full; the first charge refills nothing
  EXPECT_FALSE(b.charge(1000, 1));
  EXPECT_EQ(b.tokens, 0u);
  EXPECT_TRUE(b.charge(1002, 4));  // 2 ms at 2 units each
  EXPECT_FALSE(b.charge(1002, 1));
  EXPECT_TRUE(b.charge(1100, 10));  // at most the capacity, however long it waited
  EXPECT_FALSE(b.charge(1100, 1));
  // A time before the last refill adds nothing and leaves the refill mark where it was.
  EXPECT_FALSE(b.charge(900, 1));
  EXPECT_EQ(b.last_refill_ms, 1100u);
  EXPECT_TRUE(b.charge(1101, 2));
  // A refused charge keeps the refill it made.
  auto c = TokenBucket::full(1, 5);
  ASSERT_TRUE(c.charge(0, 5));
  EXPECT_FALSE(c.charge(3, 4));
  EXPECT_EQ(c.tokens, 3u);
  // A huge elapsed time saturates instead of wrapping.
  auto d = TokenBucket::full(std::numeric_limits<uint64_t>::max() / 2, 100);
  ASSERT_TRUE(d.charge(1, 100));
  EXPECT_TRUE(d.charge(std::numeric_limits<uint64_t>::max(), 100));
}

TEST(InputAdmissionTest, BurstLimitsOfTheShownSide) {
  struct Case {
    const char* name;
    uint8_t type;
    uint16_t length;
    int admitted;
  };
  // 1250 holds fit the records bucket (the bytes bucket would take 5851); 150 full texts fit the
  // text bucket (272,000 units each of 40,960,000).
  const Case cases[] = {{"hold", 2, 16, 1250}, {"text", 6, 272, 150}};
  for (const auto& c : cases) {
    auto a = InputAdmission::for_input_records();
    const RecordHeader h{c.type, 0, c.length};
    int admitted = 0;
    while (input::admit_record(a, 5000, h)) ++admitted;
    EXPECT_EQ(admitted, c.admitted) << c.name;
    EXPECT_EQ(input::admit_record(a, 5000, h).error(), InputWireError::rate_limited) << c.name;
    // Four milliseconds later the records bucket holds one record again (250 units a ms).
    if (c.type == 2) {
      EXPECT_TRUE(input::admit_record(a, 5004, h));
      EXPECT_FALSE(input::admit_record(a, 5004, h));
    }
  }
}

TEST(InputAdmissionTest, StatusAdmission) {
  auto a = InputAdmission::for_status_records();
  EXPECT_EQ(input::admit_status(a, 0, RecordHeader{2, 0, 16}).error(), InputWireError::malformed);
  const RecordHeader status{kStatusType, 0, 17};
  int admitted = 0;
  while (input::admit_status(a, 0, status)) ++admitted;
  EXPECT_EQ(admitted, 100);
  EXPECT_TRUE(input::admit_status(a, 50, status));  // 20 units a ms: one record per 50 ms
  EXPECT_FALSE(input::admit_status(a, 50, status));
  EXPECT_EQ(a.text.tokens, a.text.capacity);  // refilled, never charged
}

TEST(InputAdmissionTest, AWallClockStepBackDoesNotStallAdmission) {
  // Admission reads the monotonic clock: a wall clock set back an hour leaves the refill going,
  // where buckets refilled by wall time would refuse every record for that hour.
  base::FakeClock clock;
  auto by_monotonic = InputAdmission::for_status_records();
  auto by_wall = InputAdmission::for_status_records();
  const RecordHeader status{kStatusType, 0, 17};
  auto wall = [&] { return static_cast<uint64_t>(clock.now_ms()); };
  while (input::admit_status(by_monotonic, input::monotonic_ms(clock), status)) {
  }
  while (input::admit_status(by_wall, wall(), status)) {
  }
  clock.set_wall_ms(clock.now_ms() - 3'600'000);
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(input::admit_status(by_monotonic, input::monotonic_ms(clock), status));
  EXPECT_FALSE(input::admit_status(by_wall, wall(), status));
}

}  // namespace
}  // namespace korvane::input_wire
