// The coding-session host against small session servers in a temporary runtime folder: which
// sockets it trusts, the records, activity and ends it hands the core, the requests it delivers,
// hostile frames, a stale socket, a full core channel and a second attach.
#include <korvane/daemon/coding_sessions.hpp>

#include "session_server.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace korvane::daemon::coding_sessions {
namespace {

namespace fs = std::filesystem;
namespace ev = hosts::coding_host_event;
using namespace std::chrono_literals;
using testing::SessionServer;
using testing::TempHome;
using Rx = async::mpsc::Receiver<hosts::CodingHostEvent>;

uid_t nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

std::string session_id(int n) {
  std::string id(32, '0');
  id.back() = static_cast<char>('0' + n);
  return id;
}

coding::Meta meta(int n, uint64_t started = 1000) {
  coding::Meta m;
  m.session = session_id(n);
  m.tool = "claude";
  m.tool_name = "Claude Code";
  m.folder = "korvane";
  m.started_at_ms = started;
  return m;
}

fs::path make_sessions_dir(const TempHome& runtime) {
  auto dir = sessions_dir([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return runtime.path().string();
    return std::nullopt;
  });
  if (!dir) throw std::runtime_error("no sessions folder");
  return *dir;
}

// A host on its own runtime with two threads, over a fresh sessions folder.
struct HostRun {
  TempHome runtime;
  fs::path dir = make_sessions_dir(runtime);
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<DaemonCodingHost> host = start_host(io.get_executor(), dir);
  std::vector<std::thread> threads;

  HostRun() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~HostRun() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    host.reset();
  }
  fs::path socket(int n) const { return dir / (session_id(n) + ".sock"); }
};

std::optional<hosts::CodingHostEvent> next(Rx& rx, std::chrono::milliseconds limit = 10s) {
  auto got = rx.blocking_recv_for(limit);
  if (!got) return std::nullopt;
  return std::move(got).value();
}

// The next event, which must be of kind T.
template <class T>
T expect_next(Rx& rx, std::chrono::milliseconds limit = 10s) {
  auto e = next(rx, limit);
  if (!e) {
    ADD_FAILURE() << "no event";
    return T{};
  }
  auto* t = std::get_if<T>(&*e);
  if (!t) {
    ADD_FAILURE() << "an event of kind " << e->index();
    return T{};
  }
  return std::move(*t);
}

std::vector<std::string> ids(const std::vector<hosts::CodingHostSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.meta.session);
  return out;
}

// Nothing arrives within the quiet time.
void expect_quiet(Rx& rx, std::chrono::milliseconds quiet = 300ms) {
  auto e = next(rx, quiet);
  EXPECT_FALSE(e) << "an unexpected event of kind " << (e ? e->index() : 0);
}

// Attaches and takes the list the fresh receiver starts with.
Rx attach_empty(DaemonCodingHost& host) {
  auto rx = host.attach();
  EXPECT_TRUE(rx);
  EXPECT_EQ(expect_next<ev::Sessions>(*rx).sessions.size(), 0u);
  return std::move(*rx);
}

TEST(CodingSessionsFolder, MadePrivateWithItsParents) {
  TempHome runtime;
  auto dir = make_sessions_dir(runtime);
  EXPECT_EQ(dir, runtime / "korvane/sessions");
  for (const auto& p : {runtime / "korvane", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ::chmod(dir.c_str(), 0755);
  EXPECT_TRUE(make_sessions_dir(runtime) == dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "set back to 0700";
  EXPECT_FALSE(sessions_dir([](const char*) -> std::optional<std::string> { return std::nullopt; }));
}

TEST(CodingSessionsFolder, OnlyOwnSocketsInAPrivateFolderOfOursAreEverConnected) {
  HostRun run;
  auto rx = attach_empty(*run.host);
  // Entries that must never be connected: a socket of another user, a link to a socket of ours
  // outside the folder, a plain file.
  // The foreign socket is handed to the other user before it is moved into the folder: bound
  // there, it would be ours until the chown, and a listing in between would rightly connect it.
  SessionServer foreign(run.runtime / "foreign.sock");
  ASSERT_EQ(::chown(foreign.path().c_str(), nobody(), nobody()), 0);
  fs::rename(foreign.path(), run.dir / "foreign.sock");
  SessionServer outside(run.runtime / "outside.sock");
  fs::create_symlink(outside.path(), run.dir / "link.sock");
  run.runtime.write("korvane/sessions/plain.sock", "");
  EXPECT_EQ(list_sockets(run.dir, ::getuid()), std::vector<fs::path>{});
  EXPECT_FALSE(foreign.accept(2500ms));
  EXPECT_FALSE(outside.accept(100ms));

  // A socket of ours is listed and connected.
  SessionServer own(run.socket(1));
  EXPECT_EQ(list_sockets(run.dir, ::getuid()), std::vector<fs::path>{own.path()});
  ASSERT_TRUE(own.accept_daemon());

  // The folder open to the group, or another user's: nothing is listed.
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
  } cases[] = {{"mode 0750", 0750, ::getuid()}, {"owned by nobody", 0700, nobody()}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(run.dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(run.dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(list_sockets(run.dir, ::getuid()), std::vector<fs::path>{}) << c.name;
    ASSERT_EQ(::chmod(run.dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(run.dir.c_str(), ::getuid(), static_cast<gid_t>(-1)), 0);
  }
  // With the folder open to the group, a new session is not found.
  ASSERT_EQ(::chmod(run.dir.c_str(), 0750), 0);
  SessionServer late(run.socket(2));
  EXPECT_FALSE(late.accept(2500ms));
  EXPECT_FALSE(foreign.accept(100ms));
  EXPECT_FALSE(outside.accept(100ms));
  EXPECT_TRUE(run.host->list_sessions().empty());
}

TEST(CodingSessionsHost, RecordsActivityAndHeldListsReachTheCore) {
  HostRun run;
  auto rx = attach_empty(*run.host);
  SessionServer s(run.socket(1));
  ASSERT_TRUE(s.accept_daemon());

  // Before the first Meta, output, screens and acknowledgements have no session: dropped.
  s.send(coding::Output{0, "early"});
  s.send(coding::Snapshot{0, "early"});
  s.send(coding::Ack{{}, 1, coding::AckOutcome::written});
  s.send(coding::Event{coding::event::Working{}});
  s.send(meta(1));
  auto listed = expect_next<ev::Sessions>(rx);
  ASSERT_EQ(listed.sessions.size(), 1u);
  EXPECT_EQ(listed.sessions[0].meta, meta(1));
  EXPECT_EQ(listed.sessions[0].activity.kind, hosts::CodingActivityKind::idle);

  s.send(coding::Output{7, "hello"});
  auto out = expect_next<ev::Output>(rx);
  EXPECT_EQ(out.session, session_id(1));
  EXPECT_EQ(out.offset, 7u);
  EXPECT_EQ(out.bytes, "hello");
  s.send(coding::Snapshot{12, "screen"});
  auto screen = expect_next<ev::Screen>(rx);
  EXPECT_EQ(screen.offset, 12u);
  EXPECT_EQ(screen.bytes, "screen");
  coding::Ack ack{{1, 2, 3}, 9, coding::AckOutcome::held};
  s.send(ack);
  EXPECT_EQ(expect_next<ev::Ack>(rx).ack, ack);

  s.send(coding::Event{coding::event::NeedsYou{"Allow edit?"}});
  auto attention = expect_next<ev::Attention>(rx);
  EXPECT_EQ(attention.event, coding::Event(coding::event::NeedsYou{"Allow edit?"}));
  auto needs = expect_next<ev::Sessions>(rx);
  ASSERT_EQ(needs.sessions.size(), 1u);
  EXPECT_EQ(needs.sessions[0].activity, (hosts::CodingActivity{hosts::CodingActivityKind::needs_you, "Allow edit?"}));
  s.send(coding::Event{coding::event::Done{"Finished"}});
  EXPECT_EQ(expect_next<ev::Attention>(rx).event, coding::Event(coding::event::Done{"Finished"}));
  EXPECT_EQ(expect_next<ev::Sessions>(rx).sessions[0].activity.kind, hosts::CodingActivityKind::idle);
  // An event that changes nothing sends nothing.
  s.send(coding::Event{coding::event::Idle{}});
  s.send(coding::Event{coding::event::Unknown{}});
  s.send(coding::Event{coding::event::Working{}});
  EXPECT_EQ(expect_next<ev::Sessions>(rx).sessions[0].activity.kind, hosts::CodingActivityKind::working);

  s.send(coding::Event{coding::event::Held{{3, 4}}});
  EXPECT_EQ(expect_next<ev::Sessions>(rx).sessions.size(), 1u);
  auto held = expect_next<ev::Held>(rx);
  EXPECT_EQ(held.session, session_id(1));
  EXPECT_EQ(held.seqs, (std::vector<uint64_t>{3, 4}));
  s.send(coding::Event{coding::event::Held{{}}});
  expect_next<ev::Sessions>(rx);
  EXPECT_EQ(expect_next<ev::Held>(rx).seqs, std::vector<uint64_t>{});

  // A second Meta with the same id replaces the record and keeps the activity.
  auto wider = meta(1);
  wider.cols = 132;
  s.send(wider);
  auto replaced = expect_next<ev::Sessions>(rx);
  ASSERT_EQ(replaced.sessions.size(), 1u);
  EXPECT_EQ(replaced.sessions[0].meta.cols, 132u);
  EXPECT_EQ(replaced.sessions[0].activity.kind, hosts::CodingActivityKind::working);
  expect_quiet(rx);
}

TEST(CodingSessionsHost, SessionsAreListedByStartTime) {
  HostRun run;
  auto rx = attach_empty(*run.host);
  std::vector<std::unique_ptr<SessionServer>> servers;
  const std::pair<int, uint64_t> starts[] = {{1, 30}, {2, 10}, {3, 20}, {4, 10}};
  for (auto [n, started] : starts) {
    servers.push_back(std::make_unique<SessionServer>(run.socket(n)));
    ASSERT_TRUE(servers.back()->accept_daemon());
    servers.back()->send(meta(n, started));
    expect_next<ev::Sessions>(rx);
  }
  auto listed = ids(run.host->list_sessions());
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[3], session_id(1));
  EXPECT_EQ(listed[2], session_id(3));
  // The two started at 10 come first, in either order.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.begin() + 2),
            (std::set<std::string>{session_id(2), session_id(4)}));
}

TEST(CodingSessionsHost, RequestsReachTheirSessionAndAStalledOneRefusesBeyondItsQueue) {
  HostRun run;
  auto rx = attach_empty(*run.host);
  SessionServer s(run.socket(1));
  ASSERT_TRUE(s.accept_daemon());
  s.send(meta(1));
  expect_next<ev::Sessions>(rx);

  coding::Input input{{9, 9}, 5, coding::Prompt{"fix the test"}};
  EXPECT_TRUE(run.host->send_input(session_id(1), input));
  EXPECT_TRUE(run.host->resume_output(session_id(1), 4096));
  EXPECT_EQ(s.next(), std::optional<coding::WireMessage>(input));
  EXPECT_EQ(s.next(), std::optional<coding::WireMessage>(coding::Resume{4096}));
  EXPECT_FALSE(run.host->send_input(session_id(2), input));
  EXPECT_FALSE(run.host->resume_output(session_id(2), 0));

  // The session stops reading: large prompts fill the socket, then the queue of 64, then false.
  coding::Input big{{}, 0, coding::Prompt{std::string(100000, 'x')}};
  int accepted = 0;
  for (; accepted < 1000 && run.host->send_input(session_id(1), big); ++accepted) std::this_thread::sleep_for(1ms);
  EXPECT_GE(accepted, 64);
  EXPECT_LE(accepted, 64 + 40) << "what the socket holds beyond the queue";
  // Once the session reads again, requests are taken again.
  for (int i = 0; i < accepted; ++i) ASSERT_TRUE(s.next()) << i;
  EXPECT_TRUE(run.host->resume_output(session_id(1), 1));
  EXPECT_EQ(s.next(), std::optional<coding::WireMessage>(coding::Resume{1}));
}

TEST(CodingSessionsHost, AnEndMessageEndsTheSessionButNotTheConnection) {
  HostRun run;
  auto rx = attach_empty(*run.host);
  SessionServer s(run.socket(1));
  SessionServer other(run.socket(2));
  ASSERT_TRUE(s.accept_daemon());
  ASSERT_TRUE(other.accept_daemon());
  other.send(meta(2, 5));
  expect_next<ev::Sessions>(rx);
  s.send(meta(1));
  EXPECT_EQ(expect_next<ev::Sessions>(rx).sessions.size(), 2u);

  s.send(coding::Exit{0});
  auto ended = expect_next<ev::Ended>(rx);
  EXPECT_EQ(ended.session, session_id(1));
  EXPECT_EQ(ended.value, 0u);
  EXPECT_EQ(ids(expect_next<ev::Sessions>(rx).sessions), std::vector<std::string>{session_id(2)});
  EXPECT_FALSE(run.host->send_input(session_id(1), coding::Input{}));
  // What it sends afterwards finds no session; its close sends no further list.
  s.send(coding::Output{0, "late"});
  s.send(coding::Event{coding::event::NeedsYou{"late"}});
  s.close_connection();
  expect_quiet(rx, 500ms);

  // A session that closes without an end message leaves the list and sends no Ended.
  other.close_connection();
  EXPECT_TRUE(expect_next<ev::Sessions>(rx).sessions.empty());
  expect_quiet(rx);
  EXPECT_TRUE(run.host->list_sessions().empty());
}

TEST(CodingSessionsHost, HostileFramesEndOnlyTheirConnection) {
  const std::pair<std::string, std::string> hostile[] = {
      {"length 0", std::string("\0\0\0\0", 4)},
      {"length 262146", std::string("\x00\x04\x00\x02\x03", 5)},
      {"a Meta that is not JSON", std::string("\x00\x00\x00\x05\x02{{{{", 9)},
      {"garbage", std::string("\x7f\xff\xff\xff garbage", 12)},
  };
  for (const auto& [name, bytes] : hostile) {
    HostRun run;
    auto rx = attach_empty(*run.host);
    SessionServer bad(run.socket(1));
    SessionServer good(run.socket(2));
    ASSERT_TRUE(bad.accept_daemon()) << name;
    ASSERT_TRUE(good.accept_daemon()) << name;
    good.send(meta(2));
    expect_next<ev::Sessions>(rx);
    bad.send(meta(1));
    EXPECT_EQ(expect_next<ev::Sessions>(rx).sessions.size(), 2u) << name;
    bad.send_raw(bytes);
    EXPECT_TRUE(bad.closed_by_daemon()) << name;
    EXPECT_EQ(ids(expect_next<ev::Sessions>(rx).sessions), std::vector<std::string>{session_id(2)}) << name;
    good.send(coding::Output{0, "still here"});
    EXPECT_EQ(expect_next<ev::Output>(rx).bytes, "still here") << name;
  }
}

TEST(CodingSessionsHost, AStaleSocketIsTriedAgainAboutEverySixSeconds) {
  HostRun run;
  auto rx = attach_empty(*run.host);
  // A socket file whose listener is gone: connects are refused.
  const auto path = run.socket(1);
  {
    SessionServer gone(path);
  }
  ASSERT_TRUE(fs::exists(path));
  const auto left = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(run.host->list_sessions().empty());
  // A listener at the same path now is found only after the wait that follows the refusal.
  SessionServer back(path);
  ASSERT_TRUE(back.accept_daemon(20s));
  const auto took = std::chrono::steady_clock::now() - left;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 15s);
}

TEST(CodingSessionsHost, AFullCoreChannelDropsOutputAndTheNextListWaits) {
  HostRun run;
  auto rx = attach_empty(*run.host);
  SessionServer s(run.socket(1));
  ASSERT_TRUE(s.accept_daemon());
  s.send(meta(1));
  // The core reads nothing while the session floods.
  constexpr int kFlood = 1000;
  std::string frames;
  for (int i = 0; i < kFlood; ++i) coding::append_wire_message(frames, coding::Output{uint64_t(i), "x"});
  s.send_raw(frames);
  auto wider = meta(1);
  wider.cols = 200;
  s.send(wider);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(expect_next<ev::Sessions>(rx).sessions.at(0).meta.cols, 80u);
  int outputs = 0;
  uint64_t last_offset = 0;
  for (;;) {
    auto e = next(rx, 5s);
    ASSERT_TRUE(e);
    if (auto* o = std::get_if<ev::Output>(&*e)) {
      ++outputs;
      EXPECT_GE(o->offset, last_offset);
      last_offset = o->offset;
      continue;
    }
    auto* list = std::get_if<ev::Sessions>(&*e);
    ASSERT_TRUE(list) << e->index();
    EXPECT_EQ(list->sessions.at(0).meta.cols, 200u) << "the list waited for room";
    break;
  }
  EXPECT_EQ(outputs, int(hosts::kCodingHostEventQueue) - 1);
  // With room again, output flows.
  s.send(coding::Output{5000, "again"});
  EXPECT_EQ(expect_next<ev::Output>(rx).offset, 5000u);
}

TEST(CodingSessionsHost, UpdatesWaitForTheFirstAttachAndEachAttachEndsTheOlderReceiver) {
  HostRun run;
  SessionServer s(run.socket(1));
  ASSERT_TRUE(s.accept_daemon());
  s.send(meta(1));
  s.send(coding::Event{coding::event::Held{{7}}});
  // A later Meta, read after the held list on the same connection, shows when the host has both.
  auto renamed = meta(1);
  renamed.folder = "korvane-next";
  s.send(renamed);
  // Before any attach the updates wait in the host's channel. Waits up to 5 s for the host's
  // own list to show the session as `shows` says.
  auto listed_as = [&](auto shows) {
    for (int i = 0; i < 250; ++i) {
      auto listed = run.host->list_sessions();
      if (!listed.empty() && shows(listed[0])) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(listed_as([](const auto& listed) { return listed.meta.folder == "korvane-next"; }));
  auto first = run.host->attach();
  ASSERT_TRUE(first);
  // The fresh receiver starts with the list and the held lists, then the waiting updates follow.
  auto start = expect_next<ev::Sessions>(*first);
  EXPECT_EQ(ids(start.sessions), std::vector<std::string>{session_id(1)});
  EXPECT_EQ(expect_next<ev::Held>(*first).seqs, std::vector<uint64_t>{7});
  while (next(*first, 300ms)) {
  }

  auto second = run.host->attach();
  ASSERT_TRUE(second);
  EXPECT_FALSE(next(*first, 2s)) << "the older receiver ended";
  EXPECT_EQ(ids(expect_next<ev::Sessions>(*second).sessions), std::vector<std::string>{session_id(1)});
  EXPECT_EQ(expect_next<ev::Held>(*second).seqs, std::vector<uint64_t>{7}) << "held lists are sent again";
  s.send(coding::Output{1, "to the newest"});
  EXPECT_EQ(expect_next<ev::Output>(*second).bytes, "to the newest");

  // A receiver the core dropped: updates are dropped until the next attach, which starts afresh.
  { auto dropped = std::move(*second); }
  s.send(coding::Output{2, "nobody"});
  s.send(coding::Event{coding::event::Working{}});
  ASSERT_TRUE(listed_as([](const auto& listed) { return listed.activity.kind == hosts::CodingActivityKind::working; }));
  auto third = run.host->attach();
  ASSERT_TRUE(third);
  auto again = expect_next<ev::Sessions>(*third);
  ASSERT_EQ(again.sessions.size(), 1u);
  EXPECT_EQ(again.sessions[0].activity.kind, hosts::CodingActivityKind::working);
  EXPECT_EQ(expect_next<ev::Held>(*third).seqs, std::vector<uint64_t>{7});
  expect_quiet(*third);
}

}  // namespace
}  // namespace korvane::daemon::coding_sessions
