// Secret tree derivation and sender-data keys against the vectors of cipher suite 3.
#include "vectors.hpp"

#include <mls/secret_tree.hpp>

#include <gtest/gtest.h>

namespace {

using mls_test::hex;
using mls_test::to_hex;

TEST(MlsSecretTree, Vectors) {
  bool ran = false;
  for (const auto& v : mls_test::load_vectors("secret-tree.json")) {
    if (v["cipher_suite"] != 3) continue;
    ran = true;
    const auto& sd = v["sender_data"];
    // These keys depend on the epoch's sender data secret and the message's ciphertext, not on the
    // tree.
    auto k = mls::sender_data_key_nonce(hex(sd["sender_data_secret"]), hex(sd["ciphertext"]));
    ASSERT_TRUE(k);
    EXPECT_EQ(to_hex(k->key.view()), sd["key"].get<std::string>());
    EXPECT_EQ(to_hex(k->nonce.view()), sd["nonce"].get<std::string>());

    const auto& leaves = v["leaves"];
    mls::SecretTree tree(hex(v["encryption_secret"]), static_cast<uint32_t>(leaves.size()));
    // The default window limits apply, so a listed generation must lie within reach of the one
    // before it.
    mls::RatchetConfig config;
    for (uint32_t i = 0; i < leaves.size(); ++i) {
      for (const auto& g : leaves[i]) {
        uint32_t gen = g["generation"];
        // Each leaf has two independent ratchets, so the same generation is valid once in each and
        // must give different keys.
        for (auto [type, key, nonce] : {std::tuple{mls::RatchetType::handshake, "handshake_key", "handshake_nonce"},
                                        std::tuple{mls::RatchetType::application, "application_key",
                                                   "application_nonce"}}) {
          auto r = tree.ratchet(i, type);
          ASSERT_TRUE(r);
          // prepare derives the key of this generation and commit then records its use. The
          // ratchet is kept across the listed generations, so later ones are reached by moving
          // forward from the earlier ones, as a receiver would.
          auto p = (*r)->prepare(gen, config);
          ASSERT_TRUE(p) << "leaf " << i << " generation " << gen;
          EXPECT_EQ(to_hex(p->key.key.view()), g[key].get<std::string>());
          EXPECT_EQ(to_hex(p->key.nonce.view()), g[nonce].get<std::string>());
          (*r)->commit(std::move(*p), config);
        }
      }
    }
  }
  EXPECT_TRUE(ran);
}

TEST(MlsSecretTree, LeafOutsideTheTreeIsRefused) {
  // Four leaves have indices 0 to 3, so 4 is the first one refused.
  mls::SecretTree tree(mls::Bytes(32, 7), 4);
  EXPECT_TRUE(tree.ratchet(3, mls::RatchetType::application));
  EXPECT_FALSE(tree.ratchet(4, mls::RatchetType::application));
}

}  // namespace
