// Large snapshots through the bridge against plain JSON work on the same texts:
//   ratio bridge-snapshot-vs-json   nlohmann-json parsing and dumping the daemon's texts of a
//                                   1000-entry transfer snapshot and a 1000-entry reachability
//                                   snapshot, over the time the bridge takes from the same texts
//                                   to the post: intake (reading the daemon's JSON into a core
//                                   event), conversion into a bridge event, its encoding and the
//                                   post to the UI runtime (a counting post function)
// It also prints each snapshot's time per entry on both sides.
#include "bench_ratio.hpp"

#include "convert.hpp"
#include "daemon.hpp"
#include "event_layout.hpp"
#include "post.hpp"

#include <korvane/daemon/event_json.hpp>
#include <korvane/protocol/device_id.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace korvane;
namespace ev = core::events;

constexpr int kEntries = 1000;
constexpr int64_t kPort = 900;

std::atomic<uint64_t> posted_bytes{0};

// The UI runtime's side: takes every message, counts its bytes and frees it as the runtime does.
bool counting_post(KvPort, KvMessage* m) {
  if (m->type == KV_MESSAGE_EXTERNAL_U8) {
    posted_bytes += static_cast<uint64_t>(m->length);
    m->finalizer(nullptr, m->peer);
  }
  return true;
}

// A device id as the daemon writes one: the SHA-256 multihash prefix, then 32 bytes.
protocol::DeviceId device(int n) {
  protocol::DeviceId d{0x12, 0x20};
  for (size_t i = 2; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n * 31 + i);
  return d;
}

core::Uuid uuid(int n) {
  core::Uuid u{};
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(n * 7 + i);
  u[6] = static_cast<uint8_t>(0x40 | (u[6] & 0x0f));
  u[8] = static_cast<uint8_t>(0x80 | (u[8] & 0x3f));
  return u;
}

std::string transfers_text() {
  ev::TransfersSnapshot s;
  for (int i = 0; i < kEntries; ++i) {
    core::FileTransferView v;
    v.transfer_id = uuid(i);
    v.origin_device_id = device(i % 16);
    v.file_name = "holiday photo " + std::to_string(i) + ".jpg";
    v.size_bytes = 4'000'000 + static_cast<uint64_t>(i);
    v.transferred_bytes = 1'000'000 + static_cast<uint64_t>(i);
    v.state = i % 3 == 0 ? core::FileTransferState::complete : core::FileTransferState::active;
    if (i % 3 == 0) v.landed_path = "/home/user/Downloads/holiday photo " + std::to_string(i) + ".jpg";
    v.started_at_ms = 1'766'000'000'000 + static_cast<uint64_t>(i);
    s.transfers.push_back(std::move(v));
  }
  std::string out;
  daemon::encode_event(core::CoreEvent(std::move(s)), out);
  return out;
}

std::string reachability_text() {
  ev::ReachabilitySnapshot s;
  s.local_on_tailnet = true;
  for (int i = 0; i < kEntries; ++i) {
    shared::PeerReachability p;
    p.device_id = device(i);
    p.reach = i % 2 ? shared::PeerReach::NoTailnetHere : shared::PeerReach::Unreachable;
    p.reachable_at = wire::DeviceReachabilityV1{"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                                static_cast<uint32_t>(40000 + i)};
    p.presence = wire::PresenceBeaconV1{device(i), 3, static_cast<uint8_t>(i % 100), i % 2 == 0, false,
                                        1'766'000'000'000 + static_cast<uint64_t>(i)};
    s.peers.push_back(std::move(p));
  }
  std::string out;
  daemon::encode_event(core::CoreEvent(std::move(s)), out);
  return out;
}

const std::string& text_of(int which) {
  static const std::string transfers = transfers_text();
  static const std::string reachability = reachability_text();
  return which == 0 ? transfers : reachability;
}

// Ours: the daemon's text to the UI runtime's post, as the daemon client's intake and the event
// pump handle one event.
void BM_Bridge(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  auto stream = bridge::open_stream(kPort);
  for (auto _ : state) {
    auto event = bridge::decode_daemon_event(text);
    if (!event) {
      state.SkipWithError("the snapshot did not read back");
      return;
    }
    bridge::BridgeEvent b = bridge::to_bridge_event(*event);
    bridge::Writer w(bridge::kActionSuccess);
    bridge::encode_bridge_event(b, w);
    if (bridge::post_item(stream, std::move(w))) {
      state.SkipWithError("the post was refused");
      return;
    }
  }
  state.counters["entries"] = kEntries;
}

// The reference: the same text parsed and dumped again.
void BM_Json(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    std::string dumped = parsed.dump();
    benchmark::DoNotOptimize(dumped);
  }
}

BENCHMARK(BM_Bridge)->Arg(0)->Arg(1)->Apply(bench::fastest_of<5>);
BENCHMARK(BM_Json)->Arg(0)->Arg(1)->Apply(bench::fastest_of<5>);

}  // namespace

int main(int argc, char** argv) {
  bridge::register_post(&counting_post);
  benchmark::Initialize(&argc, argv);
  bench::FastestTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (posted_bytes.load() == 0) {
    std::fprintf(stderr, "bridge_snapshot: nothing was posted\n");
    return 1;
  }
  const char* names[] = {"transfers", "reachability"};
  double worst = 0;
  for (int i = 0; i < 2; ++i) {
    std::string arg = "/" + std::to_string(i);
    double ours = reporter.ns("BM_Bridge" + arg), theirs = reporter.ns("BM_Json" + arg);
    std::printf("bridge-snapshot-%s: %.0f ns per entry (json %.0f ns), %zu bytes of daemon JSON\n", names[i],
                ours / kEntries, theirs / kEntries, text_of(i).size());
    double r = ours > 0 ? theirs / ours : 0;
    std::printf("ratio bridge-snapshot-vs-json-%s %.2f\n", names[i], r);
    worst = i == 0 ? r : std::min(worst, r);
  }
  std::printf("ratio bridge-snapshot-vs-json %.2f\n", worst);
  return 0;
}
