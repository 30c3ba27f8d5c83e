// Internals of BLAKE3 shared by the hasher and its SIMD backends.
//
// The backends differ only in hash_many: it hashes n inputs of the same number of whole 64-byte
// blocks each (whole chunks, or parent nodes of one block) side by side and writes one 32-byte
// chaining value per input. Everything else (the chunk in progress, the chaining-value stack,
// root output) uses the one-block portable compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace crypto::blake3_detail {

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

enum Flag : uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

inline constexpr uint32_t kIV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The message permutation applied after every round.
inline constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Which original message word round r uses in position i: instead of permuting the words after
// each round, every round reads them through this table.
struct Schedule {
  uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
  Schedule sc{};
  for (int i = 0; i < 16; ++i) sc.s[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) sc.s[r][i] = sc.s[r - 1][kPermutation[i]];
  return sc;
}
inline constexpr Schedule kSchedule = make_schedule();

inline uint32_t load32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;  // x86 and every platform we build for is little-endian
}
inline void store32(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }

inline void words_from_bytes(const uint8_t* in, uint32_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = load32(in + 4 * i);
}
inline void bytes_from_words(const uint32_t* in, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) store32(out + 4 * i, in[i]);
}

// One compression, keeping the first 8 words (the chaining value) in cv.
void compress_in_place(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                       uint8_t flags);
// One compression with the full 64-byte output (root output blocks).
void compress_xof(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                  uint8_t flags, uint8_t out[64]);

// inputs[i] points at blocks * 64 bytes. Input i uses counter + i when increment_counter is set
// (chunks), else counter (parents). Its first block adds flags_start, its last flags_end.
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                            uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                            uint8_t flags_end, uint8_t* out);

void hash_many_portable(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out);
// Four inputs at a time with SSE4.1; the rest portably. Only call when the processor has SSE4.1.
void hash_many_sse41(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                     uint8_t flags_end, uint8_t* out);
// Eight inputs at a time with AVX2, then SSE4.1, then portably. Only call when the processor has
// AVX2 (which implies SSE4.1 on every processor that has it).
void hash_many_avx2(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                    uint8_t flags_end, uint8_t* out);

// Sixteen inputs at a time with AVX-512F, then AVX2, SSE4.1 and portably. Only call when the
// processor has AVX-512F and AVX2.
void hash_many_avx512(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);

// Chooses a backend by name ("avx512", "avx2", "sse41", "portable"), or the best the processor has for
// "auto". Returns false, changing nothing, when the processor lacks it. For tests and benchmarks.
bool force_backend(std::string_view name);

}  // namespace crypto::blake3_detail
