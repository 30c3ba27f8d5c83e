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
using korvane::mls_testing::Pair;
using korvane::mls_testing::uuid;
using korvane::mls_testing::wall_ms;
}  // namespace bench
