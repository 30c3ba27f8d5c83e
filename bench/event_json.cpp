// The event JSON writer against nlohmann::ordered_json::dump of the same prebuilt value: a
// transfers_snapshot of 32 views, a coding_output of 200 KiB and a lifecycle_changed. Prints
// "ratio event-json-vs-nlohmann-CASE" (nlohmann's time over ours) per case, and the bytes the
// replay cache holds for one connection with 256 cached 1 MiB requests.
#include <korvane/daemon/event_json.hpp>
#include <korvane/daemon/replay_cache.hpp>

#include <base/clock.hpp>

#include <nlohmann/json.hpp>

#include "bench_ratio.hpp"

namespace {

using namespace korvane;
using core::CoreEvent;

core::DeviceId device() {
  core::DeviceId d{0x12, 0x20};
  for (int i = 2; i < 34; ++i) d[i] = static_cast<uint8_t>(i * 13);
  return d;
}

CoreEvent transfers() {
  core::events::TransfersSnapshot s;
  for (uint8_t i = 0; i < 32; ++i) {
    core::FileTransferView v;
    v.transfer_id[0] = i;
    v.origin_device_id = device();
    v.file_name = "holiday photo " + std::to_string(i) + ".jpg";
    v.size_bytes = 4'000'000ull + i;
    v.transferred_bytes = 1'000'000ull * i;
    v.state = core::FileTransferState::active;
    v.landed_path = "/home/user/Downloads/holiday photo " + std::to_string(i) + ".jpg";
    v.started_at_ms = 1'700'000'000'000ull + i;
    s.transfers.push_back(v);
  }
  return s;
}

CoreEvent coding_output() {
  core::events::CodingOutput o;
  o.peer_device_id = device();
  o.session_id = "session-1";
  o.bytes.resize(200 * 1024);
  for (size_t i = 0; i < o.bytes.size(); ++i) o.bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return o;
}

CoreEvent lifecycle() { return core::events::LifecycleChanged{core::LifecycleState::ready}; }

CoreEvent event_of(int64_t which) { return which == 0 ? transfers() : which == 1 ? coding_output() : lifecycle(); }

// The same value as nlohmann builds it (read back from our output, so both write equal text).
nlohmann::ordered_json value_of(int64_t which) {
  std::string text;
  daemon::encode_event(event_of(which), text);
  return nlohmann::ordered_json::parse(text);
}

void BM_Ours(benchmark::State& state) {
  auto e = event_of(state.range(0));
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    daemon::encode_event(e, out);
    benchmark::DoNotOptimize(out);
  }
}
void BM_Nlohmann(benchmark::State& state) {
  auto v = value_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
}

}  // namespace

BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Arg(2)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_Nlohmann)->Arg(0)->Arg(1)->Arg(2)->Apply(bench::fastest_of<5>);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const char* names[] = {"transfers-snapshot-32", "coding-output-200k", "lifecycle-changed"};
  for (int i = 0; i < 3; ++i) {
    std::string arg = "/" + std::to_string(i);
    bench::print_ratio((std::string("event-json-vs-nlohmann-") + names[i]).c_str(), collector.ns("BM_Nlohmann" + arg),
                       collector.ns("BM_Ours" + arg));
  }
  // The replay cache of one connection holding 256 answered 1 MiB requests.
  daemon::ReplayCache cache;
  base::FakeClock clock;
  base::Bytes payload(1u << 20, 'p');
  for (uint32_t i = 0; i < 256; ++i) {
    local_ipc::RequestId id{};
    std::memcpy(id.data(), &i, sizeof i);
    cache.store(id, 34, payload, daemon::Answer{}, clock.monotonic());
  }
  std::printf("replay-cache-bytes-per-connection %zu\n", cache.held_bytes());
  benchmark::Shutdown();
}
