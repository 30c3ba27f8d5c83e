// The libp2p TLS certificate: a self-signed X.509 certificate whose extension
// 1.3.6.1.4.1.53594.1.1 carries SignedKey { publicKey: key protobuf, signature: host-key signature
// over "libp2p-tls-handshake:" || the certificate's SubjectPublicKeyInfo }.
#pragma once

#include <p2p/error.hpp>
#include <p2p/keys.hpp>
#include <p2p/peer_id.hpp>

#include <base/bytes.hpp>

#include <cstdint>

namespace p2p::tls {

constexpr const char* kExtensionOid = "1.3.6.1.4.1.53594.1.1";
constexpr const char* kSignaturePrefix = "libp2p-tls-handshake:";
constexpr const char* kAlpn = "libp2p";
// Largest certificate accepted from a peer.
constexpr size_t kMaxCertificateSize = 16384;

struct VerifiedPeer {
  PublicKey key;
  PeerId id;
};

// Checks one peer certificate as the libp2p TLS handshake requires: it parses, is valid at
// now_unix (seconds), carries no critical extension other than the libp2p one, carries no
// issuer or subject unique id, its self-signature verifies, and the libp2p extension holds a
// host key whose signature over the certificate key verifies. Returns the host key and peer id.
Result<VerifiedPeer> verify_certificate(base::ByteView der, int64_t now_unix);

// A fresh certificate for a host key: ECDSA P-256 key, signed with SHA-256, valid from an hour
// before now_unix for 100 years. Returns the DER certificate (the private key is discarded; this
// form serves tests and tools, the QUIC endpoint keeps its own).
Result<base::Bytes> make_certificate(const Ed25519KeyPair& host, int64_t now_unix);

// The SignedKey DER structure of the extension.
base::Bytes encode_signed_key(base::ByteView key_protobuf, base::ByteView signature);
struct SignedKey {
  base::Bytes public_key;  // key protobuf
  base::Bytes signature;
};
Result<SignedKey> decode_signed_key(base::ByteView der);

}  // namespace p2p::tls
