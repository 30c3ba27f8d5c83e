// The account rules, the refusal tables, paused devices and the authorization URL.
#include <korvane/network/account.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/transport_quic/peers.hpp>

#include <base/bytes.hpp>
#include <crypto/crypto.hpp>

#include <algorithm>
#include <limits>

namespace korvane::network {

// Judges, from a stored membership record and a time handed in by the caller, whether an account
// and its members still count, and gives a reason for each trusted device left out. The checks
// build on each other: account_valid comes first, then member_current, both joined by
// current_member, which paused_devices asks per device. Every deadline is added with sat_add, so a
// huge duration stops at the largest value instead of wrapping round to a time long past. The rest
// is independent of that: tables that reduce error codes, failure kinds and sign-in endings to one
// refusal reason, and the pieces of the authorization URL. No state is kept between calls.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The lapsed flag alone makes account_valid fail, whatever the other fields hold. paused_devices
// reads it to tell an account that needs a new sign-in from one that was never there.
NetworkMembers lapsed_members() {
  NetworkMembers m;
  m.lapsed = true;
  return m;
}

// The later of the two deadlines counts, and the grace period is added on top. A true result also
// means that members holds a value, which callers rely on when they dereference it afterwards.
bool account_valid(const std::optional<NetworkMembers>& members, uint64_t now_ms) {
  if (!members || members->lapsed || members->account_id.empty()) return false;
  uint64_t until = std::max(members->verified_until_ms, sat_add(members->fetched_at_ms, kAccountWindowMs));
  return now_ms < sat_add(until, kGraceMs);
}

bool member_verified(const NetworkMember& member, uint64_t now_ms) {
  return now_ms < sat_add(member.verified_until_ms, kGraceMs);
}

// An expired member still counts in a window measured from the fetch of the list, start included
// and end excluded. Before that window opens, only the member's own verification helps.
bool member_current(const NetworkMembers& members, const NetworkMember& member, uint64_t now_ms) {
  if (member_verified(member, now_ms)) return true;
  return sat_add(members.fetched_at_ms, kMemberListedFromMs) <= now_ms &&
         now_ms < sat_add(members.fetched_at_ms, kMemberListedUntilMs);
}

bool current_member(bool signed_in, const std::optional<NetworkMembers>& members, std::string_view peer,
                    uint64_t now_ms) {
  if (!signed_in || !account_valid(members, now_ms)) return false;
  return std::any_of(members->members.begin(), members->members.end(), [&](const NetworkMember& m) {
    return m.peer == peer && member_current(*members, m, now_ms);
  });
}

// The server sends durations, which become instants on the local clock: with now_ms 1,000,000 and
// verified_for_ms 60,000 the deadline is 1,060,000. A missing account id becomes an empty one,
// which account_valid rejects.
NetworkMembers members_from_status(const peer_bodies::AccountStatus& status, uint64_t now_ms) {
  NetworkMembers m;
  m.account_id = status.account_id.value_or("");
  for (const auto& member : status.members)
    m.members.push_back({member.peer, std::string(peer_bodies::name(member.platform)),
                         sat_add(now_ms, member.verified_for_ms)});
  m.fetched_at_ms = now_ms;
  m.verified_until_ms = sat_add(now_ms, status.verified_for_ms);
  return m;
}

// Matches the whole text, case included. An unknown code falls through to unavailable, so a new
// server code needs a row here to get a reason of its own.
AccountRefusalReason refusal_reason_from_code(std::string_view code) {
  using R = AccountRefusalReason;
  static constexpr std::pair<std::string_view, R> kNamed[] = {
      {"invalid_proof", R::invalid_proof}, {"email_not_verified", R::email_not_verified},
      {"email_in_use", R::email_in_use},   {"suspended", R::suspended},
      {"rate_limited", R::rate_limited},   {"not_configured", R::not_configured},
      {"removed", R::removed},
  };
  for (const auto& [name, reason] : kNamed)
    if (name == code) return reason;
  return R::unavailable;
}

AccountRefusalReason refusal_reason_for_error(peer_bodies::AccountErrorCode code) {
  using C = peer_bodies::AccountErrorCode;
  using R = AccountRefusalReason;
  switch (code) {
    case C::suspended:
    case C::forbidden: return R::suspended;
    case C::rate_limited: return R::rate_limited;
    case C::removed: return R::removed;
    case C::not_signed_in:
    case C::not_found:
    case C::unavailable: return R::unavailable;
  }
  // Reached only by a value that is none of the enumerators above.
  return R::unavailable;
}

AccountRefusalReason refusal_reason_for_sign_in_end(std::string_view ending) {
  using R = AccountRefusalReason;
  if (ending == "cancelled") return R::cancelled;
  if (ending == "no_account") return R::no_google_account;
  if (ending == "timed_out") return R::expired;
  return R::unavailable;
}

AccountRefusalReason refusal_reason_for_failure(uint8_t kind) {
  if (kind == 0) return AccountRefusalReason::not_configured;
  if (kind == 3) return AccountRefusalReason::rate_limited;
  return AccountRefusalReason::unreachable;
}

// Kind 9 has a meaning of its own only for sign-in; passed to refusal_reason_for_failure it would
// come out as unreachable.
AccountRefusalReason refusal_reason_for_sign_in_failure(uint8_t kind) {
  if (kind == 9) return AccountRefusalReason::not_configured;
  return refusal_reason_for_failure(kind);
}

std::optional<std::string> peer_text(const IdentityKey& key) {
  auto peer = transport_quic::peer_id_from_identity_key(key);
  if (!peer) return std::nullopt;
  return peer->to_string();
}

std::vector<PausedDevice> paused_devices(const std::vector<TrustedKey>& trusted, bool signed_in,
                                         const std::optional<NetworkMembers>& members, uint64_t now_ms) {
  std::vector<PausedDevice> out;
  bool valid = account_valid(members, now_ms);
  for (const auto& device : trusted) {
    auto peer = peer_text(device.identity_key);
    // A key that yields no peer id cannot be compared with the member list, so the device is left
    // out of the result rather than given a reason.
    if (!peer) continue;
    if (current_member(signed_in, members, *peer, now_ms)) continue;
    PausedReason reason;
    // Points into the caller's member list and stays null when the peer is not on it.
    const NetworkMember* listed = nullptr;
    if (members)
      for (const auto& m : members->members)
        if (m.peer == *peer) {
          listed = &m;
          break;
        }
    // The order of these tests matters. A signed-out device with a lapsed record falls through to
    // needs_sign_in_again, while one with an ordinary record stops here. From the third test on,
    // the device is signed in and the account valid, so a listed peer can only have failed
    // member_current.
    if (!members || (!signed_in && !members->lapsed))
      reason = PausedReason::not_signed_in;
    else if (members->lapsed || !valid)
      reason = PausedReason::needs_sign_in_again;
    else if (listed == nullptr)
      reason = PausedReason::not_on_this_account;
    else
      reason = PausedReason::peer_unverified;
    out.push_back({protocol::device_id_text(device.device), reason});
  }
  return out;
}

// The size counts random bytes, not characters; the encoded text is longer. When the source fails
// there is no token at all, never a weaker one.
std::optional<std::string> random_token(size_t bytes, base::RandomSource& source) {
  base::Bytes raw(bytes);
  if (!source.fill(raw)) return std::nullopt;
  auto text = base::base64url_encode(raw);
  base::secure_wipe(raw.data(), raw.size());
  return text;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Without the unsigned cast, a byte above 0x7F could be negative and index kHex out of bounds.
    // Each byte is encoded by itself: a space becomes %20, and a two-byte UTF-8 character becomes
    // two escapes.
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

// Hashes the verifier's characters as they stand, not the bytes they may encode, as the S256
// method requires.
std::string code_challenge(std::string_view verifier) {
  auto digest = crypto::sha256(base::ByteView(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()));
  return base::base64url_encode(digest);
}

std::string oauth_authorize_url(const AuthorizeParams& p) {
  // Needs a name of its own because query holds only views; the string has to live until the URL
  // is built.
  std::string challenge = code_challenge(p.code_verifier);
  std::vector<std::pair<std::string_view, std::string_view>> query = {
      {"client_id", p.client_id},
      {"redirect_uri", p.redirect_uri},
      {"response_type", "code"},
      {"scope", "openid email"},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"state", p.state},
      {"nonce", p.nonce},
      {"prompt", "select_account"},
  };
  if (p.login_hint) query.emplace_back("login_hint", *p.login_hint);
  // The endpoint must not carry a query already, since a question mark is always appended. Only
  // the values are escaped, so "openid email" goes out as openid%20email; the names contain
  // nothing that needs it.
  std::string url(p.endpoint);
  url.push_back('?');
  for (size_t i = 0; i < query.size(); ++i) {
    if (i > 0) url.push_back('&');
    url += query[i].first;
    url.push_back('=');
    url += percent_encode(query[i].second);
  }
  return url;
}

}  // namespace korvane::network
