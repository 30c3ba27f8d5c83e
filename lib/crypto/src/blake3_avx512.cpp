// BLAKE3 hash_many with AVX-512: sixteen inputs per pass, one 32-bit lane each, then AVX2 and
// SSE4.1 for what remains. Every function carries its own target attribute, so this file builds
// without -mavx512f and the code only runs after the run-time check has seen the instructions.
#include "blake3_impl.hpp"

#include <immintrin.h>

// g++ 12's AVX-512 intrinsics fill unused lanes from a deliberately self-initialised value, which
// -Wuninitialized reports at every inlined call.
#pragma GCC diagnostic ignored "-Wuninitialized"

#define AVX512_FN __attribute__((target("avx512f")))
#define AVX512_INLINE static inline __attribute__((always_inline, target("avx512f")))

namespace crypto::blake3_detail {
namespace {

AVX512_INLINE __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
AVX512_INLINE __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
AVX512_INLINE __m512i set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
AVX512_INLINE __m512i rot16(__m512i x) { return _mm512_ror_epi32(x, 16); }
AVX512_INLINE __m512i rot12(__m512i x) { return _mm512_ror_epi32(x, 12); }
AVX512_INLINE __m512i rot8(__m512i x) { return _mm512_ror_epi32(x, 8); }
AVX512_INLINE __m512i rot7(__m512i x) { return _mm512_ror_epi32(x, 7); }

// One round on sixteen states at once: columns, then diagonals.
AVX512_INLINE void round_fn(__m512i v[16], const __m512i m[16], int r) {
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

// Rows of sixteen words become columns: afterwards x[i] holds word i of each of the sixteen rows.
AVX512_INLINE void transpose16(__m512i x[16]) {
  // Pairs of rows interleaved by word within each 128-bit lane: lane L of t[2i] holds words 4L and
  // 4L+1 of rows 2i and 2i+1, lane L of t[2i+1] words 4L+2 and 4L+3.
  __m512i t[16];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(x[2 * i], x[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(x[2 * i], x[2 * i + 1]);
  }
  // Groups of four rows: lane L of u[4g+k] holds word 4L+k of rows 4g..4g+3.
  __m512i u[16];
  #pragma GCC unroll 16
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  // A 4x4 transpose of 128-bit lanes across the four groups.
  #pragma GCC unroll 16
  for (int k = 0; k < 4; ++k) {
    const __m512i y0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
    const __m512i y1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xee);
    const __m512i y2 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);
    const __m512i y3 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xee);
    x[k] = _mm512_shuffle_i32x4(y0, y2, 0x88);
    x[4 + k] = _mm512_shuffle_i32x4(y0, y2, 0xdd);
    x[8 + k] = _mm512_shuffle_i32x4(y1, y3, 0x88);
    x[12 + k] = _mm512_shuffle_i32x4(y1, y3, 0xdd);
  }
}

// Message words of block `offset` of sixteen inputs, word i of input j in lane j of m[i].
AVX512_INLINE void load_message(const uint8_t* const* in, size_t offset, __m512i m[16]) {
  #pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) m[j] = _mm512_loadu_si512(in[j] + offset);
  #pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) _mm_prefetch(reinterpret_cast<const char*>(in[j] + offset + 256), _MM_HINT_T0);
  transpose16(m);
}

AVX512_FN void hash16(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
                      bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                      uint8_t* out) {
  __m512i h[8];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(64) uint32_t lo[16], hi[16];
  #pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    const uint64_t c = counter + (increment_counter ? static_cast<uint64_t>(j) : 0);
    lo[j] = static_cast<uint32_t>(c);
    hi[j] = static_cast<uint32_t>(c >> 32);
  }
  const __m512i ctr_lo = _mm512_load_si512(lo);
  const __m512i ctr_hi = _mm512_load_si512(hi);
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    load_message(in, b * kBlockLen, m);
    __m512i v[16] = {h[0],   h[1],   h[2],            h[3],        h[4],        h[5],        h[6],        h[7],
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
  // Transposed with eight zero rows, column j starts with the eight words of input j.
  __m512i cols[16];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) {
    cols[i] = h[i];
    cols[8 + i] = _mm512_setzero_si512();
  }
  transpose16(cols);
  #pragma GCC unroll 16
  for (int j = 0; j < 16; ++j)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm512_castsi512_si256(cols[j]));
}

}  // namespace

AVX512_FN void hash_many_avx512(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                                uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                                uint8_t flags_end, uint8_t* out) {
  while (n >= 16) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 16;
    inputs += 16;
    out += 16 * 32;
    n -= 16;
  }
  hash_many_avx2(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace crypto::blake3_detail
