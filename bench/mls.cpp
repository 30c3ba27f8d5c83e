// MLS application messages in a two-member group: seal and open of 1 KiB and 64 KiB against the
// floor of the same work done with the raw primitives (one Ed25519 signature or verification
// plus one ChaCha20-Poly1305 operation), and the cost of snapshotting and encoding a key store
// that holds 1, 10, 100 or 1000 groups. Prints "ratio mls-<op>-<size>-vs-floor VALUE" (the
// floor's time over ours; 0.5 means we take twice the floor).
#include <mls/key_store.hpp>

#include <crypto/crypto.hpp>

#include "bench_ratio.hpp"
#include "mls_pair.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using bench::BM_MlsOpen;
using bench::BM_MlsSeal;
const mls::Bytes& kAad = bench::kMlsAad;

// The floor: what any implementation must do per message.
void BM_FloorSeal(benchmark::State& state) {
  auto sig = *crypto::ed25519_generate();
  mls::Bytes key(32, 1), nonce(12, 2);
  mls::Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto s = crypto::ed25519_sign(sig.secret_key, data);
    auto c = crypto::aead_seal(key, nonce, kAad, data);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_FloorOpen(benchmark::State& state) {
  auto sig = *crypto::ed25519_generate();
  mls::Bytes key(32, 1), nonce(12, 2);
  mls::Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  auto s = *crypto::ed25519_sign(sig.secret_key, data);
  auto c = *crypto::aead_seal(key, nonce, kAad, data);
  for (auto _ : state) {
    auto v = crypto::ed25519_verify(sig.public_key, data, s);
    auto o = crypto::aead_open(key, nonce, kAad, c);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Snapshot of a key store holding n groups, then every entry written out once, as a caller
// exporting its whole state after a message does.
void BM_SnapshotAndExport(benchmark::State& state) {
  mls::KeyStore store;
  bench::MlsPair p = bench::make_mls_pair(3);
  for (int64_t i = 0; i < state.range(0); ++i) {
    mls::Bytes id(16, 0);
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    auto bytes = *p.alice.encode();
    store.put(mls::group_entry(id), std::move(bytes));
  }
  size_t total = 0;
  for (const auto& [k, v] : store.entries()) total += k.size() + v.size() + 8;
  for (auto _ : state) {
    mls::KeyStore snap = store.snapshot();
    mls::SecretBytes out(total);
    size_t at = 0;
    for (const auto& [k, v] : snap.entries()) {
      std::copy(k.begin(), k.end(), out.data() + at);
      at += k.size() + 4;
      std::copy(v.view().begin(), v.view().end(), out.data() + at);
      at += v.size() + 4;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_group"] = static_cast<double>(total) / static_cast<double>(state.range(0));
}


#define MLS_BENCH(fn) BENCHMARK(fn)->Arg(1024)->Arg(65536)->Apply(bench::fastest_of<5>)
MLS_BENCH(BM_MlsSeal);
MLS_BENCH(BM_MlsOpen);
MLS_BENCH(BM_FloorSeal);
MLS_BENCH(BM_FloorOpen);
BENCHMARK(BM_SnapshotAndExport)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  struct Ratio {
    const char* name;
    const char* ours;
    const char* floor;
  } ratios[] = {
      {"mls-seal-1k-vs-floor", "BM_MlsSeal/1024/repeats:5", "BM_FloorSeal/1024/repeats:5"},
      {"mls-open-1k-vs-floor", "BM_MlsOpen/1024/repeats:5", "BM_FloorOpen/1024/repeats:5"},
      {"mls-seal-64k-vs-floor", "BM_MlsSeal/65536/repeats:5", "BM_FloorSeal/65536/repeats:5"},
      {"mls-open-64k-vs-floor", "BM_MlsOpen/65536/repeats:5", "BM_FloorOpen/65536/repeats:5"},
  };
  for (const auto& r : ratios) bench::print_ratio(r.name, collector.ns(r.floor), collector.ns(r.ours));
  return 0;
}
