// The pairing invitation with its text form, the pairing frames, and the short authentication
// words.
#pragma once

#include <korvane/protocol/capability.hpp>
#include <korvane/protocol/raw_summary.hpp>
#include <korvane/protocol/types.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::pairing_wire {

using base::Bytes;
using base::ByteView;
using protocol::Capability;
using protocol::DeviceId;
using protocol::ProtocolVersion;

inline constexpr size_t kMaxInviteBytes = 2048;
inline constexpr size_t kMaxInviteText = 3072;
inline constexpr std::string_view kInviteTextPrefix = "korvane:pair:v1:";
inline constexpr uint64_t kMaxInviteLifetimeMs = 900000;
inline constexpr size_t kMaxEndpoints = 4;
inline constexpr size_t kMaxEndpointBytes = 256;
inline constexpr size_t kMaxFrameBytes = 16384;
inline constexpr size_t kMaxBindingBytes = 12288;

struct PairingInvite {
  std::array<uint8_t, 16> invite_id{};
  std::array<uint8_t, 32> nonce{};
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  ProtocolVersion protocol_min{1, 1};
  ProtocolVersion protocol_max{1, 3};
  uint16_t transcript_version = 1;
  DeviceId inviter_device_id{};
  std::array<uint8_t, 32> inviter_identity_public_key{};
  Bytes noise_message;
  std::vector<std::string> lan_endpoints;
  std::vector<std::string> relay_preferences;
  std::array<uint8_t, 64> signature{};

  friend bool operator==(const PairingInvite&, const PairingInvite&) = default;
};

enum class PairingInviteError : uint8_t {
  TooLarge,
  Malformed,
  InvalidField,
  UnsupportedVersion,
  InvalidValidity,
  IdentityMismatch,
  InvalidEndpoints,
  NonCanonical,
};
std::string_view error_text(PairingInviteError e);

base::Result<void, PairingInviteError> check_endpoint_list(const std::vector<std::string>& list);
base::Result<void, PairingInviteError> validate_invite(const PairingInvite& invite);
base::Result<Bytes, PairingInviteError> encode_invite(const PairingInvite& invite);
// The encoding without the signature: what the inviter signs.
base::Result<Bytes, PairingInviteError> invite_signing_bytes(const PairingInvite& invite);
base::Result<PairingInvite, PairingInviteError> decode_invite(ByteView bytes);
base::Result<std::string, PairingInviteError> invite_to_text(const PairingInvite& invite);
base::Result<PairingInvite, PairingInviteError> invite_from_text(std::string_view text);
// SHA-256 of "korvane/pairing/endpoints/v1", 0x00 and both lists, each as a 4-byte count and
// length-prefixed entries.
base::Result<std::array<uint8_t, 32>, PairingInviteError> endpoints_hash(
    const std::vector<std::string>& lan_endpoints, const std::vector<std::string>& relay_preferences);

// ---- frames ----

struct PairingIdentityBinding {
  uint8_t role = 1;  // 1 or 2
  std::array<uint8_t, 16> invite_id{};
  std::array<uint8_t, 32> invite_nonce{};
  std::array<uint8_t, 32> noise_handshake_hash{};
  DeviceId device_id{};
  std::array<uint8_t, 32> identity_public_key{};
  ProtocolVersion protocol_min{1, 1};
  ProtocolVersion protocol_max{1, 3};
  Bytes mls_bootstrap_binding;
  std::array<uint8_t, 32> endpoint_preference_hash{};
  std::array<uint8_t, 64> signature{};
  friend bool operator==(const PairingIdentityBinding&, const PairingIdentityBinding&) = default;
};

struct PairingCommitment {
  uint8_t role = 1;
  std::array<uint8_t, 16> invite_id{};
  std::array<uint8_t, 32> commitment{};
  friend bool operator==(const PairingCommitment&, const PairingCommitment&) = default;
};

struct PairingReveal {
  uint8_t role = 1;
  std::array<uint8_t, 16> invite_id{};
  std::array<uint8_t, 32> contribution{};
  friend bool operator==(const PairingReveal&, const PairingReveal&) = default;
};

struct PairingConfirmation {
  uint8_t role = 1;
  std::array<uint8_t, 16> invite_id{};
  std::array<uint8_t, 32> transcript_hash{};
  std::vector<Capability> capabilities;
  friend bool operator==(const PairingConfirmation&, const PairingConfirmation&) = default;
};

using PairingFrameContent =
    std::variant<PairingIdentityBinding, PairingCommitment, PairingReveal, PairingConfirmation>;

struct PairingFrame {
  std::array<uint8_t, 16> invite_id{};
  uint16_t transcript_version = 1;
  uint8_t sequence = 0;
  PairingFrameContent content;
  friend bool operator==(const PairingFrame&, const PairingFrame&) = default;
};

enum class PairingFrameError : uint8_t {
  TooLarge,
  Malformed,
  NonCanonical,
  InvalidField,
  UnsupportedVersion,
  OutOfSequence,
};
std::string_view error_text(PairingFrameError e);

// The frame number that content of this kind from `role` carries: binding r, commitment r + 2,
// reveal r + 4, confirmation r + 6.
uint8_t expected_sequence(const PairingFrameContent& content);

base::Result<void, PairingFrameError> check_identity_binding(const PairingIdentityBinding& binding);
base::Result<void, PairingFrameError> validate_frame(const PairingFrame& frame);
base::Result<Bytes, PairingFrameError> encode_frame(const PairingFrame& frame);
base::Result<PairingFrame, PairingFrameError> decode_frame(ByteView bytes);
// The binding's encoding without its signature: what its sender signs.
base::Result<Bytes, PairingFrameError> encode_identity_binding(const PairingIdentityBinding& binding);

// ---- short authentication words ----

struct RawDisplay {
  std::vector<std::string> words;  // six
  std::string decimal;             // at least ten digits
  friend bool operator==(const RawDisplay&, const RawDisplay&) = default;
};

RawDisplay sas_words(uint32_t value);
// The 32 words by index.
std::string_view sas_word(uint32_t index);

}  // namespace korvane::pairing_wire

namespace korvane::protocol {

// 7 valid; 4 the contact id is all zero or the pairing time is 0; 2 a capability list is not
// strictly ascending.
uint8_t check_capability_lists(const shared::RawSummary& summary);

}  // namespace korvane::protocol
