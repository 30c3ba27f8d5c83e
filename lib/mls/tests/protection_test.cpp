// PrivateMessage and PublicMessage protection against the message-protection vectors, and the
// receive windows: generations behind and ahead, keys used twice, past epochs.
#include "vectors.hpp"

#include <mls/framing.hpp>

#include <crypto/crypto.hpp>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace {

using mls_test::hex;
using mls_test::to_hex;

// Key material for a two-leaf group, as plain bytes. It holds no ratchet state itself: keys()
// turns it into live EpochKeys whose ratchets start at generation 0, which lets a test build as
// many independent senders and receivers of the same epoch as it needs.
struct Fixture {
  mls::Bytes group_id;
  uint64_t epoch = 0;
  mls::Bytes gc_bytes;
  mls::Bytes encryption_secret;
  mls::Bytes sender_data_secret;
  mls::Bytes membership_key;
  mls::Bytes sig_pub;
  mls::SignatureKey sig;

  mls::EpochKeys keys() const {
    mls::EpochKeys k;
    k.group_id = group_id;
    k.epoch = epoch;
    k.encoded_group_context = gc_bytes;
    k.sender_data_secret = mls::SecretBytes(mls::ByteView(sender_data_secret));
    // Two leaves, to match framed(), which sends from leaf 1.
    k.secret_tree = mls::SecretTree(encryption_secret, 2);
    // One entry per leaf. Both leaves share a key here, so a message from leaf 1 is checked
    // against sig_pub.
    k.signature_keys = {sig_pub, sig_pub};
    return k;
  }
};

// Builds the fixture from a vector. The encoded group context is not in the vector as bytes, so it
// is rebuilt here from its fields; a wrong or missing field would show up later as signature
// failures, since the context is part of what is signed.
Fixture from_vector(const nlohmann::json& v) {
  Fixture s;
  s.group_id = hex(v["group_id"]);
  s.epoch = v["epoch"];
  mls::GroupContext gc;
  gc.group_id = s.group_id;
  gc.epoch = s.epoch;
  gc.tree_hash = hex(v["tree_hash"]);
  gc.confirmed_transcript_hash = hex(v["confirmed_transcript_hash"]);
  s.gc_bytes = *mls::encode_to_bytes(gc);
  s.encryption_secret = hex(v["encryption_secret"]);
  s.sender_data_secret = hex(v["sender_data_secret"]);
  s.membership_key = hex(v["membership_key"]);
  s.sig_pub = hex(v["signature_pub"]);
  s.sig = *mls::signature_key_from_seed(hex(v["signature_priv"]));
  return s;
}

// Content sent by the member at leaf 1 in the fixture's group and epoch. The authenticated data
// stays empty unless the caller sets it before signing.
mls::FramedContent framed(const Fixture& s, mls::Content c) {
  mls::FramedContent f;
  f.group_id = s.group_id;
  f.epoch = s.epoch;
  f.sender = {mls::SenderType::member, 1};
  f.content = std::move(c);
  return f;
}

// For each content type the vector's own messages are opened first, then messages made here are
// opened again. The first half shows agreement with other implementations, the second that both
// directions agree with each other.
TEST(MlsProtection, MessageProtectionVectors) {
  // Set once a suite 3 vector is seen, so that a vector file without any cannot pass by skipping
  // everything.
  bool ran = false;
  for (const auto& v : mls_test::load_vectors("message-protection.json")) {
    if (v["cipher_suite"] != 3) continue;
    ran = true;
    Fixture s = from_vector(v);
    // The public key derived from the seed must be the published one, or the signatures made below
    // would not verify under sig_pub.
    ASSERT_EQ(to_hex(s.sig.public_key), v["signature_pub"].get<std::string>());
    mls::RatchetConfig config;

    auto proposal = *mls::decode_from_bytes<mls::Proposal>(hex(v["proposal"]));
    auto commit = *mls::decode_from_bytes<mls::Commit>(hex(v["commit"]));
    // A null pub marks application data, which has no PublicMessage form.
    struct Item {
      const char* name;
      mls::Content raw;
      const char* pub;
      const char* priv;
    } items[] = {
        {"proposal", proposal, "proposal_pub", "proposal_priv"},
        {"commit", commit, "commit_pub", "commit_priv"},
        {"application", mls::ApplicationData{hex(v["application"])}, nullptr, "application_priv"},
    };
    for (auto& item : items) {
      SCOPED_TRACE(item.name);
      // The confirmation tag is taken from the vector's message, because nothing here computes
      // one. Only a commit carries a tag; for the other two types it stays empty.
      mls::Bytes tag;
      if (item.pub) {
        auto m = mls::decode_from_bytes<mls::MlsMessage>(hex(v[item.pub]));
        ASSERT_TRUE(m);
        const auto& pm = std::get<mls::PublicMessage>(m->body);
        auto ac = mls::verify_public(pm, s.membership_key, s.gc_bytes, s.sig_pub);
        ASSERT_TRUE(ac) << ac.error().message();
        EXPECT_EQ(ac->content.content, item.raw);
        tag = pm.auth.confirmation_tag;
        auto ours = mls::protect_public(s.sig, s.membership_key, s.gc_bytes, framed(s, item.raw), tag);
        ASSERT_TRUE(ours);
        EXPECT_TRUE(mls::verify_public(*ours, s.membership_key, s.gc_bytes, s.sig_pub));
        // Only the membership tag is changed, so the signature still verifies and the refusal has
        // to come from the tag check.
        auto tampered = *ours;
        tampered.membership_tag[0] ^= 1;
        EXPECT_FALSE(mls::verify_public(tampered, s.membership_key, s.gc_bytes, s.sig_pub));
      } else {
        // Application data must not travel unencrypted, so protection itself fails and no message
        // is produced.
        EXPECT_FALSE(mls::protect_public(s.sig, s.membership_key, s.gc_bytes, framed(s, item.raw)));
      }

      auto m = mls::decode_from_bytes<mls::MlsMessage>(hex(v[item.priv]));
      ASSERT_TRUE(m);
      // A new receiver for each item: opening a message uses up its generation, and the proposal
      // and the commit both draw on the handshake ratchet of leaf 1.
      auto receiver = s.keys();
      auto ac = mls::unprotect_private(receiver, std::get<mls::PrivateMessage>(m->body), config);
      ASSERT_TRUE(ac) << ac.error().message();
      EXPECT_EQ(ac->content.content, item.raw);
      EXPECT_EQ(ac->content.sender.leaf_index, 1u);
      if (tag.empty()) tag = ac->auth.confirmation_tag;

      auto sender = s.keys();
      auto content = framed(s, item.raw);
      mls::FramedContentAuthData auth;
      // The wire format is part of the signed bytes, so this signature has to be made for
      // private_message; one made for a PublicMessage would be refused by unprotect_private.
      auth.signature = *mls::sign_framed_content(s.sig, mls::WireFormat::private_message, content, s.gc_bytes);
      auth.confirmation_tag = tag;
      // The guard is left unset because this round trip does not compare ciphertexts. The padding
      // has to be stripped again for the content and auth comparisons below to hold.
      auto pm = mls::protect_private(sender, content, auth, mls::ProtectOptions{.padding = 7, .reuse_guard = std::nullopt});
      ASSERT_TRUE(pm) << pm.error().message();
      // The first receiver has already used a generation for the vector's message, while our
      // sender starts at 0, so reusing it could fail as stale.
      auto receiver2 = s.keys();
      auto back = mls::unprotect_private(receiver2, *pm, config);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->content, content);
      EXPECT_EQ(back->auth, auth);

      // Sealed in place into the encoded message: the bytes of encoding the PrivateMessage.
      const mls::ProtectOptions fixed{.padding = 7, .reuse_guard = std::array<uint8_t, 4>{1, 2, 3, 4}};
      // Two senders at the same generation, so that both calls use the same key and nonce. With
      // the reuse guard also fixed, the outputs can be compared byte for byte; one shared sender
      // would have moved to its next generation for the second call.
      auto sender_a = s.keys();
      auto sender_b = s.keys();
      auto structured = mls::protect_private(sender_a, content, auth, fixed);
      auto encoded = mls::protect_private_encoded(sender_b, content, auth, fixed);
      ASSERT_TRUE(structured && encoded);
      EXPECT_EQ(*encoded, *mls::encode_to_bytes(mls::MlsMessage{mls::kProtocolVersionMls10, *structured}));
    }
  }
  EXPECT_TRUE(ran);
}

// A two-member group where leaf 1 sends application messages to leaf 0.
class Window : public ::testing::Test {
 protected:
  // The receiver is made last because keys() copies the fields set above it. The group context
  // keeps empty hashes, which is enough here since signer and verifier use the same bytes.
  Window() {
    s.group_id = mls::Bytes(16, 0xab);
    s.epoch = 5;
    mls::GroupContext gc;
    gc.group_id = s.group_id;
    gc.epoch = s.epoch;
    s.gc_bytes = *mls::encode_to_bytes(gc);
    s.encryption_secret = mls::Bytes(32, 1);
    s.sender_data_secret = mls::Bytes(32, 2);
    s.sig = *mls::generate_signature_key();
    s.sig_pub = s.sig.public_key;
    receiver = s.keys();
  }

  // An application message at the given generation of leaf 1's ratchet.
  mls::PrivateMessage at(uint32_t generation, const char* body = "hello") {
    // Each call starts its own sender from generation 0, so messages can be made in whatever order
    // a test wants, even the same generation twice, without touching the receiver.
    auto sender = s.keys();
    auto* r = *sender.secret_tree.ratchet(1, mls::RatchetType::application);
    // Keys drawn here are thrown away to move the ratchet on. For at(3), generations 0, 1 and 2
    // are dropped and protect_private then takes 3. The pointer refers to the ratchet inside
    // sender, so the advance is seen by that call.
    for (uint32_t i = 0; i < generation; ++i) EXPECT_TRUE(r->next());
    auto content = framed(s, mls::ApplicationData{mls::Bytes(body, body + strlen(body))});
    content.authenticated_data = {9, 9};
    mls::FramedContentAuthData auth;
    auth.signature = *mls::sign_framed_content(s.sig, mls::WireFormat::private_message, content, s.gc_bytes);
    return *mls::protect_private(sender, content, auth);
  }

  // Returns no value on success and the error kind otherwise. It works on the shared receiver, so
  // accepted messages move its window and the order of calls within a test matters.
  std::optional<mls::ErrorKind> open(const mls::PrivateMessage& m) {
    auto r = mls::unprotect_private(receiver, m, config);
    if (r) return std::nullopt;
    return r.error().kind;
  }

  Fixture s;
  mls::EpochKeys receiver;
  mls::RatchetConfig config;
};

TEST_F(Window, ForwardDistance) {
  struct Case {
    uint32_t generation;
    std::optional<mls::ErrorKind> expect;
  } cases[] = {{1000, std::nullopt}, {1001, mls::ErrorKind::generation_ahead}};
  for (const auto& c : cases) {
    // A fresh receiver expects generation 0, so 1000 is exactly at the default limit and 1001 is
    // one past it. Without the reset, the first case would move the window and let the second one
    // pass.
    receiver = s.keys();
    EXPECT_EQ(open(at(c.generation)), c.expect) << c.generation;
  }
  // The distance counts from the next expected generation, not from zero.
  receiver = s.keys();
  ASSERT_EQ(open(at(500)), std::nullopt);
  // After 500 the next expected generation is 501, and 1501 is 1000 ahead of it. Reading that
  // moves the expectation to 1502, which puts 2503 at 1001 ahead, one too many.
  EXPECT_EQ(open(at(1501)), std::nullopt);
  EXPECT_EQ(open(at(2503)), mls::ErrorKind::generation_ahead);
  EXPECT_EQ(mls::error_class(mls::ErrorKind::generation_ahead), mls::ErrorClass::ahead);
}

TEST_F(Window, BackwardTolerance) {
  // Jumping to 300 skips generations 0 to 299, of which only the most recent 256 stay readable:
  // 300 - 256 = 44 is the oldest accepted and 43 is refused. Late messages do not move the newest
  // generation, so the cases can share this receiver.
  ASSERT_EQ(open(at(300)), std::nullopt);
  struct Case {
    uint32_t back;
    std::optional<mls::ErrorKind> expect;
  } cases[] = {
      {255, std::nullopt},
      {256, std::nullopt},
      {257, mls::ErrorKind::generation_stale},
      {0, mls::ErrorKind::generation_stale},  // the newest one, already read
  };
  for (const auto& c : cases) EXPECT_EQ(open(at(300 - c.back)), c.expect) << c.back << " back";
  EXPECT_EQ(mls::error_class(mls::ErrorKind::generation_stale), mls::ErrorClass::stale);
}

TEST_F(Window, KeysAreDeletedAfterUse) {
  // Both are made up front, then delivered out of order.
  auto m3 = at(3);
  auto m1 = at(1);
  ASSERT_EQ(open(m3), std::nullopt);
  EXPECT_EQ(open(m3), mls::ErrorKind::generation_stale) << "the same message twice";
  ASSERT_EQ(open(m1), std::nullopt) << "a skipped generation, late";
  EXPECT_EQ(open(m1), mls::ErrorKind::generation_stale) << "a skipped key used twice";
  // Opening 3 stored the skipped keys of 0, 1 and 2, and opening 1 then took one of them away. The
  // key of 3 was used at once and is not counted.
  EXPECT_EQ(receiver.secret_tree.ratchet(1, mls::RatchetType::application).value()->kept_count(), 2u) << "0 and 2";
}

// Anyone can send garbage that names a valid generation. If a failed attempt used up the key, the
// genuine message would be lost, so the cases share one receiver and the untouched message must
// still open at the end.
TEST_F(Window, FailedMessagesConsumeNothing) {
  auto good = at(4);
  struct Case {
    const char* what;
    // The last ciphertext byte belongs to the tag of the content, so the sender data still opens
    // and the content fails. The content type is bound into the associated data of both layers.
    // The group id is compared before any decryption, hence its own error kind.
    std::function<void(mls::PrivateMessage&)> tamper;
    mls::ErrorKind expect;
  } cases[] = {
      {"ciphertext", [](auto& m) { m.ciphertext.back() ^= 1; }, mls::ErrorKind::decrypt_failed},
      {"authenticated data", [](auto& m) { m.authenticated_data.push_back(1); }, mls::ErrorKind::decrypt_failed},
      {"sender data", [](auto& m) { m.encrypted_sender_data[0] ^= 1; }, mls::ErrorKind::decrypt_failed},
      {"content type", [](auto& m) { m.content_type = mls::ContentType::proposal; }, mls::ErrorKind::decrypt_failed},
      {"group", [](auto& m) { m.group_id[0] ^= 1; }, mls::ErrorKind::wrong_group},
  };
  for (const auto& c : cases) {
    auto m = good;
    c.tamper(m);
    EXPECT_EQ(open(m), c.expect) << c.what;
    EXPECT_EQ(mls::error_class(c.expect), mls::ErrorClass::failed);
  }
  EXPECT_EQ(open(good), std::nullopt);
  // The good message had generation 4, so exactly one step past it shows that none of the failed
  // attempts moved the ratchet further.
  EXPECT_EQ(receiver.secret_tree.ratchet(1, mls::RatchetType::application).value()->next_generation(), 5u);
}

TEST_F(Window, ForgedSignatureIsRefused) {
  // Signed by another key but encrypted with the group's keys.
  auto other = *mls::generate_signature_key();
  auto sender = s.keys();
  auto content = framed(s, mls::ApplicationData{{1}});
  mls::FramedContentAuthData auth;
  // Decryption succeeds because the keys come from the epoch's secrets, which both members hold.
  // The signature is what ties a message to one member, and its failure has an error kind apart
  // from decrypt_failed.
  auth.signature = *mls::sign_framed_content(other, mls::WireFormat::private_message, content, s.gc_bytes);
  auto m = *mls::protect_private(sender, content, auth);
  EXPECT_EQ(open(m), mls::ErrorKind::bad_signature);
}

TEST_F(Window, PaddingMustBeZero) {
  // Built by hand so that the padding can hold a non-zero byte.
  for (uint8_t last : {0, 1}) {
    // The two rounds differ only in the last padding byte. The round with zero is the control: it
    // shows that the message built by hand is otherwise valid, so the refusal of the other one is
    // due to the padding.
    receiver = s.keys();
    auto sender = s.keys();
    auto content = framed(s, mls::ApplicationData{{1}});
    mls::FramedContentAuthData auth;
    auth.signature = *mls::sign_framed_content(s.sig, mls::WireFormat::private_message, content, s.gc_bytes);
    // The plaintext is the content body, then the signature data, then padding up to the end. The
    // padding has no length field, so the receiver has to check that whatever is left over is
    // zero.
    mls::Writer pt;
    mls::encode_content_body(pt, content.content);
    mls::encode_auth(pt, auth, mls::ContentType::application);
    pt.raw(mls::Bytes{0, 0, last});
    // The first key of a fresh ratchet, generation 0, which must agree with the generation written
    // into the sender data below.
    auto kn = *(*sender.secret_tree.ratchet(1, mls::RatchetType::application))->next();
    mls::PrivateMessage m;
    m.group_id = s.group_id;
    m.epoch = s.epoch;
    m.content_type = mls::ContentType::application;
    m.ciphertext = *crypto::aead_seal(kn.key.view(), kn.nonce.view(),
                                      mls::private_content_aad(m.group_id, m.epoch, m.content_type, {}), pt.bytes());
    // The sender data key is derived from the ciphertext, so the content has to be sealed first.
    auto sdk = *mls::sender_data_key_nonce(s.sender_data_secret, m.ciphertext);
    // Leaf 1, generation 0 and a zero reuse guard. The guard is XORed into the nonce, so zero
    // leaves it as the ratchet gave it and kn.nonce could be used unchanged above.
    auto sd = *mls::encode_to_bytes(mls::SenderData{1, 0, {0, 0, 0, 0}});
    m.encrypted_sender_data = *crypto::aead_seal(sdk.key.view(), sdk.nonce.view(),
                                                 mls::sender_data_aad(m.group_id, m.epoch, m.content_type), sd);
    EXPECT_EQ(open(m), last ? std::optional(mls::ErrorKind::malformed) : std::nullopt) << int(last);
  }
}

TEST(MlsEpochKeyRing, KeepsTwoPastEpochs) {
  // Two past epochs are kept besides the current one. After advancing from 0 to 5 the ring holds
  // 5, 4 and 3, so 2 is already gone while 6 has not been reached, and the two misses are reported
  // differently.
  mls::EpochKeyRing ring(2);
  for (uint64_t e = 0; e <= 5; ++e) {
    mls::EpochKeys k;
    k.group_id = {1, 2};
    k.epoch = e;
    ring.advance(std::move(k));
  }
  mls::Bytes gid{1, 2};
  struct Case {
    uint64_t epoch;
    std::optional<mls::ErrorKind> expect;
  } cases[] = {
      {5, std::nullopt},
      {4, std::nullopt},
      {3, std::nullopt},
      {2, mls::ErrorKind::epoch_unknown},
      {0, mls::ErrorKind::epoch_unknown},
      {6, mls::ErrorKind::epoch_ahead},
  };
  for (const auto& c : cases) {
    auto r = ring.find(gid, c.epoch);
    if (c.expect) {
      ASSERT_FALSE(r) << c.epoch;
      EXPECT_EQ(r.error().kind, *c.expect);
    } else {
      ASSERT_TRUE(r) << c.epoch;
      EXPECT_EQ((*r)->epoch, c.epoch);
    }
  }
  // Epoch 5 is present, so only the group id can cause this refusal.
  EXPECT_EQ(ring.find(mls::Bytes{1, 3}, 5).error().kind, mls::ErrorKind::wrong_group);
  EXPECT_EQ(mls::error_class(mls::ErrorKind::epoch_unknown), mls::ErrorClass::stale);
  EXPECT_EQ(mls::error_class(mls::ErrorKind::epoch_ahead), mls::ErrorClass::ahead);
}

// Bodies across the vector-header sizes (1, 2 and 4 bytes) up to a 64 KiB transfer frame: the
// message sealed in place is the encoding of the structured one and opens with its body.
TEST_F(Window, EncodedProtectionAcrossHeaderSizes) {
  // Lengths up to 63 take a one-byte header, 64 to 16383 two bytes, and 16384 upwards four. The
  // sizes sit on both sides of each step, where an offset computed for sealing in place would be
  // wrong first.
  for (size_t size : {size_t{1}, size_t{63}, size_t{64}, size_t{16383}, size_t{16384}, size_t{65536 + 40}}) {
    SCOPED_TRACE(size);
    mls::Bytes body(size);
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 7);
    auto content = framed(s, mls::ApplicationData{body});
    // This gives lengths of 1, 63, 64, 183, 184 and 176, so the header of the authenticated data
    // also changes size between rounds.
    content.authenticated_data = mls::Bytes(size % 300, 0x33);
    mls::FramedContentAuthData auth;
    auth.signature = *mls::sign_framed_content(s.sig, mls::WireFormat::private_message, content, s.gc_bytes);
    const mls::ProtectOptions fixed{.padding = 0, .reuse_guard = std::array<uint8_t, 4>{9, 8, 7, 6}};
    auto sender_a = s.keys();
    auto sender_b = s.keys();
    auto structured = mls::protect_private(sender_a, content, auth, fixed);
    auto encoded = mls::protect_private_encoded(sender_b, content, auth, fixed);
    ASSERT_TRUE(structured && encoded);
    ASSERT_EQ(*encoded, *mls::encode_to_bytes(mls::MlsMessage{mls::kProtocolVersionMls10, *structured}));
    // Equal bytes only show that the two paths agree, so the message is also decoded and opened to
    // show that they are right.
    auto m = mls::decode_from_bytes<mls::MlsMessage>(*encoded);
    ASSERT_TRUE(m);
    receiver = s.keys();
    auto ac = mls::unprotect_private(receiver, std::get<mls::PrivateMessage>(m->body), config);
    ASSERT_TRUE(ac) << ac.error().message();
    EXPECT_EQ(std::get<mls::ApplicationData>(ac->content.content).data, body);
  }
}

}  // namespace
