// Screen frames end to end between two cores on their real components (encrypted stores, MLS
// workers, outboxes, QUIC transports), seeded as paired with screen sharing granted: the desktop
// asks for the phone's screen, the phone allows it, and a capture stand-in on the phone pushes an
// access unit every 16.667 ms; the lag of each frame is the time from its push into the phone's
// frame queue to its hand-over to the desktop's window. Local discovery is always on, so the
// program runs itself in a network namespace of its own. Prints
//   mirror-two-core-lag N frames at 60 fps: p50 X ms, p99 Y ms, max Z ms
//   ratio mirror-lag-limit-vs-p99 VALUE   (151 ms, where the sender lowers its rate, over the p99)
#include "veth_namespace.hpp"

#include <korvane/kernel/components.hpp>

#include <korvane/core/core.hpp>
#include <korvane/core/start.hpp>
#include <korvane/mirror_service/engine.hpp>
#include <korvane/storage/worker.hpp>

#include "../core/core/kernel/tests/pairing_seed.hpp"
#include "../core/core/services/mirror/tests/test_hosts.hpp"
#include "../core/storage/tests/sqlcipher_cli.hpp"
#include "../core/storage/tests/test_util.hpp"

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace korvane;
namespace ev = core::events;
using Clock = std::chrono::steady_clock;
using mirror_service::CapturedFrame;

constexpr int kWarmUp = 60;
constexpr int kMeasured = 600;
constexpr uint64_t kFrameUs = 16667;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mirror_lag: %s\n", what.c_str());
  std::exit(1);
}

std::string cli(const std::string& dir, const std::string& sql) {
  return storage::testing::sqlcipher_cli(dir + "/" + std::string(storage::kDatabaseFileName),
                                         storage::testing::test_secret(), ".timeout 5000\n" + sql);
}

// When each frame (by its timestamp) was pushed and when it reached the window.
struct Times {
  std::mutex mu;
  std::map<uint64_t, Clock::time_point> pushed, shown;
};

class TimedWindow final : public hosts::MirrorWindowHandle {
 public:
  explicit TimedWindow(std::shared_ptr<Times> t) : times_(std::move(t)), state_(async::watch::channel(true)) {}
  async::watch::Receiver<bool> watch_state() override { return state_.second; }
  uint8_t send_frame(bool, uint64_t timestamp, base::Bytes) override {
    const auto now = Clock::now();
    std::lock_guard lock(times_->mu);
    times_->shown.emplace(timestamp, now);
    return 0;
  }
  void send_state(uint32_t) override {}
  void send_notice() override {}
  std::optional<async::mpsc::Receiver<base::Bytes>> take_pending() override { return std::nullopt; }
  void end_window(uint8_t) override {}

 private:
  std::shared_ptr<Times> times_;
  std::pair<async::watch::Sender<bool>, async::watch::Receiver<bool>> state_;
};

struct Capture final : mirror_service::CaptureHandle {
  void stop() override { stopped.store(true); }
  std::atomic<bool> stopped{false};
};

asio::awaitable<void> run_capture(mirror_service::CaptureStart start, std::shared_ptr<Capture> capture,
                                  std::shared_ptr<Times> times) {
  const auto begin = async::Clock::now();
  for (uint32_t n = 0; !capture->stopped.load() && !start.control->stopped.load(); ++n) {
    const bool key = n % 60 == 0 || start.control->key_frame_wanted.exchange(false);
    const uint64_t ts = uint64_t(n) * kFrameUs;
    CapturedFrame frame{mirror_service::testing::access_unit(key, n), ts, key};
    {
      std::lock_guard lock(times->mu);
      times->pushed[ts] = Clock::now();
    }
    auto sent = co_await start.frames.send(std::move(frame));
    if (!sent) co_return;
    co_await async::sleep_until(begin + std::chrono::microseconds((n + 1) * kFrameUs));
  }
}

// The phone's host captures (support level 1); the desktop's opens timed windows (level 2).
class TimedHost final : public hosts::MirrorHost {
 public:
  TimedHost(asio::any_io_executor ex, uint8_t support, std::shared_ptr<Times> t)
      : ex_(std::move(ex)), support_(support), times_(std::move(t)) {}
  std::string debug_text() const override { return "timed mirror host"; }
  uint8_t support_level() const override { return support_; }
  uint8_t availability() const override { return 0; }
  std::optional<hosts::Opaque> open_extra(uint64_t value, hosts::Opaque object) override {
    if (value != mirror_service::kStartCapture || !object) return std::nullopt;
    auto start = std::static_pointer_cast<mirror_service::CaptureStart>(object);
    auto c = std::make_shared<Capture>();
    asio::co_spawn(ex_, run_capture(*start, c, times_), asio::detached);
    return hosts::Opaque(std::static_pointer_cast<mirror_service::CaptureHandle>(c));
  }
  hosts::HostResult<std::shared_ptr<hosts::MirrorWindowHandle>> open_window(hosts::MirrorWindowOpen) override {
    return std::shared_ptr<hosts::MirrorWindowHandle>(std::make_shared<TimedWindow>(times_));
  }

 private:
  asio::any_io_executor ex_;
  uint8_t support_;
  std::shared_ptr<Times> times_;
};

struct Core {
  storage::testing::TempDir dir;
  std::optional<core::CoreHandle> handle;
  std::optional<async::broadcast::Receiver<core::CoreEvent>> events;
  std::optional<core::MirrorView> mirror;
  int ready = 0, stopped = 0;

  void start(asio::io_context& io) {
    auto opened = storage::open_store(dir.path(), storage::testing::test_secret());
    if (!opened) fail("the store does not open");
    auto owner = storage::spawn_worker(std::move(*opened), storage::testing::test_secret());
    if (!owner) fail("the storage thread does not start");
    kernel::ComponentOptions options;
    options.io = &io;
    // The kernel's own services on the same components (the mirror service among them).
    core::StartOptions start;
    auto built = kernel::components(*owner, options);
    start.kernel = kernel::make_kernel(std::move(built.ports));
    start.services = std::move(built.services);
    handle.emplace(
        core::start_core(io.get_executor(), kernel::runtime_storage(*owner), std::nullopt, 64, 4096, std::move(start)));
    events.emplace(core::subscribe(*handle));
  }
  void drain() {
    for (;;) {
      auto got = events->try_recv();
      if (!got) {
        if (got.error().kind == async::broadcast::RecvErrorKind::Lagged) fail("the event receiver fell behind");
        return;
      }
      if (std::holds_alternative<ev::Ready>(*got)) ++ready;
      if (std::holds_alternative<ev::Stopped>(*got)) ++stopped;
      if (auto* m = std::get_if<ev::MirrorChanged>(&*got)) mirror = m->view;
      if (auto* e = std::get_if<ev::Error>(&*got))
        std::fprintf(stderr, "mirror_lag: error %s\n", std::string(core::error_text(e->code)).c_str());
      if (auto* f = std::get_if<ev::InitializationFailed>(&*got))
        fail("initialize failed at stage " + std::to_string(int(f->stage)));
    }
  }
  void send(core::CoreCommand c) {
    if (!core::send_command(*handle, c)) fail("a command was refused");
  }
  bool shows(core::MirrorPhase p) const { return mirror && mirror->state.phase == p; }
};

template <class Pred>
void run_until(asio::io_context& io, std::vector<Core*> cores, std::chrono::seconds limit, Pred done, const char* what) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) fail(std::string("timed out waiting for ") + what);
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(2));
    for (auto* c : cores) c->drain();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto script = bench::enter_veth_namespace(argc, argv); !script.empty())
    fail("cannot run in a network namespace of its own (needs root): " + script);
  asio::io_context io;
  Core phone, desktop;
  std::vector<Core*> both{&phone, &desktop};
  protocol::DeviceId ids[2];
  if (auto failed = kernel::testing::seed_pair(phone.dir.path(), desktop.dir.path(), ids); !failed.empty()) fail(failed);
  for (auto* c : both)
    cli(c->dir.path(),
        "INSERT INTO pairing_capability_grants (device_id, direction, capability) SELECT device_id, direction, 18 "
        "FROM pairing_capability_grants WHERE capability = 1; UPDATE trusted_devices SET understood_capabilities = "
        "262144;");
  for (auto* c : both) {
    c->start(io);
    c->send(core::cmd::Initialize{});
  }
  int polls = 0;
  run_until(io, both, std::chrono::seconds(60), [&] {
    if (++polls % 50 != 0) return false;
    for (auto* c : both)
      if (cli(c->dir.path(), "SELECT count(*) FROM direct_conversations WHERE setup_state = 2;") != "1\n") return false;
    return true;
  }, "the direct conversation");

  auto times = std::make_shared<Times>();
  core::install_mirror_host(*phone.handle, std::make_shared<TimedHost>(io.get_executor(), 1, times));
  core::install_mirror_host(*desktop.handle, std::make_shared<TimedHost>(io.get_executor(), 2, times));
  for (auto* c : both) c->send(core::cmd::SetAppForeground{true});
  // The foreground flag reaches the mirror service before the request does.
  const auto settle = Clock::now() + std::chrono::milliseconds(300);
  run_until(io, both, std::chrono::seconds(5), [&] { return Clock::now() > settle; }, "the foreground flag");
  using Phase = core::MirrorPhase;
  desktop.send(core::cmd::StartMirror{ids[0], false});
  run_until(io, both, std::chrono::seconds(20), [&] { return phone.shows(Phase::awaiting_consent); }, "the request");
  const auto id = *phone.mirror->session_id;
  phone.send(core::cmd::DecideMirrorRequest{id, true, false});
  run_until(io, both, std::chrono::seconds(20), [&] { return phone.shows(Phase::awaiting_projection); }, "consent");
  phone.send(core::cmd::MirrorProjectionResult{id, true, 1920, 1080});
  run_until(io, both, std::chrono::seconds(60), [&] {
    std::lock_guard lock(times->mu);
    return times->shown.size() >= size_t(kWarmUp + kMeasured);
  }, "the frames");

  std::vector<double> lags;
  {
    std::lock_guard lock(times->mu);
    size_t n = 0;
    for (const auto& [ts, at] : times->shown) {
      if (n++ < size_t(kWarmUp)) continue;
      auto p = times->pushed.find(ts);
      if (p == times->pushed.end()) continue;
      lags.push_back(std::chrono::duration<double, std::milli>(at - p->second).count());
      if (lags.size() == size_t(kMeasured)) break;
    }
  }
  if (lags.size() < size_t(kMeasured)) fail("frames arrived without their push time");
  std::sort(lags.begin(), lags.end());
  const double p50 = lags[lags.size() / 2], p99 = lags[lags.size() * 99 / 100];
  std::printf("mirror-two-core-lag %d frames at 60 fps: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", kMeasured, p50, p99,
              lags.back());
  std::printf("ratio mirror-lag-limit-vs-p99 %.1f\n", 151.0 / std::max(p99, 0.001));

  desktop.send(core::cmd::StopMirror{});
  for (auto* c : both) c->send(core::cmd::Shutdown{});
  run_until(io, both, std::chrono::seconds(30), [&] { return phone.stopped > 0 && desktop.stopped > 0; },
            "the cores to stop");
  for (auto* c : both) {
    c->events.reset();
    c->handle.reset();
  }
  if (io.stopped()) io.restart();
  io.run_for(std::chrono::milliseconds(100));
  return 0;
}
