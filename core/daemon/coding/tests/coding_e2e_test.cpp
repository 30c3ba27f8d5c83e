// A coding session followed and answered from the phone, the whole way: the command line `korvane`
// hosts the fake tool in a tmux pane; the daemon's coding-session host runs on the desktop core's
// runtime, as korvaned runs it, finds the session's socket and is installed in the desktop core; a
// phone core paired with it over loopback QUIC follows the session, and Node's crypto is the
// phone's client. Both cores run on their real components and stores, inside a network namespace
// of their own.
#include "../../../core/kernel/tests/coding_cores.hpp"

#include "tool_pane.hpp"

#include <korvane/core/coding_host.hpp>
#include <korvane/daemon/coding_sessions.hpp>

#include <atomic>
#include <stdexcept>

namespace korvane::daemon {
namespace {

namespace kt = kernel::testing;
namespace ev = core::events;
using kt::sha256_hex;
using Core = kt::CodingCore;

constexpr int64_t kLeaseMs = 1800000;

// The daemon's host as the desktop core reaches it, noting the sequence numbers of the inputs it
// is handed; armed, its next resume request throws, as a failing host would.
class NotingHost final : public hosts::CodingHost {
 public:
  explicit NotingHost(std::shared_ptr<coding_sessions::DaemonCodingHost> host) : host_(std::move(host)) {}

  std::string debug_text() const override { return host_->debug_text(); }
  std::optional<async::mpsc::Receiver<hosts::CodingHostEvent>> attach() override { return host_->attach(); }
  std::vector<hosts::CodingHostSession> list_sessions() override { return host_->list_sessions(); }
  bool resume_output(const std::string& session, uint64_t offset) override {
    if (fail_next_resume) {
      fail_next_resume = false;
      throw std::runtime_error("host fault");
    }
    return host_->resume_output(session, offset);
  }
  bool send_input(const std::string& session, ::korvane::coding::Input input) override {
    inputs.push_back(input.seq);
    return host_->send_input(session, std::move(input));
  }

  // Everything runs on the desktop core's one thread, as the test drives it.
  std::vector<uint64_t> inputs;
  bool fail_next_resume = false;

 private:
  std::shared_ptr<coding_sessions::DaemonCodingHost> host_;
};

// The system's clocks and timers, with the wall clock moved by an offset the test sets.
class ShiftedTime final : public core::Time {
 public:
  const base::Clock& clock() const override { return clock_; }
  asio::awaitable<void> sleep_until(core::Instant when) override { return core::system_time().sleep_until(when); }
  void shift(int64_t ms) { clock_.offset = ms; }

 private:
  struct Shifted final : base::Clock {
    std::atomic<int64_t> offset{0};
    int64_t now_ms() const override { return base::system_clock().now_ms() + offset.load(); }
    std::chrono::steady_clock::time_point monotonic() const override { return base::system_clock().monotonic(); }
  };
  Shifted clock_;
};

class CodingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kt::in_own_namespace()) GTEST_SKIP() << "needs a network namespace of its own";
    ASSERT_EQ(kt::seed_coding_pair(phone, desktop, ids), "");
    desktop.env.time = &desktop_time;
    for (auto* c : {&phone, &desktop}) {
      c->start();
      c->send(core::cmd::Initialize{});
    }
    auto dir = home.sessions();
    ASSERT_TRUE(dir);
    host = std::make_shared<NotingHost>(coding_sessions::start_host(desktop.io.get_executor(), *dir));
    core::install_coding_host(*desktop.handle, host);
    ASSERT_TRUE(kt::until_established(phone, desktop, std::chrono::seconds(60), 50));
    home.start(pane);
  }
  void TearDown() override {
    if (!phone.handle) return;
    kt::shut_down_both(phone, desktop);
  }

  template <class Pred>
  bool run(std::chrono::seconds limit, Pred done) {
    return kt::run_coding(phone, desktop, limit, done);
  }
  void idle(std::chrono::seconds d) { (void)run(d, [] { return false; }); }

  // The phone's list once it shows `n` sessions (empty when it does not within 30 s).
  std::vector<core::CodingSessionView> offered(size_t n) {
    if (!run(std::chrono::seconds(30), [&] { return phone.sessions().size() == n; })) return {};
    return phone.sessions();
  }

  // True once the tool wrote `text` and the phone's output is exactly what the tool wrote.
  bool converged(const std::string& text) {
    return run(std::chrono::seconds(60), [&] {
      const std::string wrote = kt::read_all(home.out().string());
      return wrote.find(text) != std::string::npos && phone.output() == wrote;
    });
  }
  std::string wrote() const { return kt::read_all(home.out().string()); }

  // True once the pane shows `text` (the screen is read every 20th turn).
  bool shown(const std::string& text) {
    int turns = 0;
    return run(std::chrono::seconds(30),
               [&] { return ++turns % 20 == 0 && pane.screen().find(text) != std::string::npos; });
  }

  bool last_view_is(core::CodingViewState state) {
    return run(std::chrono::seconds(60), [&] {
      auto v = phone.view();
      return v && v->state == state;
    });
  }

  // The restarts of the desktop's coding service so far.
  size_t restarts() const {
    size_t n = 0;
    for (const auto& c : desktop.all<ev::ServiceChanged>())
      if (c.service.service == supervisor::ServiceKind::coding_sessions &&
          c.service.status.state == supervisor::StatusView::State::restarting)
        ++n;
    return n;
  }

  ShiftedTime desktop_time;
  Core phone, desktop;
  protocol::DeviceId ids[2];
  testing::ToolHome home;
  testing::Pane pane;
  std::shared_ptr<NotingHost> host;
  kt::CodingClient client;
};

TEST_F(CodingEndToEnd, PhoneFollowsTheToolAndTypesIntoItsPaneUnderALease) {
  // The desktop offers the session the command line hosts.
  const auto sessions = offered(1);
  ASSERT_EQ(sessions.size(), 1u) << phone.errors() << desktop.errors();
  EXPECT_EQ(sessions[0].peer_device_id, protocol::device_id_text(ids[1]));
  EXPECT_EQ(sessions[0].entry.tool, "claude");
  const std::string id = sessions[0].entry.session_id;

  // Attached from offset 0, the phone's output is byte for byte what the tool wrote, a line typed
  // at the pane included.
  pane.type_line("typed in the pane");
  phone.send(core::cmd::AttachCoding{ids[1], id, 0});
  ASSERT_TRUE(converged("you said: typed in the pane"))
      << phone.errors() << desktop.errors() << phone.output().size() << " of " << wrote().size()
      << " bytes, view states " << phone.states();
  EXPECT_EQ(sha256_hex(phone.output()), sha256_hex(wrote()));
  EXPECT_EQ(phone.view()->state, core::CodingViewState::open);

  // Enrolled with the client's key, the phone takes control; its prompt appears in the pane.
  ASSERT_TRUE(client.enrol(phone, desktop, ids)) << phone.errors() << desktop.errors();
  ASSERT_TRUE(client.take_control(phone, desktop, ids[1], id)) << phone.errors() << desktop.errors();
  EXPECT_EQ(desktop.all<ev::CodingControlTaken>().size(), 1u);
  phone.send(core::cmd::SendCodingInput{ids[1], id, core::cmd::CodingPrompt{"sent by the phone"}});
  EXPECT_TRUE(shown("you said: sent by the phone")) << pane.screen();
  EXPECT_TRUE(converged("you said: sent by the phone"));
  EXPECT_EQ(host->inputs, std::vector<uint64_t>{1});

  // Once the desktop's lease has run out (its wall clock moved past it for a while), input the
  // phone still sends under its own copy is refused on the stream and never reaches the session.
  // The clock goes back before the new grant below, whose messages between the cores do not get
  // through while it is half an hour ahead.
  desktop_time.shift(kLeaseMs + 60000);
  phone.send(core::cmd::SendCodingInput{ids[1], id, core::cmd::CodingPrompt{"sent without a lease"}});
  idle(std::chrono::seconds(5));
  desktop_time.shift(0);
  EXPECT_EQ(host->inputs, std::vector<uint64_t>{1});

  // Both answers reached the phone: a new grant sends neither input again, and the next prompt
  // goes out alone.
  phone.send(core::cmd::ReleaseCodingControl{ids[1], id});
  ASSERT_TRUE(run(std::chrono::seconds(30), [&] { return !phone.view()->controlling; }));
  ASSERT_TRUE(client.take_control(phone, desktop, ids[1], id)) << phone.errors() << desktop.errors();
  phone.send(core::cmd::SendCodingInput{ids[1], id, core::cmd::CodingPrompt{"sent under the new lease"}});
  EXPECT_TRUE(shown("you said: sent under the new lease")) << pane.screen();
  EXPECT_EQ(host->inputs, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(pane.screen().find("without a lease"), std::string::npos);
  EXPECT_EQ(kt::read_all(home.log().string()).find("without a lease"), std::string::npos);
  EXPECT_TRUE(converged("you said: sent under the new lease"));
  EXPECT_EQ(phone.errors(), "");
  EXPECT_EQ(desktop.errors(), "");
}

TEST_F(CodingEndToEnd, SwitchedOffAndOnOrRestartedAfterAFaultTheServiceOffersAgainAndStreams) {
  const auto sessions = offered(1);
  ASSERT_EQ(sessions.size(), 1u) << phone.errors() << desktop.errors();
  const std::string id = sessions[0].entry.session_id;
  phone.send(core::cmd::AttachCoding{ids[1], id, 0});
  ASSERT_TRUE(converged("> ")) << phone.errors() << desktop.errors() << " view states " << phone.states();

  // Switched off, the desktop's service ends the stream; a session started meanwhile is not
  // offered.
  desktop.send(core::cmd::SetServiceEnabled{supervisor::ServiceKind::coding_sessions, false});
  ASSERT_TRUE(last_view_is(core::CodingViewState::reconnecting)) << phone.states();
  home.start_another(pane, home.root / "second.out");
  idle(std::chrono::seconds(3));
  EXPECT_EQ(phone.sessions().size(), 1u);

  // Switched on, it offers both sessions, takes the viewer's attach again and streams.
  desktop.send(core::cmd::SetServiceEnabled{supervisor::ServiceKind::coding_sessions, true});
  EXPECT_EQ(offered(2).size(), 2u) << phone.errors() << desktop.errors();
  ASSERT_TRUE(last_view_is(core::CodingViewState::open)) << phone.states();
  pane.type_line("after the switch");
  ASSERT_TRUE(converged("you said: after the switch")) << phone.output().size() << " of " << wrote().size();

  // A host fault fails the service on the viewer's next resume request; restarted, it offers a
  // session started after the restart, and the viewer attaches again and streams.
  host->fail_next_resume = true;
  phone.send(core::cmd::DetachCoding{ids[1], id});
  phone.send(core::cmd::AttachCoding{ids[1], id, phone.output().size()});
  ASSERT_TRUE(run(std::chrono::seconds(30), [&] { return restarts() == 1; })) << desktop.errors();
  ASSERT_TRUE(last_view_is(core::CodingViewState::reconnecting)) << phone.states();
  ASSERT_TRUE(last_view_is(core::CodingViewState::open)) << phone.states();
  home.start_another(pane, home.root / "third.out");
  EXPECT_EQ(offered(3).size(), 3u) << phone.errors() << desktop.errors();
  pane.type_line("after the fault");
  ASSERT_TRUE(converged("you said: after the fault")) << phone.output().size() << " of " << wrote().size();
  EXPECT_EQ(sha256_hex(phone.output()), sha256_hex(wrote()));
  EXPECT_EQ(restarts(), 1u);
}

}  // namespace
}  // namespace korvane::daemon
