// The controls: the user's mouse, wheel, keyboard and clipboard turned into input records for the
// phone and into the window's own actions. Positions are window pixels; the picture area is the
// window left of the toolbar column, where the phone's picture is letterboxed.
#pragma once

#include <korvane/input/wire.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::mirror {

// --- What the controls and the toolbar ask the event loop to do ---
struct SendInput {
  input_wire::InputRecord record;
  friend bool operator==(const SendInput&, const SendInput&) = default;
};
struct PasteClipboard {
  friend bool operator==(const PasteClipboard&, const PasteClipboard&) = default;
};
struct TakeScreenshot {
  friend bool operator==(const TakeScreenshot&, const TakeScreenshot&) = default;
};
struct ToggleFullscreen {
  friend bool operator==(const ToggleFullscreen&, const ToggleFullscreen&) = default;
};
struct ToggleOnTop {
  friend bool operator==(const ToggleOnTop&, const ToggleOnTop&) = default;
};
struct ToggleHelp {
  friend bool operator==(const ToggleHelp&, const ToggleHelp&) = default;
};
using WindowAction = std::variant<SendInput, PasteClipboard, TakeScreenshot, ToggleFullscreen, ToggleOnTop, ToggleHelp>;
using Actions = std::vector<WindowAction>;

// --- What the event loop hands to the controls ---
enum class MouseButton : uint8_t { left, middle, right };
struct ButtonDown {
  MouseButton button = MouseButton::left;
  double x = 0, y = 0;
};
struct ButtonUp {
  MouseButton button = MouseButton::left;
  double x = 0, y = 0;
};
struct Motion {
  double x = 0, y = 0;
};
struct Wheel {
  double horizontal = 0, vertical = 0;  // wheel steps
};
struct KeyInput {
  uint16_t scancode = 0;  // a USB HID keyboard usage
  uint8_t modifiers = 0;  // input_wire::modifier bits
  bool pressed = true;
};
struct TextInput {
  std::string text;
};
struct FocusLost {};
struct Tick {};
using ControlInput = std::variant<ButtonDown, ButtonUp, Motion, Wheel, KeyInput, TextInput, FocusLost, Tick>;

// The largest paste, after line endings are made line feeds.
inline constexpr size_t kMaxPasteBytes = 8192;

// The text without the characters a text record may not hold, cut into pieces of at most 256
// bytes without splitting a character. Invalid UTF-8 is dropped with the refused characters.
std::vector<std::string> split_paste_text(std::string_view text);

// Where a window position falls on the phone's picture, in 0..65535 on each axis (clamped to the
// picture's edges), and whether it lies on the picture (edges included). None without a picture
// size or area.
struct PicturePoint {
  uint16_t x = 0, y = 0;
  bool on_picture = false;
};
std::optional<PicturePoint> picture_point(double area_w, double area_h, uint16_t pic_w, uint16_t pic_h, double x,
                                          double y);

class Controls {
 public:
  Controls(uint32_t area_w, uint32_t area_h, uint16_t pic_w, uint16_t pic_h, bool control, bool locked);

  // One input with the current time (milliseconds of the session): at most one action from the
  // input and one from the pointer timing (moves at most every 8 ms, holds every 100 ms).
  Actions handle(const ControlInput& input, uint64_t now);
  // Ctrl with the wheel: a pinch record.
  Actions pinch(double vertical, uint64_t now);
  // A new decoded picture size; a reset when a press or keys were held.
  Actions set_picture_size(uint16_t w, uint16_t h);
  // The phone's control and lock flags; a reset when a press or keys were held and control stays.
  Actions set_flags(bool control, bool locked);
  // Pasted text as text records, or none when it is too long.
  std::optional<Actions> paste(std::string_view text);

  void set_area(uint32_t w, uint32_t h) {
    area_w_ = w;
    area_h_ = h;
  }
  bool pointer_down() const { return pointer_down_; }
  bool active() const { return control_ && !locked_; }

 private:
  std::optional<PicturePoint> point(double x, double y) const;
  void timing(uint64_t now, Actions& out);
  void key(const KeyInput& k, Actions& out);
  void text(std::string_view text, Actions& out);
  void clear_press();

  uint32_t area_w_, area_h_;
  uint16_t pic_w_, pic_h_;
  bool control_, locked_;
  double last_x_ = 0, last_y_ = 0;
  uint64_t last_pointer_ms_ = 0, last_move_ms_ = 0;
  std::set<uint16_t> held_;
  std::optional<PicturePoint> pending_move_;
  bool pointer_down_ = false;
  bool suppress_text_ = false;  // the next text came with a Ctrl, Alt or Meta key press
};

}  // namespace korvane::mirror
