// Groups: the welcome and passive-client-welcome vectors of cipher suite 3, key package
// validation, and two members going through the system's whole flow (create, add with
// Welcome, join, application data both ways, path-only commits, late and reordered messages).
#include "vectors.hpp"

#include <mls/key_store.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using mls_test::hex;
using mls_test::to_hex;

// Unwraps the key package from a hex MLSMessage. std::get throws when the body holds another kind
// of message, which ends the test at once.
mls::KeyPackage key_package_of(const nlohmann::json& j) {
  auto m = mls::decode_from_bytes<mls::MlsMessage>(hex(j));
  EXPECT_TRUE(m);
  return std::get<mls::KeyPackage>(m->body);
}

// Same unwrapping for a Welcome, returned by value from a new decode on each call, so two attempts
// on one vector do not share an object.
mls::Welcome welcome_of(const nlohmann::json& j) {
  auto m = mls::decode_from_bytes<mls::MlsMessage>(hex(j));
  EXPECT_TRUE(m);
  return std::get<mls::Welcome>(m->body);
}

// Follows a joiner by hand: the key package reference selects the entry, the init key opens it,
// the signer's key checks the group info, and the joiner secret yields the epoch secrets. The
// confirmation tag comes last because it matches only if the derivation and the re-encoded group
// context are both right.
TEST(MlsWelcome, Vectors) {
  int ran = 0;
  for (const auto& v : mls_test::load_vectors("welcome.json")) {
    if (v["cipher_suite"] != 3) continue;
    // Entries of other suites are skipped, so the count is needed to prove that at least one was
    // run.
    ++ran;
    auto kp = key_package_of(v["key_package"]);
    auto ref = *mls::key_package_ref(kp);
    auto opened = mls::open_welcome(welcome_of(v["welcome"]), ref, hex(v["init_priv"]));
    ASSERT_TRUE(opened) << opened.error().message();
    const auto& gi = opened->group_info;
    EXPECT_TRUE(mls::verify_group_info(gi, hex(v["signer_pub"])));
    auto gc = *mls::encode_to_bytes(gi.group_context);
    // A clone is handed over, which leaves the joiner secret inside the opened Welcome as it was.
    auto s = mls::derive_epoch_secrets(opened->secrets.joiner_secret.clone(), {}, gc);
    ASSERT_TRUE(s);
    EXPECT_TRUE(mls::verify_mac(s->confirmation_key.view(), gi.group_context.confirmed_transcript_hash,
                                gi.confirmation_tag));
    // The Welcome and the init key are the ones that just worked; only the reference differs, and
    // it names no entry in this Welcome.
    EXPECT_FALSE(mls::open_welcome(welcome_of(v["welcome"]), mls::Bytes(32, 0), hex(v["init_priv"])))
        << "another key package";
  }
  EXPECT_GT(ran, 0);
}

// Joining from each Welcome: the entries that name pre-shared keys are refused by design.
TEST(MlsWelcome, PassiveClientWelcomeVectors) {
  int joined = 0, refused = 0;
  for (const auto& v : mls_test::load_vectors("passive-client-welcome.json")) {
    if (v["cipher_suite"] != 3) continue;
    mls::KeyPackageBundle own;
    // The vector supplies only the message and the private keys, so the bundle is put together by
    // hand. The reference is a hash of the encoding and so has to be made after it.
    own.key_package = key_package_of(v["key_package"]);
    own.encoded = *mls::encode_to_bytes(own.key_package);
    own.ref = mls::make_key_package_ref(own.encoded);
    own.init_private_key = mls::SecretBytes(mls::ByteView(hex(v["init_priv"])));
    own.encryption_private_key = mls::SecretBytes(mls::ByteView(hex(v["encryption_priv"])));
    std::optional<mls::RatchetTreeNodes> tree;
    // With a null field the option stays empty, and join has to find the tree in the Welcome
    // itself.
    if (!v["ratchet_tree"].is_null()) tree = *mls::decode_from_bytes<mls::RatchetTreeNodes>(hex(v["ratchet_tree"]));
    auto g = mls::Group::join(welcome_of(v["welcome"]), own, tree);
    if (!v["external_psks"].empty()) {
      EXPECT_FALSE(g) << "a Welcome with pre-shared keys";
      ++refused;
      continue;
    }
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(to_hex(g->epoch_authenticator()), v["initial_epoch_authenticator"].get<std::string>());
    ++joined;
  }
  // Both counts must be above zero, or one of the two outcomes would have gone untested without
  // notice.
  EXPECT_GT(joined, 0);
  EXPECT_GT(refused, 0);
}

// The lifetime runs from 1000 to 2000, both ends included; the tests pass 1500 as the current time
// when they want it valid. The identity is the name's characters without the terminating zero.
mls::KeyPackageOptions options(const char* name) {
  mls::KeyPackageOptions o;
  o.credential.identity = mls::Bytes(name, name + strlen(name));
  o.lifetime = {1000, 2000};
  return o;
}

// Each case alters a copy of one good package and validates it at its own time. The altered
// packages are checked at 1500, inside the lifetime, so that time is not the reason for a refusal.
TEST(MlsKeyPackage, Validation) {
  auto sig = *mls::generate_signature_key();
  auto good = *mls::create_key_package(sig, options("a"));
  EXPECT_TRUE(mls::validate_key_package(good.key_package, 1500));
  EXPECT_EQ(good.ref, mls::make_key_package_ref(good.encoded));
  // Signs the package again after a change. Without this the old signature would be reason enough
  // to refuse it, and the case would say nothing about the property it is named for.
  auto resign = [&](mls::KeyPackage& kp) {
    kp.signature = *mls::sign_with_label(sig, "KeyPackageTBS", mls::key_package_tbs(kp));
  };
  struct Case {
    const char* what;
    std::function<void(mls::KeyPackage&)> change;
    uint64_t now;
    bool ok;
  } cases[] = {
      {"first second of the lifetime", [](auto&) {}, 1000, true},
      {"last second of the lifetime", [](auto&) {}, 2000, true},
      {"a second before", [](auto&) {}, 999, false},
      {"a second after", [](auto&) {}, 2001, false},
      {"suite 1", [&](auto& kp) { kp.cipher_suite = 1; resign(kp); }, 1500, false},
      {"version 2", [&](auto& kp) { kp.version = 2; resign(kp); }, 1500, false},
      {"init key equal to the leaf key", [&](auto& kp) { kp.init_key = kp.leaf_node.encryption_key; resign(kp); },
       1500, false},
      {"package signature", [](auto& kp) { kp.signature[3] ^= 1; }, 1500, false},
      {"leaf signature", [&](auto& kp) { kp.leaf_node.signature[3] ^= 1; resign(kp); }, 1500, false},
      {"an unknown package extension is ignored", [&](auto& kp) {
         kp.extensions.push_back({0x0a0a, {1}});
         resign(kp);
       }, 1500, true},
      {"a leaf extension missing from the capabilities", [&](auto& kp) {
         kp.leaf_node.extensions.push_back({0x0b0b, {}});
         // The leaf is signed before the package because the package signature covers the leaf.
         // With both signatures valid again, the extension missing from the capabilities is the
         // one thing left to refuse.
         EXPECT_TRUE(mls::sign_leaf_node(kp.leaf_node, sig, {}, 0));
         resign(kp);
       }, 1500, false},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one change from carrying over into the next.
    auto kp = good.key_package;
    c.change(kp);
    EXPECT_EQ(bool(mls::validate_key_package(kp, c.now)), c.ok) << c.what;
  }
}

// Alice creates the group and adds Bob; both end in the same epoch.
class TwoParty : public ::testing::Test {
 protected:
  // Runs anew for each test, so each starts at epoch 1 with Alice on leaf 0 and Bob on leaf 1. The
  // add stays pending on Alice's side until she merges it, while the Welcome already belongs to
  // the new epoch. Failures use EXPECT because fatal assertions cannot be used in a constructor.
  TwoParty() {
    alice_sig = *mls::generate_signature_key();
    bob_sig = *mls::generate_signature_key();
    auto akp = *mls::create_key_package(alice_sig, options("alice"));
    bob_kp = *mls::create_key_package(bob_sig, options("bob"));
    alice = *mls::Group::create(mls::Bytes(16, 0x42), akp);
    auto out = alice.commit_add(alice_sig, bob_kp.key_package, {}, 1500);
    EXPECT_TRUE(out) << out.error().message();
    EXPECT_TRUE(alice.merge_pending_commit());
    // No tree is passed, so Bob takes it from the Welcome.
    auto b = mls::Group::join(std::get<mls::Welcome>(out->welcome->body), bob_kp, std::nullopt, 1500);
    EXPECT_TRUE(b) << b.error().message();
    bob = std::move(*b);
  }

  // Returns a reference into m. Given a temporary, it is good only to the end of the full
  // expression, as in open(pm(*seal(...))); to keep the message longer, copy it as the tampering
  // test does.
  static const mls::PrivateMessage& pm(const mls::MlsMessage& m) { return std::get<mls::PrivateMessage>(m.body); }

  // Equal epoch numbers alone could hide two groups that have diverged, so the authenticator,
  // which comes from the epoch's secrets, and the tree's root hash are compared too. Call it only
  // after the committer has merged and the receiver has processed.
  void expect_in_step() {
    EXPECT_EQ(alice.epoch(), bob.epoch());
    EXPECT_EQ(to_hex(alice.epoch_authenticator()), to_hex(bob.epoch_authenticator()));
    EXPECT_EQ(alice.tree().root_hash(), bob.tree().root_hash());
  }

  // The signature keys live beside the groups: each call that seals or commits is given the key to
  // sign with.
  mls::SignatureKey alice_sig, bob_sig;
  mls::KeyPackageBundle bob_kp;
  mls::Group alice, bob;
};

TEST_F(TwoParty, JoinsTheSameEpoch) {
  expect_in_step();
  EXPECT_EQ(alice.epoch(), 1u);
  // The creator has leaf 0 and the first member added takes leaf 1; members() lists them in that
  // order.
  EXPECT_EQ(bob.own_leaf(), 1u);
  auto members = bob.members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].credential.identity, mls::Bytes({'a', 'l', 'i', 'c', 'e'}));
  EXPECT_EQ(members[1].signature_key, bob_sig.public_key);
}

TEST_F(TwoParty, ApplicationDataBothWays) {
  mls::Bytes aad{'e', 'n', 'v'};
  auto m = *alice.seal(alice_sig, mls::Bytes{1, 2, 3}, aad);
  auto got = bob.open(pm(m));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, (mls::Bytes{1, 2, 3}));
  EXPECT_EQ(got->authenticated_data, aad);
  // The sender is given as a leaf index, so 0 is Alice.
  EXPECT_EQ(got->sender, 0u);

  auto r = *bob.seal(bob_sig, mls::Bytes{4}, {});
  EXPECT_EQ(alice.open(pm(r))->data, mls::Bytes{4});

  // Authenticated data travels unencrypted but is covered by the encryption's tag, so one flipped
  // bit in it makes opening fail although the ciphertext is unchanged.
  auto tampered = pm(*alice.seal(alice_sig, mls::Bytes{5}, aad));
  tampered.authenticated_data.back() ^= 1;
  EXPECT_EQ(bob.open(tampered).error().kind, mls::ErrorKind::decrypt_failed);
}

// Bob commits in round 0 and Alice in round 1, which takes the group from epoch 1 to 3. The
// receiver moves on in process_commit, the committer only in merge_pending_commit, so the two are
// compared after both calls.
TEST_F(TwoParty, PathOnlyCommitsBothWays) {
  for (int round = 0; round < 2; ++round) {
    auto& committer = round ? alice : bob;
    auto& sig = round ? alice_sig : bob_sig;
    auto& receiver = round ? bob : alice;
    auto c = committer.commit_update(sig, mls::Bytes{7});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(committer.has_pending_commit());
    auto aad = receiver.process_commit(pm(c->commit));
    ASSERT_TRUE(aad) << aad.error().message();
    // process_commit hands back the authenticated data that the committer attached.
    EXPECT_EQ(*aad, mls::Bytes{7});
    ASSERT_TRUE(committer.merge_pending_commit());
    expect_in_step();
    // A message sealed after the commit shows that the new epoch's keys work, beyond the two
    // states looking equal.
    EXPECT_EQ(receiver.open(pm(*committer.seal(sig, mls::Bytes{9}, {})))->data, mls::Bytes{9});
  }
  EXPECT_EQ(alice.epoch(), 3u);
}

// After the discard there is nothing to merge, and Alice still seals with the keys of epoch 1.
// Bob, who never saw the commit, can therefore read her message.
TEST_F(TwoParty, DiscardedCommitLeavesTheEpoch) {
  auto c = *alice.commit_update(alice_sig);
  alice.discard_pending_commit();
  EXPECT_FALSE(alice.has_pending_commit());
  EXPECT_FALSE(alice.merge_pending_commit());
  EXPECT_EQ(alice.epoch(), 1u);
  EXPECT_EQ(bob.open(pm(*alice.seal(alice_sig, mls::Bytes{1}, {})))->data, mls::Bytes{1});
}

TEST_F(TwoParty, LateAndReorderedMessages) {
  // Bob opens m2 first and leaves m1 unread, so that m1 can be tried again once its epoch has been
  // dropped.
  auto m1 = *alice.seal(alice_sig, mls::Bytes{1}, {});
  auto m2 = *alice.seal(alice_sig, mls::Bytes{2}, {});
  EXPECT_EQ(bob.open(pm(m2))->data, mls::Bytes{2});
  // Three commits by Bob: epoch 1 stays readable for two of them.
  std::vector<mls::MlsMessage> late;
  // Each message is sealed before the commit of its round, so late[0] belongs to epoch 1, late[1]
  // to epoch 2 and late[2] to epoch 3. After three commits both sides are at epoch 4.
  for (int i = 0; i < 3; ++i) {
    late.push_back(*alice.seal(alice_sig, mls::Bytes{static_cast<uint8_t>(10 + i)}, {}));
    auto c = *bob.commit_update(bob_sig);
    ASSERT_TRUE(alice.process_commit(pm(c.commit)));
    ASSERT_TRUE(bob.merge_pending_commit());
  }
  EXPECT_EQ(bob.epoch(), 4u);
  EXPECT_EQ(bob.open(pm(late[2]))->data, mls::Bytes{12}) << "epoch 3";
  EXPECT_EQ(bob.open(pm(late[1]))->data, mls::Bytes{11}) << "epoch 2";
  EXPECT_EQ(bob.open(pm(m1)).error().kind, mls::ErrorKind::epoch_unknown) << "epoch 1 is three back";
  // The first opening used up the message's key, so the same message is stale now although its
  // epoch is still held.
  EXPECT_EQ(bob.open(pm(late[1])).error().kind, mls::ErrorKind::generation_stale) << "read twice";
}

// Skipping keys leaves the state that sealing with them leaves; a copy taken before seals the
// messages that the skipped keys belong to, and the next seal takes the key after them.
TEST_F(TwoParty, SkippedKeysAreTheOnesACopySeals) {
  // The copy has to be taken before the skip, while it still has the three keys that Alice is
  // about to pass over.
  auto copy = *alice.clone();
  ASSERT_TRUE(alice.skip_sent_keys(3));
  std::vector<mls::Bytes> sealed;
  mls::Bytes lent;
  for (uint8_t i = 0; i < 3; ++i) {
    // The buffer is filled again in each round because seal_encoded empties it.
    lent.assign(1, i);
    sealed.push_back(*copy.seal_encoded(alice_sig, lent, {}));
    EXPECT_TRUE(lent.empty()) << "the lent plaintext buffer comes back emptied";
  }
  // Comparing the encoded states covers everything that is stored, not just the position in the
  // key sequence.
  EXPECT_EQ(to_hex(alice.encode()->view()), to_hex(copy.encode()->view()));
  // This takes the fourth key. Bob opens it before the three earlier messages, so he has to hold
  // on to the keys he passes over until those arrive.
  auto next = *alice.seal(alice_sig, mls::Bytes{9}, {});
  EXPECT_EQ(bob.open(pm(next))->data, mls::Bytes{9});
  for (uint8_t i = 0; i < 3; ++i) {
    auto m = mls::decode_from_bytes<mls::MlsMessage>(sealed[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(bob.open(pm(*m))->data, mls::Bytes{i}) << int(i);
  }
  // Skipping zero keys is allowed and leaves the next message readable.
  ASSERT_TRUE(alice.skip_sent_keys(0));
  EXPECT_EQ(bob.open(pm(*alice.seal(alice_sig, mls::Bytes{10}, {})))->data, mls::Bytes{10});
}

TEST_F(TwoParty, CommitRefusals) {
  // From a later epoch: Bob's second commit before Alice saw the first.
  auto first = *bob.commit_update(bob_sig);
  ASSERT_TRUE(bob.merge_pending_commit());
  // Bob has merged his first commit, so this one is made in epoch 2 while Alice is still at 1.
  // Refusing it must leave her able to take the first commit afterwards.
  auto second = *bob.commit_update(bob_sig);
  EXPECT_EQ(alice.process_commit(pm(second.commit)).error().kind, mls::ErrorKind::epoch_ahead);
  ASSERT_TRUE(alice.process_commit(pm(first.commit)));
  // Processing the first commit moved Alice to epoch 2, so the same commit now belongs to an epoch
  // she has left.
  EXPECT_EQ(alice.process_commit(pm(first.commit)).error().kind, mls::ErrorKind::epoch_unknown) << "replayed";
  // Our own commit comes back to us.
  auto own = *alice.commit_update(alice_sig);
  EXPECT_FALSE(alice.process_commit(pm(own.commit)));
  // An application message is not a commit, and a commit is not application data.
  EXPECT_FALSE(alice.process_commit(pm(*bob.seal(bob_sig, mls::Bytes{1}, {}))));
  ASSERT_TRUE(bob.merge_pending_commit());
  auto third = *bob.commit_update(bob_sig);
  EXPECT_FALSE(alice.open(pm(third.commit)));
}

// A commit signed with a key other than the member's is refused.
TEST_F(TwoParty, CommitFromAnotherKeyIsRefused) {
  auto other_sig = *mls::generate_signature_key();
  // Making the commit succeeds on Bob's side; the wrong key comes to light when Alice checks the
  // signature against the one she holds for him.
  auto c = bob.commit_update(other_sig);
  ASSERT_TRUE(c);
  auto r = alice.process_commit(pm(c->commit));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, mls::ErrorKind::bad_signature);
  // The refused commit must not have moved Alice's group.
  EXPECT_EQ(alice.epoch(), 1u);
}

TEST_F(TwoParty, WelcomeRefusals) {
  auto carol_sig = *mls::generate_signature_key();
  auto carol_kp = *mls::create_key_package(carol_sig, options("carol"));
  // Bob's key package again: already a member.
  EXPECT_FALSE(alice.commit_add(alice_sig, bob_kp.key_package, {}, 1500));
  // The refused add just before must not stand in the way of this one.
  auto out = *alice.commit_add(alice_sig, carol_kp.key_package, {}, 1500);
  const auto& w = std::get<mls::Welcome>(out.welcome->body);
  EXPECT_FALSE(mls::Group::join(w, bob_kp)) << "not for Bob";
  auto tampered = w;
  // One changed bit in the encrypted group info makes its decryption fail, even for the right key
  // package.
  tampered.encrypted_group_info.back() ^= 1;
  EXPECT_FALSE(mls::Group::join(tampered, carol_kp));
  auto c = mls::Group::join(w, carol_kp, std::nullopt, 1500);
  ASSERT_TRUE(c) << c.error().message();
  // The Welcome and the key package are those that just joined; only the time differs, and 2500 is
  // past the lifetime's end at 2000.
  EXPECT_FALSE(mls::Group::join(w, carol_kp, std::nullopt, 2500)) << "a leaf past its lifetime";
}

}  // namespace

namespace {

TEST_F(TwoParty, StateSurvivesEncodeAndDecode) {
  auto m1 = *alice.seal(alice_sig, mls::Bytes{1}, {});
  // Bob keeps a pending commit across the round trip.
  auto c = *bob.commit_update(bob_sig);
  auto a_bytes = alice.encode();
  auto b_bytes = bob.encode();
  ASSERT_TRUE(a_bytes && b_bytes);
  // The same state has to give the same bytes each time; the skipped-keys test relies on this when
  // it compares two encoded groups.
  EXPECT_EQ(to_hex(alice.encode()->view()), to_hex(a_bytes->view())) << "deterministic";
  auto a2 = mls::Group::decode(a_bytes->view());
  auto b2 = mls::Group::decode(b_bytes->view());
  ASSERT_TRUE(a2) << a2.error().message();
  ASSERT_TRUE(b2) << b2.error().message();
  EXPECT_TRUE(b2->has_pending_commit());
  EXPECT_EQ(b2->open(pm(m1))->data, mls::Bytes{1});
  // The commit was made before the states were encoded. The decoded Alice processes it and the
  // decoded Bob merges the pending commit he carried across, and both must reach the same epoch.
  ASSERT_TRUE(a2->process_commit(pm(c.commit)));
  ASSERT_TRUE(b2->merge_pending_commit());
  EXPECT_EQ(to_hex(a2->epoch_authenticator()), to_hex(b2->epoch_authenticator()));
  EXPECT_EQ(a2->open(pm(*b2->seal(bob_sig, mls::Bytes{2}, {})))->data, mls::Bytes{2});
  // The old copy still stands in the old epoch and reads the same message once.
  EXPECT_EQ(bob.open(pm(m1))->data, mls::Bytes{1});

  // Truncations and a trailing byte are refused.
  auto bytes = *a2->encode();
  mls::Bytes raw(bytes.view().begin(), bytes.view().end());
  // The cuts are the empty input, one near the start, one in the middle and one a single byte
  // short of the end.
  for (size_t n : {size_t{0}, size_t{7}, raw.size() / 2, raw.size() - 1})
    EXPECT_FALSE(mls::Group::decode(mls::ByteView(raw.data(), n))) << n;
  raw.push_back(0);
  EXPECT_FALSE(mls::Group::decode(raw));
}

TEST(MlsKeyStore, KeysPackagesAndGroups) {
  mls::KeyStore store;
  mls::Bytes seed(32, 5);
  auto sig = *mls::signature_key_from_seed(seed);
  mls::store_signature_key(store, seed, sig);
  auto loaded = mls::load_signature_key(store, sig.public_key);
  // The outer value says that the lookup worked, the inner one whether something was found. A
  // missing entry is an empty inner value and not an error, as the lookup of an unknown key below
  // shows.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->public_key, sig.public_key);
  EXPECT_FALSE(*mls::load_signature_key(store, mls::Bytes(32, 1)));

  auto o = options("a");
  auto kp1 = *mls::create_key_package(sig, o);
  // Only the second package lasts to 5000, so pruning at 3000 has to remove the first and keep
  // this one.
  o.lifetime = {1000, 5000};
  auto kp2 = *mls::create_key_package(sig, o);
  ASSERT_TRUE(mls::store_key_package(store, kp1));
  ASSERT_TRUE(mls::store_key_package(store, kp2));
  auto back = mls::load_key_package(store, kp1.ref);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->key_package, kp1.key_package);
  EXPECT_EQ(to_hex((*back)->init_private_key.view()), to_hex(kp1.init_private_key.view()));

  // Taken before the pruning, so the snapshot must still hold the package that the store is about
  // to lose.
  auto snap = store.snapshot();
  EXPECT_EQ(*mls::prune_expired_key_packages(store, 3000), 1u) << "kp1 ended at 2000";
  EXPECT_FALSE(*mls::load_key_package(store, kp1.ref));
  EXPECT_TRUE(*mls::load_key_package(store, kp2.ref));
  EXPECT_TRUE(*mls::load_key_package(snap, kp1.ref)) << "the snapshot is a separate copy";

  // A Welcome for a stored key package consumes it.
  auto alice_sig = *mls::generate_signature_key();
  auto akp = *mls::create_key_package(alice_sig, options("alice"));
  auto alice = *mls::Group::create(mls::Bytes(16, 1), akp);
  auto out = *alice.commit_add(alice_sig, kp2.key_package, {}, 1500);
  // Finds the package that the Welcome is meant for among those stored and removes it once the
  // join succeeds, which is why the same Welcome fails further down.
  auto bob = mls::join_with_stored_key_package(store, std::get<mls::Welcome>(out.welcome->body), 1500);
  ASSERT_TRUE(bob) << bob.error().message();
  EXPECT_FALSE(*mls::load_key_package(store, kp2.ref));
  ASSERT_TRUE(mls::store_group(store, *bob));
  // Groups are found by their group id, here the sixteen bytes given to Group::create.
  auto g = mls::load_group(store, mls::Bytes(16, 1));
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->epoch(), 1u);
  EXPECT_TRUE(mls::delete_group(store, mls::Bytes(16, 1)));
  EXPECT_FALSE(*mls::load_group(store, mls::Bytes(16, 1)));
  EXPECT_FALSE(mls::join_with_stored_key_package(store, std::get<mls::Welcome>(out.welcome->body), 1500))
      << "the key package is gone";
}


// The undo frames: a rolled-back step leaves the store exactly as it was (new keys gone,
// overwritten and erased ones back), a kept one keeps its changes, and an inner step's frame
// passes to the step around it, so rolling the outer back undoes the inner one's changes too.
TEST(MlsKeyStore, UndoFramesRestoreOrKeepWhatTheStepChanged) {
  auto value = [](uint8_t b) { return mls::SecretBytes(mls::Bytes(3, b)); };
  auto key = [](char c) { return mls::Bytes(1, uint8_t(c)); };
  // Copies the entries into an ordinary map so that whole states can be compared with ==.
  auto contents = [](const mls::KeyStore& s) {
    std::map<mls::Bytes, mls::Bytes> m;
    for (const auto& [k, v] : s.entries()) m[k] = mls::Bytes(v.view().begin(), v.view().end());
    return m;
  };
  mls::KeyStore store;
  store.put(key('a'), value(1));
  store.put(key('b'), value(2));
  const auto before = contents(store);
  // Covers the three kinds of change an undo must reverse: an overwritten key, an erased one and a
  // new one.
  auto change = [&](mls::KeyStore& s) {
    s.put(key('a'), value(9));  // overwritten twice: the first earlier value is the one kept
    s.put(key('a'), value(8));
    s.erase(key('b'));
    s.put(key('c'), value(3));
  };

  store.begin_undo();
  change(store);
  store.rollback_undo();
  EXPECT_EQ(contents(store), before);

  store.begin_undo();
  change(store);
  store.commit_undo();
  // After the frame is kept, a holds 8 and c holds 3, and b is gone. This map is the starting
  // state for the nested cases.
  auto after = contents(store);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after[key('a')], mls::Bytes(3, 8));
  EXPECT_EQ(after.count(key('b')), 0u);

  // Inner kept, outer rolled back; then inner rolled back, outer kept.
  store.begin_undo();
  store.put(key('d'), value(4));
  store.begin_undo();
  store.put(key('a'), value(7));
  store.erase(key('c'));
  // Keeping the inner frame hands its earlier values to the outer one, so the rollback that
  // follows gives a its 8 and c its 3 again, and removes d.
  store.commit_undo();
  store.rollback_undo();
  EXPECT_EQ(contents(store), after);
  store.begin_undo();
  store.put(key('d'), value(4));
  store.begin_undo();
  store.put(key('d'), value(5));
  // Undoes only the inner step, so d goes back to the outer step's 4 and does not disappear. The
  // outer commit then keeps that 4.
  store.rollback_undo();
  store.commit_undo();
  after[key('d')] = mls::Bytes(3, 4);
  EXPECT_EQ(contents(store), after);
}


// The changed keys: every key put or erased since the last forget_changes, a rolled-back step's
// included; an erase of an absent key changes nothing; a snapshot carries them.
TEST(MlsKeyStore, ChangedKeysAreThoseWrittenSinceTheyWereLastForgotten) {
  auto key = [](char c) { return mls::Bytes(1, uint8_t(c)); };
  mls::KeyStore store;
  store.put(key('a'), mls::SecretBytes(mls::Bytes(1, 1)));
  store.put(key('b'), mls::SecretBytes(mls::Bytes(1, 2)));
  EXPECT_EQ(store.changed(), (std::set<mls::Bytes>{key('a'), key('b')}));
  store.forget_changes();
  EXPECT_TRUE(store.changed().empty());
  // erase returns false when the key is absent, and such a call must not mark the key as changed.
  EXPECT_FALSE(store.erase(key('z')));
  EXPECT_TRUE(store.changed().empty());
  store.erase(key('a'));
  store.begin_undo();
  store.put(key('c'), mls::SecretBytes(mls::Bytes(1, 3)));
  // The rollback takes c out of the store but not out of the changed keys, so the set can name a
  // key whose entry is the same as before.
  store.rollback_undo();
  EXPECT_EQ(store.changed(), (std::set<mls::Bytes>{key('a'), key('c')}));
  auto copy = store.snapshot();
  EXPECT_EQ(copy.changed(), store.changed());
}

// Builds the extension from its three lists, whose order is fixed: extension types, proposal
// types, credential types. Swapping two of them would still encode but state other requirements.
mls::Extension required(std::vector<uint16_t> ext, std::vector<uint16_t> proposals, std::vector<uint16_t> creds) {
  mls::Writer w;
  mls::encode(w, ext);
  mls::encode(w, proposals);
  mls::encode(w, creds);
  return mls::Extension{mls::extension_type::required_capabilities, w.take()};
}

// The only group-context extension a joiner accepts is a required_capabilities that its leaf
// meets; the default extension and proposal types need no listing.
TEST(MlsGroupContextExtensions, OnlyMetRequiredCapabilitiesAreAccepted) {
  // The leaf lists one extension type and one proposal type of its own. The failing cases ask for
  // 0xff0c, which is in neither list, or for credential type 2, where the leaf has only 1.
  mls::Capabilities leaf;
  leaf.versions = {1};
  leaf.cipher_suites = {3};
  leaf.credentials = {1};
  leaf.extensions = {0xff0a};
  leaf.proposals = {0xff0b};
  struct Case {
    const char* name;
    mls::Extensions extensions;
    bool accepted;
  };
  // The met case mixes the leaf's own types with default ones such as extension 2 and proposal 7.
  // A requirement that is met does not excuse another extension beside it. The undecodable data
  // {5, 0} announces five bytes and holds one.
  std::vector<Case> cases = {
      {"none", {}, true},
      {"met", {required({0xff0a, 2, 3}, {1, 7, 0xff0b}, {1})}, true},
      {"empty lists", {required({}, {}, {})}, true},
      {"extension not met", {required({0xff0c}, {}, {})}, false},
      {"proposal not met", {required({}, {0xff0c}, {})}, false},
      {"credential not met", {required({}, {}, {2})}, false},
      {"another extension", {mls::Extension{mls::extension_type::application_id, {1}}}, false},
      {"with another extension", {required({}, {}, {1}), mls::Extension{mls::extension_type::application_id, {1}}}, false},
      {"undecodable", {mls::Extension{mls::extension_type::required_capabilities, {5, 0}}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mls::check_group_context_extensions(c.extensions, leaf).has_value(), c.accepted) << c.name;
}

}  // namespace
