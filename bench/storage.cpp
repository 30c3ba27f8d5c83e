// The store's costs: a point read and a small committed write through the owner and the storage
// thread against the same statement called directly on a connection; and a 1 MiB and a 16 MiB
// blob written in one transaction to the encrypted store against the same write to an unencrypted
// file (the same library without a key, so only the encryption differs).
//
// Prints "ratio owner-read-vs-direct V" and "ratio owner-write-vs-direct V" (direct time over owner
// time: 0.5 means the owner doubles the cost) and "ratio encrypted-blob-1mib-vs-plain V",
// "ratio encrypted-blob-16mib-vs-plain V" (plain time over encrypted time).
#include <korvane/storage/owner.hpp>
#include <korvane/storage/records.hpp>
#include <korvane/storage/store.hpp>

#include <async/task.hpp>

#include "bench_ratio.hpp"
#include "storage_fixture.hpp"

#include <benchmark/benchmark.h>

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

using namespace korvane::storage;

using storage_bench::Dir;

base::SecretBytes bench_secret() { return storage_bench::secret(0xa0); }

EncryptedStore open_or_die(const std::string& dir) {
  return storage_bench::open_or_die(dir, bench_secret(), "storage bench");
}

void seed(Connection& conn) {
  for (int i = 0; i < 1000; ++i)
    (void)records::upsert(conn, "key/" + std::to_string(i), base::Bytes(64, static_cast<uint8_t>(i)));
}

void BM_DirectRead(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  seed(store.connection());
  int i = 0;
  for (auto _ : state) {
    auto v = records::get(store.connection(), "key/" + std::to_string(i++ % 1000));
    benchmark::DoNotOptimize(v);
  }
}

void BM_DirectWrite(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  int i = 0;
  base::Bytes value(64, 7);
  for (auto _ : state) {
    auto r = records::upsert(store.connection(), "key/" + std::to_string(i++ % 1000), value);
    benchmark::DoNotOptimize(r);
  }
}

// Runs the benchmark loop inside a coroutine on an io_context, as a core task would.
template <class Body>
void run_on_runtime(benchmark::State& state, const StorageOwner& owner, Body body) {
  asio::io_context io;
  auto task = async::spawn(io, [](benchmark::State& st, const StorageOwner& o, Body b) -> asio::awaitable<void> {
    int i = 0;
    for (auto _ : st) co_await b(o, i++);
  }(state, owner, body));
  io.run();
  (void)task.try_join();
}

void BM_OwnerRead(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  seed(store.connection());
  auto owner = spawn_worker(std::move(store), bench_secret());
  run_on_runtime(state, *owner, [](const StorageOwner& o, int i) -> asio::awaitable<void> {
    std::string key = "key/" + std::to_string(i % 1000);
    auto v = co_await korvane::storage_owner::request<std::optional<base::Bytes>>(
        o, [&](auto reply) { return request::LoadRecord{std::move(key), std::move(reply)}; });
    if (!v) std::abort();
  });
}

void BM_OwnerWrite(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  auto owner = spawn_worker(std::move(store), bench_secret());
  run_on_runtime(state, *owner, [](const StorageOwner& o, int i) -> asio::awaitable<void> {
    std::string key = "key/" + std::to_string(i % 1000);
    auto r = co_await korvane::storage_owner::request<void>(
        o, [&](auto reply) { return request::PutRecord{std::move(key), base::Bytes(64, 7), std::move(reply)}; });
    if (!r) std::abort();
  });
}

// A connection with the store's settings but no key: an ordinary SQLite file.
Connection open_plain(const std::string& dir) {
  auto c = Connection::open(dir + "/plain.db", kOpenFlags, kBusyTimeoutMs);
  if (!c || !c->exec("PRAGMA foreign_keys = ON;PRAGMA journal_mode = WAL;PRAGMA secure_delete = ON;") ||
      !c->exec(std::string("CREATE TABLE records (id TEXT PRIMARY KEY NOT NULL,value BLOB NOT NULL) STRICT;")))
    std::abort();
  return std::move(*c);
}

void blob_writes(benchmark::State& state, Connection& conn) {
  base::Bytes blob(static_cast<size_t>(state.range(0)) << 20, 0x5c);
  for (auto _ : state) {
    blob[0]++;
    auto r = records::upsert(conn, "mls/provider-checkpoint/v1", blob);
    if (!r) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blob.size()));
}

void BM_EncryptedBlob(benchmark::State& state) {
  Dir dir;
  auto store = open_or_die(dir.path);
  blob_writes(state, store.connection());
}

void BM_PlainBlob(benchmark::State& state) {
  Dir dir;
  auto conn = open_plain(dir.path);
  // Memory security is a process-wide SQLCipher setting; the plain file is measured without it.
  (void)conn.exec("PRAGMA cipher_memory_security = OFF;");
  blob_writes(state, conn);
  (void)conn.exec("PRAGMA cipher_memory_security = ON;");
}

BENCHMARK(BM_DirectRead)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_OwnerRead)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_DirectWrite)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_OwnerWrite)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_EncryptedBlob)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);
BENCHMARK(BM_PlainBlob)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<3>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes c;
  benchmark::RunSpecifiedBenchmarks(&c);
  auto ratio = [&](const char* name, const std::string& reference, const std::string& ours) {
    bench::print_ratio(name, c.ns(reference), c.ns(ours));
  };
  ratio("encrypted-blob-1mib-vs-plain", "BM_PlainBlob/1", "BM_EncryptedBlob/1");
  ratio("encrypted-blob-16mib-vs-plain", "BM_PlainBlob/16", "BM_EncryptedBlob/16");
  ratio("owner-write-vs-direct", "BM_DirectWrite", "BM_OwnerWrite");
  ratio("owner-read-vs-direct", "BM_DirectRead", "BM_OwnerRead");
  return 0;
}
