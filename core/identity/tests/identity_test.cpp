#include <korvane/identity/identity.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace korvane::identity;

// Every seed byte becomes the same known value, which lets the layout test look for the seed
// inside the record.
struct FixedRandom : base::RandomSource {
  uint8_t byte;
  explicit FixedRandom(uint8_t b) : byte(b) {}
  Result<void, base::RandomError> fill(std::span<uint8_t> out) override {
    std::memset(out.data(), byte, out.size());
    return {};
  }
};

struct BrokenRandom : base::RandomSource {
  Result<void, base::RandomError> fill(std::span<uint8_t>) override {
    return base::unexpected(base::RandomError::unavailable);
  }
};

// Copies the record into ordinary bytes that the tests can slice and alter.
Bytes record_bytes(const IdentityKeyPair& kp) {
  auto r = encode_identity_record(kp);
  return Bytes(r.view().begin(), r.view().end());
}

TEST(IdentityRecord, RoundTripAndLayout) {
  FixedRandom random(0x42);
  auto kp = generate_secret(random).value();
  auto rec = record_bytes(kp);
  // 4 magic bytes, 1 version byte, 32 seed bytes and 32 public key bytes make 69.
  ASSERT_EQ(rec.size(), 69u);
  EXPECT_EQ(std::string(rec.begin(), rec.begin() + 4), "KVID");
  EXPECT_EQ(rec[4], 1);
  EXPECT_EQ(Bytes(rec.begin() + 5, rec.begin() + 37), Bytes(32, 0x42));
  EXPECT_EQ(Bytes(rec.begin() + 37, rec.end()), Bytes(kp.public_key().begin(), kp.public_key().end()));
  auto back = decode_identity_record(rec).value();
  EXPECT_EQ(back.public_key(), kp.public_key());
  // A copy is independent of its source and holds the same key.
  auto copy = public_from_secret(kp);
  EXPECT_EQ(copy.public_key(), kp.public_key());
  // Compares addresses, not contents: the seeds are equal but must sit in separate buffers.
  EXPECT_NE(copy.seed().data(), kp.seed().data());
}

TEST(IdentityRecord, MalformedRecordsRefused) {
  auto kp = generate_secret().value();
  const Bytes good = record_bytes(kp);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // XOR with a nonzero value is sure to change the byte, whatever the random key put there. At
  // offset 0, 0x20 turns 'K' into 'k'.
  auto with = [&](size_t at, uint8_t x) {
    Bytes b = good;
    b[at] ^= x;
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  Bytes version2 = good;
  version2[4] = 2;
  const Case cases[] = {
      {"68 bytes", Bytes(good.begin(), good.end() - 1)},
      {"70 bytes", longer},
      {"empty", {}},
      {"other magic", with(0, 0x20)},
      {"version 2", version2},
      {"public key bit", with(68, 0x01)},
      {"seed bit", with(5, 0x80)},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since all cases share this one check.
    EXPECT_EQ(decode_identity_record(c.bytes).error(), IdentityError::InvalidIdentityRecord) << c.name;
  }
}

TEST(IdentityDeviceId, PrefixedSha256OfKey) {
  auto kp = generate_secret().value();
  auto id = device_id_for_key(kp.public_key());
  EXPECT_EQ(id[0], 0x12);
  EXPECT_EQ(id[1], 0x20);
  auto digest = crypto::sha256(kp.public_key());
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), id.begin() + 2));
  EXPECT_EQ(id, kp.device_id());
  EXPECT_NE(id, generate_secret().value().device_id());
}

// Key and message stay the same, and Ed25519 signatures are deterministic, so only the label can
// make a and b differ. In the last check, label "L" with message 0 1 2 3 gives six bytes, L 0 0 1
// 2 3, against the five signed ones, L 0 1 2 3.
TEST(IdentitySignature, LabelsSeparateSignatures) {
  auto kp = generate_secret().value();
  const Bytes msg = {1, 2, 3};
  auto a = sign_with_label(kp, "korvane/test/a/v1", msg);
  auto b = sign_with_label(kp, "korvane/test/b/v1", msg);
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_with_label(kp.public_key(), "korvane/test/a/v1", msg, a));
  EXPECT_FALSE(verify_with_label(kp.public_key(), "korvane/test/a/v1", msg, b));
  EXPECT_FALSE(verify_with_label(kp.public_key(), "korvane/test/b/v1", msg, a));
  // The signed bytes are the label, exactly one zero byte, then the message.
  Bytes payload = {'L', 0, 1, 2, 3};
  EXPECT_TRUE(crypto::ed25519_verify(kp.public_key(), payload, sign_with_label(kp, "L", msg)).has_value());
  // Moving the zero byte across the boundary gives other signed bytes.
  EXPECT_FALSE(verify_with_label(kp.public_key(), "L", Bytes{0, 1, 2, 3}, sign_with_label(kp, "L", msg)));
}

TEST(IdentityRandom, FailingSourceGivesRandomUnavailable) {
  BrokenRandom broken;
  // The error arises in random_bytes and passes through generate_secret unchanged.
  EXPECT_EQ(generate_secret(broken).error(), IdentityError::RandomUnavailable);
  EXPECT_EQ(random_bytes(broken).error(), IdentityError::RandomUnavailable);
  auto r = random_bytes().value();
  EXPECT_EQ(r.size(), 32u);
}

TEST(IdentityPublicKey, PointValidity) {
  auto kp = generate_secret().value();
  EXPECT_TRUE(is_valid_public_key(kp.public_key()));
  // All zeros encodes a point of order 4, so it is on the curve and still refused.
  EXPECT_FALSE(is_valid_public_key(Bytes(32, 0)));      // small order
  // With the sign bit set aside, the value is 2^255 - 1, above the field prime 2^255 - 19.
  EXPECT_FALSE(is_valid_public_key(Bytes(32, 0xff)));   // not canonical
  // Refused for its length alone, before the point check.
  EXPECT_FALSE(is_valid_public_key(Bytes(31, 1)));
}

// The texts are compared word for word, so rewording one means changing it here too.
TEST(IdentityLocalState, FixedTexts) {
  EXPECT_EQ(error_text(LocalStateFailure::Erased), "this installation was cryptographically erased");
  EXPECT_EQ(error_text(LocalStateFailure::VaultLocked), "platform vault is locked");
  EXPECT_EQ(error_text(LocalStateFailure::VaultUnavailable), "platform vault is unavailable");
  EXPECT_EQ(error_text(LocalStateFailure::RecoveryRequired), "local encrypted state requires recovery");
  EXPECT_EQ(error_text(LocalStateFailure::StorageFailed), "encrypted storage initialization failed");
}

}  // namespace
