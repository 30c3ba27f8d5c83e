// HPKE base mode against the published known-answer values for
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305 (mode 0).
#include "vectors.hpp"

#include <mls/hpke.hpp>

#include <gtest/gtest.h>

namespace {

using mls_test::from_hex;
using mls_test::to_hex;

// Checks key derivation, sender and receiver setup and message sealing against fixed hex values,
// then the one-call seal and open with a fresh key. The known-answer tests turn the seeds into key
// pairs, run the sender's setup, hand its encapsulated key to the receiver, and compare the
// intermediate secrets before any ciphertext, so a failure points at the stage that went wrong.
// Results are compared as hex text, so the expected strings must stay lowercase. The one-call test
// takes only the plaintext and the info string from these constants.
const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";
const char* kIkmE = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
const char* kPkEm = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
const char* kSkEm = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
const char* kIkmR = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
const char* kPkRm = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
const char* kSkRm = "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
const char* kSharedSecret = "0bb6202e9deea7bd6d04b1f90d84b28bfff86969887a6487502c23681ad6ccda";
const char* kKey = "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91";
const char* kBaseNonce = "5c4d98150661b848853b547f";
const char* kExporterSecret = "a3b191af09f9883c5e9c636b55b6a1e038ec9e5ff6a8d290d9e4e875da01443a";
const char* kPt = "4265617574792069732074727574682c20747275746820626561757479";

struct Encryption {
  uint64_t seq;
  const char* aad;
  const char* ct;
};
// Each nonce is the base nonce XORed with the big-endian sequence number. The base nonce ends in
// 547f, so sequence 1 ends in 547e, 255 in 5480 and 256 in 557f; the last two rows check the step
// into the second byte. The 29-byte plaintext plus a 16-byte tag gives 45 bytes, or 90 hex digits,
// per ciphertext.
const Encryption kEncryptions[] = {
    {0, "436f756e742d30",
     "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
    {1, "436f756e742d31",
     "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e85285337cc95ba5f59992dc98c"},
    {2, "436f756e742d32",
     "71146bd6795ccc9c49ce25dda112a48f202ad220559502cef1f34271e0cb4b02b4f10ecac6f48c32f878fae86b"},
    {4, "436f756e742d34",
     "63357a2aa291f5a4e5f27db6baa2af8cf77427c7c1a909e0b37214dd47db122bb153495ff0b02e9e54a50dbe16"},
    {255, "436f756e742d323535",
     "18ab939d63ddec9f6ac2b60d61d36a7375d2070c9b683861110757062c52b8880a5f6b3936da9cd6c23ef2a95c"},
    {256, "436f756e742d323536",
     "7a4a13e9ef23978e2c520fd4d2e757514ae160cd0cd05e556ef692370ca53076214c0c40d4c728d6ed9e727a5b"},
};

TEST(MlsHpke, DeriveKeyPairKnownAnswers) {
  for (auto [ikm, sk, pk] : {std::tuple{kIkmE, kSkEm, kPkEm}, std::tuple{kIkmR, kSkRm, kPkRm}}) {
    auto kp = mls::hpke::derive_key_pair(from_hex(ikm));
    ASSERT_TRUE(kp);
    EXPECT_EQ(to_hex(kp->private_key.view()), sk);
    EXPECT_EQ(to_hex(kp->public_key), pk);
  }
}

TEST(MlsHpke, BaseModeKnownAnswers) {
  auto ikm_e = from_hex(kIkmE);
  // Passing the seed fixes the ephemeral key pair, which is what makes enc and everything derived
  // from it comparable with stored values.
  auto s = mls::hpke::setup_base_s(from_hex(kPkRm), from_hex(kInfo), mls::hpke::ByteView(ikm_e));
  ASSERT_TRUE(s);
  EXPECT_EQ(to_hex(s->enc), kPkEm);
  EXPECT_EQ(to_hex(s->shared_secret.view()), kSharedSecret);
  EXPECT_EQ(to_hex(s->context.key.view()), kKey);
  EXPECT_EQ(to_hex(s->context.base_nonce.view()), kBaseNonce);
  EXPECT_EQ(to_hex(s->context.exporter_secret.view()), kExporterSecret);

  auto r = mls::hpke::setup_base_r(s->enc, from_hex(kSkRm), from_hex(kInfo));
  ASSERT_TRUE(r);
  EXPECT_EQ(to_hex(r->key.view()), kKey);
  EXPECT_EQ(to_hex(r->base_nonce.view()), kBaseNonce);

  for (const auto& e : kEncryptions) {
    // Both counters are set by hand because the table skips numbers: after 2 comes 4, then 255.
    s->context.seq = e.seq;
    auto ct = s->context.seal(from_hex(e.aad), from_hex(kPt));
    ASSERT_TRUE(ct);
    EXPECT_EQ(to_hex(*ct), e.ct) << "sequence " << e.seq;
    r->seq = e.seq;
    auto pt = r->open(from_hex(e.aad), from_hex(e.ct));
    ASSERT_TRUE(pt) << "sequence " << e.seq;
    EXPECT_EQ(to_hex(*pt), kPt);
    // A successful open moves the receiver on by one, ready for the next message in order.
    EXPECT_EQ(r->seq, e.seq + 1);
  }
}

TEST(MlsHpke, SingleShotRoundTripAndRefusals) {
  auto kp = mls::hpke::generate_key_pair();
  ASSERT_TRUE(kp);
  auto pt = from_hex(kPt);
  auto sealed = mls::hpke::seal_base(kp->public_key, from_hex(kInfo), {}, pt);
  ASSERT_TRUE(sealed);
  auto opened = mls::hpke::open_base(sealed->enc, kp->private_key.view(), from_hex(kInfo), {}, sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pt);

  auto bad_ct = sealed->ciphertext;
  bad_ct[0] ^= 1;
  EXPECT_FALSE(mls::hpke::open_base(sealed->enc, kp->private_key.view(), from_hex(kInfo), {}, bad_ct));
  // The info string feeds the key schedule, so a different one yields another key and the
  // untouched ciphertext fails its tag check.
  EXPECT_FALSE(mls::hpke::open_base(sealed->enc, kp->private_key.view(), from_hex("00"), {}, sealed->ciphertext))
      << "info is bound";
  // A low-order point as the encapsulated key gives an all-zero shared secret: refused.
  mls::hpke::Bytes zero(32, 0);
  EXPECT_FALSE(mls::hpke::open_base(zero, kp->private_key.view(), {}, {}, sealed->ciphertext));
  EXPECT_FALSE(mls::hpke::seal_base(zero, {}, {}, pt));
  EXPECT_FALSE(mls::hpke::seal_base(mls::hpke::Bytes(31, 9), {}, {}, pt)) << "short public key";
}

}  // namespace
