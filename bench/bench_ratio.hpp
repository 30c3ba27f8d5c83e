// Shared by the comparison benchmarks: the machine may be shared, so each case runs several
// times and its fastest run counts; the fastest times are collected while printing as usual, and
// each comparison ends with a line "ratio NAME VALUE" (the reference's time over ours).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

inline double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Applied to a registered benchmark: runs it Repetitions times and reports only the fastest run,
// as in BENCHMARK(BM_Seal)->Arg(1024)->Apply(bench::fastest_of<5>).
template <int Repetitions>
void fastest_of(benchmark::internal::Benchmark* b) {
  b->Repetitions(Repetitions)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
}

// A console reporter that keeps each case's fastest time in nanoseconds, under its full run
// name ("BM_Seal/1024/repeats:5"), its function name with arguments ("BM_Seal/1024") and its
// function name alone.
class FastestTimes : public benchmark::ConsoleReporter {
 public:
  // No colour codes: the "ratio" lines that follow are read by scripts.
  FastestTimes() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.aggregate_name != "min") continue;
      double ns = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      ns_[r.run_name.str()] = ns;
      ns_[r.run_name.function_name] = ns;
      if (!r.run_name.args.empty()) ns_[r.run_name.function_name + "/" + r.run_name.args] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The fastest time of a case in nanoseconds, or 0 when it did not run.
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

// Prints "ratio NAME VALUE" with VALUE = reference / ours, when both times are known.
inline void print_ratio(const char* name, double reference, double ours) {
  if (reference > 0 && ours > 0) std::printf("ratio %s %.2f\n", name, reference / ours);
}

}  // namespace bench
