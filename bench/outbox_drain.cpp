// Drain time of the outbox: N queued envelopes over 1, 4 or 8 direct conversations on a real
// encrypted store, sent through a transport stand-in whose peers acknowledge after 1 ms, with
// the outbox's own 500 ms passes on the system clock. Each pass takes at most 32 entries, so N
// entries need at least ceil(N / 32) passes; prints "ratio outbox-drain-<c>conv-vs-passes V",
// the time of those passes over the measured drain time (1 or more: the outbox keeps up with its
// schedule; entries of conversations without a free slot wait a second, which shows with 8).
#include "bench_ratio.hpp"

#include "../core/core/kernel/outbox/tests/support.hpp"

#include <cstdio>
#include <thread>

namespace {

using namespace korvane;
using namespace korvane::kernel;
using namespace korvane::kernel::testing;

constexpr int kEntries = 256;

double drain_seconds(int conversations) {
  TempFolder dir;
  auto store = storage::open_store(dir.path(), store_secret());
  if (!store) {
    std::fprintf(stderr, "outbox_drain: %s\n", std::string(storage::error_text(store.error())).c_str());
    std::exit(1);
  }
  const int64_t now = core::system_time().clock().now_ms();
  for (int c = 0; c < conversations; ++c)
    if (!seed_peer(store->connection(), {static_cast<uint8_t>(c + 2), id_of(0xc0, static_cast<uint8_t>(c)), 2, {}}))
      std::exit(1);
  auto owner = storage::spawn_worker(std::move(*store), store_secret());
  if (!owner) std::exit(1);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  FakeTransport transport;
  transport.script([](const SendCall&, size_t) { return Answer{AckAfter{std::chrono::milliseconds(1)}}; });
  (void)async::spawn(io, transport.drive());

  // Queued round-robin over the conversations, oldest first.
  for (int i = 0; i < kEntries; ++i) {
    auto id = id_of(0xa0, static_cast<uint8_t>(i));
    id[14] = static_cast<uint8_t>(i >> 8);
    auto conversation = id_of(0xc0, static_cast<uint8_t>(i % conversations));
    auto e = entry_of(id, envelope_to(wire::Recipient::to_conversation(conversation), id, now), now - kEntries + i);
    std::promise<bool> inserted;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await storage_owner::request<bool>(*owner, [&](auto reply) {
        return storage::request::Outbox{storage::request::OutboxInsert{e, now, std::move(reply)}};
      });
      inserted.set_value(r.has_value());
    }, asio::detached);
    if (!inserted.get_future().get()) std::exit(1);
  }

  auto start = std::chrono::steady_clock::now();
  auto handle = std::make_shared<OutboxTask>(outbox_start(io.get_executor(), *owner, transport.handle()));
  int sent = 0;
  while (sent < kEntries) {
    if (auto o = handle->outcomes.try_recv()) {
      if (o->kind == DeliveryOutcome::Kind::sent) ++sent;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
        std::fprintf(stderr, "outbox_drain: %d of %d envelopes sent after 120 s\n", sent, kEntries);
        std::exit(1);
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::promise<void> stopped;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await outbox_stop(std::move(*handle));
    (void)co_await storage_owner::stop(*owner);
    co_await storage_owner::join(*owner);
    stopped.set_value();
  }, asio::detached);
  stopped.get_future().get();
  transport.close();
  guard.reset();
  runner.join();
  return seconds;
}

void BM_OutboxDrain(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(drain_seconds(static_cast<int>(state.range(0))));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_OutboxDrain)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)
    ->Apply(bench::fastest_of<2>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  const double passes_ns = ((kEntries + kPassEntryLimit - 1) / kPassEntryLimit) * 500e6;
  for (int c : {1, 4, 8}) {
    std::string name = "outbox-drain-" + std::to_string(c) + "conv-vs-passes";
    bench::print_ratio(name.c_str(), passes_ns, times.ns("BM_OutboxDrain/" + std::to_string(c)));
  }
  benchmark::Shutdown();
}
