// The coding-session host against the real command line: `korvane` hosts a fake tool in a tmux
// pane; the host finds its session, streams its output after a resume, delivers a prompt that
// appears in the pane and is acknowledged, and sees the session leave when the pane goes.
#include "tool_pane.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>

namespace korvane::daemon::coding_sessions {
namespace {

namespace ev = hosts::coding_host_event;
using namespace std::chrono_literals;
using testing::Pane;
using testing::ToolHome;

TEST(CodingHostWithCommandLine, FollowsAndAnswersAToolHostedInATerminal) {
  ToolHome home;
  auto dir = home.sessions();
  ASSERT_TRUE(dir);

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  auto host = start_host(io.get_executor(), *dir);
  std::thread runner([&io] { io.run(); });
  auto rx = host->attach();
  ASSERT_TRUE(rx);

  Pane pane;
  home.start(pane);

  // The session is listed.
  std::optional<hosts::CodingHostSession> session;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!session && std::chrono::steady_clock::now() < deadline) {
    auto got = rx->blocking_recv_for(1s);
    if (!got) continue;
    if (auto* list = std::get_if<ev::Sessions>(&*got); list && !list->sessions.empty()) session = list->sessions[0];
  }
  ASSERT_TRUE(session) << "no session listed";
  EXPECT_EQ(session->meta.tool, "claude");
  const std::string id = session->meta.session;

  // Collects what arrives until `done` holds or the limit passes.
  std::string output;
  std::optional<coding::Ack> ack;
  auto pump = [&](auto done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      auto got = rx->blocking_recv_for(500ms);
      if (!got) continue;
      if (auto* o = std::get_if<ev::Output>(&*got); o && o->session == id) output += o->bytes;
      if (auto* a = std::get_if<ev::Ack>(&*got); a && a->session == id) ack = a->ack;
    }
    return done();
  };

  // Output flows after a resume; a line typed in the pane comes back through the host.
  ASSERT_TRUE(host->resume_output(id, 0));
  pane.type_line("typed in the pane");
  EXPECT_TRUE(pump([&] { return output.find("typed in the pane") != std::string::npos; }, 15s)) << output;

  // A prompt from the core reaches the pane and is acknowledged.
  coding::Lease lease{};
  lease[0] = 7;
  ASSERT_TRUE(host->send_input(id, coding::Input{lease, 1, coding::Prompt{"sent by the phone\r\n"}}));
  EXPECT_TRUE(pump([&] { return ack.has_value(); }, 15s));
  if (ack) {
    EXPECT_EQ(ack->seq, 1u);
    // Written at once, or held while the tool is still busy with the line typed before.
    EXPECT_TRUE(ack->outcome == coding::AckOutcome::written || ack->outcome == coding::AckOutcome::held)
        << coding::outcome_text(ack->outcome);
  }
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = pane.screen().find("sent by the phone") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown);

  // The pane goes: the session leaves the list.
  pane.tmux({"kill-server"});
  bool gone = false;
  deadline = std::chrono::steady_clock::now() + 20s;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    auto got = rx->blocking_recv_for(1s);
    if (!got) continue;
    if (auto* list = std::get_if<ev::Sessions>(&*got)) gone = list->sessions.empty();
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(host->list_sessions().empty());

  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace korvane::daemon::coding_sessions
