/*
 * Runs a Noise handshake and gives both sides matching transport keys, using X25519,
 * ChaCha20-Poly1305 and SHA-256. HandshakeState walks the tokens of the pattern's next message,
 * and the writer and the reader must make matching SymmetricState calls in the same order. That
 * state keeps a running transcript hash, used as associated data, and a chaining key that takes in
 * the shared secrets and rekeys its CipherState. Call initialize, then write_message and
 * read_message in turn, then split. An error while processing a message marks the handshake
 * failed, but a call out of turn leaves it usable.
 */
#include <noise/noise.hpp>

#include <cstring>
#include <limits>

namespace noise {

std::string_view error_text(NoiseError e) {
  switch (e) {
    case NoiseError::bad_pattern: return "handshake pattern cannot run with these keys";
    case NoiseError::wrong_turn: return "handshake message out of turn";
    case NoiseError::finished: return "handshake takes no more messages";
    case NoiseError::not_finished: return "handshake not finished";
    case NoiseError::short_message: return "handshake message too short";
    case NoiseError::too_long: return "noise message too long";
    case NoiseError::dh_failed: return "key agreement failed";
    case NoiseError::decrypt_failed: return "noise message failed authentication";
    case NoiseError::nonce_exhausted: return "noise nonce exhausted";
    case NoiseError::no_key: return "cipher state has no key";
    case NoiseError::key_failed: return "key pair generation failed";
  }
  return "noise failure";
}

namespace {

// Neither encryption nor decryption runs at this value, so the counter cannot wrap to 0 and repeat
// a nonce under the same key.
constexpr uint64_t kMaxNonce = std::numeric_limits<uint64_t>::max();

// ChaChaPoly's nonce: 32 bits of zeros, then the counter as 64-bit little endian.
std::array<uint8_t, 12> nonce_bytes(uint64_t n) {
  std::array<uint8_t, 12> out{};
  // For n = 0x0102, out[4] is 0x02, out[5] is 0x01 and the other bytes stay zero.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

// HKDF of the Noise framework: HMAC with the chaining key, outputs chained with counter bytes.
void hkdf(ByteView chaining_key, ByteView ikm, size_t outputs, Hash* out) {
  Hash temp = crypto::hmac_sha256(chaining_key, ikm);
  uint8_t buf[kHashLen + 1];
  size_t len = 0;
  for (size_t i = 0; i < outputs; ++i) {
    // The first round hashes the single byte 1; later rounds hash the previous 32-byte output
    // followed by 2, 3 and so on, which is why buf has one spare byte.
    buf[len] = static_cast<uint8_t>(i + 1);
    out[i] = crypto::hmac_sha256(temp, ByteView(buf, len + 1));
    std::memcpy(buf, out[i].data(), kHashLen);
    len = kHashLen;
  }
  base::secure_wipe(temp.data(), temp.size());
  base::secure_wipe(buf, sizeof buf);
}

void wipe(Hash* h, size_t n) {
  for (size_t i = 0; i < n; ++i) base::secure_wipe(h[i].data(), h[i].size());
}

}  // namespace

// --- CipherState ---

void CipherState::initialize_key(ByteView key) {
  k_ = SecretBytes(key);
  // Counting restarts only because the key is new; both peers rekey at the same token, so their
  // counters stay level.
  n_ = 0;
}

Result<Bytes, NoiseError> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  // Before the first key agreement there is no key, so data passes through in the clear and the
  // counter stays put.
  if (!has_key()) return Bytes(plaintext.begin(), plaintext.end());
  if (n_ == kMaxNonce) return base::unexpected(NoiseError::nonce_exhausted);
  auto nonce = nonce_bytes(n_);
  auto sealed = crypto::aead_seal(k_.view(), nonce, ad, plaintext);
  if (!sealed) return base::unexpected(NoiseError::too_long);
  ++n_;
  return std::move(sealed).value();
}

Result<Bytes, NoiseError> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!has_key()) return Bytes(ciphertext.begin(), ciphertext.end());
  if (n_ == kMaxNonce) return base::unexpected(NoiseError::nonce_exhausted);
  if (ciphertext.size() < kTagLen) return base::unexpected(NoiseError::decrypt_failed);
  auto nonce = nonce_bytes(n_);
  auto opened = crypto::aead_open(k_.view(), nonce, ad, ciphertext);
  if (!opened) return base::unexpected(NoiseError::decrypt_failed);
  // Counted only after a successful open, so a forged message does not put the receiver out of
  // step and the genuine one still opens.
  ++n_;
  return std::move(opened).value();
}

// --- SymmetricState ---

SymmetricState::SymmetricState(std::string_view name) {
  // Both built-in protocol names are exactly 32 bytes, so they are copied as they are; a longer
  // name, such as one with a longer pattern name, is hashed instead.
  if (name.size() <= kHashLen) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = crypto::sha256(base::as_bytes(name));
  }
  ck_ = SecretBytes(h_);
}

void SymmetricState::mix_key(ByteView ikm) {
  Hash out[2];
  hkdf(ck_.view(), ikm, 2, out);
  // The first output carries the chain forward and the second becomes the cipher key, so each key
  // depends on all the secrets mixed in so far.
  ck_ = SecretBytes(out[0]);
  cipher_.initialize_key(out[1]);
  wipe(out, 2);
}

void SymmetricState::mix_hash(ByteView data) {
  crypto::Sha256 hash;
  hash.update(h_);
  hash.update(data);
  h_ = hash.finish();
}

Result<Bytes, NoiseError> SymmetricState::encrypt_and_hash(ByteView plaintext) {
  // The hash from before this ciphertext is the associated data; mixing it in first would leave
  // the reader unable to match it.
  auto ct = BASE_TRY(cipher_.encrypt_with_ad(h_, plaintext));
  mix_hash(ct);
  return ct;
}

Result<Bytes, NoiseError> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  auto pt = BASE_TRY(cipher_.decrypt_with_ad(h_, ciphertext));
  // The ciphertext is hashed, not the plaintext, because that is what the writer hashed. A failed
  // open returns earlier and leaves the hash alone.
  mix_hash(ciphertext);
  return pt;
}

// The chaining key is only read, so a second call yields the same two keys with counters at 0;
// encrypt with only one of the results, or nonces repeat.
std::pair<CipherState, CipherState> SymmetricState::split() const {
  Hash out[2];
  hkdf(ck_.view(), {}, 2, out);
  CipherState c1, c2;
  c1.initialize_key(out[0]);
  c2.initialize_key(out[1]);
  wipe(out, 2);
  return {std::move(c1), std::move(c2)};
}

// --- patterns ---

const HandshakePattern& pattern_nn() {
  static const HandshakePattern p{"NN", {}, {}, {{Token::e}, {Token::e, Token::ee}}};
  return p;
}

const HandshakePattern& pattern_xx() {
  // The responder's static key follows ee and the initiator's comes in the third message, so both
  // travel encrypted. With an empty payload the second message is 32 + 48 + 16 = 96 bytes.
  static const HandshakePattern p{
      "XX", {}, {}, {{Token::e}, {Token::e, Token::ee, Token::s, Token::es}, {Token::s, Token::se}}};
  return p;
}

std::string protocol_name(const HandshakePattern& pattern) {
  return "Noise_" + pattern.name + "_25519_ChaChaPoly_SHA256";
}

// --- HandshakeState ---

HandshakeState::HandshakeState(HandshakeConfig&& c, std::string name)
    : pattern_(*c.pattern),
      initiator_(c.initiator),
      symmetric_(name),
      s_(std::move(c.static_key)),
      e_(std::move(c.ephemeral_key)),
      fixed_e_(std::move(c.fixed_ephemeral_for_testing)),
      rs_(c.remote_static),
      re_(c.remote_ephemeral) {}

Result<HandshakeState, NoiseError> HandshakeState::initialize(HandshakeConfig config) {
  if (config.pattern == nullptr || config.pattern->messages.empty())
    return base::unexpected(NoiseError::bad_pattern);
  const HandshakePattern& p = *config.pattern;
  for (Token t : p.initiator_pre)
    if (t != Token::e && t != Token::s) return base::unexpected(NoiseError::bad_pattern);
  for (Token t : p.responder_pre)
    if (t != Token::e && t != Token::s) return base::unexpected(NoiseError::bad_pattern);

  // Taken out before config is moved into the constructor; p stays usable because it refers to the
  // pattern, not to config.
  Bytes prologue = std::move(config.prologue);
  bool initiator = config.initiator;
  HandshakeState hs(std::move(config), protocol_name(p));
  hs.symmetric_.mix_hash(prologue);

  // Pre-messages: the initiator's keys first, each in the order listed.
  auto mix_pre = [&](const std::vector<Token>& tokens, bool ours) -> bool {
    for (Token t : tokens) {
      const crypto::X25519PublicKey* key = nullptr;
      // Each side looks up the same public key from its own viewpoint, its own pair or the stored
      // remote key, so both hash identical bytes. A key that was not supplied makes initialize
      // fail.
      if (t == Token::s) key = ours ? (hs.s_ ? &hs.s_->public_key : nullptr) : (hs.rs_ ? &*hs.rs_ : nullptr);
      if (t == Token::e) key = ours ? (hs.e_ ? &hs.e_->public_key : nullptr) : (hs.re_ ? &*hs.re_ : nullptr);
      if (key == nullptr) return false;
      hs.symmetric_.mix_hash(*key);
    }
    return true;
  };
  if (!mix_pre(p.initiator_pre, initiator) || !mix_pre(p.responder_pre, !initiator))
    return base::unexpected(NoiseError::bad_pattern);
  return hs;
}

Result<void, NoiseError> HandshakeState::dh_mix(const crypto::X25519KeyPair& local,
                                                const crypto::X25519PublicKey& remote) {
  auto shared = crypto::x25519(local.secret_key.view(), remote);
  if (!shared) return base::unexpected(NoiseError::dh_failed);
  symmetric_.mix_key(shared->view());
  return {};
}

Result<void, NoiseError> HandshakeState::dh_token(Token t) {
  // es: the initiator's ephemeral with the responder's static; se the other way round.
  const std::optional<crypto::X25519KeyPair>* local = nullptr;
  const std::optional<crypto::X25519PublicKey>* remote = nullptr;
  switch (t) {
    case Token::ee: local = &e_; remote = &re_; break;
    case Token::ss: local = &s_; remote = &rs_; break;
    // For es the initiator combines e_ with rs_ and the responder s_ with re_, which gives both
    // the same secret.
    case Token::es:
      local = initiator_ ? &e_ : &s_;
      remote = initiator_ ? &rs_ : &re_;
      break;
    case Token::se:
      local = initiator_ ? &s_ : &e_;
      remote = initiator_ ? &re_ : &rs_;
      break;
    default: return base::unexpected(NoiseError::bad_pattern);
  }
  if (!local->has_value() || !remote->has_value()) return base::unexpected(NoiseError::bad_pattern);
  return dh_mix(**local, **remote);
}

Result<Bytes, NoiseError> HandshakeState::write_message(ByteView payload) {
  // A failed handshake also reports finished here, so callers see the original cause only once.
  if (failed_ || next_ >= pattern_.messages.size()) return base::unexpected(NoiseError::finished);
  if (!my_turn()) return base::unexpected(NoiseError::wrong_turn);
  auto fail = [this](NoiseError e) {
    failed_ = true;
    return base::unexpected(e);
  };
  Bytes out;
  for (Token t : pattern_.messages[next_]) {
    if (t == Token::e) {
      // One ephemeral per handshake: an e_ already supplied through the config is refused here
      // too.
      if (e_) return fail(NoiseError::bad_pattern);
      if (fixed_e_) {
        e_ = std::move(fixed_e_);
        // Moving from an optional leaves it engaged, so it is cleared explicitly to keep the fixed
        // key from looking available.
        fixed_e_.reset();
      } else {
        auto kp = crypto::x25519_generate();
        if (!kp) return fail(NoiseError::key_failed);
        e_ = std::move(kp).value();
      }
      out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
      symmetric_.mix_hash(e_->public_key);
    } else if (t == Token::s) {
      if (!s_) return fail(NoiseError::bad_pattern);
      auto ct = symmetric_.encrypt_and_hash(s_->public_key);
      if (!ct) return fail(ct.error());
      out.insert(out.end(), ct->begin(), ct->end());
    } else {
      auto r = dh_token(t);
      if (!r) return fail(r.error());
    }
  }
  // Runs even for an empty payload, since the tag authenticates the transcript: the second NN
  // message is 32 + 0 + 16 = 48 bytes.
  auto ct = symmetric_.encrypt_and_hash(payload);
  if (!ct) return fail(ct.error());
  out.insert(out.end(), ct->begin(), ct->end());
  // By now the hash and perhaps the nonce have moved on, so an oversized message cannot be retried
  // and the handshake fails.
  if (out.size() > kMaxMessageLen) return fail(NoiseError::too_long);
  ++next_;
  return out;
}

Result<Bytes, NoiseError> HandshakeState::read_message(ByteView message) {
  if (failed_ || next_ >= pattern_.messages.size()) return base::unexpected(NoiseError::finished);
  if (my_turn()) return base::unexpected(NoiseError::wrong_turn);
  auto fail = [this](NoiseError e) {
    failed_ = true;
    return base::unexpected(e);
  };
  if (message.size() > kMaxMessageLen) return fail(NoiseError::too_long);
  size_t pos = 0;
  for (Token t : pattern_.messages[next_]) {
    if (t == Token::e) {
      if (re_) return fail(NoiseError::bad_pattern);
      // pos never exceeds the message size, so the subtraction cannot wrap.
      if (message.size() - pos < kDhLen) return fail(NoiseError::short_message);
      crypto::X25519PublicKey key;
      std::memcpy(key.data(), message.data() + pos, kDhLen);
      pos += kDhLen;
      re_ = key;
      symmetric_.mix_hash(key);
    } else if (t == Token::s) {
      if (rs_) return fail(NoiseError::bad_pattern);
      // The key takes 32 bytes in the clear or 48 with its tag, depending on whether a key
      // agreement came before this token.
      size_t len = kDhLen + (symmetric_.has_key() ? kTagLen : 0);
      if (message.size() - pos < len) return fail(NoiseError::short_message);
      auto pt = symmetric_.decrypt_and_hash(message.subspan(pos, len));
      if (!pt) return fail(pt.error());
      pos += len;
      crypto::X25519PublicKey key;
      std::memcpy(key.data(), pt->data(), kDhLen);
      rs_ = key;
    } else {
      auto r = dh_token(t);
      if (!r) return fail(r.error());
    }
  }
  // Whatever follows the tokens is the payload. A 48-byte NN reply cut by 1 leaves 15 bytes here,
  // too few for a tag, and gives decrypt_failed; cut by 20 it already stopped at the ephemeral
  // with short_message.
  auto payload = symmetric_.decrypt_and_hash(message.subspan(pos));
  if (!payload) return fail(payload.error());
  ++next_;
  return std::move(payload).value();
}

Result<TransportState, NoiseError> HandshakeState::split() const {
  if (!is_complete()) return base::unexpected(NoiseError::not_finished);
  auto [c1, c2] = symmetric_.split();
  TransportState t;
  // The first key always serves initiator to responder, so the two sides assign the pair in
  // opposite order.
  if (initiator_) {
    t.send = std::move(c1);
    t.receive = std::move(c2);
  } else {
    t.send = std::move(c2);
    t.receive = std::move(c1);
  }
  t.handshake_hash = symmetric_.handshake_hash();
  return t;
}

CipherState CipherState::clone() const {
  CipherState c;
  if (!k_.empty()) c.k_ = k_.clone();
  // The copy goes on from the same nonce under the same key, so only one of the two may encrypt
  // from here.
  c.n_ = n_;
  return c;
}

SymmetricState SymmetricState::clone() const {
  // The empty name only satisfies the constructor; the hash, chaining key and cipher are all
  // replaced below.
  SymmetricState s{std::string_view{}};
  s.ck_ = ck_.clone();
  s.h_ = h_;
  s.cipher_ = cipher_.clone();
  return s;
}

HandshakeState HandshakeState::clone() const {
  auto pair = [](const std::optional<crypto::X25519KeyPair>& k) -> std::optional<crypto::X25519KeyPair> {
    if (!k) return std::nullopt;
    return crypto::X25519KeyPair{k->public_key, k->secret_key.clone()};
  };
  HandshakeConfig c;
  c.pattern = &pattern_;
  c.initiator = initiator_;
  c.static_key = pair(s_);
  c.ephemeral_key = pair(e_);
  c.fixed_ephemeral_for_testing = pair(fixed_e_);
  c.remote_static = rs_;
  c.remote_ephemeral = re_;
  // Uses the constructor rather than initialize, which would mix the prologue and pre-messages
  // again; the copied symmetric state already holds them.
  HandshakeState h(std::move(c), std::string());
  h.symmetric_ = symmetric_.clone();
  h.next_ = next_;
  h.failed_ = failed_;
  return h;
}

}  // namespace noise
