// The tray menu built from the tray state and the time: five sections (devices, offers waiting
// for the user, what runs now, the current device's actions, the app entries), with the tooltip
// and whether an offered file waits. Texts are fixed English; composed parts are joined with
// " · " and texts that announce more to come end in "…".
#pragma once

#include <korvane/tray_model/actions.hpp>
#include <korvane/tray_model/state.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvane::tray {

struct TrayMenuItem;

namespace item {
// A line that cannot be clicked.
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Action {
  std::string label;
  TrayAction action;
  bool enabled = true;
  friend bool operator==(const Action&, const Action&) = default;
};
// One entry of a group of radio items.
struct Choice {
  std::string label;
  TrayAction action;
  bool chosen = false;
  friend bool operator==(const Choice&, const Choice&) = default;
};
struct Submenu {
  std::string label;
  std::vector<TrayMenuItem> items;
  friend bool operator==(const Submenu&, const Submenu&);
};
struct Separator {
  friend bool operator==(const Separator&, const Separator&) = default;
};
}  // namespace item

struct TrayMenuItem {
  std::variant<item::Text, item::Action, item::Choice, item::Submenu, item::Separator> value;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;
  std::string tooltip;
  bool offer_pending = false;
};

TrayMenu build_menu(const TrayState& state, uint64_t now_ms);

// The device's label trimmed of white space, else "Your phone" (Android) or "Unnamed device".
std::string device_name(const core::RawSummary& device);
// The device name, " · ", how the device is reached.
std::string device_line(const TrayState& state, const core::RawSummary& device);
// A byte count in decimal units (B, kB, MB, GB, TB), tenths below 99.95 units, halves up.
std::string format_bytes(uint64_t n);
// "<done> of <total>", with " · Paused" or " · <time> left" from the estimate.
std::string format_progress(const TransferEntry& entry);

}  // namespace korvane::tray
