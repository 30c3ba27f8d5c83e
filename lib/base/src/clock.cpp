// The real wall and monotonic clocks.
#include <base/clock.hpp>

namespace base {

namespace {

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: threads still running while the process exits keep reading it.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

}  // namespace base
