// The jitter buffer of a live audio stream: received frames go in by sequence number, a player
// takes fixed blocks out at the sound device's pace. Gaps and underruns become silence with short
// fades, an overfull buffer is trimmed, and single sample frames are dropped or doubled to follow
// the drift between the two clocks. Sizes count sample frames (one sample per channel) at
// 48000 Hz: 48 per millisecond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace korvane::audio {

struct JitterConfig {
  uint32_t target_ms = 0;
  uint32_t minimum_ms = 0;
  uint32_t maximum_ms = 0;
};

// The microphone receiver's buffer: mono, 40 ms target, 20 to 200 ms.
inline constexpr JitterConfig kMicrophoneJitter{40, 20, 200};
// The speaker receiver's buffer: stereo, 60 ms target, 30 to 200 ms.
inline constexpr JitterConfig kSpeakerJitter{60, 30, 200};

struct JitterCounters {
  uint64_t underruns = 0;
  uint64_t overflow_dropped = 0;
  uint64_t lost = 0;
  uint64_t drift_inserted = 0;
  uint64_t drift_dropped = 0;
};

// The sample frames a buffer holds, oldest first, in a ring that only grows: once it has room for
// the most the buffer holds, pushing and playing allocate nothing.
class SampleRing {
 public:
  size_t size() const { return size_; }
  uint32_t& operator[](size_t i) { return cells_[(head_ + i) & mask_]; }
  uint32_t& front() { return (*this)[0]; }
  void reserve(size_t n);
  void push_back(uint32_t cell) {
    reserve(size_ + 1);
    cells_[(head_ + size_) & mask_] = cell;
    ++size_;
  }
  void append(size_t n, uint32_t cell);
  void push_front(uint32_t cell) {
    reserve(size_ + 1);
    head_ = (head_ - 1) & mask_;
    cells_[head_] = cell;
    ++size_;
  }
  void drop_front(size_t n) {
    n = n < size_ ? n : size_;
    head_ = (head_ + n) & mask_;
    size_ -= n;
  }
  uint32_t pop_front() {
    uint32_t cell = front();
    drop_front(1);
    return cell;
  }

 private:
  std::vector<uint32_t> cells_;  // a power of two long
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

class JitterBuffer {
 public:
  static constexpr size_t kBlock = 480;  // 10 ms
  static constexpr uint32_t kFade = 96;  // 2 ms

  JitterBuffer(JitterConfig config, bool stereo);

  // One opened frame's interleaved samples; a frame not newer than the last is dropped.
  void push(uint64_t sequence, std::span<const int16_t> samples);
  // Fills all of `out` with interleaved samples; what has not arrived reads as silence.
  void read(std::span<int16_t> out);

  size_t length() const { return frames_.size(); }
  uint32_t depth_ms() const { return static_cast<uint32_t>(frames_.size() / 48); }
  size_t target() const { return target_; }
  bool primed() const { return primed_; }
  uint8_t channels() const { return channels_; }
  const JitterCounters& counters() const { return counters_; }

 private:
  static uint32_t average(uint32_t a, uint32_t b, uint8_t channels);
  std::optional<uint64_t> last_;
  SampleRing frames_;  // channel 0 in the low 16 bits, channel 1 in the high
  uint8_t channels_;
  size_t base_target_ = 0;
  size_t target_ = 0;
  size_t minimum_ = 0;
  size_t maximum_ = 0;
  uint32_t fade_ = 0;
  size_t drift_ = 0;
  uint64_t played_ = 0;
  bool primed_ = false;
  JitterCounters counters_;
};

// The buffer of one live session, shared by its receiving task and its player behind one lock.
struct SharedJitterBuffer {
  SharedJitterBuffer(JitterConfig config, bool stereo) : buffer(config, stereo) {}
  std::mutex lock;
  JitterBuffer buffer;
};

}  // namespace korvane::audio
