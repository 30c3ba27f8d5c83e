// What the phone's voice is to the virtual microphone in a test: a sine pushed into the jitter
// buffer at real-time pace.
#pragma once

#include <korvane/audio/jitter.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pulse_test {

// Pushes a sine into the buffer in 10 ms frames at real-time pace until stopped.
class Feeder {
 public:
  Feeder(std::shared_ptr<korvane::audio::SharedJitterBuffer> b, double hz, double amplitude) : buffer_(std::move(b)) {
    thread_ = std::thread([this, hz, amplitude] {
      uint64_t seq = 0;
      size_t n = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        std::vector<int16_t> frame(480);
        for (auto& s : frame) {
          s = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * static_cast<double>(n++) / 48000)));
        }
        {
          std::lock_guard lock(buffer_->lock);
          buffer_->buffer.push(++seq, frame);
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<korvane::audio::SharedJitterBuffer> buffer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pulse_test
