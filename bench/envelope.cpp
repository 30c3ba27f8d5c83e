// Envelope encoding and decoding, ours against the protoc-generated classes on the same bytes,
// with 1 KiB and 1 MiB of ciphertext. Prints "ratio envelope-<op>-<size>-vs-protobuf VALUE"
// (libprotobuf's time over ours; above 1 means we are faster) and the allocations one encode
// makes.
#include <korvane/protocol/device_id.hpp>
#include <korvane/protocol/v1/envelope.pb.h>
#include <korvane/protocol/wire.hpp>

#include "bench_ratio.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

static std::atomic<size_t> g_allocations{0};

[[gnu::noinline]] void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace korvane;

constexpr uint64_t kNow = 1700000000000;

wire::EnvelopeV1 make_envelope(size_t ciphertext) {
  wire::EnvelopeV1 e;
  for (int i = 0; i < 16; ++i) e.id[i] = static_cast<uint8_t>(i * 3 + 1);
  e.sender[0] = 0x12;
  e.sender[1] = 0x20;
  for (int i = 2; i < 34; ++i) e.sender[i] = static_cast<uint8_t>(i * 5);
  std::array<uint8_t, 16> group;
  group.fill(0x42);
  e.recipient = protocol::Recipient::to_group(group);
  e.route_class = wire::RouteClass::interactive_reliable;
  e.content_type = wire::ContentType::mls_application;
  e.ciphertext.resize(ciphertext);
  for (size_t i = 0; i < ciphertext; ++i) e.ciphertext[i] = static_cast<uint8_t>(i * 131);
  e.replay.nonce.fill(0x17);
  e.replay.sequence = 123456;
  e.created_at_ms = kNow;
  e.expires_at_ms = kNow + 60000;
  return e;
}

size_t size_of(int64_t arg) { return arg == 1 ? 1024 : 1048576; }

void BM_OurEncode(benchmark::State& state) {
  auto e = make_envelope(size_of(state.range(0)));
  for (auto _ : state) {
    auto bytes = wire::encode_envelope_from_slice(e);
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_ProtobufEncode(benchmark::State& state) {
  auto e = make_envelope(size_of(state.range(0)));
  auto bytes = wire::encode_envelope_from_slice(e).value();
  korvane::protocol::v1::EnvelopeV1 m;
  m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_OurDecode(benchmark::State& state) {
  auto bytes = wire::encode_envelope_from_slice(make_envelope(size_of(state.range(0)))).value();
  for (auto _ : state) {
    auto e = wire::decode_envelope(bytes, kNow, wire::kMaxCiphertextTransport);
    if (!e) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(e);
  }
}

void BM_ProtobufDecode(benchmark::State& state) {
  auto bytes = wire::encode_envelope_from_slice(make_envelope(size_of(state.range(0)))).value();
  for (auto _ : state) {
    korvane::protocol::v1::EnvelopeV1 m;
    if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
}

#define ENVELOPE_BENCH(fn) BENCHMARK(fn)->Arg(1)->Arg(2)->Apply(bench::fastest_of<7>)
ENVELOPE_BENCH(BM_OurEncode);
ENVELOPE_BENCH(BM_ProtobufEncode);
ENVELOPE_BENCH(BM_OurDecode);
ENVELOPE_BENCH(BM_ProtobufDecode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  for (size_t n : {size_t{1024}, size_t{1048576}}) {
    auto e = make_envelope(n);
    size_t before = g_allocations.load();
    auto bytes = wire::encode_envelope_from_slice(e);
    size_t encode_allocs = g_allocations.load() - before;
    before = g_allocations.load();
    auto aad = wire::envelope_aad(e);
    size_t aad_allocs = g_allocations.load() - before;
    std::printf("allocations envelope-encode-%s %zu, envelope-aad %zu\n", n == 1024 ? "1k" : "1m", encode_allocs,
                aad_allocs);
  }
  struct Pair {
    const char* name;
    const char* ours;
    const char* theirs;
  } pairs[] = {
      {"envelope-decode-1k-vs-protobuf", "BM_OurDecode/1/repeats:7", "BM_ProtobufDecode/1/repeats:7"},
      {"envelope-decode-1m-vs-protobuf", "BM_OurDecode/2/repeats:7", "BM_ProtobufDecode/2/repeats:7"},
      {"envelope-encode-1k-vs-protobuf", "BM_OurEncode/1/repeats:7", "BM_ProtobufEncode/1/repeats:7"},
      {"envelope-encode-1m-vs-protobuf", "BM_OurEncode/2/repeats:7", "BM_ProtobufEncode/2/repeats:7"},
  };
  for (const auto& p : pairs) bench::print_ratio(p.name, collector.ns(p.theirs), collector.ns(p.ours));
  return 0;
}
