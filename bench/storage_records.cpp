// The record operations through the owner and the storage thread against the same operations run
// directly on a connection, at the sizes that matter:
// - outbox enqueue and delivery-state update with the outbox at its 32 MiB budget (each insert of
//   a 64 KiB envelope runs the budget pass, and the entry is then marked sent);
// - replay admission of a fresh envelope against a full window of 4096 entries;
// - listing 4096 trusted devices, each fully validated.
//
// Prints "ratio outbox-enqueue-vs-direct V", "ratio replay-admit-vs-direct V" and
// "ratio trusted-list-4096-vs-direct V" (direct time over owner time).
#include <korvane/storage/owner.hpp>
#include <korvane/storage/records.hpp>
#include <korvane/storage/store.hpp>

#include <async/task.hpp>

#include "bench_ratio.hpp"
#include "storage_fixture.hpp"
#include "trusted_devices.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace korvane::storage;

// A fixed clock in milliseconds, passed as the current time to both the direct and the owner
// calls. Expiry times are set to kNow + 86400000, one day later, so results don't depend on when
// the benchmark runs.
constexpr int64_t kNow = 1'800'000'000'000;
constexpr size_t kEnvelopeBytes = 64 * 1024;

using storage_bench::Dir;

// Builds the same 32 bytes on each call, 0xb0 up to 0xcf, so the key given to spawn_worker equals
// the one the store was opened with.
base::SecretBytes bench_secret() { return storage_bench::secret(0xb0); }

EncryptedStore open_or_die(const std::string& dir) {
  return storage_bench::open_or_die(dir, bench_secret(), "storage records bench");
}

// Ends the process with status 1 on the first failure, in set-up or inside a timed loop, so a
// failing operation is never timed as a quick one and no ratio is printed from it.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "storage records bench: %s failed\n", what);
    std::exit(1);
  }
}

base::Uuid id_of(uint64_t n) { return storage_bench::numbered_id(n); }

// Awaits one operation before starting the next, so a single request is in flight at a time. The
// coroutine holds state and owner by reference, which works because io.run() blocks here while
// both are alive; body is copied into its frame.
template <class Body>
void run_on_runtime(benchmark::State& state, const StorageOwner& owner, Body body) {
  asio::io_context io;
  auto task = async::spawn(io, [](benchmark::State& st, const StorageOwner& o, Body b) -> asio::awaitable<void> {
    uint64_t i = 0;
    for (auto _ : st) co_await b(o, i++);
  }(state, owner, body));
  io.run();
  (void)task.try_join();
}

// --- Outbox at its budget ---

StoredOutboxEntry outbox_entry(uint64_t n) {
  StoredOutboxEntry e;
  e.message_id = id_of(n);
  e.envelope = base::Bytes(kEnvelopeBytes, static_cast<uint8_t>(n));
  // Creation time moves with n, while the expiry is the same for every entry. For n = 1000000 the
  // entry is created 1000 s after kNow, well inside the day; n has to stay below 86400000 to keep
  // that order.
  e.created_at_ms = kNow + static_cast<int64_t>(n);
  e.expires_at_ms = kNow + 86400000;
  e.next_attempt_ms = e.created_at_ms;
  return e;
}

// Fills the outbox to exactly 32 MiB of queued envelopes.
void fill_outbox(Connection& conn) {
  // 32 MiB / 64 KiB gives 512 entries, numbered 0 to 511.
  for (uint64_t n = 0; n < kOutboxBudgetBytes / kEnvelopeBytes; ++n)
    must(outbox::insert_entry(conn, outbox_entry(n), kNow).has_value(), "fill");
}

// Numbers for timed inserts start far above the 0 to 511 used by fill_outbox, so the two ranges
// don't overlap.
constexpr uint64_t kFirstNew = 1'000'000;

void BM_DirectOutboxEnqueue(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  fill_outbox(store.connection());
  uint64_t n = kFirstNew;
  for (auto _ : state) {
    // Building the 64 KiB entry is timed here and in the owner variant alike, which pulls the
    // ratio somewhat towards 1.
    auto e = outbox_entry(n++);
    must(outbox::insert_entry(store.connection(), e, kNow).has_value(), "insert");
    must(outbox::mark_sent(store.connection(), e.message_id).has_value(), "mark sent");
  }
}

void BM_OwnerOutboxEnqueue(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  fill_outbox(store.connection());
  // The store is moved into the worker, so filling it through store.connection() has to come
  // first.
  auto owner = spawn_worker(std::move(store), bench_secret());
  must(owner.has_value(), "spawn");
  run_on_runtime(state, *owner, [](const StorageOwner& o, uint64_t i) -> asio::awaitable<void> {
    auto e = outbox_entry(kFirstNew + i);
    // Copied out before the entry is moved into the insert request, since the mark-sent request
    // below still needs it.
    auto id = e.message_id;
    auto inserted = co_await korvane::storage_owner::request<bool>(o, [&](auto reply) {
      return request::Outbox{request::OutboxInsert{std::move(e), kNow, std::move(reply)}};
    });
    must(inserted.has_value(), "owner insert");
    auto sent = co_await korvane::storage_owner::request<void>(
        o, [&](auto reply) { return request::Outbox{request::OutboxMarkSent{id, std::move(reply)}}; });
    must(sent.has_value(), "owner mark sent");
  });
}

// --- Replay admission against a full window ---

const std::string kSender = "kvdev1benchsender";

void fill_window(Connection& conn) {
  // One statement inserts 4096 rows, s running from 0 to 4095. The 32 characters '5' form a blob
  // of 16 bytes 0x55, the same scope that admission() uses, and the sender is the same too; change
  // them together, or the timed envelopes no longer meet the full window.
  must(conn.exec("WITH RECURSIVE n(s) AS (SELECT 0 UNION ALL SELECT s + 1 FROM n WHERE s < 4095) "
                 "INSERT INTO replay_entries SELECT '" + kSender + "', x'" + std::string(32, '5') +
                 "', s, randomblob(16), " + std::to_string(kNow + 86400000) + " FROM n")
           .has_value(),
       "window");
}

ReplayAdmission admission(uint64_t n) {
  ReplayAdmission a;
  a.sender_device_id = kSender;
  a.recipient_scope = base::Bytes(16, 0x55);
  a.message_id = id_of(n);
  // Starts at 10000, above the 0 to 4095 seeded by fill_window, and rises with n, so each envelope
  // of a run has a new sequence.
  a.sequence = static_cast<int64_t>(10000 + n);
  a.nonce = id_of(n);
  a.nonce[1] = 0xaa;
  a.expires_at_ms = kNow + 86400000;
  return a;
}

void BM_DirectReplayAdmit(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  fill_window(store.connection());
  uint64_t n = 0;
  for (auto _ : state)
    must(replay::admit_with_records(store.connection(), admission(n++), {}, kNow).has_value(), "admit");
}

void BM_OwnerReplayAdmit(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  fill_window(store.connection());
  auto owner = spawn_worker(std::move(store), bench_secret());
  must(owner.has_value(), "spawn");
  run_on_runtime(state, *owner, [](const StorageOwner& o, uint64_t i) -> asio::awaitable<void> {
    auto r = co_await korvane::storage_owner::request<bool>(o, [&](auto reply) {
      return request::AdmitEnvelope{admission(i), {}, kNow, std::move(reply)};
    });
    must(r.has_value(), "owner admit");
  });
}

// --- 4096 trusted devices ---

void seed_devices(Connection& conn) {
  (void)storage_bench::seed_trusted_devices(conn, 4096, {{0, 1}, {0, 10}, {0, 11}}, kNow, "storage records bench");
}

void BM_DirectTrustedList(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  seed_devices(store.connection());
  for (auto _ : state) {
    auto list = trust::list_trusted_devices(store.connection(), 4096, false);
    // The size check makes sure that all 4096 seeded devices came back, so a shortened list can't
    // pass as a fast one.
    must(list && list->devices.size() == 4096, "list");
  }
}

void BM_OwnerTrustedList(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  seed_devices(store.connection());
  auto owner = spawn_worker(std::move(store), bench_secret());
  must(owner.has_value(), "spawn");
  // The index is ignored because each iteration asks for the same full list.
  run_on_runtime(state, *owner, [](const StorageOwner& o, uint64_t) -> asio::awaitable<void> {
    auto list = co_await korvane::storage_owner::list_trusted_devices(o, 4096);
    must(list && list->devices.size() == 4096, "owner list");
  });
}

// The function names registered here are the keys main() looks the times up by; a rename has to be
// made in both places.
BENCHMARK(BM_DirectOutboxEnqueue)->Unit(benchmark::kMicrosecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_OwnerOutboxEnqueue)->Unit(benchmark::kMicrosecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_DirectReplayAdmit)->Unit(benchmark::kMicrosecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_OwnerReplayAdmit)->Unit(benchmark::kMicrosecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_DirectTrustedList)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_OwnerTrustedList)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes c;
  // The reporter collects the times during this call, so the ratios can only be read after it.
  benchmark::RunSpecifiedBenchmarks(&c);
  // The direct benchmark goes first as the reference: 100 us direct against 200 us through the
  // owner gives 0.5.
  auto ratio = [&](const char* name, const std::string& reference, const std::string& ours) {
    bench::print_ratio(name, c.ns(reference), c.ns(ours));
  };
  ratio("outbox-enqueue-vs-direct", "BM_DirectOutboxEnqueue", "BM_OwnerOutboxEnqueue");
  ratio("replay-admit-vs-direct", "BM_DirectReplayAdmit", "BM_OwnerReplayAdmit");
  ratio("trusted-list-4096-vs-direct", "BM_DirectTrustedList", "BM_OwnerTrustedList");
  return 0;
}
