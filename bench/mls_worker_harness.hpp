// The MLS worker's test harness (two devices with their own encrypted stores) for benchmarks,
// which run without the test framework: a failed set-up step aborts the run.
#pragma once

#include <cstdlib>
#define HARNESS_CHECK(x)    \
  do {                      \
    if (!(x)) std::abort(); \
  } while (0)
#include "../core/mls/tests/harness.hpp"

namespace bench {

// Runs the coroutine on the io context that also runs both workers.
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> aw) {
  auto handle = ::async::spawn(io, std::move(aw));
  for (;;) {
    if (auto r = handle.try_join()) {
      if constexpr (!std::is_void_v<T>) return std::move(**r);
      else return;
    }
    io.run_one();
  }
}

using korvane::mls_testing::Pair;
using korvane::mls_testing::uuid;
using korvane::mls_testing::wall_ms;
}  // namespace bench
