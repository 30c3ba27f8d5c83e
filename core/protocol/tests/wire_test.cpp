#include <korvane/protocol/v1/envelope.pb.h>
#include <korvane/protocol/wire.hpp>

#include <google/protobuf/util/message_differencer.h>

#include <random>

#include "support.hpp"

#include <gtest/gtest.h>

namespace korvane::wire {
namespace {

using test::hex;
using test::Raw;

constexpr uint64_t kCreated = 1700000000000;
constexpr uint64_t kExpires = 1700000060000;

DeviceId id_of(uint8_t seed) {
  DeviceId id{};
  id[0] = 0x12;
  id[1] = 0x20;
  for (int i = 2; i < 34; ++i) id[i] = static_cast<uint8_t>(seed + i);
  return id;
}

EnvelopeV1 sample() {
  EnvelopeV1 e;
  e.id = test::filled<16>(0x10);
  e.version = {1, 3};
  e.sender = id_of(1);
  e.recipient = Recipient::to_conversation(test::filled<16>(0x40));
  e.route_class = RouteClass::interactive_reliable;
  e.content_type = ContentType::mls_application;
  e.ciphertext = {0xaa, 0xbb, 0xcc};
  e.replay.nonce = test::filled<16>(0x80);
  e.replay.sequence = 0;
  e.created_at_ms = kCreated;
  e.expires_at_ms = kExpires;
  return e;
}

// A valid envelope built field by field, so a test can break exactly one field.
struct RawEnvelope {
  Raw id = Raw().bytes(1, test::filled<16>(0x10));
  Raw version = Raw().msg(2, Raw().varint(1, 1).varint(2, 3));
  Raw sender = Raw().text(3, protocol::device_id_text(id_of(1)));
  Raw recipient = Raw().msg(4, Raw().bytes(2, test::filled<16>(0x40)));
  Raw route = Raw().varint(5, 2);
  Raw content = Raw().varint(6, 1);
  Raw times = Raw().varint(7, kCreated).varint(8, kExpires);
  Raw ciphertext = Raw().bytes(9, Bytes{0xaa, 0xbb, 0xcc});
  Raw replay = Raw().msg(10, Raw().bytes(1, test::filled<16>(0x80)).varint(2, 0));
  Raw extra;

  Bytes bytes() const {
    Raw r;
    for (const Raw* p : {&id, &version, &sender, &recipient, &route, &content, &times, &ciphertext, &replay, &extra})
      r.raw(p->b);
    return r.b;
  }
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(EnvelopeEncoding, GoldenBytes) {
  EnvelopeV1 e = sample();
  e.optional["a"] = {0x01};
  e.optional["b"] = {};
  auto bytes = encode_envelope_from_slice(e);
  ASSERT_TRUE(bytes.has_value());
  std::string sender = protocol::device_id_text(e.sender);
  Bytes want = concat({
      hex("0a10"), Bytes(e.id.begin(), e.id.end()),
      hex("120408011003"),                         // version 1.3
      hex("1a43"), Bytes(sender.begin(), sender.end()),
      hex("22121210"), Bytes(e.recipient.id.begin(), e.recipient.id.end()),
      hex("2802" "3001"),
      hex("3880d095ffbc31" "40e0a499ffbc31"),      // the two times
      hex("4a03aabbcc"),
      hex("52140a10"), Bytes(e.replay.nonce.begin(), e.replay.nonce.end()), hex("1000"),
      hex("c23e06" "0a0161" "120101"),             // "a" -> 01
      hex("c23e03" "0a0162"),                      // "b" -> empty, value left out
  });
  EXPECT_EQ(base::hex_encode(*bytes), base::hex_encode(want));

  // Without extension entries the encoding ends with the replay field.
  e.optional.clear();
  auto plain = encode_envelope_from_slice(e);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Bytes(plain->end() - 22, plain->end()), concat({hex("52140a10"), Bytes(e.replay.nonce.begin(), e.replay.nonce.end()), hex("1000")}));
  // encode_envelope_parts writes the ciphertext it is given.
  auto parts = encode_envelope_parts(e, Bytes{0xaa, 0xbb, 0xcc});
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*parts, *plain);
}

TEST(EnvelopeEncoding, RecipientMembersAndVersionBytes) {
  EnvelopeV1 e = sample();
  struct Case {
    Recipient r;
    Bytes head;
  } cases[] = {
      {Recipient::to_conversation(test::filled<16>(1)), hex("22121210")},
      {Recipient::to_group(test::filled<16>(1)), hex("22121a10")},
      {Recipient::to_device(id_of(9)), hex("22450a43")},
  };
  for (const auto& c : cases) {
    e.recipient = c.r;
    auto bytes = encode_envelope_from_slice(e);
    ASSERT_TRUE(bytes.has_value());
    size_t at = 18 + 6 + 69;
    EXPECT_EQ(Bytes(bytes->begin() + at, bytes->begin() + at + 4), c.head);
    auto back = decode_envelope(*bytes, kCreated, kMaxCiphertextTransport);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->recipient, c.r);
  }
  // A version number 0 is left out of its sub-message.
  e.version = {1, 0};
  auto bytes = encode_envelope_from_slice(e);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(Bytes(bytes->begin() + 18, bytes->begin() + 22), hex("12020801"));
}

TEST(EnvelopeEncoding, TooLargeAtTheBound) {
  EnvelopeV1 e = sample();
  e.ciphertext.clear();
  auto header = encode_envelope_from_slice(e);
  ASSERT_TRUE(header.has_value());
  // Field 9 with an n-byte ciphertext costs 1 + varint(n) + n bytes; n near 2 MiB has a 3-byte
  // length varint.
  size_t room = kMaxEnvelopeBytes - header->size() - 4;
  auto fits = encode_envelope_parts(e, Bytes(room, 7));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), kMaxEnvelopeBytes);
  EXPECT_EQ(fits->capacity(), kMaxEnvelopeBytes);  // allocated once at the exact length
  auto over = encode_envelope_parts(e, Bytes(room + 1, 7));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), EnvelopeWireError::TooLarge);

  // The decoder reads exactly 2097152 bytes and refuses one more before parsing.
  auto decoded = decode_envelope(*fits, kCreated, kMaxCiphertextTransport);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->ciphertext.size(), room);
  Bytes longer = *fits;
  longer.push_back(0);
  auto refused = decode_envelope(longer, kCreated, kMaxCiphertextTransport);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EnvelopeWireError::TooLarge);
}

TEST(EnvelopeDecoding, RoundTripKeepsEveryField) {
  EnvelopeV1 e = sample();
  e.recipient = Recipient::to_device(id_of(5));
  e.content_type = ContentType::continuity;
  e.route_class = RouteClass::realtime_media;
  e.replay.sequence = 1ull << 63;
  e.optional["x-trace"] = {1, 2, 3};
  e.optional[""] = {9};
  auto bytes = encode_envelope_from_slice(e);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode_envelope(*bytes, kCreated, kMaxCiphertextTransport);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  auto again = encode_envelope_from_slice(*back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bytes);
}

TEST(EnvelopeDecoding, FieldRulesTable) {
  using E = EnvelopeWireError;
  struct Case {
    const char* why;
    std::function<void(RawEnvelope&)> edit;
    std::optional<E> want;  // nullopt: decodes
  } cases[] = {
      {"valid", [](RawEnvelope&) {}, std::nullopt},
      {"version absent", [](RawEnvelope& r) { r.version = {}; }, E::MissingField},
      {"replay absent", [](RawEnvelope& r) { r.replay = {}; }, E::MissingField},
      {"version absent beats a bad id", [](RawEnvelope& r) { r.version = {}; r.id = {}; }, E::MissingField},
      {"nonce of 15 bytes", [](RawEnvelope& r) { r.replay = Raw().msg(10, Raw().bytes(1, Bytes(15, 1)).varint(2, 0)); }, E::InvalidField},
      {"message id absent", [](RawEnvelope& r) { r.id = {}; }, E::InvalidField},
      {"major 65536", [](RawEnvelope& r) { r.version = Raw().msg(2, Raw().varint(1, 65536).varint(2, 3)); }, E::InvalidField},
      {"version 2.0 is refused by the check", [](RawEnvelope& r) { r.version = Raw().msg(2, Raw().varint(1, 2)); }, E::Rejected},
      {"version 1.0", [](RawEnvelope& r) { r.version = Raw().msg(2, Raw().varint(1, 1)); }, E::Rejected},
      {"version 1.4", [](RawEnvelope& r) { r.version = Raw().msg(2, Raw().varint(1, 1).varint(2, 4)); }, E::Rejected},
      {"major 2^32 + 1 keeps its low 32 bits", [](RawEnvelope& r) { r.version = Raw().msg(2, Raw().varint(1, (1ull << 32) + 1).varint(2, 3)); }, std::nullopt},
      {"two version fields merge into 1.3", [](RawEnvelope& r) { r.version = Raw().raw(hex("12020801")).raw(hex("12021003")); }, std::nullopt},
      {"sender absent", [](RawEnvelope& r) { r.sender = {}; }, E::InvalidField},
      {"sender not an identifier", [](RawEnvelope& r) { r.sender = Raw().text(3, "kvdev1qqqqqqqq"); }, E::InvalidField},
      {"sender not UTF-8", [](RawEnvelope& r) { r.sender = Raw().bytes(3, Bytes{0xc3, 0x28}); }, E::Malformed},
      {"recipient absent", [](RawEnvelope& r) { r.recipient = {}; }, E::MissingField},
      {"recipient present but empty", [](RawEnvelope& r) { r.recipient = Raw().raw(hex("2200")); }, E::MissingField},
      {"15-byte conversation", [](RawEnvelope& r) { r.recipient = Raw().msg(4, Raw().bytes(2, Bytes(15, 1))); }, E::InvalidField},
      {"17-byte group", [](RawEnvelope& r) { r.recipient = Raw().msg(4, Raw().bytes(3, Bytes(17, 1))); }, E::InvalidField},
      {"device recipient not an identifier", [](RawEnvelope& r) { r.recipient = Raw().msg(4, Raw().text(1, "kvdev")); }, E::InvalidField},
      {"route class 0", [](RawEnvelope& r) { r.route = {}; }, E::InvalidField},
      {"route class 5", [](RawEnvelope& r) { r.route = Raw().varint(5, 5); }, E::InvalidField},
      {"route class -1", [](RawEnvelope& r) { r.route = Raw().varint(5, ~uint64_t{0}); }, E::InvalidField},
      {"route class 2^32 + 2 keeps its low 32 bits", [](RawEnvelope& r) { r.route = Raw().varint(5, (1ull << 32) + 2); }, std::nullopt},
      {"content type 0", [](RawEnvelope& r) { r.content = {}; }, E::InvalidField},
      {"content type 10", [](RawEnvelope& r) { r.content = Raw().varint(6, 10); }, E::InvalidField},
      {"sequence absent", [](RawEnvelope& r) { r.replay = Raw().msg(10, Raw().bytes(1, test::filled<16>(0x80))); }, E::MissingField},
      {"route class 0 beats a missing sequence", [](RawEnvelope& r) { r.route = {}; r.replay = Raw().msg(10, Raw().bytes(1, test::filled<16>(0x80))); }, E::InvalidField},
      {"ciphertext absent", [](RawEnvelope& r) { r.ciphertext = {}; }, E::Rejected},
      {"created equals expires", [](RawEnvelope& r) { r.times = Raw().varint(7, kExpires).varint(8, kExpires); }, E::Rejected},
      {"times absent", [](RawEnvelope& r) { r.times = {}; }, E::Rejected},
      {"unknown fields 11 and 999 are skipped", [](RawEnvelope& r) { r.extra = Raw().varint(11, 5).text(999, "x"); }, std::nullopt},
      {"unknown fixed and group fields are skipped", [](RawEnvelope& r) { r.extra = Raw().raw(hex("5d01020304" "59" "0102030405060708" "5b" "6b" "6c" "5c")); }, std::nullopt},
      {"critical extension", [](RawEnvelope& r) { r.extra = Raw().msg(1000, Raw().text(1, "critical.x")); }, E::Rejected},
      {"map key not UTF-8", [](RawEnvelope& r) { r.extra = Raw().msg(1000, Raw().bytes(1, Bytes{0xff})); }, E::Malformed},
      {"known field with the wrong wire type", [](RawEnvelope& r) { r.route = Raw().text(5, "x"); }, E::Malformed},
      {"version with the wrong wire type", [](RawEnvelope& r) { r.version = Raw().varint(2, 1); }, E::Malformed},
  };
  for (const auto& c : cases) {
    RawEnvelope r;
    c.edit(r);
    auto got = decode_envelope(r.bytes(), kCreated, kMaxCiphertextTransport);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.why << " -> " << (got ? 0 : int(got.error()));
    } else {
      ASSERT_FALSE(got.has_value()) << c.why;
      EXPECT_EQ(got.error(), *c.want) << c.why;
    }
    // The header-only and the buffer-taking decodings follow the same rules: the same verdict,
    // the same value (the header-only one without its ciphertext).
    auto header = decode_envelope_header(r.bytes(), kCreated, kMaxCiphertextTransport);
    auto owned = decode_owned_envelope(r.bytes(), kCreated, kMaxCiphertextTransport);
    ASSERT_EQ(header.has_value(), got.has_value()) << c.why;
    ASSERT_EQ(owned.has_value(), got.has_value()) << c.why;
    if (!got) {
      EXPECT_EQ(header.error(), got.error()) << c.why;
      EXPECT_EQ(owned.error(), got.error()) << c.why;
      continue;
    }
    EXPECT_EQ(*owned, *got) << c.why;
    EXPECT_TRUE(header->ciphertext.empty()) << c.why;
    header->ciphertext = got->ciphertext;
    EXPECT_EQ(*header, *got) << c.why;
  }
}

TEST(EnvelopeDecoding, HeaderOnlyAndOwnedDecodingsCheckTheCiphertextSize) {
  RawEnvelope r;  // a ciphertext of 3 bytes
  for (size_t limit : {size_t{2}, size_t{3}}) {
    bool fits = limit >= 3;
    EXPECT_EQ(decode_envelope_header(r.bytes(), kCreated, limit).has_value(), fits) << limit;
    EXPECT_EQ(decode_owned_envelope(r.bytes(), kCreated, limit).has_value(), fits) << limit;
  }
  // A refused envelope leaves the buffer handed over untouched.
  Bytes bytes = r.bytes();
  EXPECT_FALSE(decode_owned_envelope(std::move(bytes), kCreated, 2));
  EXPECT_EQ(bytes, r.bytes());
  // Fields after the ciphertext (the replay, extensions) are read before it is moved.
  r.extra = Raw().msg(1000, Raw().text(1, "x-k").bytes(2, Bytes{5, 6}));
  auto owned = decode_owned_envelope(r.bytes(), kCreated, kMaxCiphertextTransport);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->ciphertext, (Bytes{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(owned->replay.nonce, test::filled<16>(0x80));
  EXPECT_EQ(owned->optional.at("x-k"), (Bytes{5, 6}));
}

TEST(EnvelopeDecoding, MergeAndReplaceRules) {
  RawEnvelope r;
  r.version = Raw().raw(hex("12020801")).raw(hex("12021003"));
  r.recipient = Raw().msg(4, Raw().bytes(2, test::filled<16>(1))).msg(4, Raw().bytes(3, test::filled<16>(2)));
  r.extra = Raw().msg(1000, Raw().text(1, "k").bytes(2, Bytes{1})).msg(1000, Raw().text(1, "k").bytes(2, Bytes{2}))
                .varint(7, kCreated + 1);
  auto e = decode_envelope(r.bytes(), kCreated, kMaxCiphertextTransport);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->version, (ProtocolVersion{1, 3}));
  EXPECT_EQ(e->recipient, Recipient::to_group(test::filled<16>(2)));  // the later member wins
  EXPECT_EQ(e->optional.size(), 1u);
  EXPECT_EQ(e->optional.at("k"), Bytes{2});  // a repeated key replaces the entry
  EXPECT_EQ(e->created_at_ms, kCreated + 1);  // the later scalar wins
  // A sequence of 0 decodes as present and is written again as 0x10 0x00.
  EXPECT_EQ(e->replay.sequence, 0u);
  e->optional.clear();
  auto again = encode_envelope_from_slice(*e);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Bytes(again->end() - 2, again->end()), hex("1000"));
}

TEST(EnvelopeDecoding, UnknownFieldsAreDroppedOnReencoding) {
  RawEnvelope plain;
  RawEnvelope extended;
  extended.extra = Raw().varint(11, 5).text(999, "x").raw(hex("5b5c"));
  extended.replay = Raw().msg(10, Raw().bytes(1, test::filled<16>(0x80)).varint(2, 0).varint(7, 1));
  auto e = decode_envelope(extended.bytes(), kCreated, kMaxCiphertextTransport);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(encode_envelope_from_slice(*e).value(), plain.bytes());
}

TEST(EnvelopeDecoding, MalformedInputs) {
  Bytes good = RawEnvelope().bytes();
  auto with = [&](const Bytes& tail) { return concat({good, tail}); };
  Bytes deep;
  for (int i = 0; i < 101; ++i) deep.push_back(0x5b);  // 101 nested groups of field 11
  for (int i = 0; i < 101; ++i) deep.push_back(0x5c);
  Bytes ok_deep(deep.begin() + 1, deep.end() - 1);  // 100 deep
  struct Case {
    const char* why;
    Bytes input;
    bool ok;
  } cases[] = {
      {"wire type 6", with(hex("5e")), false},
      {"wire type 7", with(hex("5f")), false},
      {"field number 0", with(hex("0001")), false},
      {"key above 32 bits", with(hex("f8ffffff7f00")), false},
      {"key of 32 bits", with(hex("f8ffffff0f00")), true},
      {"varint of eleven bytes", with(hex("58ffffffffffffffffff8001")), false},
      {"varint above 2^64 - 1", with(hex("58ffffffffffffffffff02")), false},
      {"varint of 2^64 - 1", with(hex("58ffffffffffffffffff01")), true},
      {"value cut short", with(hex("5a05010203")), false},
      {"fixed64 cut short", with(hex("59010203")), false},
      {"end of group without its start", with(hex("5c")), false},
      {"group without its end", with(hex("5b")), false},
      {"group closed by another field's end", with(hex("5b64")), false},
      {"groups 100 deep", with(ok_deep), true},
      {"groups 101 deep", with(deep), false},
      {"key cut short", with(hex("80")), false},
  };
  for (const auto& c : cases) {
    auto got = decode_envelope(c.input, kCreated, kMaxCiphertextTransport);
    if (c.ok) {
      EXPECT_TRUE(got.has_value()) << c.why;
    } else {
      ASSERT_FALSE(got.has_value()) << c.why;
      EXPECT_EQ(got.error(), EnvelopeWireError::Malformed) << c.why;
    }
  }
}

TEST(EnvelopeCheck, VerdictsInOrder) {
  using V = EnvelopeVerdict;
  struct Case {
    const char* why;
    std::function<void(EnvelopeV1&, uint64_t&, size_t&)> edit;
    V want;
  } cases[] = {
      {"accepted", [](EnvelopeV1&, uint64_t&, size_t&) {}, V::Accepted},
      {"1.1", [](EnvelopeV1& e, uint64_t&, size_t&) { e.version = {1, 1}; }, V::Accepted},
      {"1.0", [](EnvelopeV1& e, uint64_t&, size_t&) { e.version = {1, 0}; }, V::UnsupportedVersion},
      {"1.4", [](EnvelopeV1& e, uint64_t&, size_t&) { e.version = {1, 4}; }, V::UnsupportedVersion},
      {"2.3 and expired", [](EnvelopeV1& e, uint64_t& now, size_t&) { e.version = {2, 3}; now = UINT64_MAX; }, V::UnsupportedVersion},
      {"created equals expires", [](EnvelopeV1& e, uint64_t&, size_t&) { e.created_at_ms = e.expires_at_ms; }, V::InvalidLifetime},
      {"created after expires", [](EnvelopeV1& e, uint64_t&, size_t&) { e.created_at_ms = e.expires_at_ms + 1; }, V::InvalidLifetime},
      {"at the end of the tolerance", [](EnvelopeV1&, uint64_t& now, size_t&) { now = kExpires + 300000; }, V::Accepted},
      {"one ms past the tolerance", [](EnvelopeV1&, uint64_t& now, size_t&) { now = kExpires + 300001; }, V::Expired},
      {"created in the future", [](EnvelopeV1&, uint64_t& now, size_t&) { now = 0; }, V::Accepted},
      {"expiry near 2^64 never expires", [](EnvelopeV1& e, uint64_t& now, size_t&) { e.expires_at_ms = UINT64_MAX - 1000; now = UINT64_MAX; }, V::Accepted},
      {"expired beats an empty ciphertext", [](EnvelopeV1& e, uint64_t& now, size_t&) { now = UINT64_MAX; e.ciphertext.clear(); }, V::Expired},
      {"empty ciphertext", [](EnvelopeV1& e, uint64_t&, size_t&) { e.ciphertext.clear(); }, V::InvalidCiphertextSize},
      {"ciphertext at the bound", [](EnvelopeV1& e, uint64_t&, size_t& max) { max = 1048576; e.ciphertext.assign(1048576, 1); }, V::Accepted},
      {"ciphertext over the bound", [](EnvelopeV1& e, uint64_t&, size_t& max) { max = 1048576; e.ciphertext.assign(1048577, 1); }, V::InvalidCiphertextSize},
      {"key critical.", [](EnvelopeV1& e, uint64_t&, size_t&) { e.optional["critical."] = {}; }, V::UnknownCriticalExtension},
      {"key critical.v2", [](EnvelopeV1& e, uint64_t&, size_t&) { e.optional["critical.v2"] = {1}; }, V::UnknownCriticalExtension},
      {"key critical", [](EnvelopeV1& e, uint64_t&, size_t&) { e.optional["critical"] = {}; }, V::Accepted},
      {"key Critical.x", [](EnvelopeV1& e, uint64_t&, size_t&) { e.optional["Critical.x"] = {}; }, V::Accepted},
      {"key critical_x", [](EnvelopeV1& e, uint64_t&, size_t&) { e.optional["critical_x"] = {}; }, V::Accepted},
  };
  for (const auto& c : cases) {
    EnvelopeV1 e = sample();
    uint64_t now = kCreated;
    size_t max = kMaxCiphertextTransport;
    c.edit(e, now, max);
    EXPECT_EQ(check_envelope(e, now, max), c.want) << c.why;
  }
}

TEST(EnvelopeAad, CoversTheHeaderButNotTheCiphertext) {
  EnvelopeV1 a = sample();
  EnvelopeV1 b = a;
  b.ciphertext.assign(5000, 0x33);
  auto aad_a = envelope_aad(a), aad_b = envelope_aad(b);
  ASSERT_TRUE(aad_a.has_value() && aad_b.has_value());
  EXPECT_EQ(*aad_a, *aad_b);
  EXPECT_EQ(aad_a->capacity(), aad_a->size());
  // Label, zero byte, then the encoding without field 9.
  EnvelopeV1 bare = a;
  bare.ciphertext.clear();
  auto header = encode_envelope_from_slice(bare);
  ASSERT_TRUE(header.has_value());
  std::string label = "korvane/envelope/aad/v1";
  EXPECT_EQ(*aad_a, concat({Bytes(label.begin(), label.end()), Bytes{0}, *header}));
  EXPECT_EQ(envelope_associated_data(a).value(), *aad_a);
  // Every header field counts, the extension map included.
  EnvelopeV1 c = a;
  c.optional["x"] = {};
  EXPECT_NE(envelope_aad(c).value(), *aad_a);
  EnvelopeV1 d = a;
  d.replay.sequence = 1;
  EXPECT_NE(envelope_aad(d).value(), *aad_a);
}

TEST(EnvelopeRecipient, ReadsOnlyTheRecipient) {
  RawEnvelope r;
  r.version = {};
  r.route = Raw().varint(5, 9);
  r.recipient = Raw().msg(4, Raw().text(1, protocol::device_id_text(id_of(3))));
  auto got = decode_envelope_recipient(r.bytes());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Recipient::to_device(id_of(3)));
  r.recipient = Raw().raw(hex("2200"));
  EXPECT_EQ(decode_envelope_recipient(r.bytes()).error(), EnvelopeWireError::MissingField);
  r.recipient = Raw().msg(4, Raw().bytes(2, Bytes(15, 0)));
  EXPECT_EQ(decode_envelope_recipient(r.bytes()).error(), EnvelopeWireError::InvalidField);
  EXPECT_EQ(decode_envelope_recipient(hex("5e")).error(), EnvelopeWireError::Malformed);
  EXPECT_EQ(decode_envelope_recipient(Bytes(kMaxEnvelopeBytes + 1, 0)).error(), EnvelopeWireError::TooLarge);
}

// ---- outside checks ----

TEST(EnvelopeOutside, ProtocDecodesWhatWeEncode) {
  EnvelopeV1 e = sample();
  e.optional["note"] = {0x41};
  auto bytes = encode_envelope_from_slice(e);
  ASSERT_TRUE(bytes.has_value());
  std::string text = test::protoc_decode("EnvelopeV1", *bytes);
  std::string sender = protocol::device_id_text(e.sender);
  EXPECT_NE(text.find("version {\n  major: 1\n  minor: 3\n}"), std::string::npos) << text;
  EXPECT_NE(text.find("sender_device_id: \"" + sender + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("route_class: ROUTE_CLASS_INTERACTIVE_RELIABLE"), std::string::npos) << text;
  EXPECT_NE(text.find("content_type: CONTENT_TYPE_MLS_APPLICATION"), std::string::npos) << text;
  EXPECT_NE(text.find("created_at_ms: 1700000000000"), std::string::npos) << text;
  EXPECT_NE(text.find("expires_at_ms: 1700000060000"), std::string::npos) << text;
  EXPECT_NE(text.find("ciphertext: \"\\252\\273\\314\""), std::string::npos) << text;
  EXPECT_NE(text.find("sequence: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("optional {\n  key: \"note\"\n  value: \"A\"\n}"), std::string::npos) << text;

  // The generated classes read the same values.
  korvane::protocol::v1::EnvelopeV1 m;
  ASSERT_TRUE(m.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  EXPECT_EQ(m.sender_device_id(), sender);
  EXPECT_EQ(m.recipient().conversation().size(), 16u);
  EXPECT_TRUE(m.replay().has_sequence());
  EXPECT_EQ(m.optional().at("note"), "A");
  // And deterministic serialisation by libprotobuf gives our bytes back.
  std::string theirs;
  google::protobuf::io::StringOutputStream sos(&theirs);
  {
    google::protobuf::io::CodedOutputStream cos(&sos);
    cos.SetSerializationDeterministic(true);
    ASSERT_TRUE(m.SerializeToCodedStream(&cos));
  }
  EXPECT_EQ(Bytes(theirs.begin(), theirs.end()), *bytes);
}

TEST(EnvelopeOutside, WhatProtocEncodesDecodesToTheSameValue) {
  EnvelopeV1 e = sample();
  e.recipient = Recipient::to_device(id_of(4));
  e.replay.sequence = 77;
  e.optional["z"] = {0x10};
  std::string text = "message_id: " + test::text_bytes(e.id) + "\n" +
                     "version { major: 1 minor: 3 }\n"
                     "sender_device_id: \"" + protocol::device_id_text(e.sender) + "\"\n" +
                     "recipient { device: \"" + protocol::device_id_text(e.recipient.device) + "\" }\n" +
                     "route_class: ROUTE_CLASS_INTERACTIVE_RELIABLE\n"
                     "content_type: CONTENT_TYPE_MLS_APPLICATION\n"
                     "created_at_ms: 1700000000000\nexpires_at_ms: 1700000060000\n"
                     "ciphertext: \"\\252\\273\\314\"\n"
                     "replay { nonce: " + test::text_bytes(e.replay.nonce) + " sequence: 77 }\n"
                     "optional { key: \"z\" value: \"\\020\" }\n";
  Bytes bytes = test::protoc_encode("EnvelopeV1", text);
  auto back = decode_envelope(bytes, kCreated, kMaxCiphertextTransport);
  ASSERT_TRUE(back.has_value()) << int(back.error());
  EXPECT_EQ(*back, e);
  EXPECT_EQ(encode_envelope_from_slice(e).value(), bytes);
}

}  // namespace
}  // namespace korvane::wire

namespace korvane::wire {
namespace {

// Random envelopes built and serialised by the generated classes (maps in their own order)
// decode with us to the same values, and our encoding of them parses back to equal messages.
TEST(EnvelopeOutside, AgreesWithGeneratedClassesOnRandomEnvelopes) {
  std::mt19937_64 rng(99);
  auto bytes_of = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int n = 0; n < 300; ++n) {
    korvane::protocol::v1::EnvelopeV1 m;
    m.set_message_id(bytes_of(16));
    m.mutable_version()->set_major(1);
    m.mutable_version()->set_minor(1 + rng() % 3);
    DeviceId sender = id_of(static_cast<uint8_t>(rng()));
    m.set_sender_device_id(protocol::device_id_text(sender));
    switch (rng() % 3) {
      case 0: m.mutable_recipient()->set_device(protocol::device_id_text(id_of(static_cast<uint8_t>(rng())))); break;
      case 1: m.mutable_recipient()->set_conversation(bytes_of(16)); break;
      default: m.mutable_recipient()->set_group(bytes_of(16)); break;
    }
    m.set_route_class(static_cast<korvane::protocol::v1::RouteClass>(1 + rng() % 4));
    m.set_content_type(static_cast<korvane::protocol::v1::ContentType>(1 + rng() % 9));
    uint64_t created = rng() >> 1;
    m.set_created_at_ms(created);
    m.set_expires_at_ms(created + 1 + rng() % 1000000);
    m.set_ciphertext(bytes_of(1 + rng() % 2000));
    m.mutable_replay()->set_nonce(bytes_of(16));
    m.mutable_replay()->set_sequence(rng() % 2 ? rng() : 0);
    for (size_t k = rng() % 6; k > 0; --k) (*m.mutable_optional())["x-" + std::to_string(rng() % 1000)] = bytes_of(rng() % 5);
    std::string wire_bytes = m.SerializeAsString();
    Bytes input(wire_bytes.begin(), wire_bytes.end());

    auto e = decode_envelope(input, created, kMaxCiphertextTransport);
    ASSERT_TRUE(e.has_value()) << n << " " << int(e.error());
    EXPECT_EQ(std::string(e->id.begin(), e->id.end()), m.message_id());
    EXPECT_EQ(e->version.minor, m.version().minor());
    EXPECT_EQ(e->sender, sender);
    EXPECT_EQ(static_cast<int>(e->route_class) + 1, m.route_class());
    EXPECT_EQ(static_cast<int>(e->content_type) + 1, m.content_type());
    EXPECT_EQ(e->created_at_ms, m.created_at_ms());
    EXPECT_EQ(e->expires_at_ms, m.expires_at_ms());
    EXPECT_EQ(std::string(e->ciphertext.begin(), e->ciphertext.end()), m.ciphertext());
    EXPECT_EQ(e->replay.sequence, m.replay().sequence());
    ASSERT_EQ(e->optional.size(), m.optional().size());
    for (const auto& [key, value] : e->optional) EXPECT_EQ(std::string(value.begin(), value.end()), m.optional().at(key));

    auto ours = encode_envelope_from_slice(*e).value();
    korvane::protocol::v1::EnvelopeV1 back;
    ASSERT_TRUE(back.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, m)) << n;
  }
}

}  // namespace
}  // namespace korvane::wire
