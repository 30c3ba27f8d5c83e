#include <korvane/audio/jitter.hpp>

#include <algorithm>
#include <limits>

namespace korvane::audio {

namespace {

void add_saturating(uint64_t& counter, uint64_t n) {
  counter = counter > std::numeric_limits<uint64_t>::max() - n ? std::numeric_limits<uint64_t>::max() : counter + n;
}

int16_t channel(uint32_t cell, int c) { return static_cast<int16_t>(static_cast<uint16_t>(cell >> (16 * c))); }

uint32_t cell_of(int16_t c0, int16_t c1) {
  return static_cast<uint32_t>(static_cast<uint16_t>(c0)) | (static_cast<uint32_t>(static_cast<uint16_t>(c1)) << 16);
}

constexpr uint64_t kMinute = 48000ull * 60;

}  // namespace

void SampleRing::reserve(size_t n) {
  if (n <= cells_.size()) return;
  size_t capacity = cells_.empty() ? 1024 : cells_.size();
  while (capacity < n) capacity *= 2;
  std::vector<uint32_t> cells(capacity);
  for (size_t i = 0; i < size_; ++i) cells[i] = (*this)[i];
  cells_ = std::move(cells);
  mask_ = capacity - 1;
  head_ = 0;
}

void SampleRing::append(size_t n, uint32_t cell) {
  reserve(size_ + n);
  for (size_t i = 0; i < n; ++i) cells_[(head_ + size_ + i) & mask_] = cell;
  size_ += n;
}

JitterBuffer::JitterBuffer(JitterConfig c, bool stereo) : channels_(stereo ? 2 : 1) {
  minimum_ = static_cast<size_t>(c.minimum_ms) * 48;
  maximum_ = std::max(static_cast<size_t>(c.maximum_ms) * 48, minimum_);
  base_target_ = c.target_ms < c.minimum_ms ? minimum_ : std::min(static_cast<size_t>(c.target_ms) * 48, maximum_);
  target_ = base_target_;
  // Room for the most the buffer holds before it is trimmed: its maximum, a full gap of silence
  // and the frame that overfills it.
  frames_.reserve(maximum_ + 6 * kBlock);
}

uint32_t JitterBuffer::average(uint32_t a, uint32_t b, uint8_t channels) {
  auto avg = [&](int c) { return static_cast<int16_t>((channel(a, c) + channel(b, c)) / 2); };
  return cell_of(avg(0), channels == 2 ? avg(1) : 0);
}

void JitterBuffer::push(uint64_t sequence, std::span<const int16_t> samples) {
  if (last_ && sequence <= *last_) return;
  if (last_) {
    uint64_t gap = sequence - *last_ - 1;
    if (gap > 0) {
      add_saturating(counters_.lost, gap);
      frames_.append(static_cast<size_t>(std::min<uint64_t>(gap, 5)) * kBlock, 0u);
    }
  }
  last_ = sequence;
  const size_t frames = samples.size() / channels_;
  for (size_t i = 0; i < frames; ++i) {
    frames_.push_back(channels_ == 2 ? cell_of(samples[2 * i], samples[2 * i + 1]) : cell_of(samples[i], 0));
  }
  if (frames_.size() > maximum_) {
    size_t drop = frames_.size() - target_;
    frames_.drop_front(drop);
    add_saturating(counters_.overflow_dropped, drop);
  }
}

void JitterBuffer::read(std::span<int16_t> out) {
  const size_t requested = out.size() / channels_;
  if (!primed_) {
    if (frames_.size() < target_) {
      std::fill(out.begin(), out.end(), 0);
      return;
    }
    primed_ = true;
    fade_ = kFade;
  }
  drift_ += requested;
  if (drift_ >= kBlock) {
    if (frames_.size() < 2) {
      drift_ %= kBlock;
    } else {
      while (drift_ >= kBlock) {
        drift_ -= kBlock;
        if (frames_.size() < 2) continue;
        if (frames_.size() > target_ + kBlock) {
          uint32_t first = frames_.pop_front();
          frames_.front() = average(first, frames_.front(), channels_);
          add_saturating(counters_.drift_dropped, 1);
        } else if (frames_.size() + kBlock < target_) {
          // The average goes in between the first two frames.
          uint32_t first = frames_.pop_front();
          frames_.push_front(average(first, frames_.front(), channels_));
          frames_.push_front(first);
          add_saturating(counters_.drift_inserted, 1);
        }
      }
    }
  }
  const size_t available = frames_.size();
  const size_t delivered = std::min(requested, available);
  for (size_t i = 0; i < delivered; ++i) {
    uint32_t gain = kFade;
    if (fade_ > 0) {
      gain = kFade - fade_;
      --fade_;
    }
    if (available < requested && delivered - i <= kFade) gain = gain * static_cast<uint32_t>(delivered - i) / kFade;
    uint32_t cell = frames_.pop_front();
    for (int c = 0; c < channels_; ++c) {
      int32_t s = channel(cell, c);
      out[i * channels_ + c] = gain == kFade ? static_cast<int16_t>(s) : static_cast<int16_t>(s * static_cast<int32_t>(gain) / 96);
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(delivered * channels_), out.end(), 0);
  if (available < requested) {
    primed_ = false;
    add_saturating(counters_.underruns, 1);
    target_ = std::min(target_ + kBlock, maximum_);
    played_ = 0;
  } else {
    played_ += requested;
    if (played_ >= kMinute && target_ > base_target_) {
      target_ = std::max({target_ > kBlock ? target_ - kBlock : 0, base_target_, minimum_});
      played_ = 0;
    }
  }
}

}  // namespace korvane::audio
