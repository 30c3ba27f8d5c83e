// Test stand-ins for the mirror hosts: a capture host that pushes synthetic access units at 60
// a second (support level 1: it can show its screen, and takes input through a consumer that
// drains the input state's action queue) and a viewer host whose windows count the frames handed
// to them and hand out a queue of input records.
#pragma once

#include <korvane/mirror_service/engine.hpp>

#include <async/time.hpp>
#include <async/watch.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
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
  uint8_t send_frame(bool key, uint64_t timestamp, base::Bytes) override {
    {
      std::lock_guard lock(mu);
      shown.push_back(Shown{key, timestamp, std::chrono::steady_clock::now()});
    }
    frames.fetch_add(1);
    return 0;
  }
  void send_state(uint32_t flags) override { input_flags.store(int64_t(flags)); }
  void send_notice() override { notices.fetch_add(1); }
  std::optional<async::mpsc::Receiver<base::Bytes>> take_pending() override {
    std::lock_guard lock(mu);
    return std::exchange(pending_rx, std::nullopt);
  }
  void end_window(uint8_t reason) override { ended.store(int(reason)); }
  // Queues one input record as the window program would.
  bool input(const input_wire::InputRecord& record) {
    auto bytes = input_wire::encode_record_bytes(record);
    return bytes && pending.first.try_send(std::move(*bytes)).has_value();
  }
  std::pair<async::watch::Sender<bool>, async::watch::Receiver<bool>> state;
  std::pair<async::mpsc::Sender<base::Bytes>, async::mpsc::Receiver<base::Bytes>> pending =
      async::mpsc::channel<base::Bytes>(64);
  std::mutex mu;
  std::optional<async::mpsc::Receiver<base::Bytes>> pending_rx = std::move(pending.second);
  std::atomic<int> frames{0}, notices{0}, ended{-1};
  std::atomic<int64_t> input_flags{-1};
  // Every frame handed to the window, in order (under mu).
  struct Shown {
    bool key = false;
    uint64_t timestamp = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Shown> shown;
  std::vector<Shown> shown_frames() {
    std::lock_guard lock(mu);
    return shown;
  }
};

// The platform's consumer of a session's input state: a thread that takes every queued action
// as soon as it is woken, until stopped (what is still queued then is taken too).
class InputConsumer final : public InputHandle {
 public:
  explicit InputConsumer(std::shared_ptr<input::InputShared> s) : state(std::move(s)), worker([this] { run(); }) {}
  ~InputConsumer() override {
    stop();
    worker.join();
  }
  void stop() override {
    {
      std::lock_guard lock(state->lock);
      stopping = true;
    }
    state->wakeup.notify_all();
  }
  std::vector<input::GestureAction> actions() {
    std::lock_guard lock(mu);
    return taken;
  }
  bool stopped() {
    std::lock_guard lock(state->lock);
    return stopping;
  }
  std::shared_ptr<input::InputShared> state;

 private:
  void run() {
    std::unique_lock lock(state->lock);
    for (;;) {
      state->wakeup.wait(lock, [&] { return stopping || !state->recogniser.queue.empty(); });
      {
        std::lock_guard out(mu);
        for (auto& a : state->recogniser.queue) taken.push_back(std::move(a));
      }
      state->recogniser.queue.clear();
      if (stopping) return;
    }
  }
  bool stopping = false;  // under state->lock
  std::mutex mu;
  std::vector<input::GestureAction> taken;
  std::thread worker;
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
  std::optional<hosts::Opaque> attach_extra(hosts::Opaque object) override {
    if (!takes_input || !object) return std::nullopt;
    auto consumer = std::make_shared<InputConsumer>(std::static_pointer_cast<input::InputShared>(object));
    std::lock_guard lock(mu);
    inputs.push_back(consumer);
    return hosts::Opaque(std::static_pointer_cast<InputHandle>(consumer));
  }
  std::shared_ptr<InputConsumer> input(size_t i) {
    std::lock_guard lock(mu);
    return i < inputs.size() ? inputs[i] : nullptr;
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
  bool takes_input = true;
  std::mutex mu;
  EncodingParameters params;
  std::vector<hosts::MirrorWindowOpen> opened;
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<std::shared_ptr<Capture>> captures;
  std::vector<std::shared_ptr<InputConsumer>> inputs;
};


}  // namespace korvane::mirror_service::testing
