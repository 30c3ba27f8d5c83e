/*
 * Builds, signs, checks and accepts pairing invitations, and runs the two-message Noise NN
 * handshake inside them. The inviter's first handshake message travels in the signed invitation,
 * while its handshake state stays with the caller until message 2 comes back. The joiner goes
 * through signature, clock, store and handshake in that order, so the cheap local checks run
 * before the store is asked and no channel exists for an invitation that was not recorded. Sealing
 * and opening then work on the channel's two cipher states, which change with use.
 */
#include <korvane/pairing/invite.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace korvane::identity {

namespace {

// Passed to both signing and verifying, which must agree on it: changing the text makes
// invitations signed under the old one fail verification.
constexpr std::string_view kInviteLabel = "korvane/pairing/invite/v1";
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Caps at kMax instead of wrapping. With a = kMax - 5 and b = 10, a is greater than kMax - 10, so
// the result is kMax, where plain addition would give 4.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Shared by both sides so that they differ only in the initiator flag. An empty ephemeral leaves
// the key generation to the Noise engine.
noise::HandshakeConfig nn_config(bool initiator, EphemeralOverride ephemeral) {
  noise::HandshakeConfig c;
  c.pattern = &noise::pattern_nn();
  c.initiator = initiator;
  c.fixed_ephemeral_for_testing = std::move(ephemeral);
  return c;
}

// Moves the cipher states rather than copying them, because each carries a nonce counter and two
// live copies could encrypt under the same nonce.
PairingChannel to_channel(noise::TransportState t) {
  return PairingChannel{std::move(t.send), std::move(t.receive), t.handshake_hash};
}

}  // namespace

std::string_view error_text(NoiseStepError e) {
  switch (e) {
    case NoiseStepError::BadLength: return "pairing channel message of the wrong length";
    case NoiseStepError::HandshakeFailed: return "pairing channel handshake failed";
    case NoiseStepError::UnexpectedPayload: return "pairing channel handshake carried a payload";
    case NoiseStepError::NonceExhausted: return "pairing channel nonce exhausted";
  }
  return "pairing channel failure";
}

std::string_view error_text(InviteAcceptError e) {
  switch (e) {
    case InviteAcceptError::InviteInvalid: return "pairing invitation is not valid";
    case InviteAcceptError::InviteExpired: return "pairing invitation has expired";
    case InviteAcceptError::InviteOutsideWindow: return "pairing invitation is outside its validity window";
    case InviteAcceptError::InviteAlreadyUsed: return "pairing invitation was already used";
    case InviteAcceptError::InviteStorageFailed: return "pairing invitation could not be recorded";
    case InviteAcceptError::InviteHandshakeFailed: return "pairing handshake failed";
  }
  return "pairing invitation failure";
}

base::Result<std::pair<PairingNoiseInitiator, base::Bytes>, NoiseStepError> noise_nn_initiator(
    EphemeralOverride ephemeral) {
  auto hs = noise::HandshakeState::initialize(nn_config(true, std::move(ephemeral)));
  if (!hs) return base::unexpected(NoiseStepError::HandshakeFailed);
  auto m1 = hs->write_message({});
  if (!m1) return base::unexpected(NoiseStepError::HandshakeFailed);
  // Message 1 of NN is the bare 32-byte X25519 ephemeral key: no key is agreed yet, so the empty
  // payload gets no tag. The responder insists on the same length.
  if (m1->size() != 32) return base::unexpected(NoiseStepError::BadLength);
  return std::pair{PairingNoiseInitiator{std::move(hs).value()}, std::move(m1).value()};
}

base::Result<std::pair<base::Bytes, PairingChannel>, NoiseStepError> noise_nn_responder(base::ByteView message1,
                                                                                       EphemeralOverride ephemeral) {
  if (message1.size() != 32) return base::unexpected(NoiseStepError::BadLength);
  auto hs = noise::HandshakeState::initialize(nn_config(false, std::move(ephemeral)));
  if (!hs) return base::unexpected(NoiseStepError::HandshakeFailed);
  auto payload = hs->read_message(message1);
  if (!payload) return base::unexpected(NoiseStepError::HandshakeFailed);
  // Nothing in message 1 is encrypted or authenticated by the handshake, so a payload here is
  // refused rather than ignored.
  if (!payload->empty()) return base::unexpected(NoiseStepError::UnexpectedPayload);
  auto m2 = hs->write_message({});
  if (!m2) return base::unexpected(NoiseStepError::HandshakeFailed);
  // 32 bytes of ephemeral key plus the 16-byte tag over the empty payload, which is encrypted
  // because both ephemeral keys are known by now.
  if (m2->size() != 48) return base::unexpected(NoiseStepError::BadLength);
  // Splitting is possible only after both messages have gone through the state. The responder gets
  // there on writing message 2, the initiator on reading it.
  auto transport = hs->split();
  if (!transport) return base::unexpected(NoiseStepError::HandshakeFailed);
  return std::pair{std::move(m2).value(), to_channel(std::move(transport).value())};
}

// Takes the initiator by value, so the state is used up even when message 2 is refused. A caller
// that may see several candidates tries them with noise_nn_accepts first.
base::Result<PairingChannel, NoiseStepError> noise_nn_finish(PairingNoiseInitiator initiator, base::ByteView message2) {
  if (message2.size() != 48) return base::unexpected(NoiseStepError::BadLength);
  auto payload = initiator.handshake.read_message(message2);
  if (!payload) return base::unexpected(NoiseStepError::HandshakeFailed);
  if (!payload->empty()) return base::unexpected(NoiseStepError::UnexpectedPayload);
  auto transport = initiator.handshake.split();
  if (!transport) return base::unexpected(NoiseStepError::HandshakeFailed);
  return to_channel(std::move(transport).value());
}

bool noise_nn_accepts(const PairingNoiseInitiator& initiator, base::ByteView message2) {
  return noise_nn_finish(PairingNoiseInitiator{initiator.handshake.clone()}, message2).has_value();
}

base::Result<base::Bytes, NoiseStepError> noise_seal(PairingChannel& channel, base::ByteView plaintext) {
  // The 16-byte tag ties these limits to those of noise_open: 1 + 16 = 17 and 16368 + 16 = 16384.
  // Empty plaintext would give 16 bytes, which the other side refuses.
  if (plaintext.empty() || plaintext.size() > kMaxSealPlaintext) return base::unexpected(NoiseStepError::BadLength);
  auto ct = channel.send.encrypt_with_ad({}, plaintext);
  if (!ct) return base::unexpected(NoiseStepError::NonceExhausted);
  return std::move(ct).value();
}

base::Result<base::Bytes, NoiseStepError> noise_open(PairingChannel& channel, base::ByteView ciphertext) {
  if (ciphertext.size() < kMinCiphertext || ciphertext.size() > kMaxCiphertext)
    return base::unexpected(NoiseStepError::BadLength);
  // The nonce is an implicit counter that is not sent along, so ciphertexts must be opened in the
  // order they were sealed. Any engine failure here is reported as HandshakeFailed, even though
  // the handshake is long over.
  auto pt = channel.receive.decrypt_with_ad({}, ciphertext);
  if (!pt) return base::unexpected(NoiseStepError::HandshakeFailed);
  return std::move(pt).value();
}

// Fill in the other fields first, since the signing bytes are taken from the invitation as it
// stands. The key and device id must belong to kp; on an error the signature field is left as it
// was.
base::Result<void, IdentityError> sign_pairing_invite(const IdentityKeyPair& kp, PairingInvite& invite) {
  if (invite.inviter_identity_public_key != kp.public_key()) return base::unexpected(IdentityError::IdentityMismatch);
  if (invite.inviter_device_id != device_id_for_key(kp.public_key()))
    return base::unexpected(IdentityError::IdentityMismatch);
  auto bytes = pairing::wire::invite_signing_bytes(invite);
  if (!bytes) return base::unexpected(IdentityError::InvalidInvite);
  invite.signature = sign_with_label(kp, kInviteLabel, *bytes);
  return {};
}

// Binds the device id to the key and the key to the signature, so neither can be swapped alone. It
// does not look at the clock or at earlier use; accept_pairing_invite does that.
base::Result<void, IdentityError> verify_pairing_invite(const PairingInvite& invite) {
  if (invite.inviter_device_id != device_id_for_key(invite.inviter_identity_public_key))
    return base::unexpected(IdentityError::IdentityMismatch);
  if (!is_valid_public_key(invite.inviter_identity_public_key)) return base::unexpected(IdentityError::InvalidPublicKey);
  auto bytes = pairing::wire::invite_signing_bytes(invite);
  if (!bytes) return base::unexpected(IdentityError::InvalidInvite);
  if (!verify_with_label(invite.inviter_identity_public_key, kInviteLabel, *bytes, invite.signature))
    return base::unexpected(IdentityError::InvalidInviteSignature);
  return {};
}

base::Result<std::pair<PairingInvite, PairingNoiseInitiator>, IdentityError> create_pairing_invite(
    const IdentityKeyPair& kp, uint64_t now_ms, std::vector<std::string> lan_endpoints,
    std::vector<std::string> relay_preferences, base::RandomSource& random) {
  // Keeps the expiry sum below from wrapping. The latest accepted now_ms is kMax - 600000, which
  // expires exactly at kMax.
  if (now_ms > kMax - kInviteLifetimeMs) return base::unexpected(IdentityError::InvalidInvite);
  PairingInvite invite;
  if (!random.fill(invite.nonce)) return base::unexpected(IdentityError::RandomUnavailable);
  // The ephemeral key does not come from random, so a fixed random source repeats the nonce and
  // invite id but not the Noise message.
  auto initiator = noise_nn_initiator();
  if (!initiator) return base::unexpected(IdentityError::InvalidInvite);
  auto id = base::uuid_v4(random);
  if (!id) {
    // The source delivered the nonce a moment ago; failing now means the process cannot go on.
    std::fputs("secure random generation failed\n", stderr);
    std::abort();
  }
  invite.transcript_version = 1;
  invite.invite_id = *id;
  invite.created_at_ms = now_ms;
  invite.expires_at_ms = now_ms + kInviteLifetimeMs;
  invite.protocol_min = pairing::wire::kProtocolMin;
  invite.protocol_max = pairing::wire::kProtocolMax;
  invite.inviter_device_id = kp.device_id();
  invite.inviter_identity_public_key = kp.public_key();
  invite.noise_message = std::move(initiator->second);
  invite.lan_endpoints = std::move(lan_endpoints);
  invite.relay_preferences = std::move(relay_preferences);
  invite.signature = {};
  // Must stay the last step on the invitation, because it checks and signs the fields set above.
  BASE_TRY(sign_pairing_invite(kp, invite));
  // The initiator holds the private half of the key in noise_message. Without it message 2 cannot
  // be read, so the caller has to keep it as long as the invitation is open.
  return std::pair{std::move(invite), std::move(initiator->first)};
}

// The store and the sleeper are held by reference across the wait, so both must outlive the
// coroutine.
asio::awaitable<base::Result<AcceptedInvite, AcceptFailure>> accept_pairing_invite(
    pairing::PairingStore& store, PairingInvite invite, uint64_t now_ms, pairing_transport::Sleeper& sleeper,
    std::chrono::milliseconds reply_limit) {
  auto fail = [](InviteAcceptError code, std::optional<pairing::StoreFailure> reason = std::nullopt) {
    return base::unexpected(AcceptFailure{code, reason});
  };
  if (!verify_pairing_invite(invite)) co_return fail(InviteAcceptError::InviteInvalid);

  // Lets the joiner's clock run up to 300000 ms behind. For an invitation created at 1000000, a
  // now_ms of 700000 passes and 699999 is refused.
  if (saturating_add(now_ms, kInviteClockSkewMs) < invite.created_at_ms)
    co_return fail(InviteAcceptError::InviteOutsideWindow);
  if (now_ms >= invite.expires_at_ms) {
    // Past expiry, the invitation's own lifetime decides the error. Created at 1000000 and
    // expiring at 1600000, it is InviteExpired up to 2199999 and InviteOutsideWindow from 2200000.
    // A lifetime of 0 gives InviteOutsideWindow at once.
    const uint64_t lifetime = invite.expires_at_ms > invite.created_at_ms ? invite.expires_at_ms - invite.created_at_ms : 0;
    co_return fail(now_ms < saturating_add(invite.expires_at_ms, lifetime) ? InviteAcceptError::InviteExpired
                                                                           : InviteAcceptError::InviteOutsideWindow);
  }

  pairing::ConsumeInviteRequest request{invite.invite_id, invite.created_at_ms, invite.expires_at_ms, now_ms};
  auto answer = co_await pairing_transport::within(store.consume_pairing_invite(request), sleeper,
                                                   sleeper.now() + reply_limit);
  // Two layers of result: the outer one is empty when the time limit passed, the inner one holds
  // the store's own refusal.
  if (!answer) co_return fail(InviteAcceptError::InviteStorageFailed, pairing::StoreFailure::TimedOut);
  if (!*answer) {
    const pairing::StoreFailure why = answer->error();
    // Possible even after the check above, since the store judges expiry by its own clock.
    if (why == pairing::StoreFailure::InviteExpired) co_return fail(InviteAcceptError::InviteExpired, why);
    if (why == pairing::StoreFailure::InviteUsed) co_return fail(InviteAcceptError::InviteAlreadyUsed, why);
    co_return fail(InviteAcceptError::InviteStorageFailed, why);
  }

  // From here on the invitation is spent, whatever happens to the handshake.
  auto reply = noise_nn_responder(invite.noise_message);
  // No store reason is given, as the store did its part. A retry with the same invitation would
  // meet the used record, so the inviter has to issue a new one.
  if (!reply) co_return fail(InviteAcceptError::InviteHandshakeFailed);
  co_return AcceptedInvite{std::move(reply->first), std::move(reply->second)};
}

}  // namespace korvane::identity
