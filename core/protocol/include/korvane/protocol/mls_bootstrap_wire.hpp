// The MLS credential identity and the signed binding of a key package to a device identity.
#pragma once

#include <korvane/protocol/types.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <string_view>

namespace korvane::mls_bootstrap_wire {

using base::Bytes;
using base::ByteView;
using protocol::DeviceId;
using protocol::ProtocolVersion;

inline constexpr size_t kMaxCredentialBytes = 512;
inline constexpr size_t kMaxBindingBytes = 12288;
inline constexpr size_t kMaxKeyPackageBytes = 8192;
inline constexpr uint64_t kMaxBindingLifetimeMs = 604800000;
inline constexpr uint64_t kFutureToleranceMs = 300000;
inline constexpr uint16_t kCiphersuite = 3;  // X25519, ChaCha20-Poly1305, SHA-256, Ed25519
inline constexpr std::string_view kSigningLabel = "korvane/mls/bootstrap/v1";

struct MlsCredential {
  std::array<uint8_t, 32> device_identity_public_key{};
  std::array<uint8_t, 32> mls_signature_public_key{};
  uint16_t credential_version = 1;
  DeviceId device_id{};
  friend bool operator==(const MlsCredential&, const MlsCredential&) = default;
};

struct MlsBootstrapBinding {
  Bytes credential;   // an encoded MlsCredentialV1
  Bytes key_package;  // opaque serialised MLS key package
  std::array<uint8_t, 32> mls_signature_public_key{};
  std::array<uint8_t, 32> key_package_hash{};
  uint64_t issued_at_ms = 0;
  uint64_t expires_at_ms = 0;
  std::array<uint8_t, 64> signature{};
  ProtocolVersion protocol_min{1, 1};
  ProtocolVersion protocol_max{1, 3};
  uint16_t binding_version = 1;
  uint16_t ciphersuite = kCiphersuite;
  friend bool operator==(const MlsBootstrapBinding&, const MlsBootstrapBinding&) = default;
};

enum class MlsBootstrapError : uint8_t {
  Decode,
  NonCanonical,
  TooLarge,
  InvalidField,
  Unsupported,
  InvalidValidity,
  IdentityMismatch,
  KeyPackageHashMismatch,
};
std::string_view error_text(MlsBootstrapError e);

base::Result<void, MlsBootstrapError> check_credential(const MlsCredential& credential);
base::Result<Bytes, MlsBootstrapError> encode_credential(const MlsCredential& credential);
base::Result<MlsCredential, MlsBootstrapError> decode_credential(ByteView bytes);

// Encodes without validating; callers validate first.
base::Result<Bytes, MlsBootstrapError> encode_binding(const MlsBootstrapBinding& binding, bool with_signature);
base::Result<void, MlsBootstrapError> validate_binding(const MlsBootstrapBinding& binding);
// "korvane/mls/bootstrap/v1", 0x00, then the encoding without the signature.
base::Result<Bytes, MlsBootstrapError> binding_signing_payload(const MlsBootstrapBinding& binding);
// The signed encoding of a binding valid at now_ms (issued at most 5 minutes ahead).
base::Result<Bytes, MlsBootstrapError> encode_binding_checked(const MlsBootstrapBinding& binding,
                                                              uint64_t now_ms);
// Strict decoding of a signed binding; checks neither the signature nor the time.
base::Result<MlsBootstrapBinding, MlsBootstrapError> decode_binding(ByteView bytes);

}  // namespace korvane::mls_bootstrap_wire
