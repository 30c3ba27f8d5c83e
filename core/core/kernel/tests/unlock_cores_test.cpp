// The unlock service between two cores on their real components, started as korvaned starts
// them and seeded as paired: the first core is the phone (Node's crypto is its client: a P-256 key,
// DER signatures), the second the desktop with a recording unlock host. The phone enrols while the
// desktop's session is unlocked, the session locks, the phone asks, signs the challenge and the
// desktop's host unlocks; then three bad signatures pause the key and a session change voids a
// challenge. Runs only inside a network namespace of its own.
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"
#include "../../services/unlock/tests/node_signer.hpp"

#include <korvane/core/hosts.hpp>
#include <korvane/protocol/statements.hpp>

#include <mutex>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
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

template <class Pred>
bool run_both(Core& a, Core& b, std::chrono::seconds limit, Pred done) {
  return testing::run_both(a, b, limit, done, std::chrono::milliseconds(5));
}

class UnlockCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
    // Both understand unlock (21); the desktop granted the phone unlock, and counts it a round peer
    // so that it advertises the nearby tag.
    for (auto* c : {&phone, &desktop})
      ASSERT_EQ(cli(c->dir.db(), "UPDATE trusted_devices SET understood_capabilities = 2097152;"), "");
    ASSERT_EQ(cli(phone.dir.db(), "INSERT INTO pairing_capability_grants SELECT device_id, 0, 21 FROM trusted_devices;"), "");
    ASSERT_EQ(cli(desktop.dir.db(),
                  "INSERT INTO pairing_capability_grants SELECT device_id, 1, 21 FROM trusted_devices;"
                  "INSERT INTO records SELECT 'network/round-peer/v1/' || device_id, x'01' FROM trusted_devices;"),
              "");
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

  // Enrols Node's key at the desktop and waits until the phone shows it enrolled and unlocked.
  void enrol() {
    const base::Bytes proof = signer.sign(key, unlock::enrol_signing_payload(ids[1], ids[0], key.spki));
    phone.send(core::cmd::EnrolUnlock{ids[1], key.spki, proof});
    ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
      auto v = phone.peer_view();
      return v && v->enrolled && v->locked == false;
    })) << phone.errors() << desktop.errors();
    EXPECT_EQ(cli(desktop.dir.db(), "SELECT role, length(public_key), failures FROM unlock_keys;"), "1|91|0\n");
    EXPECT_EQ(cli(phone.dir.db(), "SELECT role, lower(hex(public_key)) FROM unlock_keys;"),
              "0|" + base::hex_encode(key.spki) + "\n");
  }
  // Locks the desktop's session and waits until the phone shows it locked.
  void lock() {
    host->set(true);
    ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
      auto v = phone.peer_view();
      return v && v->locked == true;
    })) << phone.errors() << desktop.errors();
  }
  // Asks to unlock and waits for the challenge's sign request.
  std::optional<ev::UnlockSignRequested> challenged() {
    const size_t before = phone.all<ev::UnlockSignRequested>().size();
    phone.send(core::cmd::RequestUnlock{ids[1]});
    if (!run_both(phone, desktop, std::chrono::seconds(30),
                  [&] { return phone.all<ev::UnlockSignRequested>().size() > before; }))
      return std::nullopt;
    return phone.all<ev::UnlockSignRequested>().back();
  }
  // Approves with the signature and waits for the outcome the phone shows.
  std::optional<protocol::UnlockOutcome> approve(const ev::UnlockSignRequested& r, base::Bytes signature) {
    const size_t before = phone.all<ev::UnlockChanged>().size();
    phone.send(core::cmd::ApproveUnlock{ids[1], r.nonce, signature});
    // The first view since the approval that shows an outcome (a later lock report clears it).
    std::optional<protocol::UnlockOutcome> outcome;
    (void)run_both(phone, desktop, std::chrono::seconds(30), [&] {
      auto changed = phone.all<ev::UnlockChanged>();
      for (size_t i = before; i < changed.size() && !outcome; ++i)
        if (changed[i].view.peers.size() == 1) outcome = changed[i].view.peers[0].outcome;
      return outcome.has_value();
    });
    return outcome;
  }

  Core phone, desktop;
  protocol::DeviceId ids[2];
  std::shared_ptr<UnlockHost> host = std::make_shared<UnlockHost>();
  NodeSigner signer;
  NodeSigner::Key key;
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
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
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

}  // namespace
}  // namespace korvane::kernel
