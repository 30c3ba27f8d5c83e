// A Noise protocol handshake engine (revision 34) for the 25519, ChaChaPoly and SHA256 functions.
//
// The engine is generic over the handshake pattern: a pattern is a list of pre-message tokens and
// message patterns, and HandshakeState walks it token by token. NN and XX are provided; other
// patterns without pre-shared keys can be described with HandshakePattern.
//
// Keys and chaining values live in wiped buffers; every failure is a value, and a handshake that
// failed once refuses every further step.
#pragma once

#include <base/bytes.hpp>
#include <base/random.hpp>
#include <base/result.hpp>
#include <crypto/crypto.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noise {

using base::ByteView;
using base::Bytes;
using base::Result;
using base::SecretBytes;

constexpr size_t kDhLen = 32;
constexpr size_t kHashLen = 32;
constexpr size_t kKeyLen = 32;
constexpr size_t kTagLen = 16;
constexpr size_t kMaxMessageLen = 65535;

enum class NoiseError {
  bad_pattern,      // a pattern that cannot run (unknown token use, missing key)
  wrong_turn,       // write when a read is due, or the other way round
  finished,         // the handshake is complete (or has failed) and takes no more messages
  not_finished,     // transport keys asked for before the last message
  short_message,    // a handshake message shorter than its tokens need
  too_long,         // a message over 65535 bytes
  dh_failed,        // the Diffie-Hellman step refused the peer's key
  decrypt_failed,   // authentication of a ciphertext failed
  nonce_exhausted,  // the cipher state's nonce reached its reserved maximum
  no_key,           // a cipher state without a key asked to encrypt transport data
  key_failed,       // generating or importing a key pair failed
};
std::string_view error_text(NoiseError e);

using Hash = std::array<uint8_t, kHashLen>;

// One direction of an encrypted channel: a key and a 64-bit counter nonce.
class CipherState {
 public:
  CipherState() = default;
  void initialize_key(ByteView key);  // 32 bytes; resets the nonce to 0
  bool has_key() const { return !k_.empty(); }
  void set_nonce(uint64_t n) { n_ = n; }
  CipherState clone() const;
  uint64_t nonce() const { return n_; }

  // Without a key these return their input unchanged (as the handshake's first messages need).
  Result<Bytes, NoiseError> encrypt_with_ad(ByteView ad, ByteView plaintext);
  // On an authentication failure the nonce is not advanced.
  Result<Bytes, NoiseError> decrypt_with_ad(ByteView ad, ByteView ciphertext);

 private:
  SecretBytes k_;
  uint64_t n_ = 0;
};

// The chaining key, the handshake hash and the handshake's cipher state.
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  Result<Bytes, NoiseError> encrypt_and_hash(ByteView plaintext);
  Result<Bytes, NoiseError> decrypt_and_hash(ByteView ciphertext);
  // The two transport cipher states: initiator-to-responder first.
  std::pair<CipherState, CipherState> split() const;
  const Hash& handshake_hash() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }
  SymmetricState clone() const;

 private:
  SecretBytes ck_;
  Hash h_{};
  CipherState cipher_;
};

enum class Token { e, s, ee, es, se, ss };

struct HandshakePattern {
  std::string name;                          // "NN", "XX" ...
  std::vector<Token> initiator_pre;          // pre-message of the initiator (e and s only)
  std::vector<Token> responder_pre;          // pre-message of the responder
  std::vector<std::vector<Token>> messages;  // alternating, the initiator's first
};

const HandshakePattern& pattern_nn();
const HandshakePattern& pattern_xx();

// "Noise_" + pattern name + "_25519_ChaChaPoly_SHA256".
std::string protocol_name(const HandshakePattern& pattern);

struct HandshakeConfig {
  const HandshakePattern* pattern = nullptr;
  bool initiator = false;
  Bytes prologue;
  std::optional<crypto::X25519KeyPair> static_key;          // s
  std::optional<crypto::X25519PublicKey> remote_static;     // rs, when a pre-message names it
  std::optional<crypto::X25519PublicKey> remote_ephemeral;  // re, when a pre-message names it
  std::optional<crypto::X25519KeyPair> ephemeral_key;       // e, when a pre-message names it
  // Test hook: the key pair the next "e" token uses instead of a fresh random one.
  std::optional<crypto::X25519KeyPair> fixed_ephemeral_for_testing;
};

// The two transport cipher states and the channel-binding hash of a finished handshake.
struct TransportState {
  CipherState send;
  CipherState receive;
  Hash handshake_hash{};
};

class HandshakeState {
 public:
  static Result<HandshakeState, NoiseError> initialize(HandshakeConfig config);

  // Writes the next message with its payload. Refused when it is the peer's turn.
  Result<Bytes, NoiseError> write_message(ByteView payload);
  // Reads the peer's next message and returns its payload.
  Result<Bytes, NoiseError> read_message(ByteView message);

  bool is_complete() const { return !failed_ && next_ == pattern_.messages.size(); }
  bool failed() const { return failed_; }
  // True when the next message is ours to write.
  bool my_turn() const { return (next_ % 2 == 0) == initiator_; }
  const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }
  const std::optional<crypto::X25519PublicKey>& remote_static() const { return rs_; }

  // After the last message: the transport state, oriented for this side.
  Result<TransportState, NoiseError> split() const;

  // An independent copy with its own secrets: a message can be tried on the copy while this
  // state stays ready for another.
  HandshakeState clone() const;

 private:
  HandshakeState(HandshakeConfig&& config, std::string name);
  Result<void, NoiseError> dh_mix(const crypto::X25519KeyPair& local, const crypto::X25519PublicKey& remote);
  Result<void, NoiseError> dh_token(Token t);

  HandshakePattern pattern_;
  bool initiator_;
  SymmetricState symmetric_;
  std::optional<crypto::X25519KeyPair> s_, e_, fixed_e_;
  std::optional<crypto::X25519PublicKey> rs_, re_;
  size_t next_ = 0;
  bool failed_ = false;
};

}  // namespace noise
