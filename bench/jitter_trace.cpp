// The microphone's jitter buffer fed a delayed arrival trace and read every 10 ms, on a simulated
// clock. The trace is seeded and synthetic: a 10 ms frame sent every 10 ms for ten minutes, each
// delayed 20 ms plus or minus up to 15 ms (uniform), delivered in order as one link queue delivers
// them (a frame never overtakes the one sent before it). Final lines:
//   jitter-trace mean depth MS over N reads, underruns U (U' per minute after the first)
//   jitter-trace push+read per block NS, allocations after warm-up A
//   ratio jitter-depth-vs-target VALUE   (the 40 ms target over the mean playout depth)
#include <korvane/audio/jitter.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Every allocation in the process is counted, so the playout loop can be shown to make none.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
  using korvane::audio::JitterBuffer;
  constexpr int64_t kFrameUs = 10'000;
  constexpr int kFrames = 60'000;         // ten minutes
  constexpr int64_t kWarmUpUs = 1'000'000;  // the first second primes the buffer and settles

  std::mt19937_64 rng(20251220);
  std::uniform_int_distribution<int64_t> jitter(-15'000, 15'000);
  std::vector<int64_t> arrival(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    int64_t at = i * kFrameUs + 20'000 + jitter(rng);
    arrival[i] = i == 0 ? at : std::max(at, arrival[i - 1]);
  }

  JitterBuffer buffer(korvane::audio::kMicrophoneJitter, false);
  std::vector<int16_t> frame(JitterBuffer::kBlock, 1000);
  std::vector<int16_t> block(JitterBuffer::kBlock);

  // The player reads from the first arrival on, every 10 ms; arrivals due by a read go in first.
  const int64_t end = arrival.back();
  size_t next = 0;
  double depth_sum = 0;
  uint64_t reads = 0, underruns_at_warm_up = 0, allocations_at_warm_up = 0;
  bool warm = false;
  std::chrono::nanoseconds work{0};
  uint64_t blocks = 0;
  for (int64_t now = arrival.front(); now <= end; now += kFrameUs) {
    auto t0 = std::chrono::steady_clock::now();
    while (next < arrival.size() && arrival[next] <= now) {
      buffer.push(next, frame);
      ++next;
    }
    if (warm) depth_sum += buffer.depth_ms();
    buffer.read(block);
    work += std::chrono::steady_clock::now() - t0;
    ++blocks;
    if (!warm && now - arrival.front() >= kWarmUpUs) {
      warm = true;
      underruns_at_warm_up = buffer.counters().underruns;
      allocations_at_warm_up = allocations.load();
    }
    if (warm) ++reads;
  }
  const uint64_t allocated = allocations.load() - allocations_at_warm_up;
  const uint64_t underruns = buffer.counters().underruns - underruns_at_warm_up;
  const double minutes = static_cast<double>(reads) * 10.0 / 60'000.0;
  const double after_first = underruns > 0 ? static_cast<double>(underruns - 1) / minutes : 0.0;
  const double mean_depth = reads ? depth_sum / static_cast<double>(reads) : 0;
  std::printf("jitter-trace mean depth %.1f ms over %llu reads, underruns %llu (%.2f per minute after the first)\n",
              mean_depth, static_cast<unsigned long long>(reads), static_cast<unsigned long long>(underruns),
              after_first);
  std::printf("jitter-trace push+read per block %.0f ns, allocations after warm-up %llu\n",
              static_cast<double>(work.count()) / static_cast<double>(blocks), static_cast<unsigned long long>(allocated));
  if (mean_depth > 0) std::printf("ratio jitter-depth-vs-target %.2f\n", 40.0 / mean_depth);
  return 0;
}
