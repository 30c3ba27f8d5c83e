#include <korvane/unlock/steps.hpp>

#include <korvane/protocol/statements.hpp>

#include <crypto/crypto.hpp>

#include <algorithm>

namespace korvane::unlock {

uint64_t saturating_add_ms(uint64_t a, uint64_t b) {
  if (a >= kMaxStoredMs || b >= kMaxStoredMs - a) return kMaxStoredMs;
  return a + b;
}

bool canonical_public_key(base::ByteView public_key) {
  return public_key.size() == kPublicKeyBytes && crypto::ecdsa_p256_check_key(public_key).has_value();
}

bool verify_signature(base::ByteView public_key, base::ByteView message, base::ByteView signature) {
  return canonical_public_key(public_key) && crypto::ecdsa_p256_verify(public_key, message, signature).has_value();
}

const char* key_load_error_text(KeyLoadError e) {
  switch (e) {
    case KeyLoadError::bad_row: return "stored unlock key is not a canonical P-256 key";
  }
  return "unknown";
}

storage::StoredUnlockKey to_stored(const UnlockKey& key) {
  return storage::StoredUnlockKey{key.device_id, key.role == UnlockRole::verifier, key.public_key,
                                  static_cast<int64_t>(std::min(key.enrolled_at_ms, kMaxStoredMs)),
                                  std::min(key.failures, kMaxFailures),
                                  static_cast<int64_t>(std::min(key.paused_until_ms, kMaxStoredMs))};
}

base::Result<std::vector<UnlockKey>, KeyLoadError> load_keys(const std::vector<storage::StoredUnlockKey>& rows) {
  std::vector<UnlockKey> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (!canonical_public_key(r.public_key) || r.enrolled_at_ms < 0 || r.paused_until_ms < 0 ||
        r.failures > kMaxFailures)
      return base::unexpected(KeyLoadError::bad_row);
    out.push_back(UnlockKey{r.device_id, r.role ? UnlockRole::verifier : UnlockRole::signer, r.public_key,
                            static_cast<uint64_t>(r.enrolled_at_ms), r.failures,
                            static_cast<uint64_t>(r.paused_until_ms)});
  }
  return out;
}

const UnlockKey* find_key(const std::vector<UnlockKey>& keys, const protocol::DeviceId& peer, UnlockRole role) {
  for (const auto& k : keys)
    if (k.device_id == peer && k.role == role) return &k;
  return nullptr;
}

EnrolVerdict decide_enrolment(const EnrolInputs& in) {
  if (!in.granted) return {UnlockEnrolOutcome::not_granted, std::nullopt};
  // A key is enrolled only while the desktop session is known to be unlocked.
  if (in.locked != std::optional<bool>(false)) return {UnlockEnrolOutcome::unavailable, std::nullopt};
  const base::Bytes statement = enrol_signing_payload(in.verifier, in.signer, in.public_key);
  if (!verify_signature(in.public_key, statement, in.proof)) return {UnlockEnrolOutcome::bad_signature, std::nullopt};
  UnlockKey row{in.signer, UnlockRole::verifier, base::Bytes(in.public_key.begin(), in.public_key.end()),
                std::min(in.now_ms, kMaxStoredMs), 0, 0};
  if (in.cached) {
    // Re-enrolment keeps the count and the pause, and the enrolment time for the same key.
    row.failures = in.cached->failures;
    row.paused_until_ms = in.cached->paused_until_ms;
    if (in.cached->public_key == row.public_key) row.enrolled_at_ms = in.cached->enrolled_at_ms;
  }
  return {UnlockEnrolOutcome::enrolled, std::move(row)};
}

std::optional<UnlockOutcome> check_request(const RequestInputs& in) {
  if (!in.granted) return UnlockOutcome::not_granted;
  if (!in.key) return UnlockOutcome::not_enrolled;
  if (in.now_ms < in.key->paused_until_ms) return UnlockOutcome::paused;
  if (!in.locked) return UnlockOutcome::unavailable;
  if (!*in.locked) return UnlockOutcome::not_locked;
  if (!in.nearby) return UnlockOutcome::not_nearby;
  if (!in.have_nonce) return UnlockOutcome::unavailable;
  return std::nullopt;
}

PendingChallenge make_challenge(const HostState& host, Clock::time_point mono_now, uint64_t now_ms,
                                const protocol::Digest32& nonce, const protocol::Id16& conversation_id,
                                const protocol::Id16& operation_id) {
  return PendingChallenge{host, mono_now + kChallengeLifetime, nonce, saturating_add_ms(now_ms, kChallengeValidMs),
                          conversation_id, operation_id};
}

ApproveGate gate_approval(Challenges& challenges, const ApproveInputs& in) {
  if (!in.granted) return {UnlockOutcome::not_granted, std::nullopt};
  if (!in.key) return {UnlockOutcome::not_enrolled, std::nullopt};
  if (in.now_ms < in.key->paused_until_ms) return {UnlockOutcome::paused, std::nullopt};
  auto it = challenges.find(in.peer);
  if (it == challenges.end() || it->second.nonce != in.nonce || it->second.operation_id != in.operation_id)
    return {UnlockOutcome::expired, std::nullopt};
  // Single use: the first approval naming the challenge consumes it, right or wrong.
  PendingChallenge c = std::move(it->second);
  challenges.erase(it);
  if (in.mono_now >= c.deadline || c.valid_until_ms < in.now_ms || !(c.host == in.host) ||
      c.conversation_id != in.conversation_id)
    return {UnlockOutcome::expired, std::move(c)};
  return {std::nullopt, std::move(c)};
}

SignatureVerdict judge_signature(const UnlockKey& key, const protocol::DeviceId& verifier,
                                 const protocol::DeviceId& signer, const PendingChallenge& challenge,
                                 base::ByteView signature, uint64_t now_ms) {
  const base::Bytes statement = approve_signing_payload(verifier, signer, challenge.nonce, challenge.valid_until_ms);
  SignatureVerdict v{true, key, UnlockOutcome::unlocked};
  if (verify_signature(key.public_key, statement, signature)) return v;
  v.good = false;
  if (v.key.paused_until_ms != 0) {
    v.key.failures = 0;
    v.key.paused_until_ms = 0;
  }
  v.key.failures = static_cast<uint8_t>(std::min<unsigned>(v.key.failures + 1u, kMaxFailures));
  if (v.key.failures == kMaxFailures) {
    v.key.paused_until_ms = saturating_add_ms(now_ms, kPauseMs);
    v.outcome = UnlockOutcome::paused;
  } else {
    v.outcome = UnlockOutcome::bad_signature;
  }
  return v;
}

std::optional<UnlockOutcome> recheck_before_unlock(const PendingChallenge& challenge, bool granted,
                                                   Clock::time_point mono_now, const HostState& host,
                                                   bool host_installed) {
  if (!granted) return UnlockOutcome::not_granted;
  if (mono_now >= challenge.deadline || !(host == challenge.host)) return UnlockOutcome::expired;
  if (!host_installed) return UnlockOutcome::unavailable;
  if (challenge.host.locked != std::optional<bool>(true)) return UnlockOutcome::not_locked;
  return std::nullopt;
}

UnlockKey after_unlock(UnlockKey key) {
  key.failures = 0;
  key.paused_until_ms = 0;
  return key;
}

std::vector<ExpiredChallenge> expire_on_host_change(HostState& last, const HostState& now, Challenges& challenges) {
  std::vector<ExpiredChallenge> out;
  if (last == now) return out;
  last = now;
  const UnlockOutcome outcome =
      now.locked == std::optional<bool>(false) ? UnlockOutcome::not_locked : UnlockOutcome::expired;
  for (const auto& [peer, c] : challenges) out.push_back({peer, c.operation_id, outcome});
  challenges.clear();
  return out;
}

std::array<uint8_t, 8> nearby_tag(const protocol::Digest32& nonce) {
  const uint64_t id = nearby_advert_id(nonce);
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(id >> (8 * i));
  return out;
}

void prune_lock_reports(LockReports& reports, Clock::time_point now, const std::vector<protocol::DeviceId>& connected) {
  std::erase_if(reports, [&](const auto& entry) {
    return now - entry.second.received_at >= kLockReportLifetime ||
           std::find(connected.begin(), connected.end(), entry.first) == connected.end();
  });
}

UnlockView build_view(const ViewInputs& in) {
  UnlockView v{in.host.locked.has_value(), {}};
  v.peers.reserve(in.keys.size());
  for (const auto& k : in.keys) {
    UnlockPeerView p{k.device_id, k.role == UnlockRole::verifier, true, std::nullopt, std::nullopt, k.paused_until_ms};
    p.enrolled = std::find(in.enrolling.begin(), in.enrolling.end(), k.device_id) == in.enrolling.end();
    if (p.verifier) {
      p.locked = in.host.locked;
    } else if (auto r = in.reports.find(k.device_id);
               r != in.reports.end() && in.now - r->second.received_at < kLockReportLifetime) {
      p.locked = r->second.locked;
    }
    if (auto o = in.outcomes.find(k.device_id); o != in.outcomes.end()) p.outcome = o->second;
    v.peers.push_back(std::move(p));
  }
  return v;
}

SignRequest sign_request(const protocol::DeviceId& desktop, const protocol::DeviceId& self,
                         const protocol::UnlockChallenge& challenge) {
  SignRequest r{desktop, challenge.nonce,
                approve_signing_payload(desktop, self, challenge.nonce, challenge.valid_until_ms), std::nullopt};
  if (challenge.advertised) r.nearby_tag = nearby_tag(challenge.nonce);
  return r;
}

}  // namespace korvane::unlock
