// The mirror socket as the daemon's main task serves it: a local client asks "core.sock" for a
// ticket, the window presents it on "mirror.sock", and the window's drops and accepts reach the
// core as commands while the core's offers reach the window.
#include <korvane/daemon/daemon.hpp>
#include <korvane/daemon/mirror.hpp>

#include <korvane/mirror_socket/framing.hpp>

#include <base/text.hpp>

#include <async/select.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "raw_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace korvane::daemon {
namespace {
namespace fs = std::filesystem;
namespace ms = mirror_socket;
using namespace std::chrono_literals;

std::optional<ms::Frame> next_frame(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 3000) <= 0) return std::nullopt;
  auto f = ms::read_frame(fd);
  if (!f) return std::nullopt;
  return *f;
}

// A window for a 1080×2400 phone named "Pixel" (peer 07…07) in session `session`.
hosts::MirrorWindowOpen pixel_window(uint8_t session) {
  hosts::MirrorWindowOpen open;
  open.label = "Pixel";
  open.session_id.fill(session);
  open.width = 1080;
  open.height = 2400;
  open.peer.fill(0x07);
  return open;
}

// The tasks of this process, counted in /proc.
size_t task_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// This process moved into a new pids control group (version 1 or 2) that allows `spare` tasks
// beyond those it has, as a user service's task limit would; back in its own group at the end.
// Needs root and a pids hierarchy; `ok` is false without them.
struct TaskLimit {
  explicit TaskLimit(size_t spare) {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
      auto first = line.find(':'), second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
      for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (controllers != "pids" && !controllers.empty()) continue;
        if (controllers == "pids" && std::string(root) != "/sys/fs/cgroup/pids") continue;
        fs::path home = fs::path(root) / fs::path(path).relative_path();
        fs::path dir = home / ("korvane-test-" + std::to_string(::getpid()));
        std::error_code ec;
        if (!fs::create_directory(dir, ec)) continue;
        if (!fs::exists(dir / "pids.max") || !write(dir / "cgroup.procs", std::to_string(::getpid()))) {
          fs::remove(dir, ec);
          continue;
        }
        std::ifstream current(dir / "pids.current");
        size_t now = 0;
        current >> now;
        own = home;
        group = dir;
        ok = now > 0 && write(dir / "pids.max", std::to_string(now + spare));
        return;
      }
    }
  }
  ~TaskLimit() {
    if (group.empty()) return;
    write(own / "cgroup.procs", std::to_string(::getpid()));
    std::error_code ec;
    for (int i = 0; i < 100 && !fs::remove(group, ec); ++i) std::this_thread::sleep_for(10ms);
  }
  static bool write(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  fs::path own, group;
  bool ok = false;
};

// The soft limit of open files set to `limit` (the hard one stays), put back at the end.
struct FileLimit {
  explicit FileLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit set = saved;
    set.rlim_cur = std::min(limit, saved.rlim_max);
    ok = ::setrlimit(RLIMIT_NOFILE, &set) == 0 && set.rlim_cur == limit;
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
  bool ok = false;
};

// A process of the same user that opens `count` connections to `socket` once told to (a byte on
// its pipe), sends nothing on them and closes them all when told again.
struct Flooder {
  Flooder(const fs::path& socket, int count) {
    int go[2];
    EXPECT_EQ(::pipe(go), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      rlimit many{RLIM_INFINITY, RLIM_INFINITY};
      ::getrlimit(RLIMIT_NOFILE, &many);
      many.rlim_cur = many.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &many);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(1);
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::close(fd);
      }
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(go[0]);
    signal = go[1];
  }
  void start() { EXPECT_EQ(::write(signal, "g", 1), 1); }
  // Closes every connection and waits for the process.
  void stop() {
    if (pid <= 0) return;
    ::close(signal);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Flooder() { stop(); }
  pid_t pid = -1;
  int signal = -1;
};

struct MirrorThroughTheDaemon : ::testing::Test {
  asio::io_context io;
  asio::thread_pool blocking{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> runners;
  fs::path root, run, home;
  std::optional<std::string> saved_home;
  async::CancelToken signal;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<core::CoreCommand>> seen = std::make_shared<std::vector<core::CoreCommand>>();

  void SetUp() override {
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
    char tmpl[] = "/tmp/korvane-mirror-e2e-XXXXXX";
    root = ::mkdtemp(tmpl);
    run = root / "run";
    home = root / "home";
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    fs::create_directories(home / ".local/libexec/korvane");
    std::ofstream(home / ".local/libexec/korvane/korvane-mirror") << "#!/bin/sh\n";
    if (auto* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    else ::unsetenv("HOME");
    work.reset();
    io.stop();
    for (auto& r : runners) r.join();
    fs::remove_all(root);
  }
  // A kernel that keeps every command and stops on shutdown.
  core::CoreHandle start_core() {
    core::StartOptions options;
    options.kernel = [mu = mu, seen = seen](core::KernelInputs in) -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await async::select(in.token, in.commands);
        if (got.index() == 0) co_return;
        auto& command = std::get<1>(got);
        if (!command) co_return;
        bool stop = command->declaration_index() == core::command_index::shutdown;
        {
          std::lock_guard lock(*mu);
          seen->push_back(*command);
        }
        if (stop) {
          in.events.publish(core::events::Stopped{});
          co_return;
        }
      }
    };
    return core::start(io.get_executor(), nullptr, std::nullopt, 64, 64, std::move(options));
  }
  uint8_t request_id = 0;
  std::promise<base::Result<void, DaemonError>> served;
  std::future<base::Result<void, DaemonError>> done = served.get_future();
  // Binds "core.sock" in the runtime folder and runs the daemon's main task on it for `handle`.
  void serve(const core::CoreHandle& handle) {
    MainTaskSeams seams = default_main_seams();
    seams.describe_machine = [] { return std::optional<machine::MachineIdentity>(); };
    seams.read_battery = [] { return std::optional<BatteryState>(); };
    seams.stop_wait = 2s;
    auto endpoint = local_ipc::bind_socket(io.get_executor(), run, ::geteuid(), true);
    ASSERT_TRUE(endpoint);
    auto body = [](local_ipc::LocalIpcEndpoint e, fs::path r, core::CoreHandle h, async::CancelToken s,
                   asio::any_io_executor b, MainTaskSeams m, std::promise<base::Result<void, DaemonError>>* p) -> asio::awaitable<void> {
      p->set_value(co_await serve_core(std::move(e), std::move(r), std::move(h), std::move(s), b, std::move(m)));
    };
    (void)async::spawn(io, body(std::move(*endpoint), run, handle, signal, blocking.get_executor(), std::move(seams), &served));
  }
  // The mirror host the main task installs, waited for up to 3 s.
  std::shared_ptr<hosts::MirrorHost> installed_host(const core::CoreHandle& handle) {
    std::shared_ptr<hosts::MirrorHost> host;
    for (int i = 0; i < 300 && !host; ++i) {
      host = *handle.mirror_host->borrow();
      if (!host) std::this_thread::sleep_for(10ms);
    }
    return host;
  }
  // A ticket for the session from "core.sock" on `client`: its hexadecimal text and the socket.
  // Each request of a test has an id of its own (a repeated id is refused as a replay).
  std::pair<std::string, std::string> ticket_for(RawClient& client, const hosts::MirrorWindowOpen& open) {
    auto answer = client.call(local_ipc::operation::mirror_ticket,
                              "{\"session_id\":\"" + base::uuid_text(open.session_id) + "\"}", ++request_id);
    EXPECT_EQ(answer.error, LocalIpcResponseError::ok);
    if (answer.error != LocalIpcResponseError::ok) return {};
    auto granted = nlohmann::json::parse(std::string(answer.payload.begin(), answer.payload.end()));
    return {granted["ticket"].get<std::string>(), granted["socket"].get<std::string>()};
  }
  // The real window program, started the way the session agent starts it (the socket as its
  // argument, the ticket on standard input): it attaches to `window`, is sent a frame, and ends
  // with the phone's reason once the core ends the window.
  void run_window_program(hosts::MirrorWindowHandle& window, const hosts::MirrorWindowOpen& open, RawClient& client) {
    auto attached = window.watch_state();
    auto [ticket, socket] = ticket_for(client, open);
    ASSERT_EQ(ticket.size(), 64u);
    std::string command = "printf '%s\\n' " + ticket +
                          " | ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy " KORVANE_MIRROR_PROGRAM
                          " " + socket + " 2>&1";
    FILE* program = ::popen(command.c_str(), "r");
    ASSERT_NE(program, nullptr);
    bool on = false;
    for (int i = 0; i < 500 && !on; ++i) {
      on = *attached.borrow();
      if (!on) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(on) << "the window program never attached";
    if (on) EXPECT_EQ(window.send_frame(true, 2, base::Bytes{0, 0, 0, 1, 0x65, 0x88}), 0);  // queued to the window
    window.end_window(2);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, program) != nullptr) out += buf;
    int status = ::pclose(program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << out;
    EXPECT_NE(out.find("korvane-mirror: ended: the phone said no\n"), std::string::npos) << out;
  }
  // The main task stops on the signal, with success.
  void stop_serving() {
    signal.cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto r = done.get();
    EXPECT_TRUE(r) << r.error().text();
  }
  template <class C>
  std::vector<C> commands_of() {
    std::lock_guard lock(*mu);
    std::vector<C> out;
    for (const auto& c : *seen)
      if (auto* x = c.get_if<C>()) out.push_back(*x);
    return out;
  }
  template <class C>
  std::vector<C> wait_for(size_t n) {
    for (int i = 0; i < 300; ++i) {
      auto got = commands_of<C>();
      if (got.size() >= n) return got;
      std::this_thread::sleep_for(10ms);
    }
    return commands_of<C>();
  }
};

TEST_F(MirrorThroughTheDaemon, ATicketFromCoreSockAdmitsTheWindowWhoseFilesThenMoveThroughTheCore) {
  auto handle = start_core();
  ASSERT_NO_FATAL_FAILURE(serve(handle));

  // The main task installs the socket's host; the core's mirror service would open the window.
  std::shared_ptr<hosts::MirrorHost> host = installed_host(handle);
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->availability(), 0);
  hosts::MirrorWindowOpen open = pixel_window(0x42);
  auto window = host->open_window(open);
  ASSERT_TRUE(window);

  RawClient client(run / "korvane/core.sock");
  ASSERT_TRUE(client.ok);
  // No such session, and a payload that names none: refused.
  core::Uuid other{};
  other.fill(0x43);
  EXPECT_EQ(client.call(local_ipc::operation::mirror_ticket,
                 "{\"session_id\":\"" + base::uuid_text(other) + "\"}", 1).error,
            LocalIpcResponseError::invalid_state);
  EXPECT_EQ(client.call(local_ipc::operation::mirror_ticket, "{}", 2).error, LocalIpcResponseError::invalid_request);
  auto answer = client.call(local_ipc::operation::mirror_ticket,
                     "{\"session_id\":\"" + base::uuid_text(open.session_id) + "\"}", 3);
  ASSERT_EQ(answer.error, LocalIpcResponseError::ok);
  auto granted = nlohmann::json::parse(std::string(answer.payload.begin(), answer.payload.end()));
  EXPECT_EQ(granted["socket"], (run / "korvane/mirror.sock").native());
  EXPECT_EQ(granted["label"], "Pixel");
  std::string ticket = granted["ticket"];
  ASSERT_EQ(ticket.size(), 64u);

  RawClient window_connection(granted["socket"].get<std::string>());
  ASSERT_TRUE(window_connection.ok);
  int win = window_connection.fd;
  base::Bytes ticket_bytes;
  for (size_t i = 0; i < 32; ++i) ticket_bytes.push_back(static_cast<uint8_t>(std::stoi(ticket.substr(2 * i, 2), nullptr, 16)));
  ASSERT_TRUE(ms::write_all(win, ms::encode_frame(ms::kind::ticket, ticket_bytes)));
  auto info = next_frame(win);
  ASSERT_TRUE(info);
  EXPECT_EQ(ms::encode_frame(info->kind, info->payload), ms::encode_to_window(ms::ScreenInfo{"Pixel", 1080, 2400, false}));

  // A dropped file becomes one offer to the window's phone.
  std::ofstream(root / "report.pdf") << "pdf";
  std::string dropped = (root / "report.pdf").native();
  ASSERT_TRUE(ms::write_all(win, ms::encode_frame(ms::kind::send_files, base::Bytes(dropped.begin(), dropped.end()))));
  auto result = next_frame(win);
  ASSERT_TRUE(result);
  EXPECT_EQ(ms::encode_frame(result->kind, result->payload), ms::encode_to_window(ms::SendFilesResult{false, 1}));
  auto offers = wait_for<core::cmd::OfferFile>(1);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].source_path, dropped);
  EXPECT_EQ(offers[0].recipients, std::vector<core::DeviceId>{open.peer});

  // The phone's offer reaches the window; accepting it asks the core to save into Downloads.
  core::events::FileOfferReceived offer;
  offer.transfer_id.fill(0x99);
  offer.origin_device_id = open.peer;
  offer.file_name = "photo.jpg";
  offer.size_bytes = 2048;
  handle.events.publish(offer);
  auto shown = next_frame(win);
  ASSERT_TRUE(shown);
  EXPECT_EQ(ms::encode_frame(shown->kind, shown->payload),
            ms::encode_to_window(ms::Transfer{offer.transfer_id, ms::TransferOffered{2048, "photo.jpg"}}));
  ASSERT_TRUE(ms::write_all(
      win, ms::encode_frame(ms::kind::accept_file, base::Bytes(offer.transfer_id.begin(), offer.transfer_id.end()))));
  auto accepts = wait_for<core::cmd::AcceptFileOffer>(1);
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0].transfer_id, offer.transfer_id);
  EXPECT_EQ(accepts[0].destination_directory, (home / "Downloads").native());
  EXPECT_TRUE(fs::is_directory(home / "Downloads"));

  window_connection.close();
  signal.cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().text();
}

// The real window program, started the way the session agent starts it (the socket as its
// argument, the ticket on standard input), attaches to the daemon's own mirror socket and ends
// with the reason the phone gave.
TEST_F(MirrorThroughTheDaemon, TheWindowProgramAttachesAndEndsWithThePhonesReason) {
  auto handle = start_core();
  ASSERT_NO_FATAL_FAILURE(serve(handle));

  std::shared_ptr<hosts::MirrorHost> host = installed_host(handle);
  ASSERT_NE(host, nullptr);
  hosts::MirrorWindowOpen open = pixel_window(0x51);
  auto window = host->open_window(open);
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)->send_frame(true, 1, base::Bytes{0, 0, 0, 1, 0x65}), 1);  // no window yet: dropped

  RawClient client(run / "korvane/core.sock");
  ASSERT_TRUE(client.ok);
  ASSERT_NO_FATAL_FAILURE(run_window_program(**window, open, client));
  stop_serving();
}

// A flood of connections from a process of the same user, while the daemon is out of open files
// (a limit of 1,024, all taken) and then short of tasks (a control group allowing 16 more): the
// mirror socket accepts on once descriptors are free, serves at most its share of connections at
// once, closes those it has no thread for, and the daemon lives: the real window program then
// attaches.
TEST_F(MirrorThroughTheDaemon, AFloodUnderFileAndTaskLimitsLeavesTheSocketServingARealWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a control group";
  auto handle = start_core();
  ASSERT_NO_FATAL_FAILURE(serve(handle));
  std::shared_ptr<hosts::MirrorHost> host = installed_host(handle);
  ASSERT_NE(host, nullptr);
  hosts::MirrorWindowOpen open = pixel_window(0x61);
  auto window = host->open_window(open);
  ASSERT_TRUE(window);
  RawClient client(run / "korvane/core.sock");
  ASSERT_TRUE(client.ok);

  Flooder flood(run / "korvane/mirror.sock", 1100);
  FileLimit files(1024);
  ASSERT_TRUE(files.ok);
  TaskLimit tasks(16);
  if (!tasks.ok) GTEST_SKIP() << "no pids control group to join";
  const size_t before = task_count();

  // Every descriptor taken: the connections wait in the listener's queue while accepting fails.
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  flood.start();
  std::this_thread::sleep_for(1500ms);
  for (int fd : taken) ::close(fd);
  std::this_thread::sleep_for(1500ms);  // accepted on: some served, the rest closed
  flood.stop();
  for (int i = 0; i < 300 && task_count() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(task_count(), before);

  ASSERT_NO_FATAL_FAILURE(run_window_program(**window, open, client));
  stop_serving();
}

// A window that takes the ticket and then reads nothing: once a frame has waited for it longer
// than the write limit the daemon drops it (its threads end, the connection closes, later
// frames answer that the window is gone, so the core ends the session), and the window of the
// phone's next session is admitted with a new ticket.
TEST_F(MirrorThroughTheDaemon, AWindowThatStopsReadingIsDroppedAndTheNextSessionsWindowAttaches) {
  auto handle = start_core();
  ASSERT_NO_FATAL_FAILURE(serve(handle));
  std::shared_ptr<hosts::MirrorHost> host = installed_host(handle);
  ASSERT_NE(host, nullptr);
  hosts::MirrorWindowOpen open = pixel_window(0x71);
  auto window = host->open_window(open);
  ASSERT_TRUE(window);
  RawClient client(run / "korvane/core.sock");
  ASSERT_TRUE(client.ok);

  const size_t idle = task_count();
  auto [ticket, socket] = ticket_for(client, open);
  ASSERT_EQ(ticket.size(), 64u);
  RawClient stalled_connection(socket);
  ASSERT_TRUE(stalled_connection.ok);
  int stalled = stalled_connection.fd;
  base::Bytes ticket_bytes;
  for (size_t i = 0; i < 32; ++i) ticket_bytes.push_back(static_cast<uint8_t>(std::stoi(ticket.substr(2 * i, 2), nullptr, 16)));
  ASSERT_TRUE(ms::write_all(stalled, ms::encode_frame(ms::kind::ticket, ticket_bytes)));
  ASSERT_TRUE(next_frame(stalled));  // the screen information; nothing is read after it

  // The core keeps sending frames of 256 KiB; the window's socket fills, then its queue.
  const auto stall = std::chrono::steady_clock::now();
  uint8_t answer = 0;
  bool dropped_some = false;
  base::Bytes unit(256 * 1024, 0x11);
  unit[0] = 0, unit[1] = 0, unit[2] = 0, unit[3] = 1, unit[4] = 0x65;
  while (answer != 2 && std::chrono::steady_clock::now() - stall < 20s) {
    answer = (*window)->send_frame(true, 1, unit);
    dropped_some = dropped_some || answer == 1;
    std::this_thread::sleep_for(20ms);
  }
  const auto gone_after = std::chrono::steady_clock::now() - stall;
  ASSERT_EQ(answer, 2) << "the stalled window was never dropped";
  EXPECT_TRUE(dropped_some);
  EXPECT_GE(gone_after, mirror::kWriteLimit);
  EXPECT_LT(gone_after, mirror::kWriteLimit + 4s);
  // Its connection is closed and its two threads have ended.
  for (int i = 0; i < 300 && task_count() > idle; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(task_count(), idle);
  uint8_t buf[65536];
  ssize_t n;
  while ((n = ::recv(stalled, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);
  stalled_connection.close();

  // The core ends the session on that answer; the phone's next session gets a window.
  (*window)->end_window(3);
  hosts::MirrorWindowOpen next = pixel_window(0x72);
  auto again = host->open_window(next);
  ASSERT_TRUE(again);
  ASSERT_NO_FATAL_FAILURE(run_window_program(**again, next, client));
  stop_serving();
}

}  // namespace
}  // namespace korvane::daemon
