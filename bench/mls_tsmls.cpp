// Seal and open of 1 KiB application messages in a two-member group, ours against ts-mls (in a
// Node child process, timing its own two-member group) in the same run. Prints
// "ratio mls-<op>-1k-vs-tsmls VALUE": ts-mls's time per message over ours.
#include <mls/group.hpp>

#include "../lib/mls/tests/interop/tsmls_peer.hpp"

#include "bench_ratio.hpp"
#include "mls_pair.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr size_t kSize = 1024;
using bench::BM_MlsOpen;
using bench::BM_MlsSeal;

BENCHMARK(BM_MlsSeal)->Arg(kSize)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_MlsOpen)->Arg(kSize)->Apply(bench::fastest_of<5>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  mls_interop::TsMlsPeer ts;
  auto r = ts.call({{"cmd", "bench"}, {"size", kSize}, {"count", 200}, {"repeats", 5},
                    {"aad", mls_interop::to_hex(bench::kMlsAad)}},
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
