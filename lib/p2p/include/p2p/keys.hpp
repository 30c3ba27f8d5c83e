// libp2p public keys: the PublicKey protobuf { Type = 1 (enum), Data = 2 (bytes) } in its
// deterministic form, and Ed25519 host key pairs.
#pragma once

#include <p2p/error.hpp>

#include <base/bytes.hpp>

#include <array>
#include <cstdint>

namespace p2p {

enum class KeyType : uint8_t { rsa = 0, ed25519 = 1, secp256k1 = 2, ecdsa = 3 };

// Largest key protobuf accepted when decoding (an RSA-4096 key is about 550 bytes).
constexpr size_t kMaxKeyProtobufSize = 4096;

struct PublicKey {
  KeyType type = KeyType::ed25519;
  base::Bytes data;  // Ed25519: the 32 key bytes; ECDSA, RSA: DER SubjectPublicKeyInfo

  // The deterministic protobuf encoding.
  base::Bytes encode() const;
  // Decodes the protobuf. Refuses missing, repeated, out-of-order or unknown fields, non-minimal
  // varints and unknown key types (as libp2p asks of a deterministic encoding).
  static Result<PublicKey> decode(base::ByteView in);

  static PublicKey ed25519(const std::array<uint8_t, 32>& key);

  // Verifies a signature made by this key over message. Ed25519 and ECDSA (P-256 with SHA-256,
  // P-384 with SHA-384) are supported; other types give unsupported_key.
  Result<void> verify(base::ByteView message, base::ByteView signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// An Ed25519 host key pair. The secret is wiped when the pair is destroyed or moved from.
class Ed25519KeyPair {
 public:
  Ed25519KeyPair() = default;
  Ed25519KeyPair(const Ed25519KeyPair&) = delete;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;
  Ed25519KeyPair(Ed25519KeyPair&& o) noexcept;
  Ed25519KeyPair& operator=(Ed25519KeyPair&& o) noexcept;
  ~Ed25519KeyPair();

  // From a 32-byte seed.
  static Result<Ed25519KeyPair> from_seed(base::ByteView seed);
  static Result<Ed25519KeyPair> generate();

  const std::array<uint8_t, 32>& public_bytes() const { return public_; }
  PublicKey public_key() const { return PublicKey::ed25519(public_); }
  std::array<uint8_t, 64> sign(base::ByteView message) const;

 private:
  std::array<uint8_t, 32> public_{};
  std::array<uint8_t, 64> secret_{};  // seed || public key
};

}  // namespace p2p
