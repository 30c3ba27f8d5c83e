/*
 * Keeps eight on/off switches for the whole process, all on at the start, and translates between
 * them and their names. Callers change a switch through the atomic reference they are given, and
 * the listings read the same flags in path_listing_order. Stored names are applied by turning
 * their switches off.
 */
#include <korvane/kernel/paths.hpp>

#include <korvane/protocol/lib.hpp>

namespace korvane::kernel {

namespace {
std::array<std::atomic<bool>, 8> flags = {true, true, true, true, true, true, true, true};
}  // namespace

// The cast goes by number, so the kernel and protocol enumerations must give each switch the same
// value.
std::string_view path_switch_name(PathSwitch s) {
  return protocol::path_switch_name(static_cast<protocol::PathSwitch>(static_cast<uint8_t>(s)));
}

// The mask keeps the index within the eight flags; a value of 9 would reach flag 1.
std::atomic<bool>& path_switch_flag(PathSwitch s) { return flags[static_cast<size_t>(s) & 7]; }

// Each flag is read separately, so a change made during the loop may show in some entries and not
// in others.
std::vector<core::PathSwitchView> path_switches_snapshot() {
  std::vector<core::PathSwitchView> out;
  out.reserve(path_listing_order.size());
  for (auto s : path_listing_order) out.push_back({s, path_switch_enabled(s)});
  return out;
}

std::vector<std::string> disabled_path_switches() {
  std::vector<std::string> out;
  for (auto s : path_listing_order)
    if (!path_switch_enabled(s)) out.emplace_back(path_switch_name(s));
  return out;
}

// Turns switches off and never on, so a flag cleared earlier stays cleared even if its name is
// absent here.
void apply_stored_path_switches(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto index = protocol::feature_from_name(name);
    // Without this check the mask in path_switch_flag would fold a larger index onto an unrelated
    // switch.
    if (index >= 8) continue;
    path_switch_flag(static_cast<PathSwitch>(index)).store(false);
  }
}

// Empty text gives no names, but empty pieces inside other text are kept: "a\n" gives "a" and "".
std::vector<std::string> split_path_names(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace korvane::kernel
