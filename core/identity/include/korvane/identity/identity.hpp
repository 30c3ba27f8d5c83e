// The device identity: one long-lived Ed25519 key pair, its 69-byte stored record, the device
// identifier derived from its public key, and signatures under domain labels.
#pragma once

#include <base/bytes.hpp>
#include <base/random.hpp>
#include <base/result.hpp>
#include <crypto/crypto.hpp>

#include <array>
#include <cstdint>
#include <string_view>

namespace korvane::identity {

using base::ByteView;
using base::Bytes;
using base::Result;
using base::SecretBytes;

enum class IdentityError {
  RandomUnavailable,
  IdentityMismatch,
  InvalidPublicKey,
  InvalidInviteSignature,
  InvalidIdentityBindingSignature,
  InvalidBootstrapSignature,
  InvalidInvite,
  InvalidIdentityBinding,
  InvalidBootstrapBinding,
  InvalidIdentityRecord,
};
std::string_view error_text(IdentityError e);

// Why the encrypted local state holding the identity cannot be opened at start.
enum class LocalStateFailure : uint8_t {
  Erased = 0,
  VaultLocked = 1,
  VaultUnavailable = 2,
  RecoveryRequired = 3,
  StorageFailed = 4,
};
std::string_view error_text(LocalStateFailure f);

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
// 0x12 0x20 (the multihash code of SHA2-256 and its length) and the SHA-256 of the public key.
using DeviceId = std::array<uint8_t, 34>;

constexpr size_t kSeedSize = 32;
constexpr size_t kIdentityRecordSize = 69;

// An Ed25519 key pair built from its 32-byte seed. Move-only; the seed and the expanded secret
// key are wiped when the object is dropped. Copies are made explicitly (public_from_secret).
class IdentityKeyPair {
 public:
  static Result<IdentityKeyPair, IdentityError> from_seed(ByteView seed);

  const PublicKey& public_key() const { return keys_.public_key; }
  ByteView seed() const { return seed_.view(); }
  DeviceId device_id() const;
  // Ed25519 over message as given (no label added).
  Signature sign_raw(ByteView message) const;

 private:
  IdentityKeyPair() = default;
  SecretBytes seed_;
  crypto::Ed25519KeyPair keys_;
};

// A new identity from 32 bytes of the random source.
Result<IdentityKeyPair, IdentityError> generate_secret(base::RandomSource& random = base::system_random());
// 32 bytes of the same random source, in a wiped buffer.
Result<SecretBytes, IdentityError> random_bytes(base::RandomSource& random = base::system_random());

// "KVID", version 1, seed, public key: 69 bytes, held in a wiped buffer.
SecretBytes encode_identity_record(const IdentityKeyPair& key_pair);
Result<IdentityKeyPair, IdentityError> decode_identity_record(ByteView record);

// An independent copy of the key pair rebuilt from its seed.
IdentityKeyPair public_from_secret(const IdentityKeyPair& key_pair);

DeviceId device_id_for_key(const PublicKey& public_key);

// label, one zero byte, message.
Bytes labelled_payload(std::string_view label, ByteView message);
Signature sign_with_label(const IdentityKeyPair& key_pair, std::string_view label, ByteView message);
// Checks a signature made by sign_with_label against a public key.
bool verify_with_label(const PublicKey& public_key, std::string_view label, ByteView message,
                       ByteView signature);

// True for the canonical encoding of an Ed25519 point of the main subgroup.
bool is_valid_public_key(ByteView public_key);

}  // namespace korvane::identity
