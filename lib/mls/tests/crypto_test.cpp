// Labelled derivation, signatures, public-key encryption and hash references against the
// crypto-basics vectors of cipher suite 3.
#include "vectors.hpp"

#include <mls/crypto.hpp>

#include <gtest/gtest.h>

namespace {

using mls_test::hex;
using mls_test::to_hex;

// Returns copies of the entries for cipher suite 3. When none match the result is an empty array
// and not an error, so the caller has to check for that before looping.
nlohmann::json suite3(const char* file) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : mls_test::load_vectors(file))
    if (v["cipher_suite"] == 3) out.push_back(v);
  return out;
}

// Derivations and hashes have one right answer and are compared with the vector's output.
// Encryption uses a fresh ephemeral key each time, so its output cannot be compared and is
// decrypted again instead.
TEST(MlsCrypto, CryptoBasicsVectors) {
  auto vectors = suite3("crypto-basics.json");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const auto& rh = v["ref_hash"];
    EXPECT_EQ(to_hex(mls::ref_hash(rh["label"].get<std::string>(), hex(rh["value"]))), rh["out"].get<std::string>());

    const auto& ewl = v["expand_with_label"];
    auto e = mls::expand_with_label(hex(ewl["secret"]), ewl["label"].get<std::string>(), hex(ewl["context"]),
                                    ewl["length"].get<uint16_t>());
    ASSERT_TRUE(e);
    EXPECT_EQ(to_hex(e->view()), ewl["out"].get<std::string>());

    const auto& ds = v["derive_secret"];
    auto d = mls::derive_secret(hex(ds["secret"]), ds["label"].get<std::string>());
    ASSERT_TRUE(d);
    EXPECT_EQ(to_hex(d->view()), ds["out"].get<std::string>());

    const auto& dts = v["derive_tree_secret"];
    auto t = mls::derive_tree_secret(hex(dts["secret"]), dts["label"].get<std::string>(),
                                     dts["generation"].get<uint32_t>(), dts["length"].get<uint16_t>());
    ASSERT_TRUE(t);
    EXPECT_EQ(to_hex(t->view()), dts["out"].get<std::string>());

    const auto& swl = v["sign_with_label"];
    std::string label = swl["label"];
    auto content = hex(swl["content"]);
    // The published signature is checked with the published key first, so this does not depend on
    // the library's own signing.
    EXPECT_TRUE(mls::verify_with_label(hex(swl["pub"]), label, content, hex(swl["signature"])));
    // The vector's private key is a seed; comparing the public half derived from it shows that the
    // right key pair is used for the signing below.
    auto key = mls::signature_key_from_seed(hex(swl["priv"]));
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(key->public_key), swl["pub"].get<std::string>());
    auto sig = mls::sign_with_label(*key, label, content);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(mls::verify_with_label(key->public_key, label, content, *sig));
    EXPECT_FALSE(mls::verify_with_label(key->public_key, label + "x", content, *sig)) << "label is signed";

    const auto& enc = v["encrypt_with_label"];
    std::string elabel = enc["label"];
    auto ctx = hex(enc["context"]);
    auto pt = mls::decrypt_with_label(hex(enc["priv"]), elabel, ctx, hex(enc["kem_output"]), hex(enc["ciphertext"]));
    ASSERT_TRUE(pt);
    EXPECT_EQ(to_hex(pt->view()), enc["plaintext"].get<std::string>());
    auto ct = mls::encrypt_with_label(hex(enc["pub"]), elabel, ctx, hex(enc["plaintext"]));
    ASSERT_TRUE(ct);
    auto again = mls::decrypt_with_label(hex(enc["priv"]), elabel, ctx, ct->kem_output, ct->ciphertext);
    ASSERT_TRUE(again);
    EXPECT_EQ(to_hex(again->view()), enc["plaintext"].get<std::string>());
    // Key, label and ciphertext are those of the call that just succeeded; one added byte of
    // context is the only difference, so it alone causes the refusal.
    auto other_ctx = ctx;
    other_ctx.push_back(0);
    EXPECT_FALSE(mls::decrypt_with_label(hex(enc["priv"]), elabel, other_ctx, ct->kem_output, ct->ciphertext))
        << "context is bound";
  }
}

// Besides the error kind, the message has to contain 0x0003, the suite that is accepted, so
// rewording the message must keep that text.
TEST(MlsCrypto, OnlySuiteThreeIsAccepted) {
  EXPECT_TRUE(mls::check_cipher_suite(3));
  for (uint16_t s : {0, 1, 2, 4, 5, 6, 7, 0x0a0a}) {
    auto r = mls::check_cipher_suite(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, mls::ErrorKind::unsupported_cipher_suite);
    EXPECT_NE(r.error().message().find("0x0003"), std::string::npos) << r.error().message();
  }
}

// The input is three arbitrary bytes and no real key package: the reference is a hash over the
// encoded bytes as given, without decoding them.
TEST(MlsCrypto, KeyPackageRefIsTheLabelledHash) {
  mls::Bytes kp{1, 2, 3};
  EXPECT_EQ(mls::make_key_package_ref(kp), mls::ref_hash("MLS 1.0 KeyPackage Reference", kp));
  EXPECT_EQ(mls::make_key_package_ref(kp).size(), 32u);
}

}  // namespace
