// The coding service between two cores on their real components, started as korvaned starts
// them and seeded as paired: the first core is the phone (Node's crypto is its client: a P-256 key,
// DER signatures), the second the desktop, whose coding-session host is a fake one with one
// session and its output. The phone sees the session offered, attaches, and its terminal stream
// carries the whole output; it enrols, takes control by signing the lease statement, and its input
// reaches the session, which acknowledges it. A desktop stopped and started again on its store
// holds the phone's enrolled key from its first run. Runs only inside a network namespace of its
// own.
#include "coding_cores.hpp"

#include <korvane/core/coding_host.hpp>

#include <mutex>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
namespace he = hosts::coding_host_event;
using testing::cli;
using testing::in_own_namespace;
using testing::sha256_hex;
using Core = testing::CodingCore;

const std::string kSession = "0123456789abcdef0123456789abcdef";
constexpr size_t kChunk = 16384;

// Output that is neither short nor a whole number of chunks.
std::string session_output() {
  std::string out;
  for (size_t i = 0; out.size() < 300001; ++i) out += "line " + std::to_string(i) + ": \x1b[32mok\x1b[0m\r\n";
  out.resize(300001);
  return out;
}

// One session whose output is sent again from any offset the core asks for (what the event
// queue cannot take is lost, and asked for again by the viewer). It acknowledges the first input
// it receives and reports every later one as held.
class SessionHost final : public hosts::CodingHost {
 public:
  std::string debug_text() const override { return "test coding host"; }
  std::optional<async::mpsc::Receiver<hosts::CodingHostEvent>> attach() override {
    std::lock_guard lock(mutex);
    auto [tx, rx] = async::mpsc::channel<hosts::CodingHostEvent>(hosts::kCodingHostEventQueue);
    events = std::move(tx);
    return std::move(rx);
  }
  std::vector<hosts::CodingHostSession> list_sessions() override {
    hosts::CodingHostSession s;
    s.meta.session = kSession;
    s.meta.tool = "claude";
    s.meta.tool_name = "Claude Code";
    s.meta.folder = "korvane";
    s.meta.started_at_ms = 1;
    s.meta.cols = 80;
    s.meta.rows = 24;
    return {s};
  }
  bool resume_output(const std::string& session, uint64_t offset) override {
    std::lock_guard lock(mutex);
    resumes.push_back(offset);
    for (uint64_t at = offset; at < output.size(); at += kChunk) {
      hosts::CodingHostEvent e = he::Output{session, at, output.substr(at, kChunk)};
      if (!events || !events->try_send(std::move(e))) break;
    }
    return true;
  }
  bool send_input(const std::string& session, coding::Input input) override {
    std::lock_guard lock(mutex);
    inputs.push_back(input);
    if (!events) return true;
    if (inputs.size() == 1) {
      hosts::CodingHostEvent ack = he::Ack{session, coding::Ack{input.lease, input.seq, coding::AckOutcome::written}};
      (void)events->try_send(std::move(ack));
    } else {
      hosts::CodingHostEvent held = he::Held{session, {input.seq}};
      (void)events->try_send(std::move(held));
    }
    return true;
  }

  const std::string output = session_output();
  std::mutex mutex;
  std::optional<async::mpsc::Sender<hosts::CodingHostEvent>> events;
  std::vector<uint64_t> resumes;
  std::vector<coding::Input> inputs;
};

template <class Pred>
bool run_both(Core& a, Core& b, std::chrono::seconds limit, Pred done) {
  return testing::run_coding(a, b, limit, done);
}

class CodingCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_EQ(testing::seed_coding_pair(phone, desktop, ids), "");
    for (auto* c : {&phone, &desktop}) {
      c->start();
      c->send(core::cmd::Initialize{});
    }
    core::install_coding_host(*desktop.handle, host);
    ASSERT_TRUE(testing::until_established(phone, desktop, std::chrono::seconds(60), 50));
    ASSERT_EQ(client.key.spki.size(), 91u);
  }
  void TearDown() override {
    if (!phone.handle) return;
    testing::shut_down_both(phone, restarted.handle ? restarted : desktop);
  }

  size_t inputs() {
    std::lock_guard lock(host->mutex);
    return host->inputs.size();
  }
  bool take_control() { return client.take_control(phone, desktop, ids[1], kSession); }

  // Shuts the desktop down and starts it again, with the same host, on a copy of its store as the
  // stopped core left it: a daemon stopped and started again.
  void restart_desktop() {
    desktop.send(core::cmd::Shutdown{});
    ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] { return !desktop.all<ev::Stopped>().empty(); }));
    testing::copy_store(desktop, restarted);
    restarted.start();
    restarted.send(core::cmd::Initialize{});
    core::install_coding_host(*restarted.handle, host);
  }
  // The phone's control refusals so far.
  std::vector<ev::CodingControlRefused> refusals() const { return phone.all<ev::CodingControlRefused>(); }

  Core phone, desktop;
  Core restarted;  // the desktop after a restart, when a test restarts it
  protocol::DeviceId ids[2];
  std::shared_ptr<SessionHost> host = std::make_shared<SessionHost>();
  testing::CodingClient client;
};

TEST_F(CodingCores, PhoneFollowsTheSessionAndTypesUnderALease) {
  // The desktop offers its session; the phone shows it.
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
    auto lists = phone.all<ev::CodingSessionsChanged>();
    return !lists.empty() && lists.back().sessions.size() == 1;
  })) << phone.errors() << desktop.errors();
  const auto shown = phone.all<ev::CodingSessionsChanged>().back().sessions[0];
  EXPECT_EQ(shown.peer_device_id, protocol::device_id_text(ids[1]));
  EXPECT_EQ(shown.entry.session_id, kSession);
  EXPECT_EQ(shown.entry.tool_name, "Claude Code");

  // The phone attaches from offset 0; its stream carries the whole output, converging through
  // resume requests wherever a queue dropped some of it.
  phone.send(core::cmd::AttachCoding{ids[1], kSession, 0});
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(60),
                       [&] { return phone.output().size() >= host->output.size(); }))
      << phone.errors() << desktop.errors() << phone.output().size() << " bytes, view states " << phone.states();
  EXPECT_EQ(sha256_hex(phone.output()), sha256_hex(host->output));
  ASSERT_TRUE(phone.view());
  EXPECT_EQ(phone.view()->state, core::CodingViewState::open);
  EXPECT_FALSE(phone.view()->controlling);
  {
    std::lock_guard lock(host->mutex);
    ASSERT_FALSE(host->resumes.empty());
    EXPECT_EQ(host->resumes[0], 0u);
  }

  // Enrolled, but without a lease: the input waits on the phone and never reaches the session.
  ASSERT_TRUE(client.enrol(phone, desktop, ids)) << phone.errors() << desktop.errors();
  EXPECT_EQ(cli(desktop.dir.db(), "SELECT role, lower(hex(public_key)) FROM coding_keys;"),
            "1|" + base::hex_encode(client.key.spki) + "\n");
  phone.send(core::cmd::SendCodingInput{ids[1], kSession, core::cmd::CodingPrompt{"first"}});
  (void)run_both(phone, desktop, std::chrono::seconds(3), [] { return false; });
  EXPECT_EQ(inputs(), 0u);

  // Under the lease the waiting input goes out, and the next one at once.
  ASSERT_TRUE(take_control()) << phone.errors() << desktop.errors();
  EXPECT_EQ(desktop.all<ev::CodingControlTaken>().size(), 1u);
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] { return inputs() == 1; }));
  phone.send(core::cmd::SendCodingInput{ids[1], kSession, core::cmd::CodingPrompt{"second"}});
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
    auto v = phone.view();
    return inputs() == 2 && v && v->held == std::vector<uint64_t>{2};
  })) << phone.errors() << desktop.errors();
  {
    std::lock_guard lock(host->mutex);
    EXPECT_EQ(host->inputs[0].seq, 1u);
    EXPECT_EQ(host->inputs[0].action, coding::InputAction(coding::Prompt{"first"}));
    EXPECT_EQ(host->inputs[1].seq, 2u);
    EXPECT_EQ(host->inputs[1].action, coding::InputAction(coding::Prompt{"second"}));
  }

  // The session acknowledged the first input only: a new grant sends the second again, alone.
  phone.send(core::cmd::ReleaseCodingControl{ids[1], kSession});
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
    auto v = phone.view();
    return v && !v->controlling;
  }));
  ASSERT_TRUE(take_control()) << phone.errors() << desktop.errors();
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] { return inputs() >= 3; }));
  (void)run_both(phone, desktop, std::chrono::seconds(1), [] { return false; });
  {
    std::lock_guard lock(host->mutex);
    ASSERT_EQ(host->inputs.size(), 3u);
    EXPECT_EQ(host->inputs[2].seq, 2u);
  }
  EXPECT_EQ(phone.errors(), "");
  EXPECT_EQ(desktop.errors(), "");
}

TEST_F(CodingCores, AfterARestartTheDesktopHoldsTheEnrolledKeyFromItsFirstRun) {
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] { return phone.sessions().size() == 1; }))
      << phone.errors() << desktop.errors();
  phone.send(core::cmd::AttachCoding{ids[1], kSession, 0});
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(60), [&] {
    auto v = phone.view();
    return v && v->state == core::CodingViewState::open;
  })) << phone.states();
  ASSERT_TRUE(client.enrol(phone, desktop, ids)) << phone.errors() << desktop.errors();

  // The phone's stream ends with the stopped core; it attaches again once the new one runs.
  restart_desktop();
  ASSERT_TRUE(run_both(phone, restarted, std::chrono::seconds(120), [&] {
    auto v = phone.view();
    return v && v->state == core::CodingViewState::open && phone.states().find("2 ") != std::string::npos;
  })) << phone.states() << phone.errors() << restarted.errors();

  // The new core's first run loaded the key: a lease request is challenged, and three proofs that
  // do not verify pause the key, after which requests are refused as paused.
  for (size_t i = 1; i <= 3; ++i) {
    const auto asked = client.ask(phone, restarted, ids[1], kSession);
    ASSERT_FALSE(asked.statement.empty()) << "request " << i << ": " << phone.errors() << restarted.errors();
    phone.send(core::cmd::ProveCodingLease{ids[1], kSession, asked.nonce, client.signer.sign(client.key, base::Bytes{1, 2, 3})});
    ASSERT_TRUE(run_both(phone, restarted, std::chrono::seconds(30), [&] { return refusals().size() == i; }));
    EXPECT_EQ(refusals().back().outcome, protocol::CodingOutcome::bad_signature);
  }
  phone.send(core::cmd::TakeCodingControl{ids[1], kSession});
  ASSERT_TRUE(run_both(phone, restarted, std::chrono::seconds(30), [&] { return refusals().size() == 4; }));
  EXPECT_EQ(refusals().back().outcome, protocol::CodingOutcome::paused);
  EXPECT_EQ(cli(restarted.dir.db(), "SELECT failures, paused_until_ms > 0 FROM coding_keys;"), "0|1\n");

  // Another key of the phone is refused, and the first stays enrolled.
  testing::CodingClient other;
  const size_t told = phone.all<ev::CodingEnrolled>().size();
  phone.send(core::cmd::EnrolCoding{
      ids[1], other.key.spki, other.signer.sign(other.key, coding_wire::signing_payload(ids[1], ids[0], other.key.spki))});
  ASSERT_TRUE(run_both(phone, restarted, std::chrono::seconds(30),
                       [&] { return phone.all<ev::CodingEnrolled>().size() > told; }));
  EXPECT_FALSE(phone.all<ev::CodingEnrolled>().back().enrolled);
  EXPECT_EQ(cli(restarted.dir.db(), "SELECT lower(hex(public_key)) FROM coding_keys;"),
            base::hex_encode(client.key.spki) + "\n");
  EXPECT_EQ(restarted.errors(), "");
}

}  // namespace
}  // namespace korvane::kernel
