/*
 * Converts path switches to names and back through one table indexed by the switch's numeric
 * value, so the table order has to follow the enum.
 */
#include <korvane/protocol/lib.hpp>

namespace korvane::protocol {
namespace {

constexpr std::string_view kNames[kPathSwitchCount] = {
    "lan_candidates", "hole_punching", "circle_removal", "session_resume",
    "unlock_proximity", "key_refresh", "lazy_images", "coding_sessions_relay",
};

}  // namespace

// The modulo keeps the index inside the table; an out-of-range value wraps to another switch's
// name.
std::string_view path_switch_name(PathSwitch s) { return kNames[static_cast<uint8_t>(s) % kPathSwitchCount]; }

uint8_t feature_from_name(std::string_view name) {
  for (uint8_t i = 0; i < kPathSwitchCount; ++i)
    if (kNames[i] == name) return i;
  // One past the last valid index means the name is unknown.
  return kPathSwitchCount;
}

}  // namespace korvane::protocol
