// Our groups against ts-mls, suite 3: each side validates the other's key package, either side
// creates the group and Welcomes the other, application data with authenticated data both ways
// (a changed authenticated data refused), path-only commits both ways, and messages read out
// of order or after the epoch moved on, and our state carried through encode and decode.
#include "tsmls_peer.hpp"

#include <mls/group.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

namespace {

using mls_interop::from_hex;
using mls_interop::json;
using mls_interop::message_hex;
using mls_interop::message_of;
using mls_interop::to_hex;
using mls_interop::TsMlsPeer;

// Runs our MLS implementation against ts-mls and checks that both accept, refuse and derive the
// same things. The key package test needs no group; the parameterized fixture builds a two-member
// group at epoch 1, created by either side, and its helpers seal, open and commit across the
// process boundary. After a commit the fixture compares epoch, epoch authenticator and tree hash,
// so a divergence shows up at the commit that caused it. The last tests build their groups by hand
// because they need their own capabilities and group-context extensions.
uint64_t now() { return static_cast<uint64_t>(std::time(nullptr)); }

mls::Bytes bytes_of(std::string_view s) { return mls::Bytes(s.begin(), s.end()); }

// The lifetime runs from an hour ago to a day ahead, so a package is valid at once and stays so
// for the length of a test run.
mls::KeyPackageOptions options(std::string_view name) {
  mls::KeyPackageOptions o;
  o.credential.identity = bytes_of(name);
  o.lifetime = {now() - 3600, now() + 86400};
  return o;
}

std::string key_package_hex(const mls::KeyPackage& kp) { return message_hex(mls::MlsMessage{mls::kProtocolVersionMls10, kp}); }

// Throws std::bad_variant_access when the message holds another body, so a wrong wire format ends
// the test with an exception.
const mls::PrivateMessage& pm(const mls::MlsMessage& m) { return std::get<mls::PrivateMessage>(m.body); }

std::string private_hex(const mls::PrivateMessage& p) { return message_hex(mls::MlsMessage{mls::kProtocolVersionMls10, p}); }

// An answer without an ok field counts as a failure, and the whole answer is printed. Like any
// ASSERT it returns from the enclosing function, so it fits only where that function returns void.
#define ASSERT_OK(j) ASSERT_TRUE((j).value("ok", false)) << (j).dump()

TEST(TsMlsKeyPackage, EachSideValidatesTheOther) {
  TsMlsPeer ts;
  auto sig = *mls::generate_signature_key();
  auto ours = *mls::create_key_package(sig, options("ours"));

  json r = ts.call({{"cmd", "validate_key_package"}, {"key_package", key_package_hex(ours.key_package)}});
  ASSERT_OK(r);
  EXPECT_EQ(r["identity"], "ours");
  EXPECT_EQ(r["signature_key"], to_hex(sig.public_key));

  // Signs the package again after a change inside it. The outer signature is then right, and the
  // refusal has to come from the check the case is aimed at.
  auto resign = [&](mls::KeyPackage& kp) {
    kp.signature = *mls::sign_with_label(sig, "KeyPackageTBS", mls::key_package_tbs(kp));
  };
  // Each case breaks one thing. The leaf signature and suite cases sign the package again, while
  // the first leaves the package signature broken and the last replaces it with one from a key
  // that is not in the leaf.
  struct Case {
    const char* what;
    std::function<void(mls::KeyPackage&)> change;
    const char* their_reason;  // in ts-mls's error text
  } broken[] = {
      {"package signature", [](auto& kp) { kp.signature[5] ^= 1; }, "keypackage signature"},
      {"leaf signature", [&](auto& kp) { kp.leaf_node.signature[5] ^= 1; resign(kp); }, "leaf node signature"},
      {"another suite", [&](auto& kp) { kp.cipher_suite = 1; resign(kp); }, "CipherSuite"},
      {"signed by another key", [&](auto& kp) {
         kp.signature = *mls::sign_with_label(*mls::generate_signature_key(), "KeyPackageTBS", mls::key_package_tbs(kp));
       }, "keypackage signature"},
  };
  for (const auto& c : broken) {
    // A fresh copy for each case, so that changes do not add up.
    auto kp = ours.key_package;
    c.change(kp);
    EXPECT_FALSE(mls::validate_key_package(kp, now())) << "ours: " << c.what;
    json t = ts.call({{"cmd", "validate_key_package"}, {"key_package", key_package_hex(kp)}});
    // The default of true makes an answer without an ok field fail here. A dead or silent driver
    // also gives ok=false, so the next check on the error text is what proves that ts-mls refused
    // for the expected reason.
    EXPECT_FALSE(t.value("ok", true)) << "ts-mls: " << c.what;
    EXPECT_NE(t.value("error", "").find(c.their_reason), std::string::npos) << t.dump();
  }

  r = ts.call({{"cmd", "key_package"}, {"identity", "theirs"}});
  ASSERT_OK(r);
  auto msg = message_of(r["key_package"]);
  ASSERT_EQ(msg.wire_format(), mls::WireFormat::key_package);
  const auto& theirs = std::get<mls::KeyPackage>(msg.body);
  auto valid = mls::validate_key_package(theirs, now());
  EXPECT_TRUE(valid) << valid.error().message();
  EXPECT_EQ(theirs.leaf_node.credential.identity, bytes_of("theirs"));
  EXPECT_EQ(message_hex(msg), r["key_package"].get<std::string>()) << "re-encodes to the same bytes";
  auto tampered = theirs;
  tampered.signature[5] ^= 1;
  EXPECT_FALSE(mls::validate_key_package(tampered, now())) << "their package signature";
  tampered = theirs;
  tampered.leaf_node.signature[5] ^= 1;
  EXPECT_FALSE(mls::validate_key_package(tampered, now())) << "their leaf signature";
  // One second after not_after is the first moment outside the lifetime; the package itself is
  // unchanged.
  EXPECT_FALSE(mls::validate_key_package(theirs, theirs.leaf_node.lifetime.not_after + 1)) << "past its lifetime";
}

// Two members, one ours and one ts-mls; the parameter says whether we create the group.
class TsMlsGroup : public ::testing::TestWithParam<bool> {
 protected:
  // Leaves both sides in epoch 1. When we create, our commit adds their key package and they join
  // from the Welcome; otherwise they add ours and we join. Both paths end with an answer from
  // ts-mls that carries its state, which is compared with ours.
  void SetUp() override {
    sig_ = *mls::generate_signature_key();
    own_ = *mls::create_key_package(sig_, options("ours"));
    json kp = ts_.call({{"cmd", "key_package"}, {"identity", "theirs"}});
    ASSERT_OK(kp);
    json joined;
    if (we_create()) {
      auto g = mls::Group::create(group_id_, own_);
      ASSERT_TRUE(g) << g.error().message();
      group_ = std::move(*g);
      auto theirs = std::get<mls::KeyPackage>(message_of(kp["key_package"]).body);
      auto out = group_.commit_add(sig_, theirs, {}, now());
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_TRUE(out->welcome);
      // commit_add only leaves the commit pending. Without the merge we would still be in epoch 0
      // while ts-mls joins in epoch 1. The commit itself is not sent, as there is no other member
      // to read it.
      ASSERT_TRUE(group_.merge_pending_commit());
      joined = ts_.call({{"cmd", "join"}, {"welcome", message_hex(*out->welcome)}});
    } else {
      ASSERT_OK(ts_.call({{"cmd", "create"}, {"group_id", to_hex(group_id_)}}));
      joined = ts_.call({{"cmd", "add"}, {"key_package", key_package_hex(own_.key_package)}});
      // Checked here already, because the welcome field is read before the common check below.
      ASSERT_OK(joined);
      auto welcome = message_of(joined["welcome"]);
      ASSERT_EQ(welcome.wire_format(), mls::WireFormat::welcome);
      auto g = mls::Group::join(std::get<mls::Welcome>(welcome.body), own_, std::nullopt, now());
      ASSERT_TRUE(g) << g.error().message();
      group_ = std::move(*g);
    }
    ASSERT_OK(joined);
    expect_in_step(joined);
    // expect_in_step records only non-fatal failures, after which the test body would still run.
    // This turns them into a fatal one, so no test starts from a group that is out of step.
    ASSERT_FALSE(HasFailure());
  }

  bool we_create() const { return GetParam(); }
  // The creator sits in leaf 0 and the member it adds takes leaf 1.
  uint32_t their_leaf() const { return we_create() ? 1 : 0; }

  // The epoch authenticator comes out of the epoch's key schedule, so equal values mean that both
  // sides derived the same secrets without any secret being sent over. The tree hash does the same
  // for the public tree. The answer passed in must have been made after ts-mls reached the epoch
  // we are in.
  void expect_in_step(const json& theirs) {
    EXPECT_EQ(theirs["epoch"], group_.epoch());
    EXPECT_EQ(theirs["epoch_authenticator"], to_hex(group_.epoch_authenticator()));
    EXPECT_EQ(theirs["tree_hash"], to_hex(group_.context().tree_hash));
  }
  void expect_in_step() { expect_in_step(ts_.call({{"cmd", "state"}})); }

  // ts-mls seals; the PrivateMessage comes back decoded.
  mls::PrivateMessage their_seal(const mls::Bytes& data, const mls::Bytes& aad) {
    json r = ts_.call({{"cmd", "seal"}, {"data", to_hex(data)}, {"aad", to_hex(aad)}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // above and an empty message is returned; opening that then fails in the caller.
    if (!r.value("ok", false)) return {};
    return pm(message_of(r["message"]));
  }
  mls::PrivateMessage our_seal(const mls::Bytes& data, const mls::Bytes& aad) {
    auto m = group_.seal(sig_, data, aad);
    EXPECT_TRUE(m) << m.error().message();
    return m ? pm(*m) : mls::PrivateMessage{};
  }
  json their_open(const mls::PrivateMessage& m) { return ts_.call({{"cmd", "open"}, {"message", private_hex(m)}}); }

  // Each side opens what the other sealed, with the authenticated data it was sent with.
  void expect_exchange(const mls::Bytes& data, const mls::Bytes& aad) {
    json r = their_open(our_seal(data, aad));
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(r["kind"], "application");
    EXPECT_EQ(r["data"], to_hex(data));
    EXPECT_EQ(r["aad"], to_hex(aad));
    auto got = group_.open(their_seal(data, aad));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, data);
    EXPECT_EQ(got->authenticated_data, aad);
    // The sender is reported as a leaf index, which depends on who created the group.
    EXPECT_EQ(got->sender, their_leaf());
    EXPECT_EQ(got->epoch, group_.epoch());
  }

  // A path-only commit from our side: ts-mls applies it first, then we merge our pending copy. The
  // comparison has to wait for the merge, since until then we are one epoch behind the answer in
  // r.
  void our_commit(const mls::Bytes& aad) {
    auto c = group_.commit_update(sig_, aad);
    ASSERT_TRUE(c) << c.error().message();
    // Nobody is added, so there is no one to welcome.
    EXPECT_FALSE(c->welcome);
    json r = their_open(pm(c->commit));
    ASSERT_OK(r);
    EXPECT_EQ(r["kind"], "commit");
    EXPECT_EQ(r["aad"], to_hex(aad));
    ASSERT_TRUE(group_.merge_pending_commit());
    expect_in_step(r);
  }
  // The mirror of our_commit. ts-mls has already moved on when it answers, so we only process the
  // commit, which returns its authenticated data, and then compare states.
  void their_commit(const mls::Bytes& aad) {
    json r = ts_.call({{"cmd", "commit"}, {"aad", to_hex(aad)}});
    ASSERT_OK(r);
    auto commit = message_of(r["commit"]);
    ASSERT_EQ(commit.wire_format(), mls::WireFormat::private_message);
    auto got = group_.process_commit(pm(commit));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, aad);
    expect_in_step(r);
  }

  // googletest builds a new fixture for each test, so every test has its own driver process and
  // group.
  TsMlsPeer ts_;
  mls::Bytes group_id_ = bytes_of("interop group");
  mls::SignatureKey sig_;
  mls::KeyPackageBundle own_;
  mls::Group group_;
};

TEST_P(TsMlsGroup, BothSeeTheSameMembers) {
  EXPECT_EQ(group_.epoch(), 1u);
  EXPECT_EQ(group_.own_leaf(), we_create() ? 0u : 1u);
  auto members = group_.members();
  ASSERT_EQ(members.size(), 2u);
  // With two members and no gap between them, the position in the list equals the leaf index.
  EXPECT_EQ(members[their_leaf()].credential.identity, bytes_of("theirs"));
  EXPECT_EQ(members[group_.own_leaf()].signature_key, sig_.public_key);
}

TEST_P(TsMlsGroup, ApplicationDataBothWays) {
  // The cases cover either part being empty as well as large data. At 64 KiB the data alone is
  // 131072 hex digits, more than the 65536 bytes the peer reads at a time, so the answer has to be
  // put together from several reads.
  struct Case {
    const char* what;
    mls::Bytes data, aad;
  } cases[] = {
      {"short with authenticated data", bytes_of("hello"), bytes_of("envelope v1")},
      {"no authenticated data", bytes_of("x"), {}},
      {"empty data", {}, bytes_of("only aad")},
      {"1 KiB", mls::Bytes(1024, 0x5a), mls::Bytes(40, 0x01)},
      {"64 KiB", mls::Bytes(65536, 0xa5), bytes_of("big")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_exchange(c.data, c.aad);
  }
}

// A changed authenticated data fails to open on either side, and the message as sent still
// opens afterwards: the failure used up no key.
TEST_P(TsMlsGroup, ChangedAuthenticatedDataIsRefused) {
  mls::Bytes aad = bytes_of("route 7");
  auto ours = our_seal(bytes_of("to ts-mls"), aad);
  // Same length with one bit flipped, one byte longer, and empty: the 7 bytes become 7, 8 and 0.
  // The std::function wrappers give the three lambdas one common type, which the braced list
  // needs.
  for (auto change : {std::function<void(mls::Bytes&)>([](auto& a) { a.back() ^= 1; }),
                      std::function<void(mls::Bytes&)>([](auto& a) { a.push_back(0); }),
                      std::function<void(mls::Bytes&)>([](auto& a) { a.clear(); })}) {
    auto tampered = ours;
    change(tampered.authenticated_data);
    // Only the authenticated data differs; ciphertext and encrypted sender data are those of the
    // good message.
    json r = their_open(tampered);
    EXPECT_FALSE(r.value("ok", true)) << r.dump();
  }
  json r = their_open(ours);
  ASSERT_OK(r);
  EXPECT_EQ(r["data"], to_hex(bytes_of("to ts-mls")));

  auto theirs = their_seal(bytes_of("to us"), aad);
  auto tampered = theirs;
  tampered.authenticated_data.back() ^= 1;
  auto bad = group_.open(tampered);
  ASSERT_FALSE(bad);
  // The kind matters too: the message must get as far as decryption and fail there, not be turned
  // away as malformed.
  EXPECT_EQ(bad.error().kind, mls::ErrorKind::decrypt_failed);
  auto good = group_.open(theirs);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->data, bytes_of("to us"));
}

TEST_P(TsMlsGroup, PathOnlyCommitsBothWays) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    our_commit(bytes_of("ours " + std::to_string(round)));
    expect_exchange(bytes_of("after our commit"), {});
    their_commit(bytes_of("theirs " + std::to_string(round)));
    expect_exchange(bytes_of("after their commit"), bytes_of("a"));
  }
  // The group starts in epoch 1, and two rounds of two commits add four.
  EXPECT_EQ(group_.epoch(), 5u);
  auto members = group_.members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[their_leaf()].credential.identity, bytes_of("theirs"));
}

TEST_P(TsMlsGroup, OutOfOrderAndPastEpochDelivery) {
  // Three messages each way, read last first.
  std::vector<mls::PrivateMessage> from_ts, from_us;
  for (uint8_t i = 0; i < 3; ++i) {
    // Authenticated data starts at 0x10 from ts-mls and at 0x20 from us, so a message mixed up in
    // order or direction would show.
    from_ts.push_back(their_seal({i}, {static_cast<uint8_t>(0x10 + i)}));
    from_us.push_back(our_seal({i}, {static_cast<uint8_t>(0x20 + i)}));
  }
  // Opening message 2 first makes the receiver step past 0 and 1 and keep their keys, which the
  // next two opens then need.
  for (size_t i : {2, 0, 1}) {
    SCOPED_TRACE(i);
    auto got = group_.open(from_ts[i]);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, mls::Bytes{static_cast<uint8_t>(i)});
    EXPECT_EQ(got->authenticated_data, mls::Bytes{static_cast<uint8_t>(0x10 + i)});
    json r = their_open(from_us[i]);
    ASSERT_OK(r);
    EXPECT_EQ(r["data"], to_hex(mls::Bytes{static_cast<uint8_t>(i)}));
    EXPECT_EQ(r["aad"], to_hex(mls::Bytes{static_cast<uint8_t>(0x20 + i)}));
  }
  // The key of a message is gone once it has been opened, so a replay in the same epoch fails.
  EXPECT_FALSE(group_.open(from_ts[0])) << "read twice";
  EXPECT_FALSE(their_open(from_us[0]).value("ok", true)) << "read twice";

  // Messages of epoch 1 delivered after a commit from each side.
  auto late_ts = their_seal(bytes_of("late to us"), bytes_of("e1"));
  auto late_us = our_seal(bytes_of("late to ts"), bytes_of("e1"));
  our_commit({});
  their_commit({});
  ASSERT_EQ(group_.epoch(), 3u);
  auto got = group_.open(late_ts);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, bytes_of("late to us"));
  // The epoch reported is the one the message was sealed in, not the group's current one.
  EXPECT_EQ(got->epoch, 1u);
  json r = their_open(late_us);
  ASSERT_OK(r);
  EXPECT_EQ(r["data"], to_hex(bytes_of("late to ts")));
  EXPECT_EQ(r["epoch"], 1);
  expect_exchange(bytes_of("current epoch"), {});
}

// Our state written out and read back, with a message not yet read and a commit of ours still
// pending, goes on talking to ts-mls.
TEST_P(TsMlsGroup, OurStateSurvivesEncodeAndDecode) {
  // Sealed before the export and opened after it, so the decoded state must still have the
  // receiving keys for this epoch.
  auto unread = their_seal(bytes_of("before export"), bytes_of("x"));
  auto pending = group_.commit_update(sig_, bytes_of("pending"));
  ASSERT_TRUE(pending) << pending.error().message();
  auto bytes = group_.encode();
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto decoded = mls::Group::decode(bytes->view());
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The decoded group replaces the original, so everything below depends on what was written out.
  group_ = std::move(*decoded);
  ASSERT_TRUE(group_.has_pending_commit());

  auto got = group_.open(unread);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, bytes_of("before export"));
  // The commit message was made before the export, but the state merged next comes from the
  // decoded group. Had the pending part been lost or changed, the epoch authenticators would
  // differ in the comparison that follows.
  json r = their_open(pm(pending->commit));
  ASSERT_OK(r);
  ASSERT_TRUE(group_.merge_pending_commit());
  expect_in_step(r);
  // A commit from the other side has to be decrypted with our private tree keys, including those
  // from the merged update, so this shows that they came through as well.
  their_commit({});
  expect_exchange(bytes_of("after the round trip"), bytes_of("y"));
}

// Runs each fixture test twice; true means we create the group, and the name shows which side did.
INSTANTIATE_TEST_SUITE_P(Creator, TsMlsGroup, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WeCreate" : "TsMlsCreates"; });


// ts-mls creates its groups with group-context extensions: a required_capabilities that our leaf
// meets is accepted and carried unchanged through commits both ways; one our leaf does not meet,
// or any further extension, is refused.
TEST(TsMlsGroupContext, RequiredCapabilitiesThatOurLeafMeetsAreKeptThroughEveryEpoch) {
  TsMlsPeer ts;
  auto sig = *mls::generate_signature_key();
  auto opts = options("ours");
  // The leaf lists everything the group will require below: extension types 3 and 0xff0a, and
  // credential type 1, which is the basic credential.
  opts.capabilities.versions = {mls::kProtocolVersionMls10};
  opts.capabilities.cipher_suites = {mls::kCipherSuite3};
  opts.capabilities.credentials = {1};
  opts.capabilities.extensions = {3, 0xff0a};
  auto own = *mls::create_key_package(sig, opts);
  // The package itself is not used; as in the fixture, this call comes before create and is where
  // their identity is given.
  ASSERT_OK(ts.call({{"cmd", "key_package"}, {"identity", "theirs"}}));
  mls::Bytes group_id = bytes_of("required capabilities");
  // The empty proposal list is spelled json::array() because bare braces would make a JSON null.
  json caps = {{"extension_types", {3, 0xff0a}}, {"proposal_types", json::array()}, {"credential_types", {"basic"}}};
  ASSERT_OK(ts.call({{"cmd", "create"}, {"group_id", to_hex(group_id)}, {"required_capabilities", caps}}));
  json added = ts.call({{"cmd", "add"}, {"key_package", key_package_hex(own.key_package)}});
  ASSERT_OK(added);
  auto welcome = message_of(added["welcome"]);
  auto g = mls::Group::join(std::get<mls::Welcome>(welcome.body), own, std::nullopt, now());
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->context().extensions.size(), 1u);
  // A copy taken at the join, so the comparison after two more epochs is with the extensions as
  // they first arrived.
  const mls::Extensions joined_with = g->context().extensions;
  EXPECT_EQ(joined_with[0].extension_type, 3);

  auto out = g->commit_update(sig, bytes_of("ours"));
  ASSERT_TRUE(out) << out.error().message();
  // Here we merge before ts-mls opens the commit, unlike in the fixture. Either order works,
  // because the message is already made and the sides are compared only after the next commit.
  ASSERT_TRUE(g->merge_pending_commit());
  json opened = ts.call({{"cmd", "open"}, {"message", message_hex(out->commit)}});
  ASSERT_OK(opened);
  json theirs = ts.call({{"cmd", "commit"}, {"aad", ""}});
  ASSERT_OK(theirs);
  auto processed = g->process_commit(pm(message_of(theirs["commit"])));
  ASSERT_TRUE(processed) << processed.error().message();
  // Joined in epoch 1, then one commit from each side.
  EXPECT_EQ(g->epoch(), 3u);
  EXPECT_EQ(theirs["epoch_authenticator"], to_hex(g->epoch_authenticator()));
  EXPECT_EQ(g->context().extensions, joined_with);

  auto sealed = g->seal(sig, bytes_of("hello"), {});
  ASSERT_TRUE(sealed);
  json read = ts.call({{"cmd", "open"}, {"message", private_hex(pm(*sealed))}});
  ASSERT_OK(read);
  EXPECT_EQ(read["data"], to_hex(bytes_of("hello")));
}

TEST(TsMlsGroupContext, OtherGroupContextExtensionsAreRefused) {
  TsMlsPeer ts;
  auto sig = *mls::generate_signature_key();
  auto own = *mls::create_key_package(sig, options("ours"));
  ASSERT_OK(ts.call({{"cmd", "key_package"}, {"identity", "theirs"}}));
  json caps = {{"credential_types", {"basic"}}};
  // The application_id puts a second extension in the group context beside required_capabilities.
  // ts-mls creates the group and adds us without complaint, so the refusal below is our own, made
  // while joining.
  ASSERT_OK(ts.call({{"cmd", "create"}, {"group_id", to_hex(bytes_of("g"))}, {"required_capabilities", caps},
                     {"application_id", to_hex(bytes_of("app"))}}));
  json added = ts.call({{"cmd", "add"}, {"key_package", key_package_hex(own.key_package)}});
  ASSERT_OK(added);
  auto welcome = message_of(added["welcome"]);
  auto g = mls::Group::join(std::get<mls::Welcome>(welcome.body), own, std::nullopt, now());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, mls::ErrorKind::invalid_message);
}

}  // namespace
