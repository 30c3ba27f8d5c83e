// The coding service between two cores on their real components, started as korvaned starts
// them and seeded as paired: the first core is the phone (Node's crypto is its client: a P-256 key,
// DER signatures), the second the desktop, whose coding-session host is a fake one with one
// session and its output. The phone sees the session offered, attaches, and its terminal stream
// carries the whole output; it enrols, takes control by signing the lease statement, and its input
// reaches the session, which acknowledges it. Runs only inside a network namespace of its own.
#include "kernel_cores.hpp"
#include "pairing_seed.hpp"
#include "../../services/unlock/tests/node_signer.hpp"

#include <korvane/core/coding_host.hpp>
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/statements.hpp>

#include <crypto/crypto.hpp>

#include <mutex>

namespace korvane::kernel {
namespace {

namespace ev = core::events;
namespace he = hosts::coding_host_event;
using testing::cli;
using testing::in_own_namespace;
using unlock::testing::NodeSigner;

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

struct Core : testing::LoggingCore {
  std::optional<ev::CodingViewChanged> view() const {
    auto changed = all<ev::CodingViewChanged>();
    if (changed.empty()) return std::nullopt;
    return changed.back();
  }
  // The states the view went through, as their numbers.
  std::string states() const {
    std::string out;
    for (const auto& v : all<ev::CodingViewChanged>()) out += std::to_string(int(v.state)) + " ";
    return out;
  }
  std::string output() const {
    std::string out;
    for (const auto& o : all<ev::CodingOutput>()) out.append(o.bytes.begin(), o.bytes.end());
    return out;
  }
};

template <class Pred>
bool run_both(Core& a, Core& b, std::chrono::seconds limit, Pred done) {
  return testing::run_both(a, b, limit, done, std::chrono::milliseconds(5));
}

std::string sha256_hex(std::string_view bytes) {
  return base::hex_encode(crypto::sha256(base::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

class CodingCores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_EQ(testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids), "");
    // Both understand coding sessions (23); the desktop granted the phone coding sessions, as both
    // stores record.
    for (auto* c : {&phone, &desktop})
      ASSERT_EQ(cli(c->dir.db(), "UPDATE trusted_devices SET understood_capabilities = 8388608;"), "");
    ASSERT_EQ(cli(phone.dir.db(), "INSERT INTO pairing_capability_grants SELECT device_id, 0, 23 FROM trusted_devices;"), "");
    ASSERT_EQ(cli(desktop.dir.db(), "INSERT INTO pairing_capability_grants SELECT device_id, 1, 23 FROM trusted_devices;"), "");
    for (auto* c : {&phone, &desktop}) {
      c->start();
      c->send(core::cmd::Initialize{});
    }
    core::install_coding_host(*desktop.handle, host);
    ASSERT_TRUE(testing::until_established(phone, desktop, std::chrono::seconds(60), 50));
    key = signer.key();
    ASSERT_EQ(key.spki.size(), 91u);
  }
  void TearDown() override {
    if (!phone.handle) return;
    testing::shut_down_both(phone, desktop);
  }

  size_t inputs() {
    std::lock_guard lock(host->mutex);
    return host->inputs.size();
  }
  // Takes control: the phone's client signs the statement it is handed; true once the phone
  // shows control.
  bool take_control() {
    const size_t asked_before = phone.all<ev::CodingSignRequested>().size();
    phone.send(core::cmd::TakeCodingControl{ids[1], kSession});
    if (!run_both(phone, desktop, std::chrono::seconds(30),
                  [&] { return phone.all<ev::CodingSignRequested>().size() > asked_before; }))
      return false;
    const auto asked = phone.all<ev::CodingSignRequested>().back();
    EXPECT_EQ(asked.peer_device_id, ids[1]);
    phone.send(core::cmd::ProveCodingLease{ids[1], kSession, asked.nonce, signer.sign(key, asked.statement)});
    return run_both(phone, desktop, std::chrono::seconds(30), [&] {
      auto v = phone.view();
      return v && v->controlling;
    });
  }

  Core phone, desktop;
  protocol::DeviceId ids[2];
  std::shared_ptr<SessionHost> host = std::make_shared<SessionHost>();
  NodeSigner signer;
  NodeSigner::Key key;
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
  const base::Bytes proof = signer.sign(key, coding_wire::signing_payload(ids[1], ids[0], key.spki));
  phone.send(core::cmd::EnrolCoding{ids[1], key.spki, proof});
  ASSERT_TRUE(run_both(phone, desktop, std::chrono::seconds(30), [&] {
    auto enrolled = phone.all<ev::CodingEnrolled>();
    return !enrolled.empty() && enrolled.back().enrolled;
  })) << phone.errors() << desktop.errors();
  EXPECT_EQ(cli(desktop.dir.db(), "SELECT role, lower(hex(public_key)) FROM coding_keys;"),
            "1|" + base::hex_encode(key.spki) + "\n");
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

}  // namespace
}  // namespace korvane::kernel
