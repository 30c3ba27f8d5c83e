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

 private:
  struct Impl;
  // State kept inline: key words, chunk state, chaining-value stack.
  alignas(32) uint8_t storage_[1920];
};

std::array<uint8_t, 32> blake3(base::ByteView data);

// Which implementation the run-time check picked: "avx2", "sse41" or "portable".
std::string_view blake3_backend();

}  // namespace crypto
