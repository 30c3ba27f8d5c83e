// Video through the mirror socket server against the same frames on a bare Unix socket pair.
//
// BM_Relay: 500 KB access units through MirrorWindow::send_frame, the window's writer and the
// socket to a client that reads whole frames (a frame that finds the queue full is offered again).
// BM_Socket: the same encoded frames written straight into one end of a socket pair and read at
// the other (the reference). Prints "ratio mirror-relay-vs-socket V" (the pair's time over ours),
// then at 60 fps the delivery latency "figure mirror-60fps-p50-us V" and "...-p99-us V", and the
// cost of send_frame while the reader is stalled, "figure mirror-stalled-send-p99-us V" (it drops,
// never waits).
#include "bench_ratio.hpp"

#include <korvane/daemon/mirror.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace mr = korvane::daemon::mirror;
namespace ms = korvane::mirror_socket;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFrameBytes = 500 * 1000;
constexpr int kFrames = 256;

// Reads whole frames until `frames` arrived; the arrival time of each.
std::vector<Clock::time_point> read_frames(int fd, int frames) {
  std::vector<Clock::time_point> at;
  while (static_cast<int>(at.size()) < frames) {
    auto f = ms::read_frame(fd);
    if (!f) break;
    if (f->kind == ms::kind::video) at.push_back(Clock::now());
  }
  return at;
}

struct Relay {
  fs::path dir = fs::temp_directory_path() / ("korvane-bench-mirror-" + std::to_string(getpid()));
  std::shared_ptr<mr::MirrorSocketState> state;
  std::shared_ptr<korvane::hosts::MirrorWindowHandle> window;
  int client = -1;
  Relay() {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(dir / "korvane-mirror") << "#!/bin/sh\n";
    state = *mr::serve_socket((dir / "run").string(), ::geteuid(), (dir / "korvane-mirror").string());
    mr::SocketMirrorHost host(state);
    korvane::hosts::MirrorWindowOpen open;
    open.label = "bench";
    open.session_id.fill(1);
    open.width = 1280;
    open.height = 720;
    window = *host.open_window(open);
    auto ticket = mr::grant_ticket(*state, open.session_id);
    client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, state->socket_path.c_str(), sizeof a.sun_path - 1);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ms::Ticket t{};
    for (size_t i = 0; i < 32; ++i) t[i] = static_cast<uint8_t>(std::stoi(ticket->ticket.substr(2 * i, 2), nullptr, 16));
    (void)ms::write_all(client, ms::encode_frame(ms::kind::ticket, t));
    (void)ms::read_frame(client);  // screen_info
    while (!std::static_pointer_cast<mr::MirrorWindow>(window)->attached()) std::this_thread::yield();
  }
  ~Relay() {
    window->end_window(0);
    ::close(client);
    fs::remove_all(dir);
  }
  // Offers the frame until the queue takes it.
  void push(const base::Bytes& au) {
    while (window->send_frame(true, 0, au) == 1) std::this_thread::yield();
  }
};

Relay& relay() {
  static Relay r;
  return r;
}

void BM_Relay(benchmark::State& state) {
  auto& r = relay();
  base::Bytes au(kFrameBytes, 0x41);
  for (auto _ : state) {
    auto start = Clock::now();
    std::thread reader([&] { read_frames(r.client, kFrames); });
    for (int i = 0; i < kFrames; ++i) r.push(au);
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * static_cast<int64_t>(kFrameBytes));
}

void BM_Socket(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  auto frame = ms::encode_to_window(ms::Video{true, 0, base::Bytes(kFrameBytes, 0x41)});
  for (auto _ : state) {
    auto start = Clock::now();
    std::thread reader([&] { read_frames(sv[1], kFrames); });
    for (int i = 0; i < kFrames; ++i) (void)ms::write_all(sv[0], frame);
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * static_cast<int64_t>(kFrameBytes));
  ::close(sv[0]);
  ::close(sv[1]);
}

BENCHMARK(BM_Relay)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_Socket)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void figures() {
  auto& r = relay();
  base::Bytes au(kFrameBytes, 0x41);
  constexpr int n = 120;
  std::vector<Clock::time_point> sent(n);
  std::vector<Clock::time_point> got;
  std::thread reader([&] { got = read_frames(r.client, n); });
  auto next = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(next);
    sent[i] = Clock::now();
    r.push(au);
    next += std::chrono::microseconds(16667);
  }
  reader.join();
  std::vector<double> us;
  for (size_t i = 0; i < got.size(); ++i) us.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
  std::printf("figure mirror-60fps-p50-us %.0f\n", percentile(us, 0.5));
  std::printf("figure mirror-60fps-p99-us %.0f\n", percentile(us, 0.99));

  // Nobody reads: the queue and the socket fill, then every send drops at once.
  std::vector<double> stalled;
  int dropped = 0;
  for (int i = 0; i < 400; ++i) {
    auto t0 = Clock::now();
    dropped += r.window->send_frame(true, 0, au) == 1;
    stalled.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("figure mirror-stalled-send-p99-us %.0f\n", percentile(stalled, 0.99));
  std::printf("figure mirror-stalled-dropped %d\n", dropped);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  bench::print_ratio("mirror-relay-vs-socket", times.ns("BM_Socket"), times.ns("BM_Relay"));
  figures();
  return 0;
}
