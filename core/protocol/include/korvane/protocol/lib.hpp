// Path switch names and the checks shared by several wire formats.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::protocol {

// The core's path switches, by number.
enum class PathSwitch : uint8_t {
  lan_candidates,
  hole_punching,
  circle_removal,
  session_resume,
  unlock_proximity,
  key_refresh,
  lazy_images,
  coding_sessions_relay,
};
inline constexpr uint8_t kPathSwitchCount = 8;

std::string_view path_switch_name(PathSwitch s);
// The switch's index 0 to 7 whose name equals `name` byte for byte, else 8.
uint8_t feature_from_name(std::string_view name);

}  // namespace korvane::protocol
