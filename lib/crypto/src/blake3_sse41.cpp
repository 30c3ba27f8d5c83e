// BLAKE3 hash_many with SSE4.1: four inputs per pass, one 32-bit lane each. Every function
// carries its own target attribute, so this file builds without -msse4.1 and the code only runs
// after the run-time check has seen the instructions.
#include "blake3_impl.hpp"

#include <immintrin.h>

// The always_inline helpers can be inlined only into a caller whose target also includes SSE4.1,
// so they are called from each other and from SSE41_FN functions; a call from a plain function
// would not compile.
#define SSE41_FN __attribute__((target("sse4.1")))
#define SSE41_INLINE static inline __attribute__((always_inline, target("sse4.1")))

namespace crypto::blake3_detail {
namespace {

SSE41_INLINE __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
SSE41_INLINE __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
SSE41_INLINE __m128i set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }

SSE41_INLINE __m128i rot16(__m128i x) {
  // _mm_set_epi8 lists byte 15 first, so the last four arguments build lane 0: its bytes 0 to 3
  // come from bytes 2, 3, 0 and 1. That swaps the halves of each word, 0x11223344 becoming
  // 0x33441122.
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// Twelve is not a whole number of bytes, so no byte shuffle can do it; the two shifts must add up
// to 32.
SSE41_INLINE __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
SSE41_INLINE __m128i rot8(__m128i x) {
  // Byte 0 of each word moves to the top and the others move down one, so 0x11223344 becomes
  // 0x44112233.
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
SSE41_INLINE __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// One round on four states at once: columns, then diagonals.
SSE41_INLINE void round_fn(__m128i v[16], const __m128i m[16], int r) {
  // The row s orders the message words: entries 0 to 7 feed the columns and 8 to 15 the diagonals,
  // with even entries in the first half of each mix and odd ones in the second.
  const uint8_t* s = kSchedule.s[r];
  // The four column mixes touch separate words, so they run side by side, step by step. The steps
  // themselves must stay in order, since each uses the result of the one before.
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

  // The diagonals are reached by index instead of by shuffling rows, because every state word has
  // its own register: (0,5,10,15), (1,6,11,12), (2,7,8,13) and (3,4,9,14).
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

// Rows of four words become columns: afterwards x[i] holds word i of each of the four rows.
SSE41_INLINE void transpose4(__m128i x[4]) {
  // With rows a, b, c and d, ab01 is a0 b0 a1 b1 and cd01 is c0 d0 c1 d1, so joining their low
  // halves gives a0 b0 c0 d0. All four temporaries are read before x is overwritten.
  const __m128i ab01 = _mm_unpacklo_epi32(x[0], x[1]);
  const __m128i ab23 = _mm_unpackhi_epi32(x[0], x[1]);
  const __m128i cd01 = _mm_unpacklo_epi32(x[2], x[3]);
  const __m128i cd23 = _mm_unpackhi_epi32(x[2], x[3]);
  x[0] = _mm_unpacklo_epi64(ab01, cd01);
  x[1] = _mm_unpackhi_epi64(ab01, cd01);
  x[2] = _mm_unpacklo_epi64(ab23, cd23);
  x[3] = _mm_unpackhi_epi64(ab23, cd23);
}

SSE41_INLINE __m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Message words of block `offset` of four inputs, word i of input j in lane j of m[i].
SSE41_INLINE void load_message(const uint8_t* const* in, size_t offset, __m128i m[16]) {
  #pragma GCC unroll 16
  for (int q = 0; q < 4; ++q) {
    #pragma GCC unroll 16
    // Group q covers bytes 16q to 16q+15 of the block. For q = 2, m[8] to m[11] first hold bytes
    // 32 to 47 of inputs 0 to 3, and the transpose then turns them into message words 8 to 11.
    for (int j = 0; j < 4; ++j) m[4 * q + j] = loadu(in[j] + offset + 16 * q);
    transpose4(m + 4 * q);
  }
}

// Runs four inputs of equal block count in lockstep, carrying the chaining value in h from block
// to block, and writes 128 bytes to out.
SSE41_FN void hash4(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
                    bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                    uint8_t* out) {
  __m128i h[8];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(16) uint32_t lo[4], hi[4];
  #pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    // The sum is made in 64 bits before it is split, so a carry reaches the high word. From
    // 0xFFFFFFFE the low lanes are FFFFFFFE, FFFFFFFF, 0, 1 and the high lanes 0, 0, 1, 1.
    const uint64_t c = counter + (increment_counter ? static_cast<uint64_t>(j) : 0);
    lo[j] = static_cast<uint32_t>(c);
    hi[j] = static_cast<uint32_t>(c >> 32);
  }
  const __m128i ctr_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i ctr_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    // The end flag is added to whatever is set, so a single-block input carries both start and end
    // flags.
    if (b + 1 == blocks) block_flags |= flags_end;
    __m128i m[16];
    load_message(in, b * kBlockLen, m);
    // The length word is always kBlockLen, so inputs must consist of whole blocks.
    __m128i v[16] = {h[0],          h[1],          h[2],          h[3],   h[4],        h[5],
                     h[6],          h[7],          set1(kIV[0]),  set1(kIV[1]), set1(kIV[2]), set1(kIV[3]),
                     ctr_lo,        ctr_hi,        set1(kBlockLen), set1(block_flags)};
    round_fn(v, m, 0);
    round_fn(v, m, 1);
    round_fn(v, m, 2);
    round_fn(v, m, 3);
    round_fn(v, m, 4);
    round_fn(v, m, 5);
    round_fn(v, m, 6);
    #pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    // Drops the start flag after the first block.
    block_flags = flags;
  }
  // Until here h[i] holds word i of all four inputs. Afterwards h[j] holds words 0 to 3 of input j
  // and h[4 + j] its words 4 to 7, ready to be stored as one 32-byte digest.
  transpose4(h);
  transpose4(h + 4);
  #pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * j), h[j]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * j + 16), h[4 + j]);
  }
}

}  // namespace

// Takes inputs in fours and leaves up to three to the portable code. With n = 37, nine passes
// handle 36 inputs and the last one goes to hash_many_portable, with counter, inputs and out
// already moved on.
SSE41_FN void hash_many_sse41(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                              uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                              uint8_t flags_end, uint8_t* out) {
  while (n >= 4) {
    hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 4;
    inputs += 4;
    out += 4 * 32;
    n -= 4;
  }
  hash_many_portable(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace crypto::blake3_detail
