// The bridge library's event intake against the bare local IPC client, both fed the same frames
// by one scripted daemon on the real frame codec:
//   ratio bridge-intake-vs-ipc-small     small events (file transfer progress), events per second
//   ratio bridge-intake-vs-ipc-devices   trusted-devices snapshots of 64 devices
//   ratio bridge-intake-vs-ipc           the smaller of the two
// Ours runs the library loaded as the UI loads it: intake (frame, JSON decoding, kind check), the
// core object's broadcast, the event pump, conversion, encoding and a counting post function.
// The reference is the client alone, decoding each payload into a core event. The server keeps
// at most 256 events ahead of what was counted, so no buffer on the way overflows and every
// event is counted. It also prints events per second and the bytes posted per event.
#include "bench_ratio.hpp"
#include "bridge_host.hpp"
#include "event_fixtures.hpp"
// The scripted server's runtime uses asio::detached without including it.
#include <asio/detached.hpp>
#include "scripted_server.hpp"

#include <korvane/daemon/event_bridge.hpp>
#include <korvane/daemon/event_json.hpp>
#include <korvane/local_ipc/client.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace ev = korvane::core::events;
namespace ipc = korvane::local_ipc;
namespace fx = korvane::daemon::event_fixtures;
using Clock = std::chrono::steady_clock;
using bench_bridge::Counter;

constexpr uint64_t kWindow = 256;
constexpr size_t kBatch = 32;

// One accepted connection: a thread answers every request (the greeting with "ready"), the
// bench writes events.
class Connection {
 public:
  explicit Connection(ipc_test::Peer peer) : peer_(std::move(peer)) {
    answers_ = std::thread([this] {
      try {
        for (;;) {
          auto f = peer_.read(std::chrono::hours(1));
          if (!f) return;
          auto* r = std::get_if<ipc::LocalIpcRequest>(&*f);
          if (!r) continue;
          base::Bytes payload;
          if (r->operation == ipc::operation::hello) payload = base::Bytes{'"', 'r', 'e', 'a', 'd', 'y', '"'};
          std::lock_guard lock(mu_);
          peer_.answer(*r, ipc::LocalIpcResponseError::ok, std::move(payload));
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~Connection() {
    ::shutdown(peer_.fd(), SHUT_RDWR);
    answers_.join();
  }
  // The frames of `count` events with this connection's next sequence numbers, back to back.
  std::pair<base::Bytes, std::vector<size_t>> frames(ipc::LocalIpcEventKind kind, const std::string& json,
                                                     size_t count) {
    base::Bytes all;
    std::vector<size_t> ends;
    for (size_t i = 0; i < count; ++i) {
      auto f = ipc::encode_frame(ipc::LocalIpcEvent{++sequence_, kind, base::Bytes(json.begin(), json.end())});
      all.insert(all.end(), f->begin(), f->end());
      ends.push_back(all.size());
    }
    return {std::move(all), std::move(ends)};
  }
  void write(const uint8_t* p, size_t n) {
    std::lock_guard lock(mu_);
    ipc_test::write_all(peer_.fd(), p, n);
  }

 private:
  ipc_test::Peer peer_;
  std::mutex mu_;
  std::thread answers_;
  uint64_t sequence_ = 0;
};

// Writes the events, never more than kWindow ahead of `counted`, and returns the seconds until
// the last one was counted.
double blast(Connection& c, Counter& counted, ipc::LocalIpcEventKind kind, const std::string& json, size_t count) {
  auto [all, ends] = c.frames(kind, json, count);
  uint64_t base = counted.get();
  auto begun = Clock::now();
  size_t sent = 0, offset = 0;
  while (sent < count) {
    uint64_t done = counted.get() - base;
    if (sent - done + kBatch > kWindow) {
      counted.wait_for(base + sent + kBatch - kWindow, std::chrono::milliseconds(50));
      continue;
    }
    size_t upto = std::min(count, sent + kBatch);
    c.write(all.data() + offset, ends[upto - 1] - offset);
    offset = ends[upto - 1];
    sent = upto;
  }
  if (!counted.wait_for(base + count, std::chrono::seconds(30))) {
    std::fprintf(stderr, "bench: %llu of %zu events arrived\n",
                 static_cast<unsigned long long>(counted.get() - base), count);
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - begun).count();
}

struct Case {
  const char* name;
  korvane::core::CoreEvent event;
  size_t count;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/korvane-bench-intake-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "korvane");
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir / "korvane").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ipc_test::Server server((dir / "korvane/core.sock").string());

  // Ours: the library's core object in daemon mode on the first connection.
  bench_bridge::Library lib(KORVANE_BRIDGE_LIBRARY);
  Counter ours, ours_bytes;
  std::atomic<uint64_t> handle{0};
  bench_bridge::on_message = [&](int64_t port, const uint8_t* p, size_t n) {
    if (port == bench_bridge::kHandlePort) handle = bench_bridge::reply_handle(p, n);
    if (port == bench_bridge::kStreamPort && n && p[0] == 0) {
      ours_bytes.value.fetch_add(n);
      ours.add();
    }
  };
  std::optional<Connection> bridge_side;
  std::thread accept_bridge([&] { bridge_side.emplace(server.accept()); });
  uint64_t h = bench_bridge::open_daemon_core(lib, handle);
  accept_bridge.join();
  if (!ours.wait_for(2)) {  // lifecycle_changed and ready, from the greeting
    std::fprintf(stderr, "bench: the event stream did not open\n");
    return 1;
  }

  // The reference: a bare client on the second connection, decoding every event.
  ipc_test::Runtime runtime;
  Counter theirs;
  std::optional<Connection> client_side;
  std::thread accept_client([&] { client_side.emplace(server.accept()); });
  auto client = runtime.run(ipc::LocalIpcClient::connect((dir / "korvane/core.sock").string()));
  accept_client.join();
  if (!client) return 1;
  std::promise<void> subscribed;
  runtime.start([](ipc::LocalIpcClient c, Counter& n, std::promise<void>& ready) -> asio::awaitable<void> {
    auto rx = c.subscribe();
    ready.set_value();
    for (;;) {
      auto e = co_await rx.recv();
      if (!e) break;
      auto decoded = korvane::daemon::read_event(
          std::string_view(reinterpret_cast<const char*>(e->payload.data()), e->payload.size()));
      if (decoded) n.add();
    }
  }(*client, theirs, subscribed));
  subscribed.get_future().get();

  std::vector<korvane::core::RawSummary> devices;
  for (int i = 0; i < 64; ++i) {
    auto s = fx::summary();
    s.device_id[33] = static_cast<uint8_t>(i);
    s.contact_id[15] = static_cast<uint8_t>(i);
    s.device_label = "Desk " + std::to_string(i);
    devices.push_back(s);
  }
  korvane::core::CoreEvent progress;
  for (auto& [event, json] : fx::goldens())
    if (std::holds_alternative<ev::FileTransferProgress>(event)) progress = event;
  const Case cases[] = {
      {"small", progress, 20000},
      {"devices", ev::TrustedDevicesSnapshot{devices}, 2000},
  };
  double worst = 1e9;
  for (const auto& c : cases) {
    std::string json;
    korvane::daemon::encode_event(c.event, json);
    auto kind = korvane::daemon::event_bridge::event_kind(c.event);
    double best_ours = 1e9, best_theirs = 1e9;
    uint64_t bytes_before = 0, bytes_after = 0;
    for (int round = 0; round < 5; ++round) {
      bytes_before = ours_bytes.get();
      best_ours = std::min(best_ours, blast(*bridge_side, ours, kind, json, c.count));
      bytes_after = ours_bytes.get();
      best_theirs = std::min(best_theirs, blast(*client_side, theirs, kind, json, c.count));
    }
    double ours_rate = double(c.count) / best_ours, theirs_rate = double(c.count) / best_theirs;
    std::printf("intake of %s events (%zu payload bytes): %.0f events/s through the bridge, %.0f events/s "
                "decoded by the bare client; %.0f bytes posted per event\n",
                c.name, json.size(), ours_rate, theirs_rate, double(bytes_after - bytes_before) / double(c.count));
    std::string name = std::string("bridge-intake-vs-ipc-") + c.name;
    bench::print_ratio(name.c_str(), best_theirs, best_ours);
    worst = std::min(worst, best_theirs / best_ours);
  }
  std::printf("ratio bridge-intake-vs-ipc %.2f\n", worst);

  client->stop();
  lib.release(h);
  bridge_side.reset();
  client_side.reset();
  fs::remove_all(dir);
  return 0;
}
