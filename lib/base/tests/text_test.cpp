/*
 * Checks UTF-8 decoding, strict and lossy, and the text form of UUIDs, mostly with tables of
 * inputs and expected results. Each UTF-8 input goes through several entry points, which must
 * agree: validation, counting and iteration for strict decoding, whole-string and stepwise
 * conversion for lossy decoding. The UUID tests cover the round trip, the version and variant
 * bits, and which error a refused form gives.
 */
#include <base/text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::CodecError;

TEST(Utf8, WellFormedTextYieldsItsCodePoints) {
  struct Case {
    std::string text;
    std::vector<char32_t> points;
  };
  // The bytes e2 82 ac, for instance, carry the bits 2, 02 and 2c, which join to 0x20ac. The
  // string with a NUL inside needs its explicit length, since construction from a bare literal
  // would stop at the NUL.
  const std::vector<Case> cases = {
      {"", {}},
      {"abc", {'a', 'b', 'c'}},
      {std::string("a\0b", 3), {'a', 0, 'b'}},
      {"\x7f\xc2\x80", {0x7f, 0x80}},                           // edges of 1 and 2 bytes
      {"\xdf\xbf\xe0\xa0\x80", {0x7ff, 0x800}},                 // edges of 2 and 3 bytes
      {"\xed\x9f\xbf\xee\x80\x80", {0xd7ff, 0xe000}},           // around the surrogates
      {"\xef\xbf\xbf\xf0\x90\x80\x80", {0xffff, 0x10000}},      // edges of 3 and 4 bytes
      {"\xf4\x8f\xbf\xbf", {0x10ffff}},                         // the last code point
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {'a', 0xe9, 0x20ac, 0x1f600}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::utf8_valid(c.text)) << c.text;
    EXPECT_EQ(base::utf8_length(c.text), c.points.size()) << c.text;
    base::Utf8Iterator it(c.text);
    std::vector<char32_t> got;
    while (auto cp = it.next()) got.push_back(*cp);
    EXPECT_EQ(got, c.points) << c.text;
    EXPECT_FALSE(it.failed());
    EXPECT_EQ(it.offset(), c.text.size());
  }
}

TEST(Utf8, IllFormedTextIsRefusedWhereItBreaks) {
  struct Case {
    std::string text;
    size_t good_points;  // code points read before the fault
    size_t fault_offset;
  };
  // The offset is that of the faulty sequence's first byte, not of the byte that breaks it: in the
  // last row a two-byte character is read, and the truncated one starts at 2. Literals such as
  // "\xc3" "a" are split because a hex escape would otherwise take in the a as another digit.
  const std::vector<Case> cases = {
      {"\x80", 0, 0},                  // stray continuation byte
      {"ab\xbf", 2, 2},
      {"\xc0\x80", 0, 0},              // overlong forms
      {"\xc1\xbf", 0, 0},
      {"\xe0\x80\x80", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x80\x80\x80", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"x\xed\xa0\x80", 1, 1},         // surrogates
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},      // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},  // five-byte form
      {"\xff", 0, 0},
      {"\xfe", 0, 0},
      {"a\xe2\x82", 1, 1},             // truncated at the end
      {"\xc3", 0, 0},
      {"\xc3" "a", 0, 0},              // lead byte followed by a non-continuation
      {"\xe2\x82" "a", 0, 0},
      {"\xc3\xa9\xf0\x9f\x98", 1, 2},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(base::utf8_valid(c.text)) << testing::PrintToString(c.text);
    EXPECT_EQ(base::utf8_length(c.text), std::nullopt);
    base::Utf8Iterator it(c.text);
    // Counts the characters handed out before the fault; a stop at the fault and a normal end both
    // end the loop, and failed() tells them apart.
    size_t n = 0;
    while (it.next()) ++n;
    EXPECT_EQ(n, c.good_points) << testing::PrintToString(c.text);
    EXPECT_TRUE(it.failed());
    EXPECT_EQ(it.offset(), c.fault_offset) << testing::PrintToString(c.text);
    EXPECT_EQ(it.next(), std::nullopt);  // stays at the fault
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  };
  // In ed a0 80 the byte a0 cannot follow ed, so ed is replaced alone, and a0 and 80 are then
  // stray bytes: three replacements. In f0 9f 98 each byte fits what came before, so the cut-off
  // sequence gets a single one.
  const std::vector<Case> cases = {
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\x80z", "a\xef\xbf\xbdz"},
      // A truncated three-byte character is one subpart; the next lead byte starts afresh.
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      // Overlong, surrogate and out-of-range leads break after the first byte.
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    std::string rebuilt;
    // Decoding step by step must rebuild the same text as the one-call conversion. The loop ends
    // because each step returns the number of bytes consumed, which must be at least 1 even on bad
    // input.
    for (size_t pos = 0; pos < c.in.size();) {
      char32_t cp;
      pos += base::utf8_decode_lossy(c.in, pos, cp);
      base::utf8_append(rebuilt, cp);
    }
    EXPECT_EQ(rebuilt, c.out) << testing::PrintToString(c.in);
  }
}

TEST(Uuid, CanonicalTextRoundTrips) {
  // Byte 6 is 0x42, whose high four bits are version 4, and byte 8 is 0xa4, whose top two bits are
  // 10. The changes below break one of these at a time.
  base::Uuid id = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3,
                   0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  EXPECT_EQ(base::uuid_text(id), "123e4567-e89b-42d3-a456-426614174000");
  EXPECT_EQ(base::uuid_parse("123e4567-e89b-42d3-a456-426614174000").value(), id);
  // Upper-case digits are accepted on input, although the text produced is lower case.
  EXPECT_EQ(base::uuid_parse("123E4567-E89B-42D3-A456-426614174000").value(), id);
  EXPECT_TRUE(base::uuid_is_v4(id));

  base::Uuid v1 = id;
  v1[6] = 0x12;  // version 1
  EXPECT_FALSE(base::uuid_is_v4(v1));
  base::Uuid ncs = id;
  ncs[8] = 0x24;  // variant bits 0x
  EXPECT_FALSE(base::uuid_is_v4(ncs));
  ncs[8] = 0xc4;  // variant bits 11x
  EXPECT_FALSE(base::uuid_is_v4(ncs));
}

TEST(Uuid, RefusesOtherForms) {
  struct Case {
    std::string text;
    CodecError error;
  };
  // Length is judged before content: the first five rows have 0, 32, 38, 35 and 37 characters, and
  // the others have the right 36 but a wrong character somewhere. The sign and blank rows rule out
  // a lenient number parser that would accept them.
  const std::vector<Case> cases = {
      {"", CodecError::bad_length},
      {"123e4567e89b42d3a456426614174000", CodecError::bad_length},  // no hyphens
      {"{123e4567-e89b-42d3-a456-426614174000}", CodecError::bad_length},
      {"123e4567-e89b-42d3-a456-42661417400", CodecError::bad_length},
      {"123e4567-e89b-42d3-a456-4266141740000", CodecError::bad_length},
      {"123e4567e-89b-42d3-a456-426614174000", CodecError::bad_character},  // hyphen moved
      {"123e4567-e89b-42d3-a456_426614174000", CodecError::bad_character},
      {"123e4567-e89b-42d3-a456-42661417400g", CodecError::bad_character},
      {" 23e4567-e89b-42d3-a456-426614174000", CodecError::bad_character},
      {"+23e4567-e89b-42d3-a456-426614174000", CodecError::bad_character},
  };
  for (const auto& c : cases) {
    auto r = base::uuid_parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
