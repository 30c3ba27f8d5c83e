// Our host under a flood of Initial-shaped garbage on loopback: 1 KiB request-response round
// trips on an existing connection with no flood, then while 3,000 and 20,000 such datagrams a
// second arrive (same run, same connection), the peak resident memory of each phase, and how
// many datagrams a second the host's one thread reads and discards when blasted. Final lines:
//   ratio rr-under-initial-flood-vs-calm VALUE      (calm p99 over p99 under 3,000/s)
//   ratio rr-under-initial-flood-20k-vs-calm VALUE  (calm p99 over p99 under 20,000/s)
#include "p2p_hosts.hpp"
#include "initial_flood.hpp"

#include <p2p/request_response.hpp>

#include <atomic>

namespace {

using bench::Clock;
using bench::ms_since;
using bench::percentile;
using p2p::Host;

constexpr std::chrono::seconds kWait{30};

p2p::RequestResponseConfig echo_config() {
  p2p::RequestResponseConfig c;
  c.protocol = "/bench/echo/1";
  c.max_request = c.max_response = 4096;
  c.timeout = std::chrono::seconds(10);
  return c;
}

struct Phase {
  std::vector<double> rr_ms;
  size_t failed = 0;
  size_t rss_peak = 0;
  uint64_t read = 0, discarded = 0;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<p2p::RequestResponse> server_rr;
  bench::FarHost server("p2p_flood", [&](Host& h, const bench::FarHost::Ready& ready) {
    server_rr = std::move(*p2p::RequestResponse::create(h, echo_config()));
    server_rr->set_handler([](const p2p::PeerId&, p2p::ConnectionId, base::Bytes req,
                              p2p::RequestResponse::Responder r) { r.send(req); });
    ready(true);
    return [&] { server_rr.reset(); };
  });
  if (!server.ok()) return 1;
  const p2p::Multiaddr& addr = server.direct();
  uint16_t port = addr.quic_address()->port;
  asio::io_context io;
  auto client = std::move(*bench::loopback_host(io));
  p2p::PeerId server_id = *addr.peer_id();
  client->add_address(server_id, addr);
  auto rr = std::move(*p2p::RequestResponse::create(*client, echo_config()));

  // Round trips for the given time, one every 5 ms, with the flood (if any) running alongside.
  auto phase = [&](size_t rate, std::chrono::milliseconds length) {
    Phase ph;
    auto before = server.counters();
    std::unique_ptr<p2p::test::InitialFlood> flood;
    if (rate) flood = std::make_unique<p2p::test::InitialFlood>(port, rate, rate * length.count() / 1000);
    auto t0 = Clock::now();
    while (Clock::now() - t0 < length) {
      bool done = false;
      auto start = Clock::now();
      rr->request(server_id, base::Bytes(1024, 0x61), [&](base::Result<base::Bytes, p2p::RequestError> r) {
        done = true;
        if (r && r->size() == 1024) ph.rr_ms.push_back(ms_since(start));
        else {
          ++ph.failed;
          if (!r) std::fprintf(stderr, "p2p_flood: request failed: %s\n", r.error().message().c_str());
        }
      });
      bench::run_until(io, [&] { return done; }, kWait);
      ph.rss_peak = std::max(ph.rss_peak, p2p::test::resident_bytes());
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    if (flood) flood->join();
    auto after = server.counters();
    ph.read = after.datagrams_read - before.datagrams_read;
    ph.discarded = after.datagrams_discarded - before.datagrams_discarded;
    return ph;
  };
  // Warm the connection up.
  phase(0, std::chrono::milliseconds(300));
  Phase calm = phase(0, std::chrono::milliseconds(3000));
  Phase f3k = phase(3000, std::chrono::milliseconds(3000));
  Phase f20k = phase(20000, std::chrono::milliseconds(3000));
  auto show = [](const char* what, const Phase& p) {
    std::printf("%-14s rr 1 KiB p50 %.3f p99 %.3f ms (%zu ok, %zu failed) | peak RSS %.1f MiB | read %llu discarded %llu\n",
                what, percentile(p.rr_ms, 0.5), percentile(p.rr_ms, 0.99), p.rr_ms.size(), p.failed,
                static_cast<double>(p.rss_peak) / (1 << 20), static_cast<unsigned long long>(p.read),
                static_cast<unsigned long long>(p.discarded));
  };
  show("calm", calm);
  show("flood 3000/s", f3k);
  show("flood 20000/s", f20k);
  std::printf("peak RSS over calm: %+.1f MiB at 3000/s, %+.1f MiB at 20000/s\n",
              (static_cast<double>(f3k.rss_peak) - static_cast<double>(calm.rss_peak)) / (1 << 20),
              (static_cast<double>(f20k.rss_peak) - static_cast<double>(calm.rss_peak)) / (1 << 20));

  // Discard ceiling: three unpaced senders for about a second.
  auto before = server.counters();
  auto t0 = Clock::now();
  {
    std::vector<std::unique_ptr<p2p::test::InitialFlood>> blast;
    for (int i = 0; i < 3; ++i) blast.push_back(std::make_unique<p2p::test::InitialFlood>(port, 10'000'000, 150'000));
  }
  double secs = ms_since(t0) / 1000;
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  auto after = server.counters();
  std::printf("one host thread read %.0f and discarded %.0f datagrams/s (450000 sent in %.2f s)\n",
              static_cast<double>(after.datagrams_read - before.datagrams_read) / secs,
              static_cast<double>(after.datagrams_discarded - before.datagrams_discarded) / secs, secs);

  double calm_p99 = percentile(calm.rr_ms, 0.99);
  auto ratio = [&](const Phase& p) {
    double v = percentile(p.rr_ms, 0.99);
    return v > 0 && p.failed == 0 ? calm_p99 / v : 0.0;
  };
  std::printf("ratio rr-under-initial-flood-vs-calm %.3f\n", ratio(f3k));
  std::printf("ratio rr-under-initial-flood-20k-vs-calm %.3f\n", ratio(f20k));
  rr.reset();
  client.reset();
  return 0;
}
