// Test stand-ins for the mirror hosts: a capture host that pushes synthetic access units at 60
// a second (support level 1: it can show its screen) and a viewer host whose windows count the
// frames handed to them.
#pragma once

#include <korvane/mirror_service/engine.hpp>

#include <async/time.hpp>
#include <async/watch.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <mutex>
#include <vector>

namespace korvane::mirror_service::testing {

using base::Bytes;

// Synthetic access units the receiver's Annex B check takes: a key frame carries the delimiter,
// both parameter sets and an IDR slice; the others a delimiter and a non-IDR slice.
inline Bytes access_unit(bool key, uint32_t n) {
  Bytes b = {0, 0, 0, 1, 0x09, 0xf0};
  if (key) {
    for (uint8_t x : {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f}) b.push_back(x);
    for (uint8_t x : {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80}) b.push_back(x);
  }
  for (uint8_t x : {0, 0, 1}) b.push_back(x);
  b.push_back(key ? 0x65 : 0x41);
  for (int i = 0; i < 200; ++i) b.push_back(uint8_t(1 + (n + i) % 250));
  return b;
}

class Window final : public hosts::MirrorWindowHandle {
 public:
  explicit Window(bool ready) : state(async::watch::channel(ready)) {}
  async::watch::Receiver<bool> watch_state() override { return state.second; }
  uint8_t send_frame(bool, uint64_t, base::Bytes) override {
    frames.fetch_add(1);
    return 0;
  }
  void send_state(uint32_t) override {}
  void send_notice() override { notices.fetch_add(1); }
  std::optional<async::mpsc::Receiver<base::Bytes>> take_pending() override { return std::nullopt; }
  void end_window(uint8_t reason) override { ended.store(int(reason)); }
  std::pair<async::watch::Sender<bool>, async::watch::Receiver<bool>> state;
  std::atomic<int> frames{0}, notices{0}, ended{-1};
};

// Pushes a key frame and then 29 others, 60 a second, until stopped; asked for a key frame it
// sends one next.
class Capture final : public CaptureHandle {
 public:
  void stop() override { stopped.store(true); }
  std::atomic<bool> stopped{false};
};

inline asio::awaitable<void> run_capture(CaptureStart start, std::shared_ptr<Capture> capture) {
  const auto begin = async::Clock::now();
  for (uint32_t n = 0; !capture->stopped.load() && !start.control->stopped.load(); ++n) {
    const bool key = n % 30 == 0 || start.control->key_frame_wanted.exchange(false);
    CapturedFrame frame{access_unit(key, n), uint64_t(n) * 16667, key};
    auto sent = co_await start.frames.send(std::move(frame));
    if (!sent) co_return;
    co_await async::sleep_until(begin + std::chrono::microseconds((n + 1) * 16667));
  }
}

class Host final : public hosts::MirrorHost {
 public:
  Host(asio::any_io_executor ex, uint8_t support) : ex_(std::move(ex)), support_(support) {}
  std::string debug_text() const override { return "test mirror host"; }
  uint8_t support_level() const override { return support_; }
  uint8_t availability() const override { return available.load() ? 0 : 1; }
  std::optional<hosts::Opaque> open_extra(uint64_t value, hosts::Opaque object) override {
    if (value != kStartCapture || !object) return std::nullopt;
    auto start = std::static_pointer_cast<CaptureStart>(object);
    std::lock_guard lock(mu);
    params = start->params;
    auto c = std::make_shared<Capture>();
    captures.push_back(c);
    asio::co_spawn(ex_, run_capture(*start, c), asio::detached);
    return hosts::Opaque(std::static_pointer_cast<CaptureHandle>(c));
  }
  hosts::HostResult<std::shared_ptr<hosts::MirrorWindowHandle>> open_window(hosts::MirrorWindowOpen request) override {
    std::lock_guard lock(mu);
    opened.push_back(request);
    auto w = std::make_shared<Window>(window_ready);
    windows.push_back(w);
    return std::shared_ptr<hosts::MirrorWindowHandle>(w);
  }
  std::shared_ptr<Window> window(size_t i) {
    std::lock_guard lock(mu);
    return i < windows.size() ? windows[i] : nullptr;
  }

  asio::any_io_executor ex_;
  uint8_t support_;
  std::atomic<bool> available{true};
  bool window_ready = true;
  std::mutex mu;
  EncodingParameters params;
  std::vector<hosts::MirrorWindowOpen> opened;
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<std::shared_ptr<Capture>> captures;
};


}  // namespace korvane::mirror_service::testing
