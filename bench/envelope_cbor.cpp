// The envelope request body with a random 1.1 MB envelope (about the largest that fits the
// request limit), ours against nlohmann-json's CBOR on the same body in the same run: encoding
// (nlohmann's to_cbor of the same value must give our bytes) and decoding (its from_cbor).
// Prints "ratio envelope-cbor-encode-vs-nlohmann VALUE" and "ratio
// envelope-cbor-decode-vs-nlohmann VALUE" (nlohmann's time over ours), then the peak heap that
// one encode and one decode of ours hold beside the input, against the body's size.
#include <korvane/peer_bodies/envelope.hpp>

#include "bench_ratio.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

// Times one codec against another over a single fixed input and measures heap use through replaced
// global new and delete. The input, its encoded body and its JSON form are function-local statics,
// each built on first use from the same seeded envelope. main touches all three first and returns
// 1 if the two encodings differ or the body does not read back, so nothing is timed on unequal
// work. The benchmarks run next, and the heap peaks are taken last, one call at a time, from the
// two shared counters.
static std::atomic<size_t> g_live{0}, g_peak{0};

static void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the block's usable size, which can exceed n, because the release path can ask malloc
  // for that same figure again and the two cancel exactly.
  size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
  // another has recorded one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
static void uncounted(void* p) {
  if (!p) return;
  // The size has to be read before free, while the block is still valid.
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

using korvane::peer_bodies::EnvelopeCodec;
using korvane::peer_bodies::EnvelopeRequest;

constexpr size_t kEnvelopeBytes = 1100000;

const EnvelopeRequest& request() {
  static const EnvelopeRequest r = [] {
    EnvelopeRequest out;
    std::mt19937_64 rng(20261219);
    out.envelope.resize(kEnvelopeBytes);
    // Keeps the low 8 bits of each draw; the fixed seed makes every run encode the same bytes.
    for (auto& b : out.envelope) b = static_cast<uint8_t>(rng());
    return out;
  }();
  return r;
}

const base::Bytes& body() {
  static const base::Bytes b = EnvelopeCodec::write_request(request());
  return b;
}

const nlohmann::json& as_json() {
  static const nlohmann::json j = [] {
    nlohmann::json array = nlohmann::json::array();
    // Each byte becomes a JSON integer, not part of a binary value, so CBOR spends one byte on 0
    // to 23 and two on 24 to 255. That averages 488/256, about 1.9 bytes per element, or roughly
    // 2.1 MB for the whole array.
    for (uint8_t v : request().envelope) array.push_back(v);
    return nlohmann::json{{"envelope", std::move(array)}};
  }();
  return j;
}

void BM_OurEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto b = EnvelopeCodec::write_request(request());
    benchmark::DoNotOptimize(b);
  }
}

void BM_NlohmannEncode(benchmark::State& state) {
  const auto& j = as_json();
  for (auto _ : state) {
    auto b = nlohmann::json::to_cbor(j);
    benchmark::DoNotOptimize(b);
  }
}

void BM_OurDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto r = EnvelopeCodec::read_request(body());
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_NlohmannDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::from_cbor(body());
    benchmark::DoNotOptimize(j);
  }
}

BENCHMARK(BM_OurEncode)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_NlohmannEncode)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_OurDecode)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_NlohmannDecode)->Unit(benchmark::kMillisecond)->Apply(bench::fastest_of<5>);

// The heap high-water mark one call adds above what was live before it.
template <class F>
size_t peak_of(F&& f) {
  // Lowers the mark to the current live count, so earlier peaks don't show. With 5 MB live and a
  // high point of 8 MB during f, the result is 3 MB.
  g_peak.store(g_live.load());
  size_t before = g_live.load();
  f();
  return g_peak.load() - before;
}

}  // namespace

int main(int argc, char** argv) {
  auto theirs = nlohmann::json::to_cbor(as_json());
  if (base::Bytes(theirs.begin(), theirs.end()) != body()) {
    std::fprintf(stderr, "bench_envelope_cbor: nlohmann's to_cbor differs from our body\n");
    return 1;
  }
  auto decoded = EnvelopeCodec::read_request(body());
  if (!decoded || decoded->envelope != request().envelope) {
    std::fprintf(stderr, "bench_envelope_cbor: our body does not read back\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // The lookup strings must match the registered function names, and nlohmann's time goes first as
  // the numerator.
  bench::print_ratio("envelope-cbor-encode-vs-nlohmann", collector.ns("BM_NlohmannEncode"), collector.ns("BM_OurEncode"));
  bench::print_ratio("envelope-cbor-decode-vs-nlohmann", collector.ns("BM_NlohmannDecode"), collector.ns("BM_OurDecode"));

  // The returned value lives until the end of the full expression, so the peak covers the result
  // as well as any scratch memory. request() and body() were already built above, so their storage
  // counts as live before the call.
  size_t encode_peak = peak_of([] { benchmark::DoNotOptimize(EnvelopeCodec::write_request(request())); });
  size_t decode_peak = peak_of([] { benchmark::DoNotOptimize(EnvelopeCodec::read_request(body())); });
  size_t nlohmann_peak = peak_of([] { benchmark::DoNotOptimize(nlohmann::json::from_cbor(body())); });
  std::printf("peak-heap envelope-cbor body %zu bytes: our encode %zu, our decode %zu, nlohmann decode %zu\n",
              body().size(), encode_peak, decode_peak, nlohmann_peak);
  return 0;
}
