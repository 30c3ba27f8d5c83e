// The joining session's checks before it dials, on a real store and messaging worker: the
// invitation text, the account and its members record, the inviter's membership, the endpoint
// list and the invitation's own validity. Each refusal leaves the store without a trusted device
// and, before the acceptance, without a consumed invitation. The account refresh runs between the
// account check and the members check.
#include "../../../../mls/tests/harness.hpp"

#include <korvane/pairing_service/tcp.hpp>
#include <korvane/transport_quic/peers.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvane::pairing_service {
namespace {

using mls_testing::wall_ms;

struct JoinerSetup {
  bool account = true;
  bool members = true;
  bool lapsed = false;
  bool list_inviter = true;
  uint64_t server_time_back_ms = 0;  // how far the members record's server time lies back
  std::vector<std::string> endpoints = {"tcp4://10.77.0.1:4000"};
  uint64_t created_back_ms = 0;
  std::function<void(pairing_wire::PairingInvite&)> tamper;
  std::string text_override;
  // Runs as the account refresh, given its deadline; none: no account service to ask.
  std::function<asio::awaitable<void>(pairing_transport::Deadline)> refresh;
};

struct Case {
  const char* what;
  JoinerSetup setup;
  Reason expected;
};

class JoinerChecks : public ::testing::Test {
 protected:
  asio::awaitable<Reason> run_case(mls_testing::Peer& joiner, const identity::IdentityKeyPair& inviter, const JoinerSetup& s) {
    const uint64_t now = uint64_t(wall_ms());
    if (s.account) {
      storage::StoredNetworkAccount account{now, "user@example.org"};
      (void)co_await storage_owner::save_network_account(*joiner.owner, account);
    } else {
      (void)co_await storage_owner::save_network_account(*joiner.owner, std::nullopt);
    }
    if (s.members) {
      storage::StoredNetworkMembers m;
      m.lapsed = s.lapsed;
      m.account_id = "account-1";
      m.server_time_ms = now - s.server_time_back_ms;
      m.verified_for_ms = m.server_time_ms;
      auto listed = s.list_inviter ? inviter.public_key() : identity::generate_secret()->public_key();
      m.members.push_back({transport_quic::peer_id_from_identity_key(listed)->to_string(), "linux", now + 86400000});
      (void)co_await storage_owner::save_network_members(*joiner.owner, m);
    } else {
      (void)co_await storage_owner::save_network_members(*joiner.owner, std::nullopt);
    }
    std::string text = s.text_override;
    if (text.empty()) {
      auto created = identity::create_pairing_invite(inviter, now - s.created_back_ms, s.endpoints, {});
      EXPECT_TRUE(created);
      auto invite = created->first;
      if (s.tamper) s.tamper(invite);
      auto t = pairing_wire::invite_to_text(invite);
      EXPECT_TRUE(t) << int(t.error());
      text = t ? *t : "";
    }
    auto tx_rx = async::mpsc::channel<AttemptReport>(kReportCapacity);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    AttemptContext ctx;
    ctx.session = mls_testing::uuid(7);
    ctx.cancel = std::make_shared<pairing_transport::CancelSignal>(co_await asio::this_coro::executor);
    ctx.reports = tx;
    SessionDeps deps{*joiner.owner, joiner.h(), *joiner.identity, pairing_transport::system_sleeper(),
                     base::system_clock(), s.refresh};
    auto outcome = co_await run_tcp_joiner(std::move(ctx), deps, std::move(text));
    EXPECT_FALSE(rx.try_recv());  // refused before it reported anything
    co_return std::holds_alternative<Reason>(outcome) ? std::get<Reason>(outcome) : Reason::internal;
  }
};

TEST_F(JoinerChecks, RefusalsBeforeDialing) {
  const uint64_t month = kMembersWindowMs + kMembersGraceMs;
  std::vector<Case> cases = {
      {"text that does not decode", {.text_override = "korvane:pair:v1:!!"}, Reason::invalid_invite},
      {"no account", {.account = false}, Reason::not_signed_in},
      {"no members record", {.members = false}, Reason::not_signed_in},
      {"lapsed members record", {.lapsed = true}, Reason::not_signed_in},
      {"members record exactly 30 days and 5 minutes old", {.server_time_back_ms = month}, Reason::not_signed_in},
      {"inviter of another account", {.list_inviter = false}, Reason::different_account},
      {"no endpoints", {.endpoints = {}}, Reason::invalid_invite},
      {"loopback endpoint", {.endpoints = {"tcp4://127.0.0.1:4000"}}, Reason::invalid_invite},
      {"expired invitation", {.created_back_ms = 600000}, Reason::expired},
      {"signature that does not verify", {.tamper = [](auto& i) { i.nonce[0] ^= 1; }}, Reason::invalid_invite},
  };
  mls_testing::Peer joiner;
  auto inviter = *identity::generate_secret();
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await joiner.start();
    for (const auto& c : cases) EXPECT_EQ(co_await run_case(joiner, inviter, c.setup), c.expected) << c.what;
    auto devices = co_await storage_owner::list_all_trusted_devices(*joiner.owner, 16);
    EXPECT_TRUE(devices && devices->devices.empty());
    co_await joiner.stop();
  }());
}

TEST(MembersRecord, CurrentUntilTheLaterTimePlusGrace) {
  storage::StoredNetworkMembers m;
  m.account_id = "a";
  m.server_time_ms = 1000;
  const uint64_t end = 1000 + kMembersWindowMs + kMembersGraceMs;
  EXPECT_TRUE(members_current(m, end - 1));
  EXPECT_FALSE(members_current(m, end));
  m.verified_for_ms = 1000 + 2 * kMembersWindowMs;  // a second time further out counts
  EXPECT_TRUE(members_current(m, m.verified_for_ms + kMembersGraceMs - 1));
  EXPECT_FALSE(members_current(m, m.verified_for_ms + kMembersGraceMs));
  m.account_id.clear();
  EXPECT_FALSE(members_current(m, 2000));
  m.account_id = "a";
  m.lapsed = true;
  EXPECT_FALSE(members_current(m, 2000));
}

// The account's current state is asked for after the account check and before the members check,
// with 10 s to answer: what the refresh kept is what the membership check reads.
TEST_F(JoinerChecks, TheAccountRefreshComesBeforeTheMembersCheck) {
  mls_testing::Peer joiner;
  auto inviter = *identity::generate_secret();
  int asked = 0;
  std::chrono::milliseconds given{0};
  // The account service now lists the inviter elsewhere: the stored record is replaced.
  auto moved_away = [&](pairing_transport::Deadline until) -> asio::awaitable<void> {
    ++asked;
    given = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    storage::StoredNetworkMembers m;
    m.account_id = "account-1";
    m.server_time_ms = uint64_t(wall_ms());
    m.verified_for_ms = m.server_time_ms;
    m.members.push_back({transport_quic::peer_id_from_identity_key(identity::generate_secret()->public_key())
                             ->to_string(), "linux", m.server_time_ms + 86400000});
    (void)co_await storage_owner::save_network_members(*joiner.owner, m);
  };
  // The account service lists the inviter, though the stored record did not yet.
  auto listed = [&](pairing_transport::Deadline) -> asio::awaitable<void> {
    ++asked;
    storage::StoredNetworkMembers m;
    m.account_id = "account-1";
    m.server_time_ms = uint64_t(wall_ms());
    m.verified_for_ms = m.server_time_ms;
    m.members.push_back({transport_quic::peer_id_from_identity_key(inviter.public_key())->to_string(), "linux",
                         m.server_time_ms + 86400000});
    (void)co_await storage_owner::save_network_members(*joiner.owner, m);
  };
  struct RefreshCase {
    const char* what;
    JoinerSetup setup;
    Reason expected;
    int asked;
  };
  const RefreshCase cases[] = {
      {"not signed in: nothing asked", {.account = false, .refresh = moved_away}, Reason::not_signed_in, 0},
      {"the refreshed record decides", {.refresh = moved_away}, Reason::different_account, 1},
      // Listed now, so the check passes and the next step refuses the loopback endpoint.
      {"listed only after the refresh",
       {.list_inviter = false, .endpoints = {"tcp4://127.0.0.1:4000"}, .refresh = listed},
       Reason::invalid_invite, 1},
  };
  mls_testing::run([&]() -> asio::awaitable<void> {
    co_await joiner.start();
    for (const auto& c : cases) {
      asked = 0;
      EXPECT_EQ(co_await run_case(joiner, inviter, c.setup), c.expected) << c.what;
      EXPECT_EQ(asked, c.asked) << c.what;
    }
    co_await joiner.stop();
  }());
  EXPECT_GT(given.count(), 9000);
  EXPECT_LE(given.count(), 10000);
}

}  // namespace
}  // namespace korvane::pairing_service
