// The operating-system random source with its system calls injectable, so that tests can
// exercise interrupted calls, short reads and the fallback device.
#pragma once

#include <base/random.hpp>

#include <sys/types.h>

namespace base::detail {

struct RandomSyscalls {
  // getrandom(2): bytes written, or -1 with errno set.
  ssize_t (*getrandom)(void* buf, size_t len, unsigned flags);
  // The device read when getrandom(2) is missing from the kernel (ENOSYS).
  const char* fallback_path;
};

RandomSyscalls default_random_syscalls();

// Fills out entirely: getrandom(2) retried on EINTR and continued after short reads; on ENOSYS
// the fallback device, read the same way. Any other failure is RandomError::unavailable.
Result<void, RandomError> os_random_fill(std::span<uint8_t> out, const RandomSyscalls& sys);

}  // namespace base::detail
