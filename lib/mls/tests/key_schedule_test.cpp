// The epoch key schedule and the transcript hashes against the vectors of cipher suite 3.
#include "vectors.hpp"

#include <mls/key_schedule.hpp>

#include <gtest/gtest.h>

namespace {

using mls_test::hex;
using mls_test::to_hex;

// Recomputes the key schedule and transcript hashes from stored inputs and compares each result
// with the stored hex. The key schedule test walks a chain of epochs in which the init secret
// derived in one feeds the next, so the epochs must run in file order. The transcript test treats
// each entry alone, going from a signed commit to the confirmed hash, its tag and the interim
// hash. Entries for other cipher suites are skipped.
TEST(MlsKeySchedule, Vectors) {
  // Set once an entry of suite 3 is found. Without it, a file with no such entry would pass with
  // nothing checked.
  bool ran = false;
  for (const auto& v : mls_test::load_vectors("key-schedule.json")) {
    if (v["cipher_suite"] != 3) continue;
    ran = true;
    auto group_id = hex(v["group_id"]);
    mls::SecretBytes init(mls::ByteView(hex(v["initial_init_secret"])));
    // Epochs are numbered by their place in the list, from 0; the number goes into the group
    // context.
    uint64_t epoch = 0;
    for (const auto& e : v["epochs"]) {
      mls::GroupContext gc;
      gc.cipher_suite = 3;
      gc.group_id = group_id;
      gc.epoch = epoch;
      gc.tree_hash = hex(e["tree_hash"]);
      gc.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
      auto gc_bytes = mls::encode_to_bytes(gc);
      ASSERT_TRUE(gc_bytes);
      // The encoded context is an input to the derivation, so a mismatch stops the test here
      // instead of showing up as a row of wrong secrets.
      ASSERT_EQ(to_hex(*gc_bytes), e["group_context"].get<std::string>()) << "epoch " << epoch;

      auto s = mls::derive_epoch_secrets(init.view(), hex(e["commit_secret"]), hex(e["psk_secret"]), *gc_bytes);
      ASSERT_TRUE(s);
      EXPECT_EQ(to_hex(s->joiner_secret.view()), e["joiner_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->welcome_secret.view()), e["welcome_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->init_secret.view()), e["init_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->sender_data_secret.view()), e["sender_data_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->encryption_secret.view()), e["encryption_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->exporter_secret.view()), e["exporter_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->epoch_authenticator.view()), e["epoch_authenticator"].get<std::string>());
      EXPECT_EQ(to_hex(s->external_secret.view()), e["external_secret"].get<std::string>());
      EXPECT_EQ(to_hex(s->confirmation_key.view()), e["confirmation_key"].get<std::string>());
      EXPECT_EQ(to_hex(s->membership_key.view()), e["membership_key"].get<std::string>());
      EXPECT_EQ(to_hex(s->resumption_psk.view()), e["resumption_psk"].get<std::string>());

      // A joining member gets the joiner secret from the Welcome and knows neither the commit
      // secret nor the previous init secret. This shorter path must reach the same welcome secret
      // as the full derivation.
      auto ws = mls::derive_welcome_secret(s->joiner_secret.view(), hex(e["psk_secret"]));
      ASSERT_TRUE(ws);
      EXPECT_EQ(to_hex(ws->view()), e["welcome_secret"].get<std::string>());

      // The external secret serves as the seed of an HPKE key pair, of which the public half is
      // compared.
      auto ext = mls::hpke::derive_key_pair(s->external_secret.view());
      ASSERT_TRUE(ext);
      EXPECT_EQ(to_hex(ext->public_key), e["external_pub"].get<std::string>());

      const auto& ex = e["exporter"];
      auto exported = mls::mls_exporter(s->exporter_secret.view(), ex["label"].get<std::string>(), hex(ex["context"]),
                                        ex["length"].get<size_t>());
      ASSERT_TRUE(exported);
      EXPECT_EQ(to_hex(exported->view()), ex["secret"].get<std::string>());

      // Moved only after its own comparison above; the next epoch starts from it.
      init = std::move(s->init_secret);
      ++epoch;
    }
  }
  EXPECT_TRUE(ran);
}

TEST(MlsTranscriptHashes, Vectors) {
  bool ran = false;
  for (const auto& v : mls_test::load_vectors("transcript-hashes.json")) {
    if (v["cipher_suite"] != 3) continue;
    ran = true;
    auto ac = mls::decode_from_bytes<mls::AuthenticatedContent>(hex(v["authenticated_content"]));
    ASSERT_TRUE(ac);
    // Only commits enter the transcript, and only they carry the confirmation tag used below.
    ASSERT_EQ(ac->content.content_type(), mls::ContentType::commit);
    // The confirmed hash covers the content and signature but not the tag, since the tag is a MAC
    // over this very hash.
    auto confirmed = mls::next_confirmed_transcript_hash(hex(v["interim_transcript_hash_before"]), ac->wire_format,
                                                         ac->content, ac->auth.signature);
    EXPECT_EQ(to_hex(confirmed), v["confirmed_transcript_hash_after"].get<std::string>());
    EXPECT_TRUE(mls::verify_mac(hex(v["confirmation_key"]), confirmed, ac->auth.confirmation_tag));
    // The interim hash then takes in the tag and is what the next commit's confirmed hash would
    // start from.
    auto interim = mls::next_interim_transcript_hash(confirmed, ac->auth.confirmation_tag);
    EXPECT_EQ(to_hex(interim), v["interim_transcript_hash_after"].get<std::string>());
  }
  EXPECT_TRUE(ran);
}

}  // namespace
