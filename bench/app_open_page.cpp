// How long a page request takes to reach the running desktop UI: from starting a second
// korvane_app with --page=files (what a tray click waits for) to the running instance calling
// openPage, against gapplication asking the same instance for the same action. Runs on its own
// Xvfb and session bus; the stand-in embedder's log shows when openPage was called.
//
// ratio open-page-vs-gapplication = gapplication's time / ours (the second instance loads GTK,
// gapplication does not).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string g_dir;
std::string g_log;

pid_t spawn(const std::vector<std::string>& args, int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Starts a program that writes one line to a pipe once it is ready and returns that line.
std::string spawn_and_read_line(const std::vector<std::string>& args, pid_t* pid) {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe");
  *pid = spawn(args, p[1]);
  close(p[1]);
  std::string line;
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') line += c;
  close(p[0]);
  if (line.empty()) throw std::runtime_error(args[0] + " did not start");
  return line;
}

off_t log_size() {
  struct stat st {};
  return stat(g_log.c_str(), &st) == 0 ? st.st_size : 0;
}

std::string log_text() {
  std::ifstream f(g_log);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits until the log holds `count` openPage calls; false after 10 s.
bool wait_open_pages(size_t count) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  off_t seen = -1;
  while (Clock::now() < deadline) {
    off_t size = log_size();
    if (size != seen) {
      seen = size;
      std::string text = log_text();
      size_t n = 0;
      for (size_t at = text.find("\topenPage\t"); at != std::string::npos; at = text.find("\topenPage\t", at + 1)) ++n;
      if (n >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

size_t g_pages = 0;

void request(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    auto start = Clock::now();
    pid_t pid = spawn(args);
    bool arrived = wait_open_pages(g_pages + 1);
    auto end = Clock::now();
    int status = 0;
    waitpid(pid, &status, 0);
    if (!arrived || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the page request did not arrive");
      return;
    }
    ++g_pages;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_OpenPage(benchmark::State& state) { request(state, {KORVANE_APP, "--page=files"}); }
void BM_Gapplication(benchmark::State& state) {
  request(state, {"gapplication", "action", "app.korvane.client", "open-page", "'files'"});
}

BENCHMARK(BM_OpenPage)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_Gapplication)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/korvane-bench-app-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  g_log = g_dir + "/embedder.log";
  pid_t xvfb = -1, bus = -1, app = -1;
  int rc = 0;
  try {
    std::string display = ":" + spawn_and_read_line({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, &xvfb);
    std::string address = spawn_and_read_line(
        {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:dir=" + g_dir}, &bus);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("KORVANE_EMBEDDER_LOG", g_log.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    app = spawn({KORVANE_APP});
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (log_text().find("\tfirst-frame") == std::string::npos) {
      if (Clock::now() > deadline) throw std::runtime_error("korvane_app did not show its window");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    benchmark::Initialize(&argc, argv);
    bench::FastestTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio("open-page-vs-gapplication", reporter.ns("BM_Gapplication"), reporter.ns("BM_OpenPage"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "app_open_page: %s\n", e.what());
    rc = 1;
  }
  stop(app);
  stop(bus);
  stop(xvfb);
  std::string rm = "rm -rf " + g_dir;
  if (std::system(rm.c_str()) != 0) rc = 1;
  return rc;
}
