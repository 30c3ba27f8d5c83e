// The toolbar: a 48-pixel column on the right of the window with eleven buttons (the phone's own
// buttons, a screenshot and the help), their layout, hit test, icons, tooltips and presses.
#pragma once

#include <korvane/mirror/controls.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::mirror {

inline constexpr uint32_t kToolbarWidth = 48;
inline constexpr uint8_t kButtonCount = 11;
inline constexpr uint8_t kNoButton = 11;

struct ToolbarButton {
  double x = 0, y = 0, size = 0;
  uint8_t index = 0;
};

struct IconPoint {
  double u, v;
};
struct IconSegment {
  IconPoint from, to;
};

std::array<ToolbarButton, kButtonCount> toolbar_layout(uint32_t window_w, uint32_t window_h);
// The button under the point, or kNoButton. Right and bottom edges are outside.
uint8_t toolbar_hit_test(uint32_t window_w, uint32_t window_h, double x, double y);
std::vector<IconSegment> toolbar_icon(uint8_t index);
std::string_view toolbar_tooltip(uint8_t index);
// Buttons 4 and 10 work always; the others with control of an unlocked phone.
bool toolbar_button_enabled(uint8_t index, bool control, bool locked);

enum class ToolbarRefusal : uint8_t { no_control, locked };
using ToolbarPress = std::variant<Actions, ToolbarRefusal>;
ToolbarPress toolbar_press(uint8_t index, bool right_button, bool control, bool locked);

}  // namespace korvane::mirror
