// Which core events become desktop notifications, and with which words. Pure: no input or
// output; the notification task owns the state and passes every event through in order.
#pragma once

#include <korvane/core/event.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::daemon::notify {

// One notification to show. `kind` names its picture: "speaker", "lock", "coding" or "hotspot".
struct DesktopNotification {
  std::string summary;
  std::string body;
  std::optional<std::string> action;  // the label of the one extra action, if any
  std::string_view kind;
  friend bool operator==(const DesktopNotification&, const DesktopNotification&) = default;
};

using DeviceId = std::array<uint8_t, 34>;

struct LinkRecord {
  core::HotspotState::Kind state = core::HotspotState::Kind::idle;
  core::HotspotFailureReason reason = core::HotspotFailureReason::not_found;
};

// What the notification task remembers between events; both maps are replaced whole by their
// snapshot events.
struct NotifyState {
  std::map<DeviceId, std::string> peer_names;
  std::map<DeviceId, LinkRecord> link_states;  // borrower links only
};

inline constexpr std::string_view kDefaultName = "Your phone";

std::vector<DesktopNotification> notify_event(NotifyState& state, const core::CoreEvent& event);

std::string peer_name(const NotifyState& state, const DeviceId& device);

// Every "{name}" in the template replaced by the name, inserted as it is.
std::string fill_name(std::string_view text, std::string_view name);

}  // namespace korvane::daemon::notify
