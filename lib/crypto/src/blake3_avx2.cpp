// BLAKE3 hash_many with AVX2: eight inputs per pass, one 32-bit lane each, then SSE4.1 for a
// remaining four. Every function carries its own target attribute, so this file builds without
// -mavx2 and the code only runs after the run-time check has seen the instructions.
#include "blake3_impl.hpp"

#include <immintrin.h>

#define AVX2_FN __attribute__((target("avx2")))
#define AVX2_INLINE static inline __attribute__((always_inline, target("avx2")))

namespace crypto::blake3_detail {
namespace {

AVX2_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
AVX2_INLINE __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
AVX2_INLINE __m256i set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }

AVX2_INLINE __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14,
                                                9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
AVX2_INLINE __m256i rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
AVX2_INLINE __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13,
                                                8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
AVX2_INLINE __m256i rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// One round on eight states at once: columns, then diagonals.
AVX2_INLINE void round_fn(__m256i v[16], const __m256i m[16], int r) {
  const uint8_t* s = kSchedule.s[r];
  v[0] = add(add(v[0], m[s[0]]), v[4]);
  v[1] = add(add(v[1], m[s[2]]), v[5]);
  v[2] = add(add(v[2], m[s[4]]), v[6]);
  v[3] = add(add(v[3], m[s[6]]), v[7]);
  v[12] = rot16(xor_(v[12], v[0]));
  v[13] = rot16(xor_(v[13], v[1]));
  v[14] = rot16(xor_(v[14], v[2]));
  v[15] = rot16(xor_(v[15], v[3]));
  v[8] = add(v[8], v[12]);
  v[9] = add(v[9], v[13]);
  v[10] = add(v[10], v[14]);
  v[11] = add(v[11], v[15]);
  v[4] = rot12(xor_(v[4], v[8]));
  v[5] = rot12(xor_(v[5], v[9]));
  v[6] = rot12(xor_(v[6], v[10]));
  v[7] = rot12(xor_(v[7], v[11]));
  v[0] = add(add(v[0], m[s[1]]), v[4]);
  v[1] = add(add(v[1], m[s[3]]), v[5]);
  v[2] = add(add(v[2], m[s[5]]), v[6]);
  v[3] = add(add(v[3], m[s[7]]), v[7]);
  v[12] = rot8(xor_(v[12], v[0]));
  v[13] = rot8(xor_(v[13], v[1]));
  v[14] = rot8(xor_(v[14], v[2]));
  v[15] = rot8(xor_(v[15], v[3]));
  v[8] = add(v[8], v[12]);
  v[9] = add(v[9], v[13]);
  v[10] = add(v[10], v[14]);
  v[11] = add(v[11], v[15]);
  v[4] = rot7(xor_(v[4], v[8]));
  v[5] = rot7(xor_(v[5], v[9]));
  v[6] = rot7(xor_(v[6], v[10]));
  v[7] = rot7(xor_(v[7], v[11]));

  v[0] = add(add(v[0], m[s[8]]), v[5]);
  v[1] = add(add(v[1], m[s[10]]), v[6]);
  v[2] = add(add(v[2], m[s[12]]), v[7]);
  v[3] = add(add(v[3], m[s[14]]), v[4]);
  v[15] = rot16(xor_(v[15], v[0]));
  v[12] = rot16(xor_(v[12], v[1]));
  v[13] = rot16(xor_(v[13], v[2]));
  v[14] = rot16(xor_(v[14], v[3]));
  v[10] = add(v[10], v[15]);
  v[11] = add(v[11], v[12]);
  v[8] = add(v[8], v[13]);
  v[9] = add(v[9], v[14]);
  v[5] = rot12(xor_(v[5], v[10]));
  v[6] = rot12(xor_(v[6], v[11]));
  v[7] = rot12(xor_(v[7], v[8]));
  v[4] = rot12(xor_(v[4], v[9]));
  v[0] = add(add(v[0], m[s[9]]), v[5]);
  v[1] = add(add(v[1], m[s[11]]), v[6]);
  v[2] = add(add(v[2], m[s[13]]), v[7]);
  v[3] = add(add(v[3], m[s[15]]), v[4]);
  v[15] = rot8(xor_(v[15], v[0]));
  v[12] = rot8(xor_(v[12], v[1]));
  v[13] = rot8(xor_(v[13], v[2]));
  v[14] = rot8(xor_(v[14], v[3]));
  v[10] = add(v[10], v[15]);
  v[11] = add(v[11], v[12]);
  v[8] = add(v[8], v[13]);
  v[9] = add(v[9], v[14]);
  v[5] = rot7(xor_(v[5], v[10]));
  v[6] = rot7(xor_(v[6], v[11]));
  v[7] = rot7(xor_(v[7], v[8]));
  v[4] = rot7(xor_(v[4], v[9]));
}

// Rows of eight words become columns: afterwards x[i] holds word i of each of the eight rows.
AVX2_INLINE void transpose8(__m256i x[8]) {
  // Pairs of rows interleaved by word, then by pairs of words, within each 128-bit half...
  const __m256i ab0145 = _mm256_unpacklo_epi32(x[0], x[1]);
  const __m256i ab2367 = _mm256_unpackhi_epi32(x[0], x[1]);
  const __m256i cd0145 = _mm256_unpacklo_epi32(x[2], x[3]);
  const __m256i cd2367 = _mm256_unpackhi_epi32(x[2], x[3]);
  const __m256i ef0145 = _mm256_unpacklo_epi32(x[4], x[5]);
  const __m256i ef2367 = _mm256_unpackhi_epi32(x[4], x[5]);
  const __m256i gh0145 = _mm256_unpacklo_epi32(x[6], x[7]);
  const __m256i gh2367 = _mm256_unpackhi_epi32(x[6], x[7]);
  const __m256i abcd04 = _mm256_unpacklo_epi64(ab0145, cd0145);
  const __m256i abcd15 = _mm256_unpackhi_epi64(ab0145, cd0145);
  const __m256i abcd26 = _mm256_unpacklo_epi64(ab2367, cd2367);
  const __m256i abcd37 = _mm256_unpackhi_epi64(ab2367, cd2367);
  const __m256i efgh04 = _mm256_unpacklo_epi64(ef0145, gh0145);
  const __m256i efgh15 = _mm256_unpackhi_epi64(ef0145, gh0145);
  const __m256i efgh26 = _mm256_unpacklo_epi64(ef2367, gh2367);
  const __m256i efgh37 = _mm256_unpackhi_epi64(ef2367, gh2367);
  // ...then the halves recombined across lanes.
  x[0] = _mm256_permute2x128_si256(abcd04, efgh04, 0x20);
  x[4] = _mm256_permute2x128_si256(abcd04, efgh04, 0x31);
  x[1] = _mm256_permute2x128_si256(abcd15, efgh15, 0x20);
  x[5] = _mm256_permute2x128_si256(abcd15, efgh15, 0x31);
  x[2] = _mm256_permute2x128_si256(abcd26, efgh26, 0x20);
  x[6] = _mm256_permute2x128_si256(abcd26, efgh26, 0x31);
  x[3] = _mm256_permute2x128_si256(abcd37, efgh37, 0x20);
  x[7] = _mm256_permute2x128_si256(abcd37, efgh37, 0x31);
}

AVX2_INLINE __m256i loadu(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Message words of block `offset` of eight inputs, word i of input j in lane j of m[i].
AVX2_INLINE void load_message(const uint8_t* const* in, size_t offset, __m256i m[16]) {
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) m[j] = loadu(in[j] + offset);
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) m[8 + j] = loadu(in[j] + offset + 32);
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) _mm_prefetch(reinterpret_cast<const char*>(in[j] + offset + 256), _MM_HINT_T0);
  transpose8(m);
  transpose8(m + 8);
}

AVX2_FN void hash8(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
                   bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  __m256i h[8];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(32) uint32_t lo[8], hi[8];
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) {
    const uint64_t c = counter + (increment_counter ? static_cast<uint64_t>(j) : 0);
    lo[j] = static_cast<uint32_t>(c);
    hi[j] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    load_message(in, b * kBlockLen, m);
    __m256i v[16] = {h[0],   h[1],   h[2],            h[3],        h[4],        h[5],        h[6],        h[7],
                     set1(kIV[0]), set1(kIV[1]), set1(kIV[2]), set1(kIV[3]), ctr_lo, ctr_hi, set1(kBlockLen),
                     set1(block_flags)};
    round_fn(v, m, 0);
    round_fn(v, m, 1);
    round_fn(v, m, 2);
    round_fn(v, m, 3);
    round_fn(v, m, 4);
    round_fn(v, m, 5);
    round_fn(v, m, 6);
    #pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  transpose8(h);
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), h[j]);
}

}  // namespace

AVX2_FN void hash_many_avx2(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                            uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                            uint8_t flags_end, uint8_t* out) {
  while (n >= 8) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 8;
    inputs += 8;
    out += 8 * 32;
    n -= 8;
  }
  hash_many_sse41(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace crypto::blake3_detail
