// The account rules that need neither the store nor the transport: the membership state kept for
// the account, its validity windows, the members built from a server status, the refusal reasons
// of failed account requests, the devices whose peers are paused, and the sign-in's
// authorization URL (OAuth 2.0 authorization code with PKCE, S256).
#pragma once

#include <korvane/core/event.hpp>
#include <korvane/peer_bodies/account.hpp>
#include <korvane/protocol/types.hpp>

#include <base/random.hpp>
#include <base/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::network {

using core::AccountRefusalReason;
using core::PausedDevice;
using core::PausedReason;
using IdentityKey = std::array<uint8_t, 32>;
using protocol::DeviceId;

inline constexpr uint64_t kGraceMs = 300'000;                  // 5 minutes
inline constexpr uint64_t kAccountWindowMs = 2'592'000'000;    // 30 days
inline constexpr uint64_t kMemberListedFromMs = 93'600'000;    // 26 hours
inline constexpr uint64_t kMemberListedUntilMs = 2'592'300'000;  // 30 days and 5 minutes
inline constexpr uint64_t kRemovalHiddenMs = 3'600'000;        // 1 hour

struct NetworkMember {
  std::string peer;      // transport peer id text
  std::string platform;  // "android", "linux", "windows" or "other"
  uint64_t verified_until_ms = 0;
  friend bool operator==(const NetworkMember&, const NetworkMember&) = default;
};

// The account's membership state as the account server last reported it.
struct NetworkMembers {
  std::string account_id;
  std::vector<NetworkMember> members;
  uint64_t fetched_at_ms = 0;  // local wall clock of the answer it was built from
  uint64_t verified_until_ms = 0;
  bool lapsed = false;
  friend bool operator==(const NetworkMembers&, const NetworkMembers&) = default;
};

// The value stored after the server said the device is unlinked and the sign-in lapsed.
NetworkMembers lapsed_members();

uint64_t sat_add(uint64_t a, uint64_t b);

bool account_valid(const std::optional<NetworkMembers>& members, uint64_t now_ms);
bool member_current(const NetworkMembers& members, const NetworkMember& member, uint64_t now_ms);
// The member's own window alone (without the 26-hour clause).
bool member_verified(const NetworkMember& member, uint64_t now_ms);
// Signed in, the account valid and the peer a current member.
bool current_member(bool signed_in, const std::optional<NetworkMembers>& members, std::string_view peer,
                    uint64_t now_ms);

NetworkMembers members_from_status(const peer_bodies::AccountStatus& status, uint64_t now_ms);

// The refusal reason of a sign-in answer's error code text; unknown texts give unavailable.
AccountRefusalReason refusal_reason_from_code(std::string_view code);
AccountRefusalReason refusal_reason_for_error(peer_bodies::AccountErrorCode code);
// The refusal for a sign-in that ended on the UI side ("cancelled", "no_account", "timed_out",
// "unavailable"); any other text gives unavailable.
AccountRefusalReason refusal_reason_for_sign_in_end(std::string_view ending);
// The refusal for a transport failure kind: 0 not_configured, 3 rate_limited, else unreachable.
AccountRefusalReason refusal_reason_for_failure(uint8_t kind);
// The same for the sign-in exchange, where a service that does not speak the sign-in protocol
// (kind 9) also means that this build has no account service to sign in with.
AccountRefusalReason refusal_reason_for_sign_in_failure(uint8_t kind);

struct TrustedKey {
  IdentityKey identity_key{};
  DeviceId device{};
  friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
};

// The libp2p peer id text of an identity key, or none when the key gives no peer id.
std::optional<std::string> peer_text(const IdentityKey& key);

// Every trusted device that is not a current member, with the reason its peer is paused.
std::vector<PausedDevice> paused_devices(const std::vector<TrustedKey>& trusted, bool signed_in,
                                         const std::optional<NetworkMembers>& members, uint64_t now_ms);

// `bytes` random bytes from the source as unpadded URL-safe base64; none when the source fails.
std::optional<std::string> random_token(size_t bytes, base::RandomSource& source = base::system_random());

// RFC 3986 unreserved characters stay, every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view value);
// SHA-256 of the verifier's text as unpadded URL-safe base64.
std::string code_challenge(std::string_view verifier);

struct AuthorizeParams {
  std::string_view endpoint;
  std::string_view client_id;
  std::string_view redirect_uri;
  std::string_view state;
  std::string_view code_verifier;
  std::string_view nonce;
  std::optional<std::string_view> login_hint;
};
std::string oauth_authorize_url(const AuthorizeParams& p);

}  // namespace korvane::network
