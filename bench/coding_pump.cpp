// The hosted session's output path: 100 MB of coloured text written by a tool through korvane
// (its pty, OSC scanner, terminal write, ring and screen model) to a terminal that is drained as
// fast as it can be, against `cat` of the same file through a bare pty.
//
// Prints "ratio coding-pump-vs-pty V" (bare time over hosted time at 80x24) and the MB/s of both
// at 80x24 and 200x60.
#include "bench_ratio.hpp"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t kBytes = 100u << 20;

struct Fixture {
  fs::path dir;
  fs::path data;
  Fixture() {
    char tmpl[] = "/tmp/korvane-pump-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    data = dir / "coloured.txt";
    std::ofstream out(data, std::ios::binary);
    std::string line;
    size_t written = 0;
    for (int i = 0; written < kBytes; ++i) {
      line = "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + " the quick brown fox \x1b[1mjumps\x1b[0m over " +
             std::string(20 + i % 30, 'a' + i % 26) + "\x1b[0m\r\n";
      out << line;
      written += line.size();
    }
    fs::create_directories(dir / "bin");
    fs::path tool = dir / "bin" / "codex";
    std::ofstream(tool) << "#!/bin/sh\ncase \"$1\" in --version) echo 0.1.0;; --help) echo;; *) exec cat '"
                        << data.string() << "';; esac\n";
    fs::permissions(tool, fs::perms::owner_all);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs argv on a fresh pty of the size and drains the master until the child and its output end;
// returns the seconds taken.
double run_on_pty(const std::vector<std::string>& argv, const std::vector<std::string>& env, int rows, int cols) {
  int master;
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    std::vector<char*> av, ev;
    std::vector<std::string> a = argv, e = env;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  int st;
  waitpid(pid, &st, 0);
  close(master);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (total < kBytes) std::fprintf(stderr, "coding-pump: only %zu bytes arrived\n", total);
  return s;
}

void BM_BarePty(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    double s = run_on_pty({"/bin/cat", f.data.string()}, {"PATH=/usr/bin:/bin"}, static_cast<int>(state.range(0)),
                          static_cast<int>(state.range(1)));
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

void BM_HostedPump(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::string> env = {"PATH=" + (f.dir / "bin").string() + ":/usr/bin:/bin",
                                  "HOME=" + f.dir.string(), "XDG_RUNTIME_DIR=" + (f.dir / "run").string(),
                                  "XDG_STATE_HOME=" + (f.dir / "state").string(),
                                  "XDG_CONFIG_HOME=" + (f.dir / "config").string(), "TERM=xterm-256color"};
  for (auto _ : state) {
    double s = run_on_pty({KORVANE_BIN, "codex"}, env, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

BENCHMARK(BM_BarePty)->Args({24, 80})->Args({60, 200})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_HostedPump)->Args({24, 80})->Args({60, 200})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes c;
  benchmark::RunSpecifiedBenchmarks(&c);
  auto mbs = [](double ns) { return ns > 0 ? (kBytes / 1e6) / (ns / 1e9) : 0.0; };
  for (const char* size : {"24/80", "60/200"}) {
    std::printf("coding-pump %s: bare pty %.1f MB/s, hosted %.1f MB/s\n", size,
                mbs(c.ns(std::string("BM_BarePty/") + size)), mbs(c.ns(std::string("BM_HostedPump/") + size)));
  }
  bench::print_ratio("coding-pump-vs-pty", c.ns("BM_BarePty/24/80"), c.ns("BM_HostedPump/24/80"));
  return 0;
}
