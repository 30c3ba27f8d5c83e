/*
 * Checks the hex, Base64, Base58 and Bech32m codecs against known vectors, tables of refused texts
 * and random round trips. The refusal tables name the exact error, so they also fix which rule is
 * reported when a text breaks several. Bech32m is tested on two levels: five-bit groups, where the
 * checksum is verified, and bytes packed into those groups, where the padding rules come in.
 */
#include <base/bytes.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using base::Bytes;
using base::CodecError;

// For valid hex only, as value() is taken unchecked. It relies on the decoder under test, so a
// fault in hex_decode shows up in the Base58 vectors too.
Bytes unhex(std::string_view h) { return base::hex_decode(h).value(); }

Bytes random_data(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Changes ASCII letters only, whatever the locale, which is all that the Bech32m texts need.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Refusal {
  std::string text;
  CodecError error;
};

// ---------------------------------------------------------------------------------------------

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  // The length is given because the text starts with a zero byte, where a C string would end.
  EXPECT_EQ(base::hex_encode(base::as_bytes(std::string_view("\x00\x01\xab\xff", 4))), "0001abff");
  EXPECT_EQ(base::hex_decode("0001ABff").value(), (Bytes{0x00, 0x01, 0xab, 0xff}));
  EXPECT_EQ(base::hex_decode("").value(), Bytes{});
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
  // The texts refused for a character all have even length, so they get past the length rule. A
  // space, a 0x prefix and a sign are things that a general number parser might accept.
  const std::vector<Refusal> cases = {
      {"abc", CodecError::bad_length}, {"0g", CodecError::bad_character},
      {" 0", CodecError::bad_character}, {"0x", CodecError::bad_character},
      {"-1", CodecError::bad_character},
  };
  for (const auto& c : cases) {
    auto r = base::hex_decode(c.text);
    // ASSERT ends the test here if the text was accepted, so error() is not read from a successful
    // result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(Base64, KnownVectorsInBothAlphabets) {
  // Test vectors of RFC 4648, section 10.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    auto bytes = base::as_bytes(plain);
    EXPECT_EQ(base::base64_encode(bytes), coded);
    EXPECT_EQ(base::base64_decode(coded).value(), Bytes(bytes.begin(), bytes.end())) << coded;
    // With no '=' present find gives npos, and substr then keeps the whole text. "Zg==" becomes
    // "Zg", while "Zm9v" stays as it is.
    std::string unpadded = coded.substr(0, coded.find('='));
    EXPECT_EQ(base::base64url_encode(bytes), unpadded);
    EXPECT_EQ(base::base64url_decode(unpadded).value(), Bytes(bytes.begin(), bytes.end()))
        << unpadded;
  }
  // The two alphabets differ in the last two characters only.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base::base64_encode(high), "+/+/");
  EXPECT_EQ(base::base64url_encode(high), "-_-_");
}

TEST(Base64, StandardRefusesNonCanonicalText) {
  // Length is judged first: the text with a line break has 10 characters, not a multiple of four,
  // and so reports bad_length. In "Zh==" the h is 33, binary 100001, and its low four bits lie
  // beyond the single byte encoded, so they must be zero.
  const std::vector<Refusal> cases = {
      {"Zg", CodecError::bad_length},           // padding missing
      {"Zg=", CodecError::bad_length},          // padding short
      {"Zg===", CodecError::bad_length},        // padding too long
      {"Z===", CodecError::non_canonical},      // three padding characters
      {"====", CodecError::non_canonical},
      {"Zg==Zg==", CodecError::non_canonical},  // padding in the middle
      {"Zm=v", CodecError::non_canonical},
      {"Zh==", CodecError::non_canonical},      // non-zero trailing bits
      {"Zm9=", CodecError::non_canonical},
      {"Zm-v", CodecError::bad_character},      // URL-safe alphabet
      {"Zm_v", CodecError::bad_character},
      {"Zm9 ", CodecError::bad_character},      // whitespace
      {"Zm\n9", CodecError::bad_character},
      {"Zm9v\r\nYmFy", CodecError::bad_length},
      {"Zm\xc3\xa9", CodecError::bad_character},
  };
  for (const auto& c : cases) {
    auto r = base::base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Base64, UrlSafeRefusesNonCanonicalText) {
  // Without padding, a last group of two or three characters is fine, but one character carries
  // six bits and cannot make a byte. An '=' is reported as non_canonical here, not as a bad
  // character.
  const std::vector<Refusal> cases = {
      {"Zg==", CodecError::non_canonical},  // padding is not written in this form
      {"Zm8=", CodecError::non_canonical},
      {"Z", CodecError::bad_length},        // a lone character in the last group
      {"Zm9vY", CodecError::bad_length},
      {"Zh", CodecError::non_canonical},    // non-zero trailing bits
      {"Zm9", CodecError::non_canonical},
      {"Zm+v", CodecError::bad_character},  // standard alphabet
      {"Zm/v", CodecError::bad_character},
      {" Zg", CodecError::bad_character},
      {"Zg\n", CodecError::bad_character},
  };
  for (const auto& c : cases) {
    auto r = base::base64url_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(Base58, PeerIdVectors) {
  // Peer ids as text and the multihash bytes they stand for: a SHA-256 multihash, and identity
  // multihashes of an Ed25519 and a secp256k1 public key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9"},
      {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       "0024080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b"},
      {"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
      {"16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY",
       "002508021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99"},
      // Leading zero bytes become leading '1's.
      {"", ""}, {"1", "00"}, {"115Q", "0000ff"}, {"2g", "61"},
  };
  // Both directions are checked. For "115Q", the two zero bytes give "11", and 0xff is 4 * 58 +
  // 23, whose digits are written '5' and 'Q'.
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(base::base58_encode(unhex(hex)), text);
    EXPECT_EQ(base::base58_decode(text).value(), unhex(hex)) << text;
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  // The first four are the look-alike characters that the Base58 alphabet leaves out. The last
  // text is built with a length so that its zero byte reaches the decoder.
  const std::vector<std::string> texts = {"0", "O", "I", "l", "Qm+", " Qm", "Qm\n", "Qm\xc3\xa9",
                                          std::string("1\0", 2)};
  for (const auto& text : texts) {
    auto r = base::base58_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), CodecError::bad_character);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(Bech32m, PublishedValidStringsDecodeAndReencode) {
  const std::vector<std::string> valid = {
      "A1LQFN3A",
      "a1lqfn3a",
      "an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
      "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
      "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
      "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
      "?1v759aa",
  };
  for (const auto& text : valid) {
    auto r = base::bech32m_decode_groups(text);
    ASSERT_TRUE(r) << text << ": " << base::error_text(r.error());
    const auto& [hrp, groups] = r.value();
    // The separator is the last '1', because the HRP may contain that character too: in the text
    // starting "11" the HRP is "1". The decoder returns the HRP in lower case even for upper-case
    // input.
    EXPECT_EQ(hrp, lower(text.substr(0, text.rfind('1'))));
    EXPECT_EQ(base::bech32m_encode_groups(hrp, groups).value(), lower(text));
  }
}

TEST(Bech32m, PublishedInvalidStringsAreRefused) {
  // The first three literals are written in two pieces because a hex escape takes in every hex
  // digit that follows, and the '1' would become part of it.
  const std::vector<Refusal> cases = {
      {"\x20" "1xj0phk", CodecError::bad_character},  // HRP character out of range
      {"\x7f" "1g6xzxy", CodecError::bad_character},
      {"\x80" "1vctc34", CodecError::bad_character},
      {"an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
       CodecError::too_long},
      {"qyrz8wqd2c9m", CodecError::bad_length},    // no separator
      {"1qyrz8wqd2c9m", CodecError::bad_length},   // empty HRP
      {"y1b0jsk6g", CodecError::bad_character},    // invalid data character
      {"lt1igcx5c0", CodecError::bad_character},
      {"in1muywd", CodecError::bad_length},        // checksum too short
      {"mm1crxm3i", CodecError::bad_character},    // invalid character in checksum
      {"au1s5cgom", CodecError::bad_character},
      {"M1VUXWEZ", CodecError::bad_checksum},      // checksum made over the upper-case HRP
      {"16plkw9", CodecError::bad_length},         // empty HRP
      {"1p2gdwpf", CodecError::bad_length},
      // Valid Bech32 (constant 1) strings: their checksums do not verify as Bech32m.
      {"A12UEL5L", CodecError::bad_checksum},
      {"a12uel5l", CodecError::bad_checksum},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", CodecError::bad_checksum},
      // Mixed case.
      {"A1lqfn3a", CodecError::non_canonical},
      {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3Ryx", CodecError::non_canonical},
      {"", CodecError::bad_length},
  };
  for (const auto& c : cases) {
    auto r = base::bech32m_decode_groups(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    // The byte decoder must report the same error as the group decoder for each text.
    auto r8 = base::bech32m_decode(c.text);
    ASSERT_FALSE(r8) << c.text;
    EXPECT_EQ(r8.error(), c.error) << c.text;
  }
}

TEST(Bech32m, DeviceIdentifierShapedText) {
  // 34 bytes under "kvdev": 55 data characters with 3 padding bits, 67 characters in all.
  Bytes id = {0x12, 0x20};
  // The cast keeps the low eight bits, so values wrap: i = 7 gives 264, stored as 8.
  for (int i = 0; i < 32; ++i) id.push_back(static_cast<uint8_t>(i * 37 + 5));
  std::string text = base::bech32m_encode("kvdev", id).value();
  ASSERT_EQ(text.size(), 67u);
  EXPECT_EQ(text.substr(0, 6), "kvdev1");
  EXPECT_EQ(text, lower(text));

  auto back = base::bech32m_decode(text).value();
  EXPECT_EQ(back.hrp, "kvdev");
  EXPECT_EQ(back.data, id);

  std::string upper = text;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_EQ(base::bech32m_decode(upper).value().data, id);

  std::string mixed = text;
  // The search starts at 6, after "kvdev1", so the letter raised to upper case lies in the data
  // part and the HRP stays lower case.
  size_t letter = mixed.find_first_of("abcdefghijklmnopqrstuvwxyz", 6);
  ASSERT_NE(letter, std::string::npos);
  mixed[letter] = static_cast<char>(mixed[letter] - 'a' + 'A');
  EXPECT_EQ(base::bech32m_decode(mixed).error(), CodecError::non_canonical);

  std::string altered = text;
  // The replacement is itself in the Bech32 alphabet and differs from the old character, so only
  // the checksum can give the change away.
  altered[20] = altered[20] == 'q' ? 'p' : 'q';
  EXPECT_EQ(base::bech32m_decode(altered).error(), CodecError::bad_checksum);

  // The same groups with a padding bit set verify, but are not what the encoder writes.
  auto [hrp, groups] = base::bech32m_decode_groups(text).value();
  // The 34 bytes are 272 bits, so the last of the 55 groups holds two data bits and three padding
  // bits. This sets the lowest padding bit.
  groups.back() |= 1;
  // Encoding the groups again computes a matching checksum, which leaves the padding as the only
  // ground for refusal.
  std::string padded = base::bech32m_encode_groups(hrp, groups).value();
  EXPECT_TRUE(base::bech32m_decode_groups(padded));
  EXPECT_EQ(base::bech32m_decode(padded).error(), CodecError::non_canonical);

  // Five or more bits left over are not padding either: 57 groups are 35 bytes and 5 bits.
  groups.back() &= ~1;
  // Ten more bits join the three of padding: eight complete a 35th byte and five remain. They are
  // all zero, so the refusal rests on their number alone.
  groups.push_back(0);
  groups.push_back(0);
  EXPECT_EQ(base::bech32m_decode(base::bech32m_encode_groups(hrp, groups).value()).error(),
            CodecError::non_canonical);
}

TEST(Bech32m, LengthLimitAndHrpRules) {
  // 51 bytes under a one-character HRP make 1 + 1 + 82 + 6 = 90 characters: the limit.
  Bytes data(51, 0xa5);
  auto at_limit = base::bech32m_encode("a", data);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit.value().size(), 90u);
  EXPECT_EQ(base::bech32m_decode(at_limit.value()).value().data, data);
  // The second argument is the greatest length allowed, in characters; one below the actual length
  // must fail.
  EXPECT_EQ(base::bech32m_decode(at_limit.value(), 89).error(), CodecError::too_long);

  // Now 52 bytes are 416 bits, which need 84 groups, and the text would have 92 characters. The
  // same data passes once the limit is raised.
  data.push_back(0);
  EXPECT_EQ(base::bech32m_encode("a", data).error(), CodecError::too_long);
  EXPECT_TRUE(base::bech32m_encode("a", data, 1000));

  EXPECT_EQ(base::bech32m_encode("", Bytes{1}).error(), CodecError::bad_length);
  EXPECT_EQ(base::bech32m_encode("a b", Bytes{1}).error(), CodecError::bad_character);
  // A group is five bits wide, so 31 is the largest value and 32 the first one refused.
  EXPECT_EQ(base::bech32m_encode_groups("a", Bytes{32}).error(), CodecError::bad_character);
  // Upper-case letters of the HRP are written in lower case.
  EXPECT_EQ(base::bech32m_encode("A", Bytes{}).value(), "a1lqfn3a");
}

// ---------------------------------------------------------------------------------------------

TEST(Codecs, RandomDataRoundTrips) {
  // The seed is fixed, so each run tests the same data and a failure can be repeated.
  std::mt19937_64 rng(20261218);
  // The lengths 0 to 199 cover every remainder modulo 3 and 5, and with them each padding case of
  // Base64 and Bech32m.
  for (size_t n = 0; n < 200; ++n) {
    Bytes data = random_data(rng, n);
    if (n % 7 == 0 && n > 0) data[0] = 0;  // leading zeros matter to base58
    // For 77 and 154, multiples of both 7 and 11, the data starts with two zero bytes.
    if (n % 11 == 0 && n > 1) data[1] = 0;

    EXPECT_EQ(base::hex_decode(base::hex_encode(data)).value(), data);
    EXPECT_EQ(base::base64_decode(base::base64_encode(data)).value(), data);
    EXPECT_EQ(base::base64url_decode(base::base64url_encode(data)).value(), data);
    EXPECT_EQ(base::base58_decode(base::base58_encode(data)).value(), data);
    // The raised limit is needed because 199 bytes make 319 groups and a text of 328 characters,
    // well over the default of 90.
    std::string b32 = base::bech32m_encode("rt", data, 1000).value();
    auto back = base::bech32m_decode(b32, 1000).value();
    EXPECT_EQ(back.hrp, "rt");
    EXPECT_EQ(back.data, data);
  }
}

}  // namespace
