// Term records: both directions round trip, the length and frame limits at their boundaries,
// the strict sequence, the direction binding, and the hosting side's first record (trial
// decryption under the pending keys, the time limit on an injected clock).
#include <korvane/coding_service/term_record.hpp>

#include <base/clock.hpp>
#include <base/endian.hpp>
#include <crypto/crypto.hpp>

#include <gtest/gtest.h>

#include <array>

namespace korvane::coding {
namespace {

using term_record::open;
using term_record::seal;

base::Bytes stream_key(uint8_t fill) {
  base::Bytes k(kStreamKeySize);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(fill + i);
  return k;
}

TermKeyState state(uint8_t fill, TermDirection d) { return term_record::derive_state(stream_key(fill), d).value(); }

// A record around any plaintext, with any length field and sequence: the shapes a hostile or
// broken peer can send.
std::string raw_record(const TermKeyState& s, uint64_t sequence, std::string_view plain,
                       std::optional<uint32_t> length = std::nullopt) {
  std::array<uint8_t, 12> nonce{};
  base::put_be64(nonce.data() + 4, sequence);
  auto sealed = crypto::aead_seal(s.key.view(), nonce, base::as_bytes(direction_label(s.direction)),
                                  base::as_bytes(plain))
                    .value();
  const uint32_t l = length.value_or(static_cast<uint32_t>(8 + sealed.size()));
  std::string out(12, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(l >> (8 * (3 - i)));
  base::put_be64(reinterpret_cast<uint8_t*>(out.data()) + 4, sequence);
  out.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return out;
}

Output output_of(size_t n) { return Output{7, std::string(n, 'x')}; }

TEST(TermRecord, DirectionsRoundTripAndStayApart) {
  const std::vector<WireMessage> messages = {
      Resume{1234},
      Input{Lease{1, 2, 3}, 9, Prompt{"fix the \"tests\"\n"}},
      Output{1ull << 40, std::string("\x1b[31mred\x00", 9)},
      Snapshot{0, ""},
      Ack{Lease{}, 9, AckOutcome::refused},
      Event{event::Held{{1, 2}}},
      Exit{137},
  };
  for (auto d : {TermDirection::to_laptop, TermDirection::to_phone}) {
    TermKeyState sealer = state(1, d), opener = state(1, d);
    std::string wire;
    for (const auto& m : messages) wire += seal(sealer, m).value();
    EXPECT_EQ(sealer.sequence, messages.size());
    // Bytes arriving one at a time open the same messages.
    std::string buffer;
    std::vector<WireMessage> got;
    for (char c : wire) {
      buffer.push_back(c);
      auto r = open(opener, buffer);
      if (auto* m = std::get_if<WireMessage>(&r)) got.push_back(std::move(*m));
      else ASSERT_TRUE(std::holds_alternative<NeedMore>(r));
    }
    EXPECT_EQ(got, messages);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(opener.sequence, messages.size());
  }
  // The two directions of one stream key, and another stream key, never open each other's.
  const TermDirection other[] = {TermDirection::to_phone, TermDirection::to_laptop};
  for (auto d : {TermDirection::to_laptop, TermDirection::to_phone}) {
    TermKeyState sealer = state(1, d);
    const std::string record = seal(sealer, Resume{5}).value();
    TermKeyState wrong_direction = state(1, other[static_cast<int>(d)]);
    TermKeyState wrong_key = state(2, d);
    // Right key, other label: the label is the associated data.
    TermKeyState wrong_label = state(1, d);
    wrong_label.direction = other[static_cast<int>(d)];
    for (TermKeyState* s : {&wrong_direction, &wrong_key, &wrong_label}) {
      std::string buffer = record;
      EXPECT_EQ(std::get<TermRecordError>(open(*s, buffer)), TermRecordError::authentication_failed);
      EXPECT_TRUE(buffer.empty());
      EXPECT_EQ(s->sequence, 0u);
    }
  }
  EXPECT_FALSE(term_record::derive_key(base::Bytes(31), TermDirection::to_laptop));
  EXPECT_FALSE(term_record::derive_key(base::Bytes(33), TermDirection::to_laptop));
}

TEST(TermRecord, LengthAndFrameLimits) {
  const TermKeyState s = state(3, TermDirection::to_phone);
  struct Case {
    const char* name;
    std::string record;
    TermOpenResult want;
    bool consumed;
  };
  // 262173: a frame of 262149 bytes, the wire's largest (an offset and 262136 bytes).
  const std::string largest = encode_wire_message(output_of(kMaxOffsetPayloadBytes));
  ASSERT_EQ(largest.size(), kMaxTermPlaintext);
  const std::string empty_sealed = raw_record(s, 0, "");
  std::string length_23 = empty_sealed;
  length_23[3] = 23;
  Case cases[] = {
      {"length 23", length_23, TermRecordError::bad_length, false},
      {"length 24, no frame inside", empty_sealed, TermRecordError::bad_frame, true},
      {"length 262173", raw_record(s, 0, largest), WireMessage{output_of(kMaxOffsetPayloadBytes)}, true},
      // Refused on its length field alone, before any body arrives.
      {"length 262174", raw_record(s, 0, "", 262174).substr(0, 4), TermRecordError::bad_length, false},
      {"length 0xFFFFFFFF", raw_record(s, 0, "", 0xFFFFFFFF), TermRecordError::bad_length, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TermKeyState opener = state(3, TermDirection::to_phone);
    std::string buffer = c.record;
    EXPECT_EQ(open(opener, buffer), c.want);
    EXPECT_EQ(buffer.empty(), c.consumed);
    EXPECT_EQ(opener.sequence, std::holds_alternative<WireMessage>(c.want) ? 1u : 0u);
  }

  // Sealing: a frame of 262149 bytes goes out as a record of length 262173; one of 262150 bytes
  // is not sealed and uses no sequence number.
  TermKeyState sealer = state(3, TermDirection::to_phone);
  auto record = seal(sealer, output_of(kMaxOffsetPayloadBytes));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 4u + kMaxTermRecordLength);
  EXPECT_EQ(*record, raw_record(s, 0, largest));
  EXPECT_FALSE(seal(sealer, output_of(kMaxOffsetPayloadBytes + 1)));
  EXPECT_FALSE(seal(sealer, Hook{"x", std::string(300'000, 'y')}));
  EXPECT_EQ(sealer.sequence, 1u);
}

TEST(TermRecord, PlaintextMustBeExactlyOneFrame) {
  const TermKeyState s = state(4, TermDirection::to_laptop);
  const std::string frame = encode_wire_message(Resume{3});
  const std::string plains[] = {
      frame + frame,                      // two frames
      frame + "z",                        // a frame and a stray byte
      frame.substr(0, frame.size() - 1),  // a cut frame
      std::string("\0\0\0\0\x0a", 5),     // a zero length field
      std::string("\0\0\0\x02\x0a\x01", 6),  // resume with a 1-byte payload
      std::string("\0\0\0\x01\x07", 5),   // Ack without its JSON
  };
  for (const auto& plain : plains) {
    TermKeyState opener = state(4, TermDirection::to_laptop);
    std::string buffer = raw_record(s, 0, plain);
    EXPECT_EQ(std::get<TermRecordError>(open(opener, buffer)), TermRecordError::bad_frame);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(opener.sequence, 0u);
  }
}

TEST(TermRecord, RepeatedSkippedOrTamperedRecordsAreRefused) {
  TermKeyState sealer = state(5, TermDirection::to_phone);
  std::vector<std::string> records;
  for (uint64_t i = 0; i < 4; ++i) records.push_back(seal(sealer, Output{i, "abc"}).value());
  struct Case {
    const char* name;
    std::vector<size_t> order;
    size_t opened;  // records accepted before the error
    TermRecordError error;
  };
  const Case cases[] = {
      {"repeated", {0, 1, 1}, 2, TermRecordError::out_of_sequence},
      {"skipped", {0, 2}, 1, TermRecordError::out_of_sequence},
      {"reordered", {1, 0}, 0, TermRecordError::out_of_sequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TermKeyState opener = state(5, TermDirection::to_phone);
    std::string buffer;
    for (size_t i : c.order) buffer += records[i];
    size_t opened = 0;
    TermOpenResult r;
    while (std::holds_alternative<WireMessage>(r = open(opener, buffer))) ++opened;
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(std::get<TermRecordError>(r), c.error);
  }
  // A record whose sequence field is changed, or whose tag is, fails authentication (the
  // opener's expected number is put in the field so the sequence check passes).
  for (size_t at : {size_t{11}, records[1].size() - 1, size_t{13}}) {
    TermKeyState opener = state(5, TermDirection::to_phone);
    std::string buffer = records[0];
    ASSERT_TRUE(std::holds_alternative<WireMessage>(open(opener, buffer)));
    std::string bad = at == 11 ? records[2] : records[1];
    if (at == 11) bad[11] = 1;  // record 2 relabelled as number 1
    else bad[at] ^= 0x40;
    buffer = bad;
    EXPECT_EQ(std::get<TermRecordError>(open(opener, buffer)), TermRecordError::authentication_failed);
    EXPECT_EQ(opener.sequence, 1u);
  }
  // The last sequence number is never used: the opener could not count past it.
  TermKeyState last = state(5, TermDirection::to_phone);
  last.sequence = UINT64_MAX;
  EXPECT_FALSE(seal(last, Resume{1}));
  std::string buffer = raw_record(last, UINT64_MAX, encode_wire_message(Resume{1}));
  EXPECT_EQ(std::get<TermRecordError>(open(last, buffer)), TermRecordError::out_of_sequence);
}

TEST(TermRecord, FirstRecordOpensTheAttachmentWhoseKeyAuthenticatesIt) {
  const base::Bytes a = stream_key(10), b = stream_key(20), c = stream_key(30);
  TermKeyState viewer = term_record::derive_state(b, TermDirection::to_laptop).value();
  const std::string first = seal(viewer, Resume{42}).value();
  const std::string second = seal(viewer, Input{Lease{}, 1, Cancel{0}}).value();
  struct Case {
    std::vector<base::ByteView> keys;
    std::optional<size_t> match;
  };
  const Case cases[] = {
      {{a, b}, 1},
      {{b, a}, 0},
      {{a, base::ByteView(b).first(31), c, b}, 3},  // a malformed key is skipped
      {{a, c}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& cs : cases) {
    std::string buffer = first + second.substr(0, 5);
    auto r = term_record::open_first(cs.keys, buffer);
    if (!cs.match) {
      EXPECT_EQ(std::get<TermRecordError>(r), TermRecordError::authentication_failed);
      continue;
    }
    auto& got = std::get<term_record::FirstRecord>(r);
    EXPECT_EQ(got.candidate, *cs.match);
    EXPECT_EQ(got.message, WireMessage{Resume{42}});
    EXPECT_EQ(got.opening.sequence, 1u);
    EXPECT_EQ(got.opening.direction, TermDirection::to_laptop);
    // The bytes after the first record stay, and the stream goes on from there.
    EXPECT_EQ(buffer, second.substr(0, 5));
    buffer += second.substr(5);
    EXPECT_EQ(std::get<WireMessage>(open(got.opening, buffer)), (WireMessage{Input{Lease{}, 1, Cancel{0}}}));
  }
  // The hosting side's own direction does not count as a first record, nor does a second one.
  TermKeyState host = term_record::derive_state(b, TermDirection::to_phone).value();
  const std::vector<base::ByteView> keys{b};
  for (std::string buffer : {seal(host, Resume{1}).value(), second}) {
    EXPECT_EQ(std::get<TermRecordError>(term_record::open_first(keys, buffer)), TermRecordError::authentication_failed);
  }
  std::string partial = first.substr(0, first.size() - 1);
  EXPECT_TRUE(std::holds_alternative<NeedMore>(term_record::open_first(keys, partial)));
  EXPECT_EQ(partial.size(), first.size() - 1);
  std::string huge("\x00\x04\x00\x1e", 4);  // 262174
  EXPECT_EQ(std::get<TermRecordError>(term_record::open_first(keys, huge)), TermRecordError::bad_length);
}

TEST(TermRecord, FirstRecordWithinTenSeconds) {
  const base::Bytes key = stream_key(40);
  TermKeyState viewer = term_record::derive_state(key, TermDirection::to_laptop).value();
  const std::string first = seal(viewer, Resume{0}).value();
  auto keys = [&] {
    std::vector<base::SecretBytes> v;
    v.emplace_back(base::ByteView(stream_key(41)));
    v.emplace_back(base::ByteView(key));
    return v;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds head_at, rest_at;
    bool accepted;
  };
  const Case cases[] = {
      {"at once", std::chrono::milliseconds(0), std::chrono::milliseconds(0), true},
      {"completed just in time", std::chrono::milliseconds(1'000), std::chrono::milliseconds(9'999), true},
      {"completed at 10 s", std::chrono::milliseconds(1'000), std::chrono::milliseconds(10'000), false},
      {"all of it after 10 s", std::chrono::milliseconds(12'000), std::chrono::milliseconds(12'000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    const auto start = clock.monotonic();
    FirstRecordWait wait(start, keys());
    EXPECT_EQ(wait.deadline(), start + std::chrono::seconds(10));
    clock.advance(c.head_at);
    auto head = wait.feed(base::as_bytes(first).first(7), clock.monotonic());
    if (c.head_at < std::chrono::seconds(10)) {
      ASSERT_TRUE(std::holds_alternative<NeedMore>(head));
    } else {
      EXPECT_EQ(std::get<TermRecordError>(head), TermRecordError::too_late);
    }
    clock.advance(c.rest_at - c.head_at);
    auto r = wait.feed(base::as_bytes(first).subspan(7), clock.monotonic());
    if (c.accepted) {
      EXPECT_EQ(std::get<term_record::FirstRecord>(r).candidate, 1u);
      EXPECT_TRUE(wait.buffer().empty());
    } else {
      EXPECT_EQ(std::get<TermRecordError>(r), TermRecordError::too_late);
    }
  }
}

}  // namespace
}  // namespace korvane::coding
