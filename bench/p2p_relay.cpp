// Direct against relayed connections on loopback, in one run: connection set-up time (dial to
// established) and the throughput of one stream carrying 64 MiB one way, between two of our
// nodes. Direct is QUIC with the libp2p TLS handshake. Relayed goes through a js-libp2p circuit
// relay v2 server (tests/peers/bench/relay.mjs, started here, without circuit limits) on which
// the far node holds a reservation: a circuit asked for on the hop protocol, then Noise and
// yamux over it. The relay's QUIC connections already exist for the measured relayed dials;
// the first relayed dial, which also dials the relay, is printed on its own.
// The relay is a reference hop, so the ratios are informative (relayed against direct, higher
// is better for the relayed path):
//   ratio relayed-setup-vs-direct VALUE       (direct set-up p50 over relayed set-up p50)
//   ratio relayed-throughput-vs-direct VALUE  (relayed MiB/s over direct MiB/s)
#include <p2p/host.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
// With a relay address it also reserves a slot there and is ready once the relay accepted.
class Target {
 public:
  explicit Target(std::optional<Multiaddr> relay = std::nullopt) : guard_(asio::make_work_guard(io_)) {
    // Kept by the event handlers, which outlive this constructor; only the first answer counts.
    auto ready = std::make_shared<std::promise<bool>>();
    auto answer = [ready, answered = std::make_shared<bool>(false)](bool ok) {
      if (!*answered) ready->set_value(ok);
      *answered = true;
    };
    thread_ = std::thread([this, relay, answer] {
      auto host = Host::create(io_, std::move(*p2p::Ed25519KeyPair::generate()));
      if (!host) {
        fail("target host: " + host.error().message());
        answer(false);
        return;
      }
      host_ = std::move(*host);
      (void)host_->handle(kSink, [](p2p::StreamPtr s) {
        s->set_reader([](base::ByteView) {}, [s](p2p::Result<void>) { s->close_write(); });
      });
      auto id = host_->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
      auto bound = id ? host_->bound_address(*id) : std::nullopt;
      if (!bound) {
        answer(false);
        return;
      }
      direct_ = bound->with_peer(host_->peer_id());
      if (!relay) {
        answer(true);
      } else {
        host_->events().reservation_accepted = [answer](p2p::ListenerId, const PeerId&, uint64_t) { answer(true); };
        host_->events().listener_closed = [answer](p2p::ListenerId, const p2p::Error& e) {
          fail("reservation: " + e.message());
          answer(false);
        };
        auto circuit = Multiaddr::parse(relay->to_string() + "/p2p-circuit");
        auto lid = circuit ? host_->listen(*circuit) : p2p::Result<p2p::ListenerId>(base::unexpected(circuit.error()));
        if (!lid) {
          fail("listen on the relay: " + lid.error().message());
          answer(false);
        } else {
          relayed_ = Multiaddr::parse(circuit->to_string() + "/p2p/" + host_->peer_id().to_string()).value();
        }
      }
      io_.run();
      host_.reset();
    });
    ok_ = ready->get_future().get();
  }
  ~Target() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  // Through QUIC, and through the relay (when reserved there).
  const Multiaddr& direct() const { return direct_; }
  const Multiaddr& relayed() const { return relayed_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<Host> host_;
  Multiaddr direct_, relayed_;
  bool ok_ = false;
  std::thread thread_;
};

// The js relay: a child process that prints its address and stops when its stdin closes.
class JsRelay {
 public:
  JsRelay() {
#ifndef KORVANE_NODE
    fail("built without node: no js relay");
    return;
#endif
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
#ifdef KORVANE_NODE
      if (chdir(KORVANE_PEERS_DIR) != 0) _exit(126);
      execl(KORVANE_NODE, "node", "bench/relay.mjs", static_cast<char*>(nullptr));
#endif
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    char line[4096];
    if (out_ && fgets(line, sizeof line, out_)) {
      auto addr = Multiaddr::parse(nlohmann::json::parse(line, nullptr, false).value("addr", ""));
      if (addr) address_ = *addr;
    }
  }
  ~JsRelay() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) usleep(20000);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  const std::optional<Multiaddr>& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::optional<Multiaddr> address_;
};

struct Figures {
  std::optional<double> first_setup_ms;
  std::vector<double> setup_ms;
  double bulk_mibps = 0;
};

// A first dial (kept apart: through a relay it also sets up the connection to the relay), then
// kDials fresh connections to `to`, each closed once established, then one stream of kBulkBytes
// on a last connection.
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
  for (int i = 0; i <= kDials; ++i) {
    auto t0 = Clock::now();
    auto info = dial();
    if (!info) return f;
    if (i == 0)
      f.first_setup_ms = ms_since(t0);
    else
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
  std::printf("%-8s set-up first %.2f ms, then p50 %.2f ms p90 %.2f ms (%zu dials) | one stream, 64 MiB: %.1f MiB/s\n",
              what, f.first_setup_ms.value_or(0), percentile(f.setup_ms, 0.5), percentile(f.setup_ms, 0.9),
              f.setup_ms.size(), f.bulk_mibps);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  JsRelay relay;
  if (!relay.address()) {
    fail("the js relay did not start");
    return 1;
  }
  Target target(relay.address());
  if (!target.ok()) {
    fail("the target host did not start or reserve");
    return 1;
  }
  asio::io_context io;
  auto client = Host::create(io, std::move(*p2p::Ed25519KeyPair::generate()));
  if (!client) {
    fail("client host: " + client.error().message());
    return 1;
  }
  (void)(*client)->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));

  Figures direct = measure(io, **client, target.direct());
  print("direct", direct);
  Figures relayed = measure(io, **client, target.relayed());
  print("relayed", relayed);

  double direct_p50 = percentile(direct.setup_ms, 0.5), relayed_p50 = percentile(relayed.setup_ms, 0.5);
  std::printf("ratio relayed-setup-vs-direct %.2f\n", relayed_p50 > 0 ? direct_p50 / relayed_p50 : 0.0);
  std::printf("ratio relayed-throughput-vs-direct %.2f\n",
              direct.bulk_mibps > 0 ? relayed.bulk_mibps / direct.bulk_mibps : 0.0);
  return direct.bulk_mibps > 0 && relayed.bulk_mibps > 0 ? 0 : 1;
}
