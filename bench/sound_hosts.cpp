// The virtual microphone and speaker on a private PulseAudio server.
//
// BM_MicImpulse: an impulse written into the jitter buffer, until a parec recording of
// "korvane_microphone" sees it. BM_PacatImpulse: the same impulse written by pacat
// (--latency-msec=20) straight into the null sink, until a recording of its monitor sees it (the
// reference). Prints "ratio mic-latency-vs-pacat V" (the reference's time over ours), then the
// speaker's chunk interval "figure speaker-chunk-interval-p99-us V" and the chunks it drops while
// the consumer stalls for one second, "figure speaker-dropped-when-stalled V".
#include "bench_ratio.hpp"

#include <korvane/daemon/microphone.hpp>
#include <korvane/daemon/speaker.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace mic = korvane::daemon::microphone;
namespace sp = korvane::daemon::speaker;
namespace st = korvane::daemon::sound_tools;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Server {
  fs::path root = fs::temp_directory_path() / ("korvane-bench-pulse-" + std::to_string(getpid()));
  std::shared_ptr<st::SystemRunner> runner;
  pid_t pid = -1;
  Server() {
    fs::create_directories(root / "run");
    fs::create_directories(root / "home");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    runner = std::make_shared<st::SystemRunner>((root / "run").string(), (root / "home").string());
    std::string rt = "XDG_RUNTIME_DIR=" + (root / "run").string(), home = "HOME=" + (root / "home").string();
    const char* env[] = {rt.c_str(), home.c_str(), "LANG=C.UTF-8", nullptr};
    const char* argv[] = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "-L",
                          "module-native-protocol-unix", "-L", "module-null-sink sink_name=user_sink", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), const_cast<char**>(env));
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 250 && !runner->pactl({"info"}); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)runner->pactl({"set-default-sink", "user_sink"});
  }
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fs::remove_all(root);
  }
};

Server& server() {
  static Server s;
  return s;
}

// Records mono from `source` and returns when a sample above half scale arrives, or after 3 s.
struct Watcher {
  korvane::daemon::process::Child rec;
  int fd = -1;
  explicit Watcher(const std::string& source) {
    rec = std::move(*server().runner->parec({"-d", source, "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                             "--latency-msec=5"}));
    fd = rec.take_stdout();
  }
  ~Watcher() { ::close(fd); }
  // Discards what was recorded so far (about `ms` of it).
  void settle(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    int16_t buf[480];
    fcntl(fd, F_SETFL, O_NONBLOCK);
    while (Clock::now() < until) {
      if (read(fd, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fcntl(fd, F_SETFL, 0);
  }
  Clock::time_point wait_impulse() {
    int16_t buf[96];
    auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n / 2; ++i) {
        if (std::abs(buf[i]) > 16000) return Clock::now();
      }
    }
    return Clock::now();
  }
};

void BM_MicImpulse(benchmark::State& state) {
  auto& s = server();
  auto buffer = std::make_shared<korvane::audio::SharedJitterBuffer>(korvane::audio::kMicrophoneJitter, false);
  mic::PulseMicrophoneHost host(s.runner, (s.root / "state" / "mic").string());
  auto feed = host.open_feed(buffer, "bench");
  if (!feed) {
    state.SkipWithError("open_feed failed");
    return;
  }
  Watcher w(mic::kSource);
  uint64_t seq = 0;
  std::vector<int16_t> quiet(480, 0), loud(480, 30000);
  // Keep the buffer at its target with silence, as a live stream would.
  std::atomic<bool> stop{false}, impulse{false};
  std::thread feeder([&] {
    auto next = Clock::now();
    while (!stop) {
      {
        std::lock_guard lock(buffer->lock);
        buffer->buffer.push(++seq, impulse.exchange(false) ? loud : quiet);
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  w.settle(2500);
  for (auto _ : state) {
    auto t0 = Clock::now();
    impulse = true;
    auto t1 = w.wait_impulse();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    w.settle(300);
  }
  stop = true;
  feeder.join();
  (*feed)->close_feed();
}

void BM_PacatImpulse(benchmark::State& state) {
  auto& s = server();
  (void)s.runner->pactl({"load-module", "module-null-sink", "sink_name=ref_sink", "rate=48000", "channels=1"});
  auto player = s.runner->pacat({"--playback", "-d", "ref_sink", "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=1", "--latency-msec=20"});
  int in = player->take_stdin();
  Watcher w("ref_sink.monitor");
  std::atomic<bool> stop{false}, impulse{false};
  std::thread writer([&] {
    std::vector<int16_t> quiet(480, 0), loud(480, 30000);
    while (!stop) {
      auto& block = impulse.exchange(false) ? loud : quiet;
      if (write(in, block.data(), block.size() * 2) <= 0) break;  // pacat sets the pace
    }
  });
  w.settle(2500);
  for (auto _ : state) {
    auto t0 = Clock::now();
    impulse = true;
    auto t1 = w.wait_impulse();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    w.settle(300);
  }
  stop = true;
  ::close(in);
  writer.join();
}

BENCHMARK(BM_MicImpulse)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<2>);
BENCHMARK(BM_PacatImpulse)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<2>);

void speaker_figures() {
  auto& s = server();
  sp::PulseSpeakerHost host(s.runner, (s.root / "run" / "korvane" / "speaker-default-sink").string());
  auto [tx, rx] = async::mpsc::channel<base::Bytes>(16);
  auto capture = host.open_capture("bench", std::move(tx));
  if (!capture) return;
  std::vector<Clock::time_point> at;
  auto until = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < until) {
    auto c = rx.blocking_recv_for(std::chrono::milliseconds(100));
    if (c) at.push_back(Clock::now());
  }
  std::vector<double> gaps;
  for (size_t i = at.size() / 2 + 1; i < at.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::micro>(at[i] - at[i - 1]).count());
  }
  std::sort(gaps.begin(), gaps.end());
  if (!gaps.empty()) std::printf("figure speaker-chunk-interval-p99-us %.0f\n", gaps[gaps.size() * 99 / 100]);
  // The consumer stalls for a second: the channel keeps 16 chunks, the rest are dropped.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int kept = 0;
  while (rx.try_recv()) ++kept;
  std::printf("figure speaker-dropped-when-stalled %d\n", std::max(0, 100 - kept));
  (*capture)->stop_capture();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::print_ratio("mic-latency-vs-pacat", times.ns("BM_PacatImpulse"), times.ns("BM_MicImpulse"));
  speaker_figures();
  return 0;
}
