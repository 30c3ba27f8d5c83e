// The libsodium and GnuTLS wrappers against published vectors, plus the refusals each wrapper
// adds (sizes, low-order points, tampering, wrong keys).
#include <crypto/crypto.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace crypto {
namespace {

using crypto_test::tohex;
using crypto_test::unhex;

// Covers the half-open range [from, to). The bounds are int rather than uint8_t so that a range
// can end at 0x100: range_bytes(0xb0, 0x100) gives 80 bytes, the last one 0xff.
Bytes range_bytes(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(CryptoInit, Succeeds) { EXPECT_TRUE(init().has_value()); }

TEST(Sha, KnownDigests) {
  struct Case {
    std::string input;
    const char* sha256;
    const char* sha512;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a"
       "81a538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
       "0e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd7"
       "0354ec631238ca3445"},
  };
  // The 56-byte input sits on a padding edge for SHA-256: with the 0x80 byte and the 8-byte length
  // it needs 65 bytes, so the padding spills into a second 64-byte block. SHA-512, with its
  // 128-byte block, still fits it in one.
  for (const auto& c : cases) {
    EXPECT_EQ(tohex(sha256(base::as_bytes(c.input))), c.sha256) << c.input;
    EXPECT_EQ(tohex(sha512(base::as_bytes(c.input))), c.sha512) << c.input;
  }
}

TEST(Sha, IncrementalMatchesOneShotAtEverySplit) {
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq, and some more to pass a block";
  const auto want = sha256(base::as_bytes(msg));
  // The message is 87 bytes, so the splits fall before, on and after the 64-byte block boundary.
  // Both ends are included: split 0 makes the first update empty and split 87 the second, and
  // neither may change the digest.
  for (size_t split = 0; split <= msg.size(); ++split) {
    Sha256 h;
    // The substr temporary dies at the end of this statement, so update has to be done with the
    // bytes by the time it returns.
    h.update(base::as_bytes(msg.substr(0, split)));
    h.update(base::as_bytes(msg.substr(split)));
    EXPECT_EQ(h.finish(), want) << "split at " << split;
  }
  // A million 'a' in uneven pieces (the long FIPS 180 example).
  Sha256 h;
  // 997 is 37 more than a multiple of 64, so each piece starts at a different offset in the hash
  // block from the one before it, which exercises the buffering of partial blocks.
  const std::string piece(997, 'a');
  size_t left = 1'000'000;
  while (left > 0) {
    // 1003 full pieces make 999,991 bytes, so the last round takes only the remaining 9. Without
    // the min, left would wrap below zero and the loop would run on.
    const size_t n = std::min(left, piece.size());
    h.update(base::as_bytes(std::string_view(piece).substr(0, n)));
    left -= n;
  }
  EXPECT_EQ(tohex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The same object hashes "abc" twice. The second digest equals the plain "abc" one only if
// finish() puts the state back to its start and keeps nothing of the first message.
TEST(Sha, FinishStartsOver) {
  Sha256 h;
  h.update(base::as_bytes("abc"));
  (void)h.finish();
  h.update(base::as_bytes("abc"));
  EXPECT_EQ(tohex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The keys lie on both sides of the 64-byte block: those of 20 and 4 bytes are filled up with
  // zeros, while the one of 131 bytes takes the path that hashes the key.
  for (const auto& c : cases) EXPECT_EQ(tohex(hmac_sha256(c.key, base::as_bytes(c.data))), c.mac) << c.data;
}

TEST(Hkdf, Rfc5869Sha256Cases) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {"basic", Bytes(22, 0x0b), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs", range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
       "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info", Bytes(22, 0x0b), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table lists ikm before salt, but the functions take salt first. Both are Bytes, so
    // swapping them would compile and show up only as a wrong digest.
    const auto prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(tohex(prk), c.prk);
    auto okm = hkdf_expand(prk, c.info, c.length);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(tohex(okm->view()), c.okm);
    // The one-call form must agree with extract followed by expand, so it is held to the same
    // expected output as the two steps above.
    auto both = hkdf(c.salt, c.ikm, c.info, c.length);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(tohex(both->view()), c.okm);
  }
}

// HKDF builds its output from 32-byte blocks numbered by a single byte, which caps it at 255 * 32
// = 8160 bytes. The requested length is not part of the hashed input, and that is why shorter
// outputs can be compared with the start of the longest.
TEST(Hkdf, OutputLengthsAndLimits) {
  const Bytes prk(32, 0x42);
  // Every output is a prefix of the longest one.
  auto longest = hkdf_expand(prk, base::as_bytes("info"), 255 * 32);
  ASSERT_TRUE(longest.has_value());
  ASSERT_EQ(longest->size(), 255u * 32);
  // The lengths sit around the 32-byte block edges: 31, 32 and 33, then 64 and 65. Length 0 is a
  // valid request that yields an empty output, not an error.
  for (size_t len : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 1000u}) {
    auto okm = hkdf_expand(prk, base::as_bytes("info"), len);
    ASSERT_TRUE(okm.has_value()) << len;
    EXPECT_EQ(tohex(okm->view()), tohex(longest->view().subspan(0, len))) << len;
  }
  // 8161 bytes would need a 256th block, which the one-byte counter cannot number, so the request
  // is refused rather than cut short.
  auto too_long = hkdf_expand(prk, {}, 255 * 32 + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), CryptoError::bad_length);
  // A pseudorandom key shorter than the 32-byte hash output counts as a bad key, not a bad length,
  // even though the requested output size is fine.
  auto short_prk = hkdf_expand(Bytes(31, 1), {}, 32);
  ASSERT_FALSE(short_prk.has_value());
  EXPECT_EQ(short_prk.error(), CryptoError::bad_key);
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
       "0e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac1"
       "7ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    auto kp = ed25519_from_seed(unhex(c.secret));
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(tohex(kp->public_key), c.public_key);
    // libsodium's secret key is the seed followed by the public key.
    EXPECT_EQ(tohex(kp->secret_key.view()), std::string(c.secret) + c.public_key);
    const Bytes msg = unhex(c.message);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte with the
    // vector. The ECDSA tests below cannot do this and only verify.
    auto sig = ed25519_sign(kp->secret_key, msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(tohex(*sig), c.signature);
    EXPECT_TRUE(ed25519_verify(kp->public_key, msg, *sig).has_value());

    // Any flipped bit in the signature or the message fails.
    for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      auto bad = *sig;
      // The four positions are the first and last byte of each half of the 64-byte signature: 0
      // and 31 in R, 32 and 63 in S. Both halves must matter to the check.
      bad[i] ^= 0x01;
      auto r = ed25519_verify(kp->public_key, msg, bad);
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_EQ(r.error(), CryptoError::bad_signature);
    }
    Bytes other = msg;
    // Appending a byte works for every vector, including the empty message, which has no byte to
    // flip.
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(kp->public_key, other, *sig).has_value());
  }
}

TEST(Ed25519, RefusesWrongSizesAndOtherKeys) {
  EXPECT_EQ(ed25519_from_seed(Bytes(31)).error(), CryptoError::bad_key);
  // The secret key is 64 bytes, seed plus public key, so a bare 32-byte seed is refused here. It
  // has to go through ed25519_from_seed first.
  EXPECT_EQ(ed25519_sign(SecretBytes(Bytes(32)), base::as_bytes("m")).error(), CryptoError::bad_key);
  auto a = ed25519_generate();
  auto b = ed25519_generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->public_key, b->public_key);
  auto sig = ed25519_sign(a->secret_key, base::as_bytes("m"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(ed25519_verify(a->public_key, base::as_bytes("m"), *sig).has_value());
  EXPECT_EQ(ed25519_verify(b->public_key, base::as_bytes("m"), *sig).error(), CryptoError::bad_signature);
  // The error tells which argument was wrong: a 31-byte public key is bad_key, while the 63-byte
  // signature below is bad_signature, the same answer as a signature that does not match.
  EXPECT_EQ(ed25519_verify(ByteView(a->public_key).subspan(1), base::as_bytes("m"), *sig).error(),
            CryptoError::bad_key);
  EXPECT_EQ(ed25519_verify(a->public_key, base::as_bytes("m"), ByteView(*sig).subspan(1)).error(),
            CryptoError::bad_signature);
}

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // The inputs are deliberately raw. The first scalar begins with 0xa5, whose low three bits are
  // not clear, and the second u ends in 0x93, with its top bit set. The outputs match only if
  // x25519 clamps the scalar and ignores that top bit.
  for (const auto& c : cases) {
    auto shared = x25519(unhex(c.scalar), unhex(c.u));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(tohex(shared->view()), c.out);
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto alice = x25519_from_secret(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = x25519_from_secret(unhex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice.has_value() && bob.has_value());
  EXPECT_EQ(tohex(alice->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(tohex(bob->public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's derived public key, so this covers
  // x25519_from_secret and x25519 together. Both orders must reach the same shared secret.
  auto ab = x25519(alice->secret_key.view(), bob->public_key);
  auto ba = x25519(bob->secret_key.view(), alice->public_key);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(tohex(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(tohex(ba->view()), tohex(ab->view()));
}

TEST(X25519, RefusesLowOrderPeerKeys) {
  auto kp = x25519_generate();
  ASSERT_TRUE(kp.has_value());
  // Points of small order: every clamped scalar maps them to the all-zero secret.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* u : low_order) {
    auto r = x25519(kp->secret_key.view(), unhex(u));
    ASSERT_FALSE(r.has_value()) << u;
    EXPECT_EQ(r.error(), CryptoError::low_order_point) << u;
  }
  // Each of these calls has one argument of the wrong size and otherwise valid ones, so bad_key
  // can come only from the size check. A peer key of the wrong length is bad_key too, not
  // low_order_point.
  EXPECT_EQ(x25519(Bytes(31, 1), kp->public_key).error(), CryptoError::bad_key);
  EXPECT_EQ(x25519(kp->secret_key.view(), Bytes(33, 9)).error(), CryptoError::bad_key);
  EXPECT_EQ(x25519_from_secret(Bytes(16)).error(), CryptoError::bad_key);
}

TEST(Aead, Rfc8439Vector) {
  const Bytes key = range_bytes(0x80, 0xa0);
  const Bytes nonce = unhex("070000004041424344454647");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  auto sealed = aead_seal(key, nonce, aad, base::as_bytes(plaintext));
  ASSERT_TRUE(sealed.has_value());
  // The sealed form is the ciphertext followed by the 16-byte tag, with no nonce in it: 114 bytes
  // of plaintext become 130. The last piece of the expected string is the tag.
  EXPECT_EQ(tohex(*sealed), want);
  auto opened = aead_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(base::as_text(*opened), plaintext);

  // Sealing into the caller's buffer, in place over the plaintext, gives the same bytes; a buffer
  // of any other length is refused.
  Bytes buffer(plaintext.size() + kAeadTagSize);
  std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
  // The input view is the first 114 bytes of the same buffer that receives the output, and the 16
  // bytes after them are room for the tag.
  ASSERT_TRUE(aead_seal_into(key, nonce, aad, ByteView(buffer).first(plaintext.size()), buffer));
  EXPECT_EQ(tohex(buffer), want);
  Bytes short_buffer(plaintext.size() + kAeadTagSize - 1);
  EXPECT_EQ(aead_seal_into(key, nonce, aad, base::as_bytes(plaintext), short_buffer).error(), CryptoError::bad_length);

  // Opening in place gives the plaintext back; a changed tag or a buffer of another length is
  // refused, and a refused open leaves no plaintext behind.
  ASSERT_TRUE(aead_open_into(key, nonce, aad, buffer, std::span<uint8_t>(buffer).first(plaintext.size())));
  EXPECT_EQ(base::as_text(ByteView(buffer).first(plaintext.size())), plaintext);
  Bytes tampered = *sealed;
  // The tag is at the end, so this changes only the tag and leaves the ciphertext whole. The work
  // is done on a copy because the failed open overwrites its buffer, and sealed is needed again
  // below.
  tampered.back() ^= 1;
  EXPECT_EQ(aead_open_into(key, nonce, aad, tampered, std::span<uint8_t>(tampered).first(plaintext.size())).error(),
            CryptoError::decrypt_failed);
  EXPECT_TRUE(std::all_of(tampered.begin(), tampered.begin() + std::ptrdiff_t(plaintext.size()), [](uint8_t b) { return b == 0; }));
  // The output must be exactly the sealed size less the tag. Here the whole 130-byte buffer is
  // offered where 114 bytes are due, so a larger buffer is refused as well as a smaller one.
  EXPECT_EQ(aead_open_into(key, nonce, aad, *sealed, std::span<uint8_t>(buffer)).error(), CryptoError::bad_length);
}

TEST(Aead, TamperingFails) {
  const Bytes key(32, 7), nonce(12, 1), aad{'h', 'd', 'r'};
  const Bytes plaintext(100, 0x5a);
  const Bytes sealed = aead_seal(key, nonce, aad, plaintext).value();
  // A flipped bit anywhere in ciphertext or tag, a changed AAD, nonce or key, or truncation.
  for (size_t i : {size_t{0}, size_t{50}, size_t{99}, size_t{100}, size_t{115}}) {
    Bytes bad = sealed;
    bad[i] ^= 0x80;
    auto r = aead_open(key, nonce, aad, bad);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error(), CryptoError::decrypt_failed);
  }
  EXPECT_EQ(aead_open(key, nonce, Bytes{'h', 'd', 'R'}, sealed).error(), CryptoError::decrypt_failed);
  EXPECT_EQ(aead_open(key, Bytes(12, 2), aad, sealed).error(), CryptoError::decrypt_failed);
  EXPECT_EQ(aead_open(Bytes(32, 8), nonce, aad, sealed).error(), CryptoError::decrypt_failed);
  // Cut to 115 bytes, the input is still long enough to hold a tag, so it reaches authentication
  // and fails there. The 15 bytes below cannot hold a tag and are refused as bad_length.
  EXPECT_EQ(aead_open(key, nonce, aad, ByteView(sealed).subspan(0, sealed.size() - 1)).error(),
            CryptoError::decrypt_failed);
  EXPECT_EQ(aead_open(key, nonce, aad, ByteView(sealed).subspan(0, 15)).error(), CryptoError::bad_length);
}

TEST(Aead, EmptyPlaintextAndBadSizes) {
  const Bytes key(32, 7), nonce(12, 1);
  auto sealed = aead_seal(key, nonce, {}, {});
  ASSERT_TRUE(sealed.has_value());
  // An empty plaintext still gets a tag, so the sealed form is never empty and the key and nonce
  // are still authenticated when it is opened.
  EXPECT_EQ(sealed->size(), kAeadTagSize);
  auto opened = aead_open(key, nonce, {}, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  EXPECT_EQ(aead_seal(Bytes(31), nonce, {}, {}).error(), CryptoError::bad_key);
  // The nonce must be exactly 12 bytes. 8 and 24 are the nonce sizes of other ChaCha20-Poly1305
  // variants in libsodium.
  EXPECT_EQ(aead_seal(key, Bytes(8), {}, {}).error(), CryptoError::bad_length);
  EXPECT_EQ(aead_open(key, Bytes(24), {}, *sealed).error(), CryptoError::bad_length);
}

// ECDSA P-256 signatures made by the openssl command line program, an outside signer.
class EcdsaP256 : public ::testing::Test {
 protected:
  // The two members differ in kind: pem is the path of the private key file, which openssl reads
  // when signing, while spki holds the DER bytes of the public key themselves.
  struct Key {
    std::string pem;
    Bytes spki;
  };

  // Creates the private key first, then has openssl derive the public half from that file. run()
  // throws when a command fails, so no half-made key is returned. Give each key in a test its own
  // name: the files share dir_, and a repeated name would overwrite the file an earlier Key still
  // signs with.
  Key make_key(const std::string& name, const std::string& curve = "prime256v1") {
    Key k;
    k.pem = dir_.file(name + ".pem");
    crypto_test::run("openssl ecparam -name " + curve + " -genkey -noout -out " + k.pem + " 2>/dev/null");
    const std::string der = dir_.file(name + ".spki");
    crypto_test::run("openssl ec -in " + k.pem + " -pubout -outform DER -out " + der + " 2>/dev/null");
    k.spki = crypto_test::read_file(der);
    return k;
  }

  // openssl hashes the message itself, so the raw message is written out, not a digest. The result
  // is a DER signature. Each call reuses the same two file names, so the signature is read back
  // before returning.
  Bytes sign(const Key& k, ByteView message) {
    const std::string msg = dir_.file("msg"), sig = dir_.file("sig");
    crypto_test::write_file(msg, message);
    crypto_test::run("openssl dgst -sha256 -sign " + k.pem + " -out " + sig + " " + msg);
    return crypto_test::read_file(sig);
  }

  // GoogleTest builds a new fixture for each test, so every test gets its own directory and names
  // such as "a" can be used again in the next one.
  crypto_test::TempDir dir_;
};

TEST_F(EcdsaP256, VerifiesOpensslSignatures) {
  const Key key = make_key("a");
  // A P-256 public key in this form is a 26-byte header and a 65-byte uncompressed point, 0x04
  // then X and Y. The fixed offsets used to damage keys in RefusesKeysThatAreNotP256 rely on this
  // layout.
  ASSERT_EQ(key.spki.size(), 91u);
  for (const std::string& msg : {std::string(), std::string("enrolled key"), std::string(5000, 'x')}) {
    const Bytes sig = sign(key, base::as_bytes(msg));
    EXPECT_TRUE(ecdsa_p256_verify(key.spki, base::as_bytes(msg), sig).has_value()) << msg.size();
  }
}

TEST_F(EcdsaP256, RefusesTamperingAndWrongKeys) {
  const Key key = make_key("a");
  const Key other = make_key("b");
  const std::string msg = "a message from the phone";
  const Bytes sig = sign(key, base::as_bytes(msg));
  ASSERT_TRUE(ecdsa_p256_verify(key.spki, base::as_bytes(msg), sig).has_value());

  // A flipped byte anywhere in the signature (DER framing or the integers) fails.
  for (size_t i = 0; i < sig.size(); ++i) {
    Bytes bad = sig;
    bad[i] ^= 0x01;
    auto r = ecdsa_p256_verify(key.spki, base::as_bytes(msg), bad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error(), CryptoError::bad_signature);
  }
  std::string other_msg = msg;
  other_msg[0] ^= 1;
  EXPECT_EQ(ecdsa_p256_verify(key.spki, base::as_bytes(other_msg), sig).error(), CryptoError::bad_signature);
  // The other key is a valid P-256 key, so the refusal is bad_signature and not bad_key.
  EXPECT_EQ(ecdsa_p256_verify(other.spki, base::as_bytes(msg), sig).error(), CryptoError::bad_signature);
  EXPECT_EQ(ecdsa_p256_verify(key.spki, base::as_bytes(msg), {}).error(), CryptoError::bad_signature);
  EXPECT_EQ(ecdsa_p256_verify(key.spki, base::as_bytes(msg), ByteView(sig).subspan(0, sig.size() - 1)).error(),
            CryptoError::bad_signature);
}

// The same (r, s) in encodings other than DER's one: long-form lengths, padded integers,
// trailing bytes. Accepting them would let anyone change a signature's bytes without the key.
TEST_F(EcdsaP256, RefusesNonDerEncodingsOfAValidSignature) {
  const Key key = make_key("a");
  const std::string msg = "m";
  const Bytes sig = sign(key, base::as_bytes(msg));
  ASSERT_TRUE(ecdsa_p256_verify(key.spki, base::as_bytes(msg), sig).has_value());
  ASSERT_EQ(sig[0], 0x30);
  // A length byte below 0x80 is the short form, so the content starts at index 2. The fixed
  // indexes below depend on it.
  ASSERT_LT(sig[1], 0x80);
  // Split the SEQUENCE into its two INTEGERs.
  const size_t r_len = sig[3];
  const Bytes r(sig.begin() + 4, sig.begin() + 4 + static_cast<long>(r_len));
  const size_t s_off = 4 + r_len;
  const Bytes s(sig.begin() + static_cast<long>(s_off) + 2, sig.end());
  // Builds one INTEGER. The length is counted after padding, so a padded value is still well
  // formed and breaks only DER's rule of the shortest encoding. The long form puts 0x81 before a
  // length that would fit in one byte: 02 81 20 instead of 02 20.
  auto integer = [](const Bytes& v, bool long_form, bool pad) {
    Bytes body = v;
    if (pad) body.insert(body.begin(), 0x00);
    Bytes out{0x02};
    if (long_form) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto sequence = [](const Bytes& content, bool long_form) {
    Bytes out{0x30};
    if (long_form) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // With all the flags off, the helpers must rebuild the original signature exactly. Otherwise the
  // cases below could be refused for a mistake in the building and prove nothing.
  ASSERT_EQ(tohex(sequence(concat(integer(r, false, false), integer(s, false, false)), false)), tohex(sig));

  Bytes trailing = sig;
  trailing.push_back(0x00);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"long-form sequence length", sequence(concat(integer(r, false, false), integer(s, false, false)), true)},
      {"long-form integer length", sequence(concat(integer(r, true, false), integer(s, false, false)), false)},
      {"padded r", sequence(concat(integer(r, false, true), integer(s, false, false)), false)},
      {"padded s", sequence(concat(integer(r, false, false), integer(s, false, true)), false)},
      {"trailing byte", trailing},
      {"negative s", sequence(concat(integer(r, false, false), [&] {
                                Bytes neg = integer(s, false, false);
                                // Index 2 is the first value byte, after tag and length. DER keeps
                                // its top bit clear for a positive number, so setting it always
                                // changes the value and makes it negative.
                                neg[2] |= 0x80;
                                return neg;
                              }()),
                              false)},
      {"empty r", sequence(concat(Bytes{0x02, 0x00}, integer(s, false, false)), false)},
  };
  for (const auto& [name, bad] : cases) {
    auto res = ecdsa_p256_verify(key.spki, base::as_bytes(msg), bad);
    ASSERT_FALSE(res.has_value()) << name;
    EXPECT_EQ(res.error(), CryptoError::bad_signature) << name;
  }
}

TEST_F(EcdsaP256, RefusesKeysThatAreNotP256) {
  const Key key = make_key("a");
  const std::string msg = "m";
  const Bytes sig = sign(key, base::as_bytes(msg));

  // A damaged point, a damaged algorithm identifier, a truncated key, and keys on other curves.
  Bytes bad_point = key.spki;
  // Byte 90 is the last byte of Y. With X unchanged, the altered pair is in practice no longer a
  // point on the curve.
  bad_point[90] ^= 0x01;
  Bytes bad_oid = key.spki;
  bad_oid[10] ^= 0x01;
  // The same key with a BIT STRING that claims unused bits: not the DER form.
  Bytes unused_bits = key.spki;
  // Byte 25 is the BIT STRING's count of unused bits, normally 0, just before the point.
  unused_bits[25] = 0x07;
  Bytes compressed_tag = key.spki;
  // Byte 26 is the point's format byte. 0x02 announces a compressed point, which has X alone, yet
  // both coordinates still follow.
  compressed_tag[26] = 0x02;
  const Key p384 = make_key("c", "secp384r1");
  // secp256k1 also has 32-byte coordinates, so the size of the point does not set it apart from
  // P-256; the curve identifier has to be checked.
  const Key k256 = make_key("d", "secp256k1");
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"damaged point", bad_point},
      {"damaged algorithm", bad_oid},
      {"unused bits", unused_bits},
      {"not uncompressed", compressed_tag},
      {"truncated", Bytes(key.spki.begin(), key.spki.end() - 1)},
      {"P-384", p384.spki},
      {"secp256k1", k256.spki},
      {"empty", {}},
  };
  for (const auto& [name, spki] : cases) {
    auto r = ecdsa_p256_verify(spki, base::as_bytes(msg), sig);
    ASSERT_FALSE(r.has_value()) << name;
    // Either error will do here, since the signature does not belong to these altered or foreign
    // keys. The exact code is required only from ecdsa_p256_check_key below.
    EXPECT_TRUE(r.error() == CryptoError::bad_key || r.error() == CryptoError::bad_signature) << name;
    // Without a signature to fail, the key check alone refuses every one of them.
    auto checked = ecdsa_p256_check_key(spki);
    ASSERT_FALSE(checked.has_value()) << name;
    EXPECT_EQ(checked.error(), CryptoError::bad_key) << name;
  }
  // The undamaged key must pass, which shows that the refusals above come from the damage and not
  // from a check that refuses everything.
  EXPECT_TRUE(ecdsa_p256_check_key(key.spki).has_value());
  // The point in this key is unchanged, so the signature would match if the unused-bits count were
  // ignored. That is why bad_key is demanded here and not either error.
  EXPECT_EQ(ecdsa_p256_verify(unused_bits, base::as_bytes(msg), sig).error(), CryptoError::bad_key);
}

}  // namespace
}  // namespace crypto
