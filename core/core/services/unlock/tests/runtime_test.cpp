// The unlock run loop on the stores and messaging workers of two devices with a direct
// conversation: the phone (signer) and the desktop (verifier) each run the service on their real
// store; what one side's worker seals is opened by the other's worker and handed to its service,
// as the transport and the kernel would. Node's crypto is the phone's client (P-256 key, DER
// signatures), the desktop's unlock host records what it is asked, and both sides run on an
// injected monotonic clock.
#include "../../../../mls/tests/harness.hpp"
#include "node_signer.hpp"

#include <korvane/mls/session_control.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/statements.hpp>
#include <korvane/unlock/store_link.hpp>

#include <deque>

namespace korvane::unlock {
namespace {

using namespace std::chrono_literals;
using mls_testing::wall_ms;
using testing::hex;
using testing::NodeSigner;
namespace sc = mls_service::session_control;

constexpr uint8_t kUnlockCode = 21;

// The assertions of a coroutine body: a failure ends it.
#define CO_ASSERT_TRUE(c)                       \
  do {                                          \
    if (!(c)) {                                 \
      ADD_FAILURE() << "expected true: " << #c; \
      co_return;                                \
    }                                           \
  } while (0)
#define CO_ASSERT_EQ(a, b)     \
  do {                         \
    EXPECT_EQ(a, b);           \
    if (!((a) == (b))) co_return; \
  } while (0)

class TestPorts final : public StorePorts {
 public:
  TestPorts(mls_testing::Peer& p, asio::any_io_executor io)
      : StorePorts([this]() -> std::optional<Link> {
          if (!initialized) return std::nullopt;
          Link link{components, {}, {}, {}};
          link.send_local = [this](const DeviceId&, const base::Bytes& envelope,
                                   uint64_t) -> asio::awaitable<std::optional<bool>> {
            if (!deliver) co_return false;
            queued.push_back(envelope);
            co_return true;
          };
          link.connected = [this]() -> asio::awaitable<std::optional<std::vector<SourceConnection>>> {
            co_return connections;
          };
          link.round_peers = [this]() -> asio::awaitable<std::vector<DeviceId>> { co_return round; };
          return link;
        }) {
    components.owner = std::shared_ptr<const storage::StorageOwner>(&*p.owner, [](const storage::StorageOwner*) {});
    components.worker = std::shared_ptr<const mls_service::Handle>(&p.worker->handle, [](const mls_service::Handle*) {});
    components.self = p.id;
    components.io = io;
    components.ensure_connected = [this](const DeviceId&) -> asio::awaitable<void> {
      ++connects;
      co_return;
    };
  }

  transfer::Components components;
  bool initialized = true;
  bool deliver = true;
  std::vector<base::Bytes> queued;
  std::vector<SourceConnection> connections;
  std::vector<DeviceId> round;
  int connects = 0;
  Clock::time_point mono = Clock::time_point(1h);

  // The recording host.
  bool installed = true;
  HostState host{"1", 0, false};
  std::vector<HostState> unlocks;
  std::vector<std::array<uint8_t, 8>> adverts;
  std::vector<std::string> routes;
  int last_key_hooks = 0;

  std::vector<UnlockView> views;
  std::vector<DeviceId> forgotten;
  std::vector<SignRequest> sign_requests;
  std::vector<ServiceError> errors;

  Clock::time_point now() override { return mono; }
  uint64_t wall_ms() override { return uint64_t(mls_testing::wall_ms()); }
  bool host_installed() override { return installed; }
  HostState host_state() override { return installed ? host : HostState{}; }
  asio::awaitable<bool> check_route(SourceConnection source) override {
    routes.push_back(std::to_string(source.ip[0]) + "." + std::to_string(source.ip[3]));
    co_return source.ip[0] == 192;
  }
  asio::awaitable<bool> unlock_session(HostState expected) override {
    unlocks.push_back(expected);
    if (!(expected == host)) co_return false;
    host.locked = false;
    ++host.generation;
    co_return true;
  }
  asio::awaitable<bool> advertise_nearby(std::array<uint8_t, 8> tag, uint32_t) override {
    adverts.push_back(tag);
    co_return true;
  }
  asio::awaitable<bool> last_key_removed() override {
    ++last_key_hooks;
    co_return false;
  }
  asio::awaitable<bool> may_advertise(DeviceId peer) override { co_return co_await round_peer(peer); }
  std::optional<protocol::Id16> fresh_id() override {
    auto id = base::uuid_v4();
    if (!id) return std::nullopt;
    return *id;
  }
  std::optional<protocol::Digest32> nonce() override {
    protocol::Digest32 out{};
    if (!base::system_random().fill(out)) return std::nullopt;
    return out;
  }
  void view_changed(const UnlockView& view) override { views.push_back(view); }
  void key_forgotten(const DeviceId& peer) override { forgotten.push_back(peer); }
  void sign_requested(const SignRequest& r) override { sign_requests.push_back(r); }
  void error(ServiceError e) override { errors.push_back(e); }
};

// Opens what `from` queued with `to`'s worker and hands each unlock message to `to`'s service,
// as arrived over `source`; the steps handed over, in order.
asio::awaitable<std::vector<protocol::Unlock>> pump(mls_testing::Peer& from, TestPorts& from_ports,
                                                    mls_testing::Peer& to, UnlockService& service,
                                                    std::optional<SourceConnection> source = std::nullopt) {
  std::vector<protocol::Unlock> delivered;
  auto queued = std::move(from_ports.queued);
  from_ports.queued.clear();
  for (auto& envelope : queued) {
    mls_service::ReceiveSessionControl in{envelope, wall_ms(), from.id, 0};
    auto got = co_await mls_service::receive_session_control(to.h(), in);
    EXPECT_TRUE(got) << (got ? 0 : int(got.error()));
    const auto* step = got ? std::get_if<sc::Step>(&*got) : nullptr;
    const auto* unlock = step ? std::get_if<protocol::Unlock>(&step->step) : nullptr;
    if (!unlock) continue;
    delivered.push_back(*unlock);
    co_await service.step(from.id, *unlock, source);
  }
  co_return delivered;
}

template <class Step>
size_t count(const std::vector<protocol::Unlock>& steps) {
  return size_t(std::count_if(steps.begin(), steps.end(), [](const auto& u) { return std::holds_alternative<Step>(u.step); }));
}

// The phone (a) holds b's unlock grant, the desktop (b) granted a; both understand unlock.
asio::awaitable<void> grant_unlock(mls_testing::Pair& p) {
  const std::string a_text = protocol::device_id_text(p.a.id), b_text = protocol::device_id_text(p.b.id);
  const std::string understood = std::to_string(1 << kUnlockCode);
  co_await p.a.edit_store("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" +
                          b_text + "', 0, 21); UPDATE trusted_devices SET understood_capabilities = " + understood);
  co_await p.b.edit_store("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" +
                          a_text + "', 1, 21); UPDATE trusted_devices SET understood_capabilities = " + understood);
}

class UnlockRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = new NodeSigner;
    key_ = new NodeSigner::Key(signer_->key());
    ASSERT_EQ(key_->spki.size(), kPublicKeyBytes);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete signer_;
  }
  static NodeSigner* signer_;
  static NodeSigner::Key* key_;
};
NodeSigner* UnlockRuntime::signer_ = nullptr;
NodeSigner::Key* UnlockRuntime::key_ = nullptr;

// Both sides on their stores, the conversation established, the phone enrolled at the desktop.
struct Sides {
  mls_testing::Pair p;
  std::optional<TestPorts> phone_ports, desktop_ports;
  std::optional<UnlockService> phone, desktop;
  // The phone's live connection as the desktop's transport sees it: on the local network.
  SourceConnection source{};

  asio::awaitable<void> start() {
    co_await p.start();
    auto io = co_await asio::this_coro::executor;
    phone_ports.emplace(p.a, io);
    desktop_ports.emplace(p.b, io);
    phone.emplace(*phone_ports);
    desktop.emplace(*desktop_ports);
    co_await grant_unlock(p);
    (void)co_await mls_testing::establish(p);
    source = SourceConnection{7, p.a.id, false, {192, 168, 4, 2}};
    desktop_ports->connections = {source};
    desktop_ports->round = {p.a.id};
    const bool phone_loaded = co_await phone->reload_keys();
    const bool desktop_loaded = co_await desktop->reload_keys();
    EXPECT_TRUE(phone_loaded && desktop_loaded);
  }
  asio::awaitable<std::vector<protocol::Unlock>> to_desktop() {
    co_return co_await pump(p.a, *phone_ports, p.b, *desktop, source);
  }
  asio::awaitable<std::vector<protocol::Unlock>> to_phone() {
    co_return co_await pump(p.b, *desktop_ports, p.a, *phone);
  }
  asio::awaitable<void> enrol(const NodeSigner::Key& key, NodeSigner& signer) {
    const base::Bytes proof = signer.sign(key, enrol_signing_payload(p.b.id, p.a.id, key.spki));
    co_await phone->enrol_unlock(p.b.id, key.spki, proof);
    auto sent = co_await to_desktop();
    EXPECT_EQ(count<protocol::UnlockEnrol>(sent), 1u);
    auto answers = co_await to_phone();
    EXPECT_EQ(count<protocol::UnlockEnrolled>(answers), 1u);
    EXPECT_EQ(count<protocol::UnlockLockState>(answers), 1u);
  }
  // The desktop locks; its tick tells the phone.
  asio::awaitable<void> lock() {
    desktop_ports->host.locked = true;
    ++desktop_ports->host.generation;
    co_await desktop->tick();
    (void)co_await to_phone();
  }
  // A request from the phone answered with a challenge: the sign request the phone's client got.
  asio::awaitable<std::optional<SignRequest>> challenged() {
    phone_ports->sign_requests.clear();
    co_await phone->request_unlock(p.b.id);
    auto sent = co_await to_desktop();
    EXPECT_EQ(count<protocol::UnlockRequest>(sent), 1u);
    auto answers = co_await to_phone();
    if (phone_ports->sign_requests.size() != 1) co_return std::nullopt;
    co_return phone_ports->sign_requests[0];
  }
  // The phone approves with `signature`; the outcome the desktop answered, as the phone keeps it.
  asio::awaitable<std::optional<UnlockOutcome>> approve(const SignRequest& r, base::Bytes signature) {
    co_await phone->approve_unlock(p.b.id, r.nonce, std::move(signature));
    auto sent = co_await to_desktop();
    EXPECT_EQ(count<protocol::UnlockApprove>(sent), 1u);
    auto answers = co_await to_phone();
    auto it = phone->outcomes().find(p.b.id);
    if (it == phone->outcomes().end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<std::vector<storage::StoredUnlockKey>> stored(TestPorts& ports) {
    auto rows = co_await ports.list_keys();
    EXPECT_TRUE(rows);
    co_return rows ? *rows : std::vector<storage::StoredUnlockKey>{};
  }
};

// Runs `body` on started sides and stops their workers however it ended.
template <class Body>
void with_sides(Body body) {
  mls_testing::run([&]() -> asio::awaitable<void> {
    Sides s;
    co_await s.start();
    co_await body(s);
    co_await s.p.stop();
  }());
}

TEST_F(UnlockRuntime, EnrolLockRequestApproveUnlocks) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    // Each store holds the key once, in its own role.
    auto at_phone = co_await s.stored(*s.phone_ports);
    auto at_desktop = co_await s.stored(*s.desktop_ports);
    EXPECT_EQ(at_phone.size(), 1u);
    EXPECT_EQ(at_desktop.size(), 1u);
    if (at_phone.size() == 1 && at_desktop.size() == 1) {
      EXPECT_FALSE(at_phone[0].role);
      EXPECT_TRUE(at_desktop[0].role);
      EXPECT_EQ(at_phone[0].public_key, key_->spki);
      EXPECT_EQ(at_desktop[0].public_key, key_->spki);
      EXPECT_EQ(at_desktop[0].device_id, s.p.a.id);
    }
    EXPECT_TRUE(s.phone->pending().empty());
    EXPECT_EQ(s.phone->lock_reports().at(s.p.b.id).locked, false);

    co_await s.lock();
    EXPECT_EQ(s.phone->lock_reports().at(s.p.b.id).locked, true);
    auto request = co_await s.challenged();
    EXPECT_TRUE(request);
    if (!request) co_return;
    // The nearby tag the desktop advertised is the one the phone shows, and Node's SHA-256 of
    // the label, a zero byte and the nonce.
    CO_ASSERT_EQ(s.desktop_ports->adverts.size(), 1u);
    EXPECT_TRUE(request->nearby_tag);
    EXPECT_EQ(request->nearby_tag, s.desktop_ports->adverts[0]);
    const std::string label = base::hex_encode(base::ByteView(
        reinterpret_cast<const uint8_t*>("korvane/unlock/nearby/v1"), 24));
    const std::string digest = signer_->node("sha256 " + label + "00" + base::hex_encode(request->nonce));
    EXPECT_EQ(base::hex_encode(*request->nearby_tag), digest.substr(0, 16));
    EXPECT_EQ(s.desktop_ports->routes, std::vector<std::string>{"192.2"});

    auto outcome = co_await s.approve(*request, signer_->sign(*key_, request->statement));
    EXPECT_EQ(outcome, UnlockOutcome::unlocked);
    CO_ASSERT_EQ(s.desktop_ports->unlocks.size(), 1u);
    EXPECT_EQ(s.desktop_ports->unlocks[0].locked, true);
    EXPECT_EQ(s.desktop_ports->host.locked, false);
    EXPECT_TRUE(s.phone->pending().empty());
    EXPECT_TRUE(s.desktop->challenges().empty());
    // The phone shows the desktop unlocked with the outcome; the desktop its own state.
    CO_ASSERT_TRUE(!(s.phone_ports->views.empty()));
    const auto& shown = s.phone_ports->views.back();
    CO_ASSERT_EQ(shown.peers.size(), 1u);
    EXPECT_FALSE(shown.peers[0].verifier);
    EXPECT_EQ(shown.peers[0].locked, false);
    EXPECT_EQ(shown.peers[0].outcome, UnlockOutcome::unlocked);
    EXPECT_TRUE(s.phone_ports->errors.empty());
    EXPECT_TRUE(s.desktop_ports->errors.empty());
  });
}

TEST_F(UnlockRuntime, RefusalsOfTheVerifier) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    co_await s.lock();

    // A request that came without a live local connection is not nearby; nothing is advertised.
    co_await s.phone->request_unlock(s.p.b.id);
    (void)co_await pump(s.p.a, *s.phone_ports, s.p.b, *s.desktop, std::nullopt);
    (void)co_await s.to_phone();
    EXPECT_EQ(s.phone->outcomes().at(s.p.b.id), UnlockOutcome::not_nearby);
    EXPECT_TRUE(s.desktop_ports->adverts.empty());

    // Three bad signatures (one of them not DER at all) pause the key; the fourth approval's
    // request is answered paused before any challenge.
    const std::vector<base::Bytes> bad = {base::Bytes(70, 0x30), signer_->sign(*key_, base::Bytes{1, 2, 3}),
                                          base::Bytes(8, 0xff)};
    const UnlockOutcome want[] = {UnlockOutcome::bad_signature, UnlockOutcome::bad_signature, UnlockOutcome::paused};
    for (size_t i = 0; i < bad.size(); ++i) {
      auto request = co_await s.challenged();
      EXPECT_TRUE(request);
      if (!request) co_return;
      const auto outcome = co_await s.approve(*request, bad[i]);
      EXPECT_EQ(outcome, want[i]) << i;
    }
    auto rows = co_await s.stored(*s.desktop_ports);
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() == 1) {
      EXPECT_EQ(rows[0].failures, 3);
      EXPECT_GE(rows[0].paused_until_ms, int64_t(wall_ms()) + 890000);
    }
    co_await s.phone->request_unlock(s.p.b.id);
    (void)co_await s.to_desktop();
    (void)co_await s.to_phone();
    EXPECT_EQ(s.phone->outcomes().at(s.p.b.id), UnlockOutcome::paused);
    EXPECT_TRUE(s.desktop_ports->unlocks.empty());
  });
}

// An approval that arrives again (a replay of the message the desktop already took) finds its
// challenge used up: expired, whatever its signature, and the key keeps the one failure counted.
TEST_F(UnlockRuntime, ReplayedApprovalExpiresAndStoresNothing) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    co_await s.lock();
    auto request = co_await s.challenged();
    CO_ASSERT_TRUE(request);
    co_await s.phone->approve_unlock(s.p.b.id, request->nonce, base::Bytes(70, 0x30));
    auto delivered = co_await s.to_desktop();
    CO_ASSERT_EQ(count<protocol::UnlockApprove>(delivered), 1u);
    (void)co_await s.to_phone();
    EXPECT_EQ(s.phone->outcomes().at(s.p.b.id), UnlockOutcome::bad_signature);
    const auto counted = co_await s.stored(*s.desktop_ports);
    CO_ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].failures, 1);

    protocol::Unlock good = delivered[0];
    std::get<protocol::UnlockApprove>(good.step).signature = signer_->sign(*key_, request->statement);
    for (const auto& replay : {delivered[0], good}) {
      co_await s.desktop->step(s.p.a.id, replay, s.source);
      auto answers = co_await s.to_phone();
      CO_ASSERT_EQ(count<protocol::UnlockResult>(answers), 1u);
      EXPECT_EQ(std::get<protocol::UnlockResult>(answers[0].step).outcome, UnlockOutcome::expired);
      EXPECT_EQ(co_await s.stored(*s.desktop_ports), counted);
    }
    EXPECT_TRUE(s.desktop_ports->unlocks.empty());
    EXPECT_TRUE(s.desktop_ports->errors.empty());
  });
}

TEST_F(UnlockRuntime, GenerationChangeExpiresTheChallenge) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    co_await s.lock();
    auto request = co_await s.challenged();
    EXPECT_TRUE(request);
    if (!request) co_return;
    // The session moves on (still locked): the desktop's next tick ends the challenge with a result.
    ++s.desktop_ports->host.generation;
    co_await s.desktop->tick();
    EXPECT_TRUE(s.desktop->challenges().empty());
    auto answers = co_await s.to_phone();
    CO_ASSERT_EQ(count<protocol::UnlockResult>(answers), 1u);
    EXPECT_EQ(std::get<protocol::UnlockResult>(answers[0].step).outcome, UnlockOutcome::expired);
    EXPECT_TRUE(s.phone->pending().empty());
    // An approval now sends nothing: the request has ended.
    co_await s.phone->approve_unlock(s.p.b.id, request->nonce, signer_->sign(*key_, request->statement));
    EXPECT_TRUE(s.phone_ports->queued.empty());
    EXPECT_TRUE(s.desktop_ports->unlocks.empty());
  });
}

TEST_F(UnlockRuntime, EnrolmentRefusals) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    // A proof over another statement, and a key that is not a 91-byte SubjectPublicKeyInfo:
    // refused at the phone, nothing stored or sent.
    const base::Bytes wrong = signer_->sign(*key_, enrol_signing_payload(s.p.a.id, s.p.b.id, key_->spki));
    co_await s.phone->enrol_unlock(s.p.b.id, key_->spki, wrong);
    base::Bytes truncated(key_->spki.begin(), key_->spki.end() - 1);
    const base::Bytes proof = signer_->sign(*key_, enrol_signing_payload(s.p.b.id, s.p.a.id, key_->spki));
    co_await s.phone->enrol_unlock(s.p.b.id, truncated, proof);
    EXPECT_EQ(s.phone_ports->errors,
              (std::vector<ServiceError>{ServiceError::permission_denied, ServiceError::permission_denied}));
    auto kept = co_await s.stored(*s.phone_ports);
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(s.phone_ports->queued.empty());

    // The desktop refuses an enrolment while its session is locked (3); the phone then forgets
    // its key.
    s.desktop_ports->host.locked = true;
    co_await s.phone->enrol_unlock(s.p.b.id, key_->spki, proof);
    (void)co_await s.to_desktop();
    auto answers = co_await s.to_phone();
    CO_ASSERT_EQ(count<protocol::UnlockEnrolled>(answers), 1u);
    EXPECT_EQ(std::get<protocol::UnlockEnrolled>(answers[0].step).outcome, UnlockEnrolOutcome::unavailable);
    kept = co_await s.stored(*s.phone_ports);
    EXPECT_TRUE(kept.empty());
    kept = co_await s.stored(*s.desktop_ports);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(s.phone_ports->forgotten, std::vector<DeviceId>{s.p.b.id});

    // A stored key that is not canonical fails the whole load: internal, nothing loaded.
    base::Bytes odd = key_->spki;
    odd[0] = 0x31;
    co_await s.p.b.edit_store("INSERT INTO unlock_keys (device_id, role, public_key, enrolled_at_ms, failures, "
                              "paused_until_ms) VALUES ('" + protocol::device_id_text(s.p.a.id) + "', 1, x'" +
                              base::hex_encode(odd) + "', 1, 0, 0)");
    s.desktop_ports->errors.clear();
    const bool reloaded = co_await s.desktop->reload_keys();
    EXPECT_FALSE(reloaded);
    EXPECT_FALSE(s.desktop->loaded());
    EXPECT_EQ(s.desktop_ports->errors, std::vector<ServiceError>{ServiceError::internal});
  });
}

TEST_F(UnlockRuntime, ResendCadenceAndExpiry) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    auto& ports = *s.phone_ports;
    const base::Bytes proof = signer_->sign(*key_, enrol_signing_payload(s.p.b.id, s.p.a.id, key_->spki));
    // The first send fails: the transport is asked to connect and the enrolment is due 2 s later.
    ports.deliver = false;
    co_await s.phone->enrol_unlock(s.p.b.id, key_->spki, proof);
    EXPECT_EQ(ports.connects, 1);
    CO_ASSERT_EQ(s.phone->pending().size(), 1u);
    EXPECT_FALSE(s.phone->pending().begin()->second.delivered);
    ports.deliver = true;
    ports.mono += 1999ms;
    co_await s.phone->tick();
    EXPECT_TRUE(ports.queued.empty());
    ports.mono += 1ms;
    co_await s.phone->tick();
    EXPECT_EQ(ports.queued.size(), 1u);
    // Once sent, every 5 s.
    ports.mono += 4999ms;
    co_await s.phone->tick();
    EXPECT_EQ(ports.queued.size(), 1u);
    ports.mono += 1ms;
    co_await s.phone->tick();
    EXPECT_EQ(ports.queued.size(), 2u);
    // 60 s after the command it is void: the key is rolled back and the desktop told. It was
    // delivered, so no time-out is reported.
    ports.queued.clear();
    ports.mono = ports.mono - 7000ms + 60000ms;
    co_await s.phone->tick();
    EXPECT_TRUE(s.phone->pending().empty());
    auto kept = co_await s.stored(ports);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(ports.forgotten, std::vector<DeviceId>{s.p.b.id});
    EXPECT_TRUE(ports.errors.empty());
    auto sent = co_await s.to_desktop();
    EXPECT_EQ(count<protocol::UnlockForget>(sent), 1u);

    // A request that never reaches the desktop: time-out, then expired.
    co_await s.enrol(*key_, *signer_);
    ports.deliver = false;
    co_await s.phone->request_unlock(s.p.b.id);
    ports.mono += 60s;
    co_await s.phone->tick();
    EXPECT_EQ(ports.errors, std::vector<ServiceError>{ServiceError::timeout});
    EXPECT_EQ(s.phone->outcomes().at(s.p.b.id), UnlockOutcome::expired);

    // The desktop's lock report: shown below 150 s while connected, dropped at exactly 150 s.
    ports.deliver = true;
    ports.connections = {SourceConnection{3, s.p.b.id, false, {192, 168, 4, 1}}};
    co_await s.desktop->refresh();
    (void)co_await s.to_phone();
    CO_ASSERT_EQ(s.phone->lock_reports().count(s.p.b.id), 1u);
    ports.mono += 149999ms;
    co_await s.phone->tick();
    EXPECT_EQ(s.phone->lock_reports().count(s.p.b.id), 1u);
    ports.mono += 1ms;
    co_await s.phone->tick();
    EXPECT_EQ(s.phone->lock_reports().count(s.p.b.id), 0u);
  });
}

// The tick reads the grants of all keys at once: a key goes when the grant in its role's direction
// is gone (one in the other direction does not keep it), and the lock report waits for the peer
// to understand unlock.
TEST_F(UnlockRuntime, TickForgetsKeysWithoutTheirGrantAndReportsOnlyToUnderstandingPeers) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    co_await s.lock();
    auto reports_after_a_minute = [&]() -> asio::awaitable<size_t> {
      s.desktop_ports->mono += 60s;
      co_await s.desktop->tick();
      co_return count<protocol::UnlockLockState>(co_await s.to_phone());
    };
    co_await s.p.b.edit_store("UPDATE trusted_devices SET understood_capabilities = 0");
    EXPECT_EQ(co_await reports_after_a_minute(), 0u);
    EXPECT_EQ(s.desktop->keys().size(), 1u);
    co_await s.p.b.edit_store("UPDATE trusted_devices SET understood_capabilities = " +
                              std::to_string(1 << kUnlockCode));
    EXPECT_EQ(co_await reports_after_a_minute(), 1u);

    // The desktop's grant turned around: its verifier key for the phone goes.
    co_await s.p.b.edit_store("UPDATE pairing_capability_grants SET direction = 0 WHERE capability = 21");
    co_await s.desktop->tick();
    EXPECT_TRUE(s.desktop->keys().empty());
    EXPECT_EQ(s.desktop_ports->forgotten, std::vector<DeviceId>{s.p.a.id});
    // The phone's grant removed: its signer key for the desktop goes.
    EXPECT_EQ(s.phone->keys().size(), 1u);
    co_await s.phone->tick();
    EXPECT_EQ(s.phone->keys().size(), 1u);
    co_await s.p.a.edit_store("DELETE FROM pairing_capability_grants WHERE capability = 21");
    co_await s.phone->tick();
    EXPECT_TRUE(s.phone->keys().empty());
    EXPECT_EQ(s.phone_ports->forgotten, std::vector<DeviceId>{s.p.b.id});
  });
}

}  // namespace
}  // namespace korvane::unlock
