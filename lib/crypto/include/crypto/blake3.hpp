// BLAKE3: hash, keyed hash, key derivation and extendable output, with SIMD where the
// processor has it (chosen at run time) and a portable fallback.
#pragma once

#include <base/bytes.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

class Blake3 {
 public:
  static constexpr size_t kOutLen = 32;
  static constexpr size_t kKeyLen = 32;

  Blake3();                                          // hash mode
  static Blake3 keyed(std::span<const uint8_t, 32> key);  // keyed-hash mode
  static Blake3 derive_key(std::string_view context);     // derive-key mode

  void update(base::ByteView data);
  // Writes out.size() bytes of output (any length) starting at offset seek. Does not change the
  // state, so update() may continue afterwards.
  void finalize(std::span<uint8_t> out, uint64_t seek = 0) const;
  std::array<uint8_t, 32> finalize() const;

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  // Wipes the key and the buffered input.
  ~Blake3();

 private:
  Blake3(const uint32_t key[8], uint8_t flags);
  size_t chunk_len() const { return size_t{blocks_compressed_} * 64 + block_len_; }
  void chunk_update(const uint8_t* p, size_t n);
  void merge_stack(uint64_t chunks);
  void push_cv(const uint32_t cv[8], unsigned level);

  // The key words (the IV in hash mode) and the mode's flags.
  std::array<uint32_t, 8> key_;
  uint8_t flags_;
  // The chunk in progress: its index, the chaining value so far, and its last, not yet
  // compressed, block.
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  uint8_t stack_len_ = 0;
  uint64_t chunk_counter_ = 0;
  std::array<uint32_t, 8> chunk_cv_;
  alignas(16) std::array<uint8_t, 64> block_{};
  // Chaining values of complete subtrees, leftmost first: one per 1-bit of the number of chunks
  // so far, plus at most one merge put off until more input arrives (54 + 1 for 2^64 bytes).
  std::array<std::array<uint32_t, 8>, 55> stack_;
};

std::array<uint8_t, 32> blake3(base::ByteView data);

// Which implementation the run-time check picked: "avx512", "avx2", "sse41" or "portable".
std::string_view blake3_backend();

}  // namespace crypto
