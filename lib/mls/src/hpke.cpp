/*
 * Runs HPKE in base mode with X25519 as the key agreement. The sender combines an ephemeral key
 * pair with the recipient's public key and sends the ephemeral public key as enc; the receiver
 * reaches the same shared secret from enc and its own private key. Both sides feed that secret and
 * info through key_schedule to get matching Contexts. A Context numbers its messages with seq, so
 * ciphertexts have to be opened in the order they were sealed. seal_base and open_base wrap this
 * for a single message.
 */
#include <mls/hpke.hpp>

#include <crypto/crypto.hpp>

#include <cstring>

namespace mls::hpke {

namespace {

// These ids are mixed into the key derivations below, so changing one changes the derived keys and
// peers can no longer decrypt. They have to agree with the primitives that are called.
constexpr uint16_t kKemId = 0x0020;
constexpr uint16_t kKdfId = 0x0001;
constexpr uint16_t kAeadId = 0x0003;

// The ids go in high byte first: this one is "KEM" 00 20, and the ten-byte one below is "HPKE" 00
// 20 00 01 00 03. The first serves the KEM steps, the second key_schedule.
Bytes kem_suite_id() { return {'K', 'E', 'M', kKemId >> 8, kKemId & 0xff}; }
Bytes hpke_suite_id() {
  return {'H', 'P', 'K', 'E', kKemId >> 8, kKemId & 0xff, kKdfId >> 8, kKdfId & 0xff, kAeadId >> 8, kAeadId & 0xff};
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { append(out, base::as_bytes(s)); }

SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  // The 7 is the length of "HPKE-v1" without its terminator. For the "eae_prk" call this gives 7 +
  // 5 + 7 + 32 = 51 bytes. The buffer is a SecretBytes because ikm can be a DH result.
  SecretBytes labeled(7 + suite_id.size() + label.size() + ikm.size());
  uint8_t* p = labeled.data();
  std::memcpy(p, "HPKE-v1", 7);
  p += 7;
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!suite_id.empty()) std::memcpy(p, suite_id.data(), suite_id.size());
  p += suite_id.size();
  if (!label.empty()) std::memcpy(p, label.data(), label.size());
  p += label.size();
  if (!ikm.empty()) std::memcpy(p, ikm.data(), ikm.size());
  auto prk = crypto::hkdf_extract(salt, labeled.view());
  SecretBytes out(ByteView(prk.data(), prk.size()));
  // prk is a second copy of the secret, so it is wiped once out holds the bytes.
  base::secure_wipe(prk.data(), prk.size());
  return out;
}

Result<SecretBytes> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                   size_t length) {
  // The output length is part of the input, high byte first: 32 becomes 00 20. Just two bytes are
  // written, so length has to fit in 16 bits.
  Bytes labeled{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  append(labeled, "HPKE-v1");
  append(labeled, suite_id);
  append(labeled, label);
  append(labeled, info);
  auto r = crypto::hkdf_expand(prk, labeled, length);
  if (!r) return base::unexpected(base::wrap(ErrorKind::crypto_failed, r.error()));
  return std::move(*r);
}

Result<SecretBytes> extract_and_expand(ByteView dh, ByteView kem_context) {
  Bytes sid = kem_suite_id();
  SecretBytes eae_prk = labeled_extract(sid, {}, "eae_prk", dh);
  return labeled_expand(sid, eae_prk.view(), "shared_secret", kem_context, kNh);
}

// Base mode has no PSK, so the PSK id and the PSK itself enter as empty input. The shared secret
// is the salt of the "secret" step, while info reaches the keys through ctx.
Result<Context> key_schedule(ByteView shared_secret, ByteView info) {
  Bytes sid = hpke_suite_id();
  SecretBytes psk_id_hash = labeled_extract(sid, {}, "psk_id_hash", {});
  SecretBytes info_hash = labeled_extract(sid, {}, "info_hash", info);
  Bytes ctx{0x00};  // mode_base
  append(ctx, psk_id_hash.view());
  append(ctx, info_hash.view());
  SecretBytes secret = labeled_extract(sid, shared_secret, "secret", {});
  Context c;
  c.key = BASE_TRY(labeled_expand(sid, secret.view(), "key", ctx, kNk));
  c.base_nonce = BASE_TRY(labeled_expand(sid, secret.view(), "base_nonce", ctx, kNn));
  c.exporter_secret = BASE_TRY(labeled_expand(sid, secret.view(), "exp", ctx, kNh));
  return c;
}

// XORs seq, as a big-endian number, into the last eight bytes of the base nonce. For seq 0x0102
// the last byte is XORed with 02 and the one before it with 01; seq 0 gives the base nonce itself.
Bytes nonce_for(const SecretBytes& base_nonce, uint64_t seq) {
  Bytes n(base_nonce.view().begin(), base_nonce.view().end());
  for (size_t i = 0; i < 8; ++i) n[kNn - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
  return n;
}

Error crypto_error(const crypto::CryptoError& e) { return base::wrap(ErrorKind::crypto_failed, e); }

}  // namespace

// Deterministic: the same ikm gives the same key pair.
Result<KeyPair> derive_key_pair(ByteView ikm) {
  Bytes sid = kem_suite_id();
  SecretBytes dkp_prk = labeled_extract(sid, {}, "dkp_prk", ikm);
  SecretBytes sk = BASE_TRY(labeled_expand(sid, dkp_prk.view(), "sk", {}, kNsk));
  auto kp = crypto::x25519_from_secret(sk.view());
  if (!kp) return base::unexpected(crypto_error(kp.error()));
  return KeyPair{std::move(sk), Bytes(kp->public_key.begin(), kp->public_key.end())};
}

Result<KeyPair> generate_key_pair() {
  SecretBytes ikm(kNsk);
  if (!base::random_fill(ikm.span())) return base::unexpected(Error(ErrorKind::random_failed));
  return derive_key_pair(ikm.view());
}

Result<Bytes> public_key_of(ByteView private_key) {
  auto kp = crypto::x25519_from_secret(private_key);
  if (!kp) return base::unexpected(crypto_error(kp.error()));
  return Bytes(kp->public_key.begin(), kp->public_key.end());
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  // Stopping here keeps seq from wrapping to 0, which would repeat nonces under the same key.
  if (seq == UINT64_MAX) return base::unexpected(Error(ErrorKind::crypto_failed, "HPKE message limit reached"));
  auto ct = crypto::aead_seal(key.view(), nonce_for(base_nonce, seq), aad, plaintext);
  if (!ct) return base::unexpected(crypto_error(ct.error()));
  // Advances only after success, so a failed seal uses up no number.
  ++seq;
  return std::move(*ct);
}

Result<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (seq == UINT64_MAX) return base::unexpected(Error(ErrorKind::crypto_failed, "HPKE message limit reached"));
  auto pt = crypto::aead_open(key.view(), nonce_for(base_nonce, seq), aad, ciphertext);
  if (!pt) return base::unexpected(Error(ErrorKind::decrypt_failed));
  // A ciphertext that fails to open leaves seq alone, so the next attempt still expects the same
  // message number.
  ++seq;
  return std::move(*pt);
}

// Passing ephemeral_ikm fixes the ephemeral key. Repeating it for the same recipient and info
// yields the same key and nonces again.
Result<SenderSetup> setup_base_s(ByteView pk_r, ByteView info, std::optional<ByteView> ephemeral_ikm) {
  if (pk_r.size() != kNpk) return base::unexpected(Error(ErrorKind::crypto_failed, "bad HPKE public key length"));
  KeyPair eph = ephemeral_ikm ? BASE_TRY(derive_key_pair(*ephemeral_ikm)) : BASE_TRY(generate_key_pair());
  auto dh = crypto::x25519(eph.private_key.view(), pk_r);
  if (!dh) return base::unexpected(crypto_error(dh.error()));
  // Copied, not moved, because the public key is still needed for s.enc below.
  Bytes kem_context = eph.public_key;
  append(kem_context, pk_r);
  SenderSetup s;
  s.shared_secret = BASE_TRY(extract_and_expand(dh->view(), kem_context));
  s.context = BASE_TRY(key_schedule(s.shared_secret.view(), info));
  s.enc = std::move(eph.public_key);
  return s;
}

Result<Context> setup_base_r(ByteView enc, ByteView sk_r, ByteView info) {
  if (enc.size() != kNpk) return base::unexpected(Error(ErrorKind::decrypt_failed, "bad HPKE encapsulated key length"));
  auto dh = crypto::x25519(sk_r, enc);
  if (!dh) return base::unexpected(Error(ErrorKind::decrypt_failed, base::error_message(dh.error())));
  // The receiver recomputes its public key so that kem_context is enc followed by pk_r, byte for
  // byte what the sender hashed.
  Bytes pk_r = BASE_TRY(public_key_of(sk_r));
  Bytes kem_context(enc.begin(), enc.end());
  append(kem_context, pk_r);
  SecretBytes shared = BASE_TRY(extract_and_expand(dh->view(), kem_context));
  return key_schedule(shared.view(), info);
}

Result<Sealed> seal_base(ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext) {
  SenderSetup s = BASE_TRY(setup_base_s(pk_r, info));
  Bytes ct = BASE_TRY(s.context.seal(aad, plaintext));
  return Sealed{std::move(s.enc), std::move(ct)};
}

Result<Bytes> open_base(ByteView enc, ByteView sk_r, ByteView info, ByteView aad, ByteView ciphertext) {
  Context c = BASE_TRY(setup_base_r(enc, sk_r, info));
  return c.open(aad, ciphertext);
}

}  // namespace mls::hpke
