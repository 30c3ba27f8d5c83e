// BLAKE3 hash_many with AVX2: eight inputs per pass, one 32-bit lane each, then SSE4.1 for a
// remaining four. Every function carries its own target attribute, so this file builds without
// -mavx2 and the code only runs after the run-time check has seen the instructions (the rounds'
// assembly block likewise only runs from there).
#include "blake3_impl.hpp"

#include <base/random.hpp>

#include <immintrin.h>

#define AVX2_FN __attribute__((target("avx2")))
#define AVX2_INLINE static inline __attribute__((always_inline, target("avx2")))

namespace crypto::blake3_detail {
namespace {

AVX2_INLINE __m256i set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }

// The seven rounds as one block of assembly. Written with intrinsics, the sixteen state vectors,
// sixteen message vectors and two shuffle masks compete for sixteen registers and the compiler
// spills state words in the middle of the G chains, where every reload waits on its store. Here
// the state lives in the sixteen registers, the message words and masks are memory operands
// (they only feed additions and shuffles, never a chain), and one state vector at a time is
// parked in a stack slot to free a register for the shift-and-or rotations.
#define B3_OP(x) "%%" #x
#define B3_ADDM(w, a) "vpaddd " #w "*32(%[msg]), " B3_OP(a) ", " B3_OP(a) "\n\t"
#define B3_ADD(s, d) "vpaddd " B3_OP(s) ", " B3_OP(d) ", " B3_OP(d) "\n\t"
#define B3_XOR(s, d) "vpxor " B3_OP(s) ", " B3_OP(d) ", " B3_OP(d) "\n\t"
#define B3_SHUF(mask, d) "vpshufb %[" #mask "], " B3_OP(d) ", " B3_OP(d) "\n\t"
#define B3_PARK(c) "vmovdqa " B3_OP(c) ", %[park]\n\t"
#define B3_UNPARK(c) "vmovdqa %[park], " B3_OP(c) "\n\t"
#define B3_ADD_PARKED(s, d) "vpaddd %[park], " B3_OP(s) ", " B3_OP(d) "\n\t"
// b rotated right by r bits (r + l = 32), with t as scratch.
#define B3_ROT(r, l, b, t)                                  \
  "vpsrld $" #r ", " B3_OP(b) ", " B3_OP(t) "\n\t"          \
  "vpslld $" #l ", " B3_OP(b) ", " B3_OP(b) "\n\t"          \
  "vpor " B3_OP(t) ", " B3_OP(b) ", " B3_OP(b) "\n\t"
// Four G functions side by side (a column or a diagonal step); xi and yi are the message words of
// the i-th. c3 is parked while its register serves as the rotations' scratch; the next addition
// into c3 reads it back from the park.
#define B3_HALF(x0, y0, x1, y1, x2, y2, x3, y3, a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3) \
  B3_ADDM(x0, a0) B3_ADDM(x1, a1) B3_ADDM(x2, a2) B3_ADDM(x3, a3)                                           \
  B3_ADD(b0, a0) B3_ADD(b1, a1) B3_ADD(b2, a2) B3_ADD(b3, a3)                                               \
  B3_XOR(a0, d0) B3_XOR(a1, d1) B3_XOR(a2, d2) B3_XOR(a3, d3)                                               \
  B3_SHUF(rot16, d0) B3_SHUF(rot16, d1) B3_SHUF(rot16, d2) B3_SHUF(rot16, d3)                               \
  B3_ADD(d0, c0) B3_ADD(d1, c1) B3_ADD(d2, c2) B3_ADD(d3, c3)                                               \
  B3_XOR(c0, b0) B3_XOR(c1, b1) B3_XOR(c2, b2) B3_XOR(c3, b3)                                               \
  B3_PARK(c3)                                                                                               \
  B3_ROT(12, 20, b0, c3) B3_ROT(12, 20, b1, c3) B3_ROT(12, 20, b2, c3) B3_ROT(12, 20, b3, c3)               \
  B3_ADDM(y0, a0) B3_ADDM(y1, a1) B3_ADDM(y2, a2) B3_ADDM(y3, a3)                                           \
  B3_ADD(b0, a0) B3_ADD(b1, a1) B3_ADD(b2, a2) B3_ADD(b3, a3)                                               \
  B3_XOR(a0, d0) B3_XOR(a1, d1) B3_XOR(a2, d2) B3_XOR(a3, d3)                                               \
  B3_SHUF(rot8, d0) B3_SHUF(rot8, d1) B3_SHUF(rot8, d2) B3_SHUF(rot8, d3)                                   \
  B3_ADD(d0, c0) B3_ADD(d1, c1) B3_ADD(d2, c2) B3_ADD_PARKED(d3, c3)                                        \
  B3_XOR(c0, b0) B3_XOR(c1, b1) B3_XOR(c2, b2) B3_XOR(c3, b3)                                               \
  B3_PARK(c3)                                                                                               \
  B3_ROT(7, 25, b0, c3) B3_ROT(7, 25, b1, c3) B3_ROT(7, 25, b2, c3) B3_ROT(7, 25, b3, c3)                   \
  B3_UNPARK(c3)
// One round: columns, then diagonals, with the round's message schedule s0..s15.
#define B3_ROUND(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15)                   \
  B3_HALF(s0, s1, s2, s3, s4, s5, s6, s7, ymm0, ymm1, ymm2, ymm3, ymm4, ymm5, ymm6, ymm7, ymm8, ymm9, ymm10,  \
          ymm11, ymm12, ymm13, ymm14, ymm15)                                                                \
  B3_HALF(s8, s9, s10, s11, s12, s13, s14, s15, ymm0, ymm1, ymm2, ymm3, ymm5, ymm6, ymm7, ymm4, ymm10, ymm11, \
          ymm8, ymm9, ymm15, ymm12, ymm13, ymm14)
#define B3_ROUND_OF(schedule) B3_ROUND(schedule)

// The message schedule of each round, written out because the assembly needs literal offsets.
#define B3_SCHEDULE_0 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
#define B3_SCHEDULE_1 2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8
#define B3_SCHEDULE_2 3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1
#define B3_SCHEDULE_3 10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6
#define B3_SCHEDULE_4 12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4
#define B3_SCHEDULE_5 9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7
#define B3_SCHEDULE_6 11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13

// Byte shuffles that rotate every 32-bit word right by 16 and by 8 bits.
alignas(32) constexpr uint8_t kRot16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                            2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr uint8_t kRot8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                           1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

// The written-out schedule must be the one every other backend reads through kSchedule.
constexpr bool schedule_matches() {
  constexpr uint8_t rows[7][16] = {{B3_SCHEDULE_0}, {B3_SCHEDULE_1}, {B3_SCHEDULE_2}, {B3_SCHEDULE_3},
                                   {B3_SCHEDULE_4}, {B3_SCHEDULE_5}, {B3_SCHEDULE_6}};
  for (int r = 0; r < 7; ++r)
    for (int i = 0; i < 16; ++i)
      if (rows[r][i] != kSchedule.s[r][i]) return false;
  return true;
}
static_assert(schedule_matches());

// One compression of eight states: st[0..15] is the starting state, word i of the eight states in
// st[i]; msg holds the sixteen message vectors the same way. Leaves the new chaining values in
// st[0..7]. park is the slot for the parked state vector.
AVX2_INLINE void compress8(__m256i st[16], const __m256i msg[16], __m256i& park) {
  asm("vmovdqa 0*32(%[st]), %%ymm0\n\t"
      "vmovdqa 1*32(%[st]), %%ymm1\n\t"
      "vmovdqa 2*32(%[st]), %%ymm2\n\t"
      "vmovdqa 3*32(%[st]), %%ymm3\n\t"
      "vmovdqa 4*32(%[st]), %%ymm4\n\t"
      "vmovdqa 5*32(%[st]), %%ymm5\n\t"
      "vmovdqa 6*32(%[st]), %%ymm6\n\t"
      "vmovdqa 7*32(%[st]), %%ymm7\n\t"
      "vmovdqa 8*32(%[st]), %%ymm8\n\t"
      "vmovdqa 9*32(%[st]), %%ymm9\n\t"
      "vmovdqa 10*32(%[st]), %%ymm10\n\t"
      "vmovdqa 11*32(%[st]), %%ymm11\n\t"
      "vmovdqa 12*32(%[st]), %%ymm12\n\t"
      "vmovdqa 13*32(%[st]), %%ymm13\n\t"
      "vmovdqa 14*32(%[st]), %%ymm14\n\t"
      "vmovdqa 15*32(%[st]), %%ymm15\n\t"
      B3_ROUND_OF(B3_SCHEDULE_0)
      B3_ROUND_OF(B3_SCHEDULE_1)
      B3_ROUND_OF(B3_SCHEDULE_2)
      B3_ROUND_OF(B3_SCHEDULE_3)
      B3_ROUND_OF(B3_SCHEDULE_4)
      B3_ROUND_OF(B3_SCHEDULE_5)
      B3_ROUND_OF(B3_SCHEDULE_6)
      "vpxor %%ymm8, %%ymm0, %%ymm0\n\t"
      "vpxor %%ymm9, %%ymm1, %%ymm1\n\t"
      "vpxor %%ymm10, %%ymm2, %%ymm2\n\t"
      "vpxor %%ymm11, %%ymm3, %%ymm3\n\t"
      "vpxor %%ymm12, %%ymm4, %%ymm4\n\t"
      "vpxor %%ymm13, %%ymm5, %%ymm5\n\t"
      "vpxor %%ymm14, %%ymm6, %%ymm6\n\t"
      "vpxor %%ymm15, %%ymm7, %%ymm7\n\t"
      "vmovdqa %%ymm0, 0*32(%[st])\n\t"
      "vmovdqa %%ymm1, 1*32(%[st])\n\t"
      "vmovdqa %%ymm2, 2*32(%[st])\n\t"
      "vmovdqa %%ymm3, 3*32(%[st])\n\t"
      "vmovdqa %%ymm4, 4*32(%[st])\n\t"
      "vmovdqa %%ymm5, 5*32(%[st])\n\t"
      "vmovdqa %%ymm6, 6*32(%[st])\n\t"
      "vmovdqa %%ymm7, 7*32(%[st])\n\t"
      : [park] "=m"(park), "+m"(*reinterpret_cast<__m256i(*)[16]>(st))
      : [st] "r"(st), [msg] "r"(msg), "m"(*reinterpret_cast<const __m256i(*)[16]>(msg)), [rot16] "m"(kRot16),
        [rot8] "m"(kRot8)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15");
}

#undef B3_SCHEDULE_6
#undef B3_SCHEDULE_5
#undef B3_SCHEDULE_4
#undef B3_SCHEDULE_3
#undef B3_SCHEDULE_2
#undef B3_SCHEDULE_1
#undef B3_SCHEDULE_0
#undef B3_ROUND_OF
#undef B3_ROUND
#undef B3_HALF
#undef B3_ROT
#undef B3_ADD_PARKED
#undef B3_UNPARK
#undef B3_PARK
#undef B3_SHUF
#undef B3_XOR
#undef B3_ADD
#undef B3_ADDM
#undef B3_OP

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

AVX2_INLINE __m128i loadu128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Message words of block `offset` of eight inputs, word i of input j in lane j of m[i]. Each
// register is loaded as two halves (inputs 0-3 below, 4-7 above), so the transposition needs only
// shuffles within the 128-bit halves.
AVX2_INLINE void load_message(const uint8_t* const* in, size_t offset, __m256i m[16]) {
  #pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    __m256i r[4];
    #pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
      r[j] = _mm256_inserti128_si256(_mm256_castsi128_si256(loadu128(in[j] + offset + 16 * q)),
                                     loadu128(in[j + 4] + offset + 16 * q), 1);
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    m[4 * q] = _mm256_unpacklo_epi64(t0, t2);
    m[4 * q + 1] = _mm256_unpackhi_epi64(t0, t2);
    m[4 * q + 2] = _mm256_unpacklo_epi64(t1, t3);
    m[4 * q + 3] = _mm256_unpackhi_epi64(t1, t3);
  }
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) _mm_prefetch(reinterpret_cast<const char*>(in[j] + offset + 256), _MM_HINT_T0);
}

AVX2_FN void hash8(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
                   bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  // The chaining values stay in st[0..7] from one block to the next.
  alignas(32) __m256i st[16];
  alignas(32) __m256i park;
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) st[i] = set1(key[i]);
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
    alignas(32) __m256i m[16];
    load_message(in, b * kBlockLen, m);
    st[8] = set1(kIV[0]);
    st[9] = set1(kIV[1]);
    st[10] = set1(kIV[2]);
    st[11] = set1(kIV[3]);
    st[12] = ctr_lo;
    st[13] = ctr_hi;
    st[14] = set1(kBlockLen);
    st[15] = set1(block_flags);
    compress8(st, m, park);
    block_flags = flags;
  }
  transpose8(st);
  #pragma GCC unroll 16
  for (int j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), st[j]);
  // Chaining values under a secret key are as secret as the output.
  if (flags & (kKeyedHash | kDeriveKeyMaterial)) {
    base::secure_wipe(st, sizeof st);
    base::secure_wipe(&park, sizeof park);
  }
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
