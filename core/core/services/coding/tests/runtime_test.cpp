// The coding service on the stores and messaging workers of two devices with a direct
// conversation: the viewer (a phone) and the computer each run the service on their real store;
// what one side's worker seals is opened by the other's worker and handed to its service, as the
// transport and the kernel would. Node's crypto is the viewer's client (P-256 key, DER
// signatures); the computer's coding-session host is a recording one; both sides run on an
// injected monotonic clock and a wall clock that a test may move forward. The viewer's terminal
// streams are the test's: it hands the viewer their events and reads what the viewer queues.
#include "../../../../mls/tests/harness.hpp"
#include "../../unlock/tests/node_signer.hpp"

#include <korvane/coding_service/store_link.hpp>
#include <korvane/mls/session_control.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/statements.hpp>

#include <crypto/crypto.hpp>

namespace korvane::coding {
namespace {

using namespace std::chrono_literals;
using unlock::testing::NodeSigner;
namespace sc = mls_service::session_control;
namespace he = hosts::coding_host_event;

constexpr uint8_t kCodingCode = 23;
const std::string kSession = "0123456789abcdef0123456789abcdef";

hosts::CodingHostSession host_session(std::string id, uint64_t started = 1) {
  hosts::CodingHostSession s;
  s.meta.session = std::move(id);
  s.meta.tool = "claude";
  s.meta.tool_name = "Claude Code";
  s.meta.folder = "korvane";
  s.meta.started_at_ms = started;
  return s;
}

// A coding-session host that records what the core asks of it. Every attach hands out a fresh
// receiver and ends the one before.
class RecordingHost final : public hosts::CodingHost {
 public:
  std::vector<hosts::CodingHostSession> sessions{host_session(kSession)};
  std::optional<async::mpsc::Sender<hosts::CodingHostEvent>> events;
  std::vector<coding::Input> inputs;
  std::vector<uint64_t> resumes;
  bool accept_input = true;
  bool accept_resume = true;
  int attaches = 0;

  std::string debug_text() const override { return "RecordingHost"; }
  std::optional<async::mpsc::Receiver<hosts::CodingHostEvent>> attach() override {
    ++attaches;
    auto [tx, rx] = async::mpsc::channel<hosts::CodingHostEvent>(hosts::kCodingHostEventQueue);
    events = std::move(tx);
    return std::move(rx);
  }
  std::vector<hosts::CodingHostSession> list_sessions() override { return sessions; }
  bool resume_output(const std::string&, uint64_t offset) override {
    if (!accept_resume) return false;
    resumes.push_back(offset);
    return true;
  }
  bool send_input(const std::string&, coding::Input input) override {
    if (!accept_input) return false;
    inputs.push_back(std::move(input));
    return true;
  }
};

struct Clocks {
  Clock::time_point mono = Clock::time_point(1h);
  int64_t wall_offset_ms = 0;
  uint64_t wall() const { return uint64_t(mls_testing::wall_ms() + wall_offset_ms); }
};

class TestPorts final : public StorePorts {
 public:
  TestPorts(mls_testing::Peer& p, asio::any_io_executor io, Clocks& clocks)
      : StorePorts([this]() -> std::optional<transfer::Components> {
          if (!initialized) return std::nullopt;
          return components;
        }),
        clocks_(clocks) {
    components.owner = std::shared_ptr<const storage::StorageOwner>(&*p.owner, [](const storage::StorageOwner*) {});
    components.worker = std::shared_ptr<const mls_service::Handle>(&p.worker->handle, [](const mls_service::Handle*) {});
    components.self = p.id;
    components.io = io;
  }

  transfer::Components components;
  bool initialized = true;
  bool store_fails = false;  // the key table cannot be read
  bool random_fails = false;
  bool local = true;
  bool relay = false;
  std::shared_ptr<RecordingHost> host_object;
  int listens = 0;
  std::vector<std::vector<coding_stream::Candidate>> served;
  std::vector<base::Bytes> queued;
  std::vector<std::pair<DeviceId, bool>> enrolments;
  std::vector<std::pair<DeviceId, std::string>> taken;
  std::vector<ServiceError> errors;

  Clock::time_point now() override { return clocks_.mono; }
  uint64_t wall_ms() override { return clocks_.wall(); }
  asio::awaitable<std::optional<std::vector<storage::StoredCodingKey>>> list_keys() override {
    if (store_fails) co_return std::nullopt;
    co_return co_await StorePorts::list_keys();
  }
  asio::awaitable<bool> on_local_network(DeviceId) override { co_return local; }
  bool relay_allowed() override { return relay; }
  std::shared_ptr<hosts::CodingHost> host() override { return host_object; }
  std::optional<async::mpsc::Receiver<hosts::CodingHostEvent>> host_events;
  void host_subscribed(async::mpsc::Receiver<hosts::CodingHostEvent> events) override {
    host_events.emplace(std::move(events));
  }
  bool transport_up = true;  // the terminal stream listener can be registered
  bool listen_streams() override {
    ++listens;
    return transport_up;
  }
  void serve_stream(std::vector<coding_stream::Candidate> candidates, p2p::StreamPtr, DeviceId) override {
    served.push_back(std::move(candidates));
  }
  // The viewing side's streams as they were asked for; each task lives while its handle does.
  struct Opened {
    DeviceId peer{};
    std::string session_id;
    uint64_t generation = 0;
    protocol::Digest32 stream_key{};
    WireMessage first;
    std::weak_ptr<void> task;
  };
  std::vector<Opened> opened;
  bool transport = true;
  std::shared_ptr<void> open_stream(DeviceId peer, std::string session_id, uint64_t generation,
                                    base::SecretBytes stream_key, WireMessage first) override {
    if (!transport) return nullptr;
    auto task = std::make_shared<int>(0);
    Opened o{peer, std::move(session_id), generation, {}, std::move(first), task};
    std::copy_n(stream_key.data(), std::min(stream_key.size(), o.stream_key.size()), o.stream_key.begin());
    opened.push_back(std::move(o));
    return task;
  }
  std::vector<core::CoreEvent> events;
  void publish(core::CoreEvent e) override { events.push_back(std::move(e)); }
  template <class E>
  std::vector<E> published() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (const auto* v = std::get_if<E>(&e)) out.push_back(*v);
    return out;
  }
  std::optional<protocol::Id16> random16() override {
    if (random_fails) return std::nullopt;
    return StorePorts::random16();
  }
  std::optional<protocol::Digest32> random32() override {
    if (random_fails) return std::nullopt;
    return StorePorts::random32();
  }
  void enrolled(const DeviceId& peer, bool e) override { enrolments.emplace_back(peer, e); }
  void control_taken(const DeviceId& peer, const std::string& s) override { taken.emplace_back(peer, s); }
  void error(ServiceError e) override { errors.push_back(e); }

 protected:
  void sealed(const DeviceId&, const base::Bytes& envelope) override { queued.push_back(envelope); }

 private:
  Clocks& clocks_;
};

// Opens what `from` queued with `to`'s worker and hands each coding message to `to`'s service;
// the messages handed over, in order.
asio::awaitable<std::vector<protocol::Coding>> pump(mls_testing::Peer& from, TestPorts& from_ports,
                                                    mls_testing::Peer& to, TestPorts& to_ports,
                                                    CodingService& service) {
  std::vector<protocol::Coding> delivered;
  auto queued = std::move(from_ports.queued);
  from_ports.queued.clear();
  for (auto& envelope : queued) {
    mls_service::ReceiveSessionControl in{envelope, int64_t(to_ports.wall_ms()), from.id, 0};
    auto got = co_await mls_service::receive_session_control(to.h(), in);
    EXPECT_TRUE(got) << (got ? 0 : int(got.error()));
    const auto* step = got ? std::get_if<sc::Step>(&*got) : nullptr;
    const auto* coding = step ? std::get_if<protocol::Coding>(&step->step) : nullptr;
    if (!coding) continue;
    delivered.push_back(*coding);
    co_await service.handle_message(from.id, *coding);
  }
  co_return delivered;
}

template <class Step>
std::vector<Step> of(const std::vector<protocol::Coding>& messages) {
  std::vector<Step> out;
  for (const auto& m : messages)
    if (const auto* s = std::get_if<Step>(&m.step)) out.push_back(*s);
  return out;
}

// The viewer (a) holds b's coding grant, the computer (b) granted a; both understand coding.
asio::awaitable<void> grant_coding(mls_testing::Pair& p) {
  const std::string a_text = protocol::device_id_text(p.a.id), b_text = protocol::device_id_text(p.b.id);
  const std::string understood = std::to_string(1 << kCodingCode);
  co_await p.a.edit_store("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" +
                          b_text + "', 0, 23); UPDATE trusted_devices SET understood_capabilities = " + understood);
  co_await p.b.edit_store("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" +
                          a_text + "', 1, 23); UPDATE trusted_devices SET understood_capabilities = " + understood);
}

class CodingRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = new NodeSigner;
    key_ = new NodeSigner::Key(signer_->key());
    other_ = new NodeSigner::Key(signer_->key());
    ASSERT_EQ(key_->spki.size(), unlock::kPublicKeyBytes);
  }
  static void TearDownTestSuite() {
    delete other_;
    delete key_;
    delete signer_;
  }
  static NodeSigner* signer_;
  static NodeSigner::Key* key_;
  static NodeSigner::Key* other_;
};
NodeSigner* CodingRuntime::signer_ = nullptr;
NodeSigner::Key* CodingRuntime::key_ = nullptr;
NodeSigner::Key* CodingRuntime::other_ = nullptr;

// Both sides on their stores with the conversation established; the computer runs a recording
// host with one session.
struct Sides {
  mls_testing::Pair p;
  Clocks clocks;
  std::optional<TestPorts> viewer_ports, computer_ports;
  std::optional<CodingService> viewer, computer;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::optional<async::mpsc::Receiver<WireMessage>> stream;  // what the computer queued for the viewer
  protocol::Digest32 stream_key{};

  asio::awaitable<void> start() {
    co_await p.start();
    auto io = co_await asio::this_coro::executor;
    viewer_ports.emplace(p.a, io, clocks);
    computer_ports.emplace(p.b, io, clocks);
    computer_ports->host_object = host;
    viewer.emplace(*viewer_ports);
    computer.emplace(*computer_ports);
    co_await grant_coding(p);
    (void)co_await mls_testing::establish(p);
    const bool loaded = co_await viewer->load() && co_await computer->load();
    EXPECT_TRUE(loaded);
  }
  const DeviceId& viewer_id() const { return p.a.id; }
  const DeviceId& computer_id() const { return p.b.id; }
  asio::awaitable<std::vector<protocol::Coding>> to_computer() {
    co_return co_await pump(p.a, *viewer_ports, p.b, *computer_ports, *computer);
  }
  asio::awaitable<std::vector<protocol::Coding>> to_viewer() {
    co_return co_await pump(p.b, *computer_ports, p.a, *viewer_ports, *viewer);
  }
  // The viewer's client message, sent as the viewing role would and carried to the computer; the
  // computer's answers.
  asio::awaitable<std::vector<protocol::Coding>> ask(protocol::CodingStep step) {
    auto id = viewer_ports->fresh_id();
    auto sent = co_await viewer_ports->send(computer_id(), *id, std::move(step));
    EXPECT_TRUE(sent);
    (void)co_await to_computer();
    auto answers = co_await to_viewer();
    for (const auto& a : answers) EXPECT_EQ(a.operation_id, *id);
    co_return answers;
  }

  asio::awaitable<void> enrol(const NodeSigner::Key& key, NodeSigner& signer) {
    const base::Bytes proof = signer.sign(key, coding_wire::signing_payload(computer_id(), viewer_id(), key.spki));
    co_await viewer->enrol_coding(computer_id(), key.spki, proof);
    (void)co_await to_computer();
    (void)co_await to_viewer();
  }
  // The computer's tick subscribes to the host; the viewer attaches and its stream arrives.
  asio::awaitable<void> attach_and_stream() {
    co_await computer->tick();
    (void)co_await to_viewer();
    protocol::CodingStep attach = protocol::CodingAttach{kSession, 0};
    auto attached = of<protocol::CodingAttached>(co_await ask(std::move(attach)));
    EXPECT_EQ(attached.size(), 1u);
    if (attached.empty()) co_return;
    EXPECT_EQ(attached[0].outcome, CodingOutcome::ok);
    computer_stream();
  }
  // The stream of the computer's attachment of kSession arrives on the computer's side.
  void computer_stream() {
    stream_key = computer->attachments().at(kSession).stream_key;
    auto [tx, rx] = async::mpsc::channel<WireMessage>(coding_stream::kOutgoingQueue);
    stream.emplace(std::move(rx));
    computer->on_stream_event({kSession, coding_stream::StreamAttached{std::move(tx)},
                               computer->attachments().at(kSession).generation, viewer_id(),
                               coding_stream::kHostingRole});
  }

  // ---- The viewing role's side ----
  std::optional<async::mpsc::Receiver<WireMessage>> viewer_stream;  // what the viewer queued
  const CodingView* view() const {
    auto it = viewer->views().find(ViewKey{computer_id(), kSession});
    return it == viewer->views().end() ? nullptr : &it->second;
  }
  // One event of the viewer's stream of kSession, of the view's current generation.
  void viewer_event(decltype(coding_stream::CodingStreamEvent::kind) kind) {
    const uint64_t generation = view() ? view()->generation : 0;
    viewer->on_stream_event({kSession, std::move(kind), generation, computer_id(), coding_stream::kViewingRole});
  }
  // The viewer's stream of kSession runs: its queue is the test's.
  void viewer_stream_runs() {
    auto [tx, rx] = async::mpsc::channel<WireMessage>(coding_stream::kOutgoingQueue);
    viewer_stream.emplace(std::move(rx));
    viewer_event(coding_stream::StreamAttached{std::move(tx)});
  }
  std::vector<WireMessage> from_viewer() {
    std::vector<WireMessage> out;
    while (auto m = viewer_stream->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // The computer offers kSession, the viewer attaches through its command from `from_offset`, the
  // computer accepts, and the stream runs on both sides.
  asio::awaitable<void> follow(uint64_t from_offset = 0) {
    co_await computer->tick();
    (void)co_await to_viewer();
    co_await viewer->attach_coding(computer_id(), kSession, from_offset);
    (void)co_await to_computer();
    (void)co_await to_viewer();
    EXPECT_EQ(computer->attachments().count(kSession), 1u);
    if (computer->attachments().count(kSession) == 0) co_return;
    computer_stream();
    viewer_stream_runs();
  }
  // A coding message from the computer, as its service would send it, handed to the viewer.
  asio::awaitable<void> tell_viewer(protocol::Id16 op, protocol::CodingStep step) {
    auto sent = co_await computer_ports->send(viewer_id(), op, std::move(step));
    EXPECT_TRUE(sent);
    (void)co_await to_viewer();
  }
  // The lease request's answer: a challenge, or the result that refused it.
  asio::awaitable<std::variant<protocol::CodingLeaseChallenge, protocol::CodingLeaseResult, std::monostate>> request() {
    protocol::CodingStep lease_request = protocol::CodingLeaseRequest{kSession};
    auto answers = co_await ask(std::move(lease_request));
    if (answers.size() != 1) co_return std::monostate{};
    if (auto* c = std::get_if<protocol::CodingLeaseChallenge>(&answers[0].step)) co_return *c;
    if (auto* r = std::get_if<protocol::CodingLeaseResult>(&answers[0].step)) co_return *r;
    co_return std::monostate{};
  }
  base::Bytes lease_signature(const NodeSigner::Key& key, NodeSigner& signer,
                              const protocol::CodingLeaseChallenge& challenge) {
    const auto digest = crypto::sha256(base::ByteView(stream_key.data(), stream_key.size()));
    protocol::Digest32 d{};
    std::copy(digest.begin(), digest.end(), d.begin());
    return signer.sign(key, coding_wire::lease_signing_payload(computer_id(), viewer_id(), base::as_bytes(kSession),
                                                              d, challenge.nonce, challenge.until_ms));
  }
  asio::awaitable<std::optional<protocol::CodingLeaseResult>> prove(const protocol::CodingLeaseChallenge& challenge,
                                                                    base::Bytes signature) {
    protocol::CodingStep proof = protocol::CodingLeaseProof{kSession, challenge.nonce, std::move(signature)};
    auto results = of<protocol::CodingLeaseResult>(co_await ask(std::move(proof)));
    if (results.size() != 1) co_return std::nullopt;
    co_return results[0];
  }
  // The outcome of a lease request (ok for a challenge), or none without one answer.
  asio::awaitable<std::optional<CodingOutcome>> request_outcome() {
    auto r = co_await request();
    if (std::holds_alternative<protocol::CodingLeaseChallenge>(r)) co_return CodingOutcome::ok;
    if (auto* res = std::get_if<protocol::CodingLeaseResult>(&r)) co_return res->outcome;
    co_return std::nullopt;
  }
  asio::awaitable<std::vector<storage::StoredCodingKey>> stored(TestPorts& ports) {
    auto rows = co_await ports.StorePorts::list_keys();
    EXPECT_TRUE(rows);
    co_return rows ? *rows : std::vector<storage::StoredCodingKey>{};
  }
  // The messages the computer queued on the stream so far.
  std::vector<WireMessage> drain() {
    std::vector<WireMessage> out;
    while (auto m = stream->try_recv()) out.push_back(std::move(*m));
    return out;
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

coding::Input prompt_input(uint64_t seq) { return coding::Input{coding::Lease{1, 2, 3}, seq, coding::Prompt{"hello"}}; }

TEST_F(CodingRuntime, EnrolledViewerTakesControlAndOnlyThenReachesTheSession) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    EXPECT_EQ(s.viewer_ports->enrolments, (std::vector<std::pair<DeviceId, bool>>{{s.computer_id(), true}}));
    auto at_viewer = co_await s.stored(*s.viewer_ports);
    auto at_computer = co_await s.stored(*s.computer_ports);
    EXPECT_EQ(at_viewer.size(), 1u);
    EXPECT_EQ(at_computer.size(), 1u);
    if (at_viewer.size() == 1 && at_computer.size() == 1) {
      EXPECT_FALSE(at_viewer[0].role);
      EXPECT_TRUE(at_computer[0].role);
      EXPECT_EQ(at_computer[0].public_key, key_->spki);
      EXPECT_EQ(at_computer[0].device_id, s.viewer_id());
    }

    co_await s.attach_and_stream();
    // Without a lease the input is refused on the stream and never reaches the session.
    s.computer->on_stream_event({kSession, coding_stream::StreamMessage{prompt_input(1)},
                                 s.computer->attachments().at(kSession).generation, s.viewer_id(),
                                 coding_stream::kHostingRole});
    EXPECT_TRUE(s.host->inputs.empty());
    auto refused = s.drain();
    EXPECT_EQ(refused.size(), 1u);
    if (!refused.empty()) EXPECT_EQ(refused[0], WireMessage(Ack{coding::Lease{1, 2, 3}, 1, AckOutcome::refused}));

    const uint64_t asked_at = s.clocks.wall();
    auto r = co_await s.request();
    auto* challenge = std::get_if<protocol::CodingLeaseChallenge>(&r);
    EXPECT_TRUE(challenge);
    if (!challenge) co_return;
    EXPECT_GE(challenge->until_ms, asked_at + kLeaseMs);
    EXPECT_LE(challenge->until_ms, s.clocks.wall() + kLeaseMs);
    auto result = co_await s.prove(*challenge, s.lease_signature(*key_, *signer_, *challenge));
    EXPECT_TRUE(result);
    if (!result) co_return;
    EXPECT_EQ(result->outcome, CodingOutcome::ok);
    EXPECT_EQ(result->until_ms, challenge->until_ms);
    EXPECT_NE(result->lease_id, protocol::Id16{});
    EXPECT_EQ(s.computer_ports->taken, (std::vector<std::pair<DeviceId, std::string>>{{s.viewer_id(), kSession}}));
    EXPECT_TRUE(s.computer->challenges().empty());

    // Under the lease the input goes to the session, which acknowledges it itself.
    const uint64_t generation = s.computer->attachments().at(kSession).generation;
    s.computer->on_stream_event(
        {kSession, coding_stream::StreamMessage{prompt_input(2)}, generation, s.viewer_id(), coding_stream::kHostingRole});
    EXPECT_EQ(s.host->inputs, std::vector<coding::Input>{prompt_input(2)});
    EXPECT_TRUE(s.drain().empty());
    // A session that cannot take the input answers refused on the stream.
    s.host->accept_input = false;
    s.computer->on_stream_event(
        {kSession, coding_stream::StreamMessage{prompt_input(3)}, generation, s.viewer_id(), coding_stream::kHostingRole});
    EXPECT_EQ(s.drain().size(), 1u);
    // Once the lease has run out, input is refused again.
    s.host->accept_input = true;
    s.clocks.wall_offset_ms += int64_t(kLeaseMs) + 1000;
    s.computer->on_stream_event(
        {kSession, coding_stream::StreamMessage{prompt_input(4)}, generation, s.viewer_id(), coding_stream::kHostingRole});
    EXPECT_EQ(s.host->inputs.size(), 1u);
    EXPECT_EQ(s.drain().size(), 1u);
  });
}

TEST_F(CodingRuntime, LeaseRequestRefusals) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    // No attachment with a stream yet: gone.
    co_await s.computer->tick();
    (void)co_await s.to_viewer();
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::gone);
    protocol::CodingStep attach = protocol::CodingAttach{kSession, 0};
    auto attached = of<protocol::CodingAttached>(co_await s.ask(std::move(attach)));
    EXPECT_EQ(attached.size(), 1u);
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::gone);  // attached, stream not there
    s.stream_key = attached.empty() ? protocol::Digest32{} : attached[0].stream_key;
    auto [tx, rx] = async::mpsc::channel<WireMessage>(coding_stream::kOutgoingQueue);
    s.stream.emplace(std::move(rx));
    s.computer->on_stream_event({kSession, coding_stream::StreamAttached{std::move(tx)},
                                 s.computer->attachments().at(kSession).generation, s.viewer_id(),
                                 coding_stream::kHostingRole});
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::not_enrolled);
    co_await s.enrol(*key_, *signer_);
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::ok);

    // Another key is refused and the first one stays.
    s.viewer_ports->enrolments.clear();
    co_await s.enrol(*other_, *signer_);
    auto rows = co_await s.stored(*s.computer_ports);
    EXPECT_EQ(rows.size(), 1u);
    if (!rows.empty()) EXPECT_EQ(rows[0].public_key, key_->spki);
    // The viewer drops its own record of the refused enrolment.
    EXPECT_EQ(s.viewer_ports->enrolments, (std::vector<std::pair<DeviceId, bool>>{{s.computer_id(), false}}));

    // Without the grant the enrolled viewer gets not_granted.
    co_await s.p.b.edit_store("DELETE FROM pairing_capability_grants WHERE capability = 23");
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::not_granted);
  });
}

TEST_F(CodingRuntime, BadProofsCountAndThreePauseTheKey) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    co_await s.attach_and_stream();
    auto outcome_of_proof = [&](bool good) -> asio::awaitable<std::optional<CodingOutcome>> {
      auto r = co_await s.request();
      auto* c = std::get_if<protocol::CodingLeaseChallenge>(&r);
      if (!c) co_return std::nullopt;
      base::Bytes sig = s.lease_signature(good ? *key_ : *other_, *signer_, *c);
      auto result = co_await s.prove(*c, std::move(sig));
      if (!result) co_return std::nullopt;
      co_return result->outcome;
    };
    // Two bad proofs and a good one: the counter starts again.
    EXPECT_EQ(co_await outcome_of_proof(false), CodingOutcome::bad_signature);
    EXPECT_EQ(co_await outcome_of_proof(false), CodingOutcome::bad_signature);
    EXPECT_EQ((co_await s.stored(*s.computer_ports)).at(0).failures, 2);
    EXPECT_EQ(co_await outcome_of_proof(true), CodingOutcome::ok);
    EXPECT_EQ((co_await s.stored(*s.computer_ports)).at(0).failures, 0);

    // Three in a row pause the key for 15 minutes, with the counter back at 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await outcome_of_proof(false), CodingOutcome::bad_signature);
    auto rows = co_await s.stored(*s.computer_ports);
    EXPECT_EQ(rows.at(0).failures, 0);
    EXPECT_GE(uint64_t(rows.at(0).paused_until_ms), s.clocks.wall() + kPauseMs - 60000);
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::paused);
    s.clocks.wall_offset_ms += int64_t(kPauseMs) - 60000;
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::paused);
    s.clocks.wall_offset_ms += 120000;
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::ok);
  });
}

TEST_F(CodingRuntime, ProofsWithoutALiveChallengeAreRefusedUncounted) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    co_await s.attach_and_stream();
    auto challenge_now = [&]() -> asio::awaitable<std::optional<protocol::CodingLeaseChallenge>> {
      auto r = co_await s.request();
      auto* c = std::get_if<protocol::CodingLeaseChallenge>(&r);
      if (!c) co_return std::nullopt;
      co_return *c;
    };
    // Too late (120 s), a replaced challenge, a second proof of one challenge: bad_signature, and
    // the valid signatures are never counted as failures.
    auto late = co_await challenge_now();
    EXPECT_TRUE(late);
    if (!late) co_return;
    s.clocks.mono += kChallengeLifetime;
    EXPECT_EQ((co_await s.prove(*late, s.lease_signature(*key_, *signer_, *late)))->outcome, CodingOutcome::bad_signature);

    auto first = co_await challenge_now();
    auto second = co_await challenge_now();
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_EQ((co_await s.prove(*first, s.lease_signature(*key_, *signer_, *first)))->outcome,
              CodingOutcome::bad_signature);
    // The proof above took the pending challenge out, whatever its outcome.
    EXPECT_EQ((co_await s.prove(*second, s.lease_signature(*key_, *signer_, *second)))->outcome,
              CodingOutcome::bad_signature);

    auto once = co_await challenge_now();
    EXPECT_TRUE(once);
    if (!once) co_return;
    EXPECT_EQ((co_await s.prove(*once, s.lease_signature(*key_, *signer_, *once)))->outcome, CodingOutcome::ok);
    EXPECT_EQ((co_await s.prove(*once, s.lease_signature(*key_, *signer_, *once)))->outcome,
              CodingOutcome::bad_signature);
    auto rows = co_await s.stored(*s.computer_ports);
    EXPECT_EQ(rows.at(0).failures, 0);
    EXPECT_EQ(rows.at(0).paused_until_ms, 0);
  });
}

TEST_F(CodingRuntime, KeysAreLoadedOnEveryRunAndAFailedLoadAnswersUnavailable) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    // The service's first run after the core starts, on the same store: its keys are there.
    s.computer.emplace(*s.computer_ports);
    EXPECT_TRUE(co_await s.computer->load());
    co_await s.attach_and_stream();
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::ok);
    s.viewer_ports->enrolments.clear();
    co_await s.enrol(*other_, *signer_);
    EXPECT_EQ(s.viewer_ports->enrolments, (std::vector<std::pair<DeviceId, bool>>{{s.computer_id(), false}}));

    // A run whose load fails answers unavailable to lease and enrolment messages, and loads again
    // before each of them until it succeeds.
    s.computer_ports->store_fails = true;
    s.computer.emplace(*s.computer_ports);
    EXPECT_FALSE(co_await s.computer->load());
    co_await s.attach_and_stream();
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::unavailable);
    const base::Bytes proof = signer_->sign(*other_, coding_wire::signing_payload(s.computer_id(), s.viewer_id(), other_->spki));
    protocol::CodingStep enrol = protocol::CodingEnrol{other_->spki, proof};
    auto enrolled = of<protocol::CodingEnrolled>(co_await s.ask(std::move(enrol)));
    EXPECT_EQ(enrolled.size(), 1u);
    if (!enrolled.empty()) EXPECT_EQ(enrolled[0].outcome, CodingOutcome::unavailable);
    EXPECT_EQ((co_await s.stored(*s.computer_ports)).at(0).public_key, key_->spki);
    s.computer_ports->store_fails = false;
    EXPECT_EQ(co_await s.request_outcome(), CodingOutcome::ok);
    EXPECT_TRUE(s.computer->loaded());
  });
}

TEST_F(CodingRuntime, FailingRandomSource) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    co_await s.attach_and_stream();
    // While making a challenge: nothing is recorded and nothing answered.
    s.computer_ports->random_fails = true;
    protocol::CodingStep lease_request = protocol::CodingLeaseRequest{kSession};
    EXPECT_TRUE((co_await s.ask(std::move(lease_request))).empty());
    EXPECT_TRUE(s.computer->challenges().empty());
    // While granting: unavailable, with no lease recorded and none taken.
    s.computer_ports->random_fails = false;
    auto r = co_await s.request();
    auto* c = std::get_if<protocol::CodingLeaseChallenge>(&r);
    EXPECT_TRUE(c);
    if (!c) co_return;
    s.computer_ports->random_fails = true;
    auto result = co_await s.prove(*c, s.lease_signature(*key_, *signer_, *c));
    EXPECT_TRUE(result);
    if (result) {
      EXPECT_EQ(result->outcome, CodingOutcome::unavailable);
      EXPECT_EQ(result->until_ms, 0u);
    }
    EXPECT_FALSE(s.computer->attachments().at(kSession).lease);
    EXPECT_TRUE(s.computer_ports->taken.empty());
    // While attaching: no answer, no attachment.
    s.computer->reset();
    protocol::CodingStep attach = protocol::CodingAttach{kSession, 0};
    EXPECT_TRUE((co_await s.ask(std::move(attach))).empty());
    EXPECT_TRUE(s.computer->attachments().empty());
  });
}

TEST_F(CodingRuntime, ForgettingRemovesBothEnrolments) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    s.viewer_ports->enrolments.clear();
    co_await s.viewer->forget_coding(s.computer_id());
    (void)co_await s.to_computer();
    EXPECT_EQ(s.viewer_ports->enrolments, (std::vector<std::pair<DeviceId, bool>>{{s.computer_id(), false}}));
    EXPECT_TRUE((co_await s.stored(*s.viewer_ports)).empty());
    EXPECT_TRUE((co_await s.stored(*s.computer_ports)).empty());
    EXPECT_TRUE(s.computer->keys().empty());
    // Forgetting again publishes nothing and still tells the peer.
    s.viewer_ports->enrolments.clear();
    co_await s.viewer->forget_coding(s.computer_id());
    EXPECT_TRUE(s.viewer_ports->enrolments.empty());
    EXPECT_EQ(of<protocol::CodingEmpty>(co_await s.to_computer()).size(), 1u);
  });
}

}  // namespace
}  // namespace korvane::coding

namespace korvane::coding {
namespace {

// ---- The hosting role ----

std::vector<std::string> offered_ids(const std::vector<protocol::Coding>& messages) {
  std::vector<std::string> out;
  for (const auto& list : of<protocol::CodingList>(messages)) {
    out.push_back("[");
    for (const auto& e : list.sessions) out.push_back(e.session_id);
  }
  return out;
}

// The offered ids of one list of kSession alone, and of one empty list.
std::vector<std::string> offered_session() { return {std::string("["), kSession}; }
std::vector<std::string> offered_nothing() { return {std::string("[")}; }

std::string hex_id(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

TEST_F(CodingRuntime, OffersFollowTheHostsList) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    // Nothing on the host and nothing offered before: no list.
    s.host->sessions.clear();
    co_await s.computer->tick();
    EXPECT_TRUE(offered_ids(co_await s.to_viewer()).empty());
    EXPECT_EQ(s.host->attaches, 1);
    EXPECT_EQ(s.computer_ports->listens, 1);

    // The host reports 17 sessions: the first 16 are offered once the change has settled.
    std::vector<hosts::CodingHostSession> many;
    for (int i = 0; i < 17; ++i) many.push_back(host_session(hex_id(i), uint64_t(i)));
    he::Sessions sessions{many};
    co_await s.computer->on_host_event(std::move(sessions));
    co_await s.computer->tick();
    auto first = offered_ids(co_await s.to_viewer());
    EXPECT_EQ(first.size(), 17u);  // "[" and 16 ids
    if (first.size() == 17) EXPECT_EQ(first.back(), hex_id(15));

    // The same list again waits for the 60 s repetition.
    he::Sessions same{many};
    co_await s.computer->on_host_event(std::move(same));
    s.clocks.mono += 1s;
    co_await s.computer->tick();
    EXPECT_TRUE(offered_ids(co_await s.to_viewer()).empty());
    s.clocks.mono += kFullReoffer;
    co_await s.computer->tick();
    EXPECT_EQ(offered_ids(co_await s.to_viewer()).size(), 17u);

    // A changed list goes out no earlier than 500 ms after the change.
    he::Sessions fewer{{host_session(kSession)}};
    co_await s.computer->on_host_event(std::move(fewer));
    s.clocks.mono += 400ms;
    co_await s.computer->tick();
    EXPECT_TRUE(offered_ids(co_await s.to_viewer()).empty());
    s.clocks.mono += 100ms;
    co_await s.computer->tick();
    EXPECT_EQ(offered_ids(co_await s.to_viewer()), offered_session());

    // A peer that becomes eligible between full offers gets the list on the next tick, alone.
    co_await s.p.b.edit_store("DELETE FROM pairing_capability_grants WHERE capability = 23");
    s.computer->refresh();
    s.clocks.mono += 1s;
    co_await s.computer->tick();
    EXPECT_TRUE(offered_ids(co_await s.to_viewer()).empty());
    EXPECT_TRUE(s.computer->offer_recipients().empty());
    co_await s.p.b.edit_store("INSERT INTO pairing_capability_grants (device_id, direction, capability) VALUES ('" +
                              protocol::device_id_text(s.viewer_id()) + "', 1, 23)");
    s.clocks.mono += 1s;
    co_await s.computer->tick();
    EXPECT_EQ(offered_ids(co_await s.to_viewer()), offered_session());
    s.clocks.mono += 1s;
    co_await s.computer->tick();
    EXPECT_TRUE(offered_ids(co_await s.to_viewer()).empty());

    // After a refresh an empty list is offered once the refresh has settled.
    he::Sessions none{};
    co_await s.computer->on_host_event(std::move(none));
    s.computer->refresh();
    co_await s.computer->tick();
    EXPECT_TRUE(offered_ids(co_await s.to_viewer()).empty());
    s.clocks.mono += kChangeSettle;
    co_await s.computer->tick();
    EXPECT_EQ(offered_ids(co_await s.to_viewer()), offered_nothing());
  });
}

struct AttachCase {
  std::string name;
  std::string session;
  bool host;
  bool local;
  bool relay;
  CodingOutcome outcome;
};

TEST_F(CodingRuntime, AttachOutcomes) {
  const std::vector<AttachCase> cases = {
      {"listed, local network", kSession, true, true, false, CodingOutcome::ok},
      {"not listed", hex_id(9), true, true, false, CodingOutcome::gone},
      {"no host", kSession, false, true, false, CodingOutcome::gone},
      {"other path, relay off", kSession, true, false, false, CodingOutcome::needs_direct_path},
      {"other path, relay on", kSession, true, false, true, CodingOutcome::ok},
  };
  for (const AttachCase& each : cases) {
    SCOPED_TRACE(each.name);
    const AttachCase* current = &each;
    with_sides([current](Sides& s) -> asio::awaitable<void> {
      const AttachCase& c = *current;
      co_await s.computer->tick();
      (void)co_await s.to_viewer();
      if (!c.host) s.computer_ports->host_object.reset();
      s.computer_ports->local = c.local;
      s.computer_ports->relay = c.relay;
      protocol::CodingStep attach = protocol::CodingAttach{c.session, 0};
      auto attached = of<protocol::CodingAttached>(co_await s.ask(std::move(attach)));
      EXPECT_EQ(attached.size(), 1u);
      if (attached.empty()) co_return;
      EXPECT_EQ(attached[0].session_id, c.session);
      EXPECT_EQ(attached[0].outcome, c.outcome);
      EXPECT_EQ(s.computer->attachments().size(), c.outcome == CodingOutcome::ok ? 1u : 0u);
      if (c.outcome == CodingOutcome::ok)
        EXPECT_EQ(attached[0].stream_key, s.computer->attachments().at(c.session).stream_key);
      else
        EXPECT_EQ(attached[0].stream_key, protocol::Digest32{});
    });
  }
  // Without the grant: not_granted.
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.computer->tick();
    (void)co_await s.to_viewer();
    co_await s.p.b.edit_store("DELETE FROM pairing_capability_grants WHERE capability = 23");
    protocol::CodingStep attach = protocol::CodingAttach{kSession, 0};
    auto attached = of<protocol::CodingAttached>(co_await s.ask(std::move(attach)));
    EXPECT_EQ(attached.size(), 1u);
    if (!attached.empty()) EXPECT_EQ(attached[0].outcome, CodingOutcome::not_granted);
  });
}

TEST_F(CodingRuntime, HostEventsReachTheAttachedStream) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.attach_and_stream();
    const uint64_t generation = s.computer->attachments().at(kSession).generation;
    he::Output output{kSession, 7, "hello"};
    co_await s.computer->on_host_event(std::move(output));
    he::Screen screen{kSession, 9, "screen"};
    co_await s.computer->on_host_event(std::move(screen));
    he::Held held{kSession, {4, 5}};
    co_await s.computer->on_host_event(std::move(held));
    he::Output other{hex_id(3), 0, "not attached"};
    co_await s.computer->on_host_event(std::move(other));
    EXPECT_EQ(s.drain(), (std::vector<WireMessage>{coding::Output{7, "hello"}, coding::Snapshot{9, "screen"},
                                                   coding::Event{event::Held{{4, 5}}}}));
    // The viewer's resume request goes to the session without a lease.
    s.computer->on_stream_event({kSession, coding_stream::StreamMessage{Resume{42}}, generation, s.viewer_id(),
                                 coding_stream::kHostingRole});
    EXPECT_EQ(s.host->resumes, std::vector<uint64_t>{42});
    // Events of an older generation are ignored.
    s.computer->on_stream_event({kSession, coding_stream::StreamMessage{Resume{43}}, generation - 1, s.viewer_id(),
                                 coding_stream::kHostingRole});
    EXPECT_EQ(s.host->resumes.size(), 1u);

    // Attention reaches the viewer, its text cut at 200 characters.
    std::string text;
    for (int i = 0; i < 300; ++i) text += "\xc3\xa9";  // two bytes each
    he::Attention needs{kSession, event::NeedsYou{text}};
    co_await s.computer->on_host_event(std::move(needs));
    he::Attention done{kSession, event::Done{"finished"}};
    co_await s.computer->on_host_event(std::move(done));
    he::Attention working{kSession, event::Working{}};
    co_await s.computer->on_host_event(std::move(working));
    auto delivered = co_await s.to_viewer();
    auto attention = of<protocol::CodingAttention>(delivered);
    EXPECT_EQ(attention.size(), 2u);
    if (attention.size() == 2) {
      EXPECT_EQ(attention[0].text, text.substr(0, 400));
      EXPECT_TRUE(attention[0].urgent);
      EXPECT_EQ(attention[1].text, "finished");
      EXPECT_FALSE(attention[1].urgent);
    }
    for (const auto& m : delivered) {
      const uint64_t lifetime = std::holds_alternative<protocol::CodingAttention>(m.step) ? kAttentionLifetimeMs
                                                                                           : kMessageLifetimeMs;
      EXPECT_EQ(m.expires_at_ms, m.created_at_ms + lifetime);
    }

    // The session's end goes out on the stream and ends the attachment.
    he::Ended ended{kSession, 3};
    co_await s.computer->on_host_event(std::move(ended));
    EXPECT_EQ(s.drain(), std::vector<WireMessage>{coding::Exit{3}});
    EXPECT_TRUE(s.computer->attachments().empty());
  });
}

// Output lost on the computer's side is asked of the session again once the stream's queue has
// room for the resend, and what was already on its way past the gap is held back until the
// resend comes, so the viewer sees no gap.
TEST_F(CodingRuntime, LostOutputIsAskedForAgainAndTheChunksPastTheGapAreHeldBack) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.attach_and_stream();
    const uint64_t generation = s.computer->attachments().at(kSession).generation;
    auto out = [&](uint64_t offset, const char* bytes = "x") -> asio::awaitable<void> {
      he::Output o{kSession, offset, bytes};
      co_await s.computer->on_host_event(std::move(o));
    };
    auto offsets = [&] {
      std::vector<uint64_t> got;
      for (auto& m : s.drain())
        if (auto* o = std::get_if<coding::Output>(&m)) got.push_back(o->offset);
      return got;
    };
    // The queue fills and the next chunk is dropped. Asked for while the queue is full, the
    // resend would find it full again: the host is asked by the first chunk that comes once the
    // stream has taken half the queue. Chunks behind the gap wait until the resend's first chunk.
    for (uint64_t i = 0; i < coding_stream::kOutgoingQueue; ++i) co_await out(i);
    co_await out(64);
    co_await out(65);
    EXPECT_TRUE(s.host->resumes.empty());
    EXPECT_EQ(offsets().size(), coding_stream::kOutgoingQueue);
    co_await out(66);
    EXPECT_EQ(s.host->resumes, std::vector<uint64_t>{64});
    co_await out(67);
    co_await out(64, "xyz");
    co_await out(67);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{64, 67}));

    // Output that never reached the computer (a gap in the host's events): asked for from the
    // end of the last chunk queued. A resend that loses its own first chunk is asked once more.
    co_await out(70);
    EXPECT_EQ(s.host->resumes, (std::vector<uint64_t>{64, 68}));
    co_await out(71);
    co_await out(69);
    EXPECT_EQ(s.host->resumes, (std::vector<uint64_t>{64, 68, 68}));
    co_await out(70);
    co_await out(67, "xyz");  // overlapping the gap's start: goes out whole
    co_await out(70);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{67, 70}));

    // The viewer's own request decides: nothing is held back after it.
    co_await out(75);
    EXPECT_EQ(s.host->resumes.back(), 71u);
    s.computer->on_stream_event({kSession, coding_stream::StreamMessage{Resume{60}}, generation, s.viewer_id(),
                                 coding_stream::kHostingRole});
    EXPECT_EQ(s.host->resumes.back(), 60u);
    co_await out(76);
    co_await out(60);
    EXPECT_EQ(offsets(), (std::vector<uint64_t>{76, 60}));

    // A snapshot starts the count again at its offset.
    he::Screen screen{kSession, 100, "screen"};
    co_await s.computer->on_host_event(std::move(screen));
    co_await out(100);
    co_await out(102);
    EXPECT_EQ(s.host->resumes.back(), 101u);
    co_await out(101, "xy");
    EXPECT_EQ(s.drain(), (std::vector<WireMessage>{coding::Snapshot{100, "screen"}, coding::Output{100, "x"},
                                                   coding::Output{101, "xy"}}));

    // A queue that stays full: nothing is asked while it is; once the stream has taken half of
    // it, the next chunk asks, or, when no chunk comes, the run loop's next look (which it takes
    // again shortly while a resend is put off) or the tick.
    const size_t before = s.host->resumes.size();
    for (uint64_t i = 0; i < coding_stream::kOutgoingQueue; ++i) co_await out(103 + i);
    for (uint64_t i = 0; i < 20; ++i) co_await out(167);
    EXPECT_EQ(s.host->resumes.size(), before);
    EXPECT_TRUE(s.computer->ask_put_off_resends());  // still full: put off
    EXPECT_EQ(s.host->resumes.size(), before);
    (void)s.drain();
    EXPECT_FALSE(s.computer->ask_put_off_resends());
    EXPECT_FALSE(s.computer->ask_put_off_resends());  // asked once, not again
    co_await s.computer->tick();
    EXPECT_EQ(s.host->resumes.back(), 167u);
    EXPECT_EQ(s.host->resumes.size(), before + 1);
    co_await out(168);
    co_await out(167);
    EXPECT_EQ(offsets(), std::vector<uint64_t>{167});

    // A resend that keeps losing its own first chunk on the way: the host is asked
    // kMaxOutputResends times; then the gap goes on to the viewer, which asks for itself.
    const size_t asked = s.host->resumes.size();
    co_await out(170);
    for (uint32_t i = 1; i < kMaxOutputResends; ++i) co_await out(169);
    EXPECT_EQ(s.host->resumes.size(), asked + kMaxOutputResends);
    EXPECT_EQ(s.host->resumes.back(), 168u);
    co_await out(169);
    EXPECT_EQ(offsets(), std::vector<uint64_t>{169});
    EXPECT_EQ(s.host->resumes.size(), asked + kMaxOutputResends);

    // A host that cannot take the request: the chunk is dropped and nothing is held back.
    s.host->accept_resume = false;
    for (uint64_t i = 0; i < coding_stream::kOutgoingQueue; ++i) co_await out(201 + i);
    co_await out(201 + coding_stream::kOutgoingQueue);
    (void)s.drain();
    co_await out(202 + coding_stream::kOutgoingQueue);
    EXPECT_EQ(offsets(), std::vector<uint64_t>{202 + coding_stream::kOutgoingQueue});
  });
}

TEST_F(CodingRuntime, AttachmentsEnd) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.computer->tick();
    (void)co_await s.to_viewer();
    protocol::CodingStep attach = protocol::CodingAttach{kSession, 0};
    (void)co_await s.ask(std::move(attach));
    // An accepted stream is matched against the viewer's attachments without a stream.
    s.computer->on_stream_event({"", coding_stream::StreamIncoming{}, 0, s.viewer_id(), coding_stream::kHostingRole});
    EXPECT_EQ(s.computer_ports->served.size(), 1u);
    if (!s.computer_ports->served.empty()) EXPECT_EQ(s.computer_ports->served[0].size(), 1u);
    // Without a stream for 20 s the attachment is dropped.
    s.clocks.mono += kAttachWithoutStream - 1s;
    co_await s.computer->tick();
    EXPECT_EQ(s.computer->attachments().size(), 1u);
    s.clocks.mono += 1s;
    co_await s.computer->tick();
    EXPECT_TRUE(s.computer->attachments().empty());
    (void)co_await s.to_viewer();

    // One with its stream stays; a list without its session drops it; so does the stream's end.
    co_await s.attach_and_stream();
    s.clocks.mono += kAttachWithoutStream;
    co_await s.computer->tick();
    EXPECT_EQ(s.computer->attachments().size(), 1u);
    he::Sessions same{{host_session(kSession)}};
    co_await s.computer->on_host_event(std::move(same));
    EXPECT_EQ(s.computer->attachments().size(), 1u);
    const uint64_t generation = s.computer->attachments().at(kSession).generation;
    s.computer->on_stream_event(
        {kSession, coding_stream::StreamEnded{}, generation, s.viewer_id(), coding_stream::kHostingRole});
    EXPECT_TRUE(s.computer->attachments().empty());
    (void)co_await s.to_viewer();
    co_await s.attach_and_stream();
    he::Sessions gone{{host_session(hex_id(1))}};
    co_await s.computer->on_host_event(std::move(gone));
    EXPECT_TRUE(s.computer->attachments().empty());

    // A detach from the viewer ends its attachment.
    he::Sessions back{{host_session(kSession)}};
    co_await s.computer->on_host_event(std::move(back));
    (void)co_await s.to_viewer();
    co_await s.attach_and_stream();
    protocol::CodingStep detach = protocol::CodingDetach{kSession};
    EXPECT_TRUE((co_await s.ask(std::move(detach))).empty());
    EXPECT_TRUE(s.computer->attachments().empty());
  });
}

TEST_F(CodingRuntime, EveryRunSubscribesToTheHostAgain) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.attach_and_stream();
    EXPECT_EQ(s.host->attaches, 1);
    EXPECT_TRUE(s.computer->subscribed());
    // A tick while subscribed does not attach again.
    co_await s.computer->tick();
    EXPECT_EQ(s.host->attaches, 1);
    // A restarted service state subscribes again, listens again and offers the sessions again.
    s.computer.emplace(*s.computer_ports);
    EXPECT_TRUE(co_await s.computer->load());
    co_await s.computer->tick();
    EXPECT_EQ(s.host->attaches, 2);
    EXPECT_EQ(s.computer_ports->listens, 2);
    EXPECT_EQ(offered_ids(co_await s.to_viewer()), offered_session());
    // The new subscription receives the host's events.
    hosts::CodingHostEvent ended = he::Ended{kSession, 0};
    EXPECT_TRUE(s.host->events->try_send(std::move(ended)));
    EXPECT_TRUE(s.computer_ports->host_events && s.computer_ports->host_events->try_recv().has_value());
    // Once that stream ends, the next tick subscribes again.
    s.computer->host_events_ended();
    co_await s.computer->tick();
    EXPECT_EQ(s.host->attaches, 3);

    // Subscribed before the transport ran: each tick tries the listener again until it is there.
    s.computer.emplace(*s.computer_ports);
    s.computer_ports->transport_up = false;
    s.computer_ports->listens = 0;
    co_await s.computer->tick();
    co_await s.computer->tick();
    EXPECT_EQ(s.computer_ports->listens, 2);
    s.computer_ports->transport_up = true;
    co_await s.computer->tick();
    co_await s.computer->tick();
    EXPECT_EQ(s.computer_ports->listens, 3);
  });
}

}  // namespace
}  // namespace korvane::coding

namespace korvane::coding {
namespace {

// ---- The viewing role ----

using ViewEvent = core::events::CodingViewChanged;

std::vector<ViewState> view_states(const TestPorts& ports) {
  std::vector<ViewState> out;
  for (const auto& v : ports.published<ViewEvent>()) out.push_back(v.state);
  return out;
}

TEST_F(CodingRuntime, ViewerPublishesTheStreamsOutputFromItsOffset) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.follow(5);
    EXPECT_EQ(view_states(*s.viewer_ports), (std::vector<ViewState>{ViewState::attaching, ViewState::open}));
    EXPECT_EQ(s.viewer_ports->opened.size(), 1u);
    if (s.viewer_ports->opened.size() != 1 || !s.view()) co_return;
    const auto& opened = s.viewer_ports->opened[0];
    EXPECT_EQ(opened.peer, s.computer_id());
    EXPECT_EQ(opened.generation, s.view()->generation);
    EXPECT_EQ(opened.stream_key, s.computer->attachments().at(kSession).stream_key);
    EXPECT_EQ(opened.first, WireMessage(Resume{5}));

    struct Chunk {
      std::string name;
      WireMessage message;
      std::optional<std::string> published;  // coding_output, or coding_snapshot for a snapshot
      uint64_t from_offset;
      std::vector<WireMessage> asked;  // what the viewer queued on its stream
    };
    const std::vector<Chunk> chunks = {
        {"at the offset: whole", coding::Output{5, "hello"}, "hello", 10, {}},
        {"overlapping: from the first new byte", coding::Output{8, "lo world"}, " world", 16, {}},
        {"wholly before: dropped", coding::Output{0, "old"}, std::nullopt, 16, {}},
        {"empty at the offset: nothing new", coding::Output{16, ""}, std::nullopt, 16, {}},
        {"after a gap: resume from the offset", coding::Output{20, "gap"}, std::nullopt, 16, {Resume{16}}},
        {"the gap again: one request per chunk", coding::Output{21, "ap"}, std::nullopt, 16, {Resume{16}}},
        {"the gap filled", coding::Output{16, "abcdgap"}, "abcdgap", 23, {}},
        {"a snapshot moves the offset back", coding::Snapshot{3, "screen"}, "screen", 3, {}},
        {"and forward", coding::Snapshot{50, "later"}, "later", 50, {}},
        {"other kinds are dropped", Resume{1}, std::nullopt, 50, {}},
    };
    for (const Chunk& c : chunks) {
      SCOPED_TRACE(c.name);
      s.viewer_ports->events.clear();
      s.viewer_event(coding_stream::StreamMessage{c.message});
      std::vector<std::string> got;
      for (const auto& o : s.viewer_ports->published<core::events::CodingOutput>())
        got.emplace_back(o.bytes.begin(), o.bytes.end());
      for (const auto& o : s.viewer_ports->published<core::events::CodingSnapshot>())
        got.emplace_back(o.screen.begin(), o.screen.end());
      EXPECT_EQ(got, c.published ? std::vector<std::string>{*c.published} : std::vector<std::string>{});
      EXPECT_EQ(s.view()->from_offset, c.from_offset);
      EXPECT_EQ(s.from_viewer(), c.asked);
    }
    for (const auto& o : s.viewer_ports->published<core::events::CodingSnapshot>()) {
      EXPECT_EQ(o.peer_device_id, s.computer_id());
      EXPECT_EQ(o.session_id, kSession);
    }

    // The held inputs are shown; events of an older stream change nothing.
    s.viewer_ports->events.clear();
    s.viewer_event(coding_stream::StreamMessage{coding::Event{event::Held{{4, 5}}}});
    s.viewer->on_stream_event({kSession, coding_stream::StreamMessage{coding::Output{50, "stale"}},
                               s.view()->generation - 1, s.computer_id(), coding_stream::kViewingRole});
    auto changed = s.viewer_ports->published<ViewEvent>();
    EXPECT_EQ(changed.size(), 1u);
    if (!changed.empty()) EXPECT_EQ(changed[0].held, (std::vector<uint64_t>{4, 5}));
    EXPECT_TRUE(s.viewer_ports->published<core::events::CodingOutput>().empty());

    // The session's end ends the view; the stream's end leaves it ended with no retry.
    s.viewer_event(coding_stream::StreamMessage{coding::Exit{0}});
    EXPECT_EQ(s.view()->state, ViewState::ended);
    s.viewer_event(coding_stream::StreamEnded{});
    EXPECT_EQ(s.view()->state, ViewState::ended);
    EXPECT_FALSE(s.view()->retry_at);
    EXPECT_TRUE(s.viewer_ports->opened[0].task.expired());
    const uint64_t counter = s.viewer->attach_counter();
    s.clocks.mono += 30s;
    co_await s.viewer->tick();
    EXPECT_EQ(s.viewer->attach_counter(), counter);
  });
}

TEST_F(CodingRuntime, ViewerTakesControlWithTheClientsSignatureAndSendsItsInputs) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    co_await s.follow();
    if (!s.view()) co_return;
    const Lease token = s.view()->input_token;
    // Without a lease the inputs wait.
    s.viewer->send_coding_input(s.computer_id(), kSession, Prompt{"one"});
    s.viewer->send_coding_input(s.computer_id(), kSession, Keys{{0x1b}});
    EXPECT_TRUE(s.from_viewer().empty());
    EXPECT_EQ(s.view()->pending.size(), 2u);

    auto take = [&](const NodeSigner::Key& key, bool wrong_nonce) -> asio::awaitable<std::vector<protocol::Coding>> {
      s.viewer_ports->events.clear();
      co_await s.viewer->take_coding_control(s.computer_id(), kSession);
      EXPECT_EQ(of<protocol::CodingLeaseRequest>(co_await s.to_computer()).size(), 1u);
      (void)co_await s.to_viewer();
      auto asked = s.viewer_ports->published<core::events::CodingSignRequested>();
      EXPECT_EQ(asked.size(), 1u);
      if (asked.empty()) co_return std::vector<protocol::Coding>{};
      base::Bytes signature = signer_->sign(key, asked[0].statement);
      if (wrong_nonce) {
        // A nonce that differs in one byte from the challenge's sends nothing.
        auto nonce = asked[0].nonce;
        nonce[31] ^= 1;
        co_await s.viewer->prove_coding_lease(s.computer_id(), kSession, nonce, signature);
        EXPECT_TRUE((co_await s.to_computer()).empty());
      }
      co_await s.viewer->prove_coding_lease(s.computer_id(), kSession, asked[0].nonce, std::move(signature));
      (void)co_await s.to_computer();
      co_return co_await s.to_viewer();
    };
    auto results = of<protocol::CodingLeaseResult>(co_await take(*key_, true));
    EXPECT_EQ(results.size(), 1u);
    if (results.empty()) co_return;
    EXPECT_EQ(results[0].outcome, CodingOutcome::ok);
    auto changed = s.viewer_ports->published<ViewEvent>();
    EXPECT_FALSE(changed.empty());
    if (!changed.empty()) {
      EXPECT_TRUE(changed.back().controlling);
      EXPECT_EQ(changed.back().lease_until_ms, results[0].until_ms);
    }
    // The granted lease sends the waiting inputs in order; they reach the session through the
    // computer's stream under its lease.
    auto sent = s.from_viewer();
    const std::vector<WireMessage> waiting = {Input{token, 1, Prompt{"one"}}, Input{token, 2, Keys{{0x1b}}}};
    EXPECT_EQ(sent, waiting);
    const uint64_t generation = s.computer->attachments().at(kSession).generation;
    for (auto& m : sent)
      s.computer->on_stream_event(
          {kSession, coding_stream::StreamMessage{std::move(m)}, generation, s.viewer_id(), coding_stream::kHostingRole});
    EXPECT_EQ(s.host->inputs, (std::vector<coding::Input>{std::get<Input>(waiting[0]), std::get<Input>(waiting[1])}));
    // Under the lease an input goes out at once.
    s.viewer->send_coding_input(s.computer_id(), kSession, Cancel{1});
    EXPECT_EQ(s.from_viewer(), (std::vector<WireMessage>{Input{token, 3, Cancel{1}}}));

    // Acknowledgements under another token remove nothing; the view's own remove that input,
    // whatever the outcome.
    s.viewer_event(coding_stream::StreamMessage{Ack{Lease{9}, 1, AckOutcome::written}});
    EXPECT_EQ(s.view()->pending.size(), 3u);
    s.viewer_event(coding_stream::StreamMessage{Ack{token, 1, AckOutcome::written}});
    s.viewer_event(coding_stream::StreamMessage{Ack{token, 3, AckOutcome::refused}});
    EXPECT_EQ(s.view()->pending.size(), 1u);
    EXPECT_EQ(s.view()->pending.count(2), 1u);

    // Released: no control, and inputs wait again; nothing is sent to the computer.
    s.viewer->release_coding_control(s.computer_id(), kSession);
    EXPECT_FALSE(s.viewer_ports->published<ViewEvent>().back().controlling);
    s.viewer->send_coding_input(s.computer_id(), kSession, Prompt{"two"});
    EXPECT_TRUE(s.from_viewer().empty());
    EXPECT_TRUE((co_await s.to_computer()).empty());

    // A statement signed by another key: bad_signature, and the view stays without control.
    results = of<protocol::CodingLeaseResult>(co_await take(*other_, false));
    EXPECT_EQ(results.size(), 1u);
    auto refused = s.viewer_ports->published<core::events::CodingControlRefused>();
    EXPECT_EQ(refused.size(), 1u);
    if (!refused.empty()) EXPECT_EQ(refused[0].outcome, CodingOutcome::bad_signature);
    EXPECT_FALSE(s.view()->wants_control);
    EXPECT_FALSE(s.view()->lease_until_ms);
    EXPECT_FALSE(s.viewer_ports->published<ViewEvent>().back().controlling);
    EXPECT_TRUE(s.from_viewer().empty());
  });
}

TEST_F(CodingRuntime, InputSizesAndThePendingLimit) {
  struct Case {
    std::string name;
    InputAction action;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"empty prompt", Prompt{""}, false},
      {"16385-byte prompt", Prompt{std::string(16385, 'p')}, false},
      {"no key bytes", Keys{}, false},
      {"65 key bytes", Keys{std::vector<uint8_t>(65, 'k')}, false},
      {"64 key bytes", Keys{std::vector<uint8_t>(64, 'k')}, true},
      {"16384-byte prompt", Prompt{std::string(16384, 'p')}, true},
      {"cancel", Cancel{7}, true},
  };
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.viewer->attach_coding(s.computer_id(), kSession, 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      s.viewer_ports->errors.clear();
      const size_t before = s.view()->pending.size();
      s.viewer->send_coding_input(s.computer_id(), kSession, c.action);
      EXPECT_EQ(s.viewer_ports->errors,
                c.taken ? std::vector<ServiceError>{} : std::vector<ServiceError>{ServiceError::invalid_input});
      EXPECT_EQ(s.view()->pending.size(), before + (c.taken ? 1 : 0));
    }
    // 64 inputs wait at most; the 65th is dropped without an event and takes no number.
    while (s.view()->pending.size() < kPendingInputs) s.viewer->send_coding_input(s.computer_id(), kSession, Cancel{});
    const uint64_t next = s.view()->next_seq;
    s.viewer_ports->events.clear();
    s.viewer->send_coding_input(s.computer_id(), kSession, Prompt{"dropped"});
    EXPECT_EQ(s.view()->pending.size(), kPendingInputs);
    EXPECT_EQ(s.view()->next_seq, next);
    EXPECT_TRUE(s.viewer_ports->events.empty());
    // An input for a session without a view is dropped silently.
    s.viewer->send_coding_input(s.computer_id(), hex_id(4), Prompt{"nobody"});
    EXPECT_TRUE(s.viewer_ports->errors.empty());
  });
}

TEST_F(CodingRuntime, TickReattachesViewsAndAsksForControlAgain) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    co_await s.enrol(*key_, *signer_);
    co_await s.computer->tick();
    (void)co_await s.to_viewer();
    co_await s.viewer->attach_coding(s.computer_id(), kSession, 3);
    // Control asked for before any stream: nothing is sent, the wish is kept.
    co_await s.viewer->take_coding_control(s.computer_id(), kSession);
    EXPECT_TRUE(s.view()->wants_control);
    // Unanswered attach requests are repeated every 10 s with a new id and the next generation.
    std::vector<protocol::Id16> ids;
    ids.push_back(s.view()->attach_id);
    const std::vector<uint64_t> generations = {2, 3};
    for (uint64_t generation : generations) {
      s.viewer_ports->queued.clear();
      s.clocks.mono += kAttachAnswer - 1s;
      co_await s.viewer->tick();
      EXPECT_TRUE(s.viewer_ports->queued.empty());
      s.clocks.mono += 1s;
      co_await s.viewer->tick();
      EXPECT_EQ(s.view()->generation, generation);
      EXPECT_TRUE(std::find(ids.begin(), ids.end(), s.view()->attach_id) == ids.end());
      ids.push_back(s.view()->attach_id);
    }
    auto attach = of<protocol::CodingAttach>(co_await s.to_computer());
    EXPECT_EQ(attach, (std::vector<protocol::CodingAttach>{protocol::CodingAttach{kSession, 3}}));
    (void)co_await s.to_viewer();
    EXPECT_EQ(s.viewer_ports->opened.size(), 1u);
    // A stream of an earlier attach changes nothing.
    auto [old_tx, old_rx] = async::mpsc::channel<WireMessage>(1);
    s.viewer->on_stream_event({kSession, coding_stream::StreamAttached{std::move(old_tx)}, 2, s.computer_id(),
                               coding_stream::kViewingRole});
    EXPECT_EQ(s.view()->state, ViewState::attaching);
    s.computer_stream();
    s.viewer_stream_runs();
    EXPECT_EQ(s.view()->state, ViewState::open);

    // With the stream there, the tick asks for control, and not again while that request is
    // younger than 10 s.
    co_await s.viewer->tick();
    EXPECT_EQ(of<protocol::CodingLeaseRequest>(co_await s.to_computer()).size(), 1u);
    s.computer_ports->queued.clear();  // the challenge never arrives
    s.clocks.mono += kControlAnswer - 1s;
    co_await s.viewer->tick();
    EXPECT_TRUE(s.viewer_ports->queued.empty());
    s.clocks.mono += 1s;
    co_await s.viewer->tick();
    EXPECT_EQ(of<protocol::CodingLeaseRequest>(co_await s.to_computer()).size(), 1u);
    (void)co_await s.to_viewer();
    auto asked = s.viewer_ports->published<core::events::CodingSignRequested>();
    EXPECT_EQ(asked.size(), 1u);
    if (asked.empty()) co_return;
    base::Bytes signature = signer_->sign(*key_, asked.back().statement);
    co_await s.viewer->prove_coding_lease(s.computer_id(), kSession, asked[0].nonce, std::move(signature));
    (void)co_await s.to_computer();
    (void)co_await s.to_viewer();
    EXPECT_TRUE(s.view()->lease_until_ms);
    // Under the lease the tick asks nothing; once it has run out it asks again.
    co_await s.viewer->tick();
    EXPECT_TRUE(s.viewer_ports->queued.empty());
    s.clocks.wall_offset_ms += int64_t(kLeaseMs) + 1000;
    co_await s.viewer->tick();
    EXPECT_EQ(of<protocol::CodingLeaseRequest>(co_await s.to_computer()).size(), 1u);
    s.computer_ports->queued.clear();

    // The stream ends: no control, reconnecting, and a new attach a second later from the offset
    // reached.
    s.viewer_event(coding_stream::StreamMessage{coding::Output{3, "abc"}});
    s.viewer_event(coding_stream::StreamEnded{});
    EXPECT_EQ(s.view()->state, ViewState::reconnecting);
    EXPECT_FALSE(s.viewer_ports->published<ViewEvent>().back().controlling);
    EXPECT_TRUE(s.viewer_ports->opened[0].task.expired());
    s.viewer_ports->queued.clear();
    co_await s.viewer->tick();
    EXPECT_TRUE(s.viewer_ports->queued.empty());
    s.clocks.mono += kStreamRetry;
    co_await s.viewer->tick();
    EXPECT_EQ(s.view()->generation, 4u);
    // That request is lost: 10 s later the view, still reconnecting, asks again.
    s.viewer_ports->queued.clear();
    s.clocks.mono += kAttachAnswer - 1s;
    co_await s.viewer->tick();
    EXPECT_TRUE(s.viewer_ports->queued.empty());
    s.clocks.mono += 1s;
    co_await s.viewer->tick();
    EXPECT_EQ(s.view()->generation, 5u);
    EXPECT_EQ(s.view()->state, ViewState::reconnecting);
    auto reattached = of<protocol::CodingAttach>(co_await s.to_computer());
    EXPECT_EQ(reattached, (std::vector<protocol::CodingAttach>{protocol::CodingAttach{kSession, 6}}));
    (void)co_await s.to_viewer();
    EXPECT_EQ(s.viewer_ports->opened.size(), 2u);
    if (s.viewer_ports->opened.size() == 2) EXPECT_EQ(s.viewer_ports->opened[1].first, WireMessage(Resume{6}));
  });
}

TEST_F(CodingRuntime, AttachAnswers) {
  struct Case {
    std::string name;
    std::string session;
    bool local;
    bool granted;
    bool transport;
    ViewState state;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"accepted", kSession, true, true, true, ViewState::attaching, true},
      {"accepted without a transport", kSession, true, true, false, ViewState::attaching, false},
      {"not listed", hex_id(2), true, true, true, ViewState::ended, false},
      {"another path", kSession, false, true, true, ViewState::needs_direct_path, false},
      {"not granted", kSession, true, false, true, ViewState::refused, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const Case* current = &each;
    with_sides([current](Sides& s) -> asio::awaitable<void> {
      const Case& c = *current;
      co_await s.computer->tick();
      (void)co_await s.to_viewer();
      s.computer_ports->local = c.local;
      s.viewer_ports->transport = c.transport;
      if (!c.granted) co_await s.p.b.edit_store("DELETE FROM pairing_capability_grants WHERE capability = 23");
      co_await s.viewer->attach_coding(s.computer_id(), c.session, 0);
      (void)co_await s.to_computer();
      (void)co_await s.to_viewer();
      const CodingView& view = s.viewer->views().at(ViewKey{s.computer_id(), c.session});
      const bool accepted = c.state == ViewState::attaching;
      EXPECT_EQ(view.state, c.state);
      EXPECT_EQ(view.attached, accepted);
      EXPECT_EQ(s.viewer_ports->opened.size(), c.opened ? 1u : 0u);
      EXPECT_EQ(view_states(*s.viewer_ports).back(), c.state);
      if (!accepted) co_return;
      // A second answer to an accepted attach, or an answer under another id, changes nothing.
      std::vector<protocol::Id16> ops(2, protocol::Id16{1});
      ops[0] = view.attach_id;
      for (const protocol::Id16& op : ops) {
        protocol::CodingStep again = protocol::CodingAttached{c.session, {}, CodingOutcome::gone};
        co_await s.tell_viewer(op, std::move(again));
      }
      EXPECT_EQ(view.state, ViewState::attaching);
    });
  }
}

TEST_F(CodingRuntime, SessionListsAndViewsOfAPeer) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    using Changed = core::events::CodingSessionsChanged;
    // The load set an empty baseline: the computer's first list is published.
    co_await s.computer->tick();
    (void)co_await s.to_viewer();
    auto changed = s.viewer_ports->published<Changed>();
    EXPECT_EQ(changed.size(), 1u);
    if (changed.size() == 1 && changed[0].sessions.size() == 1) {
      EXPECT_EQ(changed[0].sessions[0].peer_device_id, protocol::device_id_text(s.computer_id()));
      EXPECT_EQ(changed[0].sessions[0].entry.session_id, kSession);
      EXPECT_EQ(changed[0].sessions[0].entry.tool_name, "Claude Code");
    }
    // The same list again publishes nothing; asking publishes it anyway.
    s.clocks.mono += kFullReoffer;
    co_await s.computer->tick();
    (void)co_await s.to_viewer();
    EXPECT_EQ(s.viewer_ports->published<Changed>().size(), 1u);
    s.viewer->get_coding_sessions();
    EXPECT_EQ(s.viewer_ports->published<Changed>().size(), 2u);

    // Lists are shown for less than 150 s after they arrived, sorted by their start.
    s.viewer_ports->events.clear();
    const protocol::CodingSessionEntry early = session_entry(host_session(hex_id(1), 1));
    const protocol::CodingSessionEntry late = session_entry(host_session(kSession, 9));
    protocol::CodingStep list = protocol::CodingList{{late, early}};
    co_await s.tell_viewer(protocol::Id16{1}, std::move(list));
    changed = s.viewer_ports->published<Changed>();
    EXPECT_EQ(changed.size(), 1u);
    if (changed.size() == 1 && changed[0].sessions.size() == 2) {
      EXPECT_EQ(changed[0].sessions[0].entry.session_id, hex_id(1));
      EXPECT_EQ(changed[0].sessions[1].entry.session_id, kSession);
    }
    s.clocks.mono += 149s;
    co_await s.viewer->tick();
    EXPECT_EQ(s.viewer_ports->published<Changed>().size(), 1u);
    s.clocks.mono += 1s;
    co_await s.viewer->tick();
    changed = s.viewer_ports->published<Changed>();
    EXPECT_EQ(changed.size(), 2u);
    if (changed.size() == 2) EXPECT_TRUE(changed[1].sessions.empty());
    EXPECT_EQ(s.viewer->session_lists().count(s.computer_id()), 1u);

    // Attention carries the tool and folder of the listed session, empty texts otherwise.
    protocol::CodingStep listed = protocol::CodingList{{session_entry(host_session(kSession))}};
    co_await s.tell_viewer(protocol::Id16{2}, std::move(listed));
    const std::vector<std::string> ids = {kSession, hex_id(7)};
    for (const auto& id : ids) {
      protocol::CodingStep attention = protocol::CodingAttention{id, "waiting", true};
      co_await s.tell_viewer(protocol::Id16{3}, std::move(attention));
    }
    auto attention = s.viewer_ports->published<core::events::CodingAttention>();
    EXPECT_EQ(attention.size(), 2u);
    if (attention.size() == 2) {
      EXPECT_EQ(attention[0], (core::events::CodingAttention{s.computer_id(), kSession, true, "waiting", "Claude Code",
                                                             "korvane"}));
      EXPECT_EQ(attention[1], (core::events::CodingAttention{s.computer_id(), hex_id(7), true, "waiting", "", ""}));
    }

    // Attaching twice replaces the view: the counter grows by two, the second attach remains.
    co_await s.viewer->attach_coding(s.computer_id(), kSession, 0);
    co_await s.viewer->attach_coding(s.computer_id(), kSession, 0);
    EXPECT_EQ(s.viewer->attach_counter(), 2u);
    EXPECT_EQ(s.viewer->views().size(), 1u);
    EXPECT_EQ(s.view()->generation, 2u);
    auto attaches = co_await s.to_computer();
    EXPECT_EQ(attaches.size(), 2u);
    if (attaches.size() == 2) EXPECT_EQ(s.view()->attach_id, attaches[1].operation_id);
    (void)co_await s.to_viewer();
    s.computer_stream();
    s.viewer_stream_runs();
    EXPECT_EQ(s.view()->state, ViewState::open);

    // A list without the session ends the view, once.
    s.viewer_ports->events.clear();
    const std::vector<uint8_t> ops = {4, 5};
    for (uint8_t op : ops) {
      protocol::CodingStep empty = protocol::CodingList{};
      co_await s.tell_viewer(protocol::Id16{op}, std::move(empty));
    }
    EXPECT_EQ(view_states(*s.viewer_ports), std::vector<ViewState>{ViewState::ended});

    // Detaching sends the detach, which ends the computer's attachment; a second detach sends
    // nothing.
    co_await s.viewer->detach_coding(s.computer_id(), kSession);
    EXPECT_TRUE(s.viewer->views().empty());
    EXPECT_EQ(of<protocol::CodingDetach>(co_await s.to_computer()).size(), 1u);
    EXPECT_TRUE(s.computer->attachments().empty());
    co_await s.viewer->detach_coding(s.computer_id(), kSession);
    EXPECT_TRUE(s.viewer_ports->queued.empty());

    // The peer's coding grant changes: its list and views go and the shown list empties.
    protocol::CodingStep again = protocol::CodingList{{session_entry(host_session(kSession))}};
    co_await s.tell_viewer(protocol::Id16{6}, std::move(again));
    co_await s.viewer->attach_coding(s.computer_id(), kSession, 0);
    s.viewer_ports->events.clear();
    co_await s.viewer->capability_changed(s.computer_id());
    EXPECT_TRUE(s.viewer->views().empty());
    EXPECT_TRUE(s.viewer->session_lists().empty());
    changed = s.viewer_ports->published<Changed>();
    EXPECT_EQ(changed.size(), 1u);
    if (!changed.empty()) EXPECT_TRUE(changed[0].sessions.empty());

    // Without the grant, lists and attention are dropped and attaching is refused.
    co_await s.p.a.edit_store("DELETE FROM pairing_capability_grants WHERE capability = 23");
    s.viewer_ports->events.clear();
    protocol::CodingStep dropped = protocol::CodingList{{session_entry(host_session(kSession))}};
    co_await s.tell_viewer(protocol::Id16{7}, std::move(dropped));
    protocol::CodingStep ignored = protocol::CodingAttention{kSession, "x", false};
    co_await s.tell_viewer(protocol::Id16{8}, std::move(ignored));
    EXPECT_TRUE(s.viewer_ports->events.empty());
    EXPECT_TRUE(s.viewer->session_lists().empty());
    co_await s.viewer->attach_coding(s.computer_id(), kSession, 0);
    EXPECT_EQ(s.viewer_ports->errors, std::vector<ServiceError>{ServiceError::permission_denied});
    EXPECT_TRUE(s.viewer->views().empty());
  });
}

TEST_F(CodingRuntime, AFreshStateWithoutALoadPublishesOnlyWhenAsked) {
  with_sides([&](Sides& s) -> asio::awaitable<void> {
    s.viewer.emplace(*s.viewer_ports);
    s.viewer_ports->events.clear();
    co_await s.computer->tick();
    (void)co_await s.to_viewer();
    EXPECT_TRUE(s.viewer_ports->published<core::events::CodingSessionsChanged>().empty());
    s.viewer->get_coding_sessions();
    auto changed = s.viewer_ports->published<core::events::CodingSessionsChanged>();
    EXPECT_EQ(changed.size(), 1u);
    if (!changed.empty()) EXPECT_EQ(changed[0].sessions.size(), 1u);
    // The stop hook drops the views with their streams.
    co_await s.viewer->attach_coding(s.computer_id(), kSession, 0);
    s.viewer->reset();
    EXPECT_TRUE(s.viewer->views().empty());
  });
}

}  // namespace
}  // namespace korvane::coding

namespace korvane::coding {
namespace {

// The list entry of a host session: texts cut at character boundaries, the optional version,
// the activity and the alerts.
TEST(CodingSessionEntry, CutsTextsAndMapsTheActivity) {
  const std::string e_acute = "\xc3\xa9";
  std::string long_folder;
  for (int i = 0; i < 200; ++i) long_folder += e_acute;
  std::string long_text(300, 'x');

  hosts::CodingHostSession s = host_session(kSession, 42);
  s.meta.folder = long_folder;
  s.meta.tool_version.reset();
  s.meta.alerts = Alerts::full;
  s.meta.cols = 120;
  s.meta.rows = 40;
  s.activity = {hosts::CodingActivityKind::needs_you, long_text};
  auto e = session_entry(s);
  EXPECT_EQ(e.session_id, kSession);
  EXPECT_EQ(e.folder, long_folder.substr(0, 128 * e_acute.size()));
  EXPECT_EQ(e.tool_version, "");
  EXPECT_EQ(e.state, protocol::CodingSessionState::needs_you);
  EXPECT_EQ(e.attention, long_text.substr(0, kAttentionChars));
  EXPECT_TRUE(e.alerts_full);
  EXPECT_EQ(e.started_at_ms, 42u);
  EXPECT_EQ(e.cols, 120);
  EXPECT_EQ(e.rows, 40);

  // Other activities carry no attention text; limited alerts are not full.
  s.meta.tool_version = std::string(40, 'v');
  s.meta.alerts = Alerts::limited;
  for (auto [kind, state] : {std::pair{hosts::CodingActivityKind::working, protocol::CodingSessionState::working},
                             std::pair{hosts::CodingActivityKind::idle, protocol::CodingSessionState::idle}}) {
    s.activity = {kind, "ignored"};
    auto other = session_entry(s);
    EXPECT_EQ(other.state, state);
    EXPECT_EQ(other.attention, "");
    EXPECT_EQ(other.tool_version, std::string(32, 'v'));
    EXPECT_FALSE(other.alerts_full);
  }
}

}  // namespace
}  // namespace korvane::coding
