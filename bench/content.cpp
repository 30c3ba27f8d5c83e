// Application content: decode and re-encode of a 64 KiB file-transfer frame and of a small
// clipboard post, ours against the protoc-generated classes on the same bytes. Prints
// "ratio content-<case>-vs-protobuf VALUE" (libprotobuf's time over ours; above 1 means we are
// faster).
#include <korvane/protocol/application_wire.hpp>
#include <korvane/protocol/v1/content.pb.h>

#include "bench_ratio.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace korvane;
using namespace korvane::protocol;

constexpr uint64_t kNow = 1700000000000;

DeviceId dev(uint8_t b) {
  DeviceId d{};
  d[0] = 0x12;
  d[1] = 0x20;
  for (size_t i = 2; i < d.size(); ++i) d[i] = static_cast<uint8_t>(b * 3 + i);
  return d;
}

base::Bytes sample(int64_t which) {
  ApplicationContent c;
  if (which == 1) {
    FileChunk f;
    f.transfer_id.fill(0x21);
    f.chunk_index = 7;
    f.frame_index = 3;
    f.frame_count = 16;
    f.bytes.resize(65536);
    for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    c = f;
  } else {
    ClipboardPost p;
    p.post_id.fill(0x42);
    p.origin_device_id = dev(5);
    p.created_at_ms = kNow;
    p.expires_at_ms = kNow + 7200000;
    p.text = "https://example.org/some/copied/link?with=query";
    c = p;
  }
  return application_wire::encode_content(c).value();
}

void BM_Ours(benchmark::State& state) {
  auto bytes = sample(state.range(0));
  for (auto _ : state) {
    auto v = application_wire::decode_content(bytes);
    if (!v) state.SkipWithError("decode failed");
    auto again = application_wire::encode_content(*v);
    benchmark::DoNotOptimize(again);
  }
}

void BM_Protobuf(benchmark::State& state) {
  auto bytes = sample(state.range(0));
  for (auto _ : state) {
    korvane::protocol::v1::ApplicationContentV1 m;
    if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) state.SkipWithError("parse failed");
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}

#define CONTENT_BENCH(fn) BENCHMARK(fn)->Arg(1)->Arg(2)->Apply(bench::fastest_of<7>)
CONTENT_BENCH(BM_Ours);
CONTENT_BENCH(BM_Protobuf);

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the four cases run in random order, so that a stretch of load from
  // elsewhere on a shared machine falls on both sides of a comparison alike; a flag given on the
  // command line still decides.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  struct Pair {
    const char* name;
    const char* ours;
    const char* theirs;
  } pairs[] = {
      {"content-frame-vs-protobuf", "BM_Ours/1/repeats:7", "BM_Protobuf/1/repeats:7"},
      {"content-clipboard-vs-protobuf", "BM_Ours/2/repeats:7", "BM_Protobuf/2/repeats:7"},
  };
  for (const auto& p : pairs) bench::print_ratio(p.name, collector.ns(p.theirs), collector.ns(p.ours));
  return 0;
}
