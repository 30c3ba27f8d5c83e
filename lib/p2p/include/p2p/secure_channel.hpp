// The libp2p Noise security handshake ("/noise") over any reliable byte stream:
// Noise_XX_25519_ChaChaPoly_SHA256 with an empty prologue, every message in a frame of a 2-byte
// big-endian length and at most 65535 bytes. The responder's second message and the initiator's
// third carry a handshake payload that binds the peer's libp2p identity key to its Noise static
// key: identity_key is the PublicKey protobuf, identity_sig the identity key's signature over
// "noise-libp2p-static-key:" followed by the 32-byte static key.
//
// NoiseChannel does no I/O: bytes read from the stream go into feed(), bytes to write come out of
// take_output(). After the handshake the same framing carries encrypted transport data.
#pragma once

#include <p2p/error.hpp>
#include <p2p/keys.hpp>
#include <p2p/peer_id.hpp>

#include <base/bytes.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

constexpr std::string_view kNoiseProtocolId = "/noise";
constexpr std::string_view kNoiseStaticKeyPrefix = "noise-libp2p-static-key:";
constexpr size_t kNoiseMaxFrame = 65535;
constexpr size_t kNoiseMaxPlaintext = kNoiseMaxFrame - 16;

struct NoiseExtensions {
  std::vector<base::Bytes> webtransport_certhashes;  // field 1
  std::vector<std::string> stream_muxers;            // field 2
};

// NoiseHandshakePayload { identity_key = 1; identity_sig = 2; extensions = 4 }.
struct NoiseHandshakePayload {
  base::Bytes identity_key;
  base::Bytes identity_sig;
  std::optional<NoiseExtensions> extensions;

  base::Bytes encode() const;
  // Unknown fields are skipped; malformed wire data and wrong wire types are refused.
  static Result<NoiseHandshakePayload> decode(base::ByteView in);
};

// The bytes an identity key signs for a Noise static key.
base::Bytes noise_static_key_message(base::ByteView static_key);

// Checks a received payload against the static key the handshake authenticated and returns the
// peer's identity key.
Result<PublicKey> verify_noise_payload(const NoiseHandshakePayload& payload, base::ByteView remote_static);

class NoiseChannel {
 public:
  NoiseChannel(NoiseChannel&&) noexcept;
  NoiseChannel& operator=(NoiseChannel&&) noexcept;
  ~NoiseChannel();

  // The dialling side (Noise initiator). With expected set, a responder with another peer id is
  // refused. The first message is queued at once.
  static Result<NoiseChannel> dialer(const Ed25519KeyPair& host_key, std::optional<PeerId> expected);
  // The listening side (Noise responder).
  static Result<NoiseChannel> listener(const Ed25519KeyPair& host_key);

  // Bytes received from the stream, in any pieces. A failure is final: the channel refuses every
  // further call and the caller closes the stream.
  Result<void> feed(base::ByteView in);
  // Bytes to write to the stream (handshake messages, then transport frames).
  base::Bytes take_output();
  bool has_output() const;

  bool handshake_complete() const;
  bool failed() const;
  // Valid once the handshake is complete.
  const PeerId& remote_peer() const;
  const PublicKey& remote_key() const;

  // Encrypts data into transport frames of at most 65519 plaintext bytes each; refused before the
  // handshake is complete.
  Result<void> write(base::ByteView data);
  // Decrypted transport data received so far.
  base::Bytes take_plaintext();
  size_t plaintext_size() const;

 private:
  struct State;
  static Result<NoiseChannel> create(const Ed25519KeyPair& host_key, bool initiator, std::optional<PeerId> expected);
  explicit NoiseChannel(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace p2p
