// The account rules without store or transport: the authorization URL against RFC 7636's example
// and Python's percent-encoding, tokens, the validity windows, members built from a status, the
// refusal tables and the paused devices.
#include <korvane/identity/identity.hpp>
#include <korvane/network/account.hpp>
#include <korvane/protocol/device_id.hpp>

#include "../../../storage/tests/test_util.hpp"

#include <gtest/gtest.h>

namespace korvane::network {
namespace {

using storage::testing::run_command;
namespace pb = peer_bodies;

// Large enough that the cases can go back 31 days, about 2.7 billion ms, without falling below
// zero.
constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kHour = 3'600'000;
constexpr uint64_t kDay = 24 * kHour;

// RFC 7636 Appendix B.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The expected challenge is the SHA-256 of the verifier in URL-safe base64 without padding.
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(AuthorizeUrl, ChallengeOfTheRfcExample) {
  EXPECT_EQ(code_challenge(kVerifier), kChallenge);
  // And SHA-256 as Python's hashlib computes it, for a verifier of the length we generate.
  std::string verifier(64, 'v');
  // The verifier is passed as an argument, not pasted into the script, so it needs no quoting.
  auto py = run_command({"python3", "-c",
                         "import sys,hashlib,base64;"
                         "print(base64.urlsafe_b64encode(hashlib.sha256(sys.argv[1].encode()).digest())"
                         ".decode().rstrip('='))",
                         verifier});
  ASSERT_EQ(py.status, 0) << py.err;
  // Python's `print` ends its output with a line break, so one is added on our side.
  EXPECT_EQ(code_challenge(verifier) + "\n", py.out);
  // A digest of 256 bits at 6 bits a character needs 42.7 characters, so 43 without padding.
  EXPECT_EQ(code_challenge(verifier).size(), 43u);
}

// Compares the whole address, so a change in order, in encoding or in a fixed parameter shows up.
// The first comparison has no hint and proves that no empty parameter is written for it.
TEST(AuthorizeUrl, ParametersInOrderAndTheHintLast) {
  AuthorizeParams p{"https://accounts.google.com/o/oauth2/v2/auth", "desk.apps", "http://127.0.0.1:41234/cb",
                    "st-1", kVerifier, "n~1", std::nullopt};
  std::string base =
      "https://accounts.google.com/o/oauth2/v2/auth?client_id=desk.apps"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A41234%2Fcb&response_type=code&scope=openid%20email"
      "&code_challenge=" + std::string(kChallenge) +
      "&code_challenge_method=S256&state=st-1&nonce=n~1&prompt=select_account";
  EXPECT_EQ(oauth_authorize_url(p), base);
  // The two bytes are é in UTF-8 and must each be encoded, giving %C3%A9. The space becomes %20
  // and not a plus sign.
  p.login_hint = "jos\xc3\xa9 @example.org";
  EXPECT_EQ(oauth_authorize_url(p), base + "&login_hint=jos%C3%A9%20%40example.org");
}

TEST(AuthorizeUrl, PercentEncodingMatchesPython) {
  // Covers the characters that stay as they are, the reserved ones, a percent sign, control
  // characters and letters of two and three bytes. The control characters are given with their
  // length.
  std::vector<std::string> values = {"a b", "\xc3\xa9", "-._~", "AZaz09", "!*'();:@&=+$,/?#[]", "100%",
                                     std::string("\x7f\x01", 2), "\xe6\x97\xa5\xe6\x9c\xac", "\"<>\\^`{|}"};
  // Python's `quote` leaves the slash alone by default; passing `safe` replaces that default, so
  // the slash is encoded here too.
  std::vector<std::string> argv = {"python3", "-c",
                                   "import sys,urllib.parse\n"
                                   "for v in sys.argv[1:]: print(urllib.parse.quote(v, safe='-._~'))"};
  argv.insert(argv.end(), values.begin(), values.end());
  auto py = run_command(argv);
  ASSERT_EQ(py.status, 0) << py.err;
  std::string ours;
  for (const auto& v : values) ours += percent_encode(v) + "\n";
  EXPECT_EQ(ours, py.out);
  // These fixed results do not depend on Python and also show the expected form to a reader.
  EXPECT_EQ(percent_encode("a b"), "a%20b");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
}

// Reports an error on every request and writes no bytes, which lets the token test reach the path
// where randomness is missing.
class FailingRandom final : public base::RandomSource {
 public:
  base::Result<void, base::RandomError> fill(std::span<uint8_t>) override {
    return base::unexpected(base::RandomError{});
  }
};

TEST(RandomToken, LengthsAlphabetAndAFailingSource) {
  auto state = random_token(32);
  auto verifier = random_token(48);
  ASSERT_TRUE(state && verifier);
  // The argument counts random bytes, not characters: 32 bytes need 43 characters, and 48 bytes
  // fit exactly into 64.
  EXPECT_EQ(state->size(), 43u);
  EXPECT_EQ(verifier->size(), 64u);
  // Only the URL-safe alphabet may appear, so a token can go into an address unencoded; this also
  // rules out padding signs.
  EXPECT_EQ(verifier->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Two draws of 256 random bits are practically never equal, so a match would mean that the
  // source repeats itself.
  EXPECT_NE(*random_token(32), *state);
  FailingRandom failing;
  // A failing source must give no token at all, not a short or predictable one.
  EXPECT_FALSE(random_token(32, failing));
}

// Mind the order of the arguments: the fetch time comes before the time the account is verified
// until. The result has an account id and is not lapsed; cases that need otherwise change the
// copy.
NetworkMembers members(uint64_t fetched, uint64_t verified_until, std::vector<NetworkMember> list = {}) {
  return NetworkMembers{"acc-1", std::move(list), fetched, verified_until, false};
}

TEST(Validity, AccountWindow) {
  struct Case {
    const char* name;
    std::optional<NetworkMembers> m;
    bool valid;
  };
  // This set and the next differ from a valid one in a single field, so only that field can be the
  // cause of the refusal.
  NetworkMembers lapsed = members(kNow, kNow + kDay);
  lapsed.lapsed = true;
  NetworkMembers no_id = members(kNow, kNow + kDay);
  no_id.account_id.clear();
  // Either of two windows makes the account valid: 30 days from the fetch, or the time it is
  // verified until, each with 5 minutes of grace. The end is exclusive: 299,999 ms past it is
  // valid and 300,000 ms is not. In the last row a plain sum would wrap to a small time and look
  // long past.
  std::vector<Case> cases = {
      {"none", std::nullopt, false},
      {"fresh", members(kNow - kHour, kNow + kDay), true},
      {"lapsed", lapsed, false},
      {"empty account id", no_id, false},
      {"fetched 31 days ago, verified passed", members(kNow - 31 * kDay, kNow - kDay), false},
      {"fetched 31 days ago, verified ahead", members(kNow - 31 * kDay, kNow + kHour), true},
      {"fetched 30 days ago, inside the grace", members(kNow - 30 * kDay - 299'999, 0), true},
      {"fetched 30 days and 5 minutes ago", members(kNow - 30 * kDay - 300'000, 0), false},
      {"verified until 5 minutes ago exactly, fetched long ago", members(0, kNow - 300'000), false},
      {"saturating sums", members(UINT64_MAX - 5, UINT64_MAX - 5), true},
  };
  for (const auto& c : cases) EXPECT_EQ(account_valid(c.m, kNow), c.valid) << c.name;
}

TEST(Validity, MemberWindows) {
  struct Case {
    const char* name;
    uint64_t fetched_ago;
    // Signed, because the cases place the member's window on both sides of now.
    int64_t member_verified_from_now;  // the member's verified_until_ms - now
    bool current;
    bool verified;
  };
  // `verified` depends on the member's own window alone, while `current` can also come from being
  // listed. With the own window passed, one hour after the fetch is not current, 26 hours exactly
  // is, and 30 days and 5 minutes is not again.
  std::vector<Case> cases = {
      {"own window ahead", kHour, int64_t(kHour), true, true},
      {"own window inside the grace", kHour, -299'999, true, true},
      {"own window passed, members one hour old", kHour, -int64_t(kHour), false, false},
      {"own window passed, members 26 hours old exactly", 26 * kHour, -int64_t(kHour), true, false},
      {"own window passed, members 27 hours old", 27 * kHour, -int64_t(kDay), true, false},
      {"own window passed, members 30 days and 5 minutes old", 30 * kDay + 300'000, -int64_t(kDay), false, false},
      {"own window passed, members 31 days old", 31 * kDay, -int64_t(kDay), false, false},
  };
  for (const auto& c : cases) {
    // The sum is made in signed numbers so that a negative distance moves back from `kNow`, and
    // only then cast back.
    NetworkMember m{"peer", "linux", uint64_t(int64_t(kNow) + c.member_verified_from_now)};
    // The account is kept verified for another day in every row, so only the member's window and
    // the age of the list decide.
    auto list = members(kNow - c.fetched_ago, kNow + kDay, {m});
    EXPECT_EQ(member_current(list, m, kNow), c.current) << c.name;
    EXPECT_EQ(member_verified(m, kNow), c.verified) << c.name;
  }
  // `current_member` looks the peer up by its text and adds three conditions: being signed in,
  // being listed, and having members at all. Each refusal below breaks just one of them.
  auto list = members(kNow - kHour, kNow + kDay, {{"peer", "linux", kNow + kHour}});
  EXPECT_TRUE(current_member(true, list, "peer", kNow));
  EXPECT_FALSE(current_member(false, list, "peer", kNow));
  EXPECT_FALSE(current_member(true, list, "other", kNow));
  EXPECT_FALSE(current_member(true, std::nullopt, "peer", kNow));
}

TEST(Members, FromAStatus) {
  pb::AccountStatus s;
  s.linked = true;
  s.account_id = "acc-9";
  s.verified_for_ms = kDay;
  // The status gives lengths of time, which become instants by adding `kNow`: one hour turns into
  // `kNow + kHour`. The largest length stays at the maximum and does not wrap into the past.
  s.members = {{"p1", pb::DevicePlatform::android, kHour}, {"p2", pb::DevicePlatform::windows, UINT64_MAX}};
  auto m = members_from_status(s, kNow);
  EXPECT_EQ(m, (NetworkMembers{"acc-9", {{"p1", "android", kNow + kHour}, {"p2", "windows", UINT64_MAX}}, kNow,
                               kNow + kDay, false}));
  // A status without an account id gives an empty one, which the account window test above expects
  // to be invalid.
  s.account_id.reset();
  EXPECT_EQ(members_from_status(s, kNow).account_id, "");
}

TEST(Refusals, Tables) {
  using R = AccountRefusalReason;
  using C = pb::AccountErrorCode;
  // Codes outside the table end as unavailable. "cancelled" is among them here, although the same
  // word has a reason of its own as a sign-in ending further down.
  std::vector<std::pair<std::string, R>> codes = {
      {"invalid_proof", R::invalid_proof}, {"email_not_verified", R::email_not_verified},
      {"email_in_use", R::email_in_use},   {"suspended", R::suspended},
      {"rate_limited", R::rate_limited},   {"not_configured", R::not_configured},
      {"removed", R::removed},             {"cancelled", R::unavailable},
      {"", R::unavailable},                {"martian", R::unavailable},
  };
  for (const auto& [code, reason] : codes) EXPECT_EQ(refusal_reason_from_code(code), reason) << code;
  // Two different errors share one reason: forbidden is shown as suspended, just like suspended
  // itself.
  std::vector<std::pair<C, R>> errors = {{C::suspended, R::suspended},       {C::forbidden, R::suspended},
                                         {C::not_signed_in, R::unavailable}, {C::not_found, R::unavailable},
                                         {C::rate_limited, R::rate_limited}, {C::unavailable, R::unavailable},
                                         {C::removed, R::removed}};
  for (const auto& [code, reason] : errors) EXPECT_EQ(refusal_reason_for_error(code), reason) << pb::name(code);
  std::vector<std::pair<uint8_t, R>> failures = {
      {0, R::not_configured}, {3, R::rate_limited}, {4, R::unreachable}, {5, R::unreachable}, {8, R::unreachable}};
  // The cast is for the message: a `uint8_t` would be printed as a character.
  for (const auto& [kind, reason] : failures) EXPECT_EQ(refusal_reason_for_failure(kind), reason) << int(kind);
  // The sign-in exchange: kinds 0 and 9 not_configured, 3 rate_limited, every other unreachable.
  for (uint8_t kind = 0; kind <= 9; ++kind) {
    R want = kind == 0 || kind == 9 ? R::not_configured : kind == 3 ? R::rate_limited : R::unreachable;
    EXPECT_EQ(refusal_reason_for_sign_in_failure(kind), want) << int(kind);
  }
  // The words of the endings are not the names of the reasons: "timed_out" becomes expired, while
  // "expired" is not a known ending and falls to unavailable.
  std::vector<std::pair<std::string, R>> endings = {{"cancelled", R::cancelled}, {"no_account", R::no_google_account},
                                                    {"timed_out", R::expired},   {"unavailable", R::unavailable},
                                                    {"expired", R::unavailable}};
  for (const auto& [ending, reason] : endings) EXPECT_EQ(refusal_reason_for_sign_in_end(ending), reason) << ending;
}

TEST(Paused, ReasonsForOneTrustedDevice) {
  // A real key pair is made because the peer text and the device id are both derived from it, and
  // the members below must carry that same peer text.
  auto key = identity::generate_secret();
  ASSERT_TRUE(key);
  TrustedKey device{key->public_key(), key->device_id()};
  auto peer = peer_text(device.identity_key);
  ASSERT_TRUE(peer);
  NetworkMembers lapsed = lapsed_members();
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<NetworkMembers> m;
    std::optional<PausedReason> reason;  // none: not paused
  };
  // The rows also fix which reason wins. Lapsed comes before signed out, and an account no longer
  // valid comes before the state of the member. In the unverified row the list is only an hour
  // old, so being listed does not yet make up for the member's passed window.
  std::vector<Case> cases = {
      {"no members", true, std::nullopt, PausedReason::not_signed_in},
      {"signed out, members kept", false, members(kNow, kNow + kDay, {{*peer, "linux", kNow + kDay}}),
       PausedReason::not_signed_in},
      {"lapsed", true, lapsed, PausedReason::needs_sign_in_again},
      {"signed out and lapsed", false, lapsed, PausedReason::needs_sign_in_again},
      {"account no longer valid", true, members(kNow - 31 * kDay, kNow - kDay, {{*peer, "linux", kNow - kDay}}),
       PausedReason::needs_sign_in_again},
      {"not a member", true, members(kNow, kNow + kDay, {{"someone", "linux", kNow + kDay}}),
       PausedReason::not_on_this_account},
      {"member not verified", true, members(kNow - kHour, kNow + kDay, {{*peer, "linux", kNow - kHour}}),
       PausedReason::peer_unverified},
      {"current member", true, members(kNow, kNow + kDay, {{*peer, "linux", kNow + kDay}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto paused = paused_devices({device}, c.signed_in, c.m, kNow);
    // A row without a reason expects an empty result, and `continue` keeps the checks below from
    // reading an element that is not there.
    if (!c.reason) {
      EXPECT_TRUE(paused.empty()) << c.name;
      continue;
    }
    // An assertion that stops the test, since the next lines read the first element.
    ASSERT_EQ(paused.size(), 1u) << c.name;
    EXPECT_EQ(paused[0].device_id, protocol::device_id_text(device.device)) << c.name;
    EXPECT_EQ(paused[0].reason, *c.reason) << c.name;
  }
}

}  // namespace
}  // namespace korvane::network
