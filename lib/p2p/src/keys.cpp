/*
 * Public keys travel as a two-field protobuf, which encode() writes and decode() accepts only in
 * that same field order with nothing after it. verify() picks the library by key type: libsodium
 * for Ed25519, GnuTLS for ECDSA and RSA keys held as DER. The key pair half makes Ed25519 secrets
 * from a seed, signs with them, and wipes each secret when it is moved from or destroyed. The
 * steps that create keys or check Ed25519 signatures first make sure that libsodium has been
 * initialised.
 */
#include <p2p/keys.hpp>
#include <p2p/varint.hpp>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <cstring>

namespace p2p {

namespace {

// sodium_init() returns 0 on the first call, 1 when it was already done and -1 on failure, hence
// the test for >= 0. The static runs it once, even with several threads, and a failure is
// remembered for the life of the process.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

// A protobuf tag is field number * 8 + wire type, so field 1 as varint is 0x08 and field 2 with a
// length is 0x12. A 32-byte key takes 1 + 1 + 1 + 1 + 32 = 36 bytes.
base::Bytes PublicKey::encode() const {
  base::Bytes out;
  out.push_back(0x08);  // field 1, varint
  append_uvarint(out, static_cast<uint64_t>(type));
  out.push_back(0x12);  // field 2, length-delimited
  append_uvarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<PublicKey> PublicKey::decode(base::ByteView in) {
  if (in.size() > kMaxKeyProtobufSize) return base::unexpected(Error(P2pError::too_long, "key protobuf"));
  size_t pos = 0;
  // Field 1: the key type.
  uint64_t tag = BASE_TRY(read_uvarint(in, pos));
  if (tag != 0x08) return base::unexpected(Error(P2pError::non_canonical, "key protobuf: expected Type first"));
  uint64_t type = BASE_TRY(read_uvarint(in, pos));
  // This bound must come before the cast to KeyType below, so that the value is one the enum
  // knows.
  if (type > 3) return base::unexpected(Error(P2pError::unsupported_key, "key type " + std::to_string(type)));
  // Field 2: the key data.
  if (pos == in.size()) return base::unexpected(Error(P2pError::truncated, "key protobuf: Data missing"));
  tag = BASE_TRY(read_uvarint(in, pos));
  if (tag != 0x12) return base::unexpected(Error(P2pError::non_canonical, "key protobuf: expected Data second"));
  uint64_t len = BASE_TRY(read_uvarint(in, pos));
  // The length comes from the input and may be as large as 64 bits allow. Comparing it with the
  // bytes left avoids pos + len, which could wrap around and pass.
  if (in.size() - pos < len) return base::unexpected(Error(P2pError::truncated, "key protobuf: Data"));
  PublicKey key;
  key.type = static_cast<KeyType>(type);
  key.data.assign(in.begin() + pos, in.begin() + pos + len);
  pos += len;
  if (pos != in.size()) return base::unexpected(Error(P2pError::non_canonical, "key protobuf: extra fields"));
  // Only the two fixed-size key types are checked here. The DER of RSA and ECDSA keys is first
  // parsed in verify(), so a decoded key of those types may still fail there with bad_key.
  if (key.type == KeyType::ed25519 && key.data.size() != 32)
    return base::unexpected(Error(P2pError::bad_key, "Ed25519 key of " + std::to_string(key.data.size()) + " bytes"));
  if (key.type == KeyType::secp256k1 && key.data.size() != 33)
    return base::unexpected(Error(P2pError::bad_key, "secp256k1 key not compressed"));
  return key;
}

PublicKey PublicKey::ed25519(const std::array<uint8_t, 32>& key) {
  return PublicKey{KeyType::ed25519, base::Bytes(key.begin(), key.end())};
}

// Success is an empty result. A secp256k1 key decodes but cannot be verified with, so it ends in
// unsupported_key.
Result<void> PublicKey::verify(base::ByteView message, base::ByteView signature) const {
  switch (type) {
    case KeyType::ed25519: {
      if (!sodium_ready()) return base::unexpected(Error(P2pError::bad_key, "libsodium unavailable"));
      // libsodium takes bare pointers and reads 32 key bytes and 64 signature bytes whatever the
      // vectors hold, so both sizes are checked first.
      if (data.size() != 32 || signature.size() != crypto_sign_BYTES)
        return base::unexpected(Error(P2pError::bad_signature));
      if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), data.data()) != 0)
        return base::unexpected(Error(P2pError::bad_signature));
      return {};
    }
    case KeyType::ecdsa:
    case KeyType::rsa: {
      gnutls_pubkey_t pub = nullptr;
      if (gnutls_pubkey_init(&pub) < 0) return base::unexpected(Error(P2pError::bad_key));
      gnutls_datum_t der{const_cast<uint8_t*>(data.data()), static_cast<unsigned>(data.size())};
      int rc = gnutls_pubkey_import(pub, &der, GNUTLS_X509_FMT_DER);
      if (rc < 0) {
        gnutls_pubkey_deinit(pub);
        return base::unexpected(Error(P2pError::bad_key, gnutls_strerror(rc)));
      }
      unsigned bits = 0;
      int pk = gnutls_pubkey_get_pk_algorithm(pub, &bits);
      gnutls_sign_algorithm_t algo = GNUTLS_SIGN_UNKNOWN;
      // The declared type and the algorithm inside the DER must agree. An RSA key labelled ecdsa
      // leaves algo unknown and is refused below.
      if (type == KeyType::ecdsa && pk == GNUTLS_PK_ECDSA) {
        gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
        gnutls_datum_t x{}, y{};
        // Only the curve is wanted, but the export also allocates both coordinates, which have to
        // be freed here.
        if (gnutls_pubkey_export_ecc_raw(pub, &curve, &x, &y) >= 0) {
          gnutls_free(x.data);
          gnutls_free(y.data);
        }
        // The hash follows from the curve, P-256 with SHA-256 up to P-521 with SHA-512. Another
        // curve leaves algo unknown.
        if (curve == GNUTLS_ECC_CURVE_SECP256R1) algo = GNUTLS_SIGN_ECDSA_SHA256;
        if (curve == GNUTLS_ECC_CURVE_SECP384R1) algo = GNUTLS_SIGN_ECDSA_SHA384;
        if (curve == GNUTLS_ECC_CURVE_SECP521R1) algo = GNUTLS_SIGN_ECDSA_SHA512;
      } else if (type == KeyType::rsa && pk == GNUTLS_PK_RSA) {
        algo = GNUTLS_SIGN_RSA_SHA256;
      }
      if (algo == GNUTLS_SIGN_UNKNOWN) {
        gnutls_pubkey_deinit(pub);
        return base::unexpected(Error(P2pError::unsupported_key, "key algorithm does not match its type"));
      }
      gnutls_datum_t msg{const_cast<uint8_t*>(message.data()), static_cast<unsigned>(message.size())};
      gnutls_datum_t sig{const_cast<uint8_t*>(signature.data()), static_cast<unsigned>(signature.size())};
      rc = gnutls_pubkey_verify_data2(pub, algo, 0, &msg, &sig);
      gnutls_pubkey_deinit(pub);
      if (rc < 0) return base::unexpected(Error(P2pError::bad_signature));
      return {};
    }
    case KeyType::secp256k1:
      break;
  }
  return base::unexpected(Error(P2pError::unsupported_key, "secp256k1"));
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(base::ByteView seed) {
  if (!sodium_ready()) return base::unexpected(Error(P2pError::bad_key, "libsodium unavailable"));
  if (seed.size() != crypto_sign_SEEDBYTES) return base::unexpected(Error(P2pError::bad_key, "seed must be 32 bytes"));
  Ed25519KeyPair kp;
  crypto_sign_seed_keypair(kp.public_.data(), kp.secret_.data(), seed.data());
  return kp;
}

Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
  if (!sodium_ready()) return base::unexpected(Error(P2pError::bad_key, "libsodium unavailable"));
  std::array<uint8_t, 32> seed{};
  // The new pair is fully determined by this seed, so the local copy is as secret as the key and
  // is wiped before returning.
  randombytes_buf(seed.data(), seed.size());
  auto kp = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return kp;
}

// Arrays have nothing to steal, so a move copies them and then clears the source's secret. The
// moved-from pair keeps its public key but can no longer sign for it.
Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&& o) noexcept : public_(o.public_), secret_(o.secret_) {
  sodium_memzero(o.secret_.data(), o.secret_.size());
}

Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&& o) noexcept {
  // Without this test a self-move would wipe the pair's own secret.
  if (this != &o) {
    public_ = o.public_;
    secret_ = o.secret_;
    sodium_memzero(o.secret_.data(), o.secret_.size());
  }
  return *this;
}

Ed25519KeyPair::~Ed25519KeyPair() { sodium_memzero(secret_.data(), secret_.size()); }

std::array<uint8_t, 64> Ed25519KeyPair::sign(base::ByteView message) const {
  std::array<uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

}  // namespace p2p
