/*
 * Runs one side of a two-device pairing exchange of eight numbered frames: identity bindings (1,
 * 2), commitments (3, 4), reveals (5, 6) and confirmations (7, 8), odd numbers from the inviter
 * and even ones from the joiner. A PairingSession builds or opens frames, and both directions pass
 * through append on its one PairingTranscript, which enforces the order and checks the contents.
 * Frame 2 fixes the identity hash that commitments depend on; frame 6 fixes the transcript hash
 * and the short code. The frame methods must therefore be called in sequence, with the peer's
 * frames opened in between.
 */
#include <korvane/pairing/session.hpp>

#include <korvane/identity/bindings.hpp>

#include <crypto/crypto.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvane::pairing {

using namespace wire;

namespace {
// Each derivation has its own label, so a digest made for one purpose cannot stand in for another.
// Both devices must use identical text, so changing a label breaks pairing with a device that
// still has the old one.
constexpr std::string_view kCommitLabel = "korvane/pairing/commit/v1";
constexpr std::string_view kIdentityHashLabel = "korvane/pairing/identity-hash/v1";
constexpr std::string_view kSasLabel = "korvane/pairing/sas/v1";
constexpr std::string_view kTranscriptLabel = "korvane/pairing/transcript/v1";

// Writes the number in big-endian order whatever the host's byte order: 258 goes in as 00 00 01
// 02.
void put_be32(crypto::Sha256& h, uint32_t n) {
  const uint8_t b[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  h.update(b);
}
}  // namespace

namespace pairing_transcript {

// Hashes the label, a zero byte, the number of parts, then each part after its length. The lengths
// keep part boundaries distinct: {"ab", "c"} and {"a", "bc"} give different input although the
// joined text is the same.
std::optional<Hash32> framed_hash(std::string_view label, const std::vector<base::ByteView>& parts) {
  crypto::Sha256 h;
  h.update(base::as_bytes(label));
  const uint8_t zero = 0;
  h.update(base::ByteView(&zero, 1));
  // Counts and lengths must fit the 32-bit prefix; a truncated one would make two different inputs
  // look alike.
  if (parts.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  put_be32(h, uint32_t(parts.size()));
  for (auto p : parts) {
    if (p.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    put_be32(h, uint32_t(p.size()));
    h.update(p);
  }
  return h.finish();
}

// Only the contribution can vary in length and it comes last, so no length prefixes are needed
// here. The role byte keeps one side's commitment from being replayed as the other's.
Hash32 commitment(PairingRole role, const Hash32& handshake_hash, const Hash32& identity_hash,
                  base::ByteView contribution) {
  crypto::Sha256 h;
  h.update(base::as_bytes(kCommitLabel));
  const uint8_t tail[2] = {0, wire_role(role)};
  h.update(tail);
  h.update(handshake_hash);
  h.update(identity_hash);
  h.update(contribution);
  return h.finish();
}

// Both devices must pass the contributions as inviter then joiner, not as own then peer, or their
// codes differ.
uint32_t derive_sas(const Hash32& handshake_hash, base::ByteView inviter_contribution,
                    base::ByteView joiner_contribution, const Hash32& identity_hash) {
  base::SecretBytes ikm(inviter_contribution.size() + joiner_contribution.size() + identity_hash.size());
  size_t at = 0;
  for (auto part : {inviter_contribution, joiner_contribution, base::ByteView(identity_hash)}) {
    std::memcpy(ikm.data() + at, part.data(), part.size());
    at += part.size();
  }
  base::Bytes info(kSasLabel.begin(), kSasLabel.end());
  info.push_back(0);
  auto out = crypto::hkdf(handshake_hash, ikm.view(), info, 4);
  if (!out) return 0;  // cannot happen for a 4-byte output
  const uint32_t v = (uint32_t((*out)[0]) << 24) | (uint32_t((*out)[1]) << 16) | (uint32_t((*out)[2]) << 8) | (*out)[3];
  // Keeps the top 30 bits, which sas_words splits into six words of five bits. Output bytes 80 00
  // 00 07 give 0x80000007, and the shift leaves 0x20000001.
  return v >> 2;
}

}  // namespace pairing_transcript

// --- transcript ---

PairingTranscript::PairingTranscript(const base::Uuid& invite_id, const Hash32& invite_nonce, const Hash32& handshake_hash)
    : invite_id_(invite_id), invite_nonce_(invite_nonce), handshake_hash_(handshake_hash) {
  // One slot for each frame of the exchange, since validate_frame accepts only sequence numbers 1
  // to 8.
  frames_.reserve(8);
}

// Stored frames 5 and 6 hold the contributions in the clear, so the copies are wiped before their
// memory is released.
PairingTranscript::~PairingTranscript() {
  for (auto& f : frames_) base::secure_wipe(f.data(), f.size());
}

// Returns false for a newly recorded frame and true for an exact repeat of a recorded one. Derived
// values are assigned only after the frame has passed its checks, so a refused frame leaves the
// transcript as it was.
base::Result<bool, TranscriptRejection> PairingTranscript::append(base::ByteView bytes) {
  using R = TranscriptRejection;
  auto decoded = decode_frame(bytes);
  if (!decoded) return base::unexpected(R::Malformed);
  const PairingFrame& frame = *decoded;
  if (frame.invite_id != invite_id_) return base::unexpected(R::FieldMismatch);
  const size_t index = frame.sequence == 0 ? 0 : frame.sequence - 1;
  const size_t count = frames_.size();
  // A number already recorded is accepted only with the same bytes. This makes resending harmless
  // and stops a frame from being replaced later.
  if (index < count) {
    if (std::equal(frames_[index].begin(), frames_[index].end(), bytes.begin(), bytes.end())) return true;
    return base::unexpected(R::ConflictingRetransmission);
  }
  // No gaps are allowed, so frame n always sits at frames_[n - 1]; the lookups of frames_[0] and
  // frames_[4] below rely on that.
  if (index > count) return base::unexpected(R::OutOfOrder);

  if (auto* binding = std::get_if<PairingIdentityBinding>(&frame.content)) {
    if (frame.sequence != 1 && frame.sequence != 2) return base::unexpected(R::Malformed);
    // The nonce and handshake hash tie the binding to this invitation and this channel, so a
    // binding signed for another run is refused.
    if (binding->invite_nonce != invite_nonce_ || binding->noise_handshake_hash != handshake_hash_)
      return base::unexpected(R::FieldMismatch);
    if (!identity::verify_identity_binding(*binding)) return base::unexpected(R::VerificationFailed);
    if (frame.sequence == 2) {
      // Only raw bytes are kept, so the first binding is decoded again to compare devices. A
      // device may not pair with itself.
      auto first = decode_frame(frames_[0]);
      auto* first_binding = first ? std::get_if<PairingIdentityBinding>(&first->content) : nullptr;
      if (!first_binding) return base::unexpected(R::Malformed);
      if (first_binding->device_id == binding->device_id) return base::unexpected(R::VerificationFailed);
      // Covers both complete frames in sequence order, signatures included, so both sides reach
      // the same value.
      auto ih = pairing_transcript::framed_hash(kIdentityHashLabel, {frames_[0], bytes});
      if (!ih) return base::unexpected(R::VerificationFailed);
      identity_hash_ = *ih;
    }
  } else if (auto* c = std::get_if<PairingCommitment>(&frame.content)) {
    if (frame.sequence != 3 && frame.sequence != 4) return base::unexpected(R::Malformed);
    if (!identity_hash_) return base::unexpected(R::OutOfOrder);
    // Frame 3 fills slot 0 for the inviter and frame 4 fills slot 1 for the joiner, matching the
    // role values used as the index below.
    commitments_[frame.sequence - 3] = c->commitment;
  } else if (auto* r = std::get_if<PairingReveal>(&frame.content)) {
    if (frame.sequence != 5 && frame.sequence != 6) return base::unexpected(R::Malformed);
    const PairingRole who = frame.sequence == 5 ? PairingRole::inviter : PairingRole::joiner;
    if (!identity_hash_ || !commitments_[uint8_t(who)]) return base::unexpected(R::OutOfOrder);
    // Recomputes the commitment from the revealed contribution. A side that changed its
    // contribution after committing fails here.
    if (pairing_transcript::commitment(who, handshake_hash_, *identity_hash_, r->contribution) !=
        *commitments_[uint8_t(who)])
      return base::unexpected(R::VerificationFailed);
    if (frame.sequence == 6) {
      auto fifth = decode_frame(frames_[4]);
      auto* first_reveal = fifth ? std::get_if<PairingReveal>(&fifth->content) : nullptr;
      if (!first_reveal) return base::unexpected(R::Malformed);
      // The current frame is not in frames_ yet, so it is added by hand as the sixth part.
      // Confirmations stay outside this hash because they carry it.
      std::vector<base::ByteView> all(frames_.begin(), frames_.end());
      all.push_back(bytes);
      auto th = pairing_transcript::framed_hash(kTranscriptLabel, all);
      if (!th) return base::unexpected(R::VerificationFailed);
      sas_ = pairing_transcript::derive_sas(handshake_hash_, first_reveal->contribution, r->contribution, *identity_hash_);
      transcript_hash_ = *th;
    }
  } else if (auto* conf = std::get_if<PairingConfirmation>(&frame.content)) {
    if (frame.sequence != 7 && frame.sequence != 8) return base::unexpected(R::Malformed);
    // Equal hashes show that both devices recorded the same six frames.
    if (!transcript_hash_ || *transcript_hash_ != conf->transcript_hash)
      return base::unexpected(R::VerificationFailed);
  }
  frames_.emplace_back(bytes.begin(), bytes.end());
  return false;
}

// --- session ---

std::string_view error_text(SessionError e) {
  switch (e) {
    case SessionError::RoleMismatch: return "device does not fit its pairing role";
    case SessionError::BindingInvalid: return "own MLS bootstrap binding is not valid";
    case SessionError::RandomUnavailable: return "secure random generation failed";
    case SessionError::BuildFailed: return "pairing frame could not be built";
    case SessionError::Rejected: return "pairing transcript refused the frame";
    case SessionError::SealFailed: return "pairing frame could not be sealed";
    case SessionError::NoTranscriptHash: return "pairing transcript is not complete";
  }
  // Reached only for a value outside the listed enumerators.
  return "pairing session failure";
}

// The transcript is built from invite_, not from the parameter, which has been moved from by then.
// Members are initialised in declaration order, so invite_ must stay declared before transcript_.
PairingSession::PairingSession(PairingRole role, PairingInvite invite, const Hash32& handshake_hash,
                               identity::PairingChannel channel, const identity::PublicKey& own_key,
                               MlsBootstrapBinding binding, const Hash32& endpoint_hash, base::SecretBytes contribution)
    : role_(role),
      invite_(std::move(invite)),
      transcript_(invite_.invite_id, invite_.nonce, handshake_hash),
      handshake_hash_(handshake_hash),
      channel_(std::move(channel)),
      own_key_(own_key),
      own_binding_(std::move(binding)),
      endpoint_preference_hash_(endpoint_hash),
      contribution_(std::move(contribution)) {}

namespace {

bool binding_usable(const MlsBootstrapBinding& b, uint64_t now_ms) {
  if (!validate_binding(b)) return false;
  // Adds the allowed clock skew but stops at the largest value instead of wrapping; a wrapped
  // limit would be small and refuse a good binding.
  const uint64_t limit = now_ms > std::numeric_limits<uint64_t>::max() - identity::kInviteClockSkewMs
                             ? std::numeric_limits<uint64_t>::max()
                             : now_ms + identity::kInviteClockSkewMs;
  // Skew is granted only on the issue time. Expiry is strict: a binding whose expiry equals now_ms
  // is refused.
  return b.issued_at_ms <= limit && now_ms < b.expires_at_ms && encode_binding(b, true).has_value();
}

}  // namespace

// Checks the role and the binding against the clock before drawing the random contribution, so a
// refused call uses no randomness.
base::Result<PairingSession, SessionError> PairingSession::create(
    PairingRole role, PairingInvite invite, const Hash32& handshake_hash, identity::PairingChannel channel,
    const identity::PublicKey& own_key, MlsBootstrapBinding own_binding, const Hash32& endpoint_preference_hash,
    uint64_t now_ms, base::RandomSource& random) {
  const auto own_id = identity::device_id_for_key(own_key);
  // The invite names its inviter by id and key and both must match. The device it names cannot act
  // as joiner on its own invite.
  const bool is_inviter = own_id == invite.inviter_device_id && own_key == invite.inviter_identity_public_key;
  if (role == PairingRole::inviter && !is_inviter) return base::unexpected(SessionError::RoleMismatch);
  if (role == PairingRole::joiner && is_inviter) return base::unexpected(SessionError::RoleMismatch);
  if (!binding_usable(own_binding, now_ms)) return base::unexpected(SessionError::BindingInvalid);
  auto contribution = identity::random_bytes(random);
  if (!contribution) return base::unexpected(SessionError::RandomUnavailable);
  return PairingSession(role, std::move(invite), handshake_hash, std::move(channel), own_key, std::move(own_binding),
                        endpoint_preference_hash, std::move(contribution).value());
}

// Shared last step of the four frame builders: encode, record in the own transcript, then seal.
// Recording first means a frame that is out of order or conflicts with an earlier one never
// reaches the channel.
base::Result<base::Bytes, SessionError> PairingSession::seal_frame(uint8_t sequence, PairingFrameContent payload) {
  PairingFrame frame;
  frame.transcript_version = 1;
  frame.sequence = sequence;
  frame.invite_id = invite_.invite_id;
  frame.content = std::move(payload);
  auto bytes = encode_frame(frame);
  if (!bytes) return base::unexpected(SessionError::BuildFailed);
  // The plaintext frame (a reveal carries the contribution) is wiped once sealed; the transcript
  // keeps its own copy.
  struct Wipe {
    // Locals are destroyed in reverse order, so the wipe runs while the buffer still exists, on
    // the error returns as well.
    base::Bytes& b;
    ~Wipe() { base::secure_wipe(b.data(), b.size()); }
  } wipe{*bytes};
  // Tests for an error, not for the returned bool, so an identical frame built again passes as a
  // repeat and is sealed anew.
  if (!transcript_.append(*bytes)) return base::unexpected(SessionError::Rejected);
  auto sealed = identity::noise_seal(channel_, *bytes);
  if (!sealed) return base::unexpected(SessionError::SealFailed);
  return std::move(sealed).value();
}

// Repeats the structural checks of the binding but takes no clock; the comparison with the current
// time is made in create.
base::Result<base::Bytes, SessionError> PairingSession::identity_binding_frame(const identity::IdentityKeyPair& kp) {
  if (!validate_binding(own_binding_) || own_binding_.issued_at_ms >= own_binding_.expires_at_ms)
    return base::unexpected(SessionError::BindingInvalid);
  auto encoded = encode_binding(own_binding_, true);
  if (!encoded) return base::unexpected(SessionError::BindingInvalid);
  PairingIdentityBinding b;
  b.role = wire_role(role_);
  b.invite_id = invite_.invite_id;
  b.invite_nonce = invite_.nonce;
  b.noise_handshake_hash = handshake_hash_;
  b.device_id = identity::device_id_for_key(own_key_);
  b.identity_public_key = own_key_;
  b.protocol_min = kProtocolMin;
  b.protocol_max = kProtocolMax;
  b.mls_bootstrap_binding = std::move(encoded).value();
  b.endpoint_preference_hash = endpoint_preference_hash_;
  b.signature = {};
  // Signing comes after all other fields are filled in, so a new field must be set above this
  // call.
  if (!identity::sign_identity_binding(kp, b)) return base::unexpected(SessionError::BuildFailed);
  return seal_frame(role_ == PairingRole::inviter ? 1 : 2, std::move(b));
}

base::Result<base::Bytes, SessionError> PairingSession::commitment_frame() {
  // The identity hash exists only once frames 1 and 2 are both recorded, and the commitment is
  // computed over it.
  if (!transcript_.identity_hash()) return base::unexpected(SessionError::Rejected);
  PairingCommitment c;
  c.role = wire_role(role_);
  c.invite_id = invite_.invite_id;
  c.commitment = pairing_transcript::commitment(role_, handshake_hash_, *transcript_.identity_hash(), contribution_.view());
  // The inviter's role value is 0 and the joiner's 1, giving frames 3 and 4.
  return seal_frame(uint8_t(3 + uint8_t(role_)), c);
}

// Has no order check of its own: append refuses frame 5 or 6 until both commitments are recorded.
// A contribution is thus disclosed only when the peer can no longer change its own.
base::Result<base::Bytes, SessionError> PairingSession::reveal_frame() {
  PairingReveal r;
  r.role = wire_role(role_);
  r.invite_id = invite_.invite_id;
  // Copies as many bytes as the frame field holds, so contribution_ must be at least that long.
  std::memcpy(r.contribution.data(), contribution_.data(), r.contribution.size());
  return seal_frame(uint8_t(5 + uint8_t(role_)), r);
}

// The codes must be known and strictly ascending, since validate_frame refuses unsorted or
// repeated ones.
base::Result<base::Bytes, SessionError> PairingSession::confirmation_frame(std::vector<uint8_t> capabilities) {
  if (!transcript_.transcript_hash()) return base::unexpected(SessionError::NoTranscriptHash);
  PairingConfirmation c;
  c.role = wire_role(role_);
  c.invite_id = invite_.invite_id;
  c.transcript_hash = *transcript_.transcript_hash();
  for (uint8_t code : capabilities) {
    auto cap = protocol::capability_from_code(code);
    if (!cap) return base::unexpected(SessionError::BuildFailed);
    c.capabilities.push_back(*cap);
  }
  auto sealed = BASE_TRY(seal_frame(uint8_t(7 + uint8_t(role_)), std::move(c)));
  // Stored only after sealing succeeds, so a failed call leaves the earlier value in place.
  own_capabilities_ = std::move(capabilities);
  return sealed;
}

// Opens a peer frame and records it, returning true for a repeat. The peer's data is stored only
// after append accepts the frame.
base::Result<bool, OpenRefusal> PairingSession::open_frame(base::ByteView ciphertext) {
  // Callers learn only whether the peer is incompatible; the other refusals all look the same.
  const auto refuse = [](bool incompatible = false) { return base::unexpected(OpenRefusal{incompatible}); };
  if (ciphertext.size() < identity::kMinCiphertext || ciphertext.size() > identity::kMaxCiphertext) return refuse();
  auto plain = identity::noise_open(channel_, ciphertext);
  if (!plain) return refuse();
  struct Wipe {
    base::Bytes& b;
    ~Wipe() { base::secure_wipe(b.data(), b.size()); }
  } wipe{*plain};
  if (plain->empty() || plain->size() > identity::kMaxSealPlaintext) return refuse();
  auto frame = decode_frame(*plain);
  if (!frame) return refuse(frame.error() == PairingFrameError::UnsupportedVersion);
  const uint8_t role = std::visit([](const auto& x) { return x.role; }, frame->content);
  // Refuses frames that carry this device's own role, such as its own frames sent back to it.
  if (role != wire_role(peer_role())) return refuse();
  auto* binding = std::get_if<PairingIdentityBinding>(&frame->content);
  // The joiner accepts frame 1 only from the device and key named in the invite. Frame 2 has no
  // such test because the invite does not name the joiner.
  if (frame->sequence == 1 && (!binding || binding->device_id != invite_.inviter_device_id ||
                               binding->identity_public_key != invite_.inviter_identity_public_key))
    return refuse();
  auto appended = transcript_.append(*plain);
  if (!appended) return refuse();
  // A repeat has the same bytes as the recorded frame, so there is nothing new to store.
  if (!*appended) {
    if (binding) peer_binding_ = *binding;
    if (auto* conf = std::get_if<PairingConfirmation>(&frame->content)) {
      std::vector<uint8_t> codes;
      for (auto cap : conf->capabilities) codes.push_back(uint8_t(protocol::capability_code(cap)));
      peer_capabilities_ = std::move(codes);
    }
  }
  return *appended;
}

// Becomes available with the peer's confirmation, whether or not the own one has been sent: the
// joiner has an outcome after frame 7, before it builds frame 8. An empty capability list still
// counts as received.
std::optional<SessionOutcome> PairingSession::outcome() const {
  if (!peer_binding_ || !peer_capabilities_) return std::nullopt;
  return SessionOutcome{*peer_binding_, *peer_capabilities_};
}

}  // namespace korvane::pairing
