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
#include "p2p_hosts.hpp"

namespace {

using bench::Clock;
using bench::kSink;
using bench::ms_since;
using bench::percentile;
using p2p::Host;
using p2p::Multiaddr;
using p2p::PeerId;

constexpr size_t kBulkBytes = 64u << 20;
constexpr int kDials = 20;

bool run_until(asio::io_context& io, const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return bench::run_until(io, pred, limit);
}

void fail(const std::string& what) { std::fprintf(stderr, "p2p_relay: %s\n", what.c_str()); }

// The far end (see bench::FarHost). With a relay address it also reserves a slot there and is
// ready once the relay accepted.
class Target {
 public:
  explicit Target(std::optional<Multiaddr> relay = std::nullopt)
      : far_("p2p_relay", [this, relay](Host& host, const bench::FarHost::Ready& answer) -> std::function<void()> {
          if (!relay) {
            answer(true);
            return {};
          }
          host.events().reservation_accepted = [answer](p2p::ListenerId, const PeerId&, uint64_t) { answer(true); };
          host.events().listener_closed = [answer](p2p::ListenerId, const p2p::Error& e) {
            fail("reservation: " + e.message());
            answer(false);
          };
          auto circuit = Multiaddr::parse(relay->to_string() + "/p2p-circuit");
          auto lid = circuit ? host.listen(*circuit) : p2p::Result<p2p::ListenerId>(base::unexpected(circuit.error()));
          if (!lid) {
            fail("listen on the relay: " + lid.error().message());
            answer(false);
          } else {
            relayed_ = Multiaddr::parse(circuit->to_string() + "/p2p/" + host.peer_id().to_string()).value();
          }
          return {};
        }) {}
  bool ok() const { return far_.ok(); }
  // Through QUIC, and through the relay (when reserved there).
  const Multiaddr& direct() const { return far_.direct(); }
  const Multiaddr& relayed() const { return relayed_; }

 private:
  Multiaddr relayed_;  // before far_: set from its thread while far_ is being made
  bench::FarHost far_;
};

// The js relay: a child process that prints its address and stops when its stdin closes.
class JsRelay {
 public:
  JsRelay() : child_({"bench/relay.mjs"}) {
#ifndef KORVANE_NODE
    fail("built without node: no js relay");
    return;
#endif
    auto addr = Multiaddr::parse(child_.addr());
    if (addr) address_ = *addr;
  }
  const std::optional<Multiaddr>& address() const { return address_; }

 private:
  bench::JsChild child_;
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
  bench::BulkSender bulk(s, kBulkBytes);
  auto t0 = Clock::now();
  bulk.start();
  if (run_until(io, [&] { return ended; }, std::chrono::seconds(120)))
    f.bulk_mibps = static_cast<double>(bulk.written()) / (1 << 20) / (ms_since(t0) / 1000);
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
  auto client = bench::loopback_host(io);
  if (!client) {
    fail("client host: " + client.error().message());
    return 1;
  }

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
