// Randomness from the kernel, secret buffers, constant-time comparison.
#include "random_internal.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace base {

std::string_view error_text(RandomError e) {
  switch (e) {
    case RandomError::unavailable: return "secure random generation failed";
  }
  return "secure random generation failed";
}

namespace detail {

namespace {

ssize_t sys_getrandom(void* buf, size_t len, unsigned flags) { return ::getrandom(buf, len, flags); }

// Fills out from the start or fails. End of file before out is full is an error too, as a short
// result would leave bytes that are not random.
Result<void, RandomError> read_device(std::span<uint8_t> out, const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(RandomError::unavailable);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return unexpected(RandomError::unavailable);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

Result<void, RandomError> fill_all(std::span<uint8_t> out, const RandomSyscalls& sys) {
  size_t done = 0;
  while (done < out.size()) {
    // Requests of up to 256 bytes are never cut short by the kernel; larger ones may be, and a
    // signal may interrupt any of them.
    ssize_t n = sys.getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // The device fills the whole span again from its start, so the count reached so far need not
    // be passed on.
    if (n < 0 && errno == ENOSYS) return read_device(out, sys.fallback_path);
    // Zero counts as failure along with the other errors: done would not move, and the loop would
    // spin.
    if (n <= 0) return unexpected(RandomError::unavailable);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

RandomSyscalls default_random_syscalls() { return {&sys_getrandom, "/dev/urandom"}; }

Result<void, RandomError> os_random_fill(std::span<uint8_t> out, const RandomSyscalls& sys) {
  auto r = fill_all(out, sys);
  // A partial fill is not left behind for a caller that ignores the error.
  if (!r) secure_wipe(out.data(), out.size());
  return r;
}

}  // namespace detail

namespace {

class OsRandom final : public RandomSource {
 public:
  Result<void, RandomError> fill(std::span<uint8_t> out) override {
    return detail::os_random_fill(out, detail::default_random_syscalls());
  }
};

}  // namespace

RandomSource& system_random() {
  static OsRandom source;
  return source;
}

Result<void, RandomError> random_fill(std::span<uint8_t> out) { return system_random().fill(out); }

Result<Bytes, RandomError> random_bytes(size_t n) {
  Bytes out(n);
  BASE_TRY(random_fill(out));
  return out;
}

Result<Uuid, RandomError> uuid_v4(RandomSource& source) {
  Uuid id{};
  BASE_TRY(source.fill(id));
  // The high four bits become 0100 and the low four stay random: 0xff turns into 0x4f. In byte 8
  // only the top two bits are fixed, so 0xff there turns into 0xbf. uuid_is_v4 tests these same
  // bits.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

void secure_wipe(void* p, size_t n) {
  // explicit_bzero is not optimised away, while a plain memset on memory about to be freed may be.
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

bool constant_time_equal(ByteView a, ByteView b) {
  // Only the contents are compared in constant time; a difference in length returns at once.
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered with OR, so a bit once set stays set, and diff ends at zero only
    // when every pair of bytes matched.
    diff |= a[i] ^ b[i];
    // Keeps the compiler from turning the loop into an early-exit comparison.
    __asm__ __volatile__("" : "+r"(diff));
  }
  return diff == 0;
}

// ---------------------------------------------------------------------------------------------
// SecretBytes

namespace {

uint8_t* secret_alloc(size_t n) {
  // Zero bytes means no allocation, so data_ is null exactly when capacity_ is zero. The copies
  // below test for an empty size first, since memcpy must not be given null.
  if (n == 0) return nullptr;
  auto* p = static_cast<uint8_t*>(::operator new(n));
  std::memset(p, 0, n);
  return p;
}

// Takes the capacity, not the size, so the whole allocation is wiped before it goes back to the
// heap.
void secret_free(uint8_t* p, size_t capacity) {
  if (p == nullptr) return;
  secure_wipe(p, capacity);
  ::operator delete(p);
}

}  // namespace

SecretBytes::SecretBytes(size_t n) : data_(secret_alloc(n)), size_(n), capacity_(n) {}

SecretBytes::SecretBytes(ByteView data) : SecretBytes(data.size()) {
  if (!data.empty()) std::memcpy(data_, data.data(), data.size());
}

SecretBytes::SecretBytes(SecretBytes&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
  // The source is emptied so that the buffer has one owner; otherwise both destructors would free
  // it.
  o.data_ = nullptr;
  o.size_ = 0;
  o.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this test a self-move would free the buffer and then empty the object.
  if (this != &o) {
    secret_free(data_, capacity_);
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.capacity_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { secret_free(data_, capacity_); }

void SecretBytes::resize(size_t n) {
  if (n <= capacity_) {
    // Shrinking wipes the bytes given up; growing again within the capacity shows zeros, never
    // the secret that was there before.
    if (n < size_) secure_wipe(data_ + n, size_ - n);
    // Bytes between size_ and capacity_ are zero at all times: secret_alloc clears them and
    // shrinking wipes them. Going from 32 to 8 wipes 24 bytes and keeps the allocation.
    size_ = n;
    return;
  }
  // Allocated before anything is changed, so if operator new throws, the object still holds its
  // old contents. The part beyond the old size is already zero.
  uint8_t* fresh = secret_alloc(n);
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  secret_free(data_, capacity_);
  data_ = fresh;
  size_ = n;
  capacity_ = n;
}

void SecretBytes::clear() {
  secret_free(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace base
