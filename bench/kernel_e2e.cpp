// Envelopes end to end between two cores on their real components (encrypted stores, MLS
// workers, QUIC transports, outboxes), seeded as paired, in one process: queue_envelope on the
// first core, its outbox and transport, the second core's inbound handling and acceptance, and
// `delivery_changed` {sent} on the first. The clock starts once both restarted cores publish each
// other as reachable, so that it times that road and not the reconnection, which is printed
// apart. Against the same road's parts measured alone in the same run: the MLS workers' sealing
// and opening of as many direct messages, plus as many envelope round trips between two bare
// transports. Also the time from `initialize` to `ready`
// on an empty store with 0 and with 4096 trusted devices. Local discovery is always on, so the
// program runs itself in a network namespace of its own (loopback and a veth pair). Prints
//   kernel-e2e-reconnect S s (worst S s)   (from both ready after the restart to both reachable)
//   kernel-e2e N messages S s (M/s), parts S s
//   ratio kernel-e2e-vs-parts VALUE   (the parts' time over the end-to-end time)
//   kernel-initialize-to-ready-0 MS ms, kernel-initialize-to-ready-4096 MS ms
#include "kernel_e2e_parts.hpp"
#include "veth_namespace.hpp"

#include <korvane/kernel/components.hpp>

#include <korvane/core/core.hpp>
#include <korvane/protocol/wire.hpp>
#include <korvane/storage/worker.hpp>

#include "../core/core/kernel/tests/kernel_cores.hpp"
#include "../core/core/kernel/tests/pairing_seed.hpp"
#include "../core/storage/tests/test_util.hpp"

#include <base/bytes.hpp>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace korvane;
namespace ev = core::events;
using Clock = std::chrono::steady_clock;

// The receiving kernel admits 100 application envelopes of one peer at once and 10 a second after
// that (its admission bucket); the run stays within the first hundred, so that it measures the
// road and not that limit.
constexpr int kMessages = 100;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kernel_e2e: %s\n", what.c_str());
  std::exit(1);
}

// One core on the real components, on a context shared with the other core.
struct Core {
  storage::testing::TempDir dir;
  std::optional<core::CoreHandle> handle;
  std::optional<async::broadcast::Receiver<core::CoreEvent>> events;
  // The other core's device, and how this core's last reachability snapshot says it is reached.
  protocol::DeviceId peer{};
  std::optional<shared::PeerReach> peer_reach;
  // The messages whose `sent` counts: the restarted core's own envelopes (queued at its boot) are
  // not the benchmark's.
  std::set<core::Uuid> awaited;
  int ready = 0, stopped = 0, sent = 0, errors = 0, snapshots = 0, asked = 0;

  void start(asio::io_context& io) {
    auto opened = storage::open_store(dir.path(), storage::testing::test_secret());
    if (!opened) fail("the store does not open");
    auto owner = storage::spawn_worker(std::move(*opened), storage::testing::test_secret());
    if (!owner) fail("the storage thread does not start");
    kernel::ComponentOptions options;
    options.io = &io;
    core::StartOptions start;
    start.kernel = kernel::make_kernel(kernel::component_ports(*owner, options));
    // The runtime's view of the store, from which the core answers list_trusted_devices with the
    // reachability snapshot as well.
    handle.emplace(core::start(io.get_executor(), kernel::runtime_storage(std::move(*owner)), std::nullopt, 64, 4096,
                               std::move(start)));
    events.emplace(core::subscribe(*handle));
    ready = stopped = sent = errors = snapshots = asked = 0;
    peer_reach.reset();
    awaited.clear();
  }
  // Whether the last reachability snapshot lists the peer on a live path. Without services nothing
  // publishes the snapshot on its own, so this asks for the next one once the last has come.
  bool reaches_peer(asio::io_context& io) {
    if (kernel::testing::connected(peer_reach)) return true;
    if (snapshots >= asked) {
      ++asked;
      send(io, core::cmd::ListTrustedDevices{});
    }
    return false;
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
      if (auto* r = std::get_if<ev::ReachabilitySnapshot>(&*got)) {
        peer_reach = kernel::testing::reach_of(*r, peer);
        ++snapshots;
      }
      if (auto* e = std::get_if<ev::Error>(&*got)) {
        ++errors;
        std::fprintf(stderr, "kernel_e2e: error %s\n", std::string(core::error_text(e->code)).c_str());
      }
      if (auto* f = std::get_if<ev::InitializationFailed>(&*got))
        fail("initialize failed at stage " + std::to_string(int(f->stage)) + ": " + std::string(core::error_text(f->code)));
      if (auto* d = std::get_if<ev::DeliveryChanged>(&*got); d && d->state.kind == core::DeliveryState::Kind::sent)
        sent += int(awaited.erase(d->message_id));
    }
  }
  // Sends a command, running the context while the command queue is full.
  void send(asio::io_context& io, core::CoreCommand c) {
    for (;;) {
      auto r = core::send_command(*handle, c);
      if (r) return;
      if (r.error() != core::CoreErrorCode::backpressure) fail("a command was refused");
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
  }
};

template <class Pred>
void run_until(asio::io_context& io, std::vector<Core*> cores, std::chrono::seconds limit, Pred done, const char* what) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) fail(std::string("timed out waiting for ") + what);
    if (io.stopped()) io.restart();  // it ran out of work once, when the cores before had ended
    io.run_for(std::chrono::milliseconds(2));
    for (auto* c : cores) c->drain();
  }
}

void stop(asio::io_context& io, std::vector<Core*> cores) {
  for (auto* c : cores) c->send(io, core::cmd::Shutdown{});
  run_until(io, cores, std::chrono::seconds(30), [&] {
    return std::all_of(cores.begin(), cores.end(), [](Core* c) { return c->stopped > 0; });
  }, "the cores to stop");
  for (auto* c : cores) {
    c->events.reset();
    c->handle.reset();
  }
  if (io.stopped()) io.restart();
  io.run_for(std::chrono::milliseconds(100));
}

// Two cores seeded as paired that have set up their direct conversation, stopped.
struct PairedStores {
  Core first, second;
  asio::io_context io;

  PairedStores() {
    std::vector<Core*> both{&first, &second};
    protocol::DeviceId ids[2];
    if (auto failed = kernel::testing::seed_pair(first.dir.path(), second.dir.path(), ids); !failed.empty())
      fail(failed);
    first.peer = ids[1];
    second.peer = ids[0];
    for (auto* c : both) {
      c->start(io);
      c->send(io, core::cmd::Initialize{});
    }
    int polls = 0;
    run_until(io, both, std::chrono::seconds(60), [&] {
      return ++polls % 50 == 0 && bench_kernel::conversation_established(first.dir.path()) &&
             bench_kernel::conversation_established(second.dir.path());
    }, "the direct conversation");
    stop(io, both);
  }

  struct Times {
    double reconnect = 0, road = 0;
  };

  // For messages sealed on the first core's stopped store, once both cores are started again:
  // seconds from both ready to both publishing the other as reachable, and from then (the first
  // queue_envelope) to the last of their `sent` on the first core.
  Times end_to_end() {
    std::vector<Core*> both{&first, &second};
    std::vector<std::string> hex;
    if (auto failed = bench_kernel::sealed_messages(first.dir.path(), kMessages, hex); !failed.empty()) fail(failed);
    std::vector<wire::EnvelopeV1> envelopes;
    for (const auto& h : hex) {
      auto bytes = base::hex_decode(h);
      auto e = wire::decode_envelope(base::ByteView(bytes->data(), bytes->size()),
                                     uint64_t(base::system_clock().now_ms()), wire::kMaxEnvelopeBytes);
      if (!e) fail("a sealed envelope does not decode");
      envelopes.push_back(std::move(*e));
    }
    for (auto* c : both) {
      c->start(io);
      c->send(io, core::cmd::Initialize{});
    }
    run_until(io, both, std::chrono::seconds(30), [&] { return first.ready > 0 && second.ready > 0; },
              "ready after the restart");
    auto ready_at = Clock::now();
    run_until(io, both, std::chrono::seconds(30), [&] {
      bool one = first.reaches_peer(io), other = second.reaches_peer(io);  // each asks on its own
      return one && other;
    }, "both reachable after the restart");
    for (const auto& e : envelopes) first.awaited.insert(e.id);
    auto t0 = Clock::now();
    for (auto& e : envelopes) first.send(io, core::cmd::QueueEnvelope{e});
    run_until(io, both, std::chrono::seconds(120), [&] { return first.sent >= kMessages; }, "every message sent");
    Times times{std::chrono::duration<double>(t0 - ready_at).count(),
                std::chrono::duration<double>(Clock::now() - t0).count()};
    if (first.errors + second.errors != 0) fail("a core reported an error");
    stop(io, both);
    return times;
  }
};

double initialize_to_ready_ms(int trusted) {
  asio::io_context io;
  Core core;
  if (trusted > 0)
    if (auto failed = bench_kernel::seed_trusted_devices(core.dir.path(), trusted); !failed.empty()) fail(failed);
  core.start(io);
  auto t0 = Clock::now();
  core.send(io, core::cmd::Initialize{});
  run_until(io, {&core}, std::chrono::seconds(120), [&] { return core.ready > 0; }, "ready from an empty store");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  stop(io, {&core});
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto script = bench::enter_veth_namespace(argc, argv); !script.empty())
    fail("cannot run in a network namespace of its own (needs root): " + script);
  double e2e = 1e30, parts = 1e30, reconnect = 1e30, reconnect_worst = 0;
  PairedStores pair;
  for (int round = 0; round < 3; ++round) {
    auto times = pair.end_to_end();
    e2e = std::min(e2e, times.road);
    reconnect = std::min(reconnect, times.reconnect);
    reconnect_worst = std::max(reconnect_worst, times.reconnect);
    parts = std::min(parts, bench_kernel::seal_open_seconds(kMessages) +
                                bench_kernel::transport_round_trip_seconds(kMessages));
  }
  std::printf("kernel-e2e-reconnect %.3f s (worst %.3f s)\n", reconnect, reconnect_worst);
  std::printf("kernel-e2e %d messages %.3f s (%.0f/s), parts %.3f s (%.0f/s)\n", kMessages, e2e, kMessages / e2e,
              parts, kMessages / parts);
  std::printf("ratio kernel-e2e-vs-parts %.2f\n", parts / e2e);
  double empty = 1e30, full = 1e30;
  for (int round = 0; round < 3; ++round) {
    empty = std::min(empty, initialize_to_ready_ms(0));
    full = std::min(full, initialize_to_ready_ms(4096));
  }
  std::printf("kernel-initialize-to-ready-0 %.1f ms, kernel-initialize-to-ready-4096 %.1f ms\n", empty, full);
  return 0;
}
