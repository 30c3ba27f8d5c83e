// The pairing formats this component exchanges and signs: the invitation, the pairing frames with
// their four payloads, the MLS credential and bootstrap binding, and the short authentication
// words. This is a self-contained stand-in with the same values, checks and canonical-form rule
// as the system's wire layer; the pairing code reaches these formats only through this header, so
// moving to the shared protocol library replaces this file and wire.cpp and nothing else.
#pragma once

#include <korvane/identity/identity.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>
#include <base/text.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvane::pairing::wire {

using base::ByteView;
using base::Bytes;
using base::Result;
using identity::DeviceId;
using identity::PublicKey;
using identity::Signature;
using Hash32 = std::array<uint8_t, 32>;

struct ProtocolVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint32_t number() const { return uint32_t(major) * 65536 + minor; }
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// The protocol range this system speaks.
constexpr ProtocolVersion kProtocolMin{1, 1};
constexpr ProtocolVersion kProtocolMax{1, 3};

// --- invitation ---

constexpr uint64_t kMaxInviteLifetimeMs = 900000;
constexpr size_t kMaxInviteSigningBytes = 2048;

struct PairingInvite {
  uint16_t transcript_version = 1;
  base::Uuid invite_id{};
  Hash32 nonce{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  ProtocolVersion protocol_min;
  ProtocolVersion protocol_max;
  DeviceId inviter_device_id{};
  PublicKey inviter_identity_public_key{};
  Bytes noise_message;
  std::vector<std::string> lan_endpoints;
  std::vector<std::string> relay_preferences;
  Signature signature{};
};

enum class InviteWireError { Malformed, NonCanonical, InvalidField, Unsupported, TooLarge };

// The invitation without its signature, after the invitation's checks; what the inviter signs.
Result<Bytes, InviteWireError> invite_signing_bytes(const PairingInvite& invite);
Result<Bytes, InviteWireError> encode_invite(const PairingInvite& invite);
// Strict: only the canonical encoding of a valid invitation is accepted.
Result<PairingInvite, InviteWireError> decode_invite(ByteView bytes);

// --- MLS credential and bootstrap binding ---

struct MlsCredential {
  uint16_t credential_version = 1;
  DeviceId device_id{};
  PublicKey device_identity_public_key{};
  Hash32 mls_signature_public_key{};
};

struct MlsBootstrapBinding {
  uint16_t binding_version = 1;
  uint16_t ciphersuite = 3;
  Bytes credential;  // an encoded MlsCredential
  Hash32 mls_signature_public_key{};
  Bytes key_package;
  Hash32 key_package_hash{};
  uint64_t issued_at_ms = 0;
  uint64_t expires_at_ms = 0;
  ProtocolVersion protocol_min;
  ProtocolVersion protocol_max;
  Signature signature{};
};

enum class MlsBootstrapError { Decode, NonCanonical, TooLarge, InvalidField, Unsupported, InvalidValidity,
                               IdentityMismatch, KeyPackageHashMismatch };

constexpr uint64_t kMaxBindingValidityMs = 604800000;
constexpr size_t kMaxBindingBytes = 12288;

Result<Bytes, MlsBootstrapError> encode_credential(const MlsCredential& credential);
Result<MlsCredential, MlsBootstrapError> decode_credential(ByteView bytes);
Result<void, MlsBootstrapError> validate_binding(const MlsBootstrapBinding& binding);
Result<Bytes, MlsBootstrapError> encode_binding(const MlsBootstrapBinding& binding, bool with_signature);
Result<MlsBootstrapBinding, MlsBootstrapError> decode_binding(ByteView bytes);
// "korvane/mls/bootstrap/v1", a zero byte, the binding encoded without its signature.
Result<Bytes, MlsBootstrapError> binding_signing_payload(const MlsBootstrapBinding& binding);

// --- pairing frames ---

// Roles on the wire: 1 inviter, 2 joiner.
struct PairingIdentityBinding {
  uint8_t role = 0;
  base::Uuid invite_id{};
  Hash32 invite_nonce{};
  Hash32 noise_handshake_hash{};
  DeviceId device_id{};
  PublicKey identity_public_key{};
  ProtocolVersion protocol_min;
  ProtocolVersion protocol_max;
  Bytes mls_bootstrap_binding;
  Hash32 endpoint_preference_hash{};
  Signature signature{};
};

struct PairingCommitment {
  uint8_t role = 0;
  base::Uuid invite_id{};
  Hash32 commitment{};
};

struct PairingReveal {
  uint8_t role = 0;
  base::Uuid invite_id{};
  Hash32 contribution{};
};

struct PairingConfirmation {
  uint8_t role = 0;
  base::Uuid invite_id{};
  Hash32 transcript_hash{};
  std::vector<uint8_t> capabilities;  // capability codes, strictly ascending
};

using PairingFrameContent = std::variant<PairingIdentityBinding, PairingCommitment, PairingReveal, PairingConfirmation>;

struct PairingFrame {
  uint16_t transcript_version = 1;
  uint8_t sequence = 0;
  base::Uuid invite_id{};
  PairingFrameContent content;
};

constexpr size_t kMaxFrameBytes = 16384;

enum class PairingFrameError : uint8_t { TooLarge, Malformed, NonCanonical, InvalidField, UnsupportedVersion, OutOfSequence };

Result<Bytes, PairingFrameError> encode_frame(const PairingFrame& frame);
Result<PairingFrame, PairingFrameError> decode_frame(ByteView bytes);
// The identity binding's signing bytes (its encoding without the signature), after its checks.
Result<Bytes, PairingFrameError> encode_identity_binding(const PairingIdentityBinding& binding);

// --- short authentication words ---

struct SasDisplay {
  std::vector<std::string> words;  // six
  std::string decimal;             // ten digits at least
};
SasDisplay sas_words(uint32_t value);

}  // namespace korvane::pairing::wire
