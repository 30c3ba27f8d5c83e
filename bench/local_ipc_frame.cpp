// The local IPC frame codec against the generated LocalIpcFrameV1 class: encode and decode of an
// event frame with a payload of 0.1, 64 and 1024 KiB (the last just under the body limit).
// Prints "ratio ipc-frame-vs-protobuf-encode-SIZE" and "...-decode-SIZE" (protobuf's time over
// ours) and "ratio ipc-frame-vs-protobuf" for the sum over all cases.
#include <korvane/local_ipc/frame.hpp>

#include <korvane/protocol/v1/local_ipc.pb.h>

#include "bench_ratio.hpp"

namespace {

using namespace korvane::local_ipc;
namespace pb = korvane::protocol::v1;

// The argument counts tenths of a KiB so that 0.1 KiB fits an integer: 1 gives 102 bytes and 640
// gives 65536. The cap leaves 32 bytes of the body limit for the frame's other fields.
size_t payload_size(int64_t tenths_kib) {
  size_t n = static_cast<size_t>(tenths_kib) * 1024 / 10;
  return std::min(n, kMaxBody - 32);
}

LocalIpcFrame frame_of(int64_t arg) {
  return LocalIpcEvent{123456, LocalIpcEventKind::features, base::Bytes(payload_size(arg), 'j')};
}

// The frame is built once outside the loop, so only encode_frame is timed.
void BM_OursEncode(benchmark::State& state) {
  auto f = frame_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(encode_frame(f));
}
void BM_ProtobufEncode(benchmark::State& state) {
  auto payload = std::string(payload_size(state.range(0)), 'j');
  for (auto _ : state) {
    // A new message each pass, so the time covers setting the fields and copying the payload as
    // well as serialising.
    pb::LocalIpcFrameV1 m;
    m.mutable_version()->set_major(1);
    m.mutable_version()->set_minor(18);
    auto* e = m.mutable_event();
    e->set_sequence(123456);
    e->set_kind(pb::LOCAL_IPC_EVENT_KIND_FEATURES);
    e->set_payload(payload);
    // Room for the length prefix, which AppendToString then writes behind. The prefix is
    // big-endian and does not count itself: a body of 258 bytes gives 0, 0, 1, 2.
    std::string out(4, '\0');
    uint32_t size = static_cast<uint32_t>(m.ByteSizeLong());
    out[0] = static_cast<char>(size >> 24);
    out[1] = static_cast<char>(size >> 16);
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size);
    m.AppendToString(&out);
    benchmark::DoNotOptimize(out);
  }
}
void BM_OursDecode(benchmark::State& state) {
  auto bytes = *encode_frame(frame_of(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decode_frame(bytes));
}
// Parses bytes made by our own encoder, so both decoders work on the same input.
void BM_ProtobufDecode(benchmark::State& state) {
  auto bytes = *encode_frame(frame_of(state.range(0)));
  for (auto _ : state) {
    pb::LocalIpcFrameV1 m;
    uint32_t size = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    // The prefix must match the bytes that follow it before parsing starts; the field checks after
    // it are part of the timed work.
    bool ok = size == bytes.size() - 4 && m.ParseFromArray(bytes.data() + 4, static_cast<int>(size)) &&
              m.has_version() && m.version().major() == 1 && m.has_event() && m.event().sequence() != 0;
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
}

// Must hold the same values, in the same order, as the Arg calls below and the names in main,
// which looks results up by them.
const int64_t kSizes[] = {1, 640, 10240};

}  // namespace

BENCHMARK(BM_OursEncode)->Arg(1)->Arg(640)->Arg(10240)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_ProtobufEncode)->Arg(1)->Arg(640)->Arg(10240)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_OursDecode)->Arg(1)->Arg(640)->Arg(10240)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_ProtobufDecode)->Arg(1)->Arg(640)->Arg(10240)->Apply(bench::fastest_of<5>);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  double ours = 0, theirs = 0;
  const char* names[] = {"0.1", "64", "1024"};
  for (size_t i = 0; i < 3; ++i) {
    for (const char* op : {"Encode", "Decode"}) {
      std::string arg = "/" + std::to_string(kSizes[i]);
      // Results are found by registered name and argument, such as BM_OursEncode/640, so renaming
      // a benchmark function means changing these strings too.
      double o = collector.ns(std::string("BM_Ours") + op + arg);
      double t = collector.ns(std::string("BM_Protobuf") + op + arg);
      std::string name = std::string("ipc-frame-vs-protobuf-") + (op[0] == 'E' ? "encode-" : "decode-") + names[i];
      // Protobuf's time comes first: 300 ns against our 100 ns is a ratio of 3, and above 1 means
      // ours is faster.
      bench::print_ratio(name.c_str(), t, o);
      ours += o;
      theirs += t;
    }
  }
  // A ratio of summed times, not a mean of the ratios, so the slowest cases weigh most.
  bench::print_ratio("ipc-frame-vs-protobuf", theirs, ours);
  benchmark::Shutdown();
}
