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

inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

inline void round_fn(uint32_t* v, const uint32_t* m, int r) {
  const uint8_t* s = kSchedule.s[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

inline void permute(uint32_t v[16], const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                    uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  words_from_bytes(block, m, 16);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kIV[i];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (int r = 0; r < 7; ++r) round_fn(v, m, r);
}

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

enum class Backend : int { portable, sse41, avx2 };

Backend detect_backend() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1")) return Backend::avx2;
  if (__builtin_cpu_supports("sse4.1")) return Backend::sse41;
  return Backend::portable;
}

const Backend kDetected = detect_backend();
std::atomic<Backend> g_backend{kDetected};

HashManyFn hash_many_fn() {
  switch (g_backend.load(std::memory_order_relaxed)) {
    case Backend::avx2: return hash_many_avx2;
    case Backend::sse41: return hash_many_sse41;
    case Backend::portable: break;
  }
  return hash_many_portable;
}

// Subtrees hashed in one go: up to this many chunks, a power of two.
constexpr size_t kMaxSubtreeChunks = 64;

// Chaining value of the aligned subtree of `chunks` whole chunks (a power of two) starting at
// chunk index `counter`, which is not the root of the tree.
void hash_subtree(const uint8_t* input, size_t chunks, uint64_t counter, const uint32_t key[8], uint8_t flags,
                  uint32_t cv_out[8]) {
  const HashManyFn hash_many = hash_many_fn();
  const uint8_t* inputs[kMaxSubtreeChunks];
  alignas(32) uint8_t buf_a[kMaxSubtreeChunks * 32];
  alignas(32) uint8_t buf_b[kMaxSubtreeChunks / 2 * 32];
  for (size_t i = 0; i < chunks; ++i) inputs[i] = input + i * kChunkLen;
  hash_many(inputs, chunks, kChunkLen / kBlockLen, key, counter, true, flags, kChunkStart, kChunkEnd, buf_a);
  uint8_t* cur = buf_a;
  uint8_t* next = buf_b;
  for (size_t n = chunks; n > 1; n /= 2) {
    for (size_t i = 0; i < n / 2; ++i) inputs[i] = cur + 64 * i;
    hash_many(inputs, n / 2, 1, key, 0, false, flags | kParent, 0, 0, next);
    std::swap(cur, next);
  }
  words_from_bytes(cur, cv_out, 8);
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
    if (!__builtin_cpu_supports("sse4.1")) return false;
    want = Backend::sse41;
  } else if (name == "avx2") {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("sse4.1")) return false;
    want = Backend::avx2;
  } else {
    return false;
  }
  g_backend.store(want);
  return true;
}

}  // namespace blake3_detail

std::string_view blake3_backend() {
  switch (g_backend.load()) {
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

// Adds the chaining value of a completed subtree of 2^level chunks that ends where the chunk
// counter now stands. Each trailing 0-bit of the chunk count above `level` completes one larger
// subtree whose left half is on top of the stack.
void Blake3::push_cv(const uint32_t cv[8], unsigned level) {
  uint32_t merged[8];
  std::copy(cv, cv + 8, merged);
  uint64_t total = chunk_counter_ >> level;
  while ((total & 1) == 0) {
    const Output parent = parent_output(stack_[--stack_len_].data(), merged, key_.data(), flags_);
    parent.chaining_value(merged);
    total >>= 1;
  }
  std::copy(merged, merged + 8, stack_[stack_len_++].begin());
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
    ++chunk_counter_;
    push_cv(cv, 0);
    chunk_cv_ = key_;
    blocks_compressed_ = 0;
    block_len_ = 0;
  }

  // Whole aligned subtrees, as large as alignment allows, always leaving at least one byte for
  // the chunk state so that none of them can be the root.
  while (n > kChunkLen) {
    size_t chunks = kMaxSubtreeChunks;
    unsigned level = 6;
    static_assert(kMaxSubtreeChunks == 1u << 6);
    while (chunks > 1 && ((chunk_counter_ & (chunks - 1)) != 0 || chunks * kChunkLen >= n)) {
      chunks /= 2;
      --level;
    }
    uint32_t cv[8];
    hash_subtree(p, chunks, chunk_counter_, key_.data(), flags_, cv);
    chunk_counter_ += chunks;
    push_cv(cv, level);
    p += chunks * kChunkLen;
    n -= chunks * kChunkLen;
  }

  chunk_update(p, n);
}

void Blake3::finalize(std::span<uint8_t> out, uint64_t seek) const {
  Output o;
  std::copy(chunk_cv_.begin(), chunk_cv_.end(), o.cv);
  std::memcpy(o.block, block_.data(), kBlockLen);
  std::memset(o.block + block_len_, 0, kBlockLen - block_len_);
  o.block_len = block_len_;
  o.counter = chunk_counter_;
  o.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  for (size_t i = stack_len_; i-- > 0;) {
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
