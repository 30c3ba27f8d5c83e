// The unlock service's pure steps: the enrolled key and its stored form, the enrolment verdict,
// the checks before a challenge and on an approval, the signature verdict with its failure count,
// the expiry of challenges when the desktop session changes, and the nearby tag. Every input is
// explicit (clocks, grant answers, host state), so the run loop feeds them and acts on the answer.
#pragma once

#include <korvane/protocol/application.hpp>
#include <korvane/protocol/types.hpp>
#include <korvane/storage/links.hpp>

#include <base/bytes.hpp>
#include <base/result.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::unlock {

using protocol::UnlockEnrolOutcome;
using protocol::UnlockOutcome;
using Clock = std::chrono::steady_clock;

// Stored in the role column: the signer keeps its own public key per desktop, the verifier the
// peer's.
enum class UnlockRole : uint8_t { signer = 0, verifier = 1 };

inline constexpr size_t kPublicKeyBytes = 91;
inline constexpr uint8_t kMaxFailures = 3;
inline constexpr uint64_t kPauseMs = 900000;
inline constexpr uint64_t kChallengeValidMs = 60000;
inline constexpr auto kChallengeLifetime = std::chrono::seconds(60);
// Times are unsigned in memory; the store holds them as signed 64-bit values, so every stored time
// stays within 0 to 2^63 - 1 and sums saturate there.
inline constexpr uint64_t kMaxStoredMs = static_cast<uint64_t>(INT64_MAX);
uint64_t saturating_add_ms(uint64_t a, uint64_t b);

struct UnlockKey {
  protocol::DeviceId device_id{};
  UnlockRole role = UnlockRole::verifier;
  base::Bytes public_key;  // canonical P-256 SubjectPublicKeyInfo
  uint64_t enrolled_at_ms = 0;
  uint8_t failures = 0;  // consecutive bad signatures, 0 to 3
  uint64_t paused_until_ms = 0;
  bool operator==(const UnlockKey&) const = default;
};

// True for the canonical 91-byte DER SubjectPublicKeyInfo of a P-256 point.
bool canonical_public_key(base::ByteView public_key);
// True exactly when signature is a DER ECDSA signature that verifies over SHA-256 of message with
// a canonical public key. Every decoding failure answers false.
bool verify_signature(base::ByteView public_key, base::ByteView message, base::ByteView signature);

enum class KeyLoadError : uint8_t { bad_row };
const char* key_load_error_text(KeyLoadError e);
// The store's row, times clamped into the stored range.
storage::StoredUnlockKey to_stored(const UnlockKey& key);
// The cached list from the store's rows: one row with a key that is not canonical (or a field out
// of range) fails the whole load, so a damaged table is never half trusted.
base::Result<std::vector<UnlockKey>, KeyLoadError> load_keys(const std::vector<storage::StoredUnlockKey>& rows);
const UnlockKey* find_key(const std::vector<UnlockKey>& keys, const protocol::DeviceId& peer, UnlockRole role);

// ---- Enrolment at the verifier ----

struct EnrolInputs {
  protocol::DeviceId verifier{};  // this device
  protocol::DeviceId signer{};    // the peer
  base::ByteView public_key;
  base::ByteView proof;
  bool granted = false;               // direction 1: this device granted the peer unlock
  std::optional<bool> locked;         // the host's locked value; none when unknown or no host
  const UnlockKey* cached = nullptr;  // the peer's cached verifier key, if any
  uint64_t now_ms = 0;                // wall clock
};
struct EnrolVerdict {
  // enrolled here means "store row; enrolled once stored, refused (unavailable) otherwise".
  UnlockEnrolOutcome outcome = UnlockEnrolOutcome::unavailable;
  std::optional<UnlockKey> row;
};
EnrolVerdict decide_enrolment(const EnrolInputs& in);

// ---- The exchange at the verifier ----

struct HostState {
  std::string session;
  uint64_t generation = 0;
  std::optional<bool> locked;  // none: unknown
  bool operator==(const HostState&) const = default;
};

struct PendingChallenge {
  HostState host;
  Clock::time_point deadline{};
  protocol::Digest32 nonce{};
  uint64_t valid_until_ms = 0;
  protocol::Id16 conversation_id{};
  protocol::Id16 operation_id{};
};
using Challenges = std::map<protocol::DeviceId, PendingChallenge>;

struct RequestInputs {
  bool granted = false;
  const UnlockKey* key = nullptr;  // the peer's verifier key
  uint64_t now_ms = 0;
  std::optional<bool> locked;
  bool nearby = false;
  bool have_nonce = false;  // 32 random bytes were read
};
// The outcome of the first failing check before a challenge, or none to challenge.
std::optional<UnlockOutcome> check_request(const RequestInputs& in);
// The challenge for a request that passed its checks.
PendingChallenge make_challenge(const HostState& host, Clock::time_point mono_now, uint64_t now_ms,
                                const protocol::Digest32& nonce, const protocol::Id16& conversation_id,
                                const protocol::Id16& operation_id);

struct ApproveInputs {
  protocol::DeviceId peer{};
  protocol::Digest32 nonce{};
  protocol::Id16 operation_id{};
  protocol::Id16 conversation_id{};
  bool granted = false;
  const UnlockKey* key = nullptr;
  uint64_t now_ms = 0;
  Clock::time_point mono_now{};
  HostState host;  // read now
};
struct ApproveGate {
  std::optional<UnlockOutcome> outcome;      // set: answer this and stop
  std::optional<PendingChallenge> consumed;  // the challenge taken out of the map, if it was
};
// Approval steps up to the signature: refusals before the match leave the challenge in place;
// once nonce and operation_id match, the challenge is consumed whatever follows.
ApproveGate gate_approval(Challenges& challenges, const ApproveInputs& in);

struct SignatureVerdict {
  bool good = false;
  UnlockKey key;  // with the failure count applied when the signature is bad
  UnlockOutcome outcome = UnlockOutcome::bad_signature;  // bad_signature or paused when not good
};
// Verifies the approval statement's signature. A bad one (including one that is not DER) counts:
// a pause that ran out restarts the count, the third in a row pauses the key for 15 minutes.
SignatureVerdict judge_signature(const UnlockKey& key, const protocol::DeviceId& verifier,
                                 const protocol::DeviceId& signer, const PendingChallenge& challenge,
                                 base::ByteView signature, uint64_t now_ms);
// After a good signature (the checks may have waited on the store): the grant again, the deadline
// and the host state unchanged, a host installed, and a session that was locked when challenged.
// None: go on to unlock.
std::optional<UnlockOutcome> recheck_before_unlock(const PendingChallenge& challenge, bool granted,
                                                   Clock::time_point mono_now, const HostState& host,
                                                   bool host_installed);
// The key after a successful unlock: count and pause cleared.
UnlockKey after_unlock(UnlockKey key);

struct ExpiredChallenge {
  protocol::DeviceId peer{};
  protocol::Id16 operation_id{};
  UnlockOutcome outcome = UnlockOutcome::expired;
};
// When the host state differs from last: records it, empties challenges and answers one result
// per challenge (expired while locked or unknown, not_locked once unlocked). Same state: nothing.
std::vector<ExpiredChallenge> expire_on_host_change(HostState& last, const HostState& now, Challenges& challenges);

// ---- Nearby tag ----

// The tag's 8 bytes in order (the first 8 of SHA-256 over the label, a zero byte and the nonce).
std::array<uint8_t, 8> nearby_tag(const protocol::Digest32& nonce);

// ---- Lock reports and the view ----

inline constexpr auto kLockReportLifetime = std::chrono::seconds(150);

// The desktop's last lock state as the phone received it.
struct PeerLockReport {
  bool locked = false;
  Clock::time_point received_at{};
};
using LockReports = std::map<protocol::DeviceId, PeerLockReport>;
// Drops every report 150 s old or older, and every report of a peer that is not connected.
void prune_lock_reports(LockReports& reports, Clock::time_point now, const std::vector<protocol::DeviceId>& connected);

struct UnlockPeerView {
  protocol::DeviceId peer_device_id{};
  bool verifier = false;
  bool enrolled = true;
  std::optional<bool> locked;
  std::optional<UnlockOutcome> outcome;
  uint64_t paused_until_ms = 0;
  bool operator==(const UnlockPeerView&) const = default;
};
struct UnlockView {
  bool host_available = false;
  std::vector<UnlockPeerView> peers;
  bool operator==(const UnlockView&) const = default;
};
struct ViewInputs {
  const HostState& host;
  const std::vector<UnlockKey>& keys;
  const std::vector<protocol::DeviceId>& enrolling;  // peers with a pending enrolment
  const LockReports& reports;
  const std::map<protocol::DeviceId, UnlockOutcome>& outcomes;
  Clock::time_point now;
};
// One entry per key in the keys' order: a verifier key shows the host's locked value, a signer
// key the peer's report while it is younger than 150 s.
UnlockView build_view(const ViewInputs& in);

// ---- The signer's end ----

// What the phone's client is asked to sign for a challenge from desktop: the approval statement
// (verifier = desktop, signer = this device) and, when the desktop advertised, the nearby tag.
struct SignRequest {
  protocol::DeviceId desktop{};
  protocol::Digest32 nonce{};
  base::Bytes statement;
  std::optional<std::array<uint8_t, 8>> nearby_tag;
};
SignRequest sign_request(const protocol::DeviceId& desktop, const protocol::DeviceId& self,
                         const protocol::UnlockChallenge& challenge);

}  // namespace korvane::unlock
