// BLAKE3 hasher: the chunk in progress, the stack of subtree chaining values, root output, and
// the portable compression. Runs of whole chunks are hashed as aligned subtrees by the fastest
// hash_many the processor supports, so SIMD sees many chunks (and then many parents) at once.
#include <crypto/blake3.hpp>

#include "blake3_impl.hpp"

#include <base/random.hpp>

#include <algorithm>
#include <atomic>

namespace crypto {

using namespace blake3_detail;

namespace {

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#define BLAKE3_G(a, b, c, d, x, y) \
  do {                             \
    a = a + b + (x);               \
    d = rotr(d ^ a, 16);           \
    c = c + d;                     \
    b = rotr(b ^ c, 12);           \
    a = a + b + (y);               \
    d = rotr(d ^ a, 8);            \
    c = c + d;                     \
    b = rotr(b ^ c, 7);            \
  } while (0)

// The seven rounds on one state, written out with the message read through the schedule so
// that every index is a constant and the state stays in registers.
template <int R>
inline void round_fn(uint32_t& v0, uint32_t& v1, uint32_t& v2, uint32_t& v3, uint32_t& v4, uint32_t& v5,
                     uint32_t& v6, uint32_t& v7, uint32_t& v8, uint32_t& v9, uint32_t& v10, uint32_t& v11,
                     uint32_t& v12, uint32_t& v13, uint32_t& v14, uint32_t& v15, const uint32_t* m) {
  constexpr const uint8_t* s = kSchedule.s[R];
  BLAKE3_G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
  BLAKE3_G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
  BLAKE3_G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
  BLAKE3_G(v3, v7, v11, v15, m[s[6]], m[s[7]]);
  BLAKE3_G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
  BLAKE3_G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
  BLAKE3_G(v2, v7, v8, v13, m[s[12]], m[s[13]]);
  BLAKE3_G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
}

inline void permute(uint32_t v[16], const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                    uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  words_from_bytes(block, m, 16);
  uint32_t v0 = cv[0], v1 = cv[1], v2 = cv[2], v3 = cv[3], v4 = cv[4], v5 = cv[5], v6 = cv[6], v7 = cv[7];
  uint32_t v8 = kIV[0], v9 = kIV[1], v10 = kIV[2], v11 = kIV[3];
  uint32_t v12 = static_cast<uint32_t>(counter), v13 = static_cast<uint32_t>(counter >> 32), v14 = block_len,
           v15 = flags;
  round_fn<0>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  round_fn<1>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  round_fn<2>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  round_fn<3>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  round_fn<4>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  round_fn<5>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  round_fn<6>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m);
  v[0] = v0, v[1] = v1, v[2] = v2, v[3] = v3, v[4] = v4, v[5] = v5, v[6] = v6, v[7] = v7;
  v[8] = v8, v[9] = v9, v[10] = v10, v[11] = v11, v[12] = v12, v[13] = v13, v[14] = v14, v[15] = v15;
}

#undef BLAKE3_G

// The last compression of a node, kept so that it can be repeated as a root (with any output
// counter) or truncated to a chaining value.
struct Output {
  uint32_t cv[8];
  alignas(16) uint8_t block[kBlockLen];
  uint8_t block_len;
  uint8_t flags;
  uint64_t counter;

  void chaining_value(uint32_t out[8]) const {
    std::copy(cv, cv + 8, out);
    compress_in_place(out, block, block_len, counter, flags);
  }

  void root_bytes(uint64_t seek, std::span<uint8_t> out) const {
    uint64_t block_counter = seek / 64;
    size_t offset = static_cast<size_t>(seek % 64);
    size_t done = 0;
    uint8_t buf[64];
    while (done < out.size()) {
      compress_xof(cv, block, block_len, block_counter, flags | kRoot, buf);
      const size_t take = std::min(out.size() - done, 64 - offset);
      std::memcpy(out.data() + done, buf + offset, take);
      done += take;
      offset = 0;
      ++block_counter;
    }
    base::secure_wipe(buf, sizeof buf);
  }
};

Output parent_output(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint8_t flags) {
  Output o;
  std::copy(key, key + 8, o.cv);
  bytes_from_words(left, o.block, 8);
  bytes_from_words(right, o.block + 32, 8);
  o.block_len = kBlockLen;
  o.flags = flags | kParent;
  o.counter = 0;
  return o;
}

// ---- backend choice ----

enum class Backend : int { portable, sse41, avx2, avx512 };

bool has_sse41() { return __builtin_cpu_supports("sse4.1"); }
bool has_avx2() { return has_sse41() && __builtin_cpu_supports("avx2"); }
bool has_avx512() { return has_avx2() && __builtin_cpu_supports("avx512f"); }

Backend detect_backend() {
  __builtin_cpu_init();
  if (has_avx512()) return Backend::avx512;
  if (has_avx2()) return Backend::avx2;
  if (has_sse41()) return Backend::sse41;
  return Backend::portable;
}

const Backend kDetected = detect_backend();
std::atomic<Backend> g_backend{kDetected};

HashManyFn hash_many_fn() {
  switch (g_backend.load(std::memory_order_relaxed)) {
    case Backend::avx512: return hash_many_avx512;
    case Backend::avx2: return hash_many_avx2;
    case Backend::sse41: return hash_many_sse41;
    case Backend::portable: break;
  }
  return hash_many_portable;
}

// Subtrees hashed in one go: up to this many chunks, a power of two.
constexpr size_t kMaxSubtreeChunks = 128;

// The aligned subtree of `chunks` whole chunks (a power of two, at least 2) starting at chunk
// index `counter`: writes the chaining values of its two halves, leaving the top node to the
// caller, since that node may turn out to be the root.
void hash_subtree(const uint8_t* input, size_t chunks, uint64_t counter, const uint32_t key[8], uint8_t flags,
                  uint32_t left[8], uint32_t right[8]) {
  const HashManyFn hash_many = hash_many_fn();
  const uint8_t* inputs[kMaxSubtreeChunks];
  alignas(64) uint8_t buf_a[kMaxSubtreeChunks * 32];
  alignas(64) uint8_t buf_b[kMaxSubtreeChunks / 2 * 32];
  for (size_t i = 0; i < chunks; ++i) inputs[i] = input + i * kChunkLen;
  hash_many(inputs, chunks, kChunkLen / kBlockLen, key, counter, true, flags, kChunkStart, kChunkEnd, buf_a);
  uint8_t* cur = buf_a;
  uint8_t* next = buf_b;
  for (size_t n = chunks; n > 2; n /= 2) {
    for (size_t i = 0; i < n / 2; ++i) inputs[i] = cur + 64 * i;
    hash_many(inputs, n / 2, 1, key, 0, false, flags | kParent, 0, 0, next);
    std::swap(cur, next);
  }
  words_from_bytes(cur, left, 8);
  words_from_bytes(cur + 32, right, 8);
  // Chaining values under a secret key are as secret as the output.
  if (flags & (kKeyedHash | kDeriveKeyMaterial)) {
    base::secure_wipe(buf_a, sizeof buf_a);
    base::secure_wipe(buf_b, sizeof buf_b);
  }
}

}  // namespace

namespace blake3_detail {

void compress_in_place(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                       uint8_t flags) {
  uint32_t v[16];
  permute(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                  uint8_t flags, uint8_t out[64]) {
  uint32_t v[16];
  permute(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void hash_many_portable(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cv[8];
    std::copy(key, key + 8, cv);
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t f = flags;
      if (b == 0) f |= flags_start;
      if (b + 1 == blocks) f |= flags_end;
      compress_in_place(cv, inputs[i] + b * kBlockLen, kBlockLen, counter, f);
    }
    bytes_from_words(cv, out + 32 * i, 8);
    if (increment_counter) ++counter;
  }
}

bool force_backend(std::string_view name) {
  Backend want;
  if (name == "auto") {
    want = kDetected;
  } else if (name == "portable") {
    want = Backend::portable;
  } else if (name == "sse41") {
    if (!has_sse41()) return false;
    want = Backend::sse41;
  } else if (name == "avx2") {
    if (!has_avx2()) return false;
    want = Backend::avx2;
  } else if (name == "avx512") {
    if (!has_avx512()) return false;
    want = Backend::avx512;
  } else {
    return false;
  }
  g_backend.store(want);
  return true;
}

}  // namespace blake3_detail

std::string_view blake3_backend() {
  switch (g_backend.load()) {
    case Backend::avx512: return "avx512";
    case Backend::avx2: return "avx2";
    case Backend::sse41: return "sse41";
    case Backend::portable: break;
  }
  return "portable";
}

// ---- the hasher ----

Blake3::Blake3(const uint32_t key[8], uint8_t flags) : flags_(flags) {
  std::copy(key, key + 8, key_.begin());
  chunk_cv_ = key_;
}

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3 Blake3::keyed(std::span<const uint8_t, 32> key) {
  uint32_t k[8];
  words_from_bytes(key.data(), k, 8);
  Blake3 h(k, kKeyedHash);
  base::secure_wipe(k, sizeof k);
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.update(base::as_bytes(context));
  const auto context_key = ctx.finalize();
  uint32_t k[8];
  words_from_bytes(context_key.data(), k, 8);
  return Blake3(k, kDeriveKeyMaterial);
}

Blake3::~Blake3() {
  base::secure_wipe(key_.data(), sizeof key_);
  base::secure_wipe(chunk_cv_.data(), sizeof chunk_cv_);
  base::secure_wipe(block_.data(), sizeof block_);
  base::secure_wipe(stack_.data(), stack_len_ * sizeof stack_[0]);
}

void Blake3::chunk_update(const uint8_t* p, size_t n) {
  while (n > 0) {
    // A full buffered block is compressed only once more input shows it is not the last.
    if (block_len_ == kBlockLen) {
      compress_in_place(chunk_cv_.data(), block_.data(), kBlockLen, chunk_counter_,
                        flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
      ++blocks_compressed_;
      block_len_ = 0;
    }
    // Whole blocks straight from the input, keeping the last one buffered.
    while (block_len_ == 0 && n > kBlockLen) {
      compress_in_place(chunk_cv_.data(), p, kBlockLen, chunk_counter_,
                        flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
      ++blocks_compressed_;
      p += kBlockLen;
      n -= kBlockLen;
    }
    const size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ = static_cast<uint8_t>(block_len_ + take);
    p += take;
    n -= take;
  }
}

// Merges completed subtrees whose merge was put off: afterwards the stack holds one entry per
// 1-bit of `chunks`, the number of chunks so far. Merging is put off until more input shows
// that the merged node cannot be the root.
void Blake3::merge_stack(uint64_t chunks) {
  const auto want = static_cast<size_t>(__builtin_popcountll(chunks));
  while (stack_len_ > want) {
    const Output parent = parent_output(stack_[stack_len_ - 2].data(), stack_[stack_len_ - 1].data(), key_.data(),
                                        flags_);
    parent.chaining_value(stack_[stack_len_ - 2].data());
    --stack_len_;
  }
}

// Adds the chaining value of a complete subtree of 2^level chunks starting at the chunk counter.
void Blake3::push_cv(const uint32_t cv[8], unsigned level) {
  merge_stack(chunk_counter_);
  std::copy(cv, cv + 8, stack_[stack_len_++].begin());
  chunk_counter_ += uint64_t{1} << level;
}

void Blake3::update(base::ByteView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (n == 0) return;

  // Fill the chunk in progress; once it is full and more input follows, it is not the root.
  if (chunk_len() > 0) {
    const size_t take = std::min(kChunkLen - chunk_len(), n);
    chunk_update(p, take);
    p += take;
    n -= take;
    if (n == 0) return;
    Output o;
    std::copy(chunk_cv_.begin(), chunk_cv_.end(), o.cv);
    std::memcpy(o.block, block_.data(), kBlockLen);
    o.block_len = block_len_;
    o.counter = chunk_counter_;
    o.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
    uint32_t cv[8];
    o.chaining_value(cv);
    push_cv(cv, 0);
    chunk_cv_ = key_;
    blocks_compressed_ = 0;
    block_len_ = 0;
  }

  // Whole aligned subtrees, as large as alignment and the input allow. A subtree is pushed as its
  // two halves, so it may end the input; only a lone first chunk could be the root itself, and
  // that one goes through the chunk state.
  while (n >= kChunkLen && !(n == kChunkLen && chunk_counter_ == 0)) {
    size_t chunks = kMaxSubtreeChunks;
    while (chunks > 1 && ((chunk_counter_ & (chunks - 1)) != 0 || chunks * kChunkLen > n)) chunks /= 2;
    const auto level = static_cast<unsigned>(__builtin_ctzll(chunks));
    if (chunks == 1) {
      const uint8_t* in = p;
      uint8_t cv_bytes[32];
      hash_many_fn()(&in, 1, kChunkLen / kBlockLen, key_.data(), chunk_counter_, true, flags_, kChunkStart,
                     kChunkEnd, cv_bytes);
      uint32_t cv[8];
      words_from_bytes(cv_bytes, cv, 8);
      push_cv(cv, 0);
    } else {
      uint32_t left[8], right[8];
      hash_subtree(p, chunks, chunk_counter_, key_.data(), flags_, left, right);
      push_cv(left, level - 1);
      push_cv(right, level - 1);
    }
    p += chunks * kChunkLen;
    n -= chunks * kChunkLen;
  }

  if (n > 0) {
    // The chunk state now holds input after everything on the stack, so no stack entry is the
    // root any more.
    merge_stack(chunk_counter_);
    chunk_update(p, n);
  }
}

void Blake3::finalize(std::span<uint8_t> out, uint64_t seek) const {
  Output o;
  std::copy(chunk_cv_.begin(), chunk_cv_.end(), o.cv);
  std::memcpy(o.block, block_.data(), kBlockLen);
  std::memset(o.block + block_len_, 0, kBlockLen - block_len_);
  o.block_len = block_len_;
  o.counter = chunk_counter_;
  o.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  size_t i = stack_len_;
  if (chunk_len() == 0 && stack_len_ > 0) {
    // The input ended on a chunk boundary: the last two entries are the root's children, or of
    // a subtree on its right edge.
    o = parent_output(stack_[i - 2].data(), stack_[i - 1].data(), key_.data(), flags_);
    i -= 2;
  }
  while (i-- > 0) {
    uint32_t cv[8];
    o.chaining_value(cv);
    o = parent_output(stack_[i].data(), cv, key_.data(), flags_);
  }
  o.root_bytes(seek, out);
  base::secure_wipe(&o, sizeof o);
}

std::array<uint8_t, 32> Blake3::finalize() const {
  std::array<uint8_t, 32> out;
  finalize(out);
  return out;
}

std::array<uint8_t, 32> blake3(base::ByteView data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

}  // namespace crypto
