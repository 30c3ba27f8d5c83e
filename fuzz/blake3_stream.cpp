// BLAKE3 fed the same message in arbitrary pieces, on every backend the processor has, must
// give the output of the portable one-shot hash, at any output offset. The input supplies the
// message (optionally repeated, to reach many chunks) and the piece sizes.
#include <crypto/blake3.hpp>

#include "blake3_impl.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t repeat = 1 + data[0] % 96;
  std::vector<uint8_t> message;
  for (size_t i = 0; i < repeat; ++i) message.insert(message.end(), data + 2, data + size);
  std::seed_seq seed(data, data + std::min<size_t>(size, 16));
  std::mt19937_64 rng(seed);
  const uint64_t seek = rng() % 300;

  crypto::blake3_detail::force_backend("portable");
  crypto::Blake3 whole;
  whole.update(message);
  uint8_t want[80];
  whole.finalize(want, seek);

  for (const char* backend : {"portable", "sse41", "avx2", "avx512"}) {
    if (!crypto::blake3_detail::force_backend(backend)) continue;
    crypto::Blake3 h;
    size_t off = 0;
    while (off < message.size()) {
      // Mostly small pieces, sometimes whole runs of chunks.
      const size_t piece = (data[1] & 1) && rng() % 4 == 0 ? 1024 * (1 + rng() % 40) : rng() % 1500;
      const size_t n = std::min(piece, message.size() - off);
      h.update({message.data() + off, n});
      off += n;
    }
    uint8_t got[80];
    h.finalize(got, seek);
    if (std::memcmp(got, want, sizeof got) != 0) {
      std::fprintf(stderr, "blake3_stream: backend %s differs for %zu bytes\n", backend, message.size());
      std::abort();
    }
  }
  crypto::blake3_detail::force_backend("auto");
  return 0;
}
