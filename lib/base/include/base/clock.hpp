// Injectable clocks: wall time in milliseconds since the Unix epoch, and a monotonic clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual int64_t now_ms() const = 0;
  // Monotonic time; only differences are meaningful.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The real clocks.
Clock& system_clock();

// A clock that moves only when told to; safe to read and advance from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'700'000'000'000) : wall_ms_(start_ms) {}
  int64_t now_ms() const override { return wall_ms_.load(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_.load()));
  }
  void advance(std::chrono::milliseconds d) {
    wall_ms_ += d.count();
    mono_ms_ += d.count();
  }
  void set_wall_ms(int64_t ms) { wall_ms_ = ms; }

 private:
  std::atomic<int64_t> wall_ms_;
  std::atomic<int64_t> mono_ms_{0};
};

}  // namespace base
