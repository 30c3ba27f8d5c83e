// Placing the phone's picture in the window and drawing one complete frame: the letterboxed
// picture, the overlay texts, the received-files panel and the toolbar; the window title.
#pragma once

#include <korvane/mirror/incoming.hpp>
#include <korvane/mirror/text.hpp>
#include <korvane/mirror/toolbar.hpp>
#include <korvane/mirror/video.hpp>
#include <korvane/mirror/window.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::mirror {

struct Notice {
  std::string text;
  uint64_t shown_ms = 0;
};

// What the event loop keeps and the drawing reads.
struct MirrorWindowState {
  std::string phone_name;
  IncomingFiles received;
  std::optional<Notice> notice;
  uint64_t now_ms = 0;
  bool control = false;
  bool locked = false;
  bool help = false;
  bool fullscreen = false;
  bool on_top = false;
  uint8_t hovered = kNoButton;
};

struct TextureCache {
  bool exists = false;
  uint32_t width = 0, height = 0;
};

struct PanelButtonRect {
  int x = 0, y = 0, w = 0, h = 0;
  uint8_t code = 0;
  friend bool operator==(const PanelButtonRect&, const PanelButtonRect&) = default;
};

namespace colour {
inline constexpr Rgba background{0, 0, 0, 255};
inline constexpr Rgba text_box{20, 20, 24, 215};
inline constexpr Rgba dismiss_button{70, 72, 82, 240};
inline constexpr Rgba panel_button{38, 98, 208, 245};
inline constexpr Rgba toolbar{32, 33, 38, 255};
inline constexpr Rgba icon_enabled{232, 234, 240, 255};
inline constexpr Rgba icon_disabled{100, 102, 110, 255};
inline constexpr Rgba hover_enabled{62, 64, 74, 255};
inline constexpr Rgba hover_disabled{44, 45, 52, 255};
}  // namespace colour

inline constexpr std::string_view kWaitingText = "Waiting for the phone's screen\u2026";
inline constexpr std::string_view kLockedText = "Phone locked \u2014 unlock it on the phone";
extern const std::vector<std::string> kHelpLines;

// The picture part of the first window size (the window opens 48 pixels wider).
std::pair<uint32_t, uint32_t> initial_window_size(uint64_t pic_w, uint64_t pic_h, uint64_t avail_w, uint64_t avail_h);
// Keeps the window's height and gives its picture area the picture's aspect; nothing in full
// screen.
void fit_window_to_picture(Window& window, bool fullscreen, uint16_t pic_w, uint16_t pic_h);
FRect letterbox_rect(double area_w, double area_h, double pic_w, double pic_h);
std::string window_title(const MirrorWindowState& state);
// The picture area's width for a window width: W - 48, at least 1.
uint32_t picture_area_width(uint32_t window_w);

// Draws and presents one frame; returns the panel buttons in drawing order.
std::vector<PanelButtonRect> draw_mirror_frame(Window& window, const MirrorWindowState& state,
                                               const std::optional<Picture>& picture, TextureCache& cache,
                                               const UiFont* font);

}  // namespace korvane::mirror
