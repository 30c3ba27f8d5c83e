// BLAKE3 throughput on each backend the processor has, then a comparison on a 1 GiB random file:
// our hash of the memory-mapped file, fed in 1 MiB pieces as file transfer does, against
// `b3sum --num-threads 1` on the same file in the same run. The last line is
// "ratio blake3-vs-b3sum VALUE" (b3sum's time over ours; above 1 means we are faster).
// --compare-backend=NAME runs the comparison on one backend (portable, sse41, avx2, avx512)
// instead of the one the run-time check picks.
#include <crypto/blake3.hpp>

#include "blake3_impl.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The comparison file's size has to be a multiple of this, because the writer emits whole blocks
// of it.
constexpr size_t kMiB = size_t{1} << 20;

// Every case forces its backend before hashing and returns to "auto" afterwards, so the choice
// does not carry over into what runs next.
void BM_Blake3(benchmark::State& state, const char* backend) {
  if (!crypto::blake3_detail::force_backend(backend)) {
    state.SkipWithError("processor lacks this backend");
    return;
  }
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  // A fixed pattern gives every backend the same input: the first bytes are 7, 138 and 13 (269
  // modulo 256).
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (auto _ : state) {
    auto out = crypto::blake3(data);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  (void)crypto::blake3_detail::force_backend("auto");
}

BENCHMARK_CAPTURE(BM_Blake3, portable, "portable")->Arg(1024)->Arg(kMiB);
BENCHMARK_CAPTURE(BM_Blake3, sse41, "sse41")->Arg(1024)->Arg(64 * 1024)->Arg(kMiB);
BENCHMARK_CAPTURE(BM_Blake3, avx2, "avx2")->Arg(64 * 1024)->Arg(kMiB);
BENCHMARK_CAPTURE(BM_Blake3, avx512, "avx512")->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024)->Arg(kMiB);

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes whole 1 MiB blocks, so a size of 1.5 MiB would produce 2 MiB. False means the file could
// not be opened, written in full or closed.
bool write_random_file(const std::string& path, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> buf(kMiB / 8);
  // Mixing in the clock changes the contents from run to run. That is harmless here, since both
  // hashers read the same file.
  uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (size_t done = 0; done < size; done += kMiB) {
    for (auto& w : buf) {  // splitmix64
      // The state x runs on across blocks, so later blocks do not repeat the first.
      uint64_t z = (x += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
    if (std::fwrite(buf.data(), 1, kMiB, f) != kMiB) {
      std::fclose(f);
      return false;
    }
  }
  // Closing flushes what stdio still buffers, so a late write error shows up only here.
  return std::fclose(f) == 0;
}

// Hashes the file through a read-only mapping, 1 MiB per update; returns the hex digest.
std::string our_hash(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  struct stat st {};
  fstat(fd, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  // A zero-length mapping fails, so an empty file gives an empty string, not a digest.
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return {};
  madvise(map, size, MADV_SEQUENTIAL);
  const auto* p = static_cast<const uint8_t*>(map);
  crypto::Blake3 h;
  // The last piece may be short: 2.5 MiB is fed as 1, 1 and 0.5 MiB.
  for (size_t off = 0; off < size; off += kMiB) h.update({p + off, std::min(kMiB, size - off)});
  const auto digest = h.finalize();
  munmap(map, size);
  static const char* d = "0123456789abcdef";
  std::string hex;
  // High nibble first and in lower case, because the result is compared as text with b3sum's
  // output: 0xA7 becomes "a7".
  for (uint8_t b : digest) {
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  return hex;
}

// With --no-names the output is just the digest and a newline. Any failure gives an empty string,
// which the caller sees as a mismatch.
std::string b3sum_hash(const std::string& path) {
  const std::string cmd = "b3sum --num-threads 1 --no-names '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  // A missing b3sum also ends here, since the shell then exits with a nonzero status.
  if (pclose(p) != 0) return {};
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

int compare_with_b3sum() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "blake3-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real directory name from here on.
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "blake3 bench: cannot create a temporary directory\n");
    return 1;
  }
  const std::string file = tmpl + "/random.bin";
  constexpr size_t kSize = 1024 * kMiB;
  int rc = 0;
  if (!write_random_file(file, kSize)) {
    std::fprintf(stderr, "blake3 bench: cannot write %s\n", file.c_str());
    rc = 1;
  } else {
    // Warm the page cache so that both sides read from memory, then alternate and keep the best.
    (void)our_hash(file);
    double ours = 1e9, theirs = 1e9;
    std::string our_digest, their_digest;
    for (int round = 0; round < 3; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      // The time for b3sum includes starting the shell and the process, while ours includes
      // opening and mapping the file.
      their_digest = b3sum_hash(file);
      theirs = std::min(theirs, seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      our_digest = our_hash(file);
      ours = std::min(ours, seconds_since(t0));
    }
    // The file is exactly 1 GiB, so 1 / seconds is the rate: 0.25 s prints as 4.00 GiB/s.
    std::printf("1 GiB file, backend %s: ours %.3f s (%.2f GiB/s), b3sum --num-threads 1 %.3f s (%.2f GiB/s)\n",
                std::string(crypto::blake3_backend()).c_str(), ours, 1.0 / ours, theirs, 1.0 / theirs);
    // The digests are those of the last round. The check for empty keeps two failed hashes from
    // passing as equal.
    if (our_digest.empty() || our_digest != their_digest) {
      std::fprintf(stderr, "blake3 bench: digests differ: ours %s, b3sum %s\n", our_digest.c_str(),
                   their_digest.c_str());
      rc = 1;
    } else {
      std::printf("ratio blake3-vs-b3sum %.2f\n", theirs / ours);
    }
  }
  std::error_code ec;
  // The error_code overload does not throw, and a failed cleanup leaves the result unchanged.
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string compare_backend = "auto";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--compare-backend=", 0) == 0) {
      compare_backend = arg.substr(std::strlen("--compare-backend="));
      // The option is taken out of argv because ReportUnrecognizedArguments would reject it below.
      // Only the first occurrence is removed.
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // This has to follow the benchmarks, which each reset the backend to "auto".
  if (!crypto::blake3_detail::force_backend(compare_backend)) {
    std::fprintf(stderr, "blake3 bench: backend %s is not available here\n", compare_backend.c_str());
    return 1;
  }
  return compare_with_b3sum();
}
