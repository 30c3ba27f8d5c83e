/*
 * Turns 32-byte Ed25519 seeds into identity key pairs, stores them as fixed-size records and signs
 * messages with them. New, decoded and copied pairs all go through from_seed, so the public key is
 * derived from the seed rather than taken from input. The record keeps a second copy of the public
 * key, which decoding uses as a check. Labelled signing and verification build their bytes in one
 * shared helper, so both sides agree on what was signed. Bad input comes back as an IdentityError,
 * while a failed signature or key copy ends the process.
 */
#include <korvane/identity/identity.hpp>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane::identity {

std::string_view error_text(IdentityError e) {
  switch (e) {
    case IdentityError::RandomUnavailable: return "secure random generation failed";
    case IdentityError::IdentityMismatch: return "key does not belong to this identity";
    case IdentityError::InvalidPublicKey: return "invalid Ed25519 public key";
    case IdentityError::InvalidInviteSignature: return "pairing invitation signature does not verify";
    case IdentityError::InvalidIdentityBindingSignature: return "pairing identity binding signature does not verify";
    case IdentityError::InvalidBootstrapSignature: return "MLS bootstrap binding signature does not verify";
    case IdentityError::InvalidInvite: return "invalid pairing invitation";
    case IdentityError::InvalidIdentityBinding: return "invalid pairing identity binding";
    case IdentityError::InvalidBootstrapBinding: return "invalid MLS bootstrap binding";
    case IdentityError::InvalidIdentityRecord: return "invalid identity record";
  }
  return "identity failure";
}

std::string_view error_text(LocalStateFailure f) {
  switch (f) {
    case LocalStateFailure::Erased: return "this installation was cryptographically erased";
    case LocalStateFailure::VaultLocked: return "platform vault is locked";
    case LocalStateFailure::VaultUnavailable: return "platform vault is unavailable";
    case LocalStateFailure::RecoveryRequired: return "local encrypted state requires recovery";
    case LocalStateFailure::StorageFailed: return "encrypted storage initialization failed";
  }
  return "encrypted storage initialization failed";
}

namespace {
constexpr uint8_t kMagic[4] = {'K', 'V', 'I', 'D'};
// Decoding accepts exactly this version, so raising it makes records already stored unreadable
// unless the decoder also learns the old one.
constexpr uint8_t kRecordVersion = 1;
}  // namespace

Result<IdentityKeyPair, IdentityError> IdentityKeyPair::from_seed(ByteView seed) {
  // A wrong length and a failed derivation give the same error, which speaks of a record;
  // generate_secret replaces it because no record is involved there.
  if (seed.size() != kSeedSize) return base::unexpected(IdentityError::InvalidIdentityRecord);
  auto keys = crypto::ed25519_from_seed(seed);
  if (!keys) return base::unexpected(IdentityError::InvalidIdentityRecord);
  IdentityKeyPair kp;
  // The seed is kept beside the derived keys because records and copies are made from it.
  kp.seed_ = SecretBytes(seed);
  kp.keys_ = std::move(keys).value();
  return kp;
}

DeviceId IdentityKeyPair::device_id() const { return device_id_for_key(public_key()); }

Signature IdentityKeyPair::sign_raw(ByteView message) const {
  auto sig = crypto::ed25519_sign(keys_.secret_key, message);
  if (!sig) {
    // A valid key pair always signs; anything else is a broken invariant, not an input error.
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return *sig;
}

Result<IdentityKeyPair, IdentityError> generate_secret(base::RandomSource& random) {
  auto seed = BASE_TRY(random_bytes(random));
  auto kp = IdentityKeyPair::from_seed(seed.view());
  if (!kp) return base::unexpected(IdentityError::RandomUnavailable);
  return kp;
}

Result<SecretBytes, IdentityError> random_bytes(base::RandomSource& random) {
  // The fixed 32 bytes match the seed length, which lets generate_secret pass the result straight
  // to from_seed.
  SecretBytes out(32);
  if (!random.fill(out.span())) return base::unexpected(IdentityError::RandomUnavailable);
  return out;
}

// Layout: magic in bytes 0 to 3, version in 4, seed in 5 to 36, public key in 37 to 68. The seed
// is written unencrypted, so the result must be handled as a secret.
SecretBytes encode_identity_record(const IdentityKeyPair& kp) {
  SecretBytes out(kIdentityRecordSize);
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kRecordVersion;
  std::memcpy(out.data() + 5, kp.seed().data(), kSeedSize);
  std::memcpy(out.data() + 37, kp.public_key().data(), 32);
  return out;
}

Result<IdentityKeyPair, IdentityError> decode_identity_record(ByteView record) {
  // The size test has to come first: it guards the reads at fixed offsets here and the subspans
  // below.
  if (record.size() != kIdentityRecordSize || std::memcmp(record.data(), kMagic, 4) != 0 ||
      record[4] != kRecordVersion)
    return base::unexpected(IdentityError::InvalidIdentityRecord);
  auto kp = BASE_TRY(IdentityKeyPair::from_seed(record.subspan(5, kSeedSize)));
  // A changed bit in either the seed or the stored public key makes the derived key differ from
  // the stored one, so damage to either half is refused.
  if (!base::constant_time_equal(kp.public_key(), record.subspan(37, 32)))
    return base::unexpected(IdentityError::InvalidIdentityRecord);
  return kp;
}

// The result is a full key pair with its own seed, able to sign, and not just the public half.
IdentityKeyPair public_from_secret(const IdentityKeyPair& kp) {
  auto copy = IdentityKeyPair::from_seed(kp.seed());
  if (!copy) {
    std::fputs("identity key copy failed\n", stderr);
    std::abort();
  }
  return std::move(copy).value();
}

DeviceId device_id_for_key(const PublicKey& key) {
  DeviceId id;
  id[0] = 0x12;
  id[1] = 0x20;
  auto digest = crypto::sha256(key);
  std::memcpy(id.data() + 2, digest.data(), digest.size());
  return id;
}

// The zero byte marks where the label ends: "ab" with "c" gives a b 0 c, while "a" with "bc" gives
// a 0 b c. This holds only for labels that contain no zero byte themselves.
Bytes labelled_payload(std::string_view label, ByteView message) {
  Bytes out;
  out.reserve(label.size() + 1 + message.size());
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Signature sign_with_label(const IdentityKeyPair& kp, std::string_view label, ByteView message) {
  return kp.sign_raw(labelled_payload(label, message));
}

bool verify_with_label(const PublicKey& key, std::string_view label, ByteView message, ByteView signature) {
  return crypto::ed25519_verify(key, labelled_payload(label, message), signature).has_value();
}

bool is_valid_public_key(ByteView key) {
  // libsodium's point check takes a bare pointer and reads 32 bytes, so a shorter view must be
  // turned away before it.
  if (key.size() != crypto_core_ed25519_BYTES) return false;
  if (crypto::init().has_value() == false) return false;
  // Beyond lying on the curve, the point must be canonically encoded, in the main subgroup and not
  // of small order.
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace korvane::identity
