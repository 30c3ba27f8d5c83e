/*
 * Checks how pairing invitations are created, signed, verified and accepted, and how the Noise
 * handshake behind them behaves. Acceptance runs against a fake store and a hand-driven clock, so
 * reply limits are tested without real waiting. The tests separate refusals made before the store
 * is asked, counted through its consume calls, from refusals the store itself gives. The last test
 * drives the handshake and the sealed channel directly, at their exact size limits.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace pairing_test;
using identity::InviteAcceptError;
using identity::IdentityError;
using namespace std::chrono_literals;

// Members are built in declaration order, and that order matters: the sleeper needs the executor
// of io, and the store needs the sleeper.
struct InviteTest : ::testing::Test {
  asio::io_context io;
  pairing_transport::ManualSleeper sleeper{io.get_executor()};
  FakeStore store{sleeper};
  Device inviter = make_device();

  // The time in now is what the invitation is judged by. It is separate from the sleeper's clock,
  // which measures the 1000 ms reply limit.
  base::Result<identity::AcceptedInvite, identity::AcceptFailure> accept(const wire::PairingInvite& inv, uint64_t now) {
    return run(io, identity::accept_pairing_invite(store, inv, now, sleeper, 1000ms));
  }
};

TEST_F(InviteTest, CreatedInvitationIsSignedAndShaped) {
  auto open = make_invite(inviter, kT, {"tcp4://192.168.1.20:45900"});
  const auto& inv = open.invite;
  EXPECT_TRUE(identity::verify_pairing_invite(inv).has_value());
  EXPECT_EQ(inv.created_at_ms, kT);
  // The lifetime is 600000 ms, ten minutes. A creation time of UINT64_MAX - 599999 would put the
  // expiry at 2^64, one past what fits, which is the refusal checked further down.
  EXPECT_EQ(inv.expires_at_ms, kT + 600000);
  EXPECT_EQ(inv.noise_message.size(), 32u);
  EXPECT_EQ(inv.inviter_device_id, inviter.key.device_id());
  EXPECT_TRUE(base::uuid_is_v4(inv.invite_id));
  EXPECT_EQ(inv.protocol_min, (wire::ProtocolVersion{1, 1}));
  EXPECT_EQ(inv.protocol_max, (wire::ProtocolVersion{1, 3}));
  // The signed bytes are the encoding without its last field (tag, length and 64 bytes).
  auto encoded = wire::encode_invite(inv).value();
  auto signing = wire::invite_signing_bytes(inv).value();
  EXPECT_EQ(signing, Bytes(encoded.begin(), encoded.end() - 66));
  // Decoding and encoding again must give the same bytes, since the signature is made over the
  // encoding.
  auto decoded = wire::decode_invite(encoded).value();
  EXPECT_EQ(wire::encode_invite(decoded).value(), encoded);
  // No expiry can be computed this close to the end of time.
  EXPECT_EQ(identity::create_pairing_invite(inviter.key, UINT64_MAX - 599999, {}, {}).error(),
            IdentityError::InvalidInvite);
  // Signing with a key other than the invitation's inviter is refused.
  auto other = make_device();
  EXPECT_EQ(identity::sign_pairing_invite(other.key, open.invite).error(), IdentityError::IdentityMismatch);
}

// Any change to the signed bytes, the key or the identifier is refused before the store is asked.
TEST_F(InviteTest, AlteredInvitationsRefusedWithStoreUntouched) {
  auto base_invite = make_invite(inviter).invite;
  auto other = make_device();
  // verify_error is what direct verification reports. Acceptance folds these different errors into
  // InviteInvalid, so both calls are checked for each case.
  struct Case {
    const char* name;
    std::function<void(wire::PairingInvite&)> alter;
    IdentityError verify_error;
  };
  // The expected errors show which rule catches a change: wrong sizes or versions give
  // InvalidInvite, a key and identifier that do not belong together give IdentityMismatch, and a
  // well-formed invitation with changed content fails on its signature.
  const Case cases[] = {
      {"nonce bit", [](auto& i) { i.nonce[0] ^= 1; }, IdentityError::InvalidInviteSignature},
      {"expiry", [](auto& i) { i.expires_at_ms += 1; }, IdentityError::InvalidInviteSignature},
      {"created", [](auto& i) { i.created_at_ms -= 1; }, IdentityError::InvalidInviteSignature},
      {"signature bit", [](auto& i) { i.signature[10] ^= 0x40; }, IdentityError::InvalidInviteSignature},
      {"noise key bit", [](auto& i) { i.noise_message[5] ^= 1; }, IdentityError::InvalidInviteSignature},
      {"endpoint added", [](auto& i) { i.lan_endpoints = {"tcp4://10.0.0.1:5"}; }, IdentityError::InvalidInviteSignature},
      {"noise message of 31", [](auto& i) { i.noise_message.pop_back(); }, IdentityError::InvalidInvite},
      {"noise message of 33", [](auto& i) { i.noise_message.push_back(0); }, IdentityError::InvalidInvite},
      {"another key, same id", [&](auto& i) { i.inviter_identity_public_key = other.key.public_key(); },
       IdentityError::IdentityMismatch},
      {"another key and its id", [&](auto& i) {
         // Key and identifier are replaced together and still agree with each other, so it is the
         // signature, made with the first key, that no longer fits.
         i.inviter_identity_public_key = other.key.public_key();
         i.inviter_device_id = other.key.device_id();
       }, IdentityError::InvalidInviteSignature},
      {"id of another key", [&](auto& i) { i.inviter_device_id = other.key.device_id(); }, IdentityError::IdentityMismatch},
      {"transcript version", [](auto& i) { i.transcript_version = 2; }, IdentityError::InvalidInvite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters its own copy, so that changes do not add up.
    auto inv = base_invite;
    c.alter(inv);
    EXPECT_EQ(identity::verify_pairing_invite(inv).error(), c.verify_error);
    auto r = accept(inv, kT);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, InviteAcceptError::InviteInvalid);
  }
  EXPECT_EQ(store.consume_calls, 0);
  // A self-signed invitation for a key of a small-order point is refused as an invalid key.
  auto bad = base_invite;
  bad.inviter_identity_public_key = {};
  // The identifier is recomputed from the replaced key, so that the check of key against
  // identifier passes and the key itself is what gets refused.
  bad.inviter_device_id = identity::device_id_for_key(bad.inviter_identity_public_key);
  EXPECT_EQ(identity::verify_pairing_invite(bad).error(), IdentityError::InvalidPublicKey);
}

TEST_F(InviteTest, TimeWindowAroundCreationAndExpiry) {
  auto inv = make_invite(inviter).invite;
  struct Case {
    int64_t offset;  // from creation
    std::optional<InviteAcceptError> want;
  };
  // Both edges are tested 1 ms apart. A clock up to 300000 ms behind creation is tolerated. From
  // 600000 the answer is expired, and from 1200000, another 600000 later, it is outside the
  // window. The last offset is halved so that adding it to kT stays within int64_t.
  const Case cases[] = {
      {-300001, InviteAcceptError::InviteOutsideWindow},  // more than the skew in the future
      {-300000, std::nullopt},
      {599999, std::nullopt},
      {600000, InviteAcceptError::InviteExpired},
      {1199999, InviteAcceptError::InviteExpired},
      {1200000, InviteAcceptError::InviteOutsideWindow},
      {INT64_MAX / 2, InviteAcceptError::InviteOutsideWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // The same invitation is accepted in two of the cases. With a shared store the second would be
    // refused as used, and the call count would not start at zero.
    FakeStore fresh(sleeper);
    auto r = run(io, identity::accept_pairing_invite(fresh, inv, uint64_t(int64_t(kT) + c.offset), sleeper, 1000ms));
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, *c.want);
      EXPECT_EQ(fresh.consume_calls, 0);
    } else {
      ASSERT_TRUE(r.has_value());
      // 48 bytes are a 32-byte ephemeral public key and a 16-byte authentication tag.
      EXPECT_EQ(r->message2.size(), 48u);
      EXPECT_EQ(fresh.consume_calls, 1);
    }
  }
}

TEST_F(InviteTest, ReplayedInvitationRefused) {
  auto inv = make_invite(inviter).invite;
  ASSERT_TRUE(accept(inv, kT).has_value());
  // One millisecond later is still well inside the window, so the earlier use is the one thing
  // that can cause the refusal.
  auto again = accept(inv, kT + 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, InviteAcceptError::InviteAlreadyUsed);
  EXPECT_EQ(again.error().store_reason, StoreFailure::InviteUsed);
}

// The store's refusals map to their codes and keep the store's reason; a store that never
// answers fails after the reply limit, measured on the injected clock.
TEST_F(InviteTest, StoreAnswersMapToCodes) {
  struct Case {
    StoreAnswer answer;
    std::optional<InviteAcceptError> want;
    std::optional<StoreFailure> reason;
  };
  // Around the 1000 ms limit, an answer after 999 ms still counts and one after 1001 ms is a
  // timeout, reported just like a store that hangs.
  const Case cases[] = {
      {{StoreAnswer::Fail, StoreFailure::InviteExpired}, InviteAcceptError::InviteExpired, StoreFailure::InviteExpired},
      {{StoreAnswer::Fail, StoreFailure::InviteUsed}, InviteAcceptError::InviteAlreadyUsed, StoreFailure::InviteUsed},
      {{StoreAnswer::Fail, StoreFailure::DatabaseError}, InviteAcceptError::InviteStorageFailed, StoreFailure::DatabaseError},
      {{StoreAnswer::Fail, StoreFailure::Refused}, InviteAcceptError::InviteStorageFailed, StoreFailure::Refused},
      {{StoreAnswer::Answer, {}, 999ms}, std::nullopt, std::nullopt},
      {{StoreAnswer::Answer, {}, 1001ms}, InviteAcceptError::InviteStorageFailed, StoreFailure::TimedOut},
      {{StoreAnswer::Hang}, InviteAcceptError::InviteStorageFailed, StoreFailure::TimedOut},
  };
  for (const auto& c : cases) {
    // A new invitation for each case keeps an earlier acceptance from turning into an already used
    // refusal.
    auto inv = make_invite(inviter).invite;
    store.consume_answer = c.answer;
    std::optional<base::Result<identity::AcceptedInvite, identity::AcceptFailure>> out;
    asio::co_spawn(io, store_into(identity::accept_pairing_invite(store, inv, kT, sleeper, 1000ms), out),
                   [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // An io_context that has run out of work stays stopped, and poll would return at once without
    // running anything. The restart makes it usable for the next case.
    io.restart();
    // Time moves in 1 ms steps until the acceptance ends.
    for (int step = 0; !out && step < 3000; ++step) {
      // poll runs what is ready without blocking, so the clock moves only when nothing more can
      // happen at the current time. The bound of 3000 steps lies well past the 1000 ms limit and
      // ends the loop if the acceptance never finishes.
      io.poll();
      if (!out) sleeper.advance(1ms);
    }
    // Runs the remaining handlers to their end, so that none is left to touch this iteration's
    // locals during the next one.
    io.run();
    ASSERT_TRUE(out.has_value());
    if (c.want) {
      ASSERT_FALSE(out->has_value());
      EXPECT_EQ(out->error().code, *c.want);
      EXPECT_EQ(out->error().store_reason, c.reason);
    } else {
      EXPECT_TRUE(out->has_value());
    }
  }
}

TEST(PairingNoise, HandshakeGivesEqualHashesAndWorkingChannel) {
  auto [initiator, m1] = identity::noise_nn_initiator().value();
  ASSERT_EQ(m1.size(), 32u);
  auto [m2, joiner] = identity::noise_nn_responder(m1).value();
  ASSERT_EQ(m2.size(), 48u);
  // Message 2 of the wrong length is refused outright.
  for (size_t n : {47, 49}) {
    // Finishing consumes the initiator, so each wrong length needs a handshake of its own. The
    // resize cuts one byte off or adds one.
    auto [i2, m1b] = identity::noise_nn_initiator().value();
    auto [m2b, j2] = identity::noise_nn_responder(m1b).value();
    m2b.resize(n);
    EXPECT_EQ(identity::noise_nn_finish(std::move(i2), m2b).error(), identity::NoiseStepError::BadLength) << n;
  }
  for (size_t n : {31, 33}) EXPECT_FALSE(identity::noise_nn_responder(Bytes(n, 9)).has_value());
  auto inviter = identity::noise_nn_finish(std::move(initiator), m2).value();
  EXPECT_EQ(inviter.handshake_hash, joiner.handshake_hash);

  auto ct = identity::noise_seal(inviter, base::as_bytes("frame")).value();
  EXPECT_EQ(identity::noise_open(joiner, ct).value(), Bytes({'f', 'r', 'a', 'm', 'e'}));
  // The largest plaintext plus the 16-byte tag fills a frame of exactly 16384 bytes, which makes
  // the plaintext limit 16368.
  auto back = identity::noise_seal(joiner, Bytes(identity::kMaxSealPlaintext, 1)).value();
  EXPECT_EQ(back.size(), 16384u);
  EXPECT_TRUE(identity::noise_open(inviter, back).has_value());
  EXPECT_FALSE(identity::noise_seal(inviter, {}).has_value());
  EXPECT_FALSE(identity::noise_seal(inviter, Bytes(identity::kMaxSealPlaintext + 1, 1)).has_value());
  // Empty plaintexts are refused, so 16 bytes, a tag with nothing under it, cannot be a real
  // frame. The next line goes one byte over the largest one.
  EXPECT_FALSE(identity::noise_open(joiner, Bytes(16, 0)).has_value());
  EXPECT_FALSE(identity::noise_open(joiner, Bytes(16385, 0)).has_value());
}

}  // namespace
