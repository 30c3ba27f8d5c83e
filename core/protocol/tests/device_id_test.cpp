#include <korvane/protocol/device_id.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korvane::protocol {
namespace {

DeviceId sample_id() {
  DeviceId id{};
  id[0] = 0x12;
  id[1] = 0x20;
  for (int i = 2; i < 34; ++i) id[i] = static_cast<uint8_t>(i * 7);
  return id;
}

// Texts made by an independent Bech32m implementation (@scure/base) for sample_id() and
// variations of it.
constexpr const char* kSampleText = "kvdev1zgsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7pec5ch3vj";

TEST(DeviceIdText, EncodesToTheReferenceText) {
  EXPECT_EQ(device_id_text(sample_id()), kSampleText);
  DeviceId zero{};
  zero[0] = 0x12;
  zero[1] = 0x20;
  EXPECT_EQ(device_id_text(zero), "kvdev1zgsqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnuchne");
}

TEST(DeviceIdText, RandomIdentifiersRoundTripInEitherCase) {
  std::mt19937_64 rng(7);
  for (int n = 0; n < 500; ++n) {
    DeviceId id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    id[0] = 0x12;
    id[1] = 0x20;
    std::string text = device_id_text(id);
    ASSERT_EQ(text.size(), 67u);
    ASSERT_EQ(text.substr(0, 6), "kvdev1");
    for (char c : text) ASSERT_FALSE(c >= 'A' && c <= 'Z');
    auto back = parse_device_id(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, id);
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto up = parse_device_id(upper);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(device_id_text(*up), text);
  }
}

TEST(DeviceIdText, RefusalsTable) {
  using E = DeviceIdError;
  std::string mixed = kSampleText;
  mixed[10] = static_cast<char>(std::toupper(mixed[10]));
  std::string changed = kSampleText;
  changed[20] = changed[20] == 'q' ? 'p' : 'q';
  std::string with_space = kSampleText;
  with_space[30] = ' ';
  std::string non_ascii = kSampleText;
  non_ascii[30] = '\xc3';
  struct Case {
    std::string text;
    DeviceIdError want;
    const char* why;
  } cases[] = {
      {"", E::InvalidIdentifier, "empty"},
      {std::string(91, 'q'), E::InvalidIdentifier, "91 characters"},
      {"kvdev1" + std::string(85, 'q'), E::InvalidIdentifier, "91 characters after a valid prefix"},
      {mixed, E::InvalidIdentifier, "one upper-case letter among lower case"},
      {with_space, E::InvalidIdentifier, "space"},
      {non_ascii, E::InvalidIdentifier, "non-ASCII byte"},
      {"kvdevzgsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7pec5ch3vj", E::InvalidIdentifier,
       "no separator"},
      {"kvdex1zgsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7pecah7ryc", E::InvalidIdentifier,
       "valid Bech32m under another 5-letter prefix"},
      {"kvdevx1zgsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7pecvttj4m", E::InvalidIdentifier,
       "valid Bech32m under a longer prefix"},
      {"kvde1zgsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7pecvttj4m", E::InvalidIdentifier,
       "shorter prefix"},
      {"kvdev1qqqqb", E::InvalidIdentifier, "b is outside the alphabet"},
      {"kvdev1qqqq", E::InvalidIdentifier, "fewer than six characters after the separator"},
      {"kvdev1zgsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7pec5ch3vo", E::InvalidIdentifier,
       "o is outside the alphabet"},
      {changed, E::InvalidChecksum, "one data character changed"},
      {"kvdev1zgsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7pecpy8afs", E::InvalidChecksum,
       "checksum made with the Bech32 constant"},
      {"kvdev1zgsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7peefwry3q", E::InvalidIdentifier,
       "non-zero padding bit"},
      {"kvdev1zgsqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqfmglr5", E::InvalidMultihash,
       "35 bytes"},
      {"kvdev1zgsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7qzjjxg4", E::InvalidMultihash, "33 bytes"},
      {"kvdev1zvsqu9guyv4rzwplgex4gkmzd9c8wl593jfe4gdg47mtm3xt6tv7pecsn5wwh", E::InvalidMultihash,
       "first byte 0x13"},
  };
  for (const auto& c : cases) {
    auto r = parse_device_id(c.text);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error(), c.want) << c.why;
  }
}

// A text read just before is recognised again only when it is the same text throughout: one
// character changed anywhere after the separator fails the checksum, and texts read in turn
// give each their own identifier.
TEST(DeviceIdText, RepeatedTextsAndTheirNeighbours) {
  auto read = [](const std::string& t) { return parse_device_id(t); };
  std::string sample = kSampleText;
  for (size_t at : {6u, 40u, 66u}) {
    ASSERT_TRUE(read(sample).has_value());
    std::string near = sample;
    near[at] = near[at] == 'q' ? 'p' : 'q';
    auto r = read(near);
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_EQ(r.error(), DeviceIdError::InvalidChecksum) << at;
  }
  DeviceId other = sample_id();
  other[33] ^= 1;
  ASSERT_EQ(*read(sample), sample_id());
  EXPECT_EQ(*read(device_id_text(other)), other);
  EXPECT_EQ(*read(sample), sample_id());
  std::string upper = sample;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*read(upper), sample_id());
}

TEST(DeviceIdText, ErrorTexts) {
  EXPECT_EQ(error_text(DeviceIdError::InvalidIdentifier), "invalid Bech32m device identifier");
  EXPECT_EQ(error_text(DeviceIdError::InvalidChecksum), "invalid Bech32m checksum");
  EXPECT_EQ(error_text(DeviceIdError::InvalidMultihash), "invalid device-key multihash");
}

}  // namespace
}  // namespace korvane::protocol

#include "../src/bech32m.hpp"

#include <base/bytes.hpp>


namespace korvane::protocol {
namespace {

// The published BIP-350 vectors: valid ones carry a good checksum but another prefix, so they are
// refused as identifiers without reaching the checksum; none of the invalid ones parses.
TEST(DeviceIdText, PublishedBech32mVectors) {
  const char* valid[] = {
      "A1LQFN3A",
      "a1lqfn3a",
      "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
      "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
      "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
      "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
      "?1v759aa",
  };
  for (const char* text : valid) {
    EXPECT_TRUE(detail::bech32m_checksum_ok(text)) << text;
    auto parsed = parse_device_id(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), DeviceIdError::InvalidIdentifier) << text;
  }
  const char* invalid[] = {
      "\x20" "1xj0phk", "\x7f" "1g6xzxy", "\x80" "1vctc34",
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
      "qyrz8wqd2c9m", "1qyrz8wqd2c9m", "y1b0jsk6g", "lt1igcx5c0", "in1muywd", "mm1crxm3i",
      "au1s5cgom", "M1VUXWEZ", "16plkw9", "1p2gdwpf",
  };
  for (const char* text : invalid) {
    auto parsed = parse_device_id(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), DeviceIdError::InvalidIdentifier) << text;
  }
  // Checksums made over the upper-case prefix, or too short, do not verify.
  EXPECT_FALSE(detail::bech32m_checksum_ok("M1VUXWEZ"));
  EXPECT_FALSE(detail::bech32m_checksum_ok("in1muywd"));
}

// The shared Bech32m codec agrees with the fixed-size one in both directions.
TEST(DeviceIdText, AgreesWithTheGeneralCodec) {
  std::mt19937_64 rng(11);
  for (int n = 0; n < 200; ++n) {
    DeviceId id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    id[0] = 0x12;
    id[1] = 0x20;
    auto general = base::bech32m_encode("kvdev", id);
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(*general, device_id_text(id));
    auto decoded = base::bech32m_decode(device_id_text(id));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->hrp, "kvdev");
    EXPECT_EQ(base::Bytes(id.begin(), id.end()), decoded->data);
  }
}

}  // namespace
}  // namespace korvane::protocol
