// The microphone hosts of the tests that run microphone sessions between cores: a phone's host
// that captures a 1 kHz sine and lends it, and a desktop's that plays what arrives into a feed the
// test reads. Include it from one unit per binary.
#pragma once

#include <korvane/core/hosts.hpp>

#include <korvane/audio/frame.hpp>
#include <korvane/audio/jitter.hpp>

#include <async/mpsc.hpp>
#include <async/time.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::kernel::testing {

inline constexpr double kAmplitude = 8000;

// Two sample values the sine never reaches, followed in a stamped chunk by the moment it was
// captured (steady clock microseconds, four 16-bit words, high first).
inline constexpr uint16_t kStampMarker[2] = {0x7a5a, 0x5aa5};
inline constexpr size_t kStampAt = 240;

inline uint64_t steady_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Chunk `i` of a 1 kHz sine, carrying `stamp` (the moment it was captured) when one is given.
inline base::Bytes sine_chunk(uint64_t i, std::optional<uint64_t> stamp) {
  base::Bytes out(audio::kMicrophonePayload);
  for (size_t k = 0; k < 480; ++k) {
    const auto v =
        static_cast<int16_t>(std::lround(kAmplitude * std::sin(2 * M_PI * 1000 * double(i * 480 + k) / 48'000)));
    out[2 * k] = uint8_t(uint16_t(v));
    out[2 * k + 1] = uint8_t(uint16_t(v) >> 8);
  }
  if (stamp) {
    const uint16_t words[6] = {kStampMarker[0], kStampMarker[1], uint16_t(*stamp >> 48), uint16_t(*stamp >> 32),
                               uint16_t(*stamp >> 16), uint16_t(*stamp)};
    for (size_t w = 0; w < 6; ++w) {
      out[2 * (kStampAt + w)] = uint8_t(words[w]);
      out[2 * (kStampAt + w) + 1] = uint8_t(words[w] >> 8);
    }
  }
  return out;
}

// 10 ms chunks of a 1 kHz sine until the capture's object is released or the channel goes; while
// `silent` holds the capture delivers nothing, as a microphone that hangs.
inline asio::awaitable<void> run_sine(async::mpsc::Sender<base::Bytes> tx, std::shared_ptr<std::atomic<bool>> closed,
                                      std::shared_ptr<std::atomic<bool>> silent) {
  const auto start = async::Clock::now();
  for (uint64_t i = 0; !*closed; ++i) {
    if (*silent) {
      co_await async::sleep_until(start + std::chrono::milliseconds(10 * (i + 1)));
      continue;
    }
    auto sent = co_await tx.send(sine_chunk(i, std::nullopt));
    if (!sent) co_return;
    const auto next = start + std::chrono::milliseconds(10 * (i + 1));
    co_await async::sleep_until(next);
  }
}

// The same sine from a thread of its own, as a sound server's capture runs beside the core: a
// chunk every 10 ms whatever the core does, stamped with the moment its sound was captured, and
// lost when the queue is full.
inline void capture_stamped(async::mpsc::Sender<base::Bytes> tx, std::shared_ptr<std::atomic<bool>> closed) {
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; !*closed; ++i) {
    const auto at = start + std::chrono::milliseconds(10 * i);
    const uint64_t stamp = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
    auto sent = tx.try_send(sine_chunk(i, stamp));
    if (!sent && sent.error() == async::ChannelError::Closed) return;
    std::this_thread::sleep_until(at + std::chrono::milliseconds(10));
  }
}

class FakeFeed final : public hosts::MicrophoneFeed {
 public:
  void close_feed() override { closed = true; }
  std::atomic<bool> closed{false};
};

// The phone's host captures (its first slot answers 1) and starts a sine on the core's context;
// the desktop's keeps the default and plays what arrives into a feed the test reads.
class FakeMicrophoneHost final : public hosts::MicrophoneHost {
 public:
  FakeMicrophoneHost(asio::any_io_executor ex, bool captures) : ex_(std::move(ex)), captures_(captures) {}
  ~FakeMicrophoneHost() override {
    for (auto& c : captures) *c = true;
    for (auto& t : threads) t.join();
  }
  std::string debug_text() const override { return "fake microphone"; }
  bool can_capture() const override { return captures_; }
  hosts::HostResult<hosts::Opaque> open_capture(async::mpsc::Sender<base::Bytes> sender) override {
    if (!captures_) return base::unexpected(hosts::HostError{1, "no microphone"});
    if (deny) return base::unexpected(hosts::HostError{2, "the user denied the microphone"});
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu);
    captures.push_back(closed);
    if (*stamped) {
      threads.emplace_back(capture_stamped, std::move(sender), closed);
    } else {
      asio::co_spawn(ex_, run_sine(std::move(sender), closed, silent), asio::detached);
    }
    return hosts::Opaque(new int(0), [closed](int* p) {
      *closed = true;
      delete p;
    });
  }
  uint8_t availability() const override { return 0; }
  hosts::HostResult<std::shared_ptr<hosts::MicrophoneFeed>> open_feed(std::shared_ptr<audio::SharedJitterBuffer> buffer,
                                                                      std::string name) override {
    std::lock_guard lock(mu);
    jitter = std::move(buffer);
    labels.push_back(std::move(name));
    auto f = std::make_shared<FakeFeed>();
    feeds.push_back(f);
    return std::shared_ptr<hosts::MicrophoneFeed>(f);
  }

  using Block = std::array<int16_t, audio::JitterBuffer::kBlock>;

  // Reads one 10 ms block out of the feed's buffer; false while no feed is open.
  bool read_block(Block& block) {
    std::shared_ptr<audio::SharedJitterBuffer> j;
    {
      std::lock_guard lock(mu);
      j = jitter;
    }
    if (!j) return false;
    std::lock_guard lock(j->lock);
    j->buffer.read(block);
    return true;
  }

  // Plays `blocks` 10 ms blocks out of the feed's buffer, keeping each block's RMS level.
  void play(size_t blocks, std::vector<double>& levels) {
    Block block{};
    for (size_t b = 0; b < blocks && read_block(block); ++b) {
      double sum = 0;
      for (int16_t s : block) sum += double(s) * double(s);
      levels.push_back(std::sqrt(sum / double(block.size())));
    }
  }

  // Reads one 10 ms block out of the feed's buffer and adds, for every capture stamp in it, the
  // milliseconds from its capture to now.
  void read_stamps(std::vector<double>& latencies) {
    Block block{};
    if (!read_block(block)) return;
    const uint64_t now = steady_us();
    for (size_t i = 0; i + 6 <= block.size(); ++i) {
      if (uint16_t(block[i]) != kStampMarker[0] || uint16_t(block[i + 1]) != kStampMarker[1]) continue;
      uint64_t at = 0;
      for (size_t w = 2; w < 6; ++w) at = (at << 16) | uint16_t(block[i + w]);
      if (at <= now) latencies.push_back(double(now - at) / 1000.0);
    }
  }

  // The sequence gaps the feed's buffer counted so far.
  uint64_t lost() {
    std::lock_guard lock(mu);
    if (!jitter) return 0;
    std::lock_guard buffer(jitter->lock);
    return jitter->buffer.counters().lost;
  }

  std::mutex mu;
  std::shared_ptr<std::atomic<bool>> silent = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stamped = std::make_shared<std::atomic<bool>>(false);  // captures on a thread
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<std::atomic<bool>>> captures;
  std::vector<std::shared_ptr<FakeFeed>> feeds;
  std::vector<std::string> labels;
  std::shared_ptr<audio::SharedJitterBuffer> jitter;

 private:
  asio::any_io_executor ex_;
  bool captures_;

 public:
  // Set: the user denies every capture (the host answers kind 2).
  std::atomic<bool> deny{false};
};

}  // namespace korvane::kernel::testing
