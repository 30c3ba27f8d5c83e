// The unlock steps against real signers: Node's crypto signs as the phone's client does (P-256,
// SPKI export, DER signatures) and openssl writes the key encodings a canonical check must refuse.
#include <korvane/unlock/steps.hpp>

#include "node_signer.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/statements.hpp>

#include <base/bytes.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace korvane::unlock {
namespace {

using base::Bytes;
using base::ByteView;
using protocol::DeviceId;

using testing::hex;
using testing::NodeSigner;
using testing::run;

// Fills a 32-byte key with the seed and derives the id from it, so the same seed gives the same
// device wherever it is used. A test that needs another device has to pick a seed other than 1 and
// 2, which the two constants below take.
DeviceId device(uint8_t seed) {
  std::array<uint8_t, 32> pk{};
  pk.fill(seed);
  return protocol::device_id_from_key(pk);
}

const DeviceId kDesktop = device(1);
const DeviceId kPhone = device(2);

class UnlockSteps : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so its tests share one signer and one key pair;
  // a signature made in any of them can be checked against the same SPKI. The key comes from the
  // signer, hence the order here and the reverse order in the teardown.
  static void SetUpTestSuite() {
    signer_ = new NodeSigner;
    key_ = new NodeSigner::Key(signer_->key());
    ASSERT_EQ(key_->spki.size(), kPublicKeyBytes) << "node must export a 91-byte SPKI";
  }
  static void TearDownTestSuite() {
    delete key_;
    delete signer_;
  }
  static NodeSigner* signer_;
  static NodeSigner::Key* key_;

  // Builds the row of a phone enrolled at 1000 with no failures and no pause. It is returned by
  // value, so a test can change its copy and still compare against a fresh one.
  UnlockKey verifier_key() const { return UnlockKey{kPhone, UnlockRole::verifier, key_->spki, 1000, 0, 0}; }
};
NodeSigner* UnlockSteps::signer_ = nullptr;
NodeSigner::Key* UnlockSteps::key_ = nullptr;

TEST_F(UnlockSteps, EnrolmentTakesNodeProofAndRefusesTheRest) {
  const Bytes statement = enrol_signing_payload(kDesktop, kPhone, key_->spki);
  const Bytes proof = signer_->sign(*key_, statement);
  ASSERT_TRUE(verify_signature(key_->spki, statement, proof));

  // After the proof come the grant, the session's lock state, the cached row and the current time.
  // Here the grant is held, the session is known to be unlocked and no row is cached, so the new
  // row takes 5000 as its enrolment time and starts with zero failures and no pause.
  EnrolInputs in{kDesktop, kPhone, key_->spki, proof, true, false, nullptr, 5000};
  EnrolVerdict v = decide_enrolment(in);
  ASSERT_EQ(v.outcome, UnlockEnrolOutcome::enrolled);
  EXPECT_EQ(*v.row, (UnlockKey{kPhone, UnlockRole::verifier, key_->spki, 5000, 0, 0}));

  // Re-enrolling keeps the count and pause, and the enrolment time for the same key.
  const UnlockKey cached{kPhone, UnlockRole::verifier, key_->spki, 77, 2, 9999};
  // The time passed in is still 5000, yet the result must be 77, 2 and 9999 from the cached row.
  // Otherwise a paused phone could lift its pause by enrolling again. The inputs hold only a
  // pointer, so the cached row must outlive the call.
  in.cached = &cached;
  EXPECT_EQ(*decide_enrolment(in).row, cached);

  // The right key signs a statement that differs only in the phone's id, so the refusal below
  // shows that the id is bound into the proof.
  const Bytes signed_for_other = signer_->sign(*key_, enrol_signing_payload(kDesktop, device(3), key_->spki));
  struct Case {
    const char* name;
    bool granted;
    std::optional<bool> locked;
    Bytes proof;
    UnlockEnrolOutcome want;
  };
  // The rows spoil one condition each and leave the others as in the accepted enrolment, so the
  // outcome can be traced to that condition. An unknown lock state is refused just like a locked
  // session.
  const Case cases[] = {
      {"not granted", false, false, proof, UnlockEnrolOutcome::not_granted},
      {"session locked", true, true, proof, UnlockEnrolOutcome::unavailable},
      {"session state unknown", true, std::nullopt, proof, UnlockEnrolOutcome::unavailable},
      {"proof for another signer", true, false, signed_for_other, UnlockEnrolOutcome::bad_signature},
      {"proof not DER", true, false, Bytes(proof.begin(), proof.end() - 1), UnlockEnrolOutcome::bad_signature},
  };
  for (const auto& c : cases) {
    EnrolInputs bad{kDesktop, kPhone, key_->spki, c.proof, c.granted, c.locked, nullptr, 5000};
    const EnrolVerdict r = decide_enrolment(bad);
    EXPECT_EQ(r.outcome, c.want) << c.name;
    // A refusal must carry no row, so a caller has nothing to store by mistake.
    EXPECT_FALSE(r.row) << c.name;
  }
}

// Encodings of P-256 (and other) keys that are not the one canonical 91-byte SPKI.
TEST_F(UnlockSteps, NonCanonicalKeysRefusedAtEnrolmentAndFailTheLoad) {
  const auto keys = testing::non_canonical_keys();
  ASSERT_EQ(keys.canonical.size(), kPublicKeyBytes);
  // Shows that the check accepts the proper encoding; without this, a check that refused
  // everything would pass the loop below.
  EXPECT_TRUE(canonical_public_key(keys.canonical));

  const storage::StoredUnlockKey good_row = to_stored(verifier_key());
  for (const auto& [name, spki] : keys.table) {
    EXPECT_FALSE(canonical_public_key(spki)) << name;
    // A signature by the real key over the statement naming this encoding still gets bad proof.
    const Bytes statement = enrol_signing_payload(kDesktop, kPhone, spki);
    const Bytes proof = signer_->sign(*key_, statement);
    EnrolInputs in{kDesktop, kPhone, spki, proof, true, false, nullptr, 1};
    EXPECT_EQ(decide_enrolment(in).outcome, UnlockEnrolOutcome::bad_signature) << name;
    // One such row among good ones fails the whole load.
    storage::StoredUnlockKey bad_row = good_row;
    // A different device id keeps the two rows from clashing, which leaves the key encoding as the
    // only thing wrong with the second one.
    bad_row.device_id = device(9);
    bad_row.public_key = spki;
    auto loaded = load_keys({good_row, bad_row});
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_EQ(loaded.error(), KeyLoadError::bad_row);
  }
  // The good row loads by itself, so the failures above come from the added row. The comparison
  // also checks that storing and loading a key gives back equal fields.
  auto loaded = load_keys({good_row});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->at(0), verifier_key());
}

TEST(UnlockKeyTimes, StoredWithinSignedRangeAndPauseSaturates) {
  EXPECT_EQ(saturating_add_ms(10, 20), 30u);
  EXPECT_EQ(saturating_add_ms(kMaxStoredMs - 5, kPauseMs), kMaxStoredMs);
  // Plain unsigned addition would wrap to 0 here, and a pause ending at 0 would already be over.
  // The sum has to stop at the maximum instead.
  EXPECT_EQ(saturating_add_ms(UINT64_MAX, 1), kMaxStoredMs);
  // Both times and the failure count start above what a row may hold. Storing must clamp them: a
  // plain conversion of UINT64_MAX to a signed 64-bit value would give -1.
  UnlockKey k{kPhone, UnlockRole::signer, Bytes(91, 0), UINT64_MAX, 7, kMaxStoredMs + 1};
  const storage::StoredUnlockKey row = to_stored(k);
  EXPECT_EQ(row.enrolled_at_ms, INT64_MAX);
  EXPECT_EQ(row.paused_until_ms, INT64_MAX);
  EXPECT_EQ(row.failures, kMaxFailures);
  EXPECT_FALSE(row.role);
  // Negative stored times are out of range.
  storage::StoredUnlockKey neg = row;
  neg.paused_until_ms = -1;
  EXPECT_FALSE(load_keys({neg}).has_value());
}

TEST_F(UnlockSteps, RequestChecksInOrder) {
  const UnlockKey key = verifier_key();
  UnlockKey paused = key;
  // The end of the pause is exclusive: the table expects a refusal at 1999, while at 2000 the
  // request gets past the pause and fails only on the lock state.
  paused.paused_until_ms = 2000;
  struct Case {
    const char* name;
    RequestInputs in;
    std::optional<UnlockOutcome> want;
  };
  // The inputs are the grant, the key, the time, the lock state, nearby and the random bytes. The
  // first row breaks several conditions at once and must still answer not_granted, so the grant
  // has to be looked at before the rest. No outcome means that a challenge may be issued.
  const Case cases[] = {
      {"not granted (checked first)", {false, nullptr, 1000, true, false, false}, UnlockOutcome::not_granted},
      {"no key", {true, nullptr, 1000, true, true, true}, UnlockOutcome::not_enrolled},
      {"paused", {true, &paused, 1999, true, true, true}, UnlockOutcome::paused},
      {"pause ran out, not locked", {true, &paused, 2000, false, true, true}, UnlockOutcome::not_locked},
      {"host state unknown", {true, &key, 1000, std::nullopt, true, true}, UnlockOutcome::unavailable},
      {"not nearby", {true, &key, 1000, true, false, true}, UnlockOutcome::not_nearby},
      {"no random bytes", {true, &key, 1000, true, true, false}, UnlockOutcome::unavailable},
      {"challenge", {true, &key, 1000, true, true, true}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_request(c.in), c.want) << c.name;
}

// The whole verifier side of an approval with Node's signatures: replay, mismatch, staleness and
// the failure count, in the order a hostile or confused phone would produce them.
TEST_F(UnlockSteps, ApprovalConsumesChallengeAndCountsBadSignatures) {
  const HostState locked{"s1", 4, true};
  const auto t0 = Clock::now();
  const protocol::Digest32 nonce{0xaa, 1, 2, 3};
  const protocol::Id16 conv{7}, op{9};
  Challenges challenges;
  challenges[kPhone] = make_challenge(locked, t0, 10'000, nonce, conv, op);
  // The challenge was made at wall time 10'000 and lives 60 s, so 10'000 + 60'000 = 70'000. The
  // phone signs this deadline, so the statements below must use the same number.
  EXPECT_EQ(challenges[kPhone].valid_until_ms, 70'000u);

  UnlockKey key = verifier_key();
  // The wall time and the monotonic time both stand 10 s after the challenge was made. The key is
  // passed by pointer, so later changes to the local key are seen through these inputs too.
  ApproveInputs in{kPhone, nonce, op, conv, true, &key, 20'000, t0 + std::chrono::seconds(10), locked};

  // Another operation_id or nonce: expired, the challenge stays.
  ApproveInputs other_op = in;
  other_op.operation_id = protocol::Id16{8};
  // An approval that does not match must leave the challenge in place, or a stray message could
  // use up the one the phone is still answering.
  EXPECT_EQ(gate_approval(challenges, other_op).outcome, UnlockOutcome::expired);
  ApproveInputs other_nonce = in;
  other_nonce.nonce[0] ^= 1;
  EXPECT_EQ(gate_approval(challenges, other_nonce).outcome, UnlockOutcome::expired);
  ASSERT_EQ(challenges.count(kPhone), 1u);

  // A right signature consumes the challenge; the same approval replayed finds nothing.
  const Bytes statement = approve_signing_payload(kDesktop, kPhone, nonce, 70'000);
  const Bytes good = signer_->sign(*key_, statement);
  ApproveGate g = gate_approval(challenges, in);
  ASSERT_FALSE(g.outcome);
  ASSERT_TRUE(g.consumed);
  // The gate takes the challenge out before any signature is judged, so a failed signature costs
  // the challenge as well and cannot be retried against it.
  EXPECT_TRUE(challenges.empty());
  SignatureVerdict v = judge_signature(key, kDesktop, kPhone, *g.consumed, good, 20'000);
  EXPECT_TRUE(v.good);
  EXPECT_EQ(gate_approval(challenges, in).outcome, UnlockOutcome::expired);

  // Stale or moved challenges are consumed and expire even with a right signature.
  struct Stale {
    const char* name;
    ApproveInputs in;
  };
  // Each copy departs from the passing approval in one field. The first moves only the monotonic
  // clock and the second only the wall clock, so passing either deadline is enough to expire the
  // challenge.
  ApproveInputs late = in;
  late.mono_now = t0 + std::chrono::seconds(61);
  ApproveInputs wall_late = in;
  wall_late.now_ms = 70'001;
  ApproveInputs new_generation = in;
  new_generation.host.generation = 5;
  ApproveInputs other_conversation = in;
  other_conversation.conversation_id = protocol::Id16{6};
  for (const auto& s : {Stale{"61 s later", late}, Stale{"wall clock past valid_until", wall_late},
                        Stale{"session generation changed", new_generation},
                        Stale{"another conversation", other_conversation}}) {
    // The previous round consumed the challenge, so every round needs a new one. Unlike a wrong
    // nonce or operation id, these cases answer expired and also hand back the consumed challenge.
    challenges[kPhone] = make_challenge(locked, t0, 10'000, nonce, conv, op);
    ApproveGate r = gate_approval(challenges, s.in);
    EXPECT_EQ(r.outcome, UnlockOutcome::expired) << s.name;
    EXPECT_TRUE(r.consumed) << s.name;
    EXPECT_TRUE(challenges.empty()) << s.name;
  }

  // Three bad signatures in a row: bad_signature, bad_signature, paused; non-DER counts too.
  Bytes wrong = signer_->sign(*key_, approve_signing_payload(kDesktop, kPhone, nonce, 70'001));
  Bytes not_der = good;
  // Byte 1 holds the length of the outer DER sequence. A P-256 signature is short enough for the
  // one-byte form, and DER demands the shortest form, so 0x81 makes the encoding invalid.
  not_der[1] = 0x81;  // long-form length
  const PendingChallenge c = make_challenge(locked, t0, 10'000, nonce, conv, op);
  const std::pair<Bytes, UnlockOutcome> bad_run[] = {
      {wrong, UnlockOutcome::bad_signature}, {not_der, UnlockOutcome::bad_signature}, {Bytes{}, UnlockOutcome::paused}};
  for (const auto& [sig, want] : bad_run) {
    v = judge_signature(key, kDesktop, kPhone, c, sig, 20'000);
    EXPECT_FALSE(v.good);
    EXPECT_EQ(v.outcome, want);
    // The verdict carries the updated key, which must be fed into the next call for the count to
    // go 1, 2, 3. If it were dropped, every round would start from 0 and the third would not
    // pause.
    key = v.key;
  }
  EXPECT_EQ(key.failures, 3);
  EXPECT_EQ(key.paused_until_ms, 20'000 + kPauseMs);
  // While paused the approval is refused before any challenge is looked at.
  challenges[kPhone] = c;
  // One millisecond before the pause ends, so still paused. The gate sees it because the inputs
  // point at the key updated in the loop.
  in.now_ms = 20'000 + kPauseMs - 1;
  EXPECT_EQ(gate_approval(challenges, in).outcome, UnlockOutcome::paused);
  EXPECT_EQ(challenges.count(kPhone), 1u);
  // After the pause the next bad signature counts from 1; a success clears everything.
  v = judge_signature(key, kDesktop, kPhone, c, wrong, 20'000 + kPauseMs);
  EXPECT_EQ(v.outcome, UnlockOutcome::bad_signature);
  EXPECT_EQ(v.key.failures, 1);
  EXPECT_EQ(v.key.paused_until_ms, 0u);
  EXPECT_EQ(after_unlock(v.key), verifier_key());
  // The pause saturates inside the stored range.
  key.paused_until_ms = 0;
  // With two failures already counted, the next bad one starts a pause. Its end would lie beyond
  // the stored maximum, so it is capped there.
  key.failures = 2;
  EXPECT_EQ(judge_signature(key, kDesktop, kPhone, c, wrong, kMaxStoredMs - 1).key.paused_until_ms, kMaxStoredMs);
}

TEST(UnlockRecheck, BeforeUnlockInOrder) {
  const auto t0 = Clock::now();
  const HostState locked{"s", 3, true}, unlocked{"s", 3, false};
  // The challenge remembers the host state it was made under, and the recheck compares that with
  // the state at the moment of unlocking.
  const PendingChallenge c = make_challenge(locked, t0, 0, {}, {}, {});
  const PendingChallenge not_locked = make_challenge(unlocked, t0, 0, {}, {}, {});
  const auto soon = t0 + std::chrono::seconds(5);
  struct Case {
    const char* name;
    const PendingChallenge& challenge;
    bool granted;
    Clock::time_point now;
    HostState host;
    bool installed;
    std::optional<UnlockOutcome> want;
  };
  // The deadline is inclusive: at exactly 60 s the challenge has expired. In the row challenged
  // while unlocked the host has not moved since, so the answer is not_locked and not expired.
  const Case cases[] = {
      {"grant withdrawn meanwhile", c, false, soon, locked, true, UnlockOutcome::not_granted},
      {"deadline reached", c, true, t0 + std::chrono::seconds(60), locked, true, UnlockOutcome::expired},
      {"host state moved", c, true, soon, HostState{"s", 4, true}, true, UnlockOutcome::expired},
      {"host gone", c, true, soon, locked, false, UnlockOutcome::unavailable},
      {"challenged while unlocked", not_locked, true, soon, unlocked, true, UnlockOutcome::not_locked},
      {"unlock", c, true, soon, locked, true, std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(recheck_before_unlock(k.challenge, k.granted, k.now, k.host, k.installed), k.want) << k.name;
}

TEST(UnlockView, LockStateByRoleAndReportAge) {
  const auto t0 = Clock::now();
  const DeviceId desktop_a = device(4), desktop_b = device(5), desktop_c = device(6), phone = device(7);
  const std::vector<UnlockKey> keys = {
      {desktop_a, UnlockRole::signer, Bytes(91, 1), 1, 0, 0},
      {desktop_b, UnlockRole::signer, Bytes(91, 2), 1, 0, 0},
      {desktop_c, UnlockRole::signer, Bytes(91, 3), 1, 0, 0},
      {phone, UnlockRole::verifier, Bytes(91, 4), 1, 2, 555},
  };
  // A report of exactly 150 s is gone, one of 149 s is shown; c's report is from a peer that has
  // disconnected.
  LockReports reports = {{desktop_a, {true, t0 - std::chrono::seconds(149)}},
                         {desktop_b, {false, t0 - std::chrono::seconds(150)}},
                         {desktop_c, {true, t0}}};
  const std::map<DeviceId, UnlockOutcome> outcomes = {{desktop_a, UnlockOutcome::expired}};
  // This desktop also has a key row, and the view must show it as not enrolled while its enrolment
  // is still running.
  const std::vector<DeviceId> enrolling = {desktop_c};
  const HostState unknown{};
  UnlockView v = build_view({unknown, keys, enrolling, reports, outcomes, t0});
  EXPECT_FALSE(v.host_available);
  ASSERT_EQ(v.peers.size(), 4u);
  EXPECT_EQ(v.peers[0], (UnlockPeerView{desktop_a, false, true, true, UnlockOutcome::expired, 0}));
  EXPECT_EQ(v.peers[1].locked, std::nullopt);
  EXPECT_FALSE(v.peers[2].enrolled);
  // For a phone that unlocks this device, the lock state shown is this host's own. It is absent
  // while the host state is unknown and becomes true below, once a locked host is passed in.
  EXPECT_EQ(v.peers[3], (UnlockPeerView{phone, true, true, std::nullopt, std::nullopt, 555}));

  const HostState locked{"s", 1, true};
  v = build_view({locked, keys, enrolling, reports, outcomes, t0});
  EXPECT_TRUE(v.host_available);
  EXPECT_EQ(v.peers[3].locked, true);

  // The last argument names the peers still connected. The second desktop's report goes because it
  // is 150 s old, the third's because its peer is not in the list although the report is fresh.
  prune_lock_reports(reports, t0, {desktop_a, desktop_b});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.count(desktop_a), 1u);
}

TEST(UnlockHostChange, ExpiresChallengesOnce) {
  const HostState a{"s1", 1, true};
  HostState last = a;
  Challenges challenges;
  challenges[kPhone] = make_challenge(a, Clock::now(), 0, {}, {}, protocol::Id16{1});
  challenges[device(3)] = make_challenge(a, Clock::now(), 0, {}, {}, protocol::Id16{2});
  // An unchanged state ends nothing, so the call can be repeated without harming open challenges.
  EXPECT_TRUE(expire_on_host_change(last, a, challenges).empty());
  EXPECT_EQ(challenges.size(), 2u);

  const HostState b{"s1", 2, true};
  auto out = expire_on_host_change(last, b, challenges);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& e : out) EXPECT_EQ(e.outcome, UnlockOutcome::expired);
  EXPECT_TRUE(challenges.empty());
  // The call also moves the remembered state forward, so the same change is not reported a second
  // time.
  EXPECT_EQ(last, b);

  // The generation stays at 2 and only the lock opens. The open challenge then ends as not_locked
  // instead of expired, and its operation id tells which request that was.
  const HostState unlocked{"s1", 2, false};
  challenges[kPhone] = make_challenge(b, Clock::now(), 0, {}, {}, protocol::Id16{3});
  out = expire_on_host_change(last, unlocked, challenges);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].outcome, UnlockOutcome::not_locked);
  EXPECT_EQ(out[0].operation_id, protocol::Id16{3});
}

TEST_F(UnlockSteps, NearbyTagIsNodeSha256Prefix) {
  for (uint8_t seed : {0x00, 0x5a, 0xff}) {
    protocol::Digest32 nonce{};
    // The cast wraps at 256, so with seed 0xff the second byte is 255 + 7 = 262, stored as 6. The
    // seeds thus give three different nonces that also cover high byte values.
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(seed + i * 7);
    // The hashed input is the label, one zero byte, then the nonce.
    Bytes input(kNearbyLabel.begin(), kNearbyLabel.end());
    input.push_back(0);
    input.insert(input.end(), nonce.begin(), nonce.end());
    const Bytes digest = hex(signer_->node("sha256 " + base::hex_encode(input)));
    // The comparison below reads as many digest bytes as the tag has, so a short answer from Node
    // must stop the test first.
    ASSERT_EQ(digest.size(), 32u);
    const auto tag = nearby_tag(nonce);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), digest.begin())) << int(seed);
  }
}

// Both ends agree: the phone's statement for a challenge, signed by Node, unlocks at the desktop,
// and the same signature for a challenge with another deadline does not.
TEST_F(UnlockSteps, SignerStatementVerifiesAtTheDesktop) {
  const protocol::Digest32 nonce{0x10, 0x20, 0x30};
  const PendingChallenge c = make_challenge(HostState{"s", 1, true}, Clock::now(), 40'000, nonce, {}, {});
  // The nearby tag is present only when the challenge advertises it, and the signature has to
  // verify in both cases.
  for (bool advertised : {false, true}) {
    const SignRequest req = sign_request(kDesktop, kPhone, protocol::UnlockChallenge{nonce, c.valid_until_ms, advertised});
    EXPECT_EQ(req.desktop, kDesktop);
    EXPECT_EQ(req.nonce, nonce);
    EXPECT_EQ(req.nearby_tag.has_value(), advertised);
    if (advertised) EXPECT_EQ(*req.nearby_tag, nearby_tag(nonce));
    const Bytes sig = signer_->sign(*key_, req.statement);
    EXPECT_TRUE(judge_signature(verifier_key(), kDesktop, kPhone, c, sig, 41'000).good);
    PendingChallenge later = c;
    // The desktop rebuilds the statement from its own challenge, so moving the deadline from
    // 100'000 to 100'001 is enough to make the phone's signature fail.
    later.valid_until_ms += 1;
    EXPECT_FALSE(judge_signature(verifier_key(), kDesktop, kPhone, later, sig, 41'000).good);
    // Roles swapped (the phone's id where the desktop's belongs) does not verify either.
    EXPECT_FALSE(judge_signature(verifier_key(), kPhone, kDesktop, c, sig, 41'000).good);
  }
}

}  // namespace
}  // namespace korvane::unlock
