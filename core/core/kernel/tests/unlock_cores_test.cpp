// The unlock service between two cores on their real components, started as korvaned starts
// them and seeded as paired: the first core is the phone (Node's crypto is its client: a P-256 key,
// DER signatures), the second the desktop. The phone enrols while the desktop's session is
// unlocked, the session locks, the phone asks, signs the challenge and the desktop's host unlocks.
//
// With a recording unlock host on an in-process desktop: three bad signatures pause the key, a
// session change voids a challenge, keys that are not the canonical encoding are refused at
// enrolment and a stored one fails the desktop's load, and hostile approvals store nothing but
// their failure count. With the desktop as a process of its own in another network namespace,
// whose unlock host is the daemon's logind host on python-dbusmock's logind and NetworkManager:
// the phone on the desktop's own subnet unlocks (and the time from request to unlocked is
// reported), the phone behind a router is not nearby, and a desktop killed in the middle of a
// challenge leaves none behind. Runs only inside a network namespace of its own, with a private
// system bus.
#include "core_process.hpp"
#include "live_cores.hpp"
#include "pairing_seed.hpp"
#include "../../services/unlock/tests/node_signer.hpp"

#include "logind.hpp"

#include <korvane/core/hosts.hpp>
#include <korvane/kernel/kernel.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/statements.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>

namespace korvane::kernel {
namespace {

using namespace std::chrono_literals;
namespace ev = core::events;
using Clock = std::chrono::steady_clock;
using core::CoreErrorCode;
using protocol::UnlockOutcome;
using testing::cli;
using testing::in_own_namespace;
using unlock::testing::NodeSigner;

// The desktop session as the screen locker holds it: unlocked only when asked for exactly the
// state it is in; every route check and advertisement recorded.
class UnlockHost final : public hosts::UnlockHost {
 public:
  UnlockHost() : state(async::watch::channel(hosts::UnlockHostState{"c1", 0, false})) {}
  std::string debug_text() const override { return "test session"; }
  async::watch::Receiver<hosts::UnlockHostState> watch_state() override { return state.second; }
  asio::awaitable<bool> check_route(std::string address) override {
    std::lock_guard lock(mutex);
    routes.push_back(address);
    co_return true;
  }
  asio::awaitable<bool> unlock_session(hosts::UnlockHostState expected) override {
    auto now = *state.second.borrow();
    {
      std::lock_guard lock(mutex);
      unlocks.push_back(expected);
    }
    if (!(now == expected) || now.locked != true) co_return false;
    set(false);
    co_return true;
  }
  asio::awaitable<bool> advertise_nearby(std::array<uint8_t, 8> identifier, uint32_t seconds) override {
    std::lock_guard lock(mutex);
    adverts.emplace_back(identifier, seconds);
    co_return true;
  }
  // A new state of the session: the generation moves on every change.
  void set(std::optional<bool> locked) {
    auto now = *state.second.borrow();
    now.locked = locked;
    ++now.generation;
    state.first.send(now);
  }

  decltype(async::watch::channel(hosts::UnlockHostState{})) state;
  std::mutex mutex;
  std::vector<std::string> routes;
  std::vector<hosts::UnlockHostState> unlocks;
  std::vector<std::pair<std::array<uint8_t, 8>, uint32_t>> adverts;
};

struct Core : testing::LoggingCore {
  // The last published view of the one peer, if any.
  std::optional<core::UnlockPeerView> peer_view() const {
    auto changed = all<ev::UnlockChanged>();
    if (changed.empty() || changed.back().view.peers.size() != 1) return std::nullopt;
    return changed.back().view.peers[0];
  }
};

// Both stores understand unlock (21); the desktop granted the phone unlock, and counts it a round
// peer so that it advertises the nearby tag.
void grant_unlock(const std::string& phone_db, const std::string& desktop_db) {
  for (const auto* db : {&phone_db, &desktop_db})
    ASSERT_EQ(cli(*db, "UPDATE trusted_devices SET understood_capabilities = 2097152;"), "");
  ASSERT_EQ(cli(phone_db, "INSERT INTO pairing_capability_grants SELECT device_id, 0, 21 FROM trusted_devices;"), "");
  ASSERT_EQ(cli(desktop_db,
                "INSERT INTO pairing_capability_grants SELECT device_id, 1, 21 FROM trusted_devices;"
                "INSERT INTO records SELECT 'network/round-peer/v1/' || device_id, x'01' FROM trusted_devices;"),
            "");
}

// The phone core in this process and what it does as the user's signer; where the desktop runs
// is the derived fixture's business.
class UnlockPhone : public ::testing::Test {
 protected:
  // Runs the cores until `done` holds or `limit` has passed.
  virtual bool run(std::chrono::seconds limit, std::function<bool()> done) = 0;
  // Locks the desktop's session as its screen locker would.
  virtual void lock_session() = 0;
  virtual std::string desktop_db() = 0;

  // Enrols Node's key at the desktop and waits until the phone shows it enrolled and unlocked.
  void enrol() {
    const base::Bytes proof = signer.sign(key, unlock::enrol_signing_payload(ids[1], ids[0], key.spki));
    phone.send(core::cmd::EnrolUnlock{ids[1], key.spki, proof});
    ASSERT_TRUE(run(std::chrono::seconds(30), [&] {
      auto v = phone.peer_view();
      return v && v->enrolled && v->locked == false;
    })) << phone.errors();
    EXPECT_EQ(cli(desktop_db(), "SELECT role, length(public_key), failures FROM unlock_keys;"), "1|91|0\n");
    EXPECT_EQ(cli(phone.dir.db(), "SELECT role, lower(hex(public_key)) FROM unlock_keys;"),
              "0|" + base::hex_encode(key.spki) + "\n");
  }
  // Locks the desktop's session and waits until the phone shows it locked.
  void lock() {
    lock_session();
    ASSERT_TRUE(run(std::chrono::seconds(30), [&] {
      auto v = phone.peer_view();
      return v && v->locked == true;
    })) << phone.errors();
  }
  // Asks to unlock and waits for the challenge's sign request.
  std::optional<ev::UnlockSignRequested> challenged() {
    const size_t before = phone.all<ev::UnlockSignRequested>().size();
    phone.send(core::cmd::RequestUnlock{ids[1]});
    if (!run(std::chrono::seconds(30), [&] { return phone.all<ev::UnlockSignRequested>().size() > before; }))
      return std::nullopt;
    return phone.all<ev::UnlockSignRequested>().back();
  }
  // The first outcome the phone shows in a view published after its first `from` views.
  std::optional<protocol::UnlockOutcome> outcome_since(size_t from, std::chrono::seconds limit) {
    std::optional<protocol::UnlockOutcome> outcome;
    (void)run(limit, [&] {
      auto changed = phone.all<ev::UnlockChanged>();
      for (size_t i = from; i < changed.size() && !outcome; ++i)
        if (changed[i].view.peers.size() == 1) outcome = changed[i].view.peers[0].outcome;
      return outcome.has_value();
    });
    return outcome;
  }
  // Approves with the signature and waits for the outcome the phone shows (a later lock report
  // clears it).
  std::optional<protocol::UnlockOutcome> approve(const ev::UnlockSignRequested& r, base::Bytes signature) {
    const size_t before = phone.all<ev::UnlockChanged>().size();
    phone.send(core::cmd::ApproveUnlock{ids[1], r.nonce, signature});
    return outcome_since(before, std::chrono::seconds(30));
  }

  Core phone;
  protocol::DeviceId ids[2];
  NodeSigner signer;
  NodeSigner::Key key;
};

// The desktop in this process too, with the recording host.
class UnlockCores : public UnlockPhone {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
    grant_unlock(phone.dir.db(), desktop.dir.db());
    for (auto* c : {&phone, &desktop}) {
      c->start();
      c->send(core::cmd::Initialize{});
    }
    core::install_unlock_host(*desktop.handle, host);
    ASSERT_TRUE(testing::until_established(phone, desktop, std::chrono::seconds(60), 50));
    key = signer.key();
    ASSERT_EQ(key.spki.size(), 91u);
  }
  void TearDown() override {
    if (!phone.handle) return;
    testing::shut_down_both(phone, desktop);
  }
  bool run(std::chrono::seconds limit, std::function<bool()> done) override {
    return testing::run_both(phone, desktop, limit, done, std::chrono::milliseconds(5));
  }
  void lock_session() override { host->set(true); }
  std::string desktop_db() override { return desktop.dir.db(); }

  Core desktop;
  std::shared_ptr<UnlockHost> host = std::make_shared<UnlockHost>();
};

TEST_F(UnlockCores, EnrolLockRequestApproveUnlocks) {
  enrol();
  lock();
  auto request = challenged();
  ASSERT_TRUE(request) << phone.errors() << desktop.errors();
  EXPECT_EQ(request->peer_device_id, ids[1]);
  // The tag the desktop advertised for 60 s is the one the phone shows, and Node's SHA-256 over
  // the label, a zero byte and the nonce.
  {
    std::lock_guard guard(host->mutex);
    ASSERT_EQ(host->adverts.size(), 1u);
    EXPECT_EQ(host->adverts[0].second, 60u);
    ASSERT_TRUE(request->nearby_tag);
    EXPECT_EQ(*request->nearby_tag, host->adverts[0].first);
    ASSERT_EQ(host->routes.size(), 1u);
  }
  const std::string label = base::hex_encode(base::ByteView(
      reinterpret_cast<const uint8_t*>("korvane/unlock/nearby/v1"), 24));
  const std::string digest = signer.node("sha256 " + label + "00" + base::hex_encode(request->nonce));
  EXPECT_EQ(base::hex_encode(*request->nearby_tag), digest.substr(0, 16));

  const size_t changes_before = phone.all<ev::UnlockChanged>().size();
  EXPECT_EQ(approve(*request, signer.sign(key, request->statement)), protocol::UnlockOutcome::unlocked)
      << phone.errors() << desktop.errors();
  EXPECT_GT(phone.all<ev::UnlockChanged>().size(), changes_before);
  {
    std::lock_guard guard(host->mutex);
    ASSERT_EQ(host->unlocks.size(), 1u);
    EXPECT_EQ(host->unlocks[0].locked, true);
  }
  EXPECT_EQ(host->state.second.borrow()->locked, false);
  EXPECT_EQ(phone.errors(), "");
  EXPECT_EQ(desktop.errors(), "");
}

TEST_F(UnlockCores, BadSignaturesPauseAndASessionChangeExpires) {
  enrol();
  lock();
  // A session change between challenge and approval: the desktop ends the challenge as expired.
  auto request = challenged();
  ASSERT_TRUE(request) << phone.errors() << desktop.errors();
  host->set(true);
  ASSERT_TRUE(run(std::chrono::seconds(30), [&] {
    for (const auto& c : phone.all<ev::UnlockChanged>())
      if (c.view.peers.size() == 1 && c.view.peers[0].outcome == protocol::UnlockOutcome::expired) return true;
    return false;
  })) << phone.errors() << desktop.errors();

  // Three wrong signatures in a row: bad_signature twice, then paused, with the count stored.
  const protocol::UnlockOutcome want[] = {protocol::UnlockOutcome::bad_signature,
                                          protocol::UnlockOutcome::bad_signature, protocol::UnlockOutcome::paused};
  for (auto outcome : want) {
    auto again = challenged();
    ASSERT_TRUE(again) << phone.errors() << desktop.errors();
    EXPECT_EQ(approve(*again, signer.sign(key, base::Bytes{1, 2, 3})), outcome);
  }
  EXPECT_EQ(cli(desktop.dir.db(), "SELECT failures, paused_until_ms > 0 FROM unlock_keys;"), "3|1\n");
  std::lock_guard guard(host->mutex);
  EXPECT_TRUE(host->unlocks.empty());
}

// SQL on a running core's store: waits for the core's own writes to end.
std::string edit(const std::string& db, const std::string& sql) { return cli(db, ".timeout 5000\n" + sql); }

TEST_F(UnlockCores, KeysNotInTheCanonicalEncodingAreRefusedAndAStoredOneFailsTheLoad) {
  const auto keys = unlock::testing::non_canonical_keys();
  ASSERT_FALSE(keys.table.empty());
  const std::string phone_before = cli(phone.dir.db(), "SELECT * FROM unlock_keys;");
  // The phone refuses each one at enrolment, though the proof is a good signature over the
  // statement that names it; nothing is stored or sent.
  for (const auto& [name, spki] : keys.table) {
    const size_t errors = phone.all<ev::Error>().size();
    const base::Bytes proof = signer.sign(key, unlock::enrol_signing_payload(ids[1], ids[0], spki));
    phone.send(core::cmd::EnrolUnlock{ids[1], spki, proof});
    ASSERT_TRUE(run(10s, [&] { return phone.all<ev::Error>().size() > errors; })) << name;
    EXPECT_EQ(phone.all<ev::Error>().back().code, CoreErrorCode::permission_denied) << name;
  }
  EXPECT_EQ(cli(phone.dir.db(), "SELECT * FROM unlock_keys;"), phone_before);
  EXPECT_EQ(cli(desktop.dir.db(), "SELECT count(*) FROM unlock_keys;"), "0\n");
  EXPECT_TRUE(desktop.all<ev::UnlockKeyForgotten>().empty());

  // The table holds 91-byte keys only; one of those encodings stored fails the desktop's whole
  // load (internal), and its commands are refused until the row is gone.
  const std::string peer = protocol::device_id_text(ids[0]);
  size_t stored = 0;
  for (const auto& [name, spki] : keys.table) {
    if (spki.size() != 91) continue;
    ++stored;
    const size_t errors = desktop.all<ev::Error>().size();
    ASSERT_EQ(edit(desktop.dir.db(), "INSERT INTO unlock_keys VALUES ('" + peer + "', 1, x'" + base::hex_encode(spki) +
                                         "', 1, 0, 0);"),
              "")
        << name;
    // The keys are read again before each message.
    desktop.send(core::cmd::GetUnlock{});
    // The failed load (internal), then the refused command (feature_unavailable); the service's
    // ticks fail the same load each second, so more of the former may come between and after.
    ASSERT_TRUE(run(10s, [&] {
      auto e = desktop.all<ev::Error>();
      if (e.size() < errors + 2 || e[errors].code != CoreErrorCode::internal) return false;
      return std::any_of(e.begin() + std::ptrdiff_t(errors) + 1, e.end(),
                         [](const ev::Error& x) { return x.code == CoreErrorCode::feature_unavailable; });
    })) << name << " " << desktop.errors();
    ASSERT_EQ(edit(desktop.dir.db(), "DELETE FROM unlock_keys;"), "") << name;
    // Loaded again: get_unlock answers with the view.
    bool shown = false;
    for (int i = 0; i < 10 && !shown; ++i) {
      const size_t views = desktop.all<ev::UnlockChanged>().size();
      desktop.send(core::cmd::GetUnlock{});
      shown = run(2s, [&] { return desktop.all<ev::UnlockChanged>().size() > views; });
    }
    ASSERT_TRUE(shown) << name;
  }
  EXPECT_GE(stored, 5u);
  // The good key enrols as before.
  enrol();
}

TEST_F(UnlockCores, HostileApprovalsStoreOnlyTheirFailureCount) {
  enrol();
  lock();
  auto request = challenged();
  ASSERT_TRUE(request) << phone.errors() << desktop.errors();
  // What an unlock attempt may touch in a store: the keys, the devices and their grants (the
  // conversation's counters move with every message sealed, lock reports included).
  auto dump = [](const std::string& db) {
    std::string out;
    for (const auto& t : {"unlock_keys", "trusted_devices", "pairing_capability_grants"})
      out += cli(db, std::string(".dump ") + t);
    return out;
  };
  const std::string key_row = "SELECT device_id, role, hex(public_key), enrolled_at_ms, paused_until_ms FROM unlock_keys;";
  const std::string desktop_key = cli(desktop.dir.db(), key_row);
  const std::string desktop_before = dump(desktop.dir.db()), phone_before = dump(phone.dir.db());

  // A signature that is not DER at all counts one failure, and nothing else changes.
  EXPECT_EQ(approve(*request, base::Bytes(70, 0x30)), UnlockOutcome::bad_signature);
  EXPECT_EQ(cli(desktop.dir.db(), "SELECT failures FROM unlock_keys;"), "1\n");
  EXPECT_EQ(cli(desktop.dir.db(), key_row), desktop_key);
  const std::string desktop_after = dump(desktop.dir.db());
  EXPECT_NE(desktop_after, desktop_before);
  EXPECT_EQ(dump(phone.dir.db()), phone_before);

  // The same nonce approved again (now with the good signature) is not sent: the challenge was
  // used up, so neither store changes and the host is never asked.
  const size_t views = phone.all<ev::UnlockChanged>().size();
  phone.send(core::cmd::ApproveUnlock{ids[1], request->nonce, signer.sign(key, request->statement)});
  EXPECT_FALSE(outcome_since(views, 3s));
  EXPECT_EQ(dump(desktop.dir.db()), desktop_after);
  EXPECT_EQ(dump(phone.dir.db()), phone_before);
  std::lock_guard guard(host->mutex);
  EXPECT_TRUE(host->unlocks.empty());
}

bool sh(const std::string& command) { return bt_test::shell(command + " >/dev/null 2>&1").second == 0; }

// The desktop as a process of its own (the exchange_core program with the daemon's logind host)
// in a network namespace of its own, on python-dbusmock's logind and NetworkManager, whose
// Ethernet device dk0 is the desktop's end of its link. The test is the screen locker: the
// session's Lock and Unlock set LockedHint at once.
class UnlockOnLogind : public UnlockPhone {
 protected:
  // Named after this process: the names of `ip netns` are seen by every test on the machine.
  const std::string desk = "kvu-desk-" + std::to_string(getpid());
  const std::string router = "kvu-router-" + std::to_string(getpid());
  static bool ip_in(const std::string& ns, const std::string& command) { return sh("ip -n " + ns + " " + command); }

  void SetUp() override {
    if (!in_own_namespace() || !std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a network namespace of its own and a private system bus";
    logind.emplace();
    ASSERT_TRUE(logind->mock.ready());
    logind->lock_on_request();
    nm.emplace();
    ASSERT_TRUE(nm->mock.ready());
    nm->add_ethernet("dk0");
    ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop_dir.path(), ids), "");
    grant_unlock(phone.dir.db(), desktop_dir.db());
    key = signer.key();
    ASSERT_EQ(key.spki.size(), 91u);
  }
  void TearDown() override {
    if (phone.handle) {
      phone.send(core::cmd::Shutdown{});
      desktop.send("shutdown");
      (void)run(30s, [&] { return !phone.all<ev::Stopped>().empty() && desktop.seen("stopped"); });
    }
    desktop.kill();
    for (const auto* ns : {&desk, &router}) sh("ip netns del " + *ns);
  }

  // The phone's link kvu-p goes to the desktop's dk0 on one subnet, or to a router namespace
  // that forwards between the phone's side and the desktop's. Behind the router both ends'
  // addresses still lie in the wide 10.79.0.0/16 they claim, so each transport counts the other
  // as on its local network and carries unlock messages; the narrower routes send the traffic
  // through the router, which only the route the desktop's kernel picks for the phone shows.
  // Then both cores start, and run until their direct conversation is established.
  void bring_up(bool routed) {
    ASSERT_TRUE(sh("ip netns add " + desk) && ip_in(desk, "link set lo up"));
    if (!routed) {
      ASSERT_TRUE(sh("ip link add kvu-p type veth peer name dk0 netns " + desk) &&
                  sh("ip addr add 10.78.0.1/24 dev kvu-p") && sh("ip link set kvu-p up") &&
                  ip_in(desk, "addr add 10.78.0.2/24 dev dk0") && ip_in(desk, "link set dk0 up"));
      desktop_ip = "10.78.0.2";
    } else {
      ASSERT_TRUE(sh("ip netns add " + router) && ip_in(router, "link set lo up") &&
                  sh("ip link add kvu-p type veth peer name r0 netns " + router) &&
                  sh("ip addr add 10.79.1.2/16 dev kvu-p") && sh("ip link set kvu-p up") &&
                  sh("ip route add 10.79.2.0/24 via 10.79.1.1") &&
                  ip_in(router, "link add r1 type veth peer name dk0 netns " + desk) &&
                  ip_in(router, "addr add 10.79.1.1/24 dev r0") &&
                  ip_in(router, "addr add 10.79.2.1/24 dev r1") && ip_in(router, "link set r0 up") &&
                  ip_in(router, "link set r1 up") &&
                  sh("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1") &&
                  ip_in(desk, "addr add 10.79.2.2/16 dev dk0") && ip_in(desk, "link set dk0 up") &&
                  ip_in(desk, "route add 10.79.1.0/24 via 10.79.2.1"));
      desktop_ip = "10.79.2.2";
    }
    phone.start();
    phone.send(core::cmd::Initialize{});
    desktop.start();
    int polls = 0;
    auto established = [](const std::string& db) {
      return cli(db, "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;") == "1\n";
    };
    ASSERT_TRUE(run(90s, [&] {
      return desktop.seen("unlock-host") && ++polls % 200 == 0 && established(phone.dir.db()) &&
             established(desktop_dir.db());
    })) << desktop.text();
  }

  bool run(std::chrono::seconds limit, std::function<bool()> done) override {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      phone.io.run_for(1ms);
      phone.drain([this](const core::CoreEvent& e) { phone.note(e); });
      desktop.pump(0ms);
      if (Clock::now() >= next_dial_) {
        dial();
        next_dial_ = Clock::now() + 2s;
      }
      if (done()) return true;
    }
    return false;
  }
  void lock_session() override {
    EXPECT_EQ(logind_test::gdbus(logind_test::kBus, logind_test::kSession, "org.freedesktop.login1.Session.Lock", ""), 0);
  }
  std::string desktop_db() override { return desktop_dir.db(); }

  // Asks the phone's transport to connect to where the desktop listens (local discovery does
  // not cross the router); a phone already connected keeps its connection.
  void dial() {
    auto runtime = phone.reach ? phone.reach->transport() : nullptr;
    if (!runtime || desktop_ip.empty()) return;
    auto a = p2p::Multiaddr::parse("/ip4/" + desktop_ip + "/udp/" + std::to_string(listen_port) + "/quic-v1");
    if (!a) return;
    asio::co_spawn(
        phone.io,
        [runtime, peer = ids[1], hint = *a]() -> asio::awaitable<void> {
          (void)co_await runtime->handle.ensure_connected(peer, hint);
        },
        asio::detached);
  }
  // The ids of the phone transport's connections to the desktop.
  std::vector<uint64_t> connections() {
    auto runtime = phone.reach ? phone.reach->transport() : nullptr;
    if (!runtime) return {};
    auto out = std::make_shared<std::optional<std::vector<uint64_t>>>();
    asio::co_spawn(
        phone.io,
        [runtime, peer = ids[1], out]() -> asio::awaitable<void> {
          auto listed = co_await runtime->handle.connected_devices();
          std::vector<uint64_t> found;
          if (listed)
            for (const auto& c : *listed)
              if (c.device == peer) found.push_back(c.connection_id);
          *out = std::move(found);
        },
        asio::detached);
    (void)run(10s, [&] { return out->has_value(); });
    return out->value_or(std::vector<uint64_t>{});
  }
  size_t unlocks() const { return logind->count(" Unlock\n"); }

  storage::testing::TempDir desktop_dir;
  testing::CoreProcess desktop{desktop_dir.path(), {"--logind"}, desk};
  std::optional<logind_test::Logind> logind;
  std::optional<logind_test::NetworkManager> nm;
  std::string desktop_ip;
  Clock::time_point next_dial_{};
};

TEST_F(UnlockOnLogind, PhoneOnTheDesktopsSubnetUnlocksTheSession) {
  bring_up(false);
  enrol();
  // Rounds of lock, request, sign and approve; the time from request to unlocked leaves out
  // Node's signing (a process started per signature).
  constexpr int kRounds = 20;
  std::vector<double> took;
  for (int i = 0; i < kRounds; ++i) {
    lock();
    const auto asked = Clock::now();
    auto request = challenged();
    ASSERT_TRUE(request) << i << " " << phone.errors() << desktop.text();
    const auto challenged_at = Clock::now();
    const base::Bytes signature = signer.sign(key, request->statement);
    const auto signed_at = Clock::now();
    ASSERT_EQ(approve(*request, signature), UnlockOutcome::unlocked) << i << " " << phone.errors();
    const auto unlocked_at = Clock::now();
    took.push_back(std::chrono::duration<double, std::milli>((challenged_at - asked) + (unlocked_at - signed_at)).count());
  }
  EXPECT_EQ(unlocks(), size_t(kRounds));
  EXPECT_EQ(logind->count(" Lock\n"), size_t(kRounds));
  EXPECT_EQ(cli(desktop_dir.db(), "SELECT failures, paused_until_ms FROM unlock_keys;"), "0|0\n");
  std::sort(took.begin(), took.end());
  const double p50 = took[took.size() / 2];
  const double p99 = took[std::min(took.size() - 1, (took.size() * 99 + 99) / 100 - 1)];
  std::printf("unlock request-to-unlocked over a veth link, logind on dbusmock: p50 %.1f ms, p99 %.1f ms (%d rounds)\n",
              p50, p99, kRounds);
  EXPECT_EQ(phone.errors(), "");
  EXPECT_TRUE(desktop.errors().empty()) << desktop.text();
}

TEST_F(UnlockOnLogind, PhoneBehindARouterIsNotNearby) {
  bring_up(true);
  enrol();
  lock();
  const size_t views = phone.all<ev::UnlockChanged>().size();
  phone.send(core::cmd::RequestUnlock{ids[1]});
  EXPECT_EQ(outcome_since(views, 30s), UnlockOutcome::not_nearby) << phone.errors();
  EXPECT_TRUE(phone.all<ev::UnlockSignRequested>().empty());
  EXPECT_EQ(unlocks(), 0u);
}

TEST_F(UnlockOnLogind, DesktopKilledMidChallengeKeepsNoChallenge) {
  bring_up(false);
  enrol();
  lock();
  auto request = challenged();
  ASSERT_TRUE(request) << phone.errors() << desktop.text();
  const auto before = connections();
  ASSERT_FALSE(before.empty());
  desktop.kill();
  // The phone learns at once what its connection's idle timeout would tell it later.
  testing::drop_connection(phone, ids[1]);
  desktop.start();
  bool back = false;
  for (int i = 0; i < 30 && !back; ++i) {
    (void)run(1s, [] { return false; });
    const auto now = connections();
    back = desktop.count("unlock-host") == 2 &&
           std::any_of(now.begin(), now.end(), [&](uint64_t c) { return std::find(before.begin(), before.end(), c) == before.end(); });
  }
  ASSERT_TRUE(back) << desktop.text();
  // The approval reaches a desktop that holds no challenge: expired, nothing counted, no Unlock.
  EXPECT_EQ(approve(*request, signer.sign(key, request->statement)), UnlockOutcome::expired) << phone.errors();
  EXPECT_EQ(unlocks(), 0u);
  EXPECT_EQ(cli(desktop_dir.db(), "SELECT failures, paused_until_ms FROM unlock_keys;"), "0|0\n");
  // A new request is challenged and unlocks.
  auto again = challenged();
  ASSERT_TRUE(again) << phone.errors() << desktop.text();
  EXPECT_NE(again->nonce, request->nonce);
  EXPECT_EQ(approve(*again, signer.sign(key, again->statement)), UnlockOutcome::unlocked) << phone.errors();
  EXPECT_EQ(unlocks(), 1u);
}

}  // namespace
}  // namespace korvane::kernel
