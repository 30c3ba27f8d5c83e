#include <korvane/mirror/toolbar.hpp>

#include <algorithm>
#include <cmath>

namespace korvane::mirror {
namespace iw = input_wire;

std::array<ToolbarButton, kButtonCount> toolbar_layout(uint32_t window_w, uint32_t window_h) {
  double c = window_w <= kToolbarWidth ? 1.0 : std::min<double>(window_w - kToolbarWidth, 65535.0);
  double s = window_h > 65535 ? 40.0 : std::clamp((static_cast<double>(window_h) - 16 - 80) / 11, 18.0, 40.0);
  double g = s + 4;
  // Extra space above each button: the groups are 10 pixels apart.
  static constexpr double gap[kButtonCount] = {0, 0, 0, 0, 10, 20, 20, 30, 30, 30, 40};
  std::array<ToolbarButton, kButtonCount> out;
  for (uint8_t i = 0; i < kButtonCount; ++i) out[i] = {c + (48 - s) / 2, 8 + i * g + gap[i], s, i};
  return out;
}

uint8_t toolbar_hit_test(uint32_t window_w, uint32_t window_h, double x, double y) {
  for (const auto& b : toolbar_layout(window_w, window_h)) {
    if (b.x <= x && x < b.x + b.size && b.y <= y && y < b.y + b.size) return b.index;
  }
  return kNoButton;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

void polyline(std::vector<IconSegment>& out, std::initializer_list<IconPoint> points, bool closed) {
  std::vector<IconPoint> p(points);
  for (size_t i = 0; i + 1 < p.size(); ++i) out.push_back({p[i], p[i + 1]});
  if (closed && p.size() > 2) out.push_back({p.back(), p.front()});
}

// 24 segments joining (cx + r sin t, cy - r cos t) for t = start + k step, k = 0 to 24.
void arc(std::vector<IconSegment>& out, double cx, double cy, double r, double start_deg, double step_deg) {
  auto at = [&](int k) {
    double t = (start_deg + k * step_deg) * kPi / 180;
    return IconPoint{cx + r * std::sin(t), cy - r * std::cos(t)};
  };
  for (int k = 0; k < 24; ++k) out.push_back({at(k), at(k + 1)});
}

void rect(std::vector<IconSegment>& out, double x0, double y0, double x1, double y1) {
  polyline(out, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, true);
}

void speaker(std::vector<IconSegment>& out) {
  polyline(out, {{0.12, 0.40}, {0.26, 0.40}, {0.46, 0.22}, {0.46, 0.78}, {0.26, 0.60}, {0.12, 0.60}}, true);
}

}  // namespace

std::vector<IconSegment> toolbar_icon(uint8_t index) {
  std::vector<IconSegment> out;
  switch (index) {
    case 0:
      arc(out, 0.5, 0.55, 0.3, -60, 12.5);
      out.push_back({{0.50, 0.15}, {0.50, 0.50}});
      break;
    case 1:
      speaker(out);
      out.push_back({{0.62, 0.50}, {0.90, 0.50}});
      out.push_back({{0.76, 0.36}, {0.76, 0.64}});
      break;
    case 2:
      speaker(out);
      out.push_back({{0.62, 0.50}, {0.90, 0.50}});
      break;
    case 3:
      speaker(out);
      out.push_back({{0.64, 0.38}, {0.88, 0.62}});
      out.push_back({{0.64, 0.62}, {0.88, 0.38}});
      break;
    case 4:
      rect(out, 0.15, 0.32, 0.85, 0.78);
      polyline(out, {{0.36, 0.32}, {0.42, 0.22}, {0.58, 0.22}, {0.64, 0.32}}, false);
      arc(out, 0.5, 0.55, 0.14, 0, 15);
      break;
    case 5:
      out.push_back({{0.20, 0.25}, {0.80, 0.25}});
      out.push_back({{0.20, 0.40}, {0.80, 0.40}});
      polyline(out, {{0.35, 0.58}, {0.50, 0.75}, {0.65, 0.58}}, false);
      break;
    case 6:
      rect(out, 0.20, 0.20, 0.45, 0.45);
      rect(out, 0.55, 0.20, 0.80, 0.45);
      rect(out, 0.20, 0.55, 0.45, 0.80);
      rect(out, 0.55, 0.55, 0.80, 0.80);
      break;
    case 7: polyline(out, {{0.68, 0.25}, {0.30, 0.50}, {0.68, 0.75}}, true); break;
    case 8: arc(out, 0.5, 0.5, 0.25, 0, 15); break;
    case 9: rect(out, 0.27, 0.27, 0.73, 0.73); break;
    case 10:
      rect(out, 0.24, 0.46, 0.32, 0.54);
      rect(out, 0.46, 0.46, 0.54, 0.54);
      rect(out, 0.68, 0.46, 0.76, 0.54);
      break;
    default: break;
  }
  return out;
}

std::string_view toolbar_tooltip(uint8_t index) {
  static constexpr std::string_view tips[kButtonCount] = {
      "Lock (right-click: power menu)", "Volume up", "Volume down", "Mute",
      "Screenshot, saved on this computer", "Notifications", "Quick settings", "Back", "Home", "Recent apps",
      "Shortcuts"};
  return index < kButtonCount ? tips[index] : std::string_view();
}

bool toolbar_button_enabled(uint8_t index, bool control, bool locked) {
  return index == 4 || index == 10 || (control && !locked);
}

ToolbarPress toolbar_press(uint8_t index, bool right_button, bool control, bool locked) {
  if (index == 4) return Actions{TakeScreenshot{}};
  if (index == 10) return Actions{ToggleHelp{}};
  if (!control) return ToolbarRefusal::no_control;
  if (locked) return ToolbarRefusal::locked;
  static constexpr uint8_t buttons[kButtonCount] = {
      iw::phone_button::lock, iw::phone_button::volume_up, iw::phone_button::volume_down, iw::phone_button::mute, 0,
      iw::phone_button::notifications, iw::phone_button::quick_settings, iw::phone_button::back,
      iw::phone_button::home, iw::phone_button::recent_apps, 0};
  if (index >= kButtonCount) return Actions{};
  uint8_t button = index == 0 && right_button ? iw::phone_button::power_menu : buttons[index];
  return Actions{SendInput{iw::PhoneButton{button}}};
}

}  // namespace korvane::mirror
