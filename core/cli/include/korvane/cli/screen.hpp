// The terminal screen model of a hosted session: libvterm fed with the tool's output (main and
// alternate screen, 2,000 rows of scrollback), a tracker for the input modes libvterm 0.1.4 does
// not report (cursor keys, keypad, bracketed paste, mouse), and the renderer of the bytes that
// redraw the screen on an empty terminal.
//
// Feeding is lazy: bytes are queued (cheap, on the output path) and parsed before anything reads
// the screen, or by a feeder in batches, so every rendering reflects all output queued before it.
// Not thread-safe by itself; the session guards it with its terminal lock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace korvane::cli {

// Input modes as the tool set them, tracked on the raw output.
class ModeTracker {
 public:
  void feed(std::string_view bytes);
  // The sequences that set these modes on a fresh terminal.
  std::string render() const;

  bool cursor_keys = false;      // DECCKM, CSI ? 1 h
  bool keypad = false;           // DECKPAM, ESC =
  bool bracketed_paste = false;  // CSI ? 2004 h
  int mouse = 0;                 // 0, 1000, 1002 or 1003
  bool mouse_sgr = false;        // CSI ? 1006 h

 private:
  void apply(bool set);
  enum class State { ground, escape, csi };
  State state_ = State::ground;
  std::string params_;
};

class ScreenModel {
 public:
  ScreenModel(uint16_t rows, uint16_t cols, size_t scrollback = 2000);
  ~ScreenModel();
  ScreenModel(const ScreenModel&) = delete;
  ScreenModel& operator=(const ScreenModel&) = delete;

  // Queues output bytes; parsed later.
  void queue(std::string_view bytes) { pending_.append(bytes); }
  std::string take_pending() { return std::move(pending_); }
  size_t pending() const { return pending_.size(); }
  // Parses queued bytes now.
  void flush();
  void feed(std::string_view bytes);
  void resize(uint16_t rows, uint16_t cols);

  // Screen contents with attributes, cursor position and visibility, then the input modes; at
  // most max_bytes long: without attributes when needed, then without top rows.
  std::string render(size_t max_bytes);
  // Plain text of row r (for tests).
  std::string row_text(int r);
  size_t scrollback_rows() const { return scrollback_.size(); }
  const ModeTracker& modes() const { return modes_; }

  // Called by the parser: a row scrolled off the top; the cursor was shown or hidden.
  void on_scrolled_off(std::string text);
  void on_cursor_visible(bool visible) { cursor_visible_ = visible; }

 private:
  std::string render_rows(int first_row, bool attributes);
  std::string render_cursor() const;

  VTerm* vt_;
  VTermScreen* screen_;
  uint16_t rows_, cols_;
  size_t scrollback_limit_;
  std::deque<std::string> scrollback_;
  std::string pending_;
  ModeTracker modes_;
  bool cursor_visible_ = true;
};

}  // namespace korvane::cli
