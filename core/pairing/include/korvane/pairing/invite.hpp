// Pairing invitations and the Noise_NN channel handshake that they carry the first message of.
//
// The inviter creates and signs an invitation (with the Noise initiator's first message); the
// joiner checks it, records it as used in the store and answers with the second message; the
// inviter finishes the handshake. Both then hold a PairingChannel with the same handshake hash.
#pragma once

#include <korvane/identity/identity.hpp>
#include <korvane/pairing-transport/timing.hpp>
#include <korvane/pairing/store.hpp>
#include <korvane/pairing/wire.hpp>

#include <noise/noise.hpp>

#include <base/random.hpp>
#include <base/result.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::identity {

using pairing::wire::PairingInvite;

constexpr uint64_t kInviteLifetimeMs = 600000;
constexpr uint64_t kInviteClockSkewMs = 300000;
constexpr size_t kMaxSealPlaintext = 16368;
constexpr size_t kMinCiphertext = 17;
constexpr size_t kMaxCiphertext = 16384;

// The initiator's handshake state after it wrote message 1.
struct PairingNoiseInitiator {
  noise::HandshakeState handshake;
};

// A completed handshake: a cipher state per direction and the handshake hash.
struct PairingChannel {
  noise::CipherState send;
  noise::CipherState receive;
  noise::Hash handshake_hash{};
};

enum class NoiseStepError {
  BadLength,         // a message or plaintext of a length the step does not take
  HandshakeFailed,   // the Noise engine refused the message
  UnexpectedPayload, // a handshake message carried a payload
  NonceExhausted,
};
std::string_view error_text(NoiseStepError e);

enum class InviteAcceptError : uint8_t {
  InviteInvalid = 0,
  InviteExpired = 1,
  InviteOutsideWindow = 2,
  InviteAlreadyUsed = 3,
  InviteStorageFailed = 4,
  InviteHandshakeFailed = 5,
};
std::string_view error_text(InviteAcceptError e);

// A failed acceptance, with the store's own reason when the store was at fault (so a store
// failure can be told from a network one by the pairing service).
struct AcceptFailure {
  InviteAcceptError code;
  std::optional<pairing::StoreFailure> store_reason;
  friend bool operator==(const AcceptFailure& a, InviteAcceptError c) { return a.code == c; }
};

// Test hook: a fixed ephemeral key instead of a fresh random one.
using EphemeralOverride = std::optional<crypto::X25519KeyPair>;

base::Result<std::pair<PairingNoiseInitiator, base::Bytes>, NoiseStepError> noise_nn_initiator(
    EphemeralOverride ephemeral = std::nullopt);
base::Result<std::pair<base::Bytes, PairingChannel>, NoiseStepError> noise_nn_responder(
    base::ByteView message1, EphemeralOverride ephemeral = std::nullopt);
base::Result<PairingChannel, NoiseStepError> noise_nn_finish(PairingNoiseInitiator initiator, base::ByteView message2);
// Whether message 2 finishes the handshake, tried on a copy: the initiator stays as it was, ready
// for the message that does.
bool noise_nn_accepts(const PairingNoiseInitiator& initiator, base::ByteView message2);
// 1 to 16368 bytes in, plaintext + 16 out.
base::Result<base::Bytes, NoiseStepError> noise_seal(PairingChannel& channel, base::ByteView plaintext);
// 17 to 16384 bytes in.
base::Result<base::Bytes, NoiseStepError> noise_open(PairingChannel& channel, base::ByteView ciphertext);

base::Result<std::pair<PairingInvite, PairingNoiseInitiator>, IdentityError> create_pairing_invite(
    const IdentityKeyPair& key_pair, uint64_t now_ms, std::vector<std::string> lan_endpoints,
    std::vector<std::string> relay_preferences, base::RandomSource& random = base::system_random());
base::Result<void, IdentityError> sign_pairing_invite(const IdentityKeyPair& key_pair, PairingInvite& invite);
base::Result<void, IdentityError> verify_pairing_invite(const PairingInvite& invite);

struct AcceptedInvite {
  base::Bytes message2;  // 48 bytes
  PairingChannel channel;
};

// The joiner's side: check, record as used, answer. The store is asked at most once and only for a
// genuine invitation inside its time window; a store that does not answer within reply_limit (on
// sleeper's clock) fails the acceptance with InviteStorageFailed.
asio::awaitable<base::Result<AcceptedInvite, AcceptFailure>> accept_pairing_invite(
    pairing::PairingStore& store, PairingInvite invite, uint64_t now_ms,
    pairing_transport::Sleeper& sleeper, std::chrono::milliseconds reply_limit = pairing::kStoreReplyLimit);

}  // namespace korvane::identity
