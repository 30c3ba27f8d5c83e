// Seal and open of 1 KiB application messages in a two-member group, ours against ts-mls (in a
// Node child process, timing its own two-member group) in the same run. Prints
// "ratio mls-<op>-1k-vs-tsmls VALUE": ts-mls's time per message over ours.
#include <mls/group.hpp>

#include "../lib/mls/tests/interop/tsmls_peer.hpp"

#include "bench_ratio.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

namespace {

constexpr size_t kSize = 1024;
const mls::Bytes kAad(64, 0xaa);

struct Pair {
  mls::SignatureKey alice_sig, bob_sig;
  mls::Group alice, bob;
};

Pair make_pair_group() {
  Pair p;
  p.alice_sig = *mls::generate_signature_key();
  p.bob_sig = *mls::generate_signature_key();
  mls::KeyPackageOptions o;
  o.credential.identity = {'a'};
  o.lifetime = {0, UINT64_MAX};
  auto akp = *mls::create_key_package(p.alice_sig, o);
  o.credential.identity = {'b'};
  auto bkp = *mls::create_key_package(p.bob_sig, o);
  p.alice = *mls::Group::create(mls::Bytes(16, 7), akp);
  auto out = *p.alice.commit_add(p.alice_sig, bkp.key_package);
  (void)p.alice.merge_pending_commit();
  p.bob = *mls::Group::join(std::get<mls::Welcome>(out.welcome->body), bkp);
  return p;
}

void BM_MlsSeal(benchmark::State& state) {
  Pair p = make_pair_group();
  mls::Bytes data(kSize, 0x5a);
  for (auto _ : state) {
    auto m = p.alice.seal(p.alice_sig, data, kAad);
    benchmark::DoNotOptimize(m);
  }
}

void BM_MlsOpen(benchmark::State& state) {
  Pair p = make_pair_group();
  mls::Bytes data(kSize, 0x5a);
  std::deque<mls::PrivateMessage> queue;
  for (auto _ : state) {
    if (queue.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 256; ++i)
        queue.push_back(std::get<mls::PrivateMessage>(p.alice.seal(p.alice_sig, data, kAad)->body));
      state.ResumeTiming();
    }
    auto r = p.bob.open(queue.front());
    if (!r) state.SkipWithError("open failed");
    queue.pop_front();
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_MlsSeal)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_MlsOpen)->Apply(bench::fastest_of<5>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  mls_interop::TsMlsPeer ts;
  auto r = ts.call({{"cmd", "bench"}, {"size", kSize}, {"count", 200}, {"repeats", 5},
                    {"aad", mls_interop::to_hex(kAad)}},
                   std::chrono::minutes(5));
  if (!r.value("ok", false)) {
    std::fprintf(stderr, "bench_mls_tsmls: ts-mls run failed: %s\n", r.dump().c_str());
    return 1;
  }
  double ts_seal = r["seal_ns"].get<double>(), ts_open = r["open_ns"].get<double>();
  std::printf("ts-mls seal %.0f ns, open %.0f ns per 1 KiB message\n", ts_seal, ts_open);
  double seal = collector.ns("BM_MlsSeal"), open = collector.ns("BM_MlsOpen");
  if (seal <= 0 || open <= 0) return 1;
  bench::print_ratio("mls-seal-1k-vs-tsmls", ts_seal, seal);
  bench::print_ratio("mls-open-1k-vs-tsmls", ts_open, open);
  return 0;
}
