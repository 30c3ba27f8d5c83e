/*
 * Sizes the window and draws its frames. draw_mirror_frame() paints from back to front:
 * background, picture, message, transfer panel, toolbar, then presents the result. The caller
 * keeps the TextureCache between frames so that the picture texture is rebuilt only when the
 * picture size changes, and gets back the panel buttons' rectangles as they were drawn in this
 * frame. Without a font only the picture and the toolbar's icons appear.
 */
#include <korvane/mirror/draw.hpp>

#include <algorithm>
#include <cmath>

namespace korvane::mirror {

// The keyboard and mouse shortcuts named here are carried out by Controls, so a change there needs
// a matching change in these lines.
const std::vector<std::string> kHelpLines = {
    "Click: tap \u00B7 Drag: swipe \u00B7 Hold: long press",
    "Right click: Back \u00B7 Middle click: Home",
    "Wheel: scroll \u00B7 Ctrl+wheel: pinch",
    "Alt+B Back \u00B7 Alt+H Home \u00B7 Alt+S Recent apps",
    "Alt+N Notifications \u00B7 Alt+Shift+N Quick settings",
    "Alt+Up / Alt+Down Volume \u00B7 Alt+M Mute",
    "Alt+P Lock \u00B7 Alt+O Power menu",
    "Ctrl+V Paste this computer's clipboard",
    "Ctrl+Shift+S Screenshot \u00B7 drop files to send them",
    "The buttons on the right: the phone's own buttons",
    "F11 Full screen \u00B7 Alt+T Keep on top",
    "F1 Show or hide this",
    "Close the window to stop",
};

// Takes 80% of the available height and derives the width from the picture's ratio, or starts from
// 90% of the width when that would be too wide. On 1920x1080, a 1080x2400 picture gives 388x864
// and a 2400x1080 picture gives 1728x777. Zeros are raised to 1 to avoid dividing by zero, and
// neither side falls below 64.
std::pair<uint32_t, uint32_t> initial_window_size(uint64_t pw, uint64_t ph, uint64_t aw, uint64_t ah) {
  pw = std::max<uint64_t>(pw, 1);
  ph = std::max<uint64_t>(ph, 1);
  aw = std::max<uint64_t>(aw, 1);
  ah = std::max<uint64_t>(ah, 1);
  uint64_t hmax = ah * 8 / 10, wmax = aw * 9 / 10;
  uint64_t h = hmax, w = pw * h / ph;
  if (w > wmax) {
    w = wmax;
    h = wmax * ph / pw;
  }
  return {static_cast<uint32_t>(std::max<uint64_t>(w, 64)), static_cast<uint32_t>(std::max<uint64_t>(h, 64))};
}

// Keeps the window's height and adapts the width, with the toolbar added on top. At height 800 a
// 1080x2400 picture needs 360, so the window becomes 408 wide.
void fit_window_to_picture(Window& window, bool fullscreen, uint16_t pic_w, uint16_t pic_h) {
  if (fullscreen) return;
  auto [w, h] = window.size();
  (void)w;
  uint64_t d = pic_h < 2 ? 1 : pic_h;
  uint64_t width = std::max<uint64_t>(uint64_t{h} * pic_w / d, 64) + kToolbarWidth;
  // The limit keeps the width within a signed 32-bit integer.
  window.set_size(static_cast<uint32_t>(std::min<uint64_t>(width, 0x7FFFFFFF)), h);
}

// The largest centred rectangle with the picture's ratio: a 500x800 picture in a 1000x800 area
// gives x 250, y 0, 500x800. picture_point() uses the same scale and centring, and the two must
// agree or clicks would miss what is drawn under them.
FRect letterbox_rect(double aw, double ah, double pw, double ph) {
  if (aw == 0 || ah == 0 || pw == 0 || ph == 0) return {};
  double s = std::min(aw / pw, ah / ph);
  double w = pw * s, h = ph * s;
  return {(aw - w) / 2, (ah - h) / 2, w, h};
}

std::string window_title(const MirrorWindowState& state) {
  std::string title = state.phone_name + " - KorVane";
  // Lack of control hides the locked state: the title shows one suffix at most.
  if (!state.control) {
    title += " - View only";
  } else if (state.locked) {
    title += " - Locked";
  }
  return title;
}

// A window of 600 leaves 552. At 49 or less the result is 1, so the unsigned subtraction cannot
// wrap and later code gets no zero width.
uint32_t picture_area_width(uint32_t window_w) { return window_w > kToolbarWidth + 1 ? window_w - kToolbarWidth : 1; }

namespace {

void draw_label(Window& window, const UiFont& font, const std::vector<std::string>& lines, double top, uint32_t area_w) {
  TextImage img = render_text(font, lines, colour::text_box, lines.size() == 1 ? 20 : 18);
  // Leaves 8 pixels free on each side: a 200-pixel image in an area of 100 is drawn 84 wide at x =
  // 8. Only the width shrinks; the height stays. Subtracting as double keeps an area below 16 from
  // wrapping.
  double drawn_w = std::max(1.0, std::min<double>(img.width, std::max<double>(double(area_w) - 16, 0)));
  window.draw_image(img, {(area_w - drawn_w) / 2, top, drawn_w, double(img.height)});
}

void draw_picture(Window& window, const Picture& p, TextureCache& cache, uint32_t area_w, uint32_t area_h) {
  if (!cache.exists || cache.width != p.width || cache.height != p.height) {
    if (cache.exists) window.destroy_picture_texture();
    cache = {};
    // I420 halves both dimensions for chroma, so odd sizes get no texture. After a refusal or a
    // failure the cache stays empty, and the next frame with a picture tries again.
    if (p.width % 2 == 0 && p.height % 2 == 0 && p.width > 0 && window.create_picture_texture(p.width, p.height)) {
      cache = {true, p.width, p.height};
    }
  }
  if (!cache.exists) return;
  uint64_t h = cache.height;
  // The upload reads the planes by stride and height, so planes of any other length are not passed
  // on.
  if (p.y.size() != uint64_t{p.luma_stride} * h || p.u.size() != uint64_t{p.chroma_stride} * (h / 2) ||
      p.v.size() != uint64_t{p.chroma_stride} * (h / 2)) {
    return;
  }
  if (!window.upload_picture(p)) return;
  FRect r = letterbox_rect(area_w, area_h, p.width, p.height);
  window.copy_picture({std::floor(r.x), std::floor(r.y), std::floor(std::max(r.w, 1.0)), std::floor(std::max(r.h, 1.0))});
}

// Draws the current transfer from the bottom up: the button row 16 pixels above the lower edge,
// the text 6 pixels above the row. With a height of 800, buttons 30 high and text 20 high, the row
// starts at 754 and the text at 728. Adds nothing to out when no transfer is current.
void draw_panel(Window& window, const MirrorWindowState& state, const UiFont& font, uint32_t area_w, uint32_t area_h,
                std::vector<PanelButtonRect>& out) {
  auto current = state.received.current(state.now_ms);
  if (!current) return;
  PanelContent content = panel_content(state.received.entries()[current->index], state.phone_name, current->waiting);
  TextImage text = render_text(font, content.lines, colour::text_box, 16);
  double tw = text.width, th = text.height;
  double max_w = std::max<double>(double(area_w) - 16, 1);
  if (tw > max_w) {
    // Uses the old tw, so it must run before tw is replaced. Text of 400x40 limited to 200 becomes
    // 200x20.
    th = std::max(1.0, th * max_w / tw);
    tw = max_w;
  }
  std::vector<TextImage> buttons;
  double total = 0, bh = 0;
  for (uint8_t code : content.buttons) {
    std::vector<std::string> label{std::string(panel_button_label(code))};
    buttons.push_back(render_text(font, label, code == panel_button::dismiss ? colour::dismiss_button : colour::panel_button, 16));
    total += buttons.back().width + 8;
    bh = std::max<double>(bh, buttons.back().height);
  }
  double row_top = double(area_h) - bh - 16;
  double text_top = row_top - th - 6;
  window.draw_image(text, {(area_w - tw) / 2, text_top, tw, th});
  double x = std::max(0.0, (area_w - total) / 2);
  for (size_t i = 0; i < buttons.size(); ++i) {
    const TextImage& b = buttons[i];
    window.draw_image(b, {x, row_top, double(b.width), double(b.height)});
    // Stores the code with the rectangle just drawn, so a click can be matched to its button.
    // Fractions are cut off.
    out.push_back({int(x), int(row_top), int(b.width), int(b.height), content.buttons[i]});
    x += b.width + 8;
  }
}

void draw_toolbar(Window& window, const MirrorWindowState& state, const UiFont* font, uint32_t win_w, uint32_t win_h,
                  uint32_t area_w) {
  window.fill_rect({double(area_w), 0, double(kToolbarWidth), double(win_h)}, colour::toolbar);
  for (const auto& b : toolbar_layout(win_w, win_h)) {
    bool enabled = toolbar_button_enabled(b.index, state.control, state.locked);
    bool hovered = state.hovered == b.index;
    if (hovered) {
      window.fill_rect({std::floor(b.x), std::floor(b.y), std::floor(b.size), std::floor(b.size)},
                       enabled ? colour::hover_enabled : colour::hover_disabled);
    }
    // Leaves a margin of 18% on each side. For a button of size 40 the margin is 7.2 and the icon
    // 25.6, so u = 0.5 falls 20 pixels from the button's left edge.
    double m = 0.18 * b.size, n = b.size - 2 * m;
    Rgba ink = enabled ? colour::icon_enabled : colour::icon_disabled;
    for (const auto& seg : toolbar_icon(b.index)) {
      int x0 = int(std::lround(b.x + m + seg.from.u * n)), y0 = int(std::lround(b.y + m + seg.from.v * n));
      int x1 = int(std::lround(b.x + m + seg.to.u * n)), y1 = int(std::lround(b.y + m + seg.to.v * n));
      window.draw_line(x0, y0, x1, y1, ink);
      // Two copies, one pixel to the right and one pixel down, thicken the line.
      window.draw_line(x0 + 1, y0, x1 + 1, y1, ink);
      window.draw_line(x0, y0 + 1, x1, y1 + 1, ink);
    }
    if (hovered && font != nullptr) {
      std::vector<std::string> tip{std::string(toolbar_tooltip(b.index))};
      TextImage img = render_text(*font, tip, colour::text_box, 15);
      // The tooltip ends 6 pixels left of the toolbar, centred on its button, and is held inside
      // the window's left and top edges.
      double x = std::max(0.0, double(area_w) - 6 - img.width);
      double y = std::max(0.0, double(std::lround(b.y + b.size / 2 - img.height / 2.0)));
      window.draw_image(img, {x, y, double(img.width), double(img.height)});
    }
  }
}

}  // namespace

std::vector<PanelButtonRect> draw_mirror_frame(Window& window, const MirrorWindowState& state,
                                               const std::optional<Picture>& picture, TextureCache& cache,
                                               const UiFont* font) {
  std::vector<PanelButtonRect> panel;
  auto [win_w, win_h] = window.size();
  uint32_t area_w = picture_area_width(win_w);
  window.clear(colour::background);
  if (picture) draw_picture(window, *picture, cache, area_w, win_h);
  if (font != nullptr) {
    if (!picture) draw_label(window, *font, {std::string(kWaitingText)}, win_h / 2.0, area_w);
    // A notice shown at 5000 is visible up to 7999. The first test accepts a time later than now,
    // where the unsigned subtraction would wrap to a huge age.
    bool notice_fresh = state.notice && (state.notice->shown_ms > state.now_ms || state.now_ms - state.notice->shown_ms < 3000);
    // These messages share one place, so only one is drawn: help first, then the locked text, then
    // a fresh notice.
    if (state.help) {
      draw_label(window, *font, kHelpLines, win_h / 6.0, area_w);
    } else if (state.control && state.locked) {
      draw_label(window, *font, {std::string(kLockedText)}, 24, area_w);
    } else if (notice_fresh) {
      draw_label(window, *font, {state.notice->text}, 24, area_w);
    }
    draw_panel(window, state, *font, area_w, win_h, panel);
  }
  // Comes after the picture and panel so that a tooltip, which reaches into the picture area, lies
  // on top.
  draw_toolbar(window, state, font, win_w, win_h, area_w);
  window.present();
  return panel;
}

}  // namespace korvane::mirror
