// QUIC stream figures on loopback: our node against our node, and js-libp2p against js-libp2p
// over the same QUIC transport in the same run: connection set-up, request-response round trips
// (1 KiB and 1 MiB bodies, p50 and p99) and bulk throughput on one stream; then our stream
// throughput against a plain UDP blast of the same packet size. Final lines:
//   ratio quic-throughput-vs-js VALUE   (our MB/s over js MB/s)
//   ratio rr-latency-1k-vs-js VALUE     (js p50 over our p50)
//   ratio quic-throughput-vs-udp VALUE  (our stream MB/s over the UDP blast's MB/s)
#include "p2p_hosts.hpp"

#include <p2p/request_response.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

namespace {

using bench::Clock;
using bench::ms_since;
using bench::percentile;
using p2p::Host;
using p2p::Multiaddr;

constexpr std::chrono::seconds kWait{120};

bool run_until(asio::io_context& io, const std::function<bool()>& pred) { return bench::run_until(io, pred, kWait); }

struct Figures {
  std::vector<double> setup_ms, rr1k_ms, rr1m_ms;
  double bulk_mbps = 0;
};

p2p::RequestResponseConfig echo_config() {
  p2p::RequestResponseConfig c;
  c.protocol = "/bench/echo/1";
  c.max_request = c.max_response = 2 << 20;
  c.timeout = std::chrono::seconds(30);
  return c;
}

Figures ours(size_t bulk_bytes) {
  Figures f;
  // The server runs on its own thread and io_context.
  std::unique_ptr<p2p::RequestResponse> server_rr;
  bench::FarHost server("p2p_quic", [&](Host& h, const bench::FarHost::Ready& ready) {
    server_rr = std::move(*p2p::RequestResponse::create(h, echo_config()));
    server_rr->set_handler([](const p2p::PeerId&, p2p::ConnectionId, base::Bytes req, p2p::RequestResponse::Responder r) {
      r.send(req);
    });
    ready(true);
    return [&] { server_rr.reset(); };
  });
  if (!server.ok()) return f;
  const Multiaddr& addr = server.direct();

  asio::io_context io;
  auto client = std::move(*bench::loopback_host(io));
  p2p::PeerId server_id = *addr.peer_id();
  client->add_address(server_id, addr);
  for (int i = 0; i < 10; ++i) {
    bool done = false;
    auto t0 = Clock::now();
    client->dial(addr, [&](p2p::Result<p2p::ConnectionInfo> r) {
      done = true;
      if (r) f.setup_ms.push_back(ms_since(t0));
    });
    run_until(io, [&] { return done; });
  }
  auto rr = std::move(*p2p::RequestResponse::create(*client, echo_config()));
  auto rr_round = [&](size_t size, int n, std::vector<double>& out) {
    for (int i = 0; i < n; ++i) {
      bool done = false;
      auto t0 = Clock::now();
      rr->request(server_id, base::Bytes(size, 0x61), [&](base::Result<base::Bytes, p2p::RequestError> r) {
        done = true;
        if (r && r->size() == size) out.push_back(ms_since(t0));
      });
      run_until(io, [&] { return done; });
    }
  };
  rr_round(1024, 200, f.rr1k_ms);
  rr_round(1 << 20, 20, f.rr1m_ms);

  p2p::StreamPtr s;
  client->open_stream(server_id, {bench::kSink}, [&](p2p::Result<p2p::StreamPtr> r) {
    if (r) s = *r;
  });
  run_until(io, [&] { return s != nullptr; });
  if (s) {
    bool ended = false;
    s->set_reader([](base::ByteView) {}, [&](p2p::Result<void>) { ended = true; });
    bench::BulkSender bulk(s, bulk_bytes);
    auto t0 = Clock::now();
    bulk.start();
    run_until(io, [&] { return ended; });
    f.bulk_mbps = static_cast<double>(bulk.written()) / (1 << 20) / (ms_since(t0) / 1000);
  }
  rr.reset();
  client.reset();
  return f;
}

// js-to-js with the reference script.
Figures js(size_t bulk_bytes) {
  Figures f;
  bench::JsChild server({"--import", "./p2p/polyfill.mjs", "p2p/bench.mjs", "server"});
  std::string addr = server.addr();
  if (!addr.empty()) {
    std::string cmd = std::string("cd ") + KORVANE_PEERS_DIR + " && " + KORVANE_NODE +
                      " --import ./p2p/polyfill.mjs p2p/bench.mjs client " + addr + " " + std::to_string(bulk_bytes);
    char line[4096];
    FILE* p = popen(cmd.c_str(), "r");
    std::string all;
    while (p && fgets(line, sizeof line, p)) all += line;
    if (p) pclose(p);
    auto j = nlohmann::json::parse(all, nullptr, false);
    if (!j.is_discarded()) {
      f.setup_ms = j["setup"].get<std::vector<double>>();
      f.rr1k_ms = j["rr1k"].get<std::vector<double>>();
      f.rr1m_ms = j["rr1m"].get<std::vector<double>>();
      f.bulk_mbps = j["bulkBytes"].get<double>() / (1 << 20) / (j["bulkMs"].get<double>() / 1000);
    } else {
      std::fprintf(stderr, "p2p_quic: js client gave no figures: %s\n", all.c_str());
    }
  }
  return f;
}

// A plain UDP blast on loopback: batches of packets of the given size, counted at the receiver.
double udp_blast_mbps(size_t packet, std::chrono::milliseconds duration) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread receiver([&] {
    constexpr int kBatch = 64;
    std::vector<uint8_t> buf(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!stop) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buf.data() + i * 2048, 2048};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(rx, msgs, kBatch, 0, nullptr);
      for (int i = 0; i < n; ++i) received += msgs[i].msg_len;
    }
  });
  std::vector<uint8_t> payload(packet, 0x63);
  constexpr int kBatch = 64;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {payload.data(), payload.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &a;
    msgs[i].msg_hdr.msg_namelen = sizeof a;
  }
  auto t0 = Clock::now();
  uint64_t start = received;
  while (Clock::now() - t0 < duration) sendmmsg(tx, msgs, kBatch, 0);
  double secs = ms_since(t0) / 1000;
  usleep(50000);
  stop = true;
  receiver.join();
  close(rx);
  close(tx);
  return static_cast<double>(received - start) / (1 << 20) / secs;
}

void print(const char* who, const Figures& f) {
  std::printf("%-4s set-up p50 %.2f ms | rr 1 KiB p50 %.3f p99 %.3f ms | rr 1 MiB p50 %.2f p99 %.2f ms | bulk %.1f MiB/s\n", who,
              percentile(f.setup_ms, 0.5), percentile(f.rr1k_ms, 0.5), percentile(f.rr1k_ms, 0.99),
              percentile(f.rr1m_ms, 0.5), percentile(f.rr1m_ms, 0.99), f.bulk_mbps);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  Figures o = ours(512u << 20);
  print("ours", o);
  Figures j = js(128u << 20);
  print("js", j);
  double udp = udp_blast_mbps(1452, std::chrono::milliseconds(2000));
  std::printf("udp blast of 1452-byte packets (sendmmsg/recvmmsg batches of 64): %.1f MiB/s\n", udp);
  std::printf("ratio quic-throughput-vs-js %.2f\n", j.bulk_mbps > 0 ? o.bulk_mbps / j.bulk_mbps : 0.0);
  double ours_p50 = percentile(o.rr1k_ms, 0.5), js_p50 = percentile(j.rr1k_ms, 0.5);
  std::printf("ratio rr-latency-1k-vs-js %.2f\n", ours_p50 > 0 ? js_p50 / ours_p50 : 0.0);
  std::printf("ratio quic-throughput-vs-udp %.3f\n", udp > 0 ? o.bulk_mbps / udp : 0.0);
  return 0;
}
