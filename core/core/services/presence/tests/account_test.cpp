// The network account commands on a real encrypted store with a scripted transport: the redirect
// table, the authorization URL read by Python's urllib.parse with its PKCE challenge recomputed
// by Node from the verifier the sign-in carries, the refusals of a finish (expiry, flow and state
// checks, the UI's endings, transport failures, the service's error codes), a sign-in that stores
// the account, one the store refuses, the sign-out that the service cannot hold up, and the
// account refresh asked for once the member list is two minutes old.
#include "account_fixture.hpp"

namespace korvane::presence::testing {
namespace {

using namespace std::chrono_literals;
using network::testing::FakeTransport;
using network::testing::linked_status;
using Strings = std::vector<std::string>;
using SignInAnswer = transport_quic::TransportResult<pb::SignInResponse>;

// Both flows of redirect checks start from this value: the authorization URL and the code proof
// sent to the service must each repeat it unchanged.
const std::string kRedirect = "http://127.0.0.1:8080/";

// A redirect asks for the loopback flow and nullopt for the ID-token flow; with no argument the
// loopback flow is begun at kRedirect.
cmd::NetworkGoogleBegin begin(std::optional<std::string> redirect = kRedirect) { return {std::move(redirect)}; }
cmd::NetworkGoogleFinish with_code(std::string code, std::string state) {
  return {cmd::SignInCode{std::move(code), std::move(state)}};
}
cmd::NetworkGoogleFinish with_token(std::string token) { return {cmd::SignInIdToken{std::move(token)}}; }
cmd::NetworkGoogleFinish ended(core::SignInEndReason reason) { return {cmd::SignInEnded{reason}}; }

// The stored profile and the digest expected in the sign-in request must come from the same bytes,
// so both are taken from here.
std::array<uint8_t, 32> hardware_key() {
  std::array<uint8_t, 32> k{};
  k.fill(7);
  return k;
}

// A status from the service is a transport success. An error code from the service is one too,
// carried inside SignInResponse, while a base::unexpected stands for a failure of the exchange
// itself.
SignInAnswer answered(pb::AccountStatus status) { return pb::SignInResponse{std::move(status)}; }

// Commands on a store with the own profile, over a scripted transport.
struct Scripted : Commands {
  // The stored profile is why the event lists of these tests end in "profile"; the test that uses
  // Commands directly stores none and expects no such event.
  explicit Scripted(SignInSettings settings = kSettings) : Commands(std::make_shared<FakeTransport>(), std::move(settings)) {
    store_profile(hardware_key());
    relay_configured();
  }
  // The unchecked downcast holds because the constructor passes a FakeTransport to Commands;
  // putting another transport type in its place would make it undefined behaviour.
  FakeTransport& fake() { return static_cast<FakeTransport&>(*transport); }
  // The state of the pending loopback flow, read back from the published URL.
  std::string url_state() { return param(parse_url(*started->authorize_url), "state"); }
};

TEST(AccountBegin, RedirectTable) {
  // The refused rows vary one part of the redirect each: a port, a host name instead of the
  // literal address, a path, and a port above 65535, the largest TCP allows.
  struct Case {
    std::optional<std::string> redirect;
    Strings events;
    bool pending;
  } cases[] = {
      {kRedirect, {"started url", "profile"}, true},
      {"http://127.0.0.1:+8080/", {"started url", "profile"}, true},
      {std::nullopt, {"started server " + kSettings.server_client_id, "profile"}, true},
      {"http://127.0.0.1:80/", {"refused invalid_proof", "profile"}, false},
      {"http://localhost:8080/", {"refused invalid_proof", "profile"}, false},
      {"http://127.0.0.1:8080/callback", {"refused invalid_proof", "profile"}, false},
      {"http://127.0.0.1:100000/", {"refused invalid_proof", "profile"}, false},
  };
  for (const auto& c : cases) {
    Scripted t;
    // A sign-in already pending is dropped by every begin, whatever becomes of it.
    ASSERT_EQ(t.send(begin()), (Strings{"started url", "profile"}));
    EXPECT_EQ(t.send(begin(c.redirect)), c.events) << c.redirect.value_or("(none)");
    // The begin before this one left a sign-in pending, so false here shows that the refused begin
    // removed it. On a fresh fixture a refused row would pass without proving that.
    EXPECT_EQ(t.account->sign_in_pending(), c.pending) << c.redirect.value_or("(none)");
    if (c.pending && !c.redirect) {
      // With no URL to carry it, the nonce has to reach the UI in the started event itself.
      EXPECT_FALSE(t.started->authorize_url);
      EXPECT_EQ(t.started->nonce.size(), 43u);
    }
  }
}

// Each flow names a client of the build: the loopback flow the desktop client, the ID-token flow
// the client whose tokens the service accepts. Without it the flow is refused as not configured
// and no sign-in is left pending, so a later finish finds none; the other flow still begins.
TEST(AccountBegin, AFlowWhoseClientTheBuildLacksIsRefused) {
  const Strings url = {"started url", "profile"};
  const Strings token = {"started server " + kSettings.server_client_id, "profile"};
  const Strings refused = {"refused not_configured", "profile"};
  const std::string endpoint = kSettings.authorize_endpoint;
  // Each row gives the settings and the events expected from a begin of either flow under them.
  struct Case {
    const char* name;
    SignInSettings settings;
    Strings loopback, id_token;
  } cases[] = {
      {"both clients", kSettings, url, token},
      {"no desktop client", {endpoint, "", kSettings.server_client_id}, refused, token},
      {"no server client", {endpoint, kSettings.desktop_client_id, ""}, url, refused},
      {"neither", {endpoint, "", ""}, refused, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool loopback : {true, false}) {
      // A fixture for each flow keeps the sign-in begun by one from being seen as pending by the
      // other.
      Scripted t(c.settings);
      const Strings& expected = loopback ? c.loopback : c.id_token;
      EXPECT_EQ(t.send(begin(loopback ? std::optional<std::string>(kRedirect) : std::nullopt)), expected);
      // The expected events also decide the pending state: for "no desktop client" the loopback
      // list equals refused, so begun is false, while the ID-token list differs and begun is true.
      const bool begun = expected != refused;
      EXPECT_EQ(t.account->sign_in_pending(), begun);
      // Sent only after a refused begin, since a finish would use up a real sign-in. The answer
      // "expired" is the one given when nothing is pending.
      if (!begun) EXPECT_EQ(t.send(with_token("t")), (Strings{"refused expired", "profile"}));
    }
  }
}

TEST(AccountBegin, WithoutIdentityRandomSourceOrInitializedCore) {
  Scripted t;
  t.identity = false;
  EXPECT_EQ(t.send(begin()), Strings{"refused not_configured"}) << "no identity: no profile to describe either";
  t.identity = true;

  // The salt fails; then, for the loopback flow only, the state or the verifier.
  for (size_t good_draws : {0, 1, 2}) {
    // Draws are counted from those already made, so good_draws is how many succeed before the
    // failure. With 0 the salt fails, with 1 or 2 a later draw of the loopback flow does; all
    // three refusals show that it draws at least three times.
    t.random.fail_from = t.random.calls + good_draws;
    EXPECT_EQ(t.send(begin()), (Strings{"refused unavailable", "profile"})) << good_draws;
    EXPECT_FALSE(t.account->sign_in_pending());
  }
  // One good draw is enough for the ID-token flow: it needs the salt but no state or verifier, so
  // the failure set for a second draw is never met. The sign-in begun here is the one expected to
  // be pending at the end of the test.
  t.random.fail_from = t.random.calls + 1;
  EXPECT_EQ(t.send(begin(std::nullopt)), (Strings{"started server " + kSettings.server_client_id, "profile"}));
  t.random.fail_from.reset();

  t.initialized = false;
  // A finish and a sign-out would each end the pending sign-in if they ran, so they are part of
  // the list on purpose of the final check.
  for (core::CoreCommand c : {core::CoreCommand(begin()), core::CoreCommand(with_token("t")),
                              core::CoreCommand(cmd::NetworkSignOut{}), core::CoreCommand(cmd::GetNetworkAccount{})})
    EXPECT_EQ(t.send(c), Strings{"error not_initialized"});
  EXPECT_TRUE(t.account->sign_in_pending()) << "nothing ran: the pending sign-in stays";
}

TEST(AccountBegin, AuthorizeUrlReadByPythonAndTheChallengeRecomputedByNode) {
  Scripted t;
  ASSERT_EQ(t.send(begin()), (Strings{"started url", "profile"}));
  json url = parse_url(*t.started->authorize_url);
  EXPECT_EQ(url["base"].get<std::string>(), kSettings.authorize_endpoint);
  // The names are compared as an ordered list, so a moved, repeated or extra parameter fails here
  // as well as a lost one.
  EXPECT_EQ(names_of(url), (Strings{"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                    "code_challenge_method", "state", "nonce", "prompt"}));
  EXPECT_EQ(param(url, "client_id"), kSettings.desktop_client_id);
  EXPECT_EQ(param(url, "redirect_uri"), kRedirect);
  EXPECT_EQ(param(url, "response_type"), "code");
  EXPECT_EQ(param(url, "scope"), "openid email");
  EXPECT_EQ(param(url, "code_challenge_method"), "S256");
  EXPECT_EQ(param(url, "prompt"), "select_account");
  EXPECT_EQ(param(url, "state").size(), 43u);
  EXPECT_EQ(param(url, "nonce"), t.started->nonce);

  // The finish hands the verifier to the service: its S256 challenge is the URL's, and the salt
  // it carries gives the URL's nonce.
  t.fake().sign_in_answer = [](const pb::SignInRequest&) { return answered(linked_status()); };
  (void)t.send(with_code("the-code", param(url, "state")));
  ASSERT_EQ(t.fake().sign_ins.size(), 1u);
  const auto& request = t.fake().sign_ins[0];
  // std::get throws if the proof holds the other alternative, so an ID-token proof sent for a code
  // fails the test here.
  const auto& proof = std::get<pb::SignInProof::GoogleCode>(request.proof.value);
  EXPECT_EQ(proof.code, "the-code");
  EXPECT_EQ(proof.redirect_uri, kRedirect);
  EXPECT_EQ(proof.code_verifier.size(), 64u);
  EXPECT_EQ(node_challenge(proof.code_verifier), param(url, "code_challenge"));
  // This also fixes the order of the draws: taking the state or the verifier before the salt would
  // put other bytes here.
  EXPECT_EQ(request.nonce_salt, "0102030405060708090a0b0c0d0e0f10") << "the first 16 bytes drawn";
  // The nonce is recomputed from the peer bytes as well as the salt, which ties the sign-in to
  // this device's identity.
  EXPECT_EQ(python_nonce(t.peer_bytes(), request.nonce_salt), t.started->nonce);

  // Once an account with an email is stored, the hint comes last.
  (void)t.send(begin());
  url = parse_url(*t.started->authorize_url);
  // The nine parameters checked above plus the hint, which comes from the email stored by the
  // finish just sent.
  ASSERT_EQ(names_of(url).size(), 10u);
  EXPECT_EQ(names_of(url).back(), "login_hint");
  EXPECT_EQ(param(url, "login_hint"), "me@example.org");
  (void)t.send(begin(std::nullopt));
  EXPECT_FALSE(t.started->authorize_url);
}

TEST(AccountFinish, RefusalTable) {
  enum Flow { none, loopback, id_token };
  using C = core::SignInEndReason;
  using E = transport_quic::TransportError;
  // The transport fails without an answer from the service, unlike the next helper, where the
  // exchange succeeds and the service answers with an error code.
  auto fails = [](E e) { return [e](const pb::SignInRequest&) { return SignInAnswer(base::unexpected(e)); }; };
  auto error = [](std::string code) {
    return [code](const pb::SignInRequest&) { return SignInAnswer(pb::SignInResponse{pb::SignInResponse::Error{code}}); };
  };
  pb::AccountStatus unlinked;
  struct Case {
    const char* name;
    Flow flow;
    // A function rather than a value, because a code needs the state from the URL, which exists
    // only once the loop has sent the begin.
    std::function<cmd::NetworkGoogleFinish(Scripted&)> result;
    R reason;
    // Set exactly for the rows whose request must reach the transport; the loop derives the
    // expected number of sign-in requests from it, 1 if set and 0 if not.
    std::function<SignInAnswer(const pb::SignInRequest&)> answer = nullptr;
    std::chrono::milliseconds wait{0};
    bool transport = true;
  };
  auto code = [](Scripted& t) { return with_code("c", t.url_state()); };
  auto token = [](Scripted&) { return with_token("token"); };
  std::vector<Case> cases = {
      {"no sign-in pending", none, token, R::expired},
      {"the deadline reached", loopback, code, R::expired, nullptr, 600s},
      {"601 s after the begin", id_token, token, R::expired, nullptr, 601s},
      {"an ID token for the loopback flow", loopback, token, R::invalid_proof},
      {"a code for the ID-token flow", id_token, [](Scripted&) { return with_code("c", std::string(43, 'A')); },
       R::invalid_proof},
      {"a state one character off",
       loopback,
       [](Scripted& t) {
         std::string s = t.url_state();
         // Picking the replacement by the current character guarantees a change: 'x' becomes 'y'
         // and anything else becomes 'x', with the length kept.
         s[20] = s[20] == 'x' ? 'y' : 'x';
         return with_code("c", s);
       },
       R::invalid_proof},
      {"cancelled", loopback, [](Scripted&) { return ended(C::cancelled); }, R::cancelled},
      {"no account", id_token, [](Scripted&) { return ended(C::no_account); }, R::no_google_account},
      {"timed out", loopback, [](Scripted&) { return ended(C::timed_out); }, R::expired},
      {"unavailable", id_token, [](Scripted&) { return ended(C::unavailable); }, R::unavailable},
      {"no transport", id_token, token, R::not_configured, nullptr, 0ms, false},
      {"no relay", id_token, token, R::not_configured, fails(E::Config)},
      {"a full queue", loopback, code, R::rate_limited, fails(E::Busy)},
      {"no sign-in protocol", id_token, token, R::not_configured, fails(E::Unsupported)},
      {"the driver gone", id_token, token, R::unreachable, fails(E::Stopped)},
      {"the exchange failed", id_token, token, R::unreachable, fails(E::Failed)},
      {"no answer in time", id_token, token, R::unreachable, fails(E::TimedOut)},
      {"email not verified", id_token, token, R::email_not_verified, error("email_not_verified")},
      {"suspended", loopback, code, R::suspended, error("suspended")},
      {"an unknown code", id_token, token, R::unavailable, error("martian")},
      {"no account in the status", id_token, token, R::unavailable,
       [unlinked](const pb::SignInRequest&) { return answered(unlinked); }},
  };
  for (const auto& c : cases) {
    Scripted t;
    if (c.answer) t.fake().sign_in_answer = c.answer;
    if (c.flow != none) (void)t.send(begin(c.flow == loopback ? std::optional<std::string>(kRedirect) : std::nullopt));
    // The wait falls between the begin and the finish, so 600 s reaches the deadline exactly and
    // is already refused.
    t.clock.advance(c.wait);
    t.transport_running = c.transport;
    EXPECT_EQ(t.send(c.result(t)), (Strings{"refused " + reason_name(c.reason), "profile"})) << c.name;
    EXPECT_FALSE(t.stored_account()) << c.name;
    // A refusal leaves the account as it was, so no pass may run.
    EXPECT_EQ(t.passes, 0) << c.name;
    EXPECT_EQ(t.fake().sign_ins.size(), c.answer ? 1u : 0u) << c.name;
    // Whatever the outcome, the sign-in is gone.
    EXPECT_EQ(t.send(token(t)), (Strings{"refused expired", "profile"})) << c.name;
  }
}

TEST(AccountFinish, JustBeforeTheDeadlineGoesThrough) {
  Scripted t;
  t.fake().sign_in_answer = [](const pb::SignInRequest&) { return answered(linked_status()); };
  (void)t.send(begin(std::nullopt));
  // One millisecond short of 600 s; together with the refused 600 s row this pins the deadline to
  // the exact millisecond.
  t.clock.advance(599'999ms);
  EXPECT_EQ(t.send(with_token("token")), (Strings{"account in me@example.org", "profile"}));
}

TEST(AccountFinish, CodeSignsInAndStoresTheAccount) {
  Scripted t;
  t.fake().sign_in_answer = [](const pb::SignInRequest&) { return answered(linked_status()); };
  (void)t.send(begin());
  EXPECT_EQ(t.send(with_code("the-code", t.url_state())), (Strings{"account in me@example.org", "profile"}));

  const auto& request = t.fake().sign_ins.at(0);
  EXPECT_EQ(request.platform, pb::DevicePlatform::linux);
  // The service is sent a digest of the hardware key, not the key itself.
  EXPECT_EQ(request.device_key, sign_in::device_key_digest(hardware_key()));
  auto account = t.stored_account();
  ASSERT_TRUE(account);
  // The time can be compared exactly because this test never advances the clock.
  EXPECT_EQ(*account, (storage::StoredNetworkAccount{uint64_t(t.clock.now_ms()), "me@example.org"}));
  EXPECT_TRUE(t.members_stored());
  ASSERT_TRUE(t.view);
  EXPECT_TRUE(t.view->signed_in);
  EXPECT_EQ(t.passes, 1) << "the relay permission came with the account";
  EXPECT_FALSE(t.account->sign_in_pending());
}

TEST(AccountFinish, WithoutProfileTheTokenGoesAloneAndAStoreRefusalKeepsNothing) {
  // Commands is used without Scripted so that no profile is stored; the request then carries the
  // platform "other" and no device key.
  Commands t(std::make_shared<FakeTransport>());
  t.relay_configured();
  auto& fake = static_cast<FakeTransport&>(*t.transport);
  auto status = linked_status();
  status.email.reset();  // the store holds no account without an email
  // The lambda copies status, so the email has to be reset before this line.
  fake.sign_in_answer = [status](const pb::SignInRequest&) { return answered(status); };
  (void)t.send(begin(std::nullopt));
  EXPECT_EQ(t.send(with_token("token")), Strings{"error invalid_input"});
  const auto& request = fake.sign_ins.at(0);
  EXPECT_EQ(std::get<pb::SignInProof::GoogleIdToken>(request.proof.value).id_token, "token");
  EXPECT_EQ(request.platform, pb::DevicePlatform::other);
  EXPECT_FALSE(request.device_key);
  EXPECT_FALSE(t.stored_account());
  EXPECT_FALSE(t.members_stored());
  // The status must not stay in memory either, or the running core would show an account that the
  // store does not hold.
  EXPECT_FALSE(t.account->network().last_status);
  EXPECT_EQ(t.passes, 0);
}

TEST(AccountSignOut, TheServiceUnreachableStillRemovesTheAccount) {
  Scripted t;
  t.store_account("me@example.org");
  uint64_t now = uint64_t(t.clock.now_ms());
  // A member list is stored first so that its removal by the sign-out can be seen.
  ASSERT_TRUE(t.run(storage_owner::save_network_members(
      t.store.owner(), network::to_stored(network::members_from_status(linked_status(), now)))));
  (void)t.send(begin());
  t.fake().answer = [](const pb::AccountRequest&) {
    return network::testing::Response(base::unexpected(transport_quic::TransportError::Failed));
  };

  // Without a transport nothing is removed.
  t.transport_running = false;
  // The missing transport is noticed before anything is dropped, so even the pending sign-in
  // survives this refusal.
  EXPECT_EQ(t.send(cmd::NetworkSignOut{}), (Strings{"refused not_configured", "profile"}));
  EXPECT_TRUE(t.stored_account());
  EXPECT_TRUE(t.account->sign_in_pending());

  t.transport_running = true;
  EXPECT_EQ(t.send(cmd::NetworkSignOut{}), (Strings{"account out", "profile"}));
  // The service is asked once, and its failure is not followed by a second try before the local
  // data is removed.
  EXPECT_EQ(t.fake().ops(), Strings{"sign_out"});
  EXPECT_FALSE(t.stored_account());
  EXPECT_FALSE(t.members_stored());
  EXPECT_FALSE(t.account->sign_in_pending());
  EXPECT_EQ(t.passes, 1) << "the relay permission went with the account";
}

TEST(AccountGet, AsksTheServiceOnceTheMemberListIsTwoMinutesOld) {
  struct Case {
    std::optional<uint64_t> age_ms;  // none: no list stored
    // The limit is inclusive: a list of 120,000 ms is refreshed and one of 119,999 ms is not. No
    // list at all counts as due.
    size_t asked;
  } cases[] = {{120'000, 1}, {119'999, 0}, {60'000, 0}, {std::nullopt, 1}};
  for (const auto& c : cases) {
    Scripted t;
    t.store_account("me@example.org");
    if (c.age_ms) {
      // The subtraction is unsigned, so the fixture's clock must stand at no less than the largest
      // age, 120,000 ms, or the time would wrap around.
      uint64_t fetched = uint64_t(t.clock.now_ms()) - *c.age_ms;
      ASSERT_TRUE(t.run(storage_owner::save_network_members(
          t.store.owner(), network::to_stored(network::members_from_status(linked_status(), fetched)))));
    }
    auto events = t.send(cmd::GetNetworkAccount{});
    EXPECT_EQ(t.fake().count("status"), c.asked) << c.age_ms.value_or(0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "profile");
    EXPECT_EQ(events[events.size() - 2], "account in") << "the status answer of the script carries no email";
  }
}

}  // namespace
}  // namespace korvane::presence::testing
