// A window stand-in for tests: events come in scripted batches (one batch per pass of the loop),
// the clock advances by each wait, and every change and drawing call is recorded.
#pragma once

#include <korvane/mirror/session.hpp>
#include <korvane/mirror/window.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::mirror::testing {

// The script drives everything: wait_event takes one batch, returns its first event and parks the
// rest for poll_event. The fields are public so that a test can set inputs and read the records
// directly.
class FakeWindow : public Window {
 public:
  // A batch without events stands for a wait that timed out after advance_ms.
  struct Batch {
    uint64_t advance_ms = 0;  // the clock moves this much before the batch arrives
    std::vector<WindowEvent> events;
  };

  std::deque<Batch> batches;
  // The rest of the current batch. The next batch with events replaces it, so the loop has to
  // drain it with poll_event before waiting again.
  std::vector<WindowEvent> pending;
  // Milliseconds, moved by wait_event alone within this class. Real time has no influence on it.
  uint64_t now = 0;
  std::vector<int> waits;  // the timeout of every wait
  bool idle_quits = false;  // once the script is done, every wait ends the session
  int sleep_ms = 0;  // real time each wait takes, for sessions with live threads
  // Returned by modifiers() as it stands. A test sets it before the pass and clears it afterwards,
  // since key events don't change it.
  uint8_t mods = 0;
  // 548 is a 500 pixel picture beside the 48 pixel toolbar strip.
  uint32_t width = 548, height = 1000;
  std::vector<std::string> titles;
  std::vector<bool> fullscreen_calls;
  std::vector<bool> on_top_calls;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  std::string clipboard;
  int presents = 0, images = 0, uploads = 0, textures = 0;

  void script(uint64_t advance_ms, std::vector<WindowEvent> events) { batches.push_back({advance_ms, std::move(events)}); }

  std::optional<WindowEvent> wait_event(int timeout_ms) override {
    waits.push_back(timeout_ms);
    if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    if (batches.empty()) {
      // With the script used up, the wait runs its full timeout, so the clock still moves on and
      // timed work in the loop falls due.
      now += timeout_ms;
      if (idle_quits) return window_event::Quit{};
      return std::nullopt;
    }
    Batch b = std::move(batches.front());
    batches.pop_front();
    // The clock moves by the scripted amount and not by timeout_ms, so a test can arrive earlier
    // or later than the loop asked for.
    now += b.advance_ms;
    // Must come before the lines below, since front() and begin() + 1 need at least one event.
    if (b.events.empty()) return std::nullopt;
    pending.assign(b.events.begin() + 1, b.events.end());
    return b.events.front();
  }
  std::optional<WindowEvent> poll_event() override {
    if (pending.empty()) return std::nullopt;
    WindowEvent e = pending.front();
    pending.erase(pending.begin());
    return e;
  }
  uint8_t modifiers() override { return mods; }
  std::pair<uint32_t, uint32_t> size() override { return {width, height}; }
  // Takes effect at once, so the next size() call reports the new values.
  void set_size(uint32_t w, uint32_t h) override {
    sizes.emplace_back(w, h);
    width = w;
    height = h;
  }
  void set_title(const std::string& t) override {
    // Repeats of the current title are left out, so the list shows changes and back() is the title
    // on display.
    if (titles.empty() || titles.back() != t) titles.push_back(t);
  }
  // Reports success each time, so the loop takes the new mode as reached.
  bool set_fullscreen(bool on) override {
    fullscreen_calls.push_back(on);
    return true;
  }
  void set_on_top(bool on) override { on_top_calls.push_back(on); }
  std::string clipboard_text() override { return clipboard; }
  void clear(Rgba) override {}
  void fill_rect(FRect, Rgba) override {}
  void draw_line(int, int, int, int, Rgba) override {}
  // Counted apart from uploads, so a test can tell a new texture from new contents in an existing
  // one.
  bool create_picture_texture(uint32_t, uint32_t) override {
    ++textures;
    return true;
  }
  void destroy_picture_texture() override {}
  bool upload_picture(const Picture&) override {
    ++uploads;
    return true;
  }
  void copy_picture(FRect) override {}
  void draw_image(const TextImage&, FRect) override { ++images; }
  void present() override { ++presents; }
};

// A window system that hands out one FakeWindow (owned by the test) and counts wakes.
class FakeSystem : public WindowSystem {
 public:
  // Keeps a plain pointer. The FakeWindow must outlive this system and the handles it gives out.
  explicit FakeSystem(FakeWindow* window) : window_(window) {}
  // Empty means success. A test sets init_error to make start-up fail with that text.
  std::optional<std::string> init() override { return init_error; }
  std::optional<std::pair<uint32_t, uint32_t>> display_size() override { return std::pair<uint32_t, uint32_t>{1920, 1080}; }
  base::Result<std::unique_ptr<Window>, std::string> create_window(const std::string& title, uint32_t w,
                                                                  uint32_t h) override {
    opened_title = title;
    opened_size = {w, h};
    // Written directly and not through set_size, so the sizes list holds just the later resizes.
    window_->width = w;
    window_->height = h;
    return std::unique_ptr<Window>(new Forward(window_));
  }
  void wake() override { ++wakes; }
  void start_text_input() override {}
  void shutdown() override { ++shutdowns; }

  std::optional<std::string> init_error;
  std::string opened_title;
  std::pair<uint32_t, uint32_t> opened_size;
  // Atomic so that wake may be called from another thread while the test reads the count.
  std::atomic<int> wakes{0};
  int shutdowns = 0;

 private:
  // Forwards to the test's window so the session may release its handle.
  struct Forward : Window {
    explicit Forward(FakeWindow* w) : w(w) {}
    // Not owned. Destroying the handle leaves the window and its records for the test to examine.
    FakeWindow* w;
    std::optional<WindowEvent> wait_event(int t) override { return w->wait_event(t); }
    std::optional<WindowEvent> poll_event() override { return w->poll_event(); }
    uint8_t modifiers() override { return w->modifiers(); }
    std::pair<uint32_t, uint32_t> size() override { return w->size(); }
    void set_size(uint32_t a, uint32_t b) override { w->set_size(a, b); }
    void set_title(const std::string& t) override { w->set_title(t); }
    bool set_fullscreen(bool on) override { return w->set_fullscreen(on); }
    void set_on_top(bool on) override { w->set_on_top(on); }
    std::string clipboard_text() override { return w->clipboard_text(); }
    void clear(Rgba c) override { w->clear(c); }
    void fill_rect(FRect r, Rgba c) override { w->fill_rect(r, c); }
    void draw_line(int a, int b, int c, int d, Rgba e) override { w->draw_line(a, b, c, d, e); }
    bool create_picture_texture(uint32_t a, uint32_t b) override { return w->create_picture_texture(a, b); }
    void destroy_picture_texture() override { w->destroy_picture_texture(); }
    bool upload_picture(const Picture& p) override { return w->upload_picture(p); }
    void copy_picture(FRect r) override { w->copy_picture(r); }
    void draw_image(const TextImage& i, FRect r) override { w->draw_image(i, r); }
    void present() override { w->present(); }
  };
  FakeWindow* window_;
};

}  // namespace korvane::mirror::testing
