// Randomness, secrets and constant-time comparison.
#pragma once

#include <base/bytes.hpp>
#include <base/result.hpp>
#include <base/text.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

enum class RandomError { unavailable };
std::string_view error_text(RandomError e);  // "secure random generation failed"

// A source of random bytes. The system's source reads getrandom(2) (retrying on EINTR and
// short reads) and falls back to /dev/urandom; tests inject fixed sources.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<void, RandomError> fill(std::span<uint8_t> out) = 0;
};

// The operating system's source (a process-wide instance).
RandomSource& system_random();

Result<void, RandomError> random_fill(std::span<uint8_t> out);
Result<Bytes, RandomError> random_bytes(size_t n);
// A random version-4 UUID.
Result<Uuid, RandomError> uuid_v4(RandomSource& source = system_random());

// Overwrites memory in a way the compiler does not remove.
void secure_wipe(void* p, size_t n);

// Constant-time equality of two byte strings (lengths are not secret).
bool constant_time_equal(ByteView a, ByteView b);

// A byte buffer for secrets: its whole capacity is wiped when it is released, resized or moved
// from. Copying is explicit (clone()).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n);
  explicit SecretBytes(ByteView data);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  SecretBytes clone() const { return SecretBytes(view()); }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_, size_}; }
  std::span<uint8_t> span() { return {data_, size_}; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  // Resizes; the old storage is wiped before it is freed.
  void resize(size_t n);
  void clear();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace base
