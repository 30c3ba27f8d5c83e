// The receiver's verification step against b3sum: every 1 MiB chunk of a landed 256 MiB file read
// back and hashed (transfer_io::verify_chunk, the step that runs before a chunk is recorded; the
// sync that follows it is measured with the durability figures)
// against `b3sum --num-threads 1` over the same file split into 1 MiB pieces, same run, fastest of
// five. The last line is "ratio chunk-verify-vs-b3sum VALUE" (b3sum's time over ours).
//
// Before it, the cost of making frames durable: 64 MiB written frame by frame into a partial file
// with a sync after every frame, and with one sync per chunk at verification, in the folder given
// by --disk=DIR (default: the current folder), so the figure is that of a real disk.
#include <korvane/transfer/file_ops.hpp>

#include "bench_ratio.hpp"

#include <crypto/blake3.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace korvane::transfer_io;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileBytes = 256 * uint64_t{kChunkBytes};
constexpr uint64_t kSyncBytes = 64 * uint64_t{kChunkBytes};

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

base::Bytes bench_data(size_t n) {
  std::mt19937_64 rng(42);
  base::Bytes out(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

bool write_whole(const std::string& path, const base::Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// Seconds to write size bytes of data frame by frame and verify each chunk.
double receive_into(const std::string& partial, const base::Bytes& data, uint64_t size, FrameSync sync,
                    const std::vector<ChunkHash>& hashes) {
  std::filesystem::remove(partial);
  auto t0 = Clock::now();
  for (uint32_t c = 0; uint64_t{c} * kChunkBytes < size; ++c) {
    for (uint32_t f = 0; f < kChunkBytes / kFrameBytes; ++f) {
      uint64_t at = uint64_t{c} * kChunkBytes + uint64_t{f} * kFrameBytes;
      if (write_frame(partial, c, kChunkBytes, f, size, base::ByteView(data).subspan(at, kFrameBytes), sync) !=
          IoKind::Done)
        return -1;
    }
    if (verify_chunk(partial, c, kChunkBytes, kChunkBytes, hashes[c]) != IoKind::Done) return -1;
    if (sync == FrameSync::AtVerify && sync_file(partial) != IoKind::Done) return -1;
  }
  double s = seconds(t0);
  std::filesystem::remove(partial);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string disk = ".";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--disk=", 7) == 0) disk = argv[i] + 7;

  std::string tmpl = (std::filesystem::temp_directory_path() / "transfer-verify-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  const std::string landed = dir + "/landed.bin";
  auto data = bench_data(kFileBytes);
  if (!write_whole(landed, data)) return 1;
  auto hashes = hash_chunks(landed, kChunkBytes, kFileBytes);
  if (!hashes) return 1;

  // Durability: sync per frame against one sync per chunk, on a disk folder.
  {
    const std::string partial = disk + "/.transfer-bench.partial";
    double each = 1e30, at_verify = 1e30;
    for (int run = 0; run < 2; ++run) {
      each = std::min(each, receive_into(partial, data, kSyncBytes, FrameSync::EachFrame, *hashes));
      at_verify = std::min(at_verify, receive_into(partial, data, kSyncBytes, FrameSync::AtVerify, *hashes));
    }
    if (each > 0 && at_verify > 0)
      std::printf("64 MiB received into %s: sync per frame %.1f MB/s, one sync per chunk %.1f MB/s\n", disk.c_str(),
                  kSyncBytes / each / 1e6, kSyncBytes / at_verify / 1e6);
  }

  // Verification against b3sum over the same 1 MiB pieces (split once, not timed).
  const std::string split = "cd '" + dir + "' && mkdir pieces && split -b 1048576 -a 4 landed.bin pieces/p.";
  if (std::system(split.c_str()) != 0) return 1;
  double ours = 1e30, theirs = 1e30;
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    for (uint32_t c = 0; c < hashes->size(); ++c)
      if (verify_chunk(landed, c, kChunkBytes, kChunkBytes, (*hashes)[c]) != IoKind::Done) return 1;
    ours = std::min(ours, seconds(t0));
    t0 = Clock::now();
    if (std::system(("b3sum --num-threads 1 --no-names '" + dir + "'/pieces/p.* > /dev/null").c_str()) != 0) return 1;
    theirs = std::min(theirs, seconds(t0));
  }
  std::printf("256 MiB in 1 MiB chunks: verification %.3f s (%.2f GiB/s), b3sum --num-threads 1 %.3f s\n", ours,
              kFileBytes / ours / (1 << 30), theirs);
  bench::print_ratio("chunk-verify-vs-b3sum", theirs, ours);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
