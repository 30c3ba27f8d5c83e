/*
 * Checks the input record codec in both directions: records to bytes, and bytes back to records or
 * to an error. Encoded samples go straight into the whole-record check, so both directions must
 * agree on one layout. The refusal tables separate two failures: a wrong length is malformed,
 * while a right length with a forbidden value is invalid_value. An unknown type of acceptable
 * length is neither; it succeeds with an empty optional.
 */
#include <korvane/input/wire.hpp>

#include <gtest/gtest.h>

namespace korvane::input_wire {
namespace {

using base::Bytes;

// The payload is taken by value, so the insertion changes only this copy. The result is one byte
// longer: 256 payload bytes give a 257-byte record.
Bytes with_type(uint8_t type, Bytes payload) {
  payload.insert(payload.begin(), type);
  return payload;
}

TEST(InputWire, EncodesEveryRecordTypeByteForByte) {
  struct Case {
    InputRecord record;
    Bytes wire;
  };
  // Numbers are big-endian and signed ones two's complement: 1080 is 04 38, -120 is FF 88 and
  // -30000 is 8A D0.
  const Case cases[] = {
      {Pointer{0, 0, 0x1234, 0xFFFF, 1080, 2400}, {1, 0, 0, 0x12, 0x34, 0xFF, 0xFF, 0x04, 0x38, 0x09, 0x60}},
      {Hold{}, {2}},
      {Scroll{1, 2, -120, 30000}, {3, 0, 1, 0, 2, 0xFF, 0x88, 0x75, 0x30}},
      {Pinch{0xFFFF, 0, -30000}, {4, 0xFF, 0xFF, 0, 0, 0x8A, 0xD0}},
      {Key{0, 0x29, 2}, {5, 0, 0x00, 0x29, 0x02}},
      {Text{"a\tb\n\xC2\xA0"}, {6, 'a', '\t', 'b', '\n', 0xC2, 0xA0}},
      {PhoneButton{phone_button::back}, {7, 1}},
      {PhoneButton{phone_button::mute}, {7, 10}},
      {Reset{}, {8}},
  };
  for (const auto& c : cases) {
    auto wire = encode_record_bytes(c.record);
    ASSERT_TRUE(wire) << c.record.index();
    EXPECT_EQ(*wire, c.wire) << c.record.index();
    // What the window sends, the daemon reads back unchanged.
    auto back = check_record(*wire);
    // Success alone does not prove a record is there, so the optional is checked too before the
    // double dereference.
    ASSERT_TRUE(back) << c.record.index();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, c.record);
  }
}

TEST(InputWire, RefusesRecordsItCannotCarry) {
  EXPECT_EQ(encode_record(Pointer{0, 10, 0, 0, 1, 1}).error(), InputWireError::invalid_value);
  EXPECT_TRUE(encode_record(Pointer{0, 9, 0, 0, 1, 1}));
  EXPECT_TRUE(encode_record(Text{std::string(256, 'x')}));
  // The first two strings sit just outside the range of 1 to 256 bytes. C2 85 is well-formed UTF-8
  // but encodes a control character, whereas C3 alone is a truncated sequence.
  for (const std::string& bad : {std::string(), std::string(257, 'x'), std::string("a\rb"), std::string("\x7F"),
                                std::string("\xC2\x85"), std::string("\xC3"), std::string("\x01")}) {
    EXPECT_EQ(encode_record(Text{bad}).error(), InputWireError::invalid_value) << bad.size();
  }
}

TEST(InputWire, ParsesOnlyValuesInRange) {
  struct Case {
    uint8_t type;
    Bytes payload;
    bool ok;
  };
  // Each payload has the right length for its type, so only a value can cause the refusal.
  const Case cases[] = {
      {1, {3, 9, 0, 0, 0, 0, 0, 0, 0, 0}, true},   // cancel, last pointer id
      {1, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},  // action 4
      {1, {0, 10, 0, 0, 0, 0, 0, 0, 0, 0}, false}, // pointer id 10
      {5, {2, 0x00, 0x29, 0x00}, false},           // released 2
      {5, {1, 0x00, 0x29, 15}, true},
      {5, {0, 0x00, 0x29, 16}, false},             // modifiers 16
      {7, {0}, false},
      {7, {11}, false},
      {6, {'\r'}, false},
  };
  for (const auto& c : cases) {
    auto r = parse_record(c.type, c.payload);
    // Reading the first byte requires every row to have a non-empty payload.
    EXPECT_EQ(bool(r), c.ok) << int(c.type) << " " << int(c.payload[0]);
    if (!c.ok) {
      EXPECT_EQ(r.error(), InputWireError::invalid_value);
    }
  }
  auto key = parse_record(5, Bytes{0, 0x00, 0x29, 0x02});
  ASSERT_TRUE(key);
  EXPECT_EQ(**key, InputRecord(Key{0, 41, modifier::shift}));
}

TEST(InputWire, WindowRecordLengths) {
  struct Case {
    Bytes bytes;
    std::optional<InputWireError> error;  // none: accepted
    bool skipped = false;                 // accepted, but an unknown type
  };
  // Lengths here include the type byte, so a full pointer record has 11. Type 64 is refused even
  // with the single payload byte that the sealed header check accepts.
  const Case cases[] = {
      {{}, InputWireError::malformed},
      {{2}, std::nullopt},
      {{2, 0}, InputWireError::malformed},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, InputWireError::malformed},  // pointer one byte short
      {{6}, InputWireError::malformed},                             // empty text
      {with_type(6, Bytes(257, 'a')), InputWireError::malformed},
      {with_type(6, Bytes(256, 'a')), std::nullopt},
      {with_type(9, Bytes(256, 0)), std::nullopt, true},
      {with_type(9, Bytes(257, 0)), InputWireError::malformed},
      {{64}, InputWireError::malformed},
      {{64, 1}, InputWireError::malformed},
      {{0}, std::nullopt, true},
      {{7, 0}, InputWireError::invalid_value},
  };
  for (const auto& c : cases) {
    auto r = check_record(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r) << c.bytes.size();
      EXPECT_EQ(r.error(), *c.error) << c.bytes.size();
    } else {
      ASSERT_TRUE(r) << c.bytes.size();
      EXPECT_EQ(!r->has_value(), c.skipped) << c.bytes.size();
    }
  }
}

}  // namespace
}  // namespace korvane::input_wire
