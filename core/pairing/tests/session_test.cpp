/*
 * Tests the pairing session, which seals and opens frames, and the transcript beneath it, which
 * decides whether a frame belongs at its place. An in-memory Noise handshake gives both ends a
 * channel, and frames are handed from one session straight to the other without any transport. The
 * transcript tests replay frames recorded from a genuine exchange, changing one thing at a time to
 * see which rejection results. The last tests cover the hash, commitment and short code
 * computations and the words the code is shown as.
 */
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace pairing_test;

struct Channels {
  identity::PairingChannel inviter, joiner;
};
// Performs both messages of the handshake in memory. The two channels returned belong together:
// what one seals, the other can open, in the order it was sealed.
Channels handshake() {
  auto [init, m1] = identity::noise_nn_initiator().value();
  auto [m2, joiner] = identity::noise_nn_responder(m1).value();
  auto inviter = identity::noise_nn_finish(std::move(init), m2).value();
  return {std::move(inviter), std::move(joiner)};
}

const Hash32 kEndpointHash = {7};

// Two sessions over one Noise channel, and helpers to pass a frame from one to the other.
struct Exchange {
  Device inviter_dev = make_device();
  Device joiner_dev = make_device();
  OpenInvite open = make_invite(inviter_dev);
  // Optional because the sessions can be created only in the constructor body, once the handshake
  // has given them their channels.
  std::optional<PairingSession> inviter, joiner;

  Exchange() {
    auto ch = handshake();
    // Copied before the channel is moved away. Both ends compute the same hash, so it serves the
    // joiner's session as well.
    const Hash32 hh = ch.inviter.handshake_hash;
    inviter.emplace(PairingSession::create(PairingRole::inviter, open.invite, hh, std::move(ch.inviter),
                                           inviter_dev.key.public_key(), inviter_dev.binding, kEndpointHash, kT)
                        .value());
    joiner.emplace(PairingSession::create(PairingRole::joiner, open.invite, hh, std::move(ch.joiner),
                                          joiner_dev.key.public_key(), joiner_dev.binding, kEndpointHash, kT)
                       .value());
  }
  // Frames 1 to 6.
  void run_to_reveals() {
    // Each line builds a frame on one side and has the other accept it, and the next frame depends
    // on that. A failed ASSERT leaves this function only, so the calling test would carry on with
    // incomplete transcripts.
    ASSERT_TRUE(joiner->open_frame(inviter->identity_binding_frame(inviter_dev.key).value()).has_value());
    ASSERT_TRUE(inviter->open_frame(joiner->identity_binding_frame(joiner_dev.key).value()).has_value());
    ASSERT_TRUE(joiner->open_frame(inviter->commitment_frame().value()).has_value());
    ASSERT_TRUE(inviter->open_frame(joiner->commitment_frame().value()).has_value());
    ASSERT_TRUE(joiner->open_frame(inviter->reveal_frame().value()).has_value());
    ASSERT_TRUE(inviter->open_frame(joiner->reveal_frame().value()).has_value());
  }
};

TEST(PairingSession, FullExchangeAgreesOnSasAndTranscriptHash) {
  Exchange x;
  x.run_to_reveals();
  // These are references into the sessions, so they also show the two confirmations accepted
  // further down.
  const auto& ti = x.inviter->transcript();
  const auto& tj = x.joiner->transcript();
  ASSERT_TRUE(ti.sas() && tj.sas());
  EXPECT_EQ(*ti.sas(), *tj.sas());
  // The code has 30 bits, enough for six words of 5 bits each.
  EXPECT_LT(*ti.sas(), 1u << 30);
  // The transcript hash must exist after six frames, because the confirmations in frames 7 and 8
  // repeat it.
  ASSERT_TRUE(ti.transcript_hash());
  EXPECT_EQ(ti.transcript_hash(), tj.transcript_hash());
  EXPECT_EQ(ti.identity_hash(), tj.identity_hash());
  EXPECT_EQ(ti.frames(), tj.frames());

  ASSERT_TRUE(x.joiner->open_frame(x.inviter->confirmation_frame({1, 3, 16}).value()).has_value());
  ASSERT_TRUE(x.inviter->open_frame(x.joiner->confirmation_frame({2}).value()).has_value());
  EXPECT_EQ(ti.frames().size(), 8u);
  EXPECT_EQ(ti.frames(), tj.frames());
  auto oi = x.inviter->outcome().value();
  auto oj = x.joiner->outcome().value();
  EXPECT_EQ(oi.peer_binding.device_id, x.joiner_dev.key.device_id());
  // Each outcome reports what the other side confirmed: the joiner sent {2}, so the inviter sees
  // {2}, and the joiner sees {1, 3, 16}.
  EXPECT_EQ(oi.peer_capabilities, (std::vector<uint8_t>{2}));
  EXPECT_EQ(oj.peer_binding.device_id, x.inviter_dev.key.device_id());
  EXPECT_EQ(oj.peer_capabilities, (std::vector<uint8_t>{1, 3, 16}));
}

TEST(PairingSession, CreationChecksRoleAndBinding) {
  Device a = make_device(), b = make_device();
  auto open = make_invite(a);
  // Creation takes over the channel, so each call makes a new handshake. The inviter's end serves
  // for both roles, as no frame is exchanged here.
  auto create = [&](PairingRole role, const Device& d, uint64_t now) {
    auto ch = handshake();
    return PairingSession::create(role, open.invite, ch.inviter.handshake_hash, std::move(ch.inviter),
                                  d.key.public_key(), d.binding, kEndpointHash, now);
  };
  EXPECT_TRUE(create(PairingRole::inviter, a, kT).has_value());
  // The inviter role requires the key that the invitation names, and b is another device.
  EXPECT_EQ(create(PairingRole::inviter, b, kT).error(), SessionError::RoleMismatch);
  EXPECT_EQ(create(PairingRole::joiner, a, kT).error(), SessionError::RoleMismatch);  // own invitation
  EXPECT_TRUE(create(PairingRole::joiner, b, kT).has_value());
  // A binding issued more than 5 minutes ahead, or expired, is not usable.
  Device future = make_device(kT + 300001);
  EXPECT_EQ(create(PairingRole::joiner, future, kT).error(), SessionError::BindingInvalid);
  Device soon = make_device(kT + 300000);
  // Exactly 300000 ms ahead is still accepted, while 1 ms more was refused above.
  EXPECT_TRUE(create(PairingRole::joiner, soon, kT).has_value());
  // The moment of expiry already counts as expired.
  EXPECT_EQ(create(PairingRole::joiner, b, b.binding.expires_at_ms).error(), SessionError::BindingInvalid);
}

// Builds the encoded bytes of a frame by hand.
Bytes frame_bytes(const base::Uuid& invite, uint8_t seq, wire::PairingFrameContent content) {
  // Sequence and content are set independently of any session, so a test can place content where a
  // session would not.
  wire::PairingFrame f;
  f.sequence = seq;
  f.invite_id = invite;
  f.content = std::move(content);
  return wire::encode_frame(f).value();
}

// append answers with true for an exact copy of a frame already held, with false for a frame newly
// taken in, and with an error for a refusal. ASSERT_FALSE on the value therefore means that a new
// frame was accepted.
TEST(PairingTranscript, AcceptanceRules) {
  Exchange x;
  x.run_to_reveals();
  const auto frames = x.inviter->transcript().frames();  // six accepted frames
  const auto& inv = x.open.invite;
  // The handshake hash is read back from frame 1, since a new transcript must hold the same one
  // for the recorded frames to fit.
  const Hash32 hh = std::get<wire::PairingIdentityBinding>(wire::decode_frame(frames[0])->content).noise_handshake_hash;
  // Each block starts from an empty transcript, so that frames accepted in one do not affect
  // another.
  auto fresh = [&] { return PairingTranscript(inv.invite_id, inv.nonce, hh); };
  using R = TranscriptRejection;
  {  // exact copies are accepted as copies; another frame at a used place is a conflict
    auto t = fresh();
    ASSERT_FALSE(t.append(frames[0]).value());
    ASSERT_FALSE(t.append(frames[1]).value());
    EXPECT_TRUE(t.append(frames[0]).value());
    ASSERT_FALSE(t.append(frames[2]).value());
    EXPECT_TRUE(t.append(frames[2]).value());
    wire::PairingCommitment other{1, inv.invite_id, {}};
    other.commitment[0] = 1;
    EXPECT_EQ(t.append(frame_bytes(inv.invite_id, 3, other)).error(), R::ConflictingRetransmission);
    // Neither the copies nor the conflicting frame were added, so the count stays at the three
    // distinct frames.
    EXPECT_EQ(t.frames().size(), 3u);
  }
  {  // a gap, or a reveal before any commitment, is out of order
    auto t = fresh();
    ASSERT_FALSE(t.append(frames[0]).value());
    // frames[2] has sequence 3 while only frame 1 is held, so 2 is missing.
    EXPECT_EQ(t.append(frames[2]).error(), R::OutOfOrder);
    ASSERT_FALSE(t.append(frames[1]).value());
    EXPECT_EQ(t.append(frames[4]).error(), R::OutOfOrder);
  }
  {  // a reveal one bit away from its commitment fails verification
    auto t = fresh();
    // Frames 1 to 4 bring in both bindings and both commitments, which the reveal in frame 5 is
    // checked against.
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(t.append(frames[i]).value());
    auto reveal = std::get<wire::PairingReveal>(wire::decode_frame(frames[4])->content);
    reveal.contribution[31] ^= 1;
    EXPECT_EQ(t.append(frame_bytes(inv.invite_id, 5, reveal)).error(), R::VerificationFailed);
  }
  {  // a joiner binding naming the inviter's own device fails verification
    auto t = fresh();
    ASSERT_FALSE(t.append(frames[0]).value());
    auto binding = std::get<wire::PairingIdentityBinding>(wire::decode_frame(frames[0])->content);
    binding.role = 2;
    // Signed again after the role was changed, so the signature is valid and the refusal comes
    // from the device being the inviter's own.
    ASSERT_TRUE(identity::sign_identity_binding(x.inviter_dev.key, binding).has_value());
    EXPECT_EQ(t.append(frame_bytes(inv.invite_id, 2, binding)).error(), R::VerificationFailed);
  }
  {  // a confirmation must repeat the transcript hash of frames 1 to 6
    auto t = fresh();
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(t.append(frames[i]).value());
    wire::PairingConfirmation conf{1, inv.invite_id, *t.transcript_hash(), {}};
    conf.transcript_hash[0] ^= 1;
    EXPECT_EQ(t.append(frame_bytes(inv.invite_id, 7, conf)).error(), R::VerificationFailed);
    // The second XOR restores the byte. The same frame is then accepted, which shows that the
    // refusal left place 7 free and the transcript usable.
    conf.transcript_hash[0] ^= 1;
    EXPECT_FALSE(t.append(frame_bytes(inv.invite_id, 7, conf)).value());
  }
  {  // another invitation, or another Noise session, does not belong here
    auto other_invite = make_invite(x.inviter_dev).invite;
    PairingTranscript t(other_invite.invite_id, inv.nonce, Hash32{});
    EXPECT_EQ(t.append(frames[0]).error(), R::FieldMismatch);
    // The invitation matches this time and only the handshake hash differs, so that alone is
    // enough for a refusal.
    PairingTranscript t2(inv.invite_id, inv.nonce, Hash32{1});
    EXPECT_EQ(t2.append(frames[0]).error(), R::FieldMismatch);
    EXPECT_EQ(t2.append(Bytes{1, 2, 3}).error(), R::Malformed);
  }
}

TEST(PairingSession, OpenFrameRefusals) {
  // The joiner's session against a hand-held inviter channel, to send it arbitrary frames.
  Device inviter = make_device(), joiner = make_device(), stranger = make_device();
  auto open = make_invite(inviter);
  auto ch = handshake();
  auto session = PairingSession::create(PairingRole::joiner, open.invite, ch.joiner.handshake_hash,
                                        std::move(ch.joiner), joiner.key.public_key(), joiner.binding,
                                        kEndpointHash, kT)
                     .value();
  // Builds a correctly signed binding for any device and role, so a refusal comes from who sends
  // it and not from a broken signature. Signing comes last, once the fields it covers are filled
  // in.
  auto binding_of = [&](const Device& d, uint8_t role) {
    wire::PairingIdentityBinding b;
    b.role = role;
    b.invite_id = open.invite.invite_id;
    b.invite_nonce = open.invite.nonce;
    b.noise_handshake_hash = ch.inviter.handshake_hash;
    b.device_id = d.key.device_id();
    b.identity_public_key = d.key.public_key();
    b.protocol_min = wire::kProtocolMin;
    b.protocol_max = wire::kProtocolMax;
    b.mls_bootstrap_binding = wire::encode_binding(d.binding, true).value();
    b.endpoint_preference_hash = kEndpointHash;
    EXPECT_TRUE(identity::sign_identity_binding(d.key, b).has_value());
    return b;
  };
  // Seals with the inviter's end, whose nonce counter moves on with each call. The session has to
  // open these frames in the same order.
  auto send = [&](const Bytes& plain) { return session.open_frame(identity::noise_seal(ch.inviter, plain).value()); };

  // Frame 1 from a device other than the invitation's inviter.
  auto r = send(frame_bytes(open.invite.invite_id, 1, binding_of(stranger, 1)));
  ASSERT_FALSE(r.has_value());
  // Not marked incompatible, so the workflow reports it as a protocol failure and not as a version
  // problem.
  EXPECT_FALSE(r.error().incompatible);
  // A frame in the receiver's own role.
  EXPECT_FALSE(send(frame_bytes(open.invite.invite_id, 2, binding_of(joiner, 2))).has_value());
  // Another transcript version: refused as incompatible.
  Bytes v2 = frame_bytes(open.invite.invite_id, 1, binding_of(inviter, 1));
  // The first two bytes are a tag and the transcript version, 1. Overwriting the second alone
  // gives a frame that differs in nothing but its version.
  ASSERT_EQ(v2[0], 0x08);
  ASSERT_EQ(v2[1], 0x01);
  v2[1] = 0x02;
  r = send(v2);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().incompatible);
  // Ciphertexts of impossible sizes are refused before decryption.
  EXPECT_FALSE(session.open_frame(Bytes(16, 0)).has_value());
  // Nothing was sealed for these two inputs. Had the session advanced its receive counter for
  // them, the two ends would be out of step and the next genuine frame would not open.
  EXPECT_FALSE(session.open_frame(Bytes(16385, 0)).has_value());
  // The genuine frame 1 still opens (refusals consumed no nonce).
  EXPECT_TRUE(send(frame_bytes(open.invite.invite_id, 1, binding_of(inviter, 1))).has_value());
}

TEST(PairingTranscriptMath, FramedHashSasAndCommitment) {
  using namespace pairing_transcript;
  // Both pairs join to the same bytes 1, 2, 3 but are split in different places. Their hashes must
  // still differ, so the boundaries between parts have to be hashed too.
  const Bytes a1 = {1}, b2 = {2, 3}, a2 = {1, 2}, b1 = {3};
  EXPECT_NE(framed_hash("L", {a1, b2}), framed_hash("L", {a2, b1}));
  EXPECT_NE(framed_hash("L", {a1}), framed_hash("M", {a1}));

  Hash32 hh{}, ih{};
  Bytes ci(32, 0x11), cj(32, 0x22);
  const uint32_t sas = derive_sas(hh, ci, cj, ih);
  EXPECT_LT(sas, 1u << 30);
  // Takes its argument by value, so the originals stay unchanged and each comparison differs from
  // the base in a single bit.
  auto flip = [](auto v, size_t i) {
    v[i] ^= 1;
    return v;
  };
  // Two different inputs could share a 30-bit code by a chance of about one in 2^30. The inputs
  // are fixed, so the result is the same on each run.
  EXPECT_NE(derive_sas(flip(hh, 0), ci, cj, ih), sas);
  EXPECT_NE(derive_sas(hh, flip(ci, 31), cj, ih), sas);
  EXPECT_NE(derive_sas(hh, ci, flip(cj, 7), ih), sas);
  EXPECT_NE(derive_sas(hh, ci, cj, flip(ih, 3)), sas);
  EXPECT_NE(derive_sas(hh, cj, ci, ih), sas);  // order of the contributions matters

  // The commitment is SHA-256 over exactly label, 0, role byte, hh, ih, contribution (123 bytes).
  Bytes input(base::as_bytes("korvane/pairing/commit/v1").begin(), base::as_bytes("korvane/pairing/commit/v1").end());
  input.push_back(0);
  // 2 is the joiner's role byte. The total of 123 is 25 bytes of label, the zero, the role and
  // three values of 32 bytes.
  input.push_back(2);
  input.insert(input.end(), hh.begin(), hh.end());
  input.insert(input.end(), ih.begin(), ih.end());
  input.insert(input.end(), cj.begin(), cj.end());
  ASSERT_EQ(input.size(), 123u);
  EXPECT_EQ(commitment(PairingRole::joiner, hh, ih, cj), crypto::sha256(input));
  // The role is part of the hash, so one side's commitment cannot be passed off as the other's
  // even for the same contribution.
  EXPECT_NE(commitment(PairingRole::inviter, hh, ih, cj), crypto::sha256(input));
}

TEST(PairingSasWords, SixWordsAndTenDigits) {
  auto d = wire::sas_words(0);
  EXPECT_EQ(d.words, std::vector<std::string>(6, "amber"));
  EXPECT_EQ(d.decimal, "0000000000");
  // All thirty bits are set, so each of the six 5-bit groups is 31, the last word in the list. The
  // decimal form already has ten digits, while smaller codes are padded with zeros.
  d = wire::sas_words((1u << 30) - 1);
  EXPECT_EQ(d.words, std::vector<std::string>(6, "flame"));
  EXPECT_EQ(d.decimal, "1073741823");
  // Puts a different index into each group, 1, 2, 3, 25, 26 and 31 from the highest bits down.
  // This fixes the order of the words, which the two uniform codes above could not show.
  d = wire::sas_words((1u << 25) | (2u << 20) | (3u << 15) | (25u << 10) | (26u << 5) | 31u);
  EXPECT_EQ(d.words, (std::vector<std::string>{"beacon", "cedar", "delta", "zephyr", "acorn", "flame"}));
}

}  // namespace
