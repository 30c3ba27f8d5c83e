// The seam between the window's logic and SDL: the events the event loop reads, the window
// changes it makes and the drawing primitives it uses. The program's SDL window implements it;
// tests drive the loop, the controls, the toolbar and the panel through a recording stand-in.
#pragma once

#include <korvane/mirror/text.hpp>
#include <korvane/mirror/video.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace korvane::mirror {

namespace window_event {
struct Quit {};
struct Exposed {};
struct Resized {};
struct MouseLeft {};
struct FocusLost {};
struct Key {
  std::optional<uint16_t> scancode;  // none for a key SDL does not know
  bool pressed = true;
};
struct Text {
  std::string text;
};
struct Motion {
  double x = 0, y = 0;
};
// button: 1 left, 2 middle, 3 right, others as SDL numbers them
struct ButtonDown {
  int button = 1;
  double x = 0, y = 0;
};
struct ButtonUp {
  int button = 1;
  double x = 0, y = 0;
};
struct Wheel {
  double horizontal = 0, vertical = 0;  // precise (fractional) wheel steps
};
struct Dropped {
  std::string path;
};
struct Wake {};
struct Other {};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::Quit, window_event::Exposed, window_event::Resized, window_event::MouseLeft,
                 window_event::FocusLost, window_event::Key, window_event::Text, window_event::Motion,
                 window_event::ButtonDown, window_event::ButtonUp, window_event::Wheel, window_event::Dropped,
                 window_event::Wake, window_event::Other>;

struct FRect {
  double x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const FRect&, const FRect&) = default;
};

class Window {
 public:
  virtual ~Window() = default;

  // --- Events ---
  // The next event, waiting at most timeout_ms; none when the wait ends without one.
  virtual std::optional<WindowEvent> wait_event(int timeout_ms) = 0;
  // The next queued event, without waiting.
  virtual std::optional<WindowEvent> poll_event() = 0;
  // The keyboard's modifier state now, as input record modifier bits.
  virtual uint8_t modifiers() = 0;

  // --- Window ---
  virtual std::pair<uint32_t, uint32_t> size() = 0;
  virtual void set_size(uint32_t w, uint32_t h) = 0;
  virtual void set_title(const std::string& title) = 0;
  // False when refused.
  virtual bool set_fullscreen(bool on) = 0;
  virtual void set_on_top(bool on) = 0;
  // The clipboard's text; empty when it cannot be read.
  virtual std::string clipboard_text() = 0;

  // --- Drawing ---
  virtual void clear(Rgba colour) = 0;
  virtual void fill_rect(FRect rect, Rgba colour) = 0;
  virtual void draw_line(int x0, int y0, int x1, int y1, Rgba colour) = 0;
  // The one picture texture (streaming I420): created at a size, destroyed; false on failure.
  virtual bool create_picture_texture(uint32_t w, uint32_t h) = 0;
  virtual void destroy_picture_texture() = 0;
  // Uploads the three planes with their strides; false on failure.
  virtual bool upload_picture(const Picture& picture) = 0;
  virtual void copy_picture(FRect dst) = 0;
  // A text image as a blended texture, drawn and released at once.
  virtual void draw_image(const TextImage& image, FRect dst) = 0;
  virtual void present() = 0;
};

}  // namespace korvane::mirror
