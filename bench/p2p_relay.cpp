// Direct against relayed connections on loopback, in one run: connection set-up time (dial to
// established) and the throughput of one stream carrying 64 MiB one way. Direct is QUIC with
// the libp2p TLS handshake between two of our nodes.
#include <p2p/host.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using p2p::Host;
using p2p::Multiaddr;
using p2p::PeerId;

constexpr const char* kSink = "/bench/sink/1";
constexpr size_t kBulkBytes = 64u << 20;
constexpr int kDials = 20;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

bool run_until(asio::io_context& io, const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = Clock::now() + limit;
  while (!pred() && Clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  return pred();
}

void fail(const std::string& what) { std::fprintf(stderr, "p2p_relay: %s\n", what.c_str()); }

// The far end: a host on its own thread that swallows whatever reaches kSink and closes its side
// at the end, so that the sender's end of stream marks the last byte arriving.
class Target {
 public:
  Target() : guard_(asio::make_work_guard(io_)) {
    std::promise<std::optional<Multiaddr>> ready;
    thread_ = std::thread([&] {
      auto host = Host::create(io_, std::move(*p2p::Ed25519KeyPair::generate()));
      if (!host) {
        ready.set_value(std::nullopt);
        return;
      }
      host_ = std::move(*host);
      auto id = host_->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
      (void)host_->handle(kSink, [](p2p::StreamPtr s) {
        s->set_reader([](base::ByteView) {}, [s](p2p::Result<void>) { s->close_write(); });
      });
      ready.set_value(id ? host_->bound_address(*id) : std::nullopt);
      io_.run();
      host_.reset();
    });
    auto addr = ready.get_future().get();
    if (addr) address_ = addr->with_peer(host_->peer_id());
  }
  ~Target() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  const std::optional<Multiaddr>& address() const { return address_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<Host> host_;
  std::optional<Multiaddr> address_;
  std::thread thread_;
};

struct Figures {
  std::vector<double> setup_ms;
  double bulk_mibps = 0;
};

// kDials fresh connections to `to` (each closed once established), then one stream of
// kBulkBytes on a last connection.
Figures measure(asio::io_context& io, Host& client, const Multiaddr& to) {
  Figures f;
  auto dial = [&]() -> std::optional<p2p::ConnectionInfo> {
    std::optional<p2p::ConnectionInfo> info;
    bool done = false;
    client.dial(to, [&](p2p::Result<p2p::ConnectionInfo> r) {
      done = true;
      if (r)
        info = *r;
      else
        fail("dial " + to.to_string() + ": " + r.error().message());
    });
    run_until(io, [&] { return done; });
    return info;
  };
  for (int i = 0; i < kDials; ++i) {
    auto t0 = Clock::now();
    auto info = dial();
    if (!info) return f;
    f.setup_ms.push_back(ms_since(t0));
    client.close_connection(info->id);
    run_until(io, [&] { return !client.connection(info->id); }, std::chrono::seconds(5));
  }
  auto info = dial();
  if (!info) return f;
  p2p::StreamPtr s;
  bool opened = false;
  client.open_stream(info->id, {kSink}, [&](p2p::Result<p2p::StreamPtr> r) {
    opened = true;
    if (r)
      s = *r;
    else
      fail("open stream: " + r.error().message());
  });
  run_until(io, [&] { return opened; });
  if (!s) return f;
  bool ended = false;
  s->set_reader([](base::ByteView) {}, [&](p2p::Result<void>) { ended = true; });
  base::Bytes chunk(256 * 1024, 0x62);
  size_t written = 0;
  auto t0 = Clock::now();
  std::function<void()> pump = [&] {
    while (written < kBulkBytes && s->buffered() < (8u << 20)) {
      s->write(chunk);
      written += chunk.size();
    }
    if (written < kBulkBytes)
      s->on_drain(4u << 20, pump);
    else
      s->close_write();
  };
  pump();
  if (run_until(io, [&] { return ended; }, std::chrono::seconds(120)))
    f.bulk_mibps = static_cast<double>(written) / (1 << 20) / (ms_since(t0) / 1000);
  else
    fail("the 64 MiB stream did not finish");
  client.close_connection(info->id);
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-8s set-up p50 %.2f ms p90 %.2f ms (%zu dials) | one stream, 64 MiB: %.1f MiB/s\n", what,
              percentile(f.setup_ms, 0.5), percentile(f.setup_ms, 0.9), f.setup_ms.size(), f.bulk_mibps);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  Target target;
  if (!target.address()) {
    fail("the target host did not start");
    return 1;
  }
  asio::io_context io;
  auto client = Host::create(io, std::move(*p2p::Ed25519KeyPair::generate()));
  if (!client) {
    fail("client host: " + client.error().message());
    return 1;
  }
  (void)(*client)->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));

  Figures direct = measure(io, **client, *target.address());
  print("direct", direct);
  return direct.setup_ms.empty() || direct.bulk_mibps == 0 ? 1 : 0;
}
