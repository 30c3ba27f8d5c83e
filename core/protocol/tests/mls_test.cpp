#include <korvane/protocol/mls_bootstrap_wire.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::mls_bootstrap_wire {
namespace {

using test::hex;
using test::Raw;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct RawCredential {
  Raw version = Raw().varint(1, 1);
  Raw id;
  Raw identity_key;
  Raw signature_key = Raw().bytes(4, test::filled<32>(0x60));
  Raw extra;
  explicit RawCredential(const test::Identity& who)
      : id(Raw().text(2, protocol::device_id_text(who.id))),
        identity_key(Raw().bytes(3, who.keys.public_key)) {}
  Bytes bytes() const {
    Raw r;
    for (const Raw* p : {&version, &id, &identity_key, &signature_key, &extra}) r.raw(p->b);
    return r.b;
  }
};

TEST(MlsCredential, RoundTripAndOutsideReaders) {
  auto who = test::make_identity(1);
  auto c = test::make_credential(who);
  auto bytes = encode_credential(c);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, RawCredential(who).bytes());
  auto back = decode_credential(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);

  std::string text = test::protoc_decode("MlsCredentialV1", *bytes);
  EXPECT_NE(text.find("credential_version: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("device_id: \"" + protocol::device_id_text(who.id) + "\""), std::string::npos) << text;

  Bytes from_protoc = test::protoc_encode(
      "MlsCredentialV1", "credential_version: 1 device_id: \"" + protocol::device_id_text(who.id) +
                             "\" device_identity_public_key: " + test::text_bytes(who.keys.public_key) +
                             " mls_signature_public_key: " + test::text_bytes(test::filled<32>(0x60)));
  EXPECT_EQ(from_protoc, *bytes);
}

TEST(MlsCredential, DecodingRulesTable) {
  using E = MlsBootstrapError;
  auto who = test::make_identity(1);
  auto other = test::make_identity(2);
  std::string upper = protocol::device_id_text(who.id);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* why;
    std::function<void(RawCredential&)> edit;
    std::optional<E> want;
  } cases[] = {
      {"valid", [](RawCredential&) {}, std::nullopt},
      {"version absent", [](RawCredential& r) { r.version = {}; }, E::InvalidField},
      {"version 70000", [](RawCredential& r) { r.version = Raw().varint(1, 70000); }, E::InvalidField},
      {"version 0 written out", [](RawCredential& r) { r.version = Raw().varint(1, 0); }, E::Unsupported},
      {"version 2", [](RawCredential& r) { r.version = Raw().varint(1, 2); }, E::Unsupported},
      {"id text of another device", [&](RawCredential& r) { r.id = Raw().text(2, protocol::device_id_text(other.id)); }, E::IdentityMismatch},
      {"id text malformed", [](RawCredential& r) { r.id = Raw().text(2, "kvdev1"); }, E::IdentityMismatch},
      {"id not UTF-8", [](RawCredential& r) { r.id = Raw().bytes(2, Bytes{0xff}); }, E::Decode},
      {"identity key of 31 bytes", [](RawCredential& r) { r.identity_key = Raw().bytes(3, Bytes(31, 1)); }, E::InvalidField},
      {"signature key absent", [](RawCredential& r) { r.signature_key = {}; }, E::InvalidField},
      {"unknown field", [](RawCredential& r) { r.extra = Raw().varint(9, 1); }, E::NonCanonical},
      {"a field twice", [](RawCredential& r) { r.extra = r.signature_key; }, E::NonCanonical},
      {"overlong varint", [](RawCredential& r) { r.version = Raw().raw(hex("088100")); }, E::NonCanonical},
      {"wrong wire type", [](RawCredential& r) { r.version = Raw().text(1, "x"); }, E::Decode},
      // The comparison is with the message as received, so the id text in capitals stands.
      {"id text in capitals", [&](RawCredential& r) { r.id = Raw().text(2, upper); }, std::nullopt},
  };
  for (const auto& c : cases) {
    RawCredential r(who);
    c.edit(r);
    auto got = decode_credential(r.bytes());
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.why;
    } else {
      ASSERT_FALSE(got.has_value()) << c.why;
      EXPECT_EQ(got.error(), *c.want) << c.why;
    }
  }
  // Fields out of order.
  RawCredential r(who);
  Bytes swapped = concat({r.identity_key.b, r.version.b, r.id.b, r.signature_key.b});
  EXPECT_EQ(decode_credential(swapped).error(), E::NonCanonical);
  // 512 bytes pass the size bound (and then fail as non-canonical); 513 do not.
  Bytes base = r.bytes();
  Bytes pad512 = concat({base, Raw().key(15, 2).varint_raw(512 - base.size() - 3).b});
  pad512.resize(512, 0);
  EXPECT_EQ(decode_credential(pad512).error(), E::NonCanonical);
  Bytes pad513 = pad512;
  pad513.push_back(0);
  EXPECT_EQ(decode_credential(pad513).error(), E::TooLarge);
}

TEST(MlsCredential, EncodeChecks) {
  auto who = test::make_identity(1);
  auto c = test::make_credential(who);
  c.credential_version = 2;
  EXPECT_EQ(encode_credential(c).error(), MlsBootstrapError::Unsupported);
  c = test::make_credential(who);
  c.device_id[5] ^= 1;
  EXPECT_EQ(encode_credential(c).error(), MlsBootstrapError::IdentityMismatch);
}

TEST(MlsBinding, RoundTripSigningPayloadAndSignature) {
  auto who = test::make_identity(3);
  auto b = test::make_binding(who);
  auto bytes = encode_binding(b, true);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode_binding(*bytes);
  ASSERT_TRUE(back.has_value()) << int(back.error());
  EXPECT_EQ(*back, b);

  // The payload is the label, a zero byte, and the signed encoding without its final 66 bytes
  // (key 0x5a, length 64, the signature).
  auto payload = binding_signing_payload(b);
  ASSERT_TRUE(payload.has_value());
  std::string label = "korvane/mls/bootstrap/v1";
  Bytes unsigned_part(bytes->begin(), bytes->end() - 66);
  EXPECT_EQ(*payload, concat({Bytes(label.begin(), label.end()), Bytes{0}, unsigned_part}));
  EXPECT_EQ(Bytes(bytes->end() - 66, bytes->end() - 64), hex("5a40"));
  EXPECT_EQ(encode_binding(b, false).value(), unsigned_part);
  // The signature made over the payload verifies with the credential's identity key.
  auto credential = decode_credential(b.credential).value();
  EXPECT_TRUE(crypto::ed25519_verify(credential.device_identity_public_key, *payload, b.signature).has_value());

  std::string text = test::protoc_decode("MlsBootstrapBindingV1", *bytes);
  EXPECT_NE(text.find("binding_version: 1\nciphersuite: 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("issued_at_ms: 1700000000000\nexpires_at_ms: 1700086400000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("protocol_min {\n  major: 1\n  minor: 1\n}\nprotocol_max {\n  major: 1\n  minor: 3\n}"),
            std::string::npos)
      << text;
}

TEST(MlsBinding, ValidationTable) {
  using E = MlsBootstrapError;
  auto who = test::make_identity(3);
  auto other = test::make_identity(4);
  struct Case {
    const char* why;
    std::function<void(MlsBootstrapBinding&)> edit;
    std::optional<E> want;
  } cases[] = {
      {"valid", [](MlsBootstrapBinding&) {}, std::nullopt},
      {"binding version 2", [](MlsBootstrapBinding& b) { b.binding_version = 2; }, E::Unsupported},
      {"cipher suite 1", [](MlsBootstrapBinding& b) { b.ciphersuite = 1; }, E::Unsupported},
      {"credential of 513 bytes", [](MlsBootstrapBinding& b) { b.credential.resize(513); }, E::TooLarge},
      {"empty key package", [](MlsBootstrapBinding& b) { b.key_package.clear(); }, E::TooLarge},
      {"key package of 8193 bytes", [](MlsBootstrapBinding& b) { b.key_package.resize(8193); }, E::TooLarge},
      {"key package of 8192 bytes", [](MlsBootstrapBinding& b) { b.key_package.resize(8192); b.key_package_hash = crypto::sha256(b.key_package); }, std::nullopt},
      {"credential does not decode", [](MlsBootstrapBinding& b) { b.credential = {0xff}; }, E::Decode},
      {"credential of another key pair", [&](MlsBootstrapBinding& b) { auto c = test::make_credential(other); c.mls_signature_public_key = test::filled<32>(1); b.credential = encode_credential(c).value(); }, E::IdentityMismatch},
      {"signature keys differ", [](MlsBootstrapBinding& b) { b.mls_signature_public_key[0] ^= 1; }, E::IdentityMismatch},
      {"expires equals issued", [](MlsBootstrapBinding& b) { b.expires_at_ms = b.issued_at_ms; }, E::InvalidValidity},
      {"lifetime of 7 days", [](MlsBootstrapBinding& b) { b.expires_at_ms = b.issued_at_ms + 604800000; }, std::nullopt},
      {"lifetime of 7 days and 1 ms", [](MlsBootstrapBinding& b) { b.expires_at_ms = b.issued_at_ms + 604800001; }, E::InvalidValidity},
      {"expires before issued", [](MlsBootstrapBinding& b) { b.expires_at_ms = b.issued_at_ms - 1; }, E::InvalidValidity},
      {"range 1.0 to 1.1", [](MlsBootstrapBinding& b) { b.protocol_min = {1, 0}; b.protocol_max = {1, 1}; }, std::nullopt},
      {"range 1.3 to 9.9", [](MlsBootstrapBinding& b) { b.protocol_min = {1, 3}; b.protocol_max = {9, 9}; }, std::nullopt},
      {"range 1.4 to 2.0", [](MlsBootstrapBinding& b) { b.protocol_min = {1, 4}; b.protocol_max = {2, 0}; }, E::Unsupported},
      {"range 1.3 to 1.2", [](MlsBootstrapBinding& b) { b.protocol_min = {1, 3}; b.protocol_max = {1, 2}; }, E::Unsupported},
      {"range 0.0 to 1.0", [](MlsBootstrapBinding& b) { b.protocol_min = {0, 0}; b.protocol_max = {1, 0}; }, E::Unsupported},
      {"hash of other bytes", [](MlsBootstrapBinding& b) { b.key_package_hash = crypto::sha256(Bytes{1}); }, E::KeyPackageHashMismatch},
      {"bad validity beats a bad hash", [](MlsBootstrapBinding& b) { b.expires_at_ms = 0; b.key_package_hash = {}; }, E::InvalidValidity},
  };
  for (const auto& c : cases) {
    auto b = test::make_binding(who);
    c.edit(b);
    auto got = validate_binding(b);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.why;
      // A valid binding decodes from its signed encoding.
      EXPECT_TRUE(decode_binding(encode_binding(b, true).value()).has_value()) << c.why;
    } else {
      ASSERT_FALSE(got.has_value()) << c.why;
      EXPECT_EQ(got.error(), *c.want) << c.why;
      EXPECT_EQ(binding_signing_payload(b).error(), *c.want) << c.why;
      if (c.want != E::TooLarge) {
        auto decoded = decode_binding(encode_binding(b, true).value());
        ASSERT_FALSE(decoded.has_value()) << c.why;
        EXPECT_EQ(decoded.error(), *c.want) << c.why;
      }
    }
  }
}

TEST(MlsBinding, DecodingRules) {
  using E = MlsBootstrapError;
  auto who = test::make_identity(3);
  auto b = test::make_binding(who);
  Bytes good = encode_binding(b, true).value();
  Bytes unsigned_bytes = encode_binding(b, false).value();
  // Without its signature field the binding does not decode, though it validates.
  EXPECT_EQ(decode_binding(unsigned_bytes).error(), E::InvalidField);
  EXPECT_TRUE(validate_binding(b).has_value());
  EXPECT_EQ(decode_binding(concat({good, hex("6001")})).error(), E::NonCanonical);  // unknown field 12
  EXPECT_EQ(decode_binding(concat({hex("0801"), good})).error(), E::NonCanonical);  // field 1 twice
  EXPECT_EQ(decode_binding(concat({good, hex("5e")})).error(), E::Decode);
  Bytes big(12289, 0);
  EXPECT_EQ(decode_binding(big).error(), E::TooLarge);
  // Each required field, left out.
  struct Case {
    uint32_t field;
    E want;
  } cases[] = {{1, E::InvalidField}, {2, E::InvalidField}, {4, E::InvalidField}, {6, E::InvalidField},
               {7, E::InvalidField}, {8, E::InvalidField}, {9, E::InvalidField}, {10, E::InvalidField},
               {3, E::InvalidField}, {5, E::TooLarge}};
  for (const auto& c : cases) {
    Bytes without;
    bool ok = true;
    // Re-walk the good encoding, dropping one top-level field.
    const uint8_t* p = good.data();
    const uint8_t* end = p + good.size();
    while (p < end && ok) {
      const uint8_t* start = p;
      uint32_t key = *p++;
      uint32_t field = key >> 3;
      uint64_t len = 0;
      int shift = 0;
      if ((key & 7) == 0) {
        while (*p & 0x80) ++p;
        ++p;
      } else {
        while (true) {
          uint8_t byte = *p++;
          len |= uint64_t(byte & 0x7f) << shift;
          shift += 7;
          if (!(byte & 0x80)) break;
        }
        p += len;
      }
      if (field != c.field) without.insert(without.end(), start, p);
    }
    auto got = decode_binding(without);
    ASSERT_FALSE(got.has_value()) << c.field;
    EXPECT_EQ(got.error(), c.want) << c.field;
  }
}

TEST(MlsBinding, CheckedEncodingTimeWindow) {
  auto who = test::make_identity(3);
  auto b = test::make_binding(who);
  struct Case {
    uint64_t now;
    bool ok;
  } cases[] = {
      {b.issued_at_ms - 300000, true},
      {b.issued_at_ms - 300001, false},
      {b.issued_at_ms, true},
      {b.expires_at_ms - 1, true},
      {b.expires_at_ms, false},
  };
  for (const auto& c : cases) {
    auto got = encode_binding_checked(b, c.now);
    EXPECT_EQ(got.has_value(), c.ok) << c.now;
    if (got) {
      EXPECT_EQ(*got, encode_binding(b, true).value());
    } else {
      EXPECT_EQ(got.error(), MlsBootstrapError::InvalidValidity);
    }
  }
  // The future tolerance saturates instead of wrapping.
  auto late = b;
  late.issued_at_ms = UINT64_MAX - 10;
  late.expires_at_ms = UINT64_MAX;
  EXPECT_TRUE(encode_binding_checked(late, UINT64_MAX - 5).has_value());
}

}  // namespace
}  // namespace korvane::mls_bootstrap_wire
