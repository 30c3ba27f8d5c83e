// One side of a pairing exchange after the Noise handshake: the eight pairing frames (identity
// bindings, commitments, reveals, confirmations), the transcript both sides keep of them, and the
// short authentication string and transcript hash derived from it.
#pragma once

#include <korvane/identity/bindings.hpp>
#include <korvane/identity/identity.hpp>
#include <korvane/pairing/invite.hpp>
#include <korvane/pairing/wire.hpp>

#include <base/random.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::pairing {

using wire::Hash32;

enum class PairingRole : uint8_t { inviter = 0, joiner = 1 };
inline uint8_t wire_role(PairingRole r) { return uint8_t(r) + 1; }

namespace pairing_transcript {
// SHA-256 over label, 0, the count (32-bit BE), then each string's length (32-bit BE) and bytes.
std::optional<Hash32> framed_hash(std::string_view label, const std::vector<base::ByteView>& parts);
Hash32 commitment(PairingRole role, const Hash32& handshake_hash, const Hash32& identity_hash,
                  base::ByteView contribution);
// The 30-bit short authentication value.
uint32_t derive_sas(const Hash32& handshake_hash, base::ByteView inviter_contribution,
                    base::ByteView joiner_contribution, const Hash32& identity_hash);
}  // namespace pairing_transcript

enum class TranscriptRejection { Malformed, FieldMismatch, OutOfOrder, ConflictingRetransmission, VerificationFailed };

class PairingTranscript {
 public:
  PairingTranscript(const base::Uuid& invite_id, const Hash32& invite_nonce, const Hash32& handshake_hash);
  // The kept frames hold both contributions once revealed: they are wiped when released.
  PairingTranscript(const PairingTranscript&) = default;
  PairingTranscript(PairingTranscript&&) noexcept = default;
  PairingTranscript& operator=(const PairingTranscript&) = delete;
  PairingTranscript& operator=(PairingTranscript&&) = delete;
  ~PairingTranscript();

  // Accepts the next frame (false), an exact copy of an accepted one (true), or refuses it.
  base::Result<bool, TranscriptRejection> append(base::ByteView frame_bytes);

  const std::vector<base::Bytes>& frames() const { return frames_; }
  const std::optional<Hash32>& identity_hash() const { return identity_hash_; }
  const std::optional<Hash32>& commitment(PairingRole r) const { return commitments_[uint8_t(r)]; }
  const std::optional<uint32_t>& sas() const { return sas_; }
  const std::optional<Hash32>& transcript_hash() const { return transcript_hash_; }

 private:
  base::Uuid invite_id_;
  Hash32 invite_nonce_;
  Hash32 handshake_hash_;
  std::vector<base::Bytes> frames_;
  std::optional<Hash32> identity_hash_;
  std::array<std::optional<Hash32>, 2> commitments_;
  std::optional<uint32_t> sas_;
  std::optional<Hash32> transcript_hash_;
};

enum class SessionError {
  RoleMismatch,       // the device's identity does not fit its role in the invitation
  BindingInvalid,     // the own bootstrap binding is not valid now
  RandomUnavailable,
  BuildFailed,        // a frame could not be built, signed or encoded
  Rejected,           // the own transcript refused the frame
  SealFailed,
  NoTranscriptHash,
};
std::string_view error_text(SessionError e);

// Why a received frame was refused; incompatible when the peer speaks another transcript version
// or protocol range.
struct OpenRefusal {
  bool incompatible = false;
};

struct SessionOutcome {
  wire::PairingIdentityBinding peer_binding;
  std::vector<uint8_t> peer_capabilities;
};

class PairingSession {
 public:
  static base::Result<PairingSession, SessionError> create(
      PairingRole role, wire::PairingInvite invite, const Hash32& handshake_hash, identity::PairingChannel channel,
      const identity::PublicKey& own_identity_key, wire::MlsBootstrapBinding own_binding,
      const Hash32& endpoint_preference_hash, uint64_t now_ms, base::RandomSource& random = base::system_random());

  base::Result<base::Bytes, SessionError> identity_binding_frame(const identity::IdentityKeyPair& key_pair);
  base::Result<base::Bytes, SessionError> seal_frame(uint8_t sequence, wire::PairingFrameContent payload);
  // The own commitment (sequence 3 or 4); needs the identity hash.
  base::Result<base::Bytes, SessionError> commitment_frame();
  // The own reveal (sequence 5 or 6).
  base::Result<base::Bytes, SessionError> reveal_frame();
  base::Result<base::Bytes, SessionError> confirmation_frame(std::vector<uint8_t> capabilities);
  // Opens and accepts a received frame; true when it was an exact copy of an accepted one.
  base::Result<bool, OpenRefusal> open_frame(base::ByteView ciphertext);
  std::optional<SessionOutcome> outcome() const;

  PairingRole role() const { return role_; }
  const wire::PairingInvite& invite() const { return invite_; }
  const PairingTranscript& transcript() const { return transcript_; }
  const std::vector<uint8_t>& own_capabilities() const { return own_capabilities_; }

 private:
  PairingSession(PairingRole role, wire::PairingInvite invite, const Hash32& handshake_hash,
                 identity::PairingChannel channel, const identity::PublicKey& own_key, wire::MlsBootstrapBinding binding,
                 const Hash32& endpoint_hash, base::SecretBytes contribution);
  PairingRole peer_role() const { return role_ == PairingRole::inviter ? PairingRole::joiner : PairingRole::inviter; }

  PairingRole role_;
  wire::PairingInvite invite_;
  PairingTranscript transcript_;
  Hash32 handshake_hash_;
  identity::PairingChannel channel_;
  identity::PublicKey own_key_;
  wire::MlsBootstrapBinding own_binding_;
  Hash32 endpoint_preference_hash_;
  base::SecretBytes contribution_;
  std::optional<wire::PairingIdentityBinding> peer_binding_;
  std::vector<uint8_t> own_capabilities_;
  std::optional<std::vector<uint8_t>> peer_capabilities_;
};

}  // namespace korvane::pairing
