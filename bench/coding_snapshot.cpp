// Snapshot building: a screen of dense colour (a different 24-bit foreground and 256-colour
// background on every cell) rendered for a Snapshot at 80x24, 200x60 and 400x120, within the
// 262,136 bytes a Snapshot may carry after its offset. Prints the size of each snapshot.
#include <korvane/cli/screen.hpp>

#include "bench_ratio.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

std::string dense(int rows, int cols) {
  std::string s = "\x1b[H";
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      s += "\x1b[38;2;" + std::to_string(r % 256) + ";" + std::to_string(c % 256) + ";" + std::to_string((r * c) % 256) +
           "m\x1b[48;5;" + std::to_string((r + c) % 256) + "m" + static_cast<char>('A' + (r + c) % 26);
  return s;
}

void BM_Snapshot(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  korvane::cli::ScreenModel screen(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
  screen.feed(dense(rows, cols));
  size_t size = 0;
  for (auto _ : state) {
    std::string s = screen.render(262136 - 7);
    size = s.size() + 7;
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_Snapshot)->Args({24, 80})->Args({60, 200})->Args({120, 400})->Unit(benchmark::kMicrosecond)->Apply(bench::fastest_of<3>);

}  // namespace

BENCHMARK_MAIN();
