// The eight process-wide path switches: on at process start, switched off by the user or by the
// names stored in "network/paths/v1", read without a lock by the parts that own each path.
#pragma once

#include <korvane/core/command.hpp>
#include <korvane/core/views.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::kernel {

using core::PathSwitch;

inline constexpr std::string_view network_paths_key = "network/paths/v1";

// The order in which snapshots and the stored list walk the switches.
inline constexpr std::array<PathSwitch, 8> path_listing_order = {
    PathSwitch::lan_candidates,  PathSwitch::hole_punching,         PathSwitch::session_resume,
    PathSwitch::lazy_images,     PathSwitch::coding_sessions_relay, PathSwitch::unlock_proximity,
    PathSwitch::circle_removal,  PathSwitch::key_refresh,
};

// The switch's name as stored and listed.
std::string_view path_switch_name(PathSwitch s);

// The boolean of one switch, shared by every core in the process.
std::atomic<bool>& path_switch_flag(PathSwitch s);
inline bool path_switch_enabled(PathSwitch s) { return path_switch_flag(s).load(std::memory_order_relaxed); }

// All eight switches with their current values, in listing order.
std::vector<core::PathSwitchView> path_switches_snapshot();

// The names of the switches that are off, in listing order.
std::vector<std::string> disabled_path_switches();

// Switches off every switch a stored name stands for; names no switch has are ignored. Never
// switches a switch on.
void apply_stored_path_switches(const std::vector<std::string>& names);

// Splits the stored record's text at single newlines.
std::vector<std::string> split_path_names(std::string_view text);

}  // namespace korvane::kernel
