// Invitation pairing through the kernel: two cores started as korvaned starts them, each in a
// process of its own inside a network namespace of its own on a veth pair (10.77.0.1 the
// inviting core's, 10.77.0.2 the joining core's), both signed in to one account and trusting no
// one. The commands go through the core's command path and the test reads the events each core
// published. Both sides see the same words, each confirms its own list, both publish
// pairing_completed and each store ends with the other device and exactly those grants; a file
// offered the moment pairing completes lands on the other core, when granted. Then the
// faults: packets dropped by nftables in the joining core's namespace (no connection at all, or
// a connection that carries nothing), and the joining core killed while its words show and while
// it commits; the other side ends with its reason and neither store holds part of a device.
// Needs root for the namespaces; skipped otherwise.
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"
#include "pairing_sides.hpp"

#include "../../../../lib/p2p/tests/integration/mdns_netns.hpp"

#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/pairing_wire.hpp>

#include <base/bytes.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

namespace korvane::kernel {
namespace {

using namespace std::chrono_literals;
using C = protocol::Capability;
using core::PairingFailureReason;
using p2p::mdns::test::NamespacePair;
using p2p::mdns::test::sh;
using p2p::mdns::test::spawn_in;
using testing::cli;
using testing::KillAt;
using testing::LogLine;
using testing::SideScript;

std::string hex(const protocol::DeviceId& id) { return base::hex_encode(base::ByteView(id.data(), id.size())); }

// The exit status of a child as waitpid gives it.
int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

class PairingCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!ns.ok) GTEST_SKIP() << "could not create network namespaces";
    ASSERT_TRUE(sh("ip -n " + ns.b + " addr add 10.77.0.2/24 dev " + ns.vb));
    fresh();
  }

  // Two fresh cores (never started here: each side's process starts its own copy) on stores
  // seeded as signed in to one account, and a fresh shared folder.
  void fresh() {
    inviter = std::make_unique<testing::LoggingCore>();
    joiner = std::make_unique<testing::LoggingCore>();
    folder = std::make_unique<storage::testing::TempDir>();
    ASSERT_EQ(testing::seed_account({inviter->dir.path(), joiner->dir.path()}, ids), "");
    ASSERT_EQ(ids.size(), 2u);
  }

  SideScript script(bool inviting, std::vector<C> list) const {
    SideScript s;
    s.inviter = inviting;
    s.folder = folder->path();
    s.confirm = std::move(list);
    return s;
  }
  void start(const SideScript& a, const SideScript& b) {
    inviter_pid = spawn_in(ns.a, [&] { return testing::run_side(*inviter, a); });
    joiner_pid = spawn_in(ns.b, [&] { return testing::run_side(*joiner, b); });
  }
  std::vector<LogLine> log(const std::string& role) const {
    return testing::read_log(folder->path() + "/log-" + role);
  }
  // Waits (polling) until the side's log has a line starting with `prefix`.
  bool wait_for(const std::string& role, const std::string& prefix, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (testing::find_line(log(role), prefix)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void request(const std::string& name) const { testing::write_atomically(folder->path() + "/" + name, ""); }
  std::string both_logs() const {
    return "inviter:\n" + testing::read_all(folder->path() + "/log-inviter") + "joiner:\n" +
           testing::read_all(folder->path() + "/log-joiner");
  }
  // Trusted devices and grants in a store: "DEVICES|GRANTS".
  static std::string counts(const std::string& db) {
    return cli(db, "SELECT (SELECT count(*) FROM trusted_devices), (SELECT count(*) FROM pairing_capability_grants);");
  }
  // A side's last "failed" reason, or -1.
  int failure(const std::string& role) const {
    int reason = -1;
    for (const auto& l : log(role))
      if (l.text.rfind("failed ", 0) == 0) reason = std::stoi(l.text.substr(7));
    return reason;
  }

  NamespacePair ns;
  std::unique_ptr<testing::LoggingCore> inviter, joiner;
  std::unique_ptr<storage::testing::TempDir> folder;
  std::vector<protocol::DeviceId> ids;
  pid_t inviter_pid = -1, joiner_pid = -1;
};

TEST_F(PairingCores, TheCoresPairWithEachSidesOwnList) {
  const std::vector<C> list_a = {C::message, C::send_file, C::clipboard};
  const std::vector<C> list_b = {C::message, C::screen_share, C::unlock};
  start(script(true, list_a), script(false, list_b));
  const int joined = wait_status(joiner_pid), invited = wait_status(inviter_pid);
  ASSERT_TRUE(WIFEXITED(invited) && WEXITSTATUS(invited) == 0) << both_logs();
  ASSERT_TRUE(WIFEXITED(joined) && WEXITSTATUS(joined) == 0) << both_logs();
  const auto a = log("inviter"), b = log("joiner");

  // The same words on both sides; each side confirmed after its words and completed with the
  // other device, granting its own list and receiving the other's.
  const auto* words_a = testing::find_line(a, "words ");
  const auto* words_b = testing::find_line(b, "words ");
  ASSERT_TRUE(words_a && words_b) << both_logs();
  EXPECT_EQ(words_a->text, words_b->text);
  const auto* done_a = testing::find_line(a, "completed ");
  const auto* done_b = testing::find_line(b, "completed ");
  ASSERT_TRUE(done_a && done_b) << both_logs();
  EXPECT_EQ(done_a->text, "completed " + hex(ids[1]) + " " + testing::codes(list_a) + " " + testing::codes(list_b));
  EXPECT_EQ(done_b->text, "completed " + hex(ids[0]) + " " + testing::codes(list_b) + " " + testing::codes(list_a));
  EXPECT_EQ(failure("inviter"), -1);
  EXPECT_EQ(failure("joiner"), -1);
  EXPECT_EQ(testing::find_line(a, "error "), nullptr) << both_logs();
  EXPECT_EQ(testing::find_line(b, "error "), nullptr) << both_logs();

  // What the core adds to the invitation: its own identity, the address of its namespace only,
  // and the event's expiry that of the token, ten minutes after its creation.
  auto invite = pairing_wire::invite_from_text(testing::read_all(folder->path() + "/token"));
  ASSERT_TRUE(invite);
  EXPECT_EQ(protocol::device_id_from_key(invite->inviter_identity_public_key), ids[0]);
  EXPECT_EQ(invite->inviter_device_id, ids[0]);
  ASSERT_EQ(invite->lan_endpoints.size(), 1u);
  EXPECT_EQ(invite->lan_endpoints[0].rfind("tcp4://10.77.0.1:", 0), 0u) << invite->lan_endpoints[0];
  EXPECT_TRUE(invite->relay_preferences.empty());
  const auto* ready = testing::find_line(a, "invite ");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->text, "invite " + std::to_string(invite->expires_at_ms));
  EXPECT_EQ(invite->expires_at_ms, invite->created_at_ms + 600000);

  // Each store: the other device with its own list outbound (1) and the other's inbound (0).
  auto grants = [](const std::vector<C>& inbound, const std::vector<C>& outbound) {
    std::string out;
    for (auto c : inbound) out += "0|" + std::to_string(protocol::capability_code(c)) + "\n";
    for (auto c : outbound) out += "1|" + std::to_string(protocol::capability_code(c)) + "\n";
    return out;
  };
  const std::string sql =
      "SELECT device_id FROM trusted_devices;"
      "SELECT direction, capability FROM pairing_capability_grants ORDER BY direction, capability;";
  EXPECT_EQ(cli(inviter->dir.db(), sql), protocol::device_id_text(ids[1]) + "\n" + grants(list_b, list_a));
  EXPECT_EQ(cli(joiner->dir.db(), sql), protocol::device_id_text(ids[0]) + "\n" + grants(list_a, list_b));
}

// Right after pairing, with nothing but local discovery between them (both signed in, so the
// relay is theirs to try as well): each core publishes the other as reachable within 5 s of the
// later completion, and a clipboard post of the inviting core arrives on the joining one.
TEST_F(PairingCores, PairedCoresReachEachOtherAtOnceAndAClipboardPostCrosses) {
  const std::vector<C> list = {C::message, C::clipboard};
  auto a = script(true, list), b = script(false, list);
  a.stay = b.stay = true;
  start(a, b);
  ASSERT_TRUE(wait_for("inviter", "completed ", 60s)) << both_logs();
  ASSERT_TRUE(wait_for("joiner", "completed ", 60s)) << both_logs();
  const bool reached = wait_for("inviter", "reachable", 10s) && wait_for("joiner", "reachable", 10s);
  const bool crossed = reached && wait_for("joiner", "clipboard copied after pairing", 30s);
  request("stop");
  EXPECT_EQ(wait_status(inviter_pid), 0);
  EXPECT_EQ(wait_status(joiner_pid), 0);
  ASSERT_TRUE(reached) << both_logs();
  const auto la = log("inviter"), lb = log("joiner");
  const long long later = std::max(testing::find_line(la, "completed ")->us, testing::find_line(lb, "completed ")->us);
  long long worst = 0;
  for (const auto* side : {&la, &lb}) {
    const long long after = testing::find_line(*side, "reachable")->us - later;
    EXPECT_LT(after, 5'000'000) << both_logs();
    worst = std::max(worst, after);
  }
  std::printf("pairing: both reachable %lld ms after the later completion\n", worst / 1000);
  EXPECT_TRUE(crossed) << both_logs();
}

// The inviting core offers a file to the device it has just paired with, at once when its pairing
// completes, while their direct conversation is still being set up. With send_file among the
// grants the inviting user confirmed, the offer reaches the joining core once the conversation is
// established, and accepted there the file lands whole. Without it the inviting core refuses the
// offer with permission_denied, and nothing reaches the joining core.
TEST_F(PairingCores, AFileOfferedAtOnceAfterPairingLandsAndOneWithoutTheGrantIsRefused) {
  struct Case {
    const char* name;
    std::vector<C> inviter_grants;
    bool lands;
  };
  const Case cases[] = {
      {"send_file granted", {C::message, C::send_file}, true},
      {"send_file not granted", {C::message, C::clipboard}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      ASSERT_NO_FATAL_FAILURE(fresh());
    }
    std::string data(3 * 1048576 + 17, '\0');
    std::mt19937 random(53);
    for (auto& ch : data) ch = char(random());
    const std::string source = folder->path() + "/right-after-pairing.bin";
    testing::write_atomically(source, data);
    auto a = script(true, c.inviter_grants), b = script(false, {C::message});
    a.stay = b.stay = true;
    a.offer = source;
    b.accept_into = folder->path() + "/received";
    start(a, b);
    ASSERT_TRUE(wait_for("inviter", "completed ", 60s)) << both_logs();
    ASSERT_TRUE(wait_for("joiner", "completed ", 60s)) << both_logs();
    const bool ended = c.lands ? wait_for("joiner", "landed ", 60s) : wait_for("inviter", "error ", 30s);
    // Long enough for an offer that was let through to arrive.
    if (!c.lands) std::this_thread::sleep_for(10s);
    request("stop");
    EXPECT_EQ(wait_status(inviter_pid), 0);
    EXPECT_EQ(wait_status(joiner_pid), 0);
    ASSERT_TRUE(ended) << both_logs();
    const auto la = log("inviter"), lb = log("joiner");
    const auto* completed = testing::find_line(la, "completed ");
    const auto* offered = testing::find_line(la, "offered");
    ASSERT_TRUE(completed && offered) << both_logs();
    EXPECT_LT(offered->us - completed->us, 100'000) << both_logs();
    if (c.lands) {
      EXPECT_EQ(testing::read_all(b.accept_into + "/right-after-pairing.bin"), data);
      EXPECT_EQ(testing::find_line(la, "error "), nullptr) << both_logs();
      EXPECT_EQ(testing::find_line(lb, "error "), nullptr) << both_logs();
      std::printf("pairing: the offer made %lld ms after completion landed %lld ms after it\n",
                  (offered->us - completed->us) / 1000, (testing::find_line(lb, "landed ")->us - completed->us) / 1000);
    } else {
      EXPECT_EQ(testing::find_line(la, "error ")->text, "error permission_denied") << both_logs();
      EXPECT_EQ(testing::find_line(lb, "offer "), nullptr) << both_logs();
    }
  }
}

// nftables in the joining core's namespace drops its packets toward the invitation's port: all of
// them (the dial never connects: unreachable once its attempt's 3 s are up), or all but the
// opening SYN (the dial connects, its first frame never arrives and no answer comes back within
// the workflow's 5 s: timeout). The inviting core keeps waiting, since no joiner showed its first
// frame, until its user cancels. Neither store trusts anyone.
TEST_F(PairingCores, DroppedPacketsEndTheJoiningSideWithItsReason) {
  struct Case {
    const char* name;
    const char* match;  // nftables expression after the destination
    PairingFailureReason reason;
    long long at_least_ms;
  };
  const Case cases[] = {
      {"no connection", "", PairingFailureReason::unreachable, 2900},
      {"a silent connection", "tcp flags != syn", PairingFailureReason::timeout, 4900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      ASSERT_NO_FATAL_FAILURE(fresh());
      sh("ip netns exec " + ns.b + " nft delete table inet kvpair");
    }
    auto b = script(false, {C::message});
    b.invitation_file = "accept";
    start(script(true, {C::message}), b);
    ASSERT_TRUE(wait_for("inviter", "invite ", 60s)) << both_logs();
    const std::string token = testing::read_all(folder->path() + "/token");
    auto invite = pairing_wire::invite_from_text(token);
    ASSERT_TRUE(invite && invite->lan_endpoints.size() == 1);
    const std::string port = invite->lan_endpoints[0].substr(invite->lan_endpoints[0].rfind(':') + 1);
    const std::string nft = "ip netns exec " + ns.b + " nft ";
    ASSERT_TRUE(sh(nft + "add table inet kvpair"));
    ASSERT_TRUE(sh(nft + "'add chain inet kvpair out { type filter hook output priority 0; }'"));
    ASSERT_TRUE(sh(nft + "add rule inet kvpair out ip daddr 10.77.0.1 tcp dport " + port + " " + c.match + " drop"));
    testing::write_atomically(folder->path() + "/accept", token);

    ASSERT_TRUE(wait_for("joiner", "failed ", 60s)) << both_logs();
    EXPECT_EQ(failure("joiner"), int(c.reason)) << both_logs();
    const auto j = log("joiner");
    const auto* accepted = testing::find_line(j, "accept");
    const auto* failed = testing::find_line(j, "failed ");
    ASSERT_TRUE(accepted && failed);
    EXPECT_GE((failed->us - accepted->us) / 1000, c.at_least_ms);
    // The inviting side is still waiting for a joiner.
    EXPECT_EQ(failure("inviter"), -1) << both_logs();
    EXPECT_EQ(testing::find_line(log("inviter"), "state "), nullptr) << both_logs();
    request("cancel-inviter");
    const int invited = wait_status(inviter_pid), joined = wait_status(joiner_pid);
    EXPECT_TRUE(WIFEXITED(invited) && WEXITSTATUS(invited) == 0) << both_logs();
    EXPECT_TRUE(WIFEXITED(joined) && WEXITSTATUS(joined) == 0) << both_logs();
    EXPECT_EQ(failure("inviter"), int(PairingFailureReason::cancelled)) << both_logs();
    EXPECT_EQ(counts(inviter->dir.db()), "0|0\n");
    EXPECT_EQ(counts(joiner->dir.db()), "0|0\n");
  }
}

// The joining core dies by SIGKILL while its words show (before its user decided) or once its
// user confirmed and it is committing (waiting for the other side's confirmation). The inviting
// side's user confirms after that: its exchange finds the connection gone and ends with
// authentication_failed. Each store holds no device, and no grant without its device.
TEST_F(PairingCores, AJoiningCoreKilledMidwayFailsTheOtherSide) {
  struct Case {
    const char* name;
    KillAt kill;
    const char* last_line;  // of the killed side's log
  };
  const Case cases[] = {
      {"while the words show", KillAt::words, "words "},
      {"while committing", KillAt::committing, "state " /* committing */},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      ASSERT_NO_FATAL_FAILURE(fresh());
    }
    auto a = script(true, {C::message});
    a.decide_at_once = false;
    auto b = script(false, {C::message});
    b.kill = c.kill;
    start(a, b);
    const int joined = wait_status(joiner_pid);
    EXPECT_TRUE(WIFSIGNALED(joined) && WTERMSIG(joined) == SIGKILL) << both_logs();
    const auto j = log("joiner");
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.back().text.rfind(c.last_line, 0), 0u) << both_logs();
    if (c.kill == KillAt::committing) {
      EXPECT_EQ(j.back().text, "state " + std::to_string(int(core::PairingState::committing)));
    }

    ASSERT_TRUE(wait_for("inviter", "words ", 30s)) << both_logs();
    request("decide-inviter");
    const int invited = wait_status(inviter_pid);
    EXPECT_TRUE(WIFEXITED(invited) && WEXITSTATUS(invited) == 0) << both_logs();
    EXPECT_EQ(failure("inviter"), int(PairingFailureReason::authentication_failed)) << both_logs();
    EXPECT_EQ(testing::find_line(log("inviter"), "completed "), nullptr);
    EXPECT_EQ(counts(inviter->dir.db()), "0|0\n");
    EXPECT_EQ(counts(joiner->dir.db()), "0|0\n");
  }
}

}  // namespace
}  // namespace korvane::kernel
