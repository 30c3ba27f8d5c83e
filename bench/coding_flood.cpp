// 100 MiB of terminal output the whole way to the phone: a stand-in session on a socket in the
// sessions folder floods its output, the daemon's coding-session host carries it into the desktop
// core (on that core's runtime, as korvaned runs it), and the terminal stream takes it on loopback
// to a phone core; both cores run on their real components, seeded as paired. The phone's output
// must hash (SHA-256) to what the session wrote, converging through resume requests wherever a
// queue dropped some. The same bytes then go over one bare lib/p2p stream between two hosts on
// loopback. Last, under a lease (Node's crypto as the phone's client) the phone sends inputs one at
// a time; the session acknowledges each and echoes one byte, and the time until the echo shows on
// the phone is taken (the phone publishes no acknowledgements; the echo follows the Ack the same
// way back). The two cores run on threads of their own from the session's offer through the
// flood, as two devices would, and take turns on this thread (1 ms each) for the rest. Local discovery
// is always on, so the program runs itself in a network namespace of its own.
// Each path's time runs from its first byte to its last: on the coding path from the session's
// first output to the last byte on the phone, on the bare stream from the open stream's first
// write to the last byte read. What comes before is printed apart: the attach (a coding step each
// way, which rides the outbox's 500 ms passes, then the term stream's opening) and the bare
// stream's dial and open. Prints the times, the peak resident memory after the flood, the echo
// times, and
//   ratio coding-flood-vs-stream VALUE   (the bare stream's time over the coding path's)
#include "../core/core/kernel/tests/coding_cores.hpp"
#include "../core/daemon/coding/tests/session_server.hpp"
#include "../core/daemon/coding/tests/temp_home.hpp"
#include "p2p_hosts.hpp"
#include "veth_namespace.hpp"

#include <korvane/core/coding_host.hpp>
#include <korvane/daemon/coding_sessions.hpp>

#include <gnutls/crypto.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using namespace korvane;
namespace kt = kernel::testing;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kTotal = uint64_t(100) << 20;
constexpr size_t kBlock = size_t(1) << 20;
constexpr size_t kChunk = 16384;
constexpr int kInputs = 200;
const std::string kSession = "0123456789abcdef0123456789abcdef";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "coding_flood: %s\n", what.c_str());
  std::exit(1);
}

// The flood: one pseudo-random mebibyte over and over; past the flood, the echoes ('e').
const std::string& block() {
  static const std::string b = [] {
    std::string s(kBlock, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return b;
}
void bytes_at(uint64_t offset, size_t n, char* out) {
  while (n > 0) {
    if (offset >= kTotal) {
      std::memset(out, 'e', n);
      return;
    }
    const size_t at = offset % kBlock;
    const size_t take = std::min({n, kBlock - at, size_t(kTotal - offset)});
    std::memcpy(out, block().data() + at, take);
    out += take;
    offset += take;
    n -= take;
  }
}

// SHA-256 through GnuTLS, which uses the processor's SHA instructions where it has them: the
// reading side of each path hashes every byte, and must keep up with either path.
class Digest {
 public:
  Digest() {
    if (gnutls_hash_init(&h_, GNUTLS_DIG_SHA256) != 0) fail("GnuTLS has no SHA-256");
  }
  ~Digest() { gnutls_hash_deinit(h_, nullptr); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(base::ByteView b) {
    if (!b.empty()) (void)gnutls_hash(h_, b.data(), b.size());
  }
  // The digest as hexadecimal text; the state starts over.
  std::string finish() {
    std::array<uint8_t, 32> out{};
    gnutls_hash_output(h_, out.data());
    return base::hex_encode(base::ByteView(out.data(), out.size()));
  }

 private:
  gnutls_hash_hd_t h_ = nullptr;
};

std::string flood_digest() {
  Digest h;
  for (uint64_t at = 0; at < kTotal; at += kBlock) h.update(base::ByteView(reinterpret_cast<const uint8_t*>(block().data()), kBlock));
  return h.finish();
}

size_t peak_resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// The session: it sends its Meta, then its output from the offset of the latest resume request
// on, in chunks of 16 KiB; each input is acknowledged and adds one echo byte to the output.
struct SessionCounts {
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> resumes{0};
  // When the first output left the session (the flood's start), in steady-clock ticks; 0 before.
  std::atomic<Clock::rep> first_output{0};
};

void serve(daemon::testing::SessionServer& s, const std::atomic<bool>& stop, SessionCounts& counts) {
  if (!s.accept_daemon(std::chrono::seconds(30))) return;
  coding::Meta meta;
  meta.session = kSession;
  meta.tool = "claude";
  meta.tool_name = "Claude Code";
  meta.folder = "korvane";
  meta.started_at_ms = 1;
  meta.cols = 80;
  meta.rows = 24;
  s.send(meta);
  std::optional<uint64_t> cursor;
  uint64_t end = kTotal;
  std::string chunk;
  size_t chunks = 0;
  while (!stop.load()) {
    const bool busy = cursor && *cursor < end;
    bool look = !busy;
    if (busy && ++chunks % 16 == 0) {
      pollfd p{s.connection(), POLLIN, 0};
      look = ::poll(&p, 1, 0) == 1;
    }
    if (look) {
      // Waits for the first request only; the rest are those already read.
      auto wait = std::chrono::milliseconds(busy ? 1 : 20);
      while (auto m = s.next(wait)) {
        wait = std::chrono::milliseconds(0);
        if (auto* r = std::get_if<coding::Resume>(&*m)) {
          cursor = r->offset;
          ++counts.resumes;
        } else if (auto* in = std::get_if<coding::Input>(&*m)) {
          s.send(coding::Ack{in->lease, in->seq, coding::AckOutcome::written});
          ++end;
        }
      }
    }
    if (cursor && *cursor < end) {
      const size_t n = size_t(std::min<uint64_t>(kChunk, end - *cursor));
      chunk.resize(n);
      bytes_at(*cursor, n, chunk.data());
      if (counts.first_output.load() == 0) counts.first_output.store(Clock::now().time_since_epoch().count());
      s.send(coding::Output{*cursor, chunk});
      *cursor += n;
      counts.written += n;
    }
  }
}

// A core whose output bytes are hashed as they come (the flood) or timed (the echoes), not kept.
struct FloodCore : kt::CodingCore {
  Digest hash;
  uint64_t received = 0;
  size_t echoes = 0;

  void note(const core::CoreEvent& e) {
    if (const auto* o = std::get_if<core::events::CodingOutput>(&e)) {
      const uint64_t n = o->bytes.size();
      const uint64_t flood = received < kTotal ? std::min(n, kTotal - received) : 0;
      hash.update(base::ByteView(o->bytes.data(), size_t(flood)));
      echoes += size_t(n - flood);
      received += n;
      return;
    }
    CodingCore::note(e);
  }
};

// Runs each core's context on a thread of its own, as two devices would run, until `done` holds
// over the events read here (every millisecond) or the limit has passed; then back to this thread.
template <class Pred>
bool run_apart(FloodCore& a, FloodCore& b, std::chrono::seconds limit, Pred done) {
  std::vector<std::thread> threads;
  {
    auto keep_a = asio::make_work_guard(a.io);
    auto keep_b = asio::make_work_guard(b.io);
    for (auto* c : {&a, &b}) threads.emplace_back([c] { c->io.run(); });
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      for (auto* c : {&a, &b}) c->drain([c](const core::CoreEvent& e) { c->note(e); });
      if (done()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (auto* c : {&a, &b}) c->io.stop();
  for (auto& t : threads) t.join();
  for (auto* c : {&a, &b}) {
    c->io.restart();
    c->drain([c](const core::CoreEvent& e) { c->note(e); });
  }
  return done();
}

struct Sink {
  Digest hash;
  uint64_t bytes = 0;
  std::string digest;
  std::atomic<bool> ended{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (auto script = bench::enter_veth_namespace(argc, argv); !script.empty())
    fail("cannot run in a network namespace of its own (needs root): " + script);
  signal(SIGPIPE, SIG_IGN);
  const std::string expected = flood_digest();

  FloodCore phone, desktop;
  protocol::DeviceId ids[2];
  if (auto failed = kt::seed_coding_pair(phone, desktop, ids); !failed.empty()) fail(failed);
  for (auto* c : {&phone, &desktop}) {
    c->start();
    c->send(core::cmd::Initialize{});
  }
  daemon::testing::TempHome runtime;
  auto dir = daemon::coding_sessions::sessions_dir([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return runtime.path().string();
    return std::nullopt;
  });
  if (!dir) fail("no sessions folder");
  core::install_coding_host(*desktop.handle, daemon::coding_sessions::start_host(desktop.io.get_executor(), *dir));
  // In turns of 1 ms: each packet waits out the other core's turn, and the connection the flood
  // rides carries the round trips it measured then into the flood (its pacing and slow start
  // follow them), which a fresh connection, as the bare stream's is, does not.
  if (!kt::until_established(phone, desktop, std::chrono::seconds(60), 500, std::chrono::milliseconds(1)))
    fail("no direct conversation");

  daemon::testing::SessionServer server(*dir / (kSession + ".sock"));
  std::atomic<bool> stop{false};
  SessionCounts counts;
  std::thread session([&] { serve(server, stop, counts); });
  auto run = [&](std::chrono::seconds limit, auto done, std::chrono::milliseconds slice) {
    return kt::run_both(phone, desktop, limit, done, slice);
  };
  if (!run_apart(phone, desktop, std::chrono::seconds(60), [&] { return phone.sessions().size() == 1; }))
    fail("the session is not offered");

  // The flood.
  const auto t0 = Clock::now();
  phone.send(core::cmd::AttachCoding{ids[1], kSession, 0});
  // Events the reader here falls too far behind on are lost to it, and the flood never completes:
  // the limit ends such a run.
  if (!run_apart(phone, desktop, std::chrono::seconds(120), [&] { return phone.received >= kTotal; }))
    fail("the flood did not arrive: " + std::to_string(phone.received) + " bytes");
  const auto t_end = Clock::now();
  const Clock::time_point flood_start{Clock::duration(counts.first_output.load())};
  const double attach_s = std::chrono::duration<double>(flood_start - t0).count();
  const double coding_s = std::chrono::duration<double>(t_end - flood_start).count();
  const std::string got = phone.hash.finish();
  const size_t peak_kib = peak_resident_kib();
  std::printf("coding path: %llu bytes in %.3f s (%.1f MiB/s), SHA-256 %s\n", static_cast<unsigned long long>(kTotal),
              coding_s, double(kTotal) / (1 << 20) / coding_s, got == expected ? "equal" : "DIFFERS");
  std::printf("attach until the session's first output: %.3f s\n", attach_s);
  std::printf("the session wrote %.1f MiB for it, from %llu resume requests\n", double(counts.written) / (1 << 20),
              static_cast<unsigned long long>(counts.resumes));
  std::printf("peak resident memory after the flood: %.1f MiB\n", double(peak_kib) / 1024);
  if (got != expected) fail("the phone's output differs from the session's");

  // Resume requests still on their way make the session send again what the phone already has;
  // the inputs wait until it has been quiet for half a second (an echo dropped on a full queue
  // would not be asked for again: no later output shows the gap).
  uint64_t last = counts.written.load();
  auto quiet_since = Clock::now();
  (void)run_apart(phone, desktop, std::chrono::seconds(120), [&] {
    const uint64_t now = counts.written.load();
    if (now != last) {
      last = now;
      quiet_since = Clock::now();
    }
    return Clock::now() - quiet_since > std::chrono::milliseconds(500);
  });

  // Input to echo under a lease.
  kt::CodingClient client;
  if (!client.enrol(phone, desktop, ids)) fail("the enrolment was not accepted");
  if (!client.take_control(phone, desktop, ids[1], kSession)) fail("no control");
  std::vector<double> echo_ms;
  for (int i = 0; i < kInputs; ++i) {
    const size_t before = phone.echoes;
    const auto sent = Clock::now();
    phone.send(core::cmd::SendCodingInput{ids[1], kSession, core::cmd::CodingKeys{{'k'}}});
    if (!run(std::chrono::seconds(10), [&] { return phone.echoes > before; }, std::chrono::milliseconds(1)))
      fail("input " + std::to_string(i + 1) + " got no echo");
    echo_ms.push_back(bench::ms_since(sent));
  }
  std::printf("input to echo, %d inputs one at a time: p50 %.2f ms, p99 %.2f ms\n", kInputs,
              bench::percentile(echo_ms, 0.5), bench::percentile(echo_ms, 0.99));
  stop.store(true);
  session.join();
  kt::shut_down_both(phone, desktop);

  // The same bytes over one bare stream.
  auto sink = std::make_shared<Sink>();
  bench::FarHost far("coding_flood", [sink](p2p::Host& h, const bench::FarHost::Ready& ready) {
    (void)h.handle("/bench/flood/1", [sink](p2p::StreamPtr s) {
      s->set_reader(
          [sink](base::ByteView b) {
            sink->hash.update(b);
            sink->bytes += b.size();
          },
          [sink, s](p2p::Result<void>) {
            sink->digest = sink->hash.finish();
            sink->ended.store(true);
            s->close_write();
          });
    });
    ready(true);
    return std::function<void()>{};
  });
  if (!far.ok()) fail("the far host did not start");
  asio::io_context io;
  auto near = std::move(*bench::loopback_host(io));
  const p2p::PeerId far_id = *far.direct().peer_id();
  near->add_address(far_id, far.direct());
  const auto t1 = Clock::now();
  p2p::StreamPtr stream;
  near->open_stream(far_id, {"/bench/flood/1"}, [&](p2p::Result<p2p::StreamPtr> r) {
    if (!r) fail("no stream: " + r.error().message());
    stream = *r;
  });
  if (!bench::run_until(io, [&] { return stream != nullptr; }, std::chrono::seconds(30))) fail("no stream");
  const double open_s = std::chrono::duration<double>(Clock::now() - t1).count();
  const auto t2 = Clock::now();
  bench::BulkSender bulk(stream, kTotal, [](size_t offset, base::Bytes& chunk) {
    bytes_at(offset, chunk.size(), reinterpret_cast<char*>(chunk.data()));
  });
  bulk.start();
  if (!bench::run_until(io, [&] { return sink->ended.load(); }, std::chrono::seconds(300))) fail("the bare stream did not end");
  const double stream_s = std::chrono::duration<double>(Clock::now() - t2).count();
  std::printf("bare stream: %llu bytes in %.3f s (%.1f MiB/s), SHA-256 %s\n",
              static_cast<unsigned long long>(sink->bytes), stream_s, double(kTotal) / (1 << 20) / stream_s,
              sink->digest == expected ? "equal" : "DIFFERS");
  std::printf("bare stream: dial and open %.3f s\n", open_s);
  if (sink->digest != expected) fail("the bare stream's bytes differ");
  std::printf("ratio coding-flood-vs-stream %.2f\n", stream_s / coding_s);
  stream.reset();
  near.reset();
  return 0;
}
