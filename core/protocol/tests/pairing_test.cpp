/*
 * Checks the pairing invitation codec in both directions: an invitation struct to bytes, bytes to
 * prefixed base64url text, and back. Tests that need an invitation start from make_invite, which
 * returns a filled and signed one, and then compare it, edit it or cut up its encoding. The tables
 * pin which error comes out and, where one input breaks several rules, which rule is reported
 * first. protoc and basenc act as independent encoders, so a mistake shared by the encoder and
 * decoder here still shows up. The last test fixes the digest over the two endpoint lists.
 */
#include <korvane/protocol/pairing_wire.hpp>
#include <korvane/protocol/v1/pairing.pb.h>

#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace korvane::pairing_wire {
namespace {

using test::hex;
using test::Raw;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `in` with the first occurrence of `from` replaced by `to`.
Bytes replaced(const Bytes& in, const Bytes& from, const Bytes& to) {
  // `from` has to occur in `in`, because the tail is copied from just past the match. `to` may
  // have another length; no surrounding length prefix is adjusted, so this suits top-level fields
  // only.
  auto at = std::search(in.begin(), in.end(), from.begin(), from.end());
  EXPECT_NE(at, in.end());
  Bytes out(in.begin(), at);
  out.insert(out.end(), to.begin(), to.end());
  out.insert(out.end(), at + static_cast<long>(from.size()), in.end());
  return out;
}

// Builds the valid invitation the other tests vary. Every input is fixed and Ed25519 signing is
// deterministic, so two calls with the same identity give equal invitations and equal bytes.
// Fields left unset here keep the struct's defaults, which OutsideReaders spells out.
PairingInvite make_invite(const test::Identity& who) {
  PairingInvite v;
  v.invite_id = test::filled<16>(0x21);
  v.nonce = test::filled<32>(0x50);
  v.created_at_ms = test::kIssued;
  // Ten minutes, inside the 900000 ms limit that ValidationTable probes.
  v.expires_at_ms = test::kIssued + 600000;
  v.inviter_device_id = who.id;
  v.inviter_identity_public_key = who.keys.public_key;
  v.noise_message = Bytes(32, 0x77);
  // TextRefusals appends to entry 0, so this list must not become empty.
  v.lan_endpoints = {"tcp4://10.0.0.2:45817"};
  // The signing bytes cover the fields set above, so they are taken once those are final. A field
  // changed later leaves the signature stale until it is computed again.
  auto signing = invite_signing_bytes(v);
  EXPECT_TRUE(signing.has_value());
  if (signing) v.signature = crypto::ed25519_sign(who.keys.secret_key, *signing).value();
  return v;
}

TEST(PairingInvite, RoundTripInBytesAndText) {
  auto who = test::make_identity(5);
  auto v = make_invite(who);
  auto bytes = encode_invite(v);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode_invite(*bytes);
  ASSERT_TRUE(back.has_value()) << int(back.error());
  EXPECT_EQ(*back, v);
  auto text = invite_to_text(v);
  ASSERT_TRUE(text.has_value());
  // A result of 0 from rfind with start position 0 means the text begins with the prefix. The
  // prefix is 16 characters long, which is where the substr(16) below and in TextRefusals comes
  // from.
  EXPECT_EQ(text->rfind("korvane:pair:v1:", 0), 0u);
  EXPECT_EQ(text->substr(16), base::base64url_encode(*bytes));
  auto parsed = invite_from_text(*text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, v);

  // The signing bytes are the encoding without its last 66 bytes, and the signature over them
  // verifies with the inviter's key.
  auto signing = invite_signing_bytes(v);
  ASSERT_TRUE(signing.has_value());
  // The signature is the last field: one tag byte, one length byte and 64 signature bytes make 66.
  // The tag 6a is field 13 with wire type 2 (13 * 8 + 2 = 106), and 40 is the length 64.
  EXPECT_EQ(*signing, Bytes(bytes->begin(), bytes->end() - 66));
  EXPECT_EQ(Bytes(bytes->end() - 66, bytes->end() - 64), hex("6a40"));
  EXPECT_TRUE(crypto::ed25519_verify(who.keys.public_key, *signing, v.signature).has_value());
  // Zero numbers are still written where the field is optional.
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 2), hex("0801"));
}

TEST(PairingInvite, OutsideReaders) {
  auto who = test::make_identity(5);
  auto v = make_invite(who);
  Bytes bytes = encode_invite(v).value();
  // protoc reads the bytes against the schema alone, so this shows that field numbers and types
  // agree with the .proto file, which a round trip through our own code cannot show.
  std::string text = test::protoc_decode("PairingInviteV1", bytes);
  EXPECT_NE(text.find("transcript_version: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("created_at_ms: 1700000000000\nexpires_at_ms: 1700000600000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lan_endpoints: \"tcp4://10.0.0.2:45817\""), std::string::npos) << text;
  EXPECT_NE(text.find("inviter_device_id: \"" + protocol::device_id_text(who.id) + "\""), std::string::npos);

  // The same invitation in protoc's text format. It names transcript version 1 and the protocol
  // range 1.1 to 1.3, which make_invite never sets, so a change to those defaults in the struct
  // has to be repeated here.
  std::string input = "transcript_version: 1 invite_id: " + test::text_bytes(v.invite_id) +
                      " nonce: " + test::text_bytes(v.nonce) +
                      " created_at_ms: 1700000000000 expires_at_ms: 1700000600000"
                      " protocol_min { major: 1 minor: 1 } protocol_max { major: 1 minor: 3 }"
                      " inviter_device_id: \"" + protocol::device_id_text(who.id) + "\"" +
                      " inviter_identity_public_key: " + test::text_bytes(who.keys.public_key) +
                      " noise_message: " + test::text_bytes(v.noise_message) +
                      " lan_endpoints: \"tcp4://10.0.0.2:45817\" signature: " + test::text_bytes(v.signature);
  Bytes theirs = test::protoc_encode("PairingInviteV1", input);
  // Byte equality is stricter than equal meaning: field order, presence and number encoding must
  // all match what protoc writes.
  EXPECT_EQ(theirs, bytes);
  auto back = decode_invite(theirs);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);

  // Unpadded URL-safe base64 as coreutils writes it, with its padding taken off.
  std::string path = test::temp_path("b64");
  test::write_file(path, bytes);
  // -w0 turns off line wrapping, which would otherwise put newlines into the text. tr removes the
  // padding because the text form carries none.
  std::string cmd = "basenc --base64url -w0 < " + path + " | tr -d =";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string b64;
  // fread returns 0 at the end of the pipe, which ends the loop; shorter reads before that are
  // simply appended.
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) b64.append(buf, n);
  // pclose waits for the shell to finish, so the input file is removed only after basenc has read
  // it.
  pclose(pipe);
  std::remove(path.c_str());
  EXPECT_EQ("korvane:pair:v1:" + b64, invite_to_text(v).value());
}

TEST(PairingInvite, ValidationTable) {
  using E = PairingInviteError;
  auto who = test::make_identity(5);
  auto other = test::make_identity(6);
  // Each row edits a valid invitation; an empty `want` means the result is accepted. Limits come
  // in pairs, one value on each side: a lifetime of 900000 ms passes and 900001 fails, 256
  // endpoint bytes pass and 257 fail, four endpoints pass and five fail. Endpoints must ascend
  // strictly by unsigned bytes, so a duplicate fails, and \xc3 sorts after 'z' (0x7a) although it
  // would be negative as a signed char. A version range must stay within one major number, and
  // major 0 is refused.
  struct Case {
    const char* why;
    std::function<void(PairingInvite&)> edit;
    std::optional<E> want;
  } cases[] = {
      {"valid", [](PairingInvite&) {}, std::nullopt},
      {"transcript version 2", [](PairingInvite& v) { v.transcript_version = 2; }, E::UnsupportedVersion},
      {"range 1.3 to 1.1", [](PairingInvite& v) { v.protocol_min = {1, 3}; v.protocol_max = {1, 1}; }, E::UnsupportedVersion},
      {"range 0.1 to 0.2", [](PairingInvite& v) { v.protocol_min = {0, 1}; v.protocol_max = {0, 2}; }, E::UnsupportedVersion},
      {"range 1.1 to 2.1", [](PairingInvite& v) { v.protocol_min = {1, 1}; v.protocol_max = {2, 1}; }, E::UnsupportedVersion},
      {"range 2.0 to 2.5", [](PairingInvite& v) { v.protocol_min = {2, 0}; v.protocol_max = {2, 5}; }, std::nullopt},
      {"expires equals created", [](PairingInvite& v) { v.expires_at_ms = v.created_at_ms; }, E::InvalidValidity},
      {"lifetime 900000", [](PairingInvite& v) { v.expires_at_ms = v.created_at_ms + 900000; }, std::nullopt},
      {"lifetime 900001", [](PairingInvite& v) { v.expires_at_ms = v.created_at_ms + 900001; }, E::InvalidValidity},
      {"all-zero invite id", [](PairingInvite& v) { v.invite_id = {}; }, E::InvalidField},
      {"noise message of 31 bytes", [](PairingInvite& v) { v.noise_message.resize(31); }, E::InvalidField},
      {"id of another key", [&](PairingInvite& v) { v.inviter_device_id = other.id; }, E::IdentityMismatch},
      {"endpoints descending", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://10.0.0.3:1", "tcp4://10.0.0.2:1"}; }, E::InvalidEndpoints},
      {"endpoints ascending", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://10.0.0.2:1", "tcp4://10.0.0.3:1"}; }, std::nullopt},
      {"a prefix sorts first", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://a", "tcp4://ab"}; }, std::nullopt},
      {"bytes compare unsigned", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://z", "tcp4://\xc3\xa9"}; }, std::nullopt},
      {"endpoint twice", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://a", "tcp4://a"}; }, E::InvalidEndpoints},
      {"five endpoints", [](PairingInvite& v) { v.lan_endpoints = {"a", "b", "c", "d", "e"}; }, E::InvalidEndpoints},
      {"four endpoints", [](PairingInvite& v) { v.lan_endpoints = {"a", "b", "c", "d"}; }, std::nullopt},
      {"empty endpoint", [](PairingInvite& v) { v.lan_endpoints = {""}; }, E::InvalidEndpoints},
      {"endpoint of 256 bytes", [](PairingInvite& v) { v.lan_endpoints = {std::string(256, 'a')}; }, std::nullopt},
      {"endpoint of 257 bytes", [](PairingInvite& v) { v.lan_endpoints = {std::string(257, 'a')}; }, E::InvalidEndpoints},
      {"endpoint with a space", [](PairingInvite& v) { v.lan_endpoints = {"tcp4:// x"}; }, E::InvalidEndpoints},
      {"endpoint with a tab", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://\tx"}; }, E::InvalidEndpoints},
      {"endpoint with U+00A0", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://\xc2\xa0x"}; }, E::InvalidEndpoints},
      {"endpoint with U+3000", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://\xe3\x80\x80x"}; }, E::InvalidEndpoints},
      {"endpoint with DEL", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://\x7fx"}; }, E::InvalidEndpoints},
      {"endpoint with U+200B is not white space", [](PairingInvite& v) { v.lan_endpoints = {"tcp4://\xe2\x80\x8bx"}; }, std::nullopt},
      {"relay list checked too", [](PairingInvite& v) { v.relay_preferences = {"b", "a"}; }, E::InvalidEndpoints},
      {"validity beats endpoints", [](PairingInvite& v) { v.expires_at_ms = 0; v.lan_endpoints = {""}; }, E::InvalidValidity},
  };
  for (const auto& c : cases) {
    // A fresh invitation for each row keeps one edit from leaking into the next. The signature is
    // not renewed after the edit, and accepted rows must still round trip, so the table exercises
    // the field rules and not signature checking.
    auto v = make_invite(who);
    c.edit(v);
    auto encoded = encode_invite(v);
    if (!c.want) {
      ASSERT_TRUE(encoded.has_value()) << c.why;
      auto back = decode_invite(*encoded);
      ASSERT_TRUE(back.has_value()) << c.why;
      EXPECT_EQ(*back, v) << c.why;
    } else {
      ASSERT_FALSE(encoded.has_value()) << c.why;
      EXPECT_EQ(encoded.error(), *c.want) << c.why;
      // Signing applies the same rules as encoding, so an invitation that cannot be encoded cannot
      // be signed either, and it reports the same error.
      EXPECT_EQ(invite_signing_bytes(v).error(), *c.want) << c.why;
    }
  }
  // Four entries of 256 bytes in both lists do not fit in 2048 bytes.
  auto v = make_invite(who);
  // Each list is acceptable by itself: four entries, ascending, 256 bytes each. The strings alone
  // come to 8 * 256 = 2048 bytes, so the tags, lengths and other fields push the total over the
  // limit.
  v.lan_endpoints = {std::string(256, 'a'), std::string(256, 'b'), std::string(256, 'c'), std::string(256, 'd')};
  v.relay_preferences = v.lan_endpoints;
  EXPECT_EQ(encode_invite(v).error(), E::TooLarge);
}

TEST(PairingInvite, DecodingOrderTable) {
  using E = PairingInviteError;
  auto who = test::make_identity(5);
  auto v = make_invite(who);
  Bytes good = encode_invite(v).value();
  // Rewrites field 5, the expiry, to 900001 ms after creation, one past the longest lifetime.
  // Editing the bytes is necessary because encode_invite refuses to produce such an invitation.
  Bytes expired_bytes = replaced(good, Raw().varint(5, v.expires_at_ms), Raw().varint(5, v.created_at_ms + 900001));
  // The rows fix the order of checks: size, then parsing, then field rules, then canonical form.
  // The 2049 zero bytes are no valid message, yet the size is reported. A bad lifetime wins over
  // the unknown field 14 (7001 is tag 14 * 8 + 0 = 0x70 with value 1). Dropping the first two
  // bytes removes field 1. A repeated field 1 decodes to the same value, since the last one wins,
  // and is caught only as non-canonical. The varint f0a204 is 112 + 34 * 128 + 4 * 16384 = 70000,
  // which does not fit in 16 bits.
  struct Case {
    const char* why;
    Bytes input;
    E want;
  } cases[] = {
      {"an unknown field appended", concat({good, hex("7001")}), E::NonCanonical},
      {"an unknown field and a bad lifetime", concat({expired_bytes, hex("7001")}), E::InvalidValidity},
      {"the signing bytes alone", invite_signing_bytes(v).value(), E::InvalidField},
      {"transcript version absent", Bytes(good.begin() + 2, good.end()), E::InvalidField},
      {"transcript version 70000", concat({hex("08f0a204"), Bytes(good.begin() + 2, good.end())}), E::InvalidField},
      {"transcript version 2", concat({hex("0802"), Bytes(good.begin() + 2, good.end())}), E::UnsupportedVersion},
      {"field 1 twice", concat({hex("0801"), good}), E::NonCanonical},
      {"2049 bytes", Bytes(2049, 0), E::TooLarge},
      {"not a message", hex("ff"), E::Malformed},
  };
  for (const auto& c : cases) {
    auto got = decode_invite(c.input);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error(), c.want) << c.why;
  }
}

TEST(PairingInvite, TextRefusals) {
  using E = PairingInviteError;
  auto who = test::make_identity(5);
  std::string text = invite_to_text(make_invite(who)).value();
  std::string rest = text.substr(16);
  // A whole number of four-character groups is what makes the row that adds one "A" end in a group
  // of a single character. If make_invite changes in size, this stops the test before that row
  // loses its meaning.
  ASSERT_EQ(rest.size() % 4, 0u);
  // An invitation whose length leaves two characters in the last group, whose last character
  // then carries four unused bits; set one of them.
  auto v = make_invite(who);
  // One byte left over after groups of three is encoded as two characters, 12 bits for 8 bits of
  // data. The length starts as a multiple of three, so one added digit is enough. The endpoint is
  // signed content, hence the new signature.
  while (encode_invite(v).value().size() % 3 != 1) {
    v.lan_endpoints[0] += "0";
    v.signature = crypto::ed25519_sign(who.keys.secret_key, invite_signing_bytes(v).value()).value();
  }
  std::string bits = invite_to_text(v).value();
  ASSERT_TRUE(invite_from_text(bits).has_value());
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // In a correct encoding the last character's low four bits are zero, so its index is a multiple
  // of 16 and setting bit 0 always changes it: "A" (0) becomes "B" (1), "Q" (16) becomes "R" (17).
  // A lenient decoder would return the same bytes for both spellings.
  bits.back() = alphabet[alphabet.find(bits.back()) | 1];
  // The input of 3073 characters is 16 of prefix and 3057 of body. That body also has an
  // impossible base64 length (3057 % 4 is 1), so TooLarge shows that the length is checked before
  // decoding. "+" belongs to standard base64 but not to the URL-safe alphabet.
  struct Case {
    const char* why;
    std::string input;
    E want;
  } cases[] = {
      {"no prefix", rest, E::Malformed},
      {"prefix alone", "korvane:pair:v1:", E::Malformed},
      {"other prefix", "korvane:pair:v2:" + rest, E::Malformed},
      {"trailing =", text + "=", E::Malformed},
      {"character outside the alphabet", text.substr(0, 20) + "+" + text.substr(21), E::Malformed},
      {"unused bits set", bits, E::Malformed},
      {"one character in the last group", text + "A", E::Malformed},
      {"3073 characters", "korvane:pair:v1:" + std::string(3057, 'A'), E::TooLarge},
      // Passes the text bound; the 2292 decoded bytes exceed the invitation's.
      {"3072 characters", "korvane:pair:v1:" + std::string(3056, 'A'), E::TooLarge},
  };
  for (const auto& c : cases) {
    auto got = invite_from_text(c.input);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error(), c.want) << c.why;
  }
}

TEST(PairingInvite, EndpointsHash) {
  // Golden digests from sha256sum over the label, a zero byte and the lists.
  auto empty = endpoints_hash({}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(base::hex_encode(*empty), "02a7b0f7bb044e6c9e9c64126a6b9cae31d4f5552329c101654f33145e42c27a");
  auto one = endpoints_hash({"tcp4://10.0.0.2:45817"}, {});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(base::hex_encode(*one), "235d320f38d256e323bfbb0300ac7fb7bd86597a7ee897f901ce456dcb66cae6");
  // The lists are not interchangeable.
  EXPECT_NE(endpoints_hash({}, {"tcp4://10.0.0.2:45817"}).value(), *one);
  // The hash applies the invitation's ordering rule and refuses an unsorted list, so one set of
  // endpoints cannot produce several digests.
  EXPECT_EQ(endpoints_hash({"b", "a"}, {}).error(), PairingInviteError::InvalidEndpoints);
}

}  // namespace
}  // namespace korvane::pairing_wire
