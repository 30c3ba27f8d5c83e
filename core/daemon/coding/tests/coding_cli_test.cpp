// The coding-session host against the real command line: `korvane` hosts a fake tool in a tmux
// pane; the host finds its session, streams its output after a resume, delivers a prompt that
// appears in the pane and is acknowledged, and sees the session leave when the pane goes.
#include <korvane/daemon/coding_sessions.hpp>
#include <korvane/daemon/process.hpp>

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>

#include <sys/stat.h>

namespace korvane::daemon::coding_sessions {
namespace {

namespace fs = std::filesystem;
namespace ev = hosts::coding_host_event;
using namespace std::chrono_literals;
using testing::TempHome;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Pane {
 public:
  Pane() : name_("kh" + std::to_string(::getpid())) {}
  ~Pane() { tmux({"kill-server"}); }
  process::Output tmux(std::vector<std::string> args) {
    process::Spawn spawn;
    spawn.path = "/usr/bin/tmux";
    spawn.args = {"-L", name_, "-f", "/dev/null"};
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    spawn.env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
    auto out = process::run(spawn);
    return out ? *out : process::Output{};
  }

 private:
  std::string name_;
};

TEST(CodingHostWithCommandLine, FollowsAndAnswersAToolHostedInATerminal) {
  TempHome root;
  const fs::path run = root / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  fs::create_directories(root / "bin");
  fs::create_symlink(KORVANE_FAKE_TOOL, root / "bin/claude");
  auto dir = sessions_dir([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return run.string();
    return std::nullopt;
  });
  ASSERT_TRUE(dir);

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  auto host = start_host(io.get_executor(), *dir);
  std::thread runner([&io] { io.run(); });
  auto rx = host->attach();
  ASSERT_TRUE(rx);

  Pane pane;
  std::string assigns;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"PATH", (root / "bin").string() + ":/usr/bin:/bin"},
           {"HOME", (root / "home").string()},
           {"XDG_RUNTIME_DIR", run.string()},
           {"XDG_STATE_HOME", (root / "state").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"FAKE_LOG", (root / "tool.log").string()},
           {"TERM", "xterm-256color"}})
    assigns += k + "=" + quote(v) + " ";
  const std::string script = "env -i " + assigns + quote(KORVANE_BIN) + " claude; sleep 600";
  pane.tmux({"new-session", "-d", "-s", "main", "-c", root.path().string(), "-x", "100", "-y", "30", "sh", "-c", script});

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
  pane.tmux({"send-keys", "-t", "main", "-l", "typed in the pane"});
  pane.tmux({"send-keys", "-t", "main", "Enter"});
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
    shown = pane.tmux({"capture-pane", "-p", "-t", "main"}).out.find("sent by the phone") != std::string::npos;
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
