// daemon::decode_command against nlohmann::json::parse of the same payload: a typical command,
// an enrol_unlock whose proof is a byte list of about 300,000 elements (a payload near 1 MiB),
// and a 127-level value under an unknown key. Prints "ratio command-decode-vs-nlohmann-parse-CASE"
// (nlohmann's time over ours) and the peak bytes the decoder holds for the large case.
#include <korvane/daemon/command_json.hpp>

#include <nlohmann/json.hpp>

#include "bench_ratio.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p) g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr uint8_t kSetPathSwitch = 63;
constexpr uint8_t kEnrolUnlock = 54;
constexpr uint8_t kListServices = 34;

const std::string kDevice = "kvdev1zgsqjzstpsxsurcszyfpx9q4zct3sxg6rvwp68slyqsjygeyy5nzw2q2j95t3";

struct Case {
  const char* name;
  uint8_t operation;
  std::string payload;
};

std::vector<Case> make_cases() {
  std::vector<Case> cases;
  cases.push_back({"typical", kSetPathSwitch, R"({"command":"set_path_switch","switch":"hole_punching","enabled":false})"});
  std::mt19937 rng(7);
  std::string large = R"({"command":"enrol_unlock","peer_device_id":")" + kDevice + R"(","public_key":[1,2,3],"proof":[)";
  for (size_t i = 0; large.size() < 1048576 - 8; ++i) large += (i ? "," : "") + std::to_string(rng() % 256);
  large += "]}";
  cases.push_back({"large", kEnrolUnlock, large});
  cases.push_back({"deep", kListServices,
                   R"({"command":"list_services","x":)" + std::string(126, '[') + "0" + std::string(126, ']') + "}"});
  return cases;
}

const std::vector<Case>& cases() {
  static const auto c = make_cases();
  return c;
}

void BM_CommandDecode(benchmark::State& state) {
  const auto& c = cases()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto got = korvane::daemon::decode_command(c.operation, c.payload);
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.payload.size()));
}
void BM_NlohmannParse(benchmark::State& state) {
  const auto& c = cases()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto got = nlohmann::json::parse(c.payload);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.payload.size()));
}
BENCHMARK(BM_CommandDecode)->DenseRange(0, 2)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_NlohmannParse)->DenseRange(0, 2)->Apply(bench::fastest_of<5>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  for (size_t i = 0; i < cases().size(); ++i) {
    std::string suffix = "/" + std::to_string(i) + "/repeats:5";
    std::string name = std::string("command-decode-vs-nlohmann-parse-") + cases()[i].name;
    bench::print_ratio(name.c_str(), collector.ns("BM_NlohmannParse" + suffix), collector.ns("BM_CommandDecode" + suffix));
  }
  for (const auto& c : cases()) {
    size_t before = g_live.load();
    g_peak.store(before);
    {
      auto got = korvane::daemon::decode_command(c.operation, c.payload);
      benchmark::DoNotOptimize(got);
    }
    size_t ours = g_peak.load() - before;
    g_peak.store(g_live.load());
    before = g_live.load();
    {
      auto got = nlohmann::json::parse(c.payload);
      benchmark::DoNotOptimize(got);
    }
    size_t theirs = g_peak.load() - before;
    std::printf("peak-bytes command-decode-%s %zu (payload %zu bytes, %.2f times; nlohmann::json::parse %zu)\n", c.name,
                ours, c.payload.size(), double(ours) / double(c.payload.size()), theirs);
  }
  return 0;
}
